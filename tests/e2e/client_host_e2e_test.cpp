// test-labels: e2e threads
// A real client instance and a real host instance in one process, meeting through the in-process
// service on loopback: what needs both sides of the SDK together, through the public interface
// (input reaching TovrinHostPollInput, user data both ways, the host's cursor and rumble becoming
// client events, the guest list on both sides, the endings each side reports), and input over a
// DRU path that runs through the lossy relay.
#include "instance.h"
#include "nat.h"
#include "probe.h"
#include "service.h"
#include "tovrin_service.h"
#include "udp_relay.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <tovrin.h>
#include <vector>

using tovrin_test::wait_until;

namespace
{

const char *kSeed = R"({"users":[
 {"name":"alice","user_id":1,"session_id":"sess-alice","peer_id":"alice-host"},
 {"name":"bob","user_id":2,"session_id":"sess-bob","peer_id":"bob-laptop"},
 {"name":"carol","user_id":3,"session_id":"sess-carol","peer_id":"carol-pc"}]})";

struct Expected {
	int32_t type;
	int32_t a, b, c; // the member's first three fields
};

// What tovrin_probe::send_keys({4, 5}) and send_mouse() make the host see, in order.
const std::vector<Expected> kScript = {
        {TOVRIN_MSG_KEYBOARD, 4, 0, 1},         {TOVRIN_MSG_KEYBOARD, 4, 0, 0},
        {TOVRIN_MSG_KEYBOARD, 5, 0, 1},         {TOVRIN_MSG_KEYBOARD, 5, 0, 0},
        {TOVRIN_MSG_MOUSE_MOTION, 100, 200, 0}, {TOVRIN_MSG_MOUSE_BUTTON, 1, 1, 0},
        {TOVRIN_MSG_MOUSE_BUTTON, 1, 0, 0},     {TOVRIN_MSG_MOUSE_WHEEL, 0, -1, 0},
};

class ClientHostTest : public ::testing::Test
{
      protected:
	void SetUp() override { ASSERT_EQ(0, service_.status()); }
	void TearDown() override
	{
		for (Tovrin *&client : clients_)
			TovrinDestroy(&client);
		TovrinDestroy(&host_);
	}
	std::string json(uint16_t stun_port = 0)
	{
		tovrin_probe::ServiceAddress address;
		address.port = service_.port();
		address.insecure = true;
		address.stun_port = stun_port ? stun_port : service_.stun_port();
		return tovrin_probe::instance_json(address);
	}
	Tovrin *instance(const TovrinConfig &config = {0, 0, 0}, uint16_t stun_port = 0)
	{
		Tovrin *tovrin = nullptr;
		EXPECT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &config, json(stun_port).c_str(), &tovrin));
		return tovrin;
	}
	Tovrin *client(const TovrinConfig &config = {0, 0, 0}, uint16_t stun_port = 0)
	{
		clients_.push_back(instance(config, stun_port));
		return clients_.back();
	}
	void host(int32_t mode = TOVRIN_HOST_MODE_GAME, int32_t max_guests = 4)
	{
		if (!host_) host_ = instance();
		TovrinHostConfig cfg;
		memset(&cfg, 0, sizeof cfg);
		cfg.maxGuests = max_guests;
		ASSERT_EQ(TOVRIN_OK, TovrinHostStart(host_, mode, &cfg, "sess-alice"));
		ASSERT_TRUE(wait_until([&] { return tovrin_service_hosts(service_.get()) == 1; }));
	}
	static bool status_is(Tovrin *client, int32_t status)
	{
		return wait_until([&] { return TovrinClientGetStatus(client, nullptr) == status; }, 20000);
	}
	// Connects and waits until the host has admitted the client; the host's id for it.
	uint32_t connect(Tovrin *client, const char *session = "sess-bob")
	{
		EXPECT_EQ(TOVRIN_OK, TovrinClientConnect(client, nullptr, session, "alice-host"));
		EXPECT_EQ(TOVRIN_CONNECTING, TovrinClientGetStatus(client, nullptr));
		if (!status_is(client, TOVRIN_OK)) {
			ADD_FAILURE() << "connect ended with " << TovrinClientGetStatus(client, nullptr);
			return 0;
		}
		TovrinHostEvent event;
		if (!host_event(TOVRIN_GUEST_CONNECTED, &event)) return 0;
		EXPECT_TRUE(tovrin_probe::wait_admitted(client, 10000));
		return event.guest.id;
	}
	// The next guest-state event with that state.
	bool host_event(uint32_t state, TovrinHostEvent *event)
	{
		bool found = wait_until(
		        [&] {
			        return TovrinHostPollEvents(host_, 50, event) &&
			               event->type == TOVRIN_HOST_EVENT_GUEST_STATE &&
			               event->guest.state == state;
		        },
		        20000);
		EXPECT_TRUE(found) << "no guest event with state " << state;
		return found;
	}
	bool client_event(Tovrin *client, int32_t type, TovrinClientEvent *event)
	{
		return wait_until(
		        [&] { return TovrinClientPollEvents(client, 50, event) && event->type == type; });
	}
	// The host's input queue against the script; every message from guest.
	void expect_script(uint32_t guest)
	{
		for (const Expected &e : kScript) {
			TovrinGuest from;
			TovrinMessage msg;
			ASSERT_TRUE(TovrinHostPollInput(host_, 10000, &from, &msg))
			        << "missing type " << e.type;
			int32_t words[3];
			tovrin_probe::message_fields(msg, words);
			EXPECT_EQ(e.type, msg.type);
			EXPECT_EQ(e.a, words[0]) << "type " << e.type;
			EXPECT_EQ(e.b, words[1]) << "type " << e.type;
			EXPECT_EQ(e.c, words[2]) << "type " << e.type;
			EXPECT_EQ(guest, from.id);
		}
	}

	tovrin_test::InProcessService service_{kSeed, /*insecure=*/true, /*stun=*/true};
	Tovrin *host_ = nullptr;
	std::vector<Tovrin *> clients_;
};

TEST_F(ClientHostTest, ScriptedInputReachesTheHostInOrder)
{
	host();
	Tovrin *bob = client();
	const uint32_t guest = connect(bob);
	ASSERT_NE(0u, guest);
	ASSERT_EQ(TOVRIN_OK, tovrin_probe::send_keys(bob, {4, 5}));
	ASSERT_EQ(TOVRIN_OK, tovrin_probe::send_mouse(bob));
	expect_script(guest);
	TovrinMessage extra;
	EXPECT_FALSE(TovrinHostPollInput(host_, 100, nullptr, &extra));
}

TEST_F(ClientHostTest, UserDataCursorRumbleAndGuestListCrossBothWays)
{
	host();
	Tovrin *bob = client();
	const uint32_t guest = connect(bob);
	ASSERT_NE(0u, guest);

	ASSERT_EQ(TOVRIN_OK, TovrinClientSendUserData(bob, 42, "hello host"));
	TovrinHostEvent host_data;
	ASSERT_TRUE(wait_until([&] {
		return TovrinHostPollEvents(host_, 50, &host_data) &&
		       host_data.type == TOVRIN_HOST_EVENT_USER_DATA;
	}));
	EXPECT_EQ(guest, host_data.guest.id);
	EXPECT_EQ(42, host_data.value);
	char *text = static_cast<char *>(TovrinGetBuffer(host_, host_data.key));
	ASSERT_NE(nullptr, text);
	EXPECT_STREQ("hello host", text);
	TovrinFree(text);

	ASSERT_EQ(TOVRIN_OK, TovrinHostSendUserData(host_, guest, 9, "hello guest"));
	TovrinClientEvent event;
	ASSERT_TRUE(client_event(bob, TOVRIN_EVENT_USER_DATA, &event));
	EXPECT_EQ(9u, event.words[0]);
	text = static_cast<char *>(TovrinGetBuffer(bob, event.words[1]));
	ASSERT_NE(nullptr, text);
	EXPECT_STREQ("hello guest", text);
	TovrinFree(text);

	// A 4 x 4 cursor image travels compressed and arrives as the same pixels; the window shows the
	// picture at its own size, so positions come back unchanged.
	ASSERT_EQ(TOVRIN_OK, TovrinClientSetDimensions(bob, 0, 1920, 1080, 1.0f));
	std::vector<uint8_t> rgba(4 * 4 * 4);
	for (size_t i = 0; i < rgba.size(); i++)
		rgba[i] = static_cast<uint8_t>(i * 3);
	TovrinCursor cursor{static_cast<uint32_t>(rgba.size()), 4, 4, 300, 200, 1, 2, 0x0002};
	ASSERT_EQ(TOVRIN_OK, TovrinHostSubmitCursor(host_, 0, &cursor, rgba.data()));
	ASSERT_TRUE(client_event(bob, TOVRIN_EVENT_CURSOR, &event));
	EXPECT_EQ(rgba.size(), event.words[0]);
	EXPECT_EQ(300u, event.words[1]);
	EXPECT_EQ(200u, event.words[2]);
	EXPECT_EQ(4u + 4u * 65536u, event.words[3]);
	EXPECT_EQ(1u + 2u * 65536u, event.words[4]);
	auto *pixels = static_cast<uint8_t *>(TovrinGetBuffer(bob, event.words[6]));
	ASSERT_NE(nullptr, pixels);
	EXPECT_EQ(0, memcmp(pixels, rgba.data(), rgba.size()));
	TovrinFree(pixels);

	ASSERT_EQ(TOVRIN_OK, TovrinHostSubmitRumble(host_, guest, 2, 0x40, 0x1C0));
	ASSERT_TRUE(client_event(bob, TOVRIN_EVENT_RUMBLE, &event));
	EXPECT_EQ(2u, event.words[0]);
	EXPECT_EQ(0x40u + 0xC0u * 256u, event.words[1]);

	// Both sides name the same guest.
	TovrinClientStatus status;
	ASSERT_EQ(TOVRIN_OK, TovrinClientGetStatus(bob, &status));
	EXPECT_EQ(guest, status.self.id);
	EXPECT_STREQ("bob", status.self.name);
	TovrinGuest *seen = nullptr;
	ASSERT_EQ(1, TovrinClientGetGuests(bob, &seen));
	EXPECT_EQ(guest, seen[0].id);
	EXPECT_EQ(2u, seen[0].userID);
	TovrinFree(seen);
	TovrinGuest *listed = nullptr;
	ASSERT_EQ(1u, TovrinHostGetGuests(host_, TOVRIN_GUEST_CONNECTED, &listed));
	EXPECT_EQ(guest, listed[0].id);
	EXPECT_STREQ("bob", listed[0].name);
	TovrinFree(listed);
}

TEST_F(ClientHostTest, GuestListNamesEveryGuestAndMaximumTurnsTheNextAway)
{
	host(TOVRIN_HOST_MODE_GAME, 2);
	Tovrin *bob = client(), *carol = client();
	const uint32_t bob_id = connect(bob);
	const uint32_t carol_id = connect(carol, "sess-carol");
	ASSERT_NE(0u, bob_id);
	ASSERT_NE(0u, carol_id);
	// bob hears of carol through the list the host sends on each change.
	ASSERT_TRUE(wait_until([&] { return TovrinClientGetGuests(bob, nullptr) == 2; }));
	TovrinGuest *seen = nullptr;
	ASSERT_EQ(2, TovrinClientGetGuests(bob, &seen));
	std::vector<std::string> names = {seen[0].name, seen[1].name};
	TovrinFree(seen);
	std::sort(names.begin(), names.end());
	EXPECT_EQ((std::vector<std::string>{"bob", "carol"}), names);

	// A third guest finds the host full: a second instance of bob's session.
	Tovrin *third = client();
	ASSERT_EQ(TOVRIN_OK, TovrinClientConnect(third, nullptr, "sess-bob", "alice-host"));
	EXPECT_TRUE(status_is(third, TOVRIN_WRN_HOST_FULL)) << TovrinClientGetStatus(third, nullptr);
	EXPECT_EQ(TOVRIN_OK, TovrinClientGetStatus(bob, nullptr));
	EXPECT_EQ(TOVRIN_OK, TovrinClientGetStatus(carol, nullptr));
}

TEST_F(ClientHostTest, HostEndingsReachTheClientStatus)
{
	struct Case {
		const char *name;
		std::function<void(Tovrin *host, uint32_t guest)> end;
		int32_t status;
	} cases[] = {
	        {"kick", [](Tovrin *h, uint32_t g) { EXPECT_EQ(TOVRIN_OK, TovrinHostKickGuest(h, g)); },
	         TOVRIN_WRN_KICKED},
	        {"stop", [](Tovrin *h, uint32_t) { TovrinHostStop(h); }, TOVRIN_WRN_HOST_STOPPED},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		host();
		Tovrin *bob = client();
		const uint32_t guest = connect(bob);
		ASSERT_NE(0u, guest);
		c.end(host_, guest);
		EXPECT_TRUE(status_is(bob, c.status)) << TovrinClientGetStatus(bob, nullptr);
		TovrinClientDisconnect(bob);
		EXPECT_EQ(TOVRIN_NOT_RUNNING, TovrinClientGetStatus(bob, nullptr));
		TovrinHostStop(host_);
		ASSERT_TRUE(wait_until([&] { return tovrin_service_hosts(service_.get()) == 0; }));
	}
}

TEST_F(ClientHostTest, ClientDisconnectReachesTheHostAsGuestLeft)
{
	host();
	Tovrin *bob = client();
	const uint32_t guest = connect(bob);
	ASSERT_NE(0u, guest);
	TovrinClientDisconnect(bob);
	TovrinHostEvent event;
	ASSERT_TRUE(host_event(TOVRIN_GUEST_DISCONNECTED, &event));
	EXPECT_EQ(guest, event.guest.id);
	EXPECT_EQ(TOVRIN_HOST_GUEST_LEFT, event.value);
	EXPECT_TRUE(
	        wait_until([&] { return TovrinHostGetGuests(host_, TOVRIN_GUEST_CONNECTED, nullptr) == 0; }));
}

TEST_F(ClientHostTest, DeclinedOfferEndsWithEightOnBothSides)
{
	host(0); // every guest waits for approval
	Tovrin *bob = client();
	ASSERT_EQ(TOVRIN_OK, TovrinClientConnect(bob, nullptr, "sess-bob", "alice-host"));
	TovrinHostEvent event;
	ASSERT_TRUE(host_event(TOVRIN_GUEST_WAITING, &event));
	EXPECT_STREQ("bob", event.guest.name);
	EXPECT_EQ(TOVRIN_CONNECTING, TovrinClientGetStatus(bob, nullptr));
	ASSERT_EQ(TOVRIN_OK, TovrinHostAllowGuest(host_, event.guest.id, false));
	EXPECT_TRUE(status_is(bob, TOVRIN_WRN_DECLINED)) << TovrinClientGetStatus(bob, nullptr);
	ASSERT_TRUE(host_event(TOVRIN_GUEST_PATH_ENDED, &event));
	EXPECT_EQ(TOVRIN_WRN_DECLINED, event.value);
	EXPECT_EQ(0u, TovrinHostGetGuests(host_, TOVRIN_GUEST_WAITING | TOVRIN_GUEST_CONNECTED, nullptr));
	// The attempt is over on both sides: a new one is approved and connects.
	TovrinClientDisconnect(bob);
	ASSERT_EQ(TOVRIN_OK, TovrinClientConnect(bob, nullptr, "sess-bob", "alice-host"));
	ASSERT_TRUE(host_event(TOVRIN_GUEST_WAITING, &event));
	ASSERT_EQ(TOVRIN_OK, TovrinHostAllowGuest(host_, event.guest.id, true));
	EXPECT_TRUE(status_is(bob, TOVRIN_OK)) << TovrinClientGetStatus(bob, nullptr);
}

// Each end learns only the relay's address from its STUN server and gathers no addresses of its
// own, so the one path the two can find runs through the relay: loss, duplicates, reordering and
// delay on every datagram of the path search and of the transport after it.
TEST_F(ClientHostTest, InputCrossesALossyRelayedPath)
{
	const uint16_t client_port = tovrin_probe::free_udp_port(), host_port = tovrin_probe::free_udp_port();
	ASSERT_NE(0, client_port);
	ASSERT_NE(0, host_port);
	const sockaddr_in6 client_at = tovrin_probe::loopback_at(client_port),
	                   host_at = tovrin_probe::loopback_at(host_port);
	RelayConfig lossy;
	lossy.loss = 0.03;
	lossy.duplicate = 0.01;
	lossy.reorder = 0.02;
	lossy.delay_us = 2000;
	lossy.jitter_us = 1000;
	lossy.seed = 7;
	UdpRelay *relay = relay_start(&client_at, &host_at, &lossy);
	ASSERT_NE(nullptr, relay);
	{
		tovrin_probe::MappingStun client_stun(
		        relay_address_for_b(relay)); // where the host reaches the client
		tovrin_probe::MappingStun host_stun(
		        relay_address_for_a(relay)); // where the client reaches the host
		ASSERT_TRUE(client_stun.ok());
		ASSERT_TRUE(host_stun.ok());
		tovrin::NatTuning no_lan;
		no_lan.gather_lan = false;
		no_lan.port_tries = 1; // the relay expects exactly these ports

		host_ = instance({0, 0, host_port}, host_stun.port());
		nat_set_tuning(host_->nat[tovrin::kRoleHost], &no_lan, nullptr);
		host();
		Tovrin *bob = client({0, client_port, 0}, client_stun.port());
		nat_set_tuning(bob->nat[tovrin::kRoleClient], &no_lan, nullptr);
		const uint32_t guest = connect(bob);
		ASSERT_NE(0u, guest);
		ASSERT_EQ(TOVRIN_OK, tovrin_probe::send_keys(bob, {4, 5}));
		ASSERT_EQ(TOVRIN_OK, tovrin_probe::send_mouse(bob));
		expect_script(guest);
		// Enough traffic that the relay's losses hit it; every key still arrives, in order.
		constexpr int32_t kKeys = 300;
		for (int32_t code = 1; code <= kKeys; code++) {
			TovrinMessage key = tovrin_probe::key_message(code, true);
			ASSERT_EQ(TOVRIN_OK, TovrinClientSendMessage(bob, &key));
		}
		for (int32_t code = 1; code <= kKeys; code++) {
			TovrinMessage msg;
			ASSERT_TRUE(TovrinHostPollInput(host_, 10000, nullptr, &msg)) << code;
			ASSERT_EQ(TOVRIN_MSG_KEYBOARD, msg.type);
			ASSERT_EQ(code, msg.keyboard.code);
		}

		const RelayStats stats = relay_stats(relay);
		EXPECT_GT(stats.forwarded, 0u);
		EXPECT_GT(stats.dropped, 0u);
		EXPECT_GT(client_stun.answered(), 0u);
		EXPECT_GT(host_stun.answered(), 0u);
		TovrinClientDisconnect(bob);
		TovrinHostStop(host_);
	}
	relay_stop(&relay);
}

} // namespace
