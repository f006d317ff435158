// test-labels: unit threads
// Guests of a host session, driven message by message through an in-memory transport: admission
// and the guest maximum, input within permissions and modes, kicks, the admission deadline.
#include "control.h"
#include "host.h"
#include "instance.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>
#include <vyr/bytes.h>
#include <vyr/lock.h>
#include <vyr/memory.h>

using namespace tovrin;
using tovrin_test::wait_until;

namespace
{

const TovrinConfig kNoUpnp{0, 0, 0};

// One write as the host made it: the channel plus header and data bytes joined. type() reads byte
// 12, which follows the three big-endian words read by word(); a write shorter than 13 bytes
// reports 0xFF instead of reading past its end. Tests take a status or a mode from word(0).
struct Sent {
	uint32_t channel;
	std::vector<uint8_t> bytes;
	uint8_t type() const { return bytes.size() >= 13 ? bytes[12] : 0xFF; }
	uint32_t word(int i) const { return vyr::get_be32(bytes.data() + 4 * i); }
};

// A transport that keeps what is written and hands out what the test queues.
struct MemoryTransport {
	// Must stay the first member: the session only holds this Transport pointer, and every
	// callback casts it back to the whole MemoryTransport, which the static_assert below enforces.
	Transport t{};
	// Guards both sent and inbox, because in the deadline test the guest thread reads and writes
	// while the test thread queues messages.
	std::mutex lock;
	std::vector<Sent> sent;
	std::deque<std::vector<uint8_t>> inbox;
	// Points at the owning Guest's flag, so the test can see that the session released the
	// transport.
	bool *freed = nullptr;

	MemoryTransport()
	{
		t.mode = kTransportDru;
		t.mutex = VYR_MutexCreate();
		// Hands out one queued message per call, oldest first. With nothing queued it sleeps for
		// the timeout, capped at 5 ms, and reports TOVRIN_NO_DATA, so a polling reader keeps
		// turning without busy-looping.
		t.read = [](Transport *tr, uint32_t, void *buffer, uint32_t size, uint32_t *length,
		            int32_t timeout) {
			auto *self = reinterpret_cast<MemoryTransport *>(tr);
			{
				std::lock_guard<std::mutex> g(self->lock);
				if (!self->inbox.empty()) {
					// The message is popped before the size check, so one larger than the reader's
					// buffer is consumed with TOVRIN_DRU_TOO_BIG rather than handed out again.
					std::vector<uint8_t> m = self->inbox.front();
					self->inbox.pop_front();
					if (m.size() > size) return static_cast<int32_t>(TOVRIN_DRU_TOO_BIG);
					memcpy(buffer, m.data(), m.size());
					*length = static_cast<uint32_t>(m.size());
					return static_cast<int32_t>(TOVRIN_OK);
				}
			}
			// Sleeps outside the lock so queue() from another thread is never held up by an idle
			// read.
			VYR_Sleep(static_cast<uint32_t>(timeout > 5 ? 5 : timeout));
			return static_cast<int32_t>(TOVRIN_NO_DATA);
		};
		// Header and data are concatenated into one Sent so tests can read the header words and
		// payload at fixed offsets; either pointer may be null and is then skipped.
		t.write = [](Transport *tr, uint32_t channel, const void *header, uint32_t header_size,
		             const void *data, uint32_t data_size, int32_t) {
			auto *self = reinterpret_cast<MemoryTransport *>(tr);
			Sent s{channel, {}};
			const auto *h = static_cast<const uint8_t *>(header);
			const auto *d = static_cast<const uint8_t *>(data);
			if (h) s.bytes.insert(s.bytes.end(), h, h + header_size);
			if (d) s.bytes.insert(s.bytes.end(), d, d + data_size);
			std::lock_guard<std::mutex> g(self->lock);
			self->sent.push_back(std::move(s));
			return static_cast<int32_t>(TOVRIN_OK);
		};
		// Only clears the caller's pointer and raises the flag; the object itself belongs to its
		// Guest and is destroyed with it.
		t.free = [](Transport **tr) {
			auto *self = reinterpret_cast<MemoryTransport *>(*tr);
			*tr = nullptr;
			if (self->freed) *self->freed = true;
		};
	}
	~MemoryTransport() { VYR_MutexDestroy(&t.mutex); }
	// Returns copies taken under the lock, restricted to channel 0, where the control messages are
	// checked.
	std::vector<Sent> of_type(uint8_t type)
	{
		std::lock_guard<std::mutex> g(lock);
		std::vector<Sent> out;
		for (const Sent &s : sent)
			if (s.channel == 0 && s.type() == type) out.push_back(s);
		return out;
	}
	void queue(std::vector<uint8_t> m)
	{
		std::lock_guard<std::mutex> g(lock);
		inbox.push_back(std::move(m));
	}
};
static_assert(offsetof(MemoryTransport, t) == 0, "the transport record comes first");

// Builds the fixed header with control_put_header, then appends tail byte for byte; nothing
// terminates the tail, so callers add '\0' themselves.
std::vector<uint8_t> message(uint8_t type, uint32_t a, uint32_t b, uint32_t c, const std::string &tail = "")
{
	std::vector<uint8_t> m(kControlHeaderBytes);
	control_put_header(m.data(), type, a, b, c);
	m.insert(m.end(), tail.begin(), tail.end());
	return m;
}

// Wraps the JSON of a ControlStreamConfig in a stream-configuration message whose first value is
// the text length including its terminating null; for example, the admission test passes container
// 2 and expects any_fmp4 to be set.
std::vector<uint8_t> stream_config(int32_t flags = 0, int32_t container = 0)
{
	ControlStreamConfig config{1, 0, 0, flags, 1280, 720, container, 60};
	char *json = control_stream_config_json(&config);
	std::string text(json);
	VYR_Free(json);
	return message(kMsgStreamConfig, static_cast<uint32_t>(text.size() + 1), 0, 0, text + '\0');
}

// guest is created by add and released by end, or by the guest thread in the deadline test, which
// then sets it to null so TearDown skips it.
struct Guest {
	MemoryTransport transport;
	HostGuest *guest = nullptr;
	bool freed = false;
};

class HostGuests : public ::testing::Test
{
      protected:
	// The table tests call this again for each case, after a hand-made TearDown, so every case
	// runs in a new instance and session.
	void start(int32_t mode, int32_t max_guests = 20)
	{
		ASSERT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &kNoUpnp, nullptr, &tovrin));
		TovrinHostConfig cfg;
		host_config_default(&cfg);
		cfg.maxGuests = max_guests;
		session = host_session_create(tovrin, mode, &cfg);
	}
	// Ends and frees every guest still live before destroying the session, since those guests
	// point into it.
	void TearDown() override
	{
		for (auto &g : guests)
			if (g->guest) end(*g);
		if (session) host_session_destroy(session);
		TovrinDestroy(&tovrin);
	}
	// Wires a HostGuest to the session by hand without admitting it; admission happens only when a
	// stream configuration is fed. Default permissions are {1, 1, 1, 0}.
	Guest &add(uint32_t id, TovrinPermissions perms = {1, 1, 1, 0}, uint8_t owner = 0)
	{
		guests.push_back(std::make_unique<Guest>());
		Guest &g = *guests.back();
		g.transport.freed = &g.freed;
		g.guest = new HostGuest();
		g.guest->session = session;
		g.guest->transport = &g.transport.t;
		g.guest->record.id = id;
		g.guest->record.perms = perms;
		g.guest->record.owner = owner;
		return g;
	}
	// Calls the handler on the test thread, so the tests read counts, statuses and writes as soon
	// as this returns.
	void feed(Guest &g, const std::vector<uint8_t> &m)
	{
		host_guest_handle(g.guest, m.data(), static_cast<uint32_t>(m.size()));
	}
	// The kick and maximum tests expect this step to be where the disconnect carrying the guest's
	// status gets written and the transport freed.
	void end(Guest &g)
	{
		host_guest_end(g.guest);
		host_guest_free(g.guest);
		g.guest = nullptr;
	}
	// Drains the input queue with a zero timeout, copying each record before its buffer is
	// released.
	std::vector<TovrinHostInput> inputs()
	{
		std::vector<TovrinHostInput> out;
		void *buffer;
		uint32_t size;
		while (VYR_QueuePop(session->input, 0, &buffer, &size)) {
			out.push_back(*static_cast<TovrinHostInput *>(buffer));
			VYR_QueueReleaseBuffer(session->input);
		}
		return out;
	}
	// Polls with a zero timeout until no event is left, leaving the queue empty for the next
	// check.
	std::vector<TovrinHostEvent> events()
	{
		std::vector<TovrinHostEvent> out;
		TovrinHostEvent e;
		while (TovrinHostPollEvents(tovrin, 0, &e))
			out.push_back(e);
		return out;
	}

	Tovrin *tovrin = nullptr;
	HostSession *session = nullptr;
	std::vector<std::unique_ptr<Guest>> guests;
};

TEST_F(HostGuests, AdmissionAnswersWithHostModeAndGuestList)
{
	start(TOVRIN_HOST_MODE_GAME);
	Guest &g = add(7);
	feed(g, stream_config(0, 2));
	EXPECT_EQ(1, session->guest_count.load());
	EXPECT_TRUE(session->any_fmp4.load());
	auto modes = g.transport.of_type(kMsgHostMode);
	ASSERT_EQ(1u, modes.size());
	EXPECT_EQ(static_cast<uint32_t>(TOVRIN_HOST_MODE_GAME), modes[0].word(0));
	auto lists = g.transport.of_type(kMsgGuestList);
	ASSERT_EQ(1u, lists.size());
	EXPECT_EQ(7u, lists[0].word(1));
	TovrinGuest *parsed = nullptr;
	// The guest-list JSON starts right after the 13-byte header and runs to its null.
	std::string json(reinterpret_cast<const char *>(lists[0].bytes.data()) + 13);
	ASSERT_EQ(1u, control_parse_guest_list(json.c_str(), &parsed));
	EXPECT_EQ(7u, parsed[0].id);
	VYR_Free(parsed);
	auto ev = events();
	ASSERT_EQ(1u, ev.size());
	EXPECT_EQ(TOVRIN_HOST_EVENT_GUEST_STATE, ev[0].type);
	EXPECT_EQ(static_cast<uint32_t>(TOVRIN_GUEST_CONNECTED), ev[0].guest.state);
}

// The maximum counts only guests that are not yet in: a third guest is turned away, while a lower
// maximum or a repeated configuration leaves admitted guests alone.
TEST_F(HostGuests, GuestMaximumTurnsAwayOnlyNewGuests)
{
	struct Case {
		const char *name;
		int32_t max;
		int32_t lowered_to; // 0: unchanged
		bool third_repeats; // the admitted first guest sends its configuration again
		int32_t first_status, third_status;
		int32_t count;
	};
	// In the lowered case two guests are already in when the maximum drops to 1: both stay in, the
	// first's repeated configuration is answered again without ejecting or recounting it, and only
	// the third is refused, leaving a count of 2.
	const Case cases[] = {
	        {"third guest over the maximum", 2, 0, false, 0, TOVRIN_WRN_HOST_FULL, 2},
	        {"room for the third", 3, 0, false, 0, 0, 3},
	        {"maximum lowered below the admitted", 2, 1, true, 0, TOVRIN_WRN_HOST_FULL, 2},
	        {"repeated configuration at the maximum", 2, 0, true, 0, TOVRIN_WRN_HOST_FULL, 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		start(TOVRIN_HOST_MODE_GAME, c.max);
		Guest &first = add(1);
		Guest &second = add(2);
		Guest &third = add(3);
		feed(first, stream_config());
		feed(second, stream_config());
		if (c.lowered_to) {
			// The session's locks are held while pending.maxGuests is written, and the third
			// guest's admission is expected to see the lower value.
			HostLocks locks(session);
			session->pending.maxGuests = c.lowered_to;
		}
		if (c.third_repeats) feed(first, stream_config());
		feed(third, stream_config());
		EXPECT_EQ(c.first_status, first.guest->status.load());
		EXPECT_EQ(0, second.guest->status.load());
		EXPECT_EQ(c.third_status, third.guest->status.load());
		EXPECT_EQ(c.count, session->guest_count.load());
		if (c.third_repeats) {
			EXPECT_EQ(2u, first.transport.of_type(kMsgHostMode).size());
		}
		// The third guest is ended first, because its disconnect message is written only at that
		// point.
		end(third);
		if (c.third_status != 0) {
			auto ended = third.transport.of_type(kMsgDisconnect);
			ASSERT_EQ(1u, ended.size());
			EXPECT_EQ(static_cast<uint32_t>(c.third_status), ended[0].word(0));
		}
		// session is cleared after the hand-made TearDown so the one gtest runs after the test
		// does not destroy it a second time.
		TearDown();
		guests.clear();
		session = nullptr;
	}
}

TEST_F(HostGuests, InputOnlyFromAdmittedGuestsWithinPermissions)
{
	struct Case {
		const char *name;
		int32_t mode;
		TovrinPermissions perms;
		bool admitted;
		std::vector<int32_t> expected; // TovrinMessage types that reach the program
	};
	// Permission fields follow the case names: {0, 1, 0, 0} is keyboard only and {1, 0, 1, 0} is
	// mouse and gamepad. Neither an unadmitted guest nor keyboard-to-gamepad mode lets any of the
	// five messages through.
	const Case cases[] = {
	        {"all allowed", TOVRIN_HOST_MODE_GAME, {1, 1, 1, 0}, true, {1, 2, 4, 5, 9}},
	        {"keyboard only", TOVRIN_HOST_MODE_GAME, {0, 1, 0, 0}, true, {1, 9}},
	        {"mouse and gamepad", TOVRIN_HOST_MODE_GAME, {1, 0, 1, 0}, true, {2, 4, 5, 9}},
	        {"not admitted", TOVRIN_HOST_MODE_GAME, {1, 1, 1, 0}, false, {}},
	        {"keyboard-to-gamepad mode", kModeKeyboardGamepad, {1, 1, 1, 0}, true, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		start(c.mode);
		Guest &g = add(5, c.perms);
		if (c.admitted) feed(g, stream_config());
		feed(g, message(kMsgKeyboard, 4, 0, 1));
		feed(g, message(kMsgMouseButton, 1, 1, 0));
		feed(g, message(kMsgMouseMotion, 0, 100, 200));
		feed(g, message(kMsgGamepadButton, 3, 1, 0));
		feed(g, message(kMsgRelease, 0, 0, 0));
		// Twelve bytes is shorter than the header, so nothing may reach the queue and nothing may
		// fail.
		feed(g, std::vector<uint8_t>(12, 0)); // too short: ignored
		std::vector<int32_t> got;
		for (const TovrinHostInput &in : inputs()) {
			got.push_back(in.msg.type);
			EXPECT_EQ(5u, in.guest.id);
		}
		EXPECT_EQ(c.expected, got);
		TearDown();
		guests.clear();
		session = nullptr;
	}
}

TEST_F(HostGuests, PermissionsChangeTakesEffectForTheNextInput)
{
	start(TOVRIN_HOST_MODE_GAME);
	Guest &g = add(9, {0, 1, 0, 0});
	feed(g, stream_config());
	feed(g, message(kMsgMouseWheel, 0, 1, 0));
	EXPECT_TRUE(inputs().empty());
	// TovrinHostSetPermissions finds the session through the instance, which start does not link;
	// the link is cleared again before TearDown.
	session->tovrin->host = session; // the API functions reach the session through the instance
	const TovrinPermissions mouse{0, 0, 1, 0};
	EXPECT_EQ(TOVRIN_OK, TovrinHostSetPermissions(tovrin, 9, &mouse));
	EXPECT_EQ(TOVRIN_HOST_GUEST_NOT_FOUND, TovrinHostSetPermissions(tovrin, 10, &mouse));
	feed(g, message(kMsgMouseWheel, 0, 1, 0));
	feed(g, message(kMsgKeyboard, 4, 0, 1));
	auto in = inputs();
	ASSERT_EQ(1u, in.size());
	EXPECT_EQ(TOVRIN_MSG_MOUSE_WHEEL, in[0].msg.type);
	EXPECT_EQ(1, in[0].guest.perms.mouse);
	session->tovrin->host = nullptr;
}

TEST_F(HostGuests, KickEndsTheGuestWithStatusFive)
{
	start(TOVRIN_HOST_MODE_GAME);
	Guest &g = add(4);
	feed(g, stream_config());
	// Drains the connection event so that only the disconnection is left to check after the kick.
	events();
	session->tovrin->host = session;
	EXPECT_EQ(TOVRIN_HOST_GUEST_NOT_FOUND, TovrinHostKickGuest(tovrin, 99));
	EXPECT_EQ(TOVRIN_OK, TovrinHostKickGuest(tovrin, 4));
	session->tovrin->host = nullptr;
	// The kick sets the status right away, but the disconnect message, the transport release and
	// the event wait for end.
	EXPECT_EQ(TOVRIN_WRN_KICKED, g.guest->status.load());
	end(g);
	auto ended = g.transport.of_type(kMsgDisconnect);
	ASSERT_EQ(1u, ended.size());
	EXPECT_EQ(static_cast<uint32_t>(TOVRIN_WRN_KICKED), ended[0].word(0));
	EXPECT_TRUE(g.freed);
	auto ev = events();
	ASSERT_EQ(1u, ev.size());
	EXPECT_EQ(static_cast<uint32_t>(TOVRIN_GUEST_DISCONNECTED), ev[0].guest.state);
	EXPECT_EQ(TOVRIN_WRN_KICKED, ev[0].value);
	EXPECT_EQ(0, session->guest_count.load());
}

TEST_F(HostGuests, GuestThatLeavesIsNotToldAnything)
{
	start(TOVRIN_HOST_MODE_GAME);
	Guest &g = add(4);
	feed(g, stream_config());
	// A guest that announces it is leaving gets TOVRIN_HOST_GUEST_LEFT, and end then sends it no
	// disconnect.
	feed(g, message(kMsgDisconnect, 0, 0, 0));
	EXPECT_EQ(TOVRIN_HOST_GUEST_LEFT, g.guest->status.load());
	end(g);
	EXPECT_TRUE(g.transport.of_type(kMsgDisconnect).empty());
}

TEST_F(HostGuests, MalformedStreamConfigurationIsIgnored)
{
	start(TOVRIN_HOST_MODE_GAME);
	Guest &g = add(4);
	// Has no flags field, so the configuration is rejected even though its length is right.
	const std::string no_flags = R"({"_version":1,"_max_w":0,"_max_h":0})";
	feed(g, message(kMsgStreamConfig, static_cast<uint32_t>(no_flags.size() + 1), 0, 0, no_flags + '\0'));
	feed(g, message(kMsgStreamConfig, 5000, 0, 0, "{}")); // declared longer than the message
	EXPECT_EQ(0, session->guest_count.load());
	EXPECT_EQ(0, g.guest->status.load());
	EXPECT_TRUE(g.transport.of_type(kMsgHostMode).empty());
}

TEST_F(HostGuests, UserDataBecomesAnEventWithABuffer)
{
	start(TOVRIN_HOST_MODE_GAME);
	Guest &g = add(4);
	// The second header value, 42, becomes the event value, and the text is stored under a buffer
	// key read back through TovrinGetBuffer.
	feed(g, message(kMsgUserData, 6, 42, 0, std::string("hello") + '\0'));
	auto ev = events();
	ASSERT_EQ(1u, ev.size());
	EXPECT_EQ(TOVRIN_HOST_EVENT_USER_DATA, ev[0].type);
	EXPECT_EQ(42, ev[0].value);
	auto *text = static_cast<char *>(TovrinGetBuffer(tovrin, ev[0].key));
	ASSERT_NE(nullptr, text);
	EXPECT_STREQ("hello", text);
	TovrinFree(text);
	EXPECT_EQ(ev[0].key + 1, buffers_next_key(tovrin)); // one counter for the whole instance
}

// The deadline is checked on every pass, not only when nothing arrives: a guest that keeps
// talking without a valid configuration is still dropped.
TEST_F(HostGuests, ChattyGuestWithoutConfigurationIsDroppedAtTheDeadline)
{
	// With admission at 100 ms and reads waiting 5 ms at most, the chatter below keeps a message
	// queued nearly every read, so the drop has to come from the deadline check and not from an
	// idle read.
	start(TOVRIN_HOST_MODE_GAME);
	session->tuning.admission_ms = 100;
	session->tuning.read_timeout_ms = 5;
	Guest &g = add(4);
	g.guest->slot = 0;
	// The slot is marked by hand and the thread started directly; the test waits until the thread
	// has moved the slot to state 2 before joining it.
	session->slots[0].state.store(1);
	std::atomic<bool> talking{true};
	std::thread chatter([&] {
		for (int i = 0; i < 2000 && talking; i++) {
			g.transport.queue(message(kMsgKeyboard, 4, 0, 1));
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	});
	session->slots[0].thread = VYR_ThreadCreate(host_guest_thread, g.guest);
	EXPECT_TRUE(wait_until([&] { return session->slots[0].state.load() == 2; }));
	talking = false;
	chatter.join();
	VYR_ThreadDestroy(&session->slots[0].thread);
	g.guest = nullptr; // the thread freed it
	auto ended = g.transport.of_type(kMsgDisconnect);
	ASSERT_EQ(1u, ended.size());
	EXPECT_EQ(static_cast<uint32_t>(TOVRIN_HOST_GUEST_SILENT), ended[0].word(0));
	EXPECT_TRUE(inputs().empty());
}

} // namespace
