// Presentation of software-decoded pictures: ms per 1080p I420 frame record drawn by
// TovrinClientGLRenderFrame (three plane uploads, the shader's conversion, glFinish) against a
// clear-only frame through the same call (a record without pixels), and against a bare
// glTexSubImage2D x3 + draw of the same planes with a minimal program of our own (the reference).
// Runs in an EGL / GL ES 2.0 window on an X display; without one it starts itself again under
// xvfb-run. Mesa's llvmpipe is asked for unless GALLIUM_DRIVER says otherwise.
#include "client.h"
#include "decode/decoder.h"
#include "instance.h"

#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>
#include <vyr/lock.h>

using namespace tovrin;

namespace
{

// Every size here comes from these two values: the window, the viewport, the reference textures,
// the queued records and the generated pictures are all 1920 by 1080.
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kPictures = 8; // distinct pictures, so that no upload repeats the last one
// Each of the three ways runs kWarmup + kFrames = 220 times, but only the last 200 are recorded,
// so each list in main ends with exactly kFrames entries.
constexpr int kWarmup = 20, kFrames = 200;

// Owns the X display and window and the EGL display, surface and context. open must succeed before
// any GL call is made, and the destructor releases only what open got as far as creating.
struct GlWindow {
	Display *display = nullptr;
	::Window window = 0;
	EGLDisplay egl = EGL_NO_DISPLAY;
	EGLSurface surface = EGL_NO_SURFACE;
	EGLContext context = EGL_NO_CONTEXT;

	// Stops at the first step that fails and writes its reason to why. Members set before that
	// point stay set, so the destructor still releases them.
	bool open(std::string *why)
	{
		display = XOpenDisplay(nullptr);
		if (!display) return fail(why, "no X display");
		egl = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(display));
		if (egl == EGL_NO_DISPLAY || !eglInitialize(egl, nullptr, nullptr))
			return fail(why, "no EGL display");
		// The ES API has to be bound before eglCreateContext, or the context would be made for
		// whatever API is current.
		eglBindAPI(EGL_OPENGL_ES_API);
		const EGLint attributes[] = {EGL_RED_SIZE,
		                             8,
		                             EGL_GREEN_SIZE,
		                             8,
		                             EGL_BLUE_SIZE,
		                             8,
		                             EGL_ALPHA_SIZE,
		                             8,
		                             EGL_SURFACE_TYPE,
		                             EGL_WINDOW_BIT,
		                             EGL_RENDERABLE_TYPE,
		                             EGL_OPENGL_ES2_BIT,
		                             EGL_NONE};
		EGLConfig config;
		EGLint count = 0;
		// Asks for at most one config; a count of zero means nothing matches 8-bit RGBA with ES
		// 2.0 on a window surface.
		if (!eglChooseConfig(egl, attributes, &config, 1, &count) || count < 1)
			return fail(why, "no RGBA8 ES 2.0 config");
		EGLint visual = 0;
		// The config's native visual id selects the X visual, so the window's depth and visual
		// match what the EGL surface expects.
		eglGetConfigAttrib(egl, config, EGL_NATIVE_VISUAL_ID, &visual);
		XVisualInfo want{};
		want.visualid = static_cast<VisualID>(visual);
		int visuals = 0;
		XVisualInfo *info = XGetVisualInfo(display, VisualIDMask, &want, &visuals);
		::Window root = DefaultRootWindow(display);
		XSetWindowAttributes wa{};
		// If no visual info was found, the window falls back to the parent's depth
		// (CopyFromParent).
		wa.colormap = XCreateColormap(display, root, info ? info->visual : nullptr, AllocNone);
		window = XCreateWindow(display, root, 0, 0, kWidth, kHeight, 0,
		                       info ? info->depth : CopyFromParent, InputOutput,
		                       info ? info->visual : nullptr, CWColormap, &wa);
		if (info) XFree(info);
		XMapWindow(display, window);
		// XSync makes the server create and map the window before EGL builds a surface on it.
		XSync(display, False);
		surface = eglCreateWindowSurface(egl, config, static_cast<EGLNativeWindowType>(window),
		                                 nullptr);
		const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
		context = eglCreateContext(egl, config, EGL_NO_CONTEXT, context_attributes);
		// Surface and context are checked together, so either failure gives the same message.
		if (surface == EGL_NO_SURFACE || context == EGL_NO_CONTEXT ||
		    !eglMakeCurrent(egl, surface, surface, context))
			return fail(why, "no current ES 2.0 context");
		glViewport(0, 0, kWidth, kHeight);
		return true;
	}
	~GlWindow()
	{
		if (egl != EGL_NO_DISPLAY) {
			// Releasing the current binding first lets the context and surface then be destroyed.
			eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
			if (context != EGL_NO_CONTEXT) eglDestroyContext(egl, context);
			if (surface != EGL_NO_SURFACE) eglDestroySurface(egl, surface);
			eglTerminate(egl);
		}
		if (display) XCloseDisplay(display);
	}
	// Always returns false, so callers can write return fail(...); why must not be null.
	static bool fail(std::string *why, const char *text)
	{
		*why = text;
		return false;
	}
};

// An I420 picture of bands that move with n, so that every picture differs.
std::vector<uint8_t> picture(int n)
{
	// luma = 2073600 bytes and each chroma plane = 518400, so a picture is 3110400 bytes: Y, then
	// U, then V.
	const size_t luma = static_cast<size_t>(kWidth) * kHeight, chroma = luma / 4;
	std::vector<uint8_t> planes(luma + 2 * chroma);
	for (int y = 0; y < kHeight; y++)
		for (int x = 0; x < kWidth; x++)
			planes[static_cast<size_t>(y) * kWidth + x] =
			        static_cast<uint8_t>(16 + (x + y + 13 * n) % 220);
	for (int y = 0; y < kHeight / 2; y++)
		for (int x = 0; x < kWidth / 2; x++) {
			// U varies with x and V with y, each within 64..191. The different steps in n make
			// consecutive pictures differ in every plane.
			planes[luma + static_cast<size_t>(y) * (kWidth / 2) + x] =
			        static_cast<uint8_t>(64 + (x * 2 + n) % 128);
			planes[luma + chroma + static_cast<size_t>(y) * (kWidth / 2) + x] =
			        static_cast<uint8_t>(64 + (y * 2 + 3 * n) % 128);
		}
	return planes;
}

// The reference: the same planes into three textures and one draw, nothing else.
struct BareDraw {
	// Build it once while the context is current. It must be destroyed before the window, which
	// main ensures by declaring it after the window.
	GLuint program = 0, textures[3] = {}, quad = 0;
	GLint pos = 0;

	// Compile status is not checked here; a failed shader shows up as a failed link in build.
	static GLuint shader(GLenum kind, const char *text)
	{
		GLuint s = glCreateShader(kind);
		glShaderSource(s, 1, &text, nullptr);
		glCompileShader(s);
		return s;
	}
	bool build()
	{
		// The vertex shader flips v, so pos.y = 1 (the top of the window) samples texture row 0,
		// the first row of the plane.
		const char *vs = "#version 100\nattribute vec2 pos;\nvarying vec2 uv;\nvoid main() {\n"
		                 "  uv = vec2((pos.x + 1.0) * 0.5, (1.0 - pos.y) * 0.5);\n"
		                 "  gl_Position = vec4(pos, 0.0, 1.0);\n}\n";
		// Subtracts the luma offset and centres chroma on 0.5 before the colour matrix, so a luma
		// byte of 16 with neutral chroma comes out near black.
		const char *fs =
		        "#version 100\nprecision mediump float;\nuniform sampler2D py, pu, pv;\n"
		        "varying vec2 uv;\nvoid main() {\n"
		        "  float y = 1.1643 * (texture2D(py, uv).r - 0.0625);\n"
		        "  float u = texture2D(pu, uv).r - 0.5;\n  float v = texture2D(pv, uv).r - 0.5;\n"
		        "  gl_FragColor = vec4(y + 1.5958 * v, y - 0.39173 * u - 0.8129 * v, y + 2.017 * u, "
		        "1.0);\n}\n";
		program = glCreateProgram();
		glAttachShader(program, shader(GL_VERTEX_SHADER, vs));
		glAttachShader(program, shader(GL_FRAGMENT_SHADER, fs));
		glLinkProgram(program);
		GLint ok = 0;
		glGetProgramiv(program, GL_LINK_STATUS, &ok);
		if (!ok) return false;
		glUseProgram(program);
		const char *names[3] = {"py", "pu", "pv"};
		glGenTextures(3, textures);
		for (int i = 0; i < 3; i++) {
			// The sampler uniforms are set while the program is in use, binding sampler i to
			// texture unit i.
			glUniform1i(glGetUniformLocation(program, names[i]), i);
			glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
			glBindTexture(GL_TEXTURE_2D, textures[i]);
			glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
			glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
			glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
			glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
			const int w = i ? kWidth / 2 : kWidth, h = i ? kHeight / 2 : kHeight;
			// Storage is allocated once here with no data, so draw does only glTexSubImage2D and
			// the allocation stays out of the timing. The chroma textures are 960 by 540.
			glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, w, h, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
			             nullptr);
		}
		// Four corners drawn as a triangle strip cover the whole clip square.
		const GLfloat corners[] = {-1, -1, 1, -1, -1, 1, 1, 1};
		glGenBuffers(1, &quad);
		glBindBuffer(GL_ARRAY_BUFFER, quad);
		glBufferData(GL_ARRAY_BUFFER, sizeof corners, corners, GL_STATIC_DRAW);
		pos = glGetAttribLocation(program, "pos");
		// Bindings are reset so the context is left in its default state for the other renderer.
		glUseProgram(0);
		glActiveTexture(GL_TEXTURE0);
		glBindBuffer(GL_ARRAY_BUFFER, 0);
		return true;
	}
	// planes must use picture()'s layout: U starts at byte 2073600 and V at byte 2592000.
	void draw(const uint8_t *planes)
	{
		const size_t luma = static_cast<size_t>(kWidth) * kHeight;
		const uint8_t *p[3] = {planes, planes + luma, planes + luma + luma / 4};
		// Rows are tightly packed with no padding, so unpack alignment is set to 1.
		glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
		glUseProgram(program);
		for (int i = 0; i < 3; i++) {
			glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
			glBindTexture(GL_TEXTURE_2D, textures[i]);
			const int w = i ? kWidth / 2 : kWidth, h = i ? kHeight / 2 : kHeight;
			glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_LUMINANCE, GL_UNSIGNED_BYTE, p[i]);
		}
		glBindBuffer(GL_ARRAY_BUFFER, quad);
		glEnableVertexAttribArray(static_cast<GLuint>(pos));
		glVertexAttribPointer(static_cast<GLuint>(pos), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
		glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
		// Restores the same bindings that build left, so the way that takes the next turn finds
		// the context unchanged.
		glDisableVertexAttribArray(static_cast<GLuint>(pos));
		glBindBuffer(GL_ARRAY_BUFFER, 0);
		glActiveTexture(GL_TEXTURE0);
		glUseProgram(0);
	}
	~BareDraw()
	{
		if (program) glDeleteProgram(program);
		if (textures[0]) glDeleteTextures(3, textures);
		if (quad) glDeleteBuffers(1, &quad);
	}
};

// A client instance holding a connection that was never started: only its presentation is used.
struct Presentation {
	Tovrin tovrin{};
	ClientConnection *conn = nullptr;

	// The lock and client state are created before the connection, which receives the instance.
	// The connection is made visible through tovrin.client only after every stream's box has been
	// set to the full window under geometry_mutex.
	Presentation()
	{
		tovrin.client_lock = vyr_rwlock_create();
		tovrin.client = client_state_create();
		TovrinClientConfig config;
		client_default_config(&config);
		conn = client_connection_create(&tovrin, nullptr, &config);
		VYR_Atomic32Set(&conn->closed_by_host, 1); // nothing to tell a host on stop
		{
			vyr::LockGuard geometry(conn->geometry_mutex);
			for (ClientStream &s : conn->streams) {
				s.box_x = s.box_y = 0;
				s.box_width = kWidth;
				s.box_height = kHeight;
			}
		}
		tovrin.client->connection = conn;
	}
	~Presentation()
	{
		// Frees the GL resources of the two streams that main draws, 0 and 1.
		TovrinClientGLDestroy(&tovrin, 0);
		TovrinClientGLDestroy(&tovrin, 1);
		// The connection is detached from the client state before it is stopped and freed.
		tovrin.client->connection = nullptr;
		Transport *none = client_connection_stop(&conn);
		(void)none;
		client_state_destroy(&tovrin.client);
		vyr_rwlock_destroy(&tovrin.client_lock);
	}
	// Puts a record in the frame queue as a decoder does: I420 pixels follow, or none.
	bool push(uint8_t stream, const std::vector<uint8_t> *planes)
	{
		auto *slot = static_cast<uint8_t *>(VYR_QueueAcquireBuffer(conn->streams[stream].frames));
		if (!slot) return false;
		// The record format follows from whether pixels are given: I420 with planes, a layer
		// record without them.
		TovrinFrame record{planes ? kFrameFormatI420 : kFrameFormatLayer, kWidth, kHeight};
		memcpy(slot, &record, sizeof record);
		uint32_t size = kFrameRecordBytes;
		if (planes) {
			memcpy(slot + kFrameRecordBytes, planes->data(), planes->size());
			size += static_cast<uint32_t>(planes->size());
		}
		VYR_QueuePush(conn->streams[stream].frames, size);
		return true;
	}
	TovrinStatus render(uint8_t stream)
	{
		return TovrinClientGLRenderFrame(&tovrin, stream, nullptr, nullptr, 0);
	}
};

struct Figures {
	double mean = 0, p50 = 0, p99 = 0;
};

// Takes the vector by value because sorting reorders it. With 200 values, p50 is index 100 and p99
// is min(199, 198) = 198. An empty input gives all zeros.
Figures figures_of(std::vector<double> ms)
{
	Figures f;
	if (ms.empty()) return f;
	for (double m : ms)
		f.mean += m;
	f.mean /= static_cast<double>(ms.size());
	std::sort(ms.begin(), ms.end());
	f.p50 = ms[ms.size() / 2];
	f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
	return f;
}

// ms of one step followed by glFinish.
template <typename Step> double timed(Step step)
{
	const uint64_t start = VYR_Timestamp();
	step();
	// glFinish waits until the queued GL work is done, so the time covers the rendering and not
	// just the issuing of commands.
	glFinish();
	return VYR_TimeDiff(start, VYR_Timestamp());
}

// The pixel at the window's centre, read back (bottom-up rows).
uint32_t centre_pixel()
{
	uint8_t rgba[4] = {};
	glReadPixels(kWidth / 2, kHeight / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
	// Packs R into the top byte, so transparent black prints as 00000000. Row 540 counted from the
	// bottom is also the centre row.
	return static_cast<uint32_t>(rgba[0]) << 24 | rgba[1] << 16 | rgba[2] << 8 | rgba[3];
}

} // namespace

int main(int argc, char **argv)
{
	// The variable is set before the re-exec, so if xvfb-run gives the child no DISPLAY it fails
	// instead of starting itself again.
	if (!getenv("DISPLAY") && !getenv("TOVRIN_BENCH_UNDER_XVFB")) {
		// No display: the same program under a virtual one.
		setenv("TOVRIN_BENCH_UNDER_XVFB", "1", 1);
		// execlp returns only on failure, and errno then gives the reason printed below.
		execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", argv[0],
		       static_cast<char *>(nullptr));
		std::printf("no X display and no xvfb-run: %s\n", std::strerror(errno));
		return 1;
	}
	(void)argc;
	// An overwrite flag of 0 keeps any GALLIUM_DRIVER already set. It has to be set before EGL is
	// initialised in open.
	setenv("GALLIUM_DRIVER", "llvmpipe", 0);
	GlWindow window;
	std::string why;
	if (!window.open(&why)) {
		std::printf("%s\n", why.c_str());
		return 1;
	}
	std::printf("GL: %s / %s\n", reinterpret_cast<const char *>(glGetString(GL_RENDERER)),
	            reinterpret_cast<const char *>(glGetString(GL_VERSION)));

	// All pictures are generated before any timing begins.
	std::vector<std::vector<uint8_t>> pictures;
	for (int n = 0; n < kPictures; n++)
		pictures.push_back(picture(n));

	// Destructors run in reverse order: bare, then presentation, then window, so both GL users go
	// while the context still exists.
	Presentation presentation;
	BareDraw bare;
	if (!bare.build()) {
		std::printf("the reference program did not build\n");
		return 1;
	}
	// The three ways take turns frame by frame (in a rotating order), so that the load of a shared
	// machine falls on all of them alike. Stream 0 gets pictures, stream 1 records without pixels;
	// records are queued (a decoder's work) outside the timing.
	bool pushed = true;
	TovrinStatus status = TOVRIN_OK;
	std::vector<double> clear_ms, software_ms, reference_ms;
	uint32_t after_clear = 0, after_software = 0, after_reference = 0;
	for (int i = 0; i < kWarmup + kFrames; i++) {
		const auto &planes = pictures[static_cast<size_t>(i % kPictures)];
		for (int turn = 0; turn < 3; turn++) {
			// The order rotates each frame: for i=0 it is clear, software, reference; for i=1
			// software, reference, clear; for i=2 reference, clear, software.
			const int way = (i + turn) % 3;
			double ms = 0;
			if (way == 0) {
				// A single failed push clears pushed for the rest of the run.
				pushed &= presentation.push(1, nullptr);
				// std::min keeps the smallest status value returned by any render.
				ms = timed([&] { status = std::min(status, presentation.render(1)); });
				// Read after the timed step, so the readback is not counted. Each read overwrites
				// the last, leaving the final frame's pixel.
				after_clear = centre_pixel();
				if (i >= kWarmup) clear_ms.push_back(ms);
			} else if (way == 1) {
				pushed &= presentation.push(0, &planes);
				ms = timed([&] { status = std::min(status, presentation.render(0)); });
				after_software = centre_pixel();
				if (i >= kWarmup) software_ms.push_back(ms);
			} else {
				// The reference has no queue step: it uploads straight from the picture.
				ms = timed([&] { bare.draw(planes.data()); });
				after_reference = centre_pixel();
				if (i >= kWarmup) reference_ms.push_back(ms);
			}
		}
	}
	const Figures clear = figures_of(clear_ms), software = figures_of(software_ms),
	              reference = figures_of(reference_ms);
	if (!pushed || status != TOVRIN_OK) {
		std::printf("presentation failed (queue full or status %d)\n", static_cast<int>(status));
		return 1;
	}
	// What was drawn: a cleared frame is transparent black, a picture is not, and both ways of
	// drawing the same last picture agree.
	std::printf("centre pixel of the last frame: clear-only %08x, software %08x, reference %08x\n",
	            after_clear, after_software, after_reference);

	// All pictures are the same size: 3110400 bytes, printed as 3.11 MB.
	const size_t bytes = pictures[0].size();
	std::printf("1080p I420 (%.2f MB per picture), %d frames each, ms per frame (mean / p50 / p99):\n",
	            static_cast<double>(bytes) / 1e6, kFrames);
	std::printf("  clear-only frame (record without pixels): %7.3f / %7.3f / %7.3f\n", clear.mean,
	            clear.p50, clear.p99);
	std::printf("  software frame (TovrinClientGLRenderFrame): %7.3f / %7.3f / %7.3f\n", software.mean,
	            software.p50, software.p99);
	std::printf("  reference (glTexSubImage2D x3 + draw):      %7.3f / %7.3f / %7.3f\n", reference.mean,
	            reference.p50, reference.p99);
	std::printf("ratios (mean): software / reference %.2f, software / clear-only %.1f, "
	            "(software - clear-only) / reference %.2f\n",
	            reference.mean > 0 ? software.mean / reference.mean : 0.0,
	            clear.mean > 0 ? software.mean / clear.mean : 0.0,
	            reference.mean > 0 ? (software.mean - clear.mean) / reference.mean : 0.0);
	return 0;
}
