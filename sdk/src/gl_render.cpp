// Presentation of a stream's frame records in the application's GL ES 2.0 context: the picture's
// letterbox rectangle is cleared to transparent so that a decoder's own display layer shows through,
// and a picture whose record carries I420 pixels is drawn there as a texture (converted to RGB in the
// fragment shader).
//
// Locks: client lock (read), then the stream's render mutex (or poll mutex), then the geometry mutex.
#include "client.h"

#include "log.h"

#include <GLES2/gl2.h>

#include <cmath>
#include <cstring>
#include <vyr/lock.h>
#include <vyr/memory.h>

namespace tovrin
{
namespace
{

// Maps clip-space positions to texture coordinates with y flipped, so the picture's first row is
// drawn at the top: pos (-1, 1) gives uv (0, 0) and pos (1, -1) gives uv (1, 1).
const char *const kVertexShader = "#version 100\n"
                                  "attribute vec2 pos;\n"
                                  "varying vec2 uv;\n"
                                  "void main() {\n"
                                  "  uv = vec2((pos.x + 1.0) * 0.5, (1.0 - pos.y) * 0.5);\n"
                                  "  gl_Position = vec4(pos, 0.0, 1.0);\n"
                                  "}\n";

// Limited-range BT.601, what the host's encoder and libavcodec's default conversion use.
// No clamp: writes to the fixed-point colour buffer clamp to [0, 1] by themselves, and under Mesa's
// llvmpipe an explicit one made a 1080p software frame take about 1.6 times as long.
const char *const kFragmentShader = "#version 100\n"
                                    "#ifdef GL_ES\n"
                                    "precision mediump float;\n"
                                    "#endif\n"
                                    "uniform sampler2D plane_y;\n"
                                    "uniform sampler2D plane_u;\n"
                                    "uniform sampler2D plane_v;\n"
                                    "varying vec2 uv;\n"
                                    "void main() {\n"
                                    "  float y = 1.1643 * (texture2D(plane_y, uv).r - 0.0625);\n"
                                    "  float u = texture2D(plane_u, uv).r - 0.5;\n"
                                    "  float v = texture2D(plane_v, uv).r - 0.5;\n"
                                    "  gl_FragColor = vec4(y + 1.5958 * v,\n"
                                    "                      y - 0.39173 * u - 0.81290 * v,\n"
                                    "                      y + 2.017 * u, 1.0);\n"
                                    "}\n";

// Two triangles over the whole viewport.
const GLfloat kQuad[] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};

// Per-stream GL objects, made by renderer_of on the first render in the current context and freed
// by client_renderer_free. A program of 0 with failed unset means build is still to be tried.
struct Renderer {
	bool failed; // the program could not be built in this context: only clear
	GLuint program;
	GLuint textures[3]; // Y, U, V
	// The vertex buffer holding kQuad.
	GLuint quad;
	// Location of the pos attribute in program, used by draw.
	GLint pos;
	int32_t width, height; // of the texture's picture; 0 while there is none to draw
};

// Returns the compiled shader or 0. On failure the info log is written, cut to 511 characters so
// the zero-filled buffer stays terminated, and the shader is deleted.
GLuint compile(GLenum kind, const char *text)
{
	GLuint shader = glCreateShader(kind);
	glShaderSource(shader, 1, &text, nullptr);
	glCompileShader(shader);
	GLint ok = 0;
	glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
	if (!ok) {
		char info[512] = {};
		glGetShaderInfoLog(shader, sizeof(info) - 1, nullptr, info);
		sdk_log(kLogInfo, "* gl_render/compile[%d] = %s", static_cast<int>(kind), info);
		glDeleteShader(shader);
		return 0;
	}
	return shader;
}

// Links the program, points its three samplers at texture units 0 to 2, and creates the plane
// textures and the quad buffer. The application's current program, 2D texture and array buffer
// bindings are read first and put back afterwards. Returns false, with nothing left allocated,
// when a shader fails to compile or the program fails to link.
bool build(Renderer *r)
{
	GLuint vs = compile(GL_VERTEX_SHADER, kVertexShader);
	GLuint fs = vs ? compile(GL_FRAGMENT_SHADER, kFragmentShader) : 0;
	if (!fs) {
		if (vs) glDeleteShader(vs);
		return false;
	}
	r->program = glCreateProgram();
	glAttachShader(r->program, vs);
	glAttachShader(r->program, fs);
	glLinkProgram(r->program);
	// Attached shaders live on with the program; deleting them now only lets GL free them together
	// with it.
	glDeleteShader(vs);
	glDeleteShader(fs);
	GLint ok = 0;
	glGetProgramiv(r->program, GL_LINK_STATUS, &ok);
	if (!ok) {
		sdk_log_status("gl_render_link", 0, -1);
		glDeleteProgram(r->program);
		r->program = 0;
		return false;
	}
	r->pos = glGetAttribLocation(r->program, "pos");
	GLint program = 0, texture = 0, buffer = 0;
	glGetIntegerv(GL_CURRENT_PROGRAM, &program);
	glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
	glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &buffer);
	glUseProgram(r->program);
	const char *names[3] = {"plane_y", "plane_u", "plane_v"};
	// glUniform acts on the current program, hence the temporary glUseProgram around it.
	for (GLint i = 0; i < 3; i++)
		glUniform1i(glGetUniformLocation(r->program, names[i]), i);
	glUseProgram(static_cast<GLuint>(program));
	glGenTextures(3, r->textures);
	for (GLuint t : r->textures) {
		glBindTexture(GL_TEXTURE_2D, t);
		// No mipmaps are made, so minification must not use them; clamp-to-edge keeps the textures
		// complete in ES 2.0 at widths that are not powers of two.
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
	}
	glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
	glGenBuffers(1, &r->quad);
	glBindBuffer(GL_ARRAY_BUFFER, r->quad);
	glBufferData(GL_ARRAY_BUFFER, sizeof(kQuad), kQuad, GL_STATIC_DRAW);
	glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(buffer));
	return true;
}

// Allocates the stream's Renderer on first use and tries build once per renderer. After a failure,
// failed stays set and later frames only clear their box, until TovrinClientGLDestroy replaces the
// renderer.
Renderer *renderer_of(ClientStream *stream)
{
	if (!stream->renderer) stream->renderer = VYR_Alloc(1, sizeof(Renderer));
	auto *r = static_cast<Renderer *>(stream->renderer);
	if (!r->program && !r->failed) r->failed = !build(r);
	return r;
}

// Takes a picture's planes into the textures; false when the record is not an I420 picture whose
// pixels are all there.
bool upload(Renderer *r, const uint8_t *slot, uint32_t size)
{
	TovrinFrame record;
	// The header is copied out with memcpy, so it is read without relying on the slot's alignment.
	if (size < kFrameRecordBytes) return false;
	memcpy(&record, slot, sizeof(record));
	if (record.format != kFrameFormatI420 || record.width <= 0 || record.height <= 0) return false;
	const auto w = static_cast<uint64_t>(record.width), h = static_cast<uint64_t>(record.height);
	// Chroma planes are half size rounded up: 1921 by 1081 gives 961 by 541.
	const uint64_t cw = (w + 1) / 2, ch = (h + 1) / 2;
	// Computed in 64 bits so large dimensions cannot overflow the check. 1920 by 1080 needs
	// 2,073,600 luma bytes plus 2 × 518,400 chroma bytes, 3,110,400 after the record.
	if (kFrameRecordBytes + w * h + 2 * cw * ch > size) return false;
	const uint8_t *planes[3] = {slot + kFrameRecordBytes, slot + kFrameRecordBytes + w * h,
	                            slot + kFrameRecordBytes + w * h + cw * ch};
	const GLsizei widths[3] = {static_cast<GLsizei>(w), static_cast<GLsizei>(cw),
	                           static_cast<GLsizei>(cw)};
	const GLsizei heights[3] = {static_cast<GLsizei>(h), static_cast<GLsizei>(ch),
	                            static_cast<GLsizei>(ch)};
	GLint texture = 0, alignment = 4;
	glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
	glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
	// Plane rows are packed without padding, and widths such as 961 are not multiples of 4, so
	// rows are unpacked at byte alignment; the caller's alignment and binding are restored
	// afterwards.
	glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
	// glTexImage2D reallocates the textures only when the picture size changes; otherwise
	// glTexSubImage2D replaces their contents in place.
	const bool resize = record.width != r->width || record.height != r->height;
	for (int i = 0; i < 3; i++) {
		glBindTexture(GL_TEXTURE_2D, r->textures[i]);
		if (resize)
			glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, widths[i], heights[i], 0, GL_LUMINANCE,
			             GL_UNSIGNED_BYTE, planes[i]);
		else
			glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, widths[i], heights[i], GL_LUMINANCE,
			                GL_UNSIGNED_BYTE, planes[i]);
	}
	glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
	glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
	// Set only after a successful upload; the caller uses a zero width to mark that there is no
	// picture to draw.
	r->width = record.width;
	r->height = record.height;
	return true;
}

// Draws the current picture into the box, leaving the caller's state as it was.
void draw(const Renderer *r, const GLint box[4])
{
	// Everything draw changes is saved first: program, array buffer, active unit, viewport,
	// blending, the pos attribute's enable, and each unit's 2D binding as that unit is rebound.
	GLint program = 0, buffer = 0, active = 0, viewport[4] = {};
	GLint textures[3] = {};
	glGetIntegerv(GL_CURRENT_PROGRAM, &program);
	glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &buffer);
	glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
	glGetIntegerv(GL_VIEWPORT, viewport);
	const GLboolean blend = glIsEnabled(GL_BLEND);
	GLint enabled = 0;
	glGetVertexAttribiv(static_cast<GLuint>(r->pos), GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);

	glViewport(box[0], box[1], box[2], box[3]);
	// With blending off, the drawn pixels, whose alpha is 1, replace the transparent clear instead
	// of mixing with it.
	glDisable(GL_BLEND);
	glUseProgram(r->program);
	for (int i = 0; i < 3; i++) {
		glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
		glGetIntegerv(GL_TEXTURE_BINDING_2D, &textures[i]);
		glBindTexture(GL_TEXTURE_2D, r->textures[i]);
	}
	glBindBuffer(GL_ARRAY_BUFFER, r->quad);
	glEnableVertexAttribArray(static_cast<GLuint>(r->pos));
	glVertexAttribPointer(static_cast<GLuint>(r->pos), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
	glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

	if (!enabled) glDisableVertexAttribArray(static_cast<GLuint>(r->pos));
	glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(buffer));
	// Units are restored from 2 down to 0, and then the caller's active unit is selected again.
	for (int i = 2; i >= 0; i--) {
		glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
		glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(textures[i]));
	}
	glActiveTexture(static_cast<GLenum>(active));
	glUseProgram(static_cast<GLuint>(program));
	if (blend) glEnable(GL_BLEND);
	glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
}

// Null when no client is running.
ClientConnection *connection_of(Tovrin *tovrin)
{
	return tovrin->client ? tovrin->client->connection : nullptr;
}

// Clamps the wait to the int32 range taken by VYR_QueuePopLast: 4,294,967,295 ms becomes
// 2,147,483,647.
int32_t wait_of(uint32_t wait_ms)
{
	return static_cast<int32_t>(wait_ms > INT32_MAX ? INT32_MAX : wait_ms);
}

} // namespace

// Frees a stream's Renderer and nulls the handle. GL objects are deleted only when gl is true,
// which needs the context current; otherwise only the memory goes. textures[0] stands for all
// three, since build generates them together.
void client_renderer_free(void **handle, bool gl)
{
	if (!handle || !*handle) return;
	auto *r = static_cast<Renderer *>(*handle);
	if (gl) {
		if (r->program) glDeleteProgram(r->program);
		if (r->textures[0]) glDeleteTextures(3, r->textures);
		if (r->quad) glDeleteBuffers(1, &r->quad);
	}
	VYR_Free(r);
	*handle = nullptr;
}

} // namespace tovrin

using namespace tovrin;

// Runs under the client read lock and the stream's render mutex. The stream's box is always
// cleared to transparent, and a picture is drawn into it when the renderer is built and holds one.
// A false preRender skips the frame.
extern "C" TovrinStatus TovrinClientGLRenderFrame(Tovrin *tovrin, uint8_t stream,
                                                  TovrinPreRenderCallback preRender, void *opaque,
                                                  uint32_t waitMs)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	vyr::ReadLock lock(tovrin->client_lock);
	ClientConnection *conn = connection_of(tovrin);
	if (!conn) return TOVRIN_NOT_RUNNING;
	if (stream >= kClientStreams) return TOVRIN_UNSUPPORTED;
	ClientStream &s = conn->streams[stream];
	vyr::LockGuard render(s.render_mutex);
	void *slot = nullptr;
	uint32_t size = 0;
	// taken is false when no record arrived within the wait; the box is still cleared and any
	// picture already in the textures is drawn again.
	const bool taken = VYR_QueuePopLast(s.frames, wait_of(waitMs), &slot, &size);
	// preRender can veto the frame after the wait: the popped buffer is released and nothing is
	// cleared or drawn.
	if (preRender && !preRender(opaque)) {
		if (taken) VYR_QueueReleaseBuffer(s.frames);
		return TOVRIN_RENDER_SKIPPED;
	}
	GLint box[4];
	{
		// The box is read under the geometry mutex and rounded to whole pixels.
		vyr::LockGuard geometry(conn->geometry_mutex);
		box[0] = static_cast<GLint>(std::lround(s.box_x));
		box[1] = static_cast<GLint>(std::lround(s.box_y));
		box[2] = static_cast<GLint>(std::lround(s.box_width));
		box[3] = static_cast<GLint>(std::lround(s.box_height));
	}
	// Enabling all four channels, alpha included, makes the clear fully transparent even if the
	// application had masked some; the scissor confines it to the box.
	glEnable(GL_SCISSOR_TEST);
	glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
	glScissor(box[0], box[1], box[2], box[3]);
	glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
	glClear(GL_COLOR_BUFFER_BIT);
	glDisable(GL_SCISSOR_TEST);

	Renderer *r = renderer_of(&s);
	// A record without pixels means the picture is on the decoder's own layer from now on.
	if (taken && !r->failed && !upload(r, static_cast<const uint8_t *>(slot), size))
		r->width = r->height = 0;
	// Drawing needs a built program, a picture and a non-empty box.
	if (!r->failed && r->width > 0 && box[2] > 0 && box[3] > 0) draw(r, box);
	// The slot is released only now, after upload has read the planes straight from it.
	if (taken) VYR_QueueReleaseBuffer(s.frames);
	return TOVRIN_OK;
}

// Deletes the stream's GL objects, so the caller must have the context current, and puts a new
// Renderer in place so that the next render goes through build again in whatever context is then
// current.
extern "C" void TovrinClientGLDestroy(Tovrin *tovrin, uint8_t stream)
{
	if (!tovrin) return;
	vyr::ReadLock lock(tovrin->client_lock);
	ClientConnection *conn = connection_of(tovrin);
	if (!conn || stream >= kClientStreams) return;
	ClientStream &s = conn->streams[stream];
	vyr::LockGuard render(s.render_mutex);
	client_renderer_free(&s.renderer, true);
	s.renderer = VYR_Alloc(1, sizeof(Renderer));
}

// Hands the popped record to callback without GL. The header is copied out and the pixel bytes
// after it are passed by pointer, valid only during the call, since the buffer is released
// afterwards. It serialises on poll_mutex rather than render_mutex. A record shorter than the
// header is released without a callback.
extern "C" TovrinStatus TovrinClientPollFrame(Tovrin *tovrin, uint8_t stream, TovrinFrameCallback callback,
                                              void *opaque, uint32_t waitMs)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	vyr::ReadLock lock(tovrin->client_lock);
	ClientConnection *conn = connection_of(tovrin);
	if (!conn) return TOVRIN_NOT_RUNNING;
	if (stream >= kClientStreams) return TOVRIN_UNSUPPORTED;
	ClientStream &s = conn->streams[stream];
	vyr::LockGuard poll(s.poll_mutex);
	void *slot = nullptr;
	uint32_t size = 0;
	if (!VYR_QueuePopLast(s.frames, wait_of(waitMs), &slot, &size)) return TOVRIN_NO_DATA;
	if (callback && size >= kFrameRecordBytes) {
		TovrinFrame record;
		memcpy(&record, slot, sizeof(record));
		callback(&record, static_cast<const uint8_t *>(slot) + kFrameRecordBytes, opaque);
	}
	VYR_QueueReleaseBuffer(s.frames);
	return TOVRIN_OK;
}
