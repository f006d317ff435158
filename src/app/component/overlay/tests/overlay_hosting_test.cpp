// test-labels: integration threads
// The overlay menu while the SDK hosts and the guest list on both sides, against a real host
// instance and a real client instance that meet through the in-process service on loopback.
#include "overlay.h"

#include "service.h"
#include "tovrin_service.h"
#include "ui/testing/ui_harness.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tovrin::app;
using tovrin_test::wait_until;

namespace
{

// Both TovrinInit calls take this same all-zero configuration, so the host and the client start
// alike.
const TovrinConfig kNoUpnp{0, 0, 0};

// A global, because `record` is a plain function pointer with no user argument; SetUp points it at
// the fixture's vector and TearDown clears it, so calls after a test record nothing.
std::vector<int32_t> *sent_actions = nullptr;

// Keeps only the action id; handle and argument are ignored, since these tests only count actions
// such as ACTION_QUIT.
void record(const ViewHandle *, int32_t action, const void *)
{
	if (sent_actions) sent_actions->push_back(action);
}

class OverlayHosting : public testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(ui.fonts_ok);
		ASSERT_EQ(0, service.status());
		char json[256];
		// Points both instances at the in-process service on loopback, with its signalling port
		// and its STUN port for IPv4 and IPv6.
		snprintf(json, sizeof json,
		         "{\"ssHost\":\"127.0.0.1\",\"ssPort\":%u,\"ssInsecure\":true,\"stunHost4\":\"127.0."
		         "0.1\",\"stunHost6\":\"::1\",\"stunPort\":%u}",
		         service.port(), service.stun_port());
		ASSERT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &kNoUpnp, json, &host));
		ASSERT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &kNoUpnp, json, &client));
		settings = std::make_unique<Settings>();
		memset(settings.get(), 0, sizeof(Settings));
		settings->client_overlay = 1;
		sent_actions = &actions;
		// The overlay starts out reading the host instance; `status` stays zeroed, and `owner`
		// stays false unless a test sets it.
		context.tovrin = host;
		context.settings = settings.get();
		context.action = record;
		context.session_id = "sess-alice";
		overlay_reset(&state, settings.get());
		// Each frame renders the whole overlay with both `staff` and `team` false.
		root = [this] { return ui_overlay(&state, &context, false, false); };
	}
	void TearDown() override
	{
		sent_actions = nullptr;
		if (client) TovrinClientDisconnect(client);
		TovrinDestroy(&client);
		TovrinDestroy(&host);
	}
	// Counts the host's guests in the connected state, freeing the list only when the SDK returned
	// one.
	uint32_t connected() const
	{
		TovrinGuest *list = nullptr;
		const uint32_t n = TovrinHostGetGuests(host, TOVRIN_GUEST_CONNECTED, &list);
		if (list) TovrinFree(list);
		return n;
	}
	// Reads the running host's configuration back from its status, so a test checks what a menu
	// choice actually applied.
	TovrinHostConfig host_config() const
	{
		TovrinHostStatus status{};
		TovrinHostGetStatus(host, &status);
		return status.cfg;
	}
	// Hosting with bob admitted as a guest.
	void host_with_guest()
	{
		// Alice starts hosting, and the test waits until the service lists one host before bob
		// connects to alice's peer id.
		ASSERT_EQ(TOVRIN_OK, TovrinHostStart(host, 0, nullptr, "sess-alice"));
		ASSERT_TRUE(wait_until([&] { return tovrin_service_hosts(service.get()) == 1; }));
		TovrinClientConfig config{};
		ASSERT_EQ(TOVRIN_OK, TovrinClientConnect(client, &config, "sess-bob", "alice-host"));
		ASSERT_TRUE(wait_until(
		        [&] {
			        TovrinGuest *list = nullptr;
			        const uint32_t n = TovrinHostGetGuests(host, TOVRIN_GUEST_WAITING, &list);
			        // Admits the first waiting guest on each poll until one was waiting; the
			        // connected count is then awaited on its own.
			        if (n > 0) TovrinHostAllowGuest(host, list[0].id, true);
			        if (list) TovrinFree(list);
			        return n > 0;
		        },
		        20000));
		ASSERT_TRUE(wait_until([&] { return connected() == 1; }, 20000));
	}
	// The menu is open with this entry (a chosen entry closes it; it is opened again).
	bool menu_shows(const char *label)
	{
		// Renders first because an earlier click may have closed the menu; if the label is absent,
		// the menu is opened again.
		ui.frame(root);
		if (ui.find(label)) return true;
		return open_menu() && ui.find(label) != nullptr;
	}
	bool open_menu()
	{
		// The button must be laid out before it can be clicked, and one more frame lays out the
		// menu before any find.
		ui.frame(root);
		if (!ui.click("overlay_button", root)) return false;
		ui.frame(root);
		return true;
	}

	// The users' session and peer ids match those used by TovrinHostStart and TovrinClientConnect;
	// insecure matches "ssInsecure" in SetUp.
	tovrin_test::InProcessService service{R"({"users":[
 {"name":"alice","user_id":1,"session_id":"sess-alice","peer_id":"alice-host"},
 {"name":"bob","user_id":2,"session_id":"sess-bob","peer_id":"bob-laptop"}]})",
	                                      /*insecure=*/true, /*stun=*/true};
	Tovrin *host = nullptr;
	Tovrin *client = nullptr;
	UiHarness ui{1.0f, 1280.0f, 720.0f};
	std::unique_ptr<Settings> settings;
	std::vector<int32_t> actions;
	OverlayState state{};
	OverlayContext context{};
	UiHarness::Root root;
};

// While hosting the menu holds the host's entries instead of the client's, each applied to the
// running host; the guest list offers Kick and Block, and Kick ends the guest's visit.
TEST_F(OverlayHosting, HostEntriesChangeTheRunningHostAndKickRemovesTheGuest)
{
	// Not hosting yet, so the menu holds the client's entries.
	ASSERT_TRUE(open_menu());
	EXPECT_NE(ui.find("Disconnect"), nullptr);
	EXPECT_EQ(ui.find("Stop Hosting"), nullptr);
	EXPECT_EQ(ui.find("Guests"), nullptr);

	host_with_guest();
	ui.frame(root);
	for (const char *entry :
	     {"Chat", "Public Game", "Extra Seats", "Bandwidth", "Reset Gamepads", "Stop Hosting"})
		EXPECT_NE(ui.find(entry), nullptr) << entry;
	for (const char *entry : {"Hide Button", "Disconnect", "Resolution", "Constant FPS"})
		EXPECT_EQ(ui.find(entry), nullptr) << entry;
	EXPECT_NE(ui.find("Guests"), nullptr);
	EXPECT_NE(ui.find("bob"), nullptr);
	EXPECT_NE(ui.find("Block bob"), nullptr);

	// Whatever the start value, one click must flip it, either 0 to 1 or non-zero to 0.
	const uint8_t was_public = host_config().publicGame;
	ASSERT_TRUE(ui.click("Public Game", root));
	EXPECT_EQ(host_config().publicGame, was_public ? 0 : 1);

	const struct {
		const char *menu;
		const char *choice;
		// A member pointer lets each row name the field it checks; both rows check maxGuests, with
		// 3 and then 7.
		int32_t TovrinHostConfig::*field;
		int32_t value;
	} submenus[] = {{"Extra Seats", "3", &TovrinHostConfig::maxGuests, 3},
	                {"Extra Seats", "7", &TovrinHostConfig::maxGuests, 7}};
	for (const auto &c : submenus) {
		SCOPED_TRACE(c.choice);
		ASSERT_TRUE(menu_shows(c.menu));
		ASSERT_TRUE(ui.click(c.menu, root));
		ui.frame(root);
		ASSERT_TRUE(ui.click(c.choice, root));
		EXPECT_EQ(host_config().*(c.field), c.value);
	}
	ASSERT_TRUE(menu_shows("Bandwidth"));
	ASSERT_TRUE(ui.click("Bandwidth", root));
	ui.frame(root);
	ASSERT_TRUE(ui.click("25 Mbps", root));
	// The "25 Mbps" choice lands in the first video stream's encoderMaxBitrate as 25.
	EXPECT_EQ(host_config().video[0].encoderMaxBitrate, 25);

	ASSERT_TRUE(menu_shows("Kick bob"));
	ASSERT_TRUE(ui.click("Kick bob", root));
	// Kicking is asynchronous, so the test waits up to 10 s for no connected guest before the
	// "Guests" section may vanish.
	ASSERT_TRUE(wait_until([&] { return connected() == 0; }, 10000));
	ui.frame(root);
	EXPECT_EQ(ui.find("Guests"), nullptr);

	ASSERT_TRUE(menu_shows("Stop Hosting"));
	ASSERT_TRUE(ui.click("Stop Hosting", root));
	// "Stop Hosting" goes out as ACTION_QUIT through `record`, exactly once.
	EXPECT_EQ(std::count(actions.begin(), actions.end(), ACTION_QUIT), 1);
}

// On the guest's side the menu lists the host's guests with the viewer marked, and without owning
// the host no Kick is offered.
TEST_F(OverlayHosting, GuestSeesTheGuestListWithItselfMarked)
{
	host_with_guest();
	// The overlay now reads the client; the wait copies the client's status into the context until
	// the guest list is non-empty and a self id exists, which "(You)" needs.
	context.tovrin = client;
	ASSERT_TRUE(wait_until(
	        [&] {
		        TovrinGuest *list = nullptr;
		        const int32_t n = TovrinClientGetGuests(client, &list);
		        if (list) TovrinFree(list);
		        TovrinClientGetStatus(client, &context.status);
		        return n > 0 && context.status.self.id != 0;
	        },
	        20000));
	ASSERT_TRUE(open_menu());
	EXPECT_NE(ui.find("Disconnect"), nullptr);
	EXPECT_NE(ui.find("Guests"), nullptr);
	EXPECT_NE(ui.find("bob (You)"), nullptr);
	// `owner` is still false here, so neither Kick nor Block may appear.
	EXPECT_EQ(ui.find("Kick bob"), nullptr);
	EXPECT_EQ(ui.find("Block bob"), nullptr);
}

} // namespace
