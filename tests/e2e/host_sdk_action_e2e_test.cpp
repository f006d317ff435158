// test-labels: e2e threads
// The signalling "sdk" action on a live host: a host and a guest meet through the in-process
// service, then the action's text enters the host's signalling context where the service's texts
// enter, and the guest is restricted or kicked as the message says.
#include "instance.h"
#include "probe.h"
#include "service.h"
#include "signalling.h"
#include "tovrin_service.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tovrin.h>

using tovrin_test::wait_until;

namespace
{

// The two accounts the in-process service knows: alice's session starts the host under the peer id
// the guest connects to, and bob's session is the guest.
const char *kSeed = R"({"users":[
 {"name":"alice","user_id":1,"session_id":"sess-alice","peer_id":"alice-host"},
 {"name":"bob","user_id":2,"session_id":"sess-bob","peer_id":"bob-laptop"}]})";

// Every test starts with a running host and bob already admitted; id_ is the host's id for bob,
// read from the host's connected list once admission is done.
class HostSdkActionTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(0, service_.status());
		tovrin_probe::ServiceAddress address;
		address.port = service_.port();
		address.insecure = true;
		address.stun_port = service_.stun_port();
		const std::string json = tovrin_probe::instance_json(address);
		const TovrinConfig config{0, 0, 0};
		ASSERT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &config, json.c_str(), &host_));
		ASSERT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &config, json.c_str(), &guest_));
		TovrinHostConfig cfg;
		memset(&cfg, 0, sizeof cfg);
		cfg.maxGuests = 4;
		ASSERT_EQ(TOVRIN_OK, TovrinHostStart(host_, TOVRIN_HOST_MODE_GAME, &cfg, "sess-alice"));
		// The guest connects only after the service counts the host, so that the connect to
		// "alice-host" has a host to find.
		ASSERT_TRUE(wait_until([&] { return tovrin_service_hosts(service_.get()) == 1; }));
		ASSERT_EQ(TOVRIN_OK, TovrinClientConnect(guest_, nullptr, "sess-bob", "alice-host"));
		ASSERT_TRUE(wait_until([&] { return TovrinClientGetStatus(guest_, nullptr) == TOVRIN_OK; },
		                       20000));
		// A connected client status alone is not enough: the host's connected list must already
		// hold bob before it is read below, or the count of one fails.
		ASSERT_TRUE(tovrin_probe::wait_admitted(guest_, 10000));
		TovrinGuest *list = nullptr;
		ASSERT_EQ(1u, TovrinHostGetGuests(host_, TOVRIN_GUEST_CONNECTED, &list));
		id_ = list[0].id;
		TovrinFree(list);
	}
	void TearDown() override
	{
		TovrinDestroy(&guest_);
		TovrinDestroy(&host_);
	}
	// As the host's signalling thread hands on every text the service sends.
	int32_t deliver(const std::string &text)
	{
		// Bypasses the network: the text goes straight into the dispatch the host's signalling
		// uses for the service's texts. The tests expect 0 from it both for messages that act and
		// for ones that change nothing.
		return tovrin::signal_event_dispatch(host_->signal[tovrin::kRoleHost], text.c_str());
	}
	std::string sdk(const std::string &body)
	{
		// Wraps a payload body in a version 1 "sdk" envelope, e.g. sdk("\"a\":1") gives
		// {"version":1,"action":"sdk","payload":{"a":1}}.
		return R"({"version":1,"action":"sdk","payload":{)" + body + "}}";
	}
	TovrinPermissions perms()
	{
		TovrinGuest *list = nullptr;
		// The 9s stay when the list does not hold exactly one connected guest, so any comparison
		// with real permission values fails instead of passing by chance.
		TovrinPermissions p{9, 9, 9, 0};
		if (TovrinHostGetGuests(host_, TOVRIN_GUEST_CONNECTED, &list) == 1) p = list[0].perms;
		TovrinFree(list);
		return p;
	}

	tovrin_test::InProcessService service_{kSeed, /*insecure=*/true, /*stun=*/true};
	Tovrin *host_ = nullptr;
	Tovrin *guest_ = nullptr;
	uint32_t id_ = 0;
};

TEST_F(HostSdkActionTest, SetPermissionsMessageRestrictsTheGuestAndIncompleteOnesChangeNothing)
{
	const TovrinPermissions before = perms();
	ASSERT_EQ(1, before.keyboard);
	const std::string id = std::to_string(id_);
	// Lacking one of the three, or naming nobody here: nothing changes.
	for (const std::string &body :
	     {R"("function":"TovrinHostSetPermissions","guestID":)" + id +
	              R"(,"perms":{"gamepad":false,"keyboard":false})",
	      R"("function":"TovrinHostSetPermissions","guestID":)" + id + R"(,"keyboard":false)",
	      R"("function":"TovrinHostSetPermissions","guestID":)" + std::to_string(id_ + 100) +
	              R"(,"perms":{"gamepad":false,"keyboard":false,"mouse":false})"}) {
		EXPECT_EQ(0, deliver(sdk(body))) << body;
		const TovrinPermissions p = perms();
		EXPECT_EQ(before.gamepad, p.gamepad) << body;
		EXPECT_EQ(before.keyboard, p.keyboard) << body;
		EXPECT_EQ(before.mouse, p.mouse) << body;
	}
	// A complete message: all three permissions given and bob's id, so only the keyboard is turned
	// off.
	EXPECT_EQ(0, deliver(sdk(R"("function":"TovrinHostSetPermissions","guestID":)" + id +
	                         R"(,"perms":{"gamepad":true,"keyboard":false,"mouse":true})")));
	const TovrinPermissions after = perms();
	EXPECT_EQ(1, after.gamepad);
	EXPECT_EQ(0, after.keyboard);
	EXPECT_EQ(1, after.mouse);

	// The guest's keys no longer reach the host; its mouse still does.
	ASSERT_EQ(TOVRIN_OK, tovrin_probe::send_keys(guest_, {30}));
	ASSERT_EQ(TOVRIN_OK, tovrin_probe::send_mouse(guest_));
	TovrinGuest from;
	TovrinMessage msg;
	// The key press and release for 30 were sent before the mouse, so a mouse motion coming first
	// shows the keys were dropped on the host rather than queued.
	ASSERT_TRUE(TovrinHostPollInput(host_, 10000, &from, &msg));
	EXPECT_EQ(TOVRIN_MSG_MOUSE_MOTION, msg.type);
	EXPECT_EQ(id_, from.id);
}

TEST_F(HostSdkActionTest, KickMessageEndsTheGuestWithKicked)
{
	// Malformed kicks (no id, another version) leave the guest connected.
	EXPECT_EQ(0, deliver(sdk(R"("function":"TovrinHostKickGuest")")));
	// The id here is bob's and valid; only the envelope's version differs, and that alone leaves
	// bob connected.
	EXPECT_EQ(
	        0,
	        deliver(R"({"version":2,"action":"sdk","payload":{"function":"TovrinHostKickGuest","guestID":)" +
	                std::to_string(id_) + "}}"));
	EXPECT_EQ(TOVRIN_OK, TovrinClientGetStatus(guest_, nullptr));
	EXPECT_EQ(1u, TovrinHostGetGuests(host_, TOVRIN_GUEST_CONNECTED, nullptr));

	EXPECT_EQ(0, deliver(sdk(R"("function":"TovrinHostKickGuest","guestID":)" + std::to_string(id_))));
	EXPECT_TRUE(wait_until([&] { return TovrinClientGetStatus(guest_, nullptr) == TOVRIN_WRN_KICKED; },
	                       20000))
	        << TovrinClientGetStatus(guest_, nullptr);
	// Other host events polled on the way are skipped; the wait ends only at bob's disconnect
	// carrying the kicked reason.
	bool left = wait_until(
	        [&] {
		        TovrinHostEvent e;
		        return TovrinHostPollEvents(host_, 50, &e) &&
		               e.type == TOVRIN_HOST_EVENT_GUEST_STATE &&
		               e.guest.state == TOVRIN_GUEST_DISCONNECTED && e.guest.id == id_ &&
		               e.value == TOVRIN_WRN_KICKED;
	        },
	        20000);
	EXPECT_TRUE(left);
}

} // namespace
