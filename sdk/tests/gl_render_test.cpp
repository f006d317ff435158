// test-labels: integration threads
// TovrinClientGLRenderFrame in a real GL ES 2.0 context: Xvfb started by the test, EGL on its X
// display, Mesa's software rasteriser. Frames come from real H.264 clips through a live connection.
#include "client_media_support.h"
#include "decode_clips.h"
#include "temp_dir.h"

#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <fstream>
#include <string>
#include <vyr/bytes.h>

extern char **environ;

// Mesa's driver keeps a few small blocks past eglTerminate and is unloaded by then, so its leaks
// cannot even be named for a suppression; this program's own allocations are covered by the other
// tests that run the same code without a GL context.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_options()
{
	return "detect_leaks=0";
}

using namespace tovrin;
using media_test::Bytes;
using tovrin_test::wait_until;

namespace
{

constexpr int kWidth = 1920, kHeight = 1080;

// Xvfb on the first free display number, with a 1920 x 1080 window made current under EGL.
class GlContext
{
      public:
	bool start(std::string *why)
	{
		if (access("/usr/bin/Xvfb", X_OK) != 0) return fail(why, "Xvfb is not installed");
		for (int n = 90; n < 140 && !pid_; n++) {
			const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
			const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
			if (access(lock.c_str(), F_OK) == 0 || access(socket.c_str(), F_OK) == 0) continue;
			name_ = ":" + std::to_string(n);
			const char *argv[] = {"Xvfb",         name_.c_str(), "-screen", "0",
			                      "1920x1080x24", "-nolisten",   "tcp",     nullptr};
			pid_t pid = 0;
			if (posix_spawn(&pid, "/usr/bin/Xvfb", nullptr, nullptr, const_cast<char **>(argv),
			                environ) != 0)
				return fail(why, "Xvfb could not be started");
			pid_ = pid;
		}
		if (!pid_) return fail(why, "no free X display number");
		if (!wait_until([&] { return (display_ = XOpenDisplay(name_.c_str())) != nullptr; }, 10000))
			return fail(why, "Xvfb did not come up");
		egl_ = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(display_));
		if (egl_ == EGL_NO_DISPLAY || !eglInitialize(egl_, nullptr, nullptr))
			return fail(why, "no EGL display");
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
		if (!eglChooseConfig(egl_, attributes, &config, 1, &count) || count < 1)
			return fail(why, "no RGBA8 ES 2.0 config");
		EGLint visual = 0;
		eglGetConfigAttrib(egl_, config, EGL_NATIVE_VISUAL_ID, &visual);
		XVisualInfo want{};
		want.visualid = static_cast<VisualID>(visual);
		int visuals = 0;
		XVisualInfo *info = XGetVisualInfo(display_, VisualIDMask, &want, &visuals);
		Window root = DefaultRootWindow(display_);
		XSetWindowAttributes wa{};
		wa.colormap = XCreateColormap(display_, root, info ? info->visual : nullptr, AllocNone);
		window_ = XCreateWindow(display_, root, 0, 0, kWidth, kHeight, 0,
		                        info ? info->depth : CopyFromParent, InputOutput,
		                        info ? info->visual : nullptr, CWColormap, &wa);
		if (info) XFree(info);
		XMapWindow(display_, window_);
		XSync(display_, False);
		surface_ = eglCreateWindowSurface(egl_, config, static_cast<EGLNativeWindowType>(window_),
		                                  nullptr);
		const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
		context_ = eglCreateContext(egl_, config, EGL_NO_CONTEXT, context_attributes);
		if (surface_ == EGL_NO_SURFACE || context_ == EGL_NO_CONTEXT ||
		    !eglMakeCurrent(egl_, surface_, surface_, context_))
			return fail(why, "no current ES 2.0 context");
		glViewport(0, 0, kWidth, kHeight);
		return true;
	}
	~GlContext()
	{
		if (egl_ != EGL_NO_DISPLAY) {
			eglMakeCurrent(egl_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
			if (context_ != EGL_NO_CONTEXT) eglDestroyContext(egl_, context_);
			if (surface_ != EGL_NO_SURFACE) eglDestroySurface(egl_, surface_);
			eglTerminate(egl_);
		}
		if (display_) XCloseDisplay(display_);
		if (pid_) {
			kill(pid_, SIGTERM);
			waitpid(pid_, nullptr, 0);
		}
	}
	// The window's pixels, top row first, read before any swap.
	std::vector<uint8_t> read() const
	{
		std::vector<uint8_t> bottom_up(static_cast<size_t>(kWidth) * kHeight * 4);
		glPixelStorei(GL_PACK_ALIGNMENT, 1);
		glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
		std::vector<uint8_t> rows(bottom_up.size());
		const size_t row = static_cast<size_t>(kWidth) * 4;
		for (int y = 0; y < kHeight; y++)
			memcpy(&rows[y * row], &bottom_up[(kHeight - 1 - y) * row], row);
		return rows;
	}
	void swap() const { eglSwapBuffers(egl_, surface_); }

      private:
	bool fail(std::string *why, const char *text)
	{
		*why = text;
		return false;
	}
	std::string name_;
	pid_t pid_ = 0;
	Display *display_ = nullptr;
	Window window_ = 0;
	EGLDisplay egl_ = EGL_NO_DISPLAY;
	EGLSurface surface_ = EGL_NO_SURFACE;
	EGLContext context_ = EGL_NO_CONTEXT;
};

// What the application's begin frame does: the whole layer in an opaque colour.
bool paint_layer(void *)
{
	glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
	glClear(GL_COLOR_BUFFER_BIT);
	return true;
}

bool refuse(void *)
{
	return false;
}

Bytes video_header(uint32_t frame)
{
	Bytes header(kVideoHeaderBytes, 0);
	vyr::put_le32(header.data(), frame);
	return header;
}

const uint8_t *pixel(const std::vector<uint8_t> &rgba, int x, int y)
{
	return &rgba[(static_cast<size_t>(y) * kWidth + x) * 4];
}

class GlRenderTest : public media_test::MediaTest
{
      protected:
	void SetUp() override
	{
		std::string why;
		if (!gl_.start(&why)) GTEST_SKIP() << why;
		media_test::MediaTest::SetUp();
	}
	int32_t frame_width()
	{
		TovrinClientStatus s;
		TovrinClientGetStatus(client_, &s);
		return s.decoder[0].frameWidth;
	}
	// Sends the clip's pictures until the stream reports its width (the hardware decoder learns the
	// size a little after the keyframe).
	bool feed_until_width(const decode_test::Clip &clip, int32_t width)
	{
		uint32_t frame = 1;
		for (const Bytes &m : clip.messages) {
			if (host_.write(kVideoChannel[0], video_header(frame++), m) != 0) return false;
			if (wait_until([&] { return frame_width() == width; }, 100)) return true;
		}
		return false;
	}
	void save(const std::vector<uint8_t> &rgba, const char *name)
	{
		const std::string path = std::string(TOVRIN_BINARY_DIR) + "/" + name;
		EXPECT_NE(0, stbi_write_png(path.c_str(), kWidth, kHeight, 4, rgba.data(), kWidth * 4))
		        << path;
	}
	GlContext gl_;
	tovrin_test::TempDir dir_;
};

// A 1280 x 1024 picture in a 1920 x 1080 view: exactly columns 285 to 1634 become transparent black,
// the rest keeps what the layer had.
TEST_F(GlRenderTest, HardwareFrameClearsExactlyTheLetterbox)
{
	decode_test::Clip clip = decode_test::make_clip(dir_, "box", 1280, 1024, 30);
	ASSERT_TRUE(clip.ok) << "ffmpeg could not make the clip";
	ASSERT_NO_FATAL_FAILURE(connect());
	ASSERT_EQ(TOVRIN_OK, TovrinClientSetDimensions(client_, 0, kWidth, kHeight, 1.0f));
	ASSERT_TRUE(feed_until_width(clip, 1280));
	EXPECT_EQ(TOVRIN_RENDER_SKIPPED, TovrinClientGLRenderFrame(client_, 0, refuse, nullptr, 0));
	ASSERT_EQ(TOVRIN_OK, TovrinClientGLRenderFrame(client_, 0, paint_layer, nullptr, 100));
	const std::vector<uint8_t> rgba = gl_.read();
	save(rgba, "gl_render_letterbox.png");
	int wrong = 0;
	for (int y = 0; y < kHeight; y += 7)
		for (int x = 0; x < kWidth; x++) {
			const uint8_t *p = pixel(rgba, x, y);
			const bool inside = x >= 285 && x <= 1634;
			const uint8_t want[4] = {static_cast<uint8_t>(inside ? 0 : 51),
			                         static_cast<uint8_t>(inside ? 0 : 102),
			                         static_cast<uint8_t>(inside ? 0 : 153),
			                         static_cast<uint8_t>(inside ? 0 : 255)};
			for (int c = 0; c < 4; c++)
				wrong += std::abs(p[c] - want[c]) > 1;
		}
	EXPECT_EQ(wrong, 0);
	gl_.swap();
	TovrinClientGLDestroy(client_, 0);
}

// Pictures decoded in software are drawn into the letterbox: four flat colours come out within 3
// of what was encoded in each channel.
TEST_F(GlRenderTest, SoftwareFrameIsDrawnAsATexture)
{
	const int w = 1280, h = 1024;
	const uint8_t colours[4][3] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {200, 200, 40}};
	std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
	for (int y = 0; y < h; y++)
		for (int x = 0; x < w; x++)
			memcpy(&rgb[(static_cast<size_t>(y) * w + x) * 3],
			       colours[(y >= h / 2) * 2 + (x >= w / 2)], 3);
	const std::string raw = dir_.file("quad.rgb"), stream = dir_.file("quad.h264");
	{
		std::ofstream out(raw, std::ios::binary);
		out.write(reinterpret_cast<const char *>(rgb.data()),
		          static_cast<std::streamsize>(rgb.size()));
	}
	ASSERT_TRUE(decode_test::run(
	        "ffmpeg -nostdin -y -loglevel error -f rawvideo -pix_fmt rgb24 -s 1280x1024 -i " + raw +
	        " -frames:v 1 -pix_fmt yuv420p -c:v libx264 -qp 0 -x264-params aud=1 -f h264 " + stream))
	        << "ffmpeg could not make the clip";
	const std::vector<Bytes> messages =
	        decode_test::split_access_units(decode_test::read_file(stream), false);
	ASSERT_FALSE(messages.empty());
	TovrinClientConfig config;
	client_default_config(&config);
	config.video[0].decoderIndex = 0;
	ASSERT_NO_FATAL_FAILURE(connect(&config));
	ASSERT_EQ(TOVRIN_OK, TovrinClientSetDimensions(client_, 0, kWidth, kHeight, 1.0f));
	ASSERT_EQ(0, host_.write(kVideoChannel[0], video_header(1), messages[0]));
	ASSERT_EQ(TOVRIN_OK, TovrinClientGLRenderFrame(client_, 0, paint_layer, nullptr, 5000));
	const std::vector<uint8_t> rgba = gl_.read();
	save(rgba, "gl_render_software.png");
	// Quadrant centres of the 1350 x 1080 box at x 285.
	const int xs[2] = {285 + 1350 / 4, 285 + 1350 * 3 / 4}, ys[2] = {1080 / 4, 1080 * 3 / 4};
	for (int q = 0; q < 4; q++) {
		const uint8_t *p = pixel(rgba, xs[q % 2], ys[q / 2]);
		for (int c = 0; c < 3; c++)
			EXPECT_NEAR(p[c], colours[q][c], 3) << "quadrant " << q << " channel " << c;
		EXPECT_EQ(p[3], 255);
	}
	EXPECT_EQ(pixel(rgba, 100, 540)[2], 153); // the bars keep the layer's colour
	// Without a new record the last picture is drawn again.
	ASSERT_EQ(TOVRIN_OK, TovrinClientGLRenderFrame(client_, 0, paint_layer, nullptr, 0));
	EXPECT_NEAR(pixel(gl_.read(), xs[0], ys[0])[0], colours[0][0], 3);
	gl_.swap();
	TovrinClientGLDestroy(client_, 0);
}

} // namespace
