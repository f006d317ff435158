// test-labels: e2e slow
// test-resource-lock: control-endpoint-5309
// The client as a person meets it: the launcher opens the window on a private Xvfb display (Mesa's
// software GL) pointed at the service on loopback; xdotool types the credentials, clicks through
// the computers list and every settings page, changes a setting and logs out. Each screen is read
// back from the presented frame, kept under the build folder's screenshots/ for people to look at,
// and checked by pixel probes: the login panel's size, place and face, the sidebar's width and
// colours, the selected sidebar button, the field and button faces of the palette.
#include "screenshot.h"
#include "service.h"
#include "temp_dir.h"
#include "wait.h"
#include "x_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using tovrin_test::near;
using tovrin_test::packed_colour;
using tovrin_test::Rgb;
using tovrin_test::Screenshot;
using tovrin_test::wait_until;
using tovrin_test::Widget;

namespace
{

const std::string kLauncher = std::string(TOVRIN_BINARY_DIR) + "/launcher/tovrin-launcher";
const std::string kScreens = std::string(TOVRIN_BINARY_DIR) + "/screenshots";
// The close cross of a modal (the icon font's glyph) and the welcome tour's title.
constexpr const char *kClose = "\xee\xa8\x98";
constexpr const char *kTourTitle = "WELCOME TO THE NEW TOVRIN!";

const char *const kEmail = "alice@example.org";
const char *const kPassword = "a long password";

// The palette, as the UI writes it.
const Rgb kModal = packed_colour(0xff2e2b2b);
const Rgb kPanel = packed_colour(0xff1a1818);
const Rgb kField = packed_colour(0xff242221);
const Rgb kHeader = packed_colour(0xff2a2929);
const Rgb kLine = packed_colour(0xff3a3838);
const Rgb kBlue = packed_colour(0xffffab25);
const Rgb kGreyFace = packed_colour(0xff5e5a5a);
const Rgb kRed = packed_colour(0xff313dee);
const Rgb kSecondary = packed_colour(0xffb7b4b4);

// The programs started here (in sanitizer builds) would report the window system's libraries'
// leftovers at exit; the application's own allocations are checked by the in-process tests.
const bool children_without_leak_check = [] { return setenv("LSAN_OPTIONS", "detect_leaks=0", 1) == 0; }();

int px(float n, const Screenshot &shot)
{
	return static_cast<int>(std::lround(n * shot.ratio()));
}

// Pixels of the widget's rectangle (in pixels of the shot) near colour c.
int count_in(const Screenshot &shot, const Widget &w, Rgb c)
{
	const float r = shot.ratio();
	return shot.count(static_cast<int>(w.x0 * r), static_cast<int>(w.y0 * r), static_cast<int>(w.x1 * r),
	                  static_cast<int>(w.y1 * r), c);
}

int area(const Screenshot &shot, const Widget &w)
{
	const float r = shot.ratio();
	return static_cast<int>((w.x1 - w.x0) * r) * static_cast<int>((w.y1 - w.y0) * r);
}

// The login panel: 340 x 560, centred on the window, in the modal face, the background image
// around it. Measured from the pixels: the run of the face through a row above the logo and
// through a column inside the padding.
void expect_login_panel(const Screenshot &shot)
{
	const int w = px(340, shot), h = px(560, shot);
	const int left = (shot.width() - w) / 2, top = (shot.height() - h) / 2;
	const int row = top + px(20, shot), column = left + px(12, shot);
	ASSERT_TRUE(near(shot.at(shot.width() / 2, row), kModal)) << shot.at(shot.width() / 2, row);
	const auto [x0, x1] = shot.row_run(shot.width() / 2, row, kModal);
	EXPECT_NEAR(w, x1 - x0 + 1, 2);
	EXPECT_NEAR(shot.width() / 2.0, (x0 + x1) / 2.0, 2);
	ASSERT_TRUE(near(shot.at(column, shot.height() / 2), kModal)) << shot.at(column, shot.height() / 2);
	const auto [y0, y1] = shot.column_run(column, shot.height() / 2, kModal);
	EXPECT_NEAR(h, y1 - y0 + 1, 2);
	EXPECT_NEAR(shot.height() / 2.0, (y0 + y1) / 2.0, 2);
	// Outside the panel lies the background picture, not the face.
	EXPECT_FALSE(near(shot.at(x0 - px(4, shot), row), kModal));
	EXPECT_FALSE(near(shot.at(column, y1 + px(4, shot)), kModal));
	// The text fields span the panel less its 20 px padding on either side.
	for (const char *field : {"15", "16"}) {
		const Widget *w = shot.find(field);
		ASSERT_NE(nullptr, w) << field;
		EXPECT_NEAR(x0 + px(20, shot), w->x0 * shot.ratio(), 1.5) << field;
		EXPECT_NEAR(x1 + 1 - px(20, shot), w->x1 * shot.ratio(), 1.5) << field;
	}
}

// The menus: a 64 px sidebar in the field face, the page and top bar in the header face, the
// rule under the top bar in the line colour; the selected sidebar button has the panel face and a
// blue glyph, the others neither.
void expect_menus(const Screenshot &shot, const char *selected)
{
	const int bottom = shot.height() - px(6, shot);
	ASSERT_TRUE(near(shot.at(2, bottom), kField)) << shot.at(2, bottom);
	const auto [s0, s1] = shot.row_run(2, bottom, kField);
	EXPECT_EQ(0, s0);
	EXPECT_NEAR(px(64, shot), s1 + 1, 1) << "sidebar width";
	const int page_x = px(64, shot) + px(12, shot);
	EXPECT_TRUE(near(shot.at(page_x, px(10, shot)), kHeader))
	        << "top bar " << shot.at(page_x, px(10, shot));
	EXPECT_TRUE(near(shot.at(page_x, bottom), kHeader)) << "page " << shot.at(page_x, bottom);
	bool rule = false;
	for (int y = px(63, shot); y <= px(66, shot); y++)
		rule |= near(shot.at(page_x + px(100, shot), y), kLine);
	EXPECT_TRUE(rule) << "no rule under the top bar";
	for (const char *button : {"Computers", "Settings", "Help"}) {
		const Widget *w = shot.find(button);
		ASSERT_NE(nullptr, w) << button;
		// 50 px round buttons, centred by the sidebar's 7 px padding.
		EXPECT_NEAR(7, w->x0, 0.5) << button;
		EXPECT_NEAR(57, w->x1, 0.5) << button;
		const bool is_selected = std::string(button) == selected;
		EXPECT_EQ(is_selected, count_in(shot, *w, kPanel) > area(shot, *w) / 4) << button;
		EXPECT_EQ(is_selected, count_in(shot, *w, kBlue) > 4) << button;
	}
	const Widget *logout = shot.find("Log Out");
	ASSERT_NE(nullptr, logout);
	EXPECT_GT(count_in(shot, *logout, kRed), 4) << "the log-out glyph is red";
}

bool file_contains(const std::string &path, const std::string &text)
{
	return tovrin_test::XClient::read(path).find(text) != std::string::npos;
}

class UiJourney : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		if (!TOVRIN_HAS_WINDOW) GTEST_SKIP() << "built without the application's window";
		ASSERT_TRUE(children_without_leak_check);
		ASSERT_EQ(0, service_.status());
		alice_ = service_.add_user("alice", kEmail, kPassword);
		bob_ = service_.add_user("bob", "bob@example.org", "another password");
		ASSERT_NE(0u, alice_);
		ASSERT_NE(0u, bob_);
		ASSERT_FALSE(service_.add_host(alice_, "Alice's Desk").empty());
		ASSERT_FALSE(service_.add_host(alice_, "Alice's Laptop").empty());
		bob_tower_ = service_.add_host(bob_, "Bob's Tower");
		ASSERT_FALSE(bob_tower_.empty());
		ASSERT_TRUE(service_.add_friendship(alice_, bob_));

		chmod(data_.path.c_str(), 0700);
		const std::string port = std::to_string(service_.port());
		tovrin_test::XClient::write(
		        data_.file("config.txt"),
		        "network_upnp = 0\napp_discord = 0\nclient_vsync = 0\n"
		        "api_host = 127.0.0.1\ncdn_host = 127.0.0.1\nws_host = 127.0.0.1\n"
		        "api_port = " +
		                port + "\ncdn_port = " + port + "\nws_port = " + port +
		                "\nstun_host = 127.0.0.1\nstun_port = " +
		                std::to_string(service_.stun_port()) + "\n");
		tovrin_test::XClient::write(data_.file("devkey"), "tovrin developer build\n");
		std::filesystem::create_directories(kScreens);
	}

	tovrin_test::InProcessService service_{"", /*insecure=*/false, /*stun=*/true};
	tovrin_test::TempDir data_{"tovrin-ui-e2e"};
	uint32_t alice_ = 0, bob_ = 0;
	std::string bob_tower_;
};

TEST_F(UiJourney, SignInBrowseComputersAndEverySettingsPageSaveASettingAndLogOut)
{
	tovrin_test::XClient client(kLauncher, data_.path, kScreens,
	                            {{"TOVRIN_EXTRA_CA_FILE", service_.ca_path()}});
	ASSERT_TRUE(client.started()) << client.log();

	// The login screen: both fields, "Log In" disabled (grey face) while they are empty.
	ASSERT_TRUE(client.capture_until("login", [](const Screenshot &s) {
		return s.find("15") && s.find("16") && s.find("Log In");
	})) << client.log();
	{
		Screenshot shot = client.shot("login");
		expect_login_panel(shot);
		const Widget *button = shot.find("Log In");
		ASSERT_NE(nullptr, button);
		EXPECT_FALSE(button->enabled);
		EXPECT_GT(count_in(shot, *button, kGreyFace), area(shot, *button) / 2);
		EXPECT_EQ(0, count_in(shot, *button, kBlue));
		// The fields have the field face.
		EXPECT_GT(count_in(shot, *shot.find("15"), kField), area(shot, *shot.find("15")) / 2);

		client.click(*shot.find("15"), shot.ratio());
		client.settle();
		client.type(kEmail);
		client.click(*shot.find("16"), shot.ratio());
		client.settle();
		client.type(kPassword);
	}
	client.park();
	ASSERT_TRUE(client.capture_until("login-filled", [](const Screenshot &s) {
		return s.find("Log In") && s.find("Log In")->enabled;
	})) << client.log();
	{
		Screenshot shot = client.shot("login-filled");
		expect_login_panel(shot);
		const Widget *button = shot.find("Log In");
		EXPECT_GT(count_in(shot, *button, kBlue), area(shot, *button) / 2)
		        << "an enabled button is blue";
		client.click(*button, shot.ratio());
	}

	// Signed in: the user's label, the seeded computers (alice's two and her friend bob's).
	const std::string user_label = "alice#" + std::to_string(alice_);
	client.park();
	// The first list request after sign-in must answer by itself: leaving the page and coming back
	// would start another and hide a first answer that is never read.
	ASSERT_TRUE(client.capture_until(
	        "computers",
	        [&](const Screenshot &s) {
		        return s.find(user_label) && s.find("Alice's Desk") && s.find("Alice's Laptop") &&
		               s.find("Bob's Tower");
	        },
	        45000))
	        << client.widgets("computers") << client.log();
	// A first sign-in is greeted by the welcome tour over the page; its cross closes it.
	{
		Screenshot shot = client.shot("computers");
		const Widget *close = shot.find(kClose);
		ASSERT_TRUE(shot.find(kTourTitle) && close) << client.widgets("computers");
		client.click(*close, shot.ratio());
	}
	client.park();
	ASSERT_TRUE(client.capture_until("computers",
	                                 [&](const Screenshot &s) {
		                                 return !s.find(kTourTitle) && s.find("Alice's Desk") &&
		                                        s.find("Bob's Tower");
	                                 }))
	        << client.widgets("computers") << client.log();
	EXPECT_TRUE(wait_until([&] { return access(data_.file("user.bin").c_str(), F_OK) == 0; }, 5000))
	        << "the session was not stored";
	{
		Screenshot shot = client.shot("computers");
		expect_menus(shot, "Computers");
		// Each card's name is inside the page, right of the sidebar, below the top bar.
		for (const char *name : {"Alice's Desk", "Alice's Laptop", "Bob's Tower"}) {
			const Widget *w = shot.find(name);
			EXPECT_GT(w->x0, 64.0f) << name;
			EXPECT_GT(w->y0, 64.0f) << name;
		}
		client.click(*shot.find("Settings"), shot.ratio());
	}

	// Every settings page a user has (the staff tab is not shown to alice; the web account tab
	// opens the browser), each with its own rows and its tab in bold.
	struct Page {
		const char *tab;
		const char *shot;
		std::vector<const char *> rows;
	};
	const std::vector<Page> pages = {
	        {"Client", "settings-client", {"Overlay", "H.265 (HEVC)", "Immersive Mode"}},
	        {"Network", "settings-network", {"Client Port", "UPnP"}},
	        {"Hotkeys", "settings-hotkeys", {"Disconnect", "Menu", "Chat", "Reset to Default"}},
	        {"Gamepad", "settings-gamepad", {}},
	};
	float regular_width[8] = {};
	for (size_t i = 0; i < pages.size(); i++) {
		const Page &page = pages[i];
		SCOPED_TRACE(page.tab);
		if (i > 0) {
			Screenshot before = client.shot(pages[i - 1].shot);
			const Widget *tab = before.find(page.tab);
			ASSERT_NE(nullptr, tab);
			regular_width[i] = tab->x1 - tab->x0;
			client.click(*tab, before.ratio());
		}
		client.park();
		ASSERT_TRUE(client.capture_until(page.shot, [&](const Screenshot &s) {
			for (const char *row : page.rows)
				if (!s.find(row)) return false;
			// The page changed: the rows of the previous page are gone.
			if (i > 0)
				for (const char *row : pages[i - 1].rows)
					if (s.find(row)) return false;
			return s.find("Client") != nullptr;
		})) << client.log();
		Screenshot shot = client.shot(page.shot);
		expect_menus(shot, "Settings");
		for (const Page &other : pages)
			EXPECT_NE(nullptr, shot.find(other.tab)) << "tab " << other.tab;
		EXPECT_EQ(nullptr, shot.find("Staff"));
		if (i > 0) {
			// The current tab is drawn in bold, wider than in the regular face.
			EXPECT_GT(shot.find(page.tab)->x1 - shot.find(page.tab)->x0, regular_width[i] + 0.5f);
		}
		for (const char *row : page.rows) {
			const Widget *w = shot.find(row);
			if (std::string(row) == "Reset to Default") continue; // a text button, no face
			EXPECT_GT(count_in(shot, *w, kField), area(shot, *w) / 3)
			        << row << " has the field face";
		}
		if (page.rows.empty()) {
			// No controller on this display: the page says so in the secondary colour.
			const int x0 = px(64, shot), y0 = px(120, shot);
			EXPECT_GT(shot.count(x0, y0, shot.width(), shot.height(), kSecondary, 2), 20);
		}
	}

	// A setting saved: the client port typed into the Network page's field; leaving the field
	// commits it, writes config.txt and asks for a restart.
	ASSERT_FALSE(file_contains(data_.file("config.txt"), "network_client_start_port = 4000"));
	{
		Screenshot shot = client.shot("settings-gamepad");
		client.click(*shot.find("Network"), shot.ratio());
	}
	client.park();
	ASSERT_TRUE(client.capture_until("settings-network",
	                                 [](const Screenshot &s) { return s.find("Client Port"); }));
	{
		Screenshot shot = client.shot("settings-network");
		EXPECT_EQ(nullptr, shot.find("Restart"));
		client.click(*shot.find("Client Port"), shot.ratio());
		client.settle();
		client.type("4000");
		client.click(3, 3); // anywhere else: the field is left
	}
	EXPECT_TRUE(wait_until(
	        [&] { return file_contains(data_.file("config.txt"), "network_client_start_port = 4000"); },
	        10000))
	        << tovrin_test::XClient::read(data_.file("config.txt"));
	EXPECT_TRUE(file_contains(data_.file("config.txt"), "api_port = " + std::to_string(service_.port())))
	        << "the service settings survive a save";
	client.park();
	ASSERT_TRUE(client.capture_until("settings-saved", [](const Screenshot &s) {
		return s.find("Log Out") && s.find("Restart");
	})) << "a changed client port asks for a restart";

	// Log out through the sidebar's popup: back at the login screen, the stored session gone.
	client.park();
	{
		Screenshot shot = client.shot("settings-saved");
		client.click(*shot.find("Log Out"), shot.ratio());
	}
	ASSERT_TRUE(client.capture_until("logout-popup", [](const Screenshot &s) {
		return s.count_labels("Log Out") == 2;
	})) << client.log();
	{
		Screenshot shot = client.shot("logout-popup");
		const Widget *item = nullptr;
		for (const Widget &w : shot.widgets())
			if (w.label == "Log Out" && w.x0 >= 64.0f) item = &w;
		ASSERT_NE(nullptr, item) << "the popup's item lies right of the sidebar";
		EXPECT_NE(nullptr, shot.find("Quit"));
		EXPECT_NE(nullptr, shot.find("Cancel"));
		client.click(*item, shot.ratio());
	}
	client.park();
	ASSERT_TRUE(client.capture_until("logged-out", [](const Screenshot &s) {
		return s.find("15") && s.find("16") && !s.find("Settings");
	})) << client.log();
	expect_login_panel(client.shot("logged-out"));
	EXPECT_TRUE(wait_until([&] { return access(data_.file("user.bin").c_str(), F_OK) != 0; }, 5000));

	EXPECT_EQ(0, client.stop()) << client.log();
}

// Bob's computer: the host program signed in with a session of bob bound to the seeded computer,
// sharing its moving colour bars at 640 x 360 and letting every guest in. Its log is a file.
class BobsTower
{
      public:
	BobsTower(const tovrin_test::InProcessService &service, const std::string &session,
	          const std::string &log)
	    : log_(log)
	{
		const std::string host = std::string(TOVRIN_BINARY_DIR) + "/host/tovrin-host";
		const std::string address = "127.0.0.1:" + std::to_string(service.port());
		const std::string stun = std::to_string(service.stun_port());
		pid_ = fork();
		if (pid_ == 0) {
			const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			const int none = open("/dev/null", O_RDONLY);
			if (out < 0 || none < 0) _exit(127);
			dup2(none, 0);
			dup2(out, 1);
			dup2(out, 2);
			execl(host.c_str(), host.c_str(), "--session", session.c_str(), "--service",
			      address.c_str(), "--ca", service.ca_path().c_str(), "--stun", "127.0.0.1",
			      "--stun-port", stun.c_str(), "--approve", "auto", "--name", "Bob's Tower",
			      "--size", "640x360", static_cast<char *>(nullptr));
			_exit(127);
		}
	}
	~BobsTower() { stop(); }
	BobsTower(const BobsTower &) = delete;
	BobsTower &operator=(const BobsTower &) = delete;

	bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
	std::string log() const { return tovrin_test::XClient::read(log_); }
	bool logged(const std::string &text) const { return log().find(text) != std::string::npos; }
	// SIGTERM, then (bounded) SIGKILL; the exit code or -1.
	int stop()
	{
		if (pid_ <= 0) return -1;
		kill(pid_, SIGTERM);
		int status = 0;
		const bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 20000);
		if (!ended) {
			kill(pid_, SIGKILL);
			waitpid(pid_, &status, 0);
		}
		pid_ = 0;
		return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

      private:
	std::string log_;
	pid_t pid_ = 0;
};

// The test pattern's bars, as the host paints them (yellow, cyan, magenta); the stream is lossy.
const Rgb kYellow{235, 235, 16};
const Rgb kCyan{16, 235, 235};
const Rgb kMagenta{235, 16, 235};
constexpr int kVideoTolerance = 40;

// The rectangle where the picture lies: the extent of the bright pixels of the pattern. Bars are
// full height; the darkest bar (16,16,16) may sit at either edge, so the sides are found to within
// one bar.
struct Extent {
	int x0 = -1, y0 = -1, x1 = -1, y1 = -1;
};

bool bright(Rgb c)
{
	return c.r > 150 || c.g > 150 || c.b > 150;
}

Extent picture_extent(const Screenshot &shot)
{
	Extent e;
	const int step = 4;
	for (int y = 0; y < shot.height(); y += step)
		for (int x = 0; x < shot.width(); x += step) {
			if (!bright(shot.at(x, y))) continue;
			if (e.x0 < 0 || x < e.x0) e.x0 = x;
			if (e.y0 < 0 || y < e.y0) e.y0 = y;
			e.x1 = std::max(e.x1, x);
			e.y1 = std::max(e.y1, y);
		}
	return e;
}

// The pattern's colours are seen in the letterbox: the 16:9 rectangle centred in the window. With
// the menu open the statistics bar covers the top edge.
void expect_pattern_in_letterbox(const Screenshot &shot, bool top_covered = false)
{
	const int w = shot.width(), h = shot.height();
	const int box_w = std::min(w, h * 16 / 9), box_h = std::min(h, w * 9 / 16);
	const int left = (w - box_w) / 2, top = (h - box_h) / 2;
	for (Rgb c : {kYellow, kCyan, kMagenta})
		EXPECT_GT(shot.count(left, top, left + box_w, top + box_h, c, kVideoTolerance),
		          box_w * box_h / 100)
		        << "colour " << c;
	const Extent e = picture_extent(shot);
	const int bar = box_w / 8 + 8;
	if (!top_covered) {
		EXPECT_NEAR(top, e.y0, 8) << "picture top";
	}
	EXPECT_NEAR(top + box_h - 1, e.y1, 8) << "picture bottom";
	EXPECT_NEAR(left, e.x0, bar) << "picture left";
	EXPECT_NEAR(left + box_w - 1, e.x1, bar) << "picture right";
}

bool has_label(const Screenshot &s, const std::string &label)
{
	return s.find(label) != nullptr;
}

// The login screen, the credentials typed and "Log In" pressed.
void sign_in(tovrin_test::XClient &client)
{
	ASSERT_TRUE(client.capture_until("session-login", [](const Screenshot &s) {
		return s.find("15") && s.find("16") && s.find("Log In");
	})) << client.log();
	{
		Screenshot shot = client.shot("session-login");
		client.click(*shot.find("15"), shot.ratio());
		client.settle();
		client.type(kEmail);
		client.click(*shot.find("16"), shot.ratio());
		client.settle();
		client.type(kPassword);
	}
	client.park();
	ASSERT_TRUE(client.capture_until("session-login", [](const Screenshot &s) {
		return s.find("Log In") && s.find("Log In")->enabled;
	})) << client.log();
	Screenshot shot = client.shot("session-login");
	client.click(*shot.find("Log In"), shot.ratio());
	client.park();
}

// The "Connect" button on the card whose name is given: the one nearest below the name.
const Widget *connect_button_of(const Screenshot &shot, const std::string &name)
{
	const Widget *card = shot.find(name);
	if (!card) return nullptr;
	const Widget *best = nullptr;
	for (const Widget &w : shot.widgets())
		if (w.label == "Connect" && w.enabled && w.cy() >= card->y0 &&
		    (!best || w.cy() - card->cy() < best->cy() - card->cy()))
			best = &w;
	return best;
}

TEST_F(UiJourney, ConnectToAFriendsComputerSeeItsPictureOpenTheOverlayChatAndDisconnect)
{
	const std::string session = service_.session(bob_, bob_tower_);
	ASSERT_FALSE(session.empty());
	BobsTower host(service_, session, data_.file("host.log"));
	ASSERT_TRUE(wait_until([&] { return host.logged("sharing") || !host.running(); }, 30000))
	        << host.log();
	ASSERT_TRUE(host.running()) << host.log();

	tovrin_test::XClient client(kLauncher, data_.path, kScreens,
	                            {{"TOVRIN_EXTRA_CA_FILE", service_.ca_path()}});
	ASSERT_TRUE(client.started()) << client.log();
	sign_in(client);
	if (HasFatalFailure()) return;

	// Bob's Tower online in alice's list; its card's Connect button starts the stream. A first
	// sign-in shows the welcome tour over the list (the back key closes it).
	ASSERT_TRUE(client.capture_until(
	        "session-computers",
	        [&](const Screenshot &s) {
		        if (has_label(s, "WELCOME TO THE NEW TOVRIN!")) {
			        client.keys("Escape");
			        return false;
		        }
		        return connect_button_of(s, "Bob's Tower") != nullptr;
	        },
	        60000))
	        << client.widgets("session-computers") << client.log();
	{
		Screenshot shot = client.shot("session-computers");
		client.click(*connect_button_of(shot, "Bob's Tower"), shot.ratio());
	}
	client.park();
	// Streaming: the overlay button is drawn and the pattern fills the letterbox (by default the
	// window goes full screen for the stream: the picture follows the new size).
	ASSERT_TRUE(client.capture_until(
	        "session",
	        [](const Screenshot &s) {
		        return has_label(s, "overlay_button") &&
		               s.count(0, 0, s.width(), s.height(), kMagenta, kVideoTolerance) > 1000;
	        },
	        60000))
	        << client.widgets("session") << client.log() << host.log();
	EXPECT_TRUE(wait_until([&] { return host.logged("joined"); }, 10000)) << host.log();
	// The window may still be growing to full screen on the first frames: the size settles.
	ASSERT_TRUE(client.capture_until("session", [](const Screenshot &s) {
		return s.width() == 1920 && s.height() == 1080;
	})) << "the stream's window did not go full screen";
	// A later frame, drawn at the full size.
	ASSERT_TRUE(client.capture("session"));
	expect_pattern_in_letterbox(client.shot("session"));

	// The overlay button opens the menu over the picture.
	{
		Screenshot shot = client.shot("session");
		client.click(*shot.find("overlay_button"), shot.ratio());
	}
	ASSERT_TRUE(client.capture_until(
	        "overlay",
	        [](const Screenshot &s) { return has_label(s, "Disconnect") && has_label(s, "Chat"); }))
	        << client.widgets("overlay") << client.log();
	{
		Screenshot shot = client.shot("overlay");
		expect_pattern_in_letterbox(shot, /*top_covered=*/true);
		// The menu lies right of the button.
		EXPECT_GT(shot.find("Chat")->x0, shot.find("overlay_button")->x1);
		// Chat: the menu closes and the chat field takes the typing; Return sends the line.
		client.click(*shot.find("Chat"), shot.ratio());
	}
	ASSERT_TRUE(client.capture_until("session-chat",
	                                 [](const Screenshot &s) {
		                                 return has_label(s, "Press ESC to leave chat") &&
		                                        !has_label(s, "Disconnect");
	                                 }))
	        << client.widgets("session-chat") << client.log();
	client.type("hello from alice");
	client.keys("Return");
	EXPECT_TRUE(wait_until([&] { return host.logged("sent message"); }, 15000)) << host.log();
	EXPECT_TRUE(host.logged("hello from alice")) << host.log();
	client.keys("Escape");

	// The menu again, and Disconnect: back at the computers list; the host sees the guest leave.
	client.park();
	ASSERT_TRUE(client.capture_until("session-menu",
	                                 [](const Screenshot &s) { return has_label(s, "overlay_button"); }));
	{
		Screenshot shot = client.shot("session-menu");
		client.click(*shot.find("overlay_button"), shot.ratio());
	}
	ASSERT_TRUE(client.capture_until("session-menu",
	                                 [](const Screenshot &s) { return has_label(s, "Disconnect"); }))
	        << client.widgets("session-menu") << client.log();
	{
		Screenshot shot = client.shot("session-menu");
		client.click(*shot.find("Disconnect"), shot.ratio());
	}
	client.park();
	ASSERT_TRUE(client.capture_until(
	        "session-ended",
	        [](const Screenshot &s) {
		        return !has_label(s, "overlay_button") && has_label(s, "Bob's Tower") &&
		               has_label(s, "Settings");
	        },
	        30000))
	        << client.widgets("session-ended") << client.log();
	EXPECT_TRUE(wait_until([&] { return host.logged("left"); }, 15000)) << host.log();

	EXPECT_EQ(0, client.stop()) << client.log();
	EXPECT_EQ(0, host.stop()) << host.log();
}

} // namespace
