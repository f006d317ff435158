// test-labels: integration threads
// A host instance against a guest built from the SDK's own signalling, NAT traversal and transport,
// through the in-process service on loopback: offer, path, admission on the stream configuration,
// input within permissions, sound and pictures, kick and stop.
#include "control.h"
#include "host.h"
#include "host_video.h"
#include "instance.h"
#include "nat.h"
#include "service.h"
#include "signalling.h"
#include "tovrin_service.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include <vyr/bytes.h>
#include <vyr/memory.h>

using namespace tovrin;
using tovrin_test::wait_until;

namespace
{

// Drives one host instance and one guest instance, both pointed at the in-process service and its
// STUN server on loopback. GuestSide is the guest half. It starts its client NAT and signalling
// contexts and offers to the host's peer. Once NAT traversal hands back a transport, it speaks the
// control protocol on channel 0 and reads video and audio on channels 1 and 2. Each session test
// starts the host through the public API, waits for the service to count it, connects the guest,
// and admits it by sending a stream configuration, in that order, before checking input, media or
// shutdown.
const TovrinConfig kNoUpnp{0, 0, 0};

// The guest's side, wired the way a client connection wires it.
struct GuestSide {
	Tovrin *tovrin = nullptr;
	PeerCredentials local{};
	// Guards transport, which the NAT success callback writes on a NAT thread while the test
	// thread reads it through path().
	std::mutex lock;
	Transport *transport = nullptr;
	// Stays zero until the path search fails or the host declines; start_and_connect and the
	// refusal test wait on it.
	std::atomic<int32_t> failure{0};

	SignalContext *signal() { return tovrin->signal[kRoleClient]; }
	NatContext *nat() { return tovrin->nat[kRoleClient]; }
	// Takes text built by a signal_build_* call, sends it, then frees it with VYR_Free.
	void send(char *text)
	{
		signal_send(signal(), text);
		VYR_Free(text);
	}
	// Signalling delivers the host's answer here. A refusal records TOVRIN_WRN_DECLINED and starts
	// nothing; an approval begins P2P for the answered attempt with the host's credentials.
	static void answer(const SignalAnswer *a, void *o)
	{
		auto *g = static_cast<GuestSide *>(o);
		if (!a->approved) {
			g->failure = TOVRIN_WRN_DECLINED;
			return;
		}
		nat_begin_p2p(g->nat(), a->attempt_id, 0, &a->creds, 0);
	}
	// Candidates the host announces through signalling are handed to the client NAT context.
	static void candidate(const PeerCandidate *c, void *o)
	{
		nat_candidate_received(static_cast<GuestSide *>(o)->nat(), c);
	}
	// Candidates the NAT context gathers go back out as candex messages through signalling.
	static void send_candidate(const PeerCandidate *c, void *o)
	{
		static_cast<GuestSide *>(o)->send(signal_build_candex(
		        c->from, c->attempt_id, 1, c->ip, c->port, c->lan, c->from_stun, c->sync));
	}
	// Runs on a NAT thread, so the transport is stored under lock; GuestSide frees it in stop().
	static void success(NatAttempt *, Transport *t, void *o)
	{
		auto *g = static_cast<GuestSide *>(o);
		std::lock_guard<std::mutex> guard(g->lock);
		g->transport = t;
	}
	static void fail(NatAttempt *, int32_t status, void *o)
	{
		static_cast<GuestSide *>(o)->failure = status;
	}

	// NAT and signalling are started, then attempt "att-bob-1" is registered before the offer
	// names it, so the answer's nat_begin_p2p finds an attempt with that id. "sess-bob" is bob's
	// session in the service's user list.
	void offer(const char *host_peer)
	{
		snprintf(local.ice_ufrag, sizeof local.ice_ufrag, "%s", "gUfrag01");
		snprintf(local.ice_pwd, sizeof local.ice_pwd, "%s", "guest-ice-password-0123456789abc");
		SignalCallbacks cb{};
		cb.answer = answer;
		cb.candidate = candidate;
		cb.opaque = this;
		NatCallbacks nat_cb = {send_candidate, success, fail};
		nat_start(nat(), &nat_cb, this);
		signal_start(signal(), "sess-bob", &cb);
		const PeerVersions versions{1, 1, 1, 1, 1, 1, 1};
		nat_add_attempt(nat(), nat_attempt_new("att-bob-1", host_peer, kTransportDru, &local));
		send(signal_build_offer(host_peer, "att-bob-1", "", &versions, &local, kTransportDru));
	}
	Transport *path()
	{
		std::lock_guard<std::mutex> guard(lock);
		return transport;
	}
	// Builds a control header from the type and the words a, b and c, then writes it with tail as
	// payload on the control channel while holding the transport's mutex.
	int32_t control(uint8_t type, uint32_t a, uint32_t b, uint32_t c, const std::string &tail = "")
	{
		uint8_t header[kControlHeaderBytes];
		control_put_header(header, type, a, b, c);
		vyr::LockGuard guard(path()->mutex);
		return path()->write(path(), kControlChannel, header, sizeof header, tail.data(),
		                     static_cast<uint32_t>(tail.size()), 0);
	}
	// Reads channel until a message of the type arrives (channel 0) or any message (others).
	bool receive(uint32_t channel, uint8_t type, std::vector<uint8_t> *out, int tries = 100)
	{
		// One message fits in kControlReadBytes; length reports how much of it was filled.
		std::vector<uint8_t> buffer(kControlReadBytes);
		for (int i = 0; i < tries; i++) {
			uint32_t length = 0;
			// Each read waits up to 100 ms, so the default 100 tries allow about ten seconds.
			// TOVRIN_NO_DATA retries; any other error ends the search.
			int32_t r = path()->read(path(), channel, buffer.data(),
			                         static_cast<uint32_t>(buffer.size()), &length, 100);
			if (r == TOVRIN_NO_DATA) continue;
			if (r != TOVRIN_OK) return false;
			// On the control channel, frames shorter than a header, or whose byte at offset 12
			// differs from the wanted type, are skipped. This way an earlier reply such as the
			// host mode cannot satisfy a wait for the guest list.
			if (channel == kControlChannel &&
			    (length < kControlHeaderBytes || buffer[12] != type))
				continue;
			out->assign(buffer.begin(), buffer.begin() + length);
			return true;
		}
		return false;
	}
	// Signalling and NAT threads are joined before the transport is freed. TearDown calls this
	// whether or not a path was found.
	void stop()
	{
		signal_stop_and_join(signal());
		nat_stop_and_join(nat());
		if (Transport *t = path()) t->free(&t);
		transport = nullptr;
	}
};

// Serializes a 640 x 360, 60 stream configuration with the given container value and returns the
// JSON as a string.
std::string stream_config_text(int32_t container)
{
	ControlStreamConfig config{1, 0, 0, 0, 640, 360, container, 60};
	char *json = control_stream_config_json(&config);
	std::string text(json);
	VYR_Free(json);
	return text;
}

class HostSessionTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// The in-process service must have started; its signalling and STUN ports are read back
		// into the instance JSON.
		ASSERT_EQ(0, service.status());
		char json[256];
		snprintf(json, sizeof json,
		         "{\"ssHost\":\"127.0.0.1\",\"ssPort\":%u,\"ssInsecure\":true,\"stunHost4\":\"127.0."
		         "0.1\","
		         "\"stunHost6\":\"::1\",\"stunPort\":%u}",
		         service.port(), service.stun_port());
		// Host and guest are separate instances with the same settings, each with its own per-role
		// NAT and signalling contexts.
		ASSERT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &kNoUpnp, json, &host));
		ASSERT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &kNoUpnp, json, &guest.tovrin));
	}
	void TearDown() override
	{
		// The guest is stopped first because its transport and callbacks belong to the guest
		// instance's contexts.
		guest.stop();
		TovrinDestroy(&host);
		TovrinDestroy(&guest.tovrin);
	}
	void start_and_connect(int32_t mode)
	{
		TovrinHostConfig cfg;
		host_config_default(&cfg);
		// "sess-alice" is alice's session in the service's user list, so the service then counts
		// one host.
		ASSERT_EQ(TOVRIN_OK, TovrinHostStart(host, mode, &cfg, "sess-alice"));
		ASSERT_TRUE(wait_until([&] { return tovrin_service_hosts(service.get()) == 1; }));
		// "alice-host" is alice's peer id in the same list; the offer reaches the host through it.
		guest.offer("alice-host");
		// Waits up to 20 s for either outcome, so a failed search reports its status instead of
		// only timing out.
		ASSERT_TRUE(wait_until([&] { return guest.path() != nullptr || guest.failure != 0; }, 20000));
		ASSERT_NE(nullptr, guest.path()) << "path search ended with " << guest.failure;
	}
	bool next_event(TovrinHostEvent *event, uint32_t state)
	{
		// Polls up to 100 times at 100 ms each, dropping every event that is not a guest-state
		// change to the requested state.
		for (int i = 0; i < 100; i++)
			if (TovrinHostPollEvents(host, 100, event) &&
			    event->type == TOVRIN_HOST_EVENT_GUEST_STATE && event->guest.state == state)
				return true;
		return false;
	}
	void admit(int32_t container = 0)
	{
		const std::string text = stream_config_text(container);
		// The size word counts the terminating NUL, which is sent as the last byte of the tail.
		ASSERT_EQ(TOVRIN_OK, guest.control(kMsgStreamConfig, static_cast<uint32_t>(text.size() + 1),
		                                   0, 0, text + '\0'));
		std::vector<uint8_t> m;
		// Admission is answered by a host-mode message whose first big-endian word is the mode. A
		// guest list follows, whose second word is the new guest's id.
		ASSERT_TRUE(guest.receive(kControlChannel, kMsgHostMode, &m));
		EXPECT_EQ(static_cast<uint32_t>(TovrinHostGetStatus_mode()), vyr::get_be32(m.data()));
		ASSERT_TRUE(guest.receive(kControlChannel, kMsgGuestList, &m));
		TovrinHostEvent event;
		ASSERT_TRUE(next_event(&event, TOVRIN_GUEST_CONNECTED));
		guest_id = event.guest.id;
		EXPECT_EQ(guest_id, vyr::get_be32(m.data() + 4));
	}
	// Reads the mode straight from the instance rather than through a public call.
	int32_t TovrinHostGetStatus_mode() { return host->host_mode; }

	// Alice is the host and bob the guest; the test instances use their session and peer ids.
	tovrin_test::InProcessService service{R"({"users":[
 {"name":"alice","user_id":1,"session_id":"sess-alice","peer_id":"alice-host"},
 {"name":"bob","user_id":2,"session_id":"sess-bob","peer_id":"bob-laptop"}]})",
	                                      /*insecure=*/true, /*stun=*/true};
	Tovrin *host = nullptr;
	GuestSide guest;
	uint32_t guest_id = 0;
};

TEST_F(HostSessionTest, AdmissionInputWithinPermissionsKickAndStop)
{
	start_and_connect(TOVRIN_HOST_MODE_GAME);
	// A second start while the host is running is refused with TOVRIN_BUSY.
	EXPECT_EQ(TOVRIN_BUSY, TovrinHostStart(host, TOVRIN_HOST_MODE_GAME, nullptr, "sess-alice"));
	// before admission the guest's input counts for nothing
	ASSERT_EQ(TOVRIN_OK, guest.control(kMsgKeyboard, 30, 0, 1));
	admit();
	TovrinMessage msg;
	// A zero timeout returns at once. Finding nothing shows the key sent before admission was
	// dropped, not queued.
	EXPECT_FALSE(TovrinHostPollInput(host, 0, nullptr, &msg));

	TovrinGuest *list = nullptr;
	ASSERT_EQ(1u, TovrinHostGetGuests(host, TOVRIN_GUEST_CONNECTED, &list));
	EXPECT_EQ(guest_id, list[0].id);
	TovrinFree(list);
	TovrinHostStatus status;
	TovrinHostGetStatus(host, &status);
	EXPECT_EQ(1u, status.numGuests);
	EXPECT_EQ(1, status.running);

	// Only the second permission field is set. The click sent next must be dropped while the key
	// after it is delivered.
	const TovrinPermissions keyboard_only{0, 1, 0, 0};
	ASSERT_EQ(TOVRIN_OK, TovrinHostSetPermissions(host, guest_id, &keyboard_only));
	ASSERT_EQ(TOVRIN_OK, guest.control(kMsgMouseButton, 1, 1, 0));
	ASSERT_EQ(TOVRIN_OK, guest.control(kMsgKeyboard, 4, 2, 1));
	TovrinGuest from;
	// The key's code, modifier and pressed flag come from control words a, b and c, and it is
	// attributed to the admitted guest.
	ASSERT_TRUE(TovrinHostPollInput(host, 5000, &from, &msg));
	EXPECT_EQ(TOVRIN_MSG_KEYBOARD, msg.type);
	EXPECT_EQ(4, msg.keyboard.code);
	EXPECT_EQ(2, msg.keyboard.mod);
	EXPECT_TRUE(msg.keyboard.pressed);
	EXPECT_EQ(guest_id, from.id);
	EXPECT_FALSE(TovrinHostPollInput(host, 200, nullptr, &msg)); // the click was not allowed

	// An id that names no guest is reported as not found.
	EXPECT_EQ(TOVRIN_HOST_GUEST_NOT_FOUND, TovrinHostKickGuest(host, guest_id + 1000));
	ASSERT_EQ(TOVRIN_OK, TovrinHostKickGuest(host, guest_id));
	std::vector<uint8_t> ended;
	// The kicked guest receives a disconnect whose first big-endian word is TOVRIN_WRN_KICKED, and
	// the host raises a matching disconnected event.
	ASSERT_TRUE(guest.receive(kControlChannel, kMsgDisconnect, &ended));
	EXPECT_EQ(static_cast<uint32_t>(TOVRIN_WRN_KICKED), vyr::get_be32(ended.data()));
	TovrinHostEvent event;
	ASSERT_TRUE(next_event(&event, TOVRIN_GUEST_DISCONNECTED));
	EXPECT_EQ(TOVRIN_WRN_KICKED, event.value);
	EXPECT_EQ(0u, TovrinHostGetGuests(host, TOVRIN_GUEST_CONNECTED, nullptr));

	TovrinHostStop(host);
	TovrinHostGetStatus(host, &status);
	EXPECT_EQ(0, status.running);
	EXPECT_EQ(1, status.sessionRefused);
	// Once stopped, guest operations report TOVRIN_NOT_RUNNING, and the service drops the host.
	EXPECT_EQ(TOVRIN_NOT_RUNNING, TovrinHostKickGuest(host, guest_id));
	EXPECT_TRUE(wait_until([&] { return tovrin_service_hosts(service.get()) == 0; }));
}

TEST_F(HostSessionTest, GuestHearsSoundAndSeesPicturesAndHearsOfTheStop)
{
	start_and_connect(TOVRIN_HOST_MODE_GAME);
	admit();
	// 1920 samples are submitted as 960 frames, so two per frame. They form a ramp repeating every
	// 96 samples and peaking at 95 * 300 = 28500, inside int16 range.
	std::vector<int16_t> pcm(960 * 2);
	for (size_t i = 0; i < pcm.size(); i++)
		pcm[i] = static_cast<int16_t>((i % 96) * 300);
	// A host submits sound as it plays; the audio thread starts its encoder with an empty buffer.
	std::vector<uint8_t> audio;
	bool heard = false;
	// Each round submits 20 ms of sound (960 frames at 48000 Hz) and then waits once, up to 100
	// ms, on audio channel 2.
	for (int i = 0; i < 100 && !heard; i++) {
		ASSERT_EQ(TOVRIN_OK, TovrinHostSubmitAudio(host, TOVRIN_SAMPLE_S16, 48000, pcm.data(), 960));
		heard = guest.receive(2, 0, &audio, 1);
	}
	ASSERT_TRUE(heard);
	// The test expects a little-endian frame count 960 at bytes 4 to 7 and rate 48000 at bytes 8
	// to 11. It also expects the sample format at byte 13, and at byte 14 a 2 that matches the two
	// samples per frame.
	ASSERT_GT(audio.size(), 15u);
	EXPECT_EQ(960u, vyr::get_le32(audio.data() + 4));
	EXPECT_EQ(48000u, vyr::get_le32(audio.data() + 8));
	EXPECT_EQ(TOVRIN_SAMPLE_S16, audio[13]);
	EXPECT_EQ(2, audio[14]);

	const uint32_t w = 320, h = 180;
	std::vector<uint8_t> rgba(w * h * 4, 0x80);
	// 1921 x 1080 is wider than the encoder's 1920 limit, so the picture is refused.
	EXPECT_EQ(TOVRIN_UNSUPPORTED,
	          TovrinHostSubmitFrame(host, 0, TOVRIN_PIXEL_RGBA, 1921, 1080, 1921 * 4, rgba.data()));
	// Three equal 320 x 180 pictures, each of which should reach the guest on video channel 1.
	for (uint32_t i = 0; i < 3; i++)
		ASSERT_EQ(TOVRIN_OK,
		          TovrinHostSubmitFrame(host, 0, TOVRIN_PIXEL_RGBA, w, h, w * 4, rgba.data()));
	for (uint32_t i = 0; i < 3; i++) {
		std::vector<uint8_t> video;
		ASSERT_TRUE(guest.receive(1, 0, &video)) << "picture " << i;
		ASSERT_GT(video.size(), kVideoHeader + 4);
		// The first word of the video header is the picture number, little-endian, counting from
		// 0.
		EXPECT_EQ(i, vyr::get_le32(video.data()));
		if (i == 0) {
			// kVideoHeader + 4 skips the video header and a four-byte start code to reach the
			// first NAL header byte.
			EXPECT_EQ(7, video[kVideoHeader + 4] & 0x1F); // the first picture starts with an SPS
		}
	}

	// Stopping the host sends the connected guest a disconnect carrying TOVRIN_WRN_HOST_STOPPED.
	TovrinHostStop(host);
	std::vector<uint8_t> ended;
	ASSERT_TRUE(guest.receive(kControlChannel, kMsgDisconnect, &ended));
	EXPECT_EQ(static_cast<uint32_t>(TOVRIN_WRN_HOST_STOPPED), vyr::get_be32(ended.data()));
}

TEST_F(HostSessionTest, RefusedOfferEndsThePathSearch)
{
	TovrinHostConfig cfg;
	host_config_default(&cfg);
	// Desktop mode is refused at start; mode 0 is accepted and used for the rest of the test.
	ASSERT_EQ(TOVRIN_UNSUPPORTED, TovrinHostStart(host, TOVRIN_HOST_MODE_DESKTOP, &cfg, "sess-alice"));
	ASSERT_EQ(TOVRIN_OK, TovrinHostStart(host, 0, &cfg, "sess-alice"));
	ASSERT_TRUE(wait_until([&] { return tovrin_service_hosts(service.get()) == 1; }));
	guest.offer("alice-host");
	TovrinHostEvent event;
	// In this mode the offer waits for the host's decision, so the guest appears as waiting.
	ASSERT_TRUE(next_event(&event, TOVRIN_GUEST_WAITING));
	TovrinGuest *waiting = nullptr;
	// The state argument is a mask: CONNECTED | WAITING matches the one waiting guest, while
	// APPROVED alone matches none.
	ASSERT_EQ(1u, TovrinHostGetGuests(host, TOVRIN_GUEST_CONNECTED | TOVRIN_GUEST_WAITING, &waiting));
	EXPECT_EQ(event.guest.id, waiting[0].id);
	TovrinFree(waiting);
	EXPECT_EQ(0u, TovrinHostGetGuests(host, TOVRIN_GUEST_APPROVED, nullptr));
	// Refusing ends the path search. The host reports PATH_ENDED with TOVRIN_WRN_DECLINED, and
	// GuestSide::answer records the same status.
	ASSERT_EQ(TOVRIN_OK, TovrinHostAllowGuest(host, event.guest.id, false));
	ASSERT_TRUE(next_event(&event, TOVRIN_GUEST_PATH_ENDED));
	EXPECT_EQ(TOVRIN_WRN_DECLINED, event.value);
	EXPECT_TRUE(wait_until([&] { return guest.failure.load() == TOVRIN_WRN_DECLINED; }));
	// After the refusal no guest remains waiting.
	EXPECT_EQ(0u, TovrinHostGetGuests(host, TOVRIN_GUEST_WAITING, nullptr));
}

} // namespace
