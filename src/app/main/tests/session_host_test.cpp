// test-labels: integration threads
// The session controller against a real host: a host instance of the SDK signed in to the
// in-process service (TLS, seeded users) encodes a moving pattern and a tone; the application's
// client_connect reaches it with settings that name the service and a STUN server of the test,
// the view's events follow the status as the main loop turns it into app events, pictures and
// sound arrive, the host's answers reach the view, and the end leaves no notice behind.
#include "app_fixture.h"
#include "main/host_config.h"

#include "service.h"
#include "stun_server.h"
#include "tovrin_service.h"
#include "wait.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace tovrin::app;
using tovrin_test::wait_until;

namespace
{

const TovrinConfig kNoUpnp{0, 0, 0};
constexpr uint32_t kWidth = 320, kHeight = 240;

// The host's media: a pattern that moves each picture and a 440 Hz tone, until stopped.
struct HostMedia {
	Tovrin *host;
	std::atomic<bool> stop{false};
	std::thread thread;

	explicit HostMedia(Tovrin *h) : host(h)
	{
		thread = std::thread([this] {
			std::vector<uint8_t> pixels(kWidth * kHeight * 4);
			std::vector<int16_t> tone(960 * 2);
			for (uint32_t n = 0; !stop.load(); n++) {
				for (uint32_t y = 0; y < kHeight; y++)
					for (uint32_t x = 0; x < kWidth; x++) {
						uint8_t *p = &pixels[(y * kWidth + x) * 4];
						p[0] = static_cast<uint8_t>(x + n * 4);
						p[1] = static_cast<uint8_t>(y);
						p[2] = static_cast<uint8_t>(n * 8);
						p[3] = 255;
					}
				TovrinHostSubmitFrame(host, 0, TOVRIN_PIXEL_RGBA, kWidth, kHeight, kWidth * 4,
				                      pixels.data());
				for (uint32_t i = 0; i < 960; i++) {
					const double t = static_cast<double>(n * 960 + i) / 48000.0;
					tone[i * 2] = tone[i * 2 + 1] = static_cast<int16_t>(
					        8000.0 * std::sin(2.0 * M_PI * 440.0 * t));
				}
				TovrinHostSubmitAudio(host, TOVRIN_SAMPLE_S16, 48000, tone.data(), 960);
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			}
		});
	}
	~HostMedia()
	{
		stop = true;
		thread.join();
	}
};

// What the main loop does each turn for view 0: the status change becomes app event 3 or 4, and
// the SDK's client events are carried over with their buffers as text.
struct MainLoopTurn {
	AppContext *ctx;
	int32_t last = STATUS_IDLE;

	void operator()()
	{
		const int32_t status = TovrinClientGetStatus(ctx->tovrin, nullptr);
		const StatusChange change = client_status_change(last, status);
		if (change == STATUS_NOW_CONNECTED) app_event_push_word(ctx, 0, APP_EVENT_CONNECTED, 0);
		if (change == STATUS_NOW_ENDED) app_event_push_word(ctx, 0, APP_EVENT_ENDED, status);
		last = status;
		TovrinClientEvent event;
		while (TovrinClientPollEvents(ctx->tovrin, 0, &event)) {
			ClientEventPayload payload = {};
			payload.event = event;
			void *buffer = nullptr;
			if (event.type == TOVRIN_EVENT_USER_DATA)
				buffer = TovrinGetBuffer(ctx->tovrin, event.words[1]);
			if (buffer)
				std::snprintf(payload.text, sizeof payload.text, "%s",
				              static_cast<char *>(buffer));
			TovrinFree(buffer);
			app_event_push(ctx, 0, APP_EVENT_CLIENT, &payload, sizeof payload);
		}
	}
};

// User data the host received from its guest, by id.
struct HostInbox {
	std::vector<int32_t> ids;
	uint32_t guest = 0;
	uint32_t state = 0; // the guest's last state (TOVRIN_GUEST_*)
	void poll(Tovrin *host)
	{
		TovrinHostEvent event;
		while (TovrinHostPollEvents(host, 0, &event)) {
			if (event.type == TOVRIN_HOST_EVENT_USER_DATA) {
				ids.push_back(event.value);
				TovrinFree(TovrinGetBuffer(host, event.key));
			} else if (event.type == TOVRIN_HOST_EVENT_GUEST_STATE) {
				guest = event.guest.id;
				state = event.guest.state;
			}
		}
	}
	bool has(int32_t id) const { return std::find(ids.begin(), ids.end(), id) != ids.end(); }
};

TEST(SessionWithHost, ConnectsThroughTheServiceStreamsAndEndsWithoutANotice)
{
	ASSERT_EQ(0, SDL_InitSubSystem(SDL_INIT_EVENTS));
	tovrin_test::InProcessService service(R"({"users":[
 {"name":"alice","user_id":1,"session_id":"sess-alice","peer_id":"alice-host"},
 {"name":"bob","user_id":2,"session_id":"sess-bob","peer_id":"bob-laptop"}]})",
	                                      /*insecure=*/false, /*stun=*/true);
	ASSERT_EQ(0, service.status());
	setenv("TOVRIN_EXTRA_CA_FILE", service.ca_path().c_str(), 1);
	// The client's STUN server is its own, so that its use shows.
	TovrinStunServer *stun = nullptr;
	ASSERT_EQ(0, stun_server_start("127.0.0.1", "::1", 0, &stun));

	char host_json[256];
	std::snprintf(
	        host_json, sizeof host_json,
	        R"({"ssHost":"127.0.0.1","ssPort":%u,"stunHost4":"127.0.0.1","stunHost6":"::1","stunPort":%u})",
	        service.port(), service.stun_port());
	Tovrin *host = nullptr;
	ASSERT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &kNoUpnp, host_json, &host));
	TovrinHostConfig host_config;
	config_host_defaults(&host_config);
	ASSERT_EQ(TOVRIN_OK, TovrinHostStart(host, TOVRIN_HOST_MODE_GAME, &host_config, "sess-alice"));
	ASSERT_TRUE(wait_until([&] { return tovrin_service_hosts(service.get()) == 1; }, 20000));
	auto media = std::make_unique<HostMedia>(host);

	// The client as the application makes it: the instance JSON from the settings.
	tovrin_test::AppFixture app;
	Settings &settings = *app.ctx->settings;
	std::snprintf(settings.ws_host, sizeof settings.ws_host, "127.0.0.1");
	settings.ws_port = service.port();
	std::snprintf(settings.stun_host, sizeof settings.stun_host, "127.0.0.1");
	settings.stun_port = stun_server_port(stun);
	settings.client.video[0].decoderIndex = 0; // software: pictures with pixels
	char json[1024];
	ASSERT_TRUE(config_instance_json(&settings, json, sizeof json));
	ASSERT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &settings.instance, json, &app.ctx->tovrin));
	*app.ctx->saved = settings;

	ViewHandle view = app.view();
	view_drain_events(&view); // makes the view's state
	ViewState *state = app.ctx->views[0].state;
	ASSERT_NE(state, nullptr);
	std::snprintf(state->session_id, sizeof state->session_id, "sess-bob");
	const Settings copy = settings;
	ASSERT_EQ(0, client_connect(state, app.ctx->tovrin, &copy, "alice-host", "Demo host", nullptr,
	                            app_action, &view));
	// The effective settings keep the name of the connection, not its peer.
	EXPECT_STREQ(app.ctx->settings->peer_id, "");
	EXPECT_STREQ(app.ctx->settings->connection_name, "Demo host");

	MainLoopTurn turn{app.ctx};
	HostInbox inbox;
	ASSERT_TRUE(wait_until(
	        [&] {
		        turn();
		        view_drain_events(&view);
		        return state->connected == 1 || state->notice.kind != NOTICE_NONE;
	        },
	        30000));
	ASSERT_EQ(state->notice.kind, NOTICE_NONE) << state->notice.code;
	EXPECT_EQ(state->leave_menus, 1);
	EXPECT_GT(stun_server_answered(stun), 0u) << "the client asked the STUN server of its settings";

	// Connected, the view asked the host for its configuration and outputs; the host answers the
	// first and talks to its guest.
	ASSERT_TRUE(wait_until(
	        [&] {
		        inbox.poll(host);
		        return inbox.has(9) && inbox.has(10);
	        },
	        10000));
	TovrinHostConfig answer;
	config_host_defaults(&answer);
	std::snprintf(answer.name, sizeof answer.name, "PatternBox");
	answer.video[0].encoderFPS = 30;
	char *answer_json = host_config_to_json(&answer);
	ASSERT_NE(answer_json, nullptr);
	EXPECT_EQ(TOVRIN_OK, TovrinHostSendUserData(host, inbox.guest, 11, answer_json));
	VYR_Free(answer_json);
	EXPECT_EQ(TOVRIN_OK, TovrinHostSendUserData(host, inbox.guest, 0, "!hello"));
	EXPECT_TRUE(wait_until(
	        [&] {
		        turn();
		        view_drain_events(&view);
		        return std::strcmp(app.ctx->views[0].host_config.name, "PatternBox") == 0 &&
		               state->chat_new == 1;
	        },
	        10000));
	EXPECT_EQ(app.ctx->views[0].host_config.video[0].encoderFPS, 30);
	EXPECT_EQ(state->chat[0].kind, CHAT_BANG);
	EXPECT_STREQ(state->chat[0].text, "hello");

	// Pictures of the pattern's size and the tone's samples arrive.
	struct Seen {
		int pictures = 0, width = 0, height = 0;
		uint32_t samples = 0;
		int32_t peak = 0;
	} seen;
	auto on_frame = [](const TovrinFrame *frame, const uint8_t *, void *opaque) {
		auto *s = static_cast<Seen *>(opaque);
		s->pictures++;
		s->width = frame->width;
		s->height = frame->height;
	};
	auto on_audio = [](const int16_t *pcm, uint32_t frames, void *opaque) {
		auto *s = static_cast<Seen *>(opaque);
		s->samples += frames;
		for (uint32_t i = 0; i < frames * 2; i++)
			s->peak = std::max(s->peak, std::abs(static_cast<int32_t>(pcm[i])));
	};
	EXPECT_TRUE(wait_until(
	        [&] {
		        TovrinClientPollFrame(app.ctx->tovrin, 0, on_frame, &seen, 10);
		        TovrinClientPollAudio(app.ctx->tovrin, on_audio, 10, &seen);
		        return seen.pictures >= 10 && seen.samples >= 48000 / 2;
	        },
	        30000))
	        << seen.pictures << " pictures, " << seen.samples << " samples";
	EXPECT_EQ(seen.width, static_cast<int>(kWidth));
	EXPECT_EQ(seen.height, static_cast<int>(kHeight));
	EXPECT_GT(seen.peak, 2000) << "the tone, not silence";

	// The user ends the connection: the view leaves the session without an error notice, and the
	// host sees its guest go.
	SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
	TovrinClientDisconnect(app.ctx->tovrin);
	ASSERT_TRUE(wait_until(
	        [&] {
		        turn();
		        view_drain_events(&view);
		        return state->connected == 0;
	        },
	        10000));
	EXPECT_EQ(state->notice.kind, NOTICE_NONE);
	SDL_Event events[16];
	const int count = SDL_PeepEvents(events, 16, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
	int screensaver_on = 0;
	for (int i = 0; i < count; i++)
		if (events[i].type == SDL_USEREVENT && events[i].user.code == USER_SCREENSAVER &&
		    events[i].user.data1)
			screensaver_on++;
	EXPECT_EQ(screensaver_on, 1) << "the end enables the screensaver again";
	EXPECT_TRUE(wait_until(
	        [&] {
		        inbox.poll(host);
		        return inbox.state == TOVRIN_GUEST_DISCONNECTED;
	        },
	        20000))
	        << inbox.state;

	TovrinDestroy(&app.ctx->tovrin);
	media.reset();
	TovrinHostStop(host);
	TovrinDestroy(&host);
	stun_server_stop(&stun);
	unsetenv("TOVRIN_EXTRA_CA_FILE");
	SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

} // namespace
