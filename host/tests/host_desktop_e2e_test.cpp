// test-labels: e2e
// tovrin-host sharing a real X display: an Xvfb server that the test starts on a free display
// number, the picture of its root window at the guest (decoded by ffmpeg), and the guest's mouse
// and keyboard played into the display within the permissions set on standard input.
#include "host_fixture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <fstream>
#include <gtest/gtest.h>

using namespace host_test;

namespace
{

constexpr int kScreenW = 640, kScreenH = 480;

// Xvfb on the first free display number (it reports the number itself), ended with SIGTERM.
class Xvfb
{
      public:
	Xvfb()
	{
		int fds[2];
		if (pipe(fds) != 0) return;
		pid_ = fork();
		if (pid_ == 0) {
			close(fds[0]);
			const int null = ::open("/dev/null", O_WRONLY);
			dup2(null, 1);
			dup2(null, 2);
			const std::string fd = std::to_string(fds[1]);
			const std::string screen =
			        std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24";
			execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
			       "-nolisten", "tcp", "-noreset", nullptr);
			_exit(127);
		}
		close(fds[1]);
		std::string number;
		char c;
		while (read(fds[0], &c, 1) == 1 && c != '\n')
			number += c;
		close(fds[0]);
		if (!number.empty()) name_ = ":" + number;
	}
	~Xvfb()
	{
		if (pid_ <= 0) return;
		kill(pid_, SIGTERM);
		int status = 0;
		waitpid(pid_, &status, 0);
	}
	Xvfb(const Xvfb &) = delete;
	Xvfb &operator=(const Xvfb &) = delete;
	const std::string &name() const { return name_; }

      private:
	pid_t pid_ = -1;
	std::string name_; // empty when the server did not start
};

class HostDesktopTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(0, service.status());
		if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb is not available";
		display = XOpenDisplay(xvfb.name().c_str());
		ASSERT_NE(nullptr, display);
		root = DefaultRootWindow(display);
	}
	void TearDown() override
	{
		host.reset();
		if (display) XCloseDisplay(display);
	}
	void start_and_join()
	{
		host = std::make_unique<HostProcess>(std::vector<std::string>{
		        "--display", xvfb.name(), "--fps", "15", "--approve", "auto", "--session",
		        "sess-alice", "--service", "127.0.0.1:" + std::to_string(service.port()),
		        "--insecure", "--stun-port", std::to_string(service.stun_port())});
		ASSERT_TRUE(host->wait_for("] sharing " + xvfb.name() + " (640x480")) << host->output();
		ASSERT_TRUE(wait_until([&] { return tovrin_service_hosts(service.get()) == 1; }));
		ASSERT_NE(nullptr, guest.tovrin);
		guest.offer("alice-host", "att-bob-1");
		ASSERT_TRUE(guest.wait_for_path()) << host->output();
		ASSERT_TRUE(guest.admit(kScreenW, kScreenH));
		ASSERT_TRUE(host->wait_for("(bob) joined")) << host->output();
	}
	bool pointer_at(int x, int y)
	{
		Window r, child;
		int rx = -1, ry = -1, wx, wy;
		unsigned mask;
		XQueryPointer(display, root, &r, &child, &rx, &ry, &wx, &wy, &mask);
		return rx == x && ry == y;
	}
	// Waits for an event of the type on the test's window; its copy in *out.
	bool next_event(int type, XEvent *out)
	{
		return wait_until([&] {
			while (XPending(display)) {
				XNextEvent(display, out);
				if (out->type == type) return true;
			}
			return false;
		});
	}
	void perms(const std::string &flags)
	{
		const std::string id = std::to_string(guest.id);
		host->send("perms " + id + " " + flags);
		ASSERT_TRUE(host->wait_for("guest " + id + " permissions: gamepad=" + flags.substr(0, 1) +
		                           " keyboard=" + flags.substr(2, 1) +
		                           " mouse=" + flags.substr(4, 1)))
		        << host->output();
	}

	tovrin_test::InProcessService service{kSeed, /*insecure=*/true, /*stun=*/true};
	Xvfb xvfb;
	Display *display = nullptr;
	Window root = 0;
	Guest guest{service};
	std::unique_ptr<HostProcess> host;
	tovrin_test::TempDir dir{"tovrin-host-test"};
};

TEST_F(HostDesktopTest, TheRootWindowsColourReachesTheGuest)
{
	constexpr uint8_t kColour[3] = {0x30, 0x90, 0xD0};
	GC gc = XCreateGC(display, root, 0, nullptr);
	XSetForeground(display, gc,
	               static_cast<unsigned long>(kColour[0] << 16 | kColour[1] << 8 | kColour[2]));
	XFillRectangle(display, root, gc, 0, 0, kScreenW, kScreenH);
	XFreeGC(display, gc);
	XSync(display, False);
	start_and_join();

	std::string annexb;
	ASSERT_EQ(8u, guest.pictures(8, &annexb));
	const std::string file = dir.file("desktop.h264");
	std::ofstream(file, std::ios::binary) << annexb;
	const std::string rgb =
	        command_output("ffmpeg -v error -f h264 -i '" + file + "' -f rawvideo -pix_fmt rgb24 -");
	const size_t frame = static_cast<size_t>(kScreenW) * kScreenH * 3;
	ASSERT_GE(rgb.size(), frame);
	ASSERT_EQ(0u, rgb.size() % frame);
	const auto *last = reinterpret_cast<const uint8_t *>(rgb.data()) + rgb.size() - frame;
	// Corners and middle, clear of the pointer's cursor drawn by nobody (XShm takes no cursor).
	const int kPoints[][2] = {
	        {20, 20}, {kScreenW - 20, 20}, {kScreenW / 2, kScreenH / 2}, {20, kScreenH - 20}};
	for (const auto &p : kPoints)
		for (int k = 0; k < 3; k++)
			EXPECT_NEAR(kColour[k], last[(p[1] * kScreenW + p[0]) * 3 + k], 12)
			        << "channel " << k << " at " << p[0] << "," << p[1];
}

TEST_F(HostDesktopTest, GuestsMouseAndKeysReachTheDisplayWithinItsPermissions)
{
	// A window that takes the keyboard and shows the clicks.
	Window window = XCreateSimpleWindow(display, root, 500, 400, 60, 60, 0, 0, 0xFFFFFF);
	XSelectInput(display, window,
	             KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
	                     StructureNotifyMask);
	XMapWindow(display, window);
	XEvent event;
	ASSERT_TRUE(next_event(MapNotify, &event));
	XSetInputFocus(display, window, RevertToParent, CurrentTime);
	XSync(display, False);
	start_and_join();

	ASSERT_EQ(TOVRIN_OK, guest.control(tovrin::kMsgMouseMotion, 0, 123, 77));
	ASSERT_TRUE(wait_until([&] { return pointer_at(123, 77); }));

	// Without the mouse permission a move is dropped; the key after it shows that the host has
	// taken it, since a guest's messages arrive in order.
	perms("1 1 0");
	ASSERT_EQ(TOVRIN_OK, guest.control(tovrin::kMsgMouseMotion, 0, 300, 300));
	ASSERT_EQ(TOVRIN_OK, guest.control(tovrin::kMsgKeyboard, 4, 0, 1)); // A
	ASSERT_TRUE(next_event(KeyPress, &event));
	EXPECT_EQ(static_cast<KeySym>(XK_a), XLookupKeysym(&event.xkey, 0));
	ASSERT_EQ(TOVRIN_OK, guest.control(tovrin::kMsgKeyboard, 4, 0, 0));
	ASSERT_TRUE(next_event(KeyRelease, &event));
	EXPECT_EQ(static_cast<KeySym>(XK_a), XLookupKeysym(&event.xkey, 0));

	// Key codes of other kinds reach the window as their keys (by key: keypad 0 reads as Insert
	// while Num Lock is off).
	const struct {
		uint32_t code;
		KeySym keysym;
	} kKeys[] = {{30, XK_1},  {39, XK_0},  {40, XK_Return},   {44, XK_space},
	             {58, XK_F1}, {82, XK_Up}, {225, XK_Shift_L}, {98, XK_KP_0}};
	for (const auto &k : kKeys) {
		ASSERT_EQ(TOVRIN_OK, guest.control(tovrin::kMsgKeyboard, k.code, 0, 1));
		ASSERT_EQ(TOVRIN_OK, guest.control(tovrin::kMsgKeyboard, k.code, 0, 0));
		ASSERT_TRUE(next_event(KeyRelease, &event)) << "code " << k.code;
		EXPECT_EQ(XKeysymToKeycode(display, k.keysym), event.xkey.keycode) << "code " << k.code;
	}

	perms("1 1 1");
	ASSERT_EQ(TOVRIN_OK, guest.control(tovrin::kMsgMouseMotion, 1, 5, 5)); // relative
	EXPECT_TRUE(wait_until([&] { return pointer_at(128, 82); })) << "the move to 300,300 was played";

	// A right button held over the window is let go by the guest's release message.
	ASSERT_EQ(TOVRIN_OK, guest.control(tovrin::kMsgMouseMotion, 0, 520, 420));
	ASSERT_EQ(TOVRIN_OK, guest.control(tovrin::kMsgMouseButton, 3, 1, 0));
	ASSERT_TRUE(next_event(ButtonPress, &event));
	EXPECT_EQ(3u, event.xbutton.button);
	EXPECT_EQ(20, event.xbutton.x);
	ASSERT_EQ(TOVRIN_OK, guest.control(tovrin::kMsgRelease, 0, 0, 0));
	ASSERT_TRUE(next_event(ButtonRelease, &event));
	EXPECT_EQ(3u, event.xbutton.button);

	EXPECT_EQ(0, host->stop(SIGTERM)) << host->output();
}

} // namespace
