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
#include <filesystem>
#include <string>
#include <sys/stat.h>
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
		ASSERT_FALSE(service_.add_host(bob_, "Bob's Tower").empty());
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

} // namespace
