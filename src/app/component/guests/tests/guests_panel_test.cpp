// test-labels: integration threads
// The guests panel against a real host instance and a real client instance that meet through the
// in-process service on loopback: the waiting guest's menu opens by itself once, accepting admits
// the guest, permission switches keep the menu open and send the full set, kicking removes it.
#include "guests.h"

#include "service.h"
#include "tovrin_service.h"
#include "ui/testing/ui_harness.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

using namespace tovrin::app;
using tovrin_test::wait_until;

namespace
{

const TovrinConfig kNoUpnp{0, 0, 0};

class GuestsPanel : public testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(ui.fonts_ok);
		ASSERT_EQ(0, service.status());
		char json[256];
		snprintf(json, sizeof json,
		         "{\"ssHost\":\"127.0.0.1\",\"ssPort\":%u,\"ssInsecure\":true,\"stunHost4\":\"127.0."
		         "0.1\","
		         "\"stunHost6\":\"::1\",\"stunPort\":%u}",
		         service.port(), service.stun_port());
		ASSERT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &kNoUpnp, json, &host));
		ASSERT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &kNoUpnp, json, &client));
		root = [this] {
			ImGui::SetNextWindowPos(ImVec2(0, 0));
			ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
			ImGui::Begin("bar", nullptr, ImGuiWindowFlags_NoDecoration);
			ImGui::SetCursorPosY(ImGui::GetIO().DisplaySize.y / 2);
			ui_guests_panel(&state, host, ImGui::GetContentRegionAvail().x, nullptr);
			ImGui::End();
			return false;
		};
	}
	void TearDown() override
	{
		if (client) TovrinClientDisconnect(client);
		TovrinDestroy(&client);
		TovrinDestroy(&host);
	}
	// The host's guests with the state, as the panel reads them.
	uint32_t guests(uint32_t filter, TovrinGuest *first = nullptr)
	{
		TovrinGuest *list = nullptr;
		const uint32_t n = TovrinHostGetGuests(host, filter, &list);
		if (n > 0 && first) *first = list[0];
		if (list) TovrinFree(list);
		return n;
	}
	// Frames until the label is drawn (bounded).
	bool frame_until_drawn(const std::string &label)
	{
		for (int i = 0; i < 2000; i++) {
			ui.frame(root);
			if (ui.find(label)) return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		return false;
	}

	tovrin_test::InProcessService service{R"({"users":[
 {"name":"alice","user_id":1,"session_id":"sess-alice","peer_id":"alice-host"},
 {"name":"bob","user_id":2,"session_id":"sess-bob","peer_id":"bob-laptop"}]})",
	                                      /*insecure=*/true, /*stun=*/true};
	Tovrin *host = nullptr;
	Tovrin *client = nullptr;
	UiHarness ui{1.0f, 1280.0f, 720.0f};
	GuestsPanelState state{};
	UiHarness::Root root;
};

TEST_F(GuestsPanel, WaitingGuestIsAcceptedGetsPermissionsAndIsKicked)
{
	ui.frame(root);
	EXPECT_EQ(ui.find("Accept"), nullptr);
	ASSERT_EQ(TOVRIN_OK, TovrinHostStart(host, 0, nullptr, "sess-alice"));
	// The offer needs the host's registration with the signalling service.
	ASSERT_TRUE(wait_until([&] { return tovrin_service_hosts(service.get()) == 1; }));
	TovrinClientConfig config{};
	ASSERT_EQ(TOVRIN_OK, TovrinClientConnect(client, &config, "sess-bob", "alice-host"));

	// The waiting guest's menu opens without a click.
	ASSERT_TRUE(frame_until_drawn("Accept"));
	EXPECT_TRUE(state.waiting_menu_shown);
	EXPECT_NE(ui.find("WAITING TO CONNECT"), nullptr);
	EXPECT_NE(ui.find("Reject"), nullptr);
	ASSERT_TRUE(ui.click("Accept", root));
	ASSERT_TRUE(wait_until([&] { return guests(4) == 1; }, 20000));
	ui.frame(root);
	EXPECT_EQ(ui.find("Accept"), nullptr);
	// Admitted, the menu stays closed until the avatar is clicked.
	EXPECT_EQ(ui.find("CONNECTED"), nullptr);
	ASSERT_TRUE(ui.click("bob", root));
	ui.frame(root);
	ASSERT_NE(ui.find("CONNECTED"), nullptr);

	// Each switch flips one permission, sends all three and keeps the menu open.
	const struct {
		const char *label;
		int32_t which;
	} switches[] = {{"Keyboard", 1}, {"Gamepad", 0}, {"Mouse", 2}, {"Keyboard", 1}};
	for (const auto &s : switches) {
		SCOPED_TRACE(s.label);
		TovrinGuest before{};
		ASSERT_EQ(guests(4, &before), 1u);
		const uint8_t was[3] = {before.perms.gamepad, before.perms.keyboard, before.perms.mouse};
		const std::string label =
		        std::string(was[s.which] ? UI_ICON_CHECK : UI_ICON_CLOSE) + "  " + s.label;
		ui.frame(root);
		ASSERT_TRUE(ui.click(label, root));
		TovrinGuest after{};
		ASSERT_EQ(guests(4, &after), 1u);
		const uint8_t now[3] = {after.perms.gamepad, after.perms.keyboard, after.perms.mouse};
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(now[i] != 0, i == s.which ? !was[i] : was[i] != 0) << i;
		ui.frame(root);
		EXPECT_NE(ui.find("CONNECTED"), nullptr);
	}
	ASSERT_TRUE(ui.click(UI_ICON_LEAVE "  Kick", root));
	ASSERT_TRUE(wait_until([&] { return guests(5) == 0; }, 10000));
	ui.frame(root);
	EXPECT_FALSE(state.waiting_menu_shown);
}

} // namespace
