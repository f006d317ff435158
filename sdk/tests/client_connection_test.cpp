// test-labels: integration threads
// A client instance against a host scripted from the SDK's own pieces (host signalling context, host
// NAT context, the DRU transport it finds), all through the in-process service on loopback.
#include "client.h"
#include "control.h"
#include "dru.h"
#include "instance.h"
#include "nat.h"
#include "service.h"
#include "signal_support.h"
#include "signalling.h"
#include "tovrin_service.h"
#include "wait.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <tovrin.h>
#include <vector>
#include <vyr/bytes.h>
#include <vyr/crypto.h>
#include <vyr/json.h>
#include <vyr/lock.h>
#include <vyr/memory.h>

using namespace tovrin;
using tovrin_test::wait_until;

namespace
{

// Two users for the in-process service: the host signals with the first user's session id, and the
// client connects with the second user's session id, naming the first user's peer id as its
// target.
const char *kSeed = R"({"users":[
 {"name":"alice","user_id":1,"session_id":"sess-alice","peer_id":"alice-host"},
 {"name":"bob","user_id":2,"session_id":"sess-bob","peer_id":"bob-laptop"}]})";

using Bytes = std::vector<uint8_t>;

// How ScriptedHost::offer answers. Approve registers a NAT attempt, answers yes and starts the
// path search. Decline answers no and sends no credentials. Ignore records the offer and sends
// nothing, so only the client's answer timeout can end the attempt.
enum class Reply { Approve, Decline, Ignore };

// The host end: answers offers as told, finds the path and keeps the transport for the test.
struct ScriptedHost {
	Tovrin *tovrin = nullptr;
	Reply reply = Reply::Approve;
	int32_t first_ver_data = 1; // "ver_data" of the first answer; 1 answers in the offered version
	// Credentials sent in every approving answer and used for the host's NAT attempt. start fills
	// them with a fixed ICE ufrag and password, and a fingerprint that is the hex form of 32
	// random bytes.
	PeerCredentials local{};

	// Guards offers, cancels and transport. The signalling and NAT callbacks fill them, and the
	// test reads them through offer_count, cancel_count, current and take_transport.
	std::mutex mutex;
	std::vector<SignalOffer> offers;
	std::vector<SignalCancel> cancels;
	// The first transport the host's NAT search produces; success frees any later one. It stays
	// owned here until take_transport hands it out or stop frees it.
	Transport *transport = nullptr;

	// Both accessors pick the host-role contexts of the host's own Tovrin instance, so they are
	// usable only after start has created it.
	NatContext *nat() { return tovrin->nat[kRoleHost]; }
	SignalContext *signal() { return tovrin->signal[kRoleHost]; }
	// Takes ownership of a string from one of the signal_build_* calls, sends it, then frees it
	// with VYR_Free.
	void send(char *text)
	{
		signal_send(signal(), text);
		VYR_Free(text);
	}

	// On reaching the service, sends a connection update made of fixed values. SetUp waits until
	// the service counts one host before it creates the client.
	static void connected(void *o)
	{
		SignalConnUpdate update{2, "pc", "", "", "", 4, 0, false, nullptr, 0};
		static_cast<ScriptedHost *>(o)->send(signal_build_conn_update(&update));
	}
	// Every offer is recorded before the reply is chosen, so offer_count also counts ignored
	// offers. The count is read under the same lock, which makes the first-offer check use this
	// offer's position even if offers overlap.
	static void offer(const SignalOffer *offer, void *o)
	{
		auto *h = static_cast<ScriptedHost *>(o);
		size_t count;
		{
			std::lock_guard<std::mutex> lock(h->mutex);
			h->offers.push_back(*offer);
			count = h->offers.size();
		}
		PeerVersions versions = offer->versions;
		if (h->reply == Reply::Ignore) return;
		// Only on the first offer, and only when first_ver_data differs from the offered ver_data,
		// the host answers yes with that ver_data swapped in. It registers no NAT attempt and
		// starts no search, so the client has to offer again in the version named.
		if (count == 1 && h->first_ver_data != offer->ver_data) {
			versions.ver_data = h->first_ver_data;
			h->send(signal_build_answer(offer->from, offer->attempt_id, true, &versions,
			                            &h->local));
			return;
		}
		bool approve = h->reply == Reply::Approve;
		// On approval the attempt is registered under the client's attempt id with the host's
		// credentials. The answer carries those credentials, and the search then starts with the
		// credentials the offer brought.
		if (approve)
			nat_add_attempt(h->nat(), nat_attempt_new(offer->attempt_id, offer->from,
			                                          kTransportDru, &h->local));
		h->send(signal_build_answer(offer->from, offer->attempt_id, approve, &versions,
		                            approve ? &h->local : nullptr));
		if (approve) nat_begin_p2p(h->nat(), offer->attempt_id, 0, &offer->creds, 0);
	}
	// Each cancel the service relays is counted. The tests expect exactly one after a path is
	// found, after a decline and after an answer timeout.
	static void offer_cancel(const SignalCancel *cancel, void *o)
	{
		auto *h = static_cast<ScriptedHost *>(o);
		std::lock_guard<std::mutex> lock(h->mutex);
		h->cancels.push_back(*cancel);
	}
	// Passes a candidate the client sent through signalling to the host's NAT context.
	static void candidate(const PeerCandidate *candidate, void *o)
	{
		nat_candidate_received(static_cast<ScriptedHost *>(o)->nat(), candidate);
	}
	// Relays each candidate the host's NAT context finds to the client as a candex message.
	static void send_candidate(const PeerCandidate *c, void *o)
	{
		static_cast<ScriptedHost *>(o)->send(signal_build_candex(
		        c->from, c->attempt_id, 1, c->ip, c->port, c->lan, c->from_stun, c->sync));
	}
	// The first transport is kept. Any later one is freed after the lock is released, so the kept
	// pointer never changes while a test uses it.
	static void success(NatAttempt *, Transport *transport, void *o)
	{
		auto *h = static_cast<ScriptedHost *>(o);
		std::unique_lock<std::mutex> lock(h->mutex);
		if (h->transport) {
			lock.unlock();
			transport->free(&transport);
			return;
		}
		h->transport = transport;
	}
	// Failed attempts are left to show on the client side.
	static void failure(NatAttempt *, int32_t, void *) {}

	// When TovrinInit fails, the ASSERT returns before anything starts and tovrin stays null,
	// which stop checks for. NAT starts before signalling, so the offer callback never reaches a
	// NAT context that has not started.
	void start(const char *json)
	{
		const TovrinConfig config{0, 0, 0};
		ASSERT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &config, json, &tovrin));
		snprintf(local.ice_ufrag, sizeof local.ice_ufrag, "hUfrag01");
		snprintf(local.ice_pwd, sizeof local.ice_pwd, "host-ice-password-0123456789abcd");
		uint8_t key[32];
		VYR_RandomBytes(key, sizeof key);
		VYR_BytesToHex(key, sizeof key, local.fingerprint, sizeof local.fingerprint);
		SignalCallbacks cb{};
		cb.connected = connected;
		cb.offer = offer;
		cb.offer_cancel = offer_cancel;
		cb.candidate = candidate;
		cb.opaque = this;
		NatCallbacks nat_cb = {send_candidate, success, failure};
		nat_start(nat(), &nat_cb, this);
		signal_start(signal(), "sess-alice", &cb);
	}
	// Signalling and NAT are joined first, so no callback can store a new transport while the kept
	// one is freed. The instance is destroyed last.
	void stop()
	{
		if (!tovrin) return;
		signal_stop_and_join(signal());
		nat_stop_and_join(nat());
		Transport *t = take_transport();
		if (t) t->free(&t);
		TovrinDestroy(&tovrin);
	}
	// Hands the transport to the caller and clears the field. Without this, the transport of the
	// next connection would meet a filled field in success and be freed at once.
	Transport *take_transport()
	{
		std::lock_guard<std::mutex> lock(mutex);
		Transport *t = transport;
		transport = nullptr;
		return t;
	}
	// The pointer stays owned by the host and is valid until take_transport or stop.
	Transport *current()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return transport;
	}
	size_t offer_count()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return offers.size();
	}
	size_t cancel_count()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return cancels.size();
	}

	// The next message of channel 0 whose type is wanted (others are skipped); empty after the
	// limit.
	Bytes read(uint8_t wanted, int limit_ms = 5000)
	{
		// Each read waits up to 50 ms, and the loop runs until limit_ms has passed. Messages
		// shorter than a header and messages of other types are dropped, so a later read will not
		// see them. Any read error other than TOVRIN_NO_DATA ends the loop with an empty result,
		// and so does a missing transport.
		Bytes buffer(kControlReadBytes);
		Transport *t = current();
		uint64_t start = VYR_Timestamp();
		while (t && VYR_TimeDiff(start, VYR_Timestamp()) < limit_ms) {
			uint32_t length = 0;
			int32_t status =
			        t->read(t, kControlChannel, buffer.data(), kControlReadBytes, &length, 50);
			// Byte 12 of the control header holds the message type compared with wanted.
			if (status == 0 && length >= kControlHeaderBytes && buffer[12] == wanted)
				return Bytes(buffer.begin(), buffer.begin() + length);
			if (status != 0 && status != TOVRIN_NO_DATA) break;
		}
		return {};
	}
	// Needs a transport, so it is called only after connect has seen one. The transport's own
	// mutex is held around the write.
	int32_t write(const Bytes &header, const Bytes &data = {})
	{
		Transport *t = current();
		vyr::LockGuard lock(t->mutex);
		return t->write(t, kControlChannel, header.data(), static_cast<uint32_t>(header.size()),
		                data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()), 0);
	}
};

// A bare control header with a type and three words. It serves both as a message to send and as
// the exact bytes expected back.
Bytes header(uint8_t type, uint32_t a, uint32_t b, uint32_t c)
{
	Bytes bytes(kControlHeaderBytes);
	control_put_header(bytes.data(), type, a, b, c);
	return bytes;
}

// The terminating NUL is included, so "hello" becomes 6 bytes, and header words that carry a text
// length count it.
Bytes text_data(const std::string &text)
{
	return Bytes(text.c_str(), text.c_str() + text.size() + 1);
}

// SetUp starts the host against the in-process service and waits for it to register. Only then
// does it create the client from the same JSON. TearDown destroys the client before it stops the
// host.
class ClientConnectionTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(0, service_.status());
		snprintf(json_, sizeof json_,
		         "{\"ssHost\":\"127.0.0.1\",\"ssPort\":%u,\"ssInsecure\":true,\"stunHost4\":\"127.0."
		         "0.1\","
		         "\"stunHost6\":\"::1\",\"stunPort\":%u}",
		         service_.port(), service_.stun_port());
		host_.start(json_);
		// The client is created only once the service counts the host, so its offer has someone to
		// reach.
		ASSERT_TRUE(wait_until([&] { return tovrin_service_hosts(service_.get()) == 1; }));
		const TovrinConfig config{0, 0, 0};
		ASSERT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &config, json_, &client_));
	}
	void TearDown() override
	{
		TovrinDestroy(&client_);
		host_.stop();
	}
	// Tuning of the client's path search and of the transports it makes.
	void tune(const NatTuning &nat, const DruTuning *dru = nullptr)
	{
		// Changes the client-role NAT context, so it has to run before TovrinClientConnect to
		// shape that attempt.
		nat_set_tuning(client_->nat[kRoleClient], &nat, dru);
	}
	bool status_is(int32_t status)
	{
		return wait_until([&] { return TovrinClientGetStatus(client_, nullptr) == status; });
	}
	// A connection counts as ready only when the client reports OK and the host holds a transport.
	// The tests' reads and writes need both.
	void connect(const TovrinClientConfig *config = nullptr)
	{
		ASSERT_EQ(TOVRIN_OK, TovrinClientConnect(client_, config, "sess-bob", "alice-host"));
		ASSERT_TRUE(status_is(TOVRIN_OK)) << TovrinClientGetStatus(client_, nullptr);
		ASSERT_TRUE(wait_until([&] { return host_.current() != nullptr; }));
	}
	bool poll(TovrinClientEvent *event) { return TovrinClientPollEvents(client_, 5000, event); }
	// Counts buffer keys present in the client's hash, under the client's mutex. It scans keys 1
	// to 2 * kEventQueueSlots, which covers a full queue plus keys handed to events that were
	// dropped.
	uint32_t held_buffers()
	{
		vyr::LockGuard lock(client_->mutex);
		uint32_t count = 0;
		for (uint32_t key = 1; key <= 2 * kEventQueueSlots; key++)
			count += VYR_HashGetInt(client_->buffers, key) != nullptr;
		return count;
	}

	tovrin_test::InProcessService service_{kSeed, /*insecure=*/true, /*stun=*/true};
	char json_[512] = {};
	ScriptedHost host_;
	Tovrin *client_ = nullptr;
};

TEST_F(ClientConnectionTest, ConnectsSendsInputAndDisconnects)
{
	TovrinClientConfig config;
	client_default_config(&config);
	config.video[0].resolutionX = 1280;
	config.video[0].resolutionY = 720;
	config.mediaContainer = 2;
	ASSERT_EQ(TOVRIN_OK, TovrinClientConnect(client_, &config, "sess-bob", "alice-host"));
	// Connect returns before any path exists. Status reads CONNECTING, and a second connect is
	// refused with BUSY.
	EXPECT_EQ(TOVRIN_CONNECTING, TovrinClientGetStatus(client_, nullptr));
	EXPECT_EQ(TOVRIN_BUSY, TovrinClientConnect(client_, nullptr, "sess-bob", "alice-host"));
	ASSERT_TRUE(status_is(TOVRIN_OK));
	ASSERT_TRUE(wait_until([&] { return host_.current() != nullptr; }));
	// The service is told to forget the attempt once the path is up.
	EXPECT_TRUE(wait_until([&] { return host_.cancel_count() == 1; }));

	// The stream configuration arrives first on its own.
	Bytes config_message = host_.read(kMsgStreamConfig);
	ASSERT_FALSE(config_message.empty());
	ControlMessage msg;
	ASSERT_TRUE(control_parse(config_message.data(), config_message.size(), &msg));
	ControlStreamConfig stream_config;
	ASSERT_TRUE(control_decode_stream_config(msg, &stream_config));
	EXPECT_EQ(stream_config.resolution_x, 1280);
	EXPECT_EQ(stream_config.resolution_y, 720);
	EXPECT_EQ(stream_config.media_container, 2);
	EXPECT_EQ(stream_config.flags, 0);
	// Host reads skip other types, so this first read finds the stream configuration even if other
	// messages come with it.
	EXPECT_EQ(config_message.back(), 0); // the text's NUL travels

	TovrinMessage key;
	memset(&key, 0, sizeof key);
	key.type = TOVRIN_MSG_KEYBOARD;
	key.keyboard.code = 4;
	key.keyboard.pressed = true;
	ASSERT_EQ(TOVRIN_OK, TovrinClientSendMessage(client_, &key));
	// The key code 4 travels in the first big-endian word and the pressed flag in the third, ahead
	// of the type byte.
	EXPECT_EQ(host_.read(kMsgKeyboard), (Bytes{0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 0}));

	ASSERT_EQ(TOVRIN_OK, TovrinClientSendUserData(client_, 42, "hello"));
	Bytes user = host_.read(kMsgUserData);
	// Word a is 6, the length of "hello" plus its NUL. Word b carries the user value 42.
	Bytes expected = header(kMsgUserData, 6, 42, 0);
	Bytes hello = text_data("hello");
	expected.insert(expected.end(), hello.begin(), hello.end());
	EXPECT_EQ(user, expected);

	ASSERT_EQ(TOVRIN_OK, TovrinClientPause(client_, 1, 0));
	EXPECT_EQ(host_.read(kMsgPause), header(kMsgPause, 1, 0, 0));
	ASSERT_EQ(TOVRIN_OK, TovrinClientEnableStream(client_, 1, true));
	EXPECT_EQ(host_.read(kMsgEnableStream), header(kMsgEnableStream, 1, 1, 0));

	TovrinMessage bad;
	memset(&bad, 0, sizeof bad);
	bad.type = 10;
	EXPECT_EQ(TOVRIN_UNSUPPORTED, TovrinClientSendMessage(client_, &bad));

	TovrinClientDisconnect(client_);
	// After disconnect, status, guests and sending all report NOT_RUNNING, yet the host still
	// receives a disconnect message whose words are all zero.
	EXPECT_EQ(TOVRIN_NOT_RUNNING, TovrinClientGetStatus(client_, nullptr));
	EXPECT_EQ(TOVRIN_NOT_RUNNING, TovrinClientGetGuests(client_, nullptr));
	EXPECT_EQ(TOVRIN_NOT_RUNNING, TovrinClientSendMessage(client_, &key));
	EXPECT_EQ(host_.read(kMsgDisconnect), header(kMsgDisconnect, 0, 0, 0));
}

TEST_F(ClientConnectionTest, MouseMappingAndClicksOverTheBars)
{
	ASSERT_NO_FATAL_FAILURE(connect());
	// The last argument must be positive and not NaN, and 2 is refused as the first argument.
	EXPECT_EQ(TOVRIN_UNSUPPORTED, TovrinClientSetDimensions(client_, 0, 100, 100, 0.0f));
	EXPECT_EQ(TOVRIN_UNSUPPORTED, TovrinClientSetDimensions(client_, 0, 100, 100, -1.0f));
	EXPECT_EQ(TOVRIN_UNSUPPORTED, TovrinClientSetDimensions(client_, 0, 100, 100, std::nanf("")));
	EXPECT_EQ(TOVRIN_UNSUPPORTED, TovrinClientSetDimensions(client_, 2, 100, 100, 1.0f));
	// A 1920 x 1200 window over a 1920 x 1080 picture: bars of 60 pixels above and below.
	ASSERT_EQ(TOVRIN_OK, TovrinClientSetDimensions(client_, 0, 1920, 1200, 1.0f));

	// A point is shifted past the 60-pixel top bar and clamped to the picture. For example, (960,
	// 600) becomes (960, 540), (10, 10) in the bar becomes (10, 0) with its click dropped, and the
	// picture's bottom-right pixel (1919, 1139) arrives as (1920, 1080).
	struct Case {
		int32_t x, y;
		bool inside;
		uint32_t remote_x, remote_y;
	} cases[] = {
	        {960, 600, true, 960, 540},      {0, 60, true, 0, 0},
	        {10, 10, false, 10, 0},          {1919, 1139, true, 1920, 1080},
	        {1919, 1199, false, 1920, 1080},
	};
	for (const Case &c : cases) {
		TovrinMessage motion;
		memset(&motion, 0, sizeof motion);
		motion.type = TOVRIN_MSG_MOUSE_MOTION;
		motion.mouseMotion.x = c.x;
		motion.mouseMotion.y = c.y;
		ASSERT_EQ(TOVRIN_OK, TovrinClientSendMessage(client_, &motion));
		EXPECT_EQ(host_.read(kMsgMouseMotion), header(kMsgMouseMotion, 0, c.remote_x, c.remote_y))
		        << c.x << "," << c.y;
		TovrinMessage click;
		memset(&click, 0, sizeof click);
		click.type = TOVRIN_MSG_MOUSE_BUTTON;
		click.mouseButton.button = 1;
		click.mouseButton.pressed = true;
		EXPECT_EQ(TOVRIN_OK, TovrinClientSendMessage(client_, &click));
		// The click goes only from over the picture; the marker after it shows what went.
		TovrinMessage marker;
		memset(&marker, 0, sizeof marker);
		marker.type = TOVRIN_MSG_RELEASE;
		ASSERT_EQ(TOVRIN_OK, TovrinClientSendMessage(client_, &marker));
		Bytes next;
		Bytes buffer(kControlReadBytes);
		Transport *t = host_.current();
		// Raw reads are used here because host_.read looking for a button would throw away the
		// release marker. Whichever of the two arrives first shows whether the click was sent.
		ASSERT_TRUE(wait_until([&] {
			uint32_t length = 0;
			if (t->read(t, kControlChannel, buffer.data(), kControlReadBytes, &length, 50) != 0)
				return false;
			next.assign(buffer.begin(), buffer.begin() + length);
			return next[12] == kMsgMouseButton || next[12] == kMsgRelease;
		}));
		EXPECT_EQ(next[12], c.inside ? kMsgMouseButton : kMsgRelease) << c.x << "," << c.y;
		// After a sent click, the marker still follows and is read here, so the next case starts
		// with nothing left over.
		if (c.inside) {
			EXPECT_EQ(host_.read(kMsgRelease), header(kMsgRelease, 0, 0, 0));
		}
	}

	// Relative motion goes unchanged, on stream 1 with its 16-bit halves.
	TovrinMessage relative;
	memset(&relative, 0, sizeof relative);
	relative.type = TOVRIN_MSG_MOUSE_MOTION;
	relative.mouseMotion = {-7, 9, true, 1};
	ASSERT_EQ(TOVRIN_OK, TovrinClientSendMessage(client_, &relative));
	// The two 16-bit halves hold 9 high and -7 low as 0xFFF9, which gives 0x0009FFF9.
	EXPECT_EQ(host_.read(kMsgMouseMotionStream), header(kMsgMouseMotionStream, 3, 0x0009FFF9u, 0));
}

namespace
{

// A 4 x 4 RGBA image, every byte 0x80, compressed to PNG. The compressed copy is freed once it has
// been copied out.
std::vector<uint8_t> small_png()
{
	std::vector<uint8_t> rgba(4 * 4 * 4, 0x80);
	size_t size = 0;
	uint8_t *data = VYR_CompressImage(VYR_IMAGE_PNG, rgba.data(), 4, 4, &size);
	std::vector<uint8_t> out(data, data + size);
	VYR_Free(data);
	return out;
}

} // namespace

TEST_F(ClientConnectionTest, HostMessagesBecomeEventsAndState)
{
	ASSERT_NO_FATAL_FAILURE(connect());
	ASSERT_EQ(TOVRIN_OK, TovrinClientSetDimensions(client_, 0, 1920, 1200, 1.0f));

	ASSERT_EQ(0, host_.write(header(kMsgUserData, 3, 9, 0), text_data("hi")));
	TovrinClientEvent event;
	ASSERT_TRUE(poll(&event));
	EXPECT_EQ(event.type, TOVRIN_EVENT_USER_DATA);
	EXPECT_EQ(event.words[0], 9u);
	// words[1] is a buffer key. The text comes back through TovrinGetBuffer and the caller frees
	// it with TovrinFree.
	char *text = static_cast<char *>(TovrinGetBuffer(client_, event.words[1]));
	ASSERT_NE(text, nullptr);
	EXPECT_STREQ(text, "hi");
	TovrinFree(text);

	const Bytes png = small_png();
	TovrinCursor cursor{static_cast<uint32_t>(png.size()), 4, 4, 100, 50, 1, 2,
	                    kCursorFlagImage | 0x0100};
	Bytes cursor_header(kCursorHeaderBytes);
	control_put_cursor(cursor_header.data(), 0, &cursor);
	ASSERT_EQ(0, host_.write(cursor_header, png));
	ASSERT_TRUE(poll(&event));
	EXPECT_EQ(event.type, TOVRIN_EVENT_CURSOR);
	// 64 is the size of the decoded 4 x 4 RGBA image, not of the PNG sent. The hotspot y 50
	// arrives as 110, moved down by the 60-pixel bar, while x 100 stays because the widths match.
	EXPECT_EQ(event.words[0], 4u * 4u * 4u);
	EXPECT_EQ(event.words[1], 100u);
	EXPECT_EQ(event.words[2], 110u); // below the 60-pixel bar
	// Width and height, then 1 and 2, are packed into the low and high 16-bit halves of one word
	// each.
	EXPECT_EQ(event.words[3], 4u + 4u * 65536u);
	EXPECT_EQ(event.words[4], 1u + 2u * 65536u);
	uint8_t flags[4];
	memcpy(flags, &event.words[5], 4);
	EXPECT_EQ(flags[0], 1);
	EXPECT_EQ(flags[1], 1);
	EXPECT_EQ(flags[2], 1);
	EXPECT_EQ(flags[3], 0);
	auto *rgba = static_cast<uint8_t *>(TovrinGetBuffer(client_, event.words[6]));
	ASSERT_NE(rgba, nullptr);
	EXPECT_EQ(rgba[0], 0x80);
	TovrinFree(rgba);

	// Ignored: a cursor of 33 bytes and one for stream 2; then rumble and notices arrive.
	Bytes short_cursor(cursor_header.begin(), cursor_header.end() - 1);
	ASSERT_EQ(0, host_.write(short_cursor));
	Bytes stream2(kCursorHeaderBytes);
	cursor.flags = 0;
	control_put_cursor(stream2.data(), 2, &cursor);
	ASSERT_EQ(0, host_.write(stream2));
	ASSERT_EQ(0, host_.write(header(kMsgRumble, 3, 0x1FF, 0x280)));
	ASSERT_TRUE(poll(&event));
	EXPECT_EQ(event.type, TOVRIN_EVENT_RUMBLE);
	EXPECT_EQ(event.words[0], 3u);
	// The low bytes of the two words are packed: 0x1FF gives 0xFF and 0x280 gives 0x80 in the
	// second byte.
	EXPECT_EQ(event.words[1], 0xFFu + 0x80u * 256u);

	ASSERT_EQ(0, host_.write(header(kMsgHostState, 1, 0, 0)));
	ASSERT_EQ(0, host_.write(header(kMsgHostState, 0, 0, 0)));
	ASSERT_EQ(0, host_.write(header(kMsgStreamNotice, 0x1234, 0, 77)));
	const int32_t expected_types[] = {TOVRIN_EVENT_HOST_STATE_ON, TOVRIN_EVENT_HOST_STATE_OFF,
	                                  TOVRIN_EVENT_STREAM_NOTICE};
	for (int32_t type : expected_types) {
		ASSERT_TRUE(poll(&event));
		EXPECT_EQ(event.type, type);
	}
	// The notice's third word 77 becomes words[0], and the low byte of 0x1234 becomes words[1].
	EXPECT_EQ(event.words[0], 77u);
	EXPECT_EQ(event.words[1], 0x34u);

	// Guest list with this client as id 8; host mode; stream latency (stream 2 ignored).
	TovrinGuest guests[2];
	memset(guests, 0, sizeof guests);
	guests[0].id = 7;
	snprintf(guests[0].name, sizeof guests[0].name, "alice");
	guests[1].id = 8;
	snprintf(guests[1].name, sizeof guests[1].name, "bob");
	guests[1].perms.keyboard = 1;
	char *json = control_guest_list_json(guests, 2);
	const std::string list = json;
	VYR_Free(json);
	// Word a is the list's length with its NUL, and word b, 8, names this client's own guest id,
	// which status.self is taken from.
	ASSERT_EQ(0, host_.write(header(kMsgGuestList, static_cast<uint32_t>(list.size() + 1), 8, 0),
	                         text_data(list)));
	ASSERT_EQ(0, host_.write(header(kMsgHostMode, TOVRIN_HOST_MODE_KEYBOARD_GAMEPAD, 0, 0)));
	ASSERT_EQ(0, host_.write(header(kMsgLatency, 0, 2500, 1)));
	ASSERT_EQ(0, host_.write(header(kMsgLatency, 0, 9000, 2)));
	TovrinClientStatus status;
	// The wait covers both the host mode and the latency, since they arrive in separate messages.
	// 2500 in the stream-1 message shows up as 2.5.
	ASSERT_TRUE(wait_until([&] {
		return TovrinClientGetStatus(client_, &status) == TOVRIN_OK &&
		       status.hostMode == TOVRIN_HOST_MODE_KEYBOARD_GAMEPAD &&
		       status.self.metrics[1].encodeLatency > 0;
	}));
	EXPECT_EQ(status.self.id, 8u);
	EXPECT_STREQ(status.self.name, "bob");
	EXPECT_FLOAT_EQ(status.self.metrics[1].encodeLatency, 2.5f);
	TovrinGuest *copies = nullptr;
	ASSERT_EQ(2, TovrinClientGetGuests(client_, &copies));
	EXPECT_STREQ(copies[0].name, "alice");
	EXPECT_EQ(copies[1].perms.keyboard, 1);
	TovrinFree(copies);

	// A list that lacks a key empties it.
	const std::string broken = "[{\"_version\":2,\"id\":1}]";
	ASSERT_EQ(0, host_.write(header(kMsgGuestList, static_cast<uint32_t>(broken.size() + 1), 8, 0),
	                         text_data(broken)));
	// A list that fails to parse leaves zero guests and does not keep the earlier two.
	EXPECT_TRUE(wait_until([&] { return TovrinClientGetGuests(client_, nullptr) == 0; }));
}

TEST_F(ClientConnectionTest, HostEndingReasonsReachTheStatus)
{
	struct Case {
		uint32_t a;
		int32_t status;
	} cases[] = {{0, TOVRIN_WRN_HOST_STOPPED}, {5, TOVRIN_WRN_KICKED}, {11, TOVRIN_WRN_HOST_FULL}};
	for (const Case &c : cases) {
		ASSERT_NO_FATAL_FAILURE(connect());
		ASSERT_EQ(0, host_.write(header(kMsgDisconnect, c.a, 0, 0)));
		EXPECT_TRUE(wait_until([&] { return TovrinClientGetStatus(client_, nullptr) == c.status; }))
		        << c.a;
		TovrinClientDisconnect(client_);
		// The host closed: the client does not say goodbye.
		EXPECT_TRUE(host_.read(kMsgDisconnect, 300).empty()) << c.a;
		// Taking and freeing the transport clears the field, so the next round's connection is
		// stored rather than freed.
		Transport *t = host_.take_transport();
		ASSERT_NE(nullptr, t) << c.a;
		t->free(&t);
	}
}

TEST_F(ClientConnectionTest, EventsDroppedOrFlushedFreeTheirBuffers)
{
	ASSERT_NO_FATAL_FAILURE(connect());
	// Fill the event queue with user data and one more; nobody polls.
	for (uint32_t i = 0; i <= kEventQueueSlots; i++)
		ASSERT_EQ(0, host_.write(header(kMsgUserData, 2, i, 0), text_data("x")));
	// The host-mode message comes after all the user data on the same channel. Seeing it in the
	// status shows that the earlier messages have been handled.
	ASSERT_EQ(0, host_.write(header(kMsgHostMode, 2, 0, 0)));
	TovrinClientStatus status;
	ASSERT_TRUE(wait_until(
	        [&] { return TovrinClientGetStatus(client_, &status) == 0 && status.hostMode == 2; }));
	// Keys run from 1 in arrival order: the 101st was dropped and its buffer freed.
	EXPECT_EQ(held_buffers(), kEventQueueSlots);
	// The key after the last queued one has no buffer, because the dropped event's buffer was
	// freed.
	EXPECT_EQ(TovrinGetBuffer(client_, kEventQueueSlots + 1), nullptr);

	TovrinClientDisconnect(client_);
	Transport *t = host_.take_transport();
	t->free(&t);
	// A new connect empties the queue and frees what the events held.
	ASSERT_EQ(TOVRIN_OK, TovrinClientConnect(client_, nullptr, "sess-bob", "alice-host"));
	EXPECT_EQ(held_buffers(), 0u);
	TovrinClientEvent event;
	EXPECT_FALSE(TovrinClientPollEvents(client_, 0, &event));
}

TEST_F(ClientConnectionTest, DeclinedAnswerEndsWithEightAndCancels)
{
	host_.reply = Reply::Decline;
	ASSERT_EQ(TOVRIN_OK, TovrinClientConnect(client_, nullptr, "sess-bob", "alice-host"));
	EXPECT_TRUE(status_is(TOVRIN_WRN_DECLINED));
	EXPECT_TRUE(wait_until([&] { return host_.cancel_count() == 1; }));
	// A declined attempt still occupies the client until Disconnect, so a new connect gets BUSY.
	EXPECT_EQ(TOVRIN_BUSY, TovrinClientConnect(client_, nullptr, "sess-bob", "alice-host"));
	TovrinClientDisconnect(client_);
	EXPECT_EQ(TOVRIN_NOT_RUNNING, TovrinClientGetStatus(client_, nullptr));
}

TEST_F(ClientConnectionTest, NoAnswerEndsWithSix)
{
	NatTuning nat;
	// Shortens the client's wait for an answer, so the ignored offer ends within the test's wait.
	nat.answer_timeout_ms = 300;
	tune(nat);
	host_.reply = Reply::Ignore;
	ASSERT_EQ(TOVRIN_OK, TovrinClientConnect(client_, nullptr, "sess-bob", "alice-host"));
	EXPECT_TRUE(status_is(TOVRIN_WRN_NO_ANSWER));
	EXPECT_TRUE(wait_until([&] { return host_.cancel_count() == 1; }));
}

TEST_F(ClientConnectionTest, AnotherDataVersionIsOfferedAgainOnce)
{
	// The first answer asks for ver_data 0. The client offers again under the same attempt id, and
	// the second offer is approved.
	host_.first_ver_data = 0;
	ASSERT_NO_FATAL_FAILURE(connect());
	std::lock_guard<std::mutex> lock(host_.mutex);
	ASSERT_EQ(host_.offers.size(), 2u);
	EXPECT_EQ(host_.offers[0].ver_data, 1);
	EXPECT_EQ(host_.offers[1].ver_data, 0);
	EXPECT_STREQ(host_.offers[0].attempt_id, host_.offers[1].attempt_id);
}

TEST_F(ClientConnectionTest, LateAnswerLeavesALiveConnectionAlone)
{
	ASSERT_NO_FATAL_FAILURE(connect());
	char attempt[kAttemptIDBytes];
	{
		// The attempt id is copied under the client's read lock so the forged answer can name the
		// live attempt.
		vyr::ReadLock lock(client_->client_lock);
		memcpy(attempt, client_->client->attempt_id, sizeof attempt);
	}
	const std::string declined =
	        std::string(R"({"version":1,"action":"answer_relay","payload":{"from":"alice-host",)") +
	        "\"attempt_id\":\"" + attempt +
	        R"(","approved":false,"data":{"ver_data":1,"versions":{"p2p":1,"dru":1,"init":1,)"
	        R"("video":1,"audio":1,"control":1}}}})";
	// A declined answer for the live attempt is dispatched straight into the client's signalling.
	// The connection must stay OK and keep carrying control messages.
	EXPECT_EQ(0, signal_event_dispatch(client_->signal[kRoleClient], declined.c_str()));
	EXPECT_EQ(TOVRIN_OK, TovrinClientGetStatus(client_, nullptr));
	TovrinMessage release;
	memset(&release, 0, sizeof release);
	release.type = TOVRIN_MSG_RELEASE;
	EXPECT_EQ(TOVRIN_OK, TovrinClientSendMessage(client_, &release));
	EXPECT_EQ(host_.read(kMsgRelease), header(kMsgRelease, 0, 0, 0));
}

TEST_F(ClientConnectionTest, SilentTransportShowsInTheStatusOnly)
{
	NatTuning nat;
	DruTuning dru;
	// A transport that hears nothing for 400 ms reports a timeout after the host stops.
	dru.silence_ms = 400;
	tune(nat, &dru);
	ASSERT_NO_FATAL_FAILURE(connect());
	// The host goes away without a word.
	host_.stop();
	EXPECT_TRUE(status_is(TOVRIN_DRU_TIMEOUT));
	vyr::ReadLock lock(client_->client_lock);
	// GetStatus shows the transport's DRU timeout, while the client's own stored status stays OK.
	EXPECT_EQ(client_->client_status, TOVRIN_OK);
}

} // namespace

namespace
{

// The offer as the service receives it, for the choice between a secret and an access link.
std::string offer_text(const char *secret)
{
	// A scripted signalling server keeps the first message the client sends after the upgrade. The
	// client is destroyed once that text arrives or the wait ends, and an empty result then fails
	// the JSON check in the caller.
	std::mutex mutex;
	std::string text;
	signal_test::ScriptServer server([&](tarsk_conn *conn, int) {
		signal_test::ScriptServer::upgrade(conn);
		std::string offer = signal_test::ScriptServer::read_until(conn, 1);
		std::lock_guard<std::mutex> lock(mutex);
		text = offer;
	});
	char json[256];
	snprintf(json, sizeof json, "{\"ssHost\":\"127.0.0.1\",\"ssPort\":%u,\"ssInsecure\":true}",
	         server.port());
	const TovrinConfig config{0, 0, 0};
	Tovrin *client = nullptr;
	EXPECT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &config, json, &client));
	TovrinClientConfig cfg;
	client_default_config(&cfg);
	snprintf(cfg.secret, sizeof cfg.secret, "%s", secret);
	EXPECT_EQ(TOVRIN_OK, TovrinClientConnect(client, &cfg, "sess-bob", "alice-host"));
	wait_until([&] {
		std::lock_guard<std::mutex> lock(mutex);
		return !text.empty();
	});
	TovrinDestroy(&client);
	server.stop_ = true;
	std::lock_guard<std::mutex> lock(mutex);
	return text;
}

TEST(ClientOffer, SecretOrAccessLink)
{
	// A 27-character secret of only letters and digits is sent as access_link_id. One with a '-',
	// or a short one, is sent as secret. Both fields are always present, and the unused one is
	// empty.
	struct Case {
		const char *secret;
		const char *secret_field;
		const char *link_field;
	} cases[] = {
	        {"abcdefghijklmnopqrstuvwxyz0", "", "abcdefghijklmnopqrstuvwxyz0"},
	        {"abcdefghijklm-opqrstuvwxyz0", "abcdefghijklm-opqrstuvwxyz0", ""},
	        {"short", "short", ""},
	};
	for (const Case &c : cases) {
		std::string text = offer_text(c.secret);
		VYR_JSON *root = VYR_JSONParse(text.c_str());
		ASSERT_NE(root, nullptr) << text;
		VYR_JSON *payload = VYR_JSONObjGetItem(root, "payload");
		char secret[64] = {}, link[64] = {}, attempt[64] = {};
		EXPECT_TRUE(VYR_JSONGetString(VYR_JSONObjGetItem(payload, "secret"), secret, sizeof secret));
		EXPECT_TRUE(
		        VYR_JSONGetString(VYR_JSONObjGetItem(payload, "access_link_id"), link, sizeof link));
		EXPECT_TRUE(VYR_JSONGetString(VYR_JSONObjGetItem(payload, "attempt_id"), attempt,
		                              sizeof attempt));
		EXPECT_STREQ(secret, c.secret_field);
		EXPECT_STREQ(link, c.link_field);
		// Six groups of eight lower-case hexadecimal digits.
		ASSERT_EQ(strlen(attempt), 53u) << attempt;
		for (size_t i = 0; i < 53; i++)
			EXPECT_TRUE(i % 9 == 8 ? attempt[i] == '-'
			                       : strchr("0123456789abcdef", attempt[i]) != nullptr)
			        << attempt;
		VYR_JSONDestroy(&root);
	}
}

} // namespace
