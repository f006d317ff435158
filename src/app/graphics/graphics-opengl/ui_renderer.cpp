// The GLES2 renderer of Dear ImGui's draw data: one program, one vertex and one index buffer
// re-filled every frame, and the font atlas as a texture. It saves and restores the GL state it
// touches, so that the video layer's own drawing is left as it was.
#include "graphics/graphics.h"

#include "vyr/memory.h"

#include <GLES2/gl2.h>
#include <imgui.h>

#include <cmath>
#include <cstddef>
#include <cstdio>

namespace tovrin::app
{

// Owns the GL objects the UI draw needs; release deletes only the nonzero names, so it can also
// free a renderer that failed partway through ui_renderer_create.
struct UiRenderer {
	GLuint font_texture;
	GLuint program;
	GLuint vertex_shader;
	GLuint fragment_shader;
	// Uniform and attribute locations, looked up by name once the program has linked.
	GLint tex;
	GLint proj;
	GLint pos;
	GLint uv;
	GLint col;
	GLuint vertex_buffer;
	GLuint index_buffer;
};

// The attribute pointers in ui_renderer_draw use these offsets and draw with GL_UNSIGNED_SHORT, so
// an ImGui built with other vertex or index types fails to compile here.
static_assert(sizeof(ImDrawVert) == 20, "pos at 0, uv at 8, col at 16");
static_assert(offsetof(ImDrawVert, uv) == 8 && offsetof(ImDrawVert, col) == 16, "vertex layout");
static_assert(sizeof(ImDrawIdx) == 2, "indices are unsigned 16-bit");

namespace
{

// Sent as the first of two source strings for each shader, so both bodies compile as GLSL ES 1.00.
constexpr const char *kVersion = "#version 100\n";

constexpr const char *kVertexBody = R"(uniform mat4 proj;
attribute vec2 pos;
attribute vec2 uv;
attribute vec4 col;
varying vec2 frag_uv;
varying vec4 frag_col;
void main()
{
	frag_uv = uv;
	frag_col = col;
	gl_Position = proj * vec4(pos.xy, 0, 1);
}
)";

constexpr const char *kFragmentBody = R"(#ifdef GL_ES
precision mediump float;
#endif
uniform sampler2D tex;
varying vec2 frag_uv;
varying vec4 frag_col;
void main()
{
	gl_FragColor = frag_col * texture2D(tex, frag_uv.st);
}
)";

// Returns the compiled shader, or 0 after printing the given message and deleting the shader; the
// driver's info log is not read.
GLuint compile(GLenum kind, const char *body, const char *failure)
{
	const GLuint shader = glCreateShader(kind);
	const char *texts[] = {kVersion, body};
	glShaderSource(shader, 2, texts, nullptr);
	glCompileShader(shader);
	GLint ok = GL_FALSE;
	glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
	if (ok != GL_TRUE) {
		fputs(failure, stderr);
		glDeleteShader(shader);
		return 0;
	}
	return shader;
}

// Frees the GL objects and then the renderer itself; the GL context has to be current.
void release(UiRenderer *renderer)
{
	if (renderer->font_texture) glDeleteTextures(1, &renderer->font_texture);
	if (renderer->vertex_buffer) glDeleteBuffers(1, &renderer->vertex_buffer);
	if (renderer->index_buffer) glDeleteBuffers(1, &renderer->index_buffer);
	if (renderer->program) glDeleteProgram(renderer->program);
	if (renderer->vertex_shader) glDeleteShader(renderer->vertex_shader);
	if (renderer->fragment_shader) glDeleteShader(renderer->fragment_shader);
	VYR_Free(renderer);
}

// The GL state the draw changes, saved before and restored after.
struct SavedState {
	GLint active_texture, program, texture, array_buffer;
	GLint viewport[4], scissor[4];
	GLint blend_src_rgb, blend_dst_rgb, blend_src_alpha, blend_dst_alpha;
	GLint blend_equation_rgb, blend_equation_alpha;
	GLboolean blend, cull, depth, scissor_test;

	void save()
	{
		// The active unit is read first and unit 0 is then made active, so the texture binding
		// saved next belongs to unit 0, the unit the draw uses.
		glGetIntegerv(GL_ACTIVE_TEXTURE, &active_texture);
		glActiveTexture(GL_TEXTURE0);
		glGetIntegerv(GL_CURRENT_PROGRAM, &program);
		glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
		glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &array_buffer);
		glGetIntegerv(GL_VIEWPORT, viewport);
		glGetIntegerv(GL_SCISSOR_BOX, scissor);
		glGetIntegerv(GL_BLEND_SRC_RGB, &blend_src_rgb);
		glGetIntegerv(GL_BLEND_DST_RGB, &blend_dst_rgb);
		glGetIntegerv(GL_BLEND_SRC_ALPHA, &blend_src_alpha);
		glGetIntegerv(GL_BLEND_DST_ALPHA, &blend_dst_alpha);
		glGetIntegerv(GL_BLEND_EQUATION_RGB, &blend_equation_rgb);
		glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &blend_equation_alpha);
		blend = glIsEnabled(GL_BLEND);
		cull = glIsEnabled(GL_CULL_FACE);
		depth = glIsEnabled(GL_DEPTH_TEST);
		scissor_test = glIsEnabled(GL_SCISSOR_TEST);
	}

	static void enable(GLenum cap, GLboolean on)
	{
		if (on)
			glEnable(cap);
		else
			glDisable(cap);
	}

	void restore() const
	{
		// The 2D texture is rebound while unit 0 is still active, and only then is the caller's
		// active unit put back; swapping these steps would restore the binding on the wrong unit.
		glUseProgram(static_cast<GLuint>(program));
		glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
		glActiveTexture(static_cast<GLenum>(active_texture));
		glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(array_buffer));
		glBlendEquationSeparate(static_cast<GLenum>(blend_equation_rgb),
		                        static_cast<GLenum>(blend_equation_alpha));
		glBlendFuncSeparate(static_cast<GLenum>(blend_src_rgb), static_cast<GLenum>(blend_dst_rgb),
		                    static_cast<GLenum>(blend_src_alpha),
		                    static_cast<GLenum>(blend_dst_alpha));
		enable(GL_BLEND, blend);
		enable(GL_CULL_FACE, cull);
		enable(GL_DEPTH_TEST, depth);
		enable(GL_SCISSOR_TEST, scissor_test);
		glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
		glScissor(scissor[0], scissor[1], scissor[2], scissor[3]);
	}
};

} // namespace

UiRenderer *ui_renderer_create(void)
{
	UiRenderer *renderer = static_cast<UiRenderer *>(VYR_Alloc(1, sizeof(UiRenderer)));
	// Each failure path releases what has been made so far and returns null, so a caller gets
	// either a complete renderer or none.
	renderer->vertex_shader = compile(GL_VERTEX_SHADER, kVertexBody, "Vertex shader failed to compile\n");
	if (!renderer->vertex_shader) {
		release(renderer);
		return nullptr;
	}
	renderer->fragment_shader =
	        compile(GL_FRAGMENT_SHADER, kFragmentBody, "Fragment shader failed to compile\n");
	if (!renderer->fragment_shader) {
		release(renderer);
		return nullptr;
	}
	renderer->program = glCreateProgram();
	glAttachShader(renderer->program, renderer->vertex_shader);
	glAttachShader(renderer->program, renderer->fragment_shader);
	glLinkProgram(renderer->program);
	GLint linked = GL_FALSE;
	glGetProgramiv(renderer->program, GL_LINK_STATUS, &linked);
	if (linked != GL_TRUE) {
		fputs("Program failed to link\n", stderr);
		release(renderer);
		return nullptr;
	}
	renderer->proj = glGetUniformLocation(renderer->program, "proj");
	renderer->tex = glGetUniformLocation(renderer->program, "tex");
	renderer->pos = glGetAttribLocation(renderer->program, "pos");
	renderer->uv = glGetAttribLocation(renderer->program, "uv");
	renderer->col = glGetAttribLocation(renderer->program, "col");
	glGenBuffers(1, &renderer->vertex_buffer);
	glGenBuffers(1, &renderer->index_buffer);

	// Font texture, keeping the caller's binding.
	ImGuiIO &io = ImGui::GetIO();
	unsigned char *pixels = nullptr;
	int width = 0, height = 0;
	// Needs a current ImGui context; the atlas is built as RGBA32 and uploaded with alignment 1,
	// so no row padding is assumed.
	io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
	GLint bound = 0;
	glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
	glGenTextures(1, &renderer->font_texture);
	glBindTexture(GL_TEXTURE_2D, renderer->font_texture);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
	glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
	glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
	// The atlas stores the GL texture name cast to a pointer; ui_renderer_draw casts each
	// command's TextureId back the same way before binding it.
	io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(renderer->font_texture)));
	glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
	return renderer;
}

void ui_renderer_destroy(UiRenderer **renderer)
{
	if (!renderer || !*renderer) return;
	// The atlas id is cleared only while an ImGui context exists and the id is still this font
	// texture, so the atlas keeps no deleted name and an id set elsewhere is left alone.
	if (ImGui::GetCurrentContext()) {
		ImFontAtlas *atlas = ImGui::GetIO().Fonts;
		if (atlas->TexID ==
		    reinterpret_cast<ImTextureID>(static_cast<uintptr_t>((*renderer)->font_texture)))
			atlas->SetTexID(nullptr);
	}
	release(*renderer);
	*renderer = nullptr;
}

GraphicsTexture ui_renderer_font_texture(const UiRenderer *renderer)
{
	return renderer ? renderer->font_texture : 0;
}

void ui_renderer_draw(UiRenderer *renderer, const ImDrawData *draw_data)
{
	if (!renderer || !draw_data) return;
	// Framebuffer pixels are the display size times the scale, rounded: 1280 by 720 at scale 2
	// gives 2560 by 1440. Below one pixel, or with no lists, nothing is drawn and no GL state is
	// touched.
	const float fb_w = roundf(draw_data->DisplaySize.x * draw_data->FramebufferScale.x);
	const float fb_h = roundf(draw_data->DisplaySize.y * draw_data->FramebufferScale.y);
	if (fb_w < 1.0f || fb_h < 1.0f || draw_data->CmdListsCount == 0) return;

	const float L = draw_data->DisplayPos.x, R = L + draw_data->DisplaySize.x;
	const float T = draw_data->DisplayPos.y, B = T + draw_data->DisplaySize.y;
	// Column-major orthographic matrix with y flipped: for L 0, R 1280, T 0, B 720, x 0 maps to -1
	// and x 1280 to 2 - 1 = 1, while y 0 maps to +1 (top) and y 720 to -2 + 1 = -1.
	const float projection[16] = {
	        2.0f / (R - L),
	        0.0f,
	        0.0f,
	        0.0f, //
	        0.0f,
	        2.0f / (T - B),
	        0.0f,
	        0.0f, //
	        0.0f,
	        0.0f,
	        -1.0f,
	        0.0f, //
	        (R + L) / (L - R),
	        (T + B) / (B - T),
	        0.0f,
	        1.0f, //
	};

	SavedState saved;
	// Everything set below is saved first, and restore at the end gives the video layer its state
	// back.
	saved.save();

	glViewport(0, 0, static_cast<GLsizei>(fb_w), static_cast<GLsizei>(fb_h));
	glUseProgram(renderer->program);
	glUniform1i(renderer->tex, 0);
	glUniformMatrix4fv(renderer->proj, 1, GL_FALSE, projection);
	glEnable(GL_BLEND);
	glBlendEquation(GL_FUNC_ADD);
	glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
	glDisable(GL_CULL_FACE);
	glDisable(GL_DEPTH_TEST);
	glEnable(GL_SCISSOR_TEST);
	glBindBuffer(GL_ARRAY_BUFFER, renderer->vertex_buffer);
	glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, renderer->index_buffer);
	glEnableVertexAttribArray(static_cast<GLuint>(renderer->pos));
	glEnableVertexAttribArray(static_cast<GLuint>(renderer->uv));
	glEnableVertexAttribArray(static_cast<GLuint>(renderer->col));
	const GLsizei stride = sizeof(ImDrawVert);
	// The three attributes read the interleaved ImDrawVert layout the static_asserts check; col is
	// four normalised bytes.
	glVertexAttribPointer(static_cast<GLuint>(renderer->pos), 2, GL_FLOAT, GL_FALSE, stride,
	                      reinterpret_cast<const void *>(offsetof(ImDrawVert, pos)));
	glVertexAttribPointer(static_cast<GLuint>(renderer->uv), 2, GL_FLOAT, GL_FALSE, stride,
	                      reinterpret_cast<const void *>(offsetof(ImDrawVert, uv)));
	glVertexAttribPointer(static_cast<GLuint>(renderer->col), 4, GL_UNSIGNED_BYTE, GL_TRUE, stride,
	                      reinterpret_cast<const void *>(offsetof(ImDrawVert, col)));

	const ImVec2 origin = draw_data->DisplayPos;
	const ImVec2 scale = draw_data->FramebufferScale;
	for (int32_t l = 0; l < draw_data->CmdListsCount; l++) {
		const ImDrawList *list = draw_data->CmdLists[l];
		// Each list refills the shared buffers and replaces the previous list's data, so IdxOffset
		// counts from the start of that list's own indices.
		glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(list->VtxBuffer.Size) * stride,
		             list->VtxBuffer.Data, GL_STREAM_DRAW);
		glBufferData(GL_ELEMENT_ARRAY_BUFFER,
		             static_cast<GLsizeiptr>(list->IdxBuffer.Size) * sizeof(ImDrawIdx),
		             list->IdxBuffer.Data, GL_STREAM_DRAW);
		for (const ImDrawCmd &command : list->CmdBuffer) {
			if (command.UserCallback) {
				// The reset marker is a sentinel and is never called; other callbacks run with the
				// list and command, and the loop then goes on without setting its state again.
				if (command.UserCallback != ImDrawCallback_ResetRenderState)
					command.UserCallback(list, &command);
				continue;
			}
			// Clip rectangles are moved from display coordinates into framebuffer pixels; a
			// command whose rectangle lies wholly off the framebuffer is skipped.
			const float x1 = (command.ClipRect.x - origin.x) * scale.x;
			const float y1 = (command.ClipRect.y - origin.y) * scale.y;
			const float x2 = (command.ClipRect.z - origin.x) * scale.x;
			const float y2 = (command.ClipRect.w - origin.y) * scale.y;
			if (x1 >= fb_w || y1 >= fb_h || x2 < 0.0f || y2 < 0.0f) continue;
			// GL's scissor origin is the bottom-left corner while clip rectangles run top-down, so
			// the bottom edge is fb_h - y2: with fb_h 720 and a clip from y 100 to 200, this gives
			// y 520 and height 100.
			glScissor(static_cast<GLint>(x1), static_cast<GLint>(fb_h - y2),
			          static_cast<GLsizei>(x2 - x1), static_cast<GLsizei>(y2 - y1));
			glBindTexture(GL_TEXTURE_2D,
			              static_cast<GLuint>(reinterpret_cast<uintptr_t>(command.TextureId)));
			// Indices are 16-bit, so the byte offset into the element buffer is IdxOffset times 2.
			glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(command.ElemCount),
			               GL_UNSIGNED_SHORT,
			               reinterpret_cast<const void *>(command.IdxOffset * sizeof(ImDrawIdx)));
		}
	}
	glDisableVertexAttribArray(static_cast<GLuint>(renderer->pos));
	glDisableVertexAttribArray(static_cast<GLuint>(renderer->uv));
	glDisableVertexAttribArray(static_cast<GLuint>(renderer->col));
	saved.restore();
}

} // namespace tovrin::app
