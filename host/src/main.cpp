// tovrin-host: shares a test pattern and a tone, or a real X display and a WAV file, through the
// SDK's host side, signed in to the self-hosted service. Guests are admitted by the host mode or
// by commands on standard input; their keyboard and mouse reach the display through XTest.
//
// Threads: main waits for SIGINT/SIGTERM or "quit"; one thread submits pictures, one sound
// (with --pulse read from PulseAudio, whose clock then paces it), one reads standard input, and
// one takes the SDK's events and guests' input and runs the commands, so that a command about a
// guest follows the event that announced it. Each X connection belongs to one thread.
#include "commands.h"
#include "log.h"
#include "media.h"
#include "options.h"
#include "pulse.h"
#include "seed.h"
#include "x11.h"

#include "tovrin.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <vyr/json.h>
#include <vyr/memory.h>

using namespace tovrin_host;

namespace
{

constexpr uint32_t kAudioChunkMs = 10;
constexpr uint32_t kPollMs = 20;

struct App {
	Options options;
	Tovrin *tovrin = nullptr;
	std::atomic<bool> stop{false};
	std::atomic<int> exit_code{0};
	// Where the guests last put the pointer on the test pattern; -1 before any motion.
	std::atomic<int32_t> pointer_x{-1}, pointer_y{-1};
	X11Capture capture;
	X11Input input;
	std::mutex commands_lock;
	std::deque<Command> commands; // from standard input, run by the session thread
};

// Sleeps until the deadline (monotonic), then moves it on by the period; a deadline that fell
// behind by more than a period restarts from now rather than bursting to catch up.
void pace(timespec *deadline, uint64_t period_ns)
{
	clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, deadline, nullptr);
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC, &now);
	auto ns = [](const timespec &t) {
		return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + t.tv_nsec;
	};
	uint64_t next = ns(*deadline) + period_ns;
	if (next + period_ns < ns(now)) next = ns(now) + period_ns;
	deadline->tv_sec = static_cast<time_t>(next / 1000000000ull);
	deadline->tv_nsec = static_cast<long>(next % 1000000000ull);
}

bool anyone_connected(Tovrin *tovrin)
{
	TovrinHostStatus status;
	TovrinHostGetStatus(tovrin, &status);
	return status.numGuests > 0;
}

void log_failure(const char *what, TovrinStatus status, TovrinStatus *last)
{
	if (status == *last) return;
	*last = status;
	if (status != TOVRIN_OK) host_log("%s: %s", what, TovrinStatusName(status));
}

// A small arrow for the test pattern's pointer.
void pattern_cursor(TovrinCursor *cursor, std::vector<uint8_t> *image)
{
	constexpr uint16_t kSide = 12;
	image->assign(kSide * kSide * 4, 0);
	for (uint16_t y = 0; y < kSide; y++)
		for (uint16_t x = 0; x <= y && x < kSide; x++) {
			uint8_t *p = &(*image)[(y * kSide + x) * 4];
			const bool edge = x == 0 || x == y || y == kSide - 1;
			p[0] = p[1] = p[2] = edge ? 0 : 255;
			p[3] = 255;
		}
	*cursor = TovrinCursor{};
	cursor->imageSize = static_cast<uint32_t>(image->size());
	cursor->width = cursor->height = kSide;
	cursor->flags = 1 | 2; // position valid, image follows
}

void video_thread(App *app)
{
	const Options &o = app->options;
	const bool desktop = !o.display.empty();
	const uint32_t width = desktop ? app->capture.width() : o.width;
	const uint32_t height = desktop ? app->capture.height() : o.height;
	std::vector<uint8_t> rgba(desktop ? 0 : static_cast<size_t>(width) * height * 4);
	TovrinCursor cursor{};
	std::vector<uint8_t> cursor_image;
	if (!desktop) pattern_cursor(&cursor, &cursor_image);
	int32_t cursor_x = -1, cursor_y = -1;
	TovrinStatus last = TOVRIN_OK;
	uint32_t n = 0;
	timespec deadline{};
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	const uint64_t period = 1000000000ull / o.fps;
	while (!app->stop.load()) {
		pace(&deadline, period);
		if (!anyone_connected(app->tovrin)) continue;
		TovrinStatus r;
		if (desktop) {
			const uint8_t *pixels = nullptr;
			uint32_t stride = 0;
			if (!app->capture.grab(&pixels, &stride)) {
				log_failure("taking a picture of the display", TOVRIN_UNSUPPORTED, &last);
				continue;
			}
			r = TovrinHostSubmitFrame(app->tovrin, 0, TOVRIN_PIXEL_BGRA, width, height, stride,
			                          pixels);
			bool changed = false;
			if (app->capture.cursor(&cursor, &cursor_image, &changed) && changed)
				TovrinHostSubmitCursor(app->tovrin, 0, &cursor, cursor_image.data());
		} else {
			const int32_t px = app->pointer_x.load(), py = app->pointer_y.load();
			draw_pattern(rgba.data(), width, height, n, px, py);
			r = TovrinHostSubmitFrame(app->tovrin, 0, TOVRIN_PIXEL_RGBA, width, height, width * 4,
			                          rgba.data());
			if (px >= 0 && (px != cursor_x || py != cursor_y)) {
				cursor_x = px;
				cursor_y = py;
				cursor.x = static_cast<uint16_t>(px);
				cursor.y = static_cast<uint16_t>(py);
				TovrinHostSubmitCursor(app->tovrin, 0, &cursor, cursor_image.data());
			}
		}
		log_failure("submitting a picture", r, &last);
		n++;
	}
}

constexpr uint64_t kPulseRetryNs = 5000000000ull;

uint64_t monotonic_ns()
{
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// Sound from PulseAudio. Without a server (or after the stream broke) the guests get silence and
// the server is asked again every few seconds; each change is logged once.
void pulse_thread(App *app)
{
	const std::string &source = app->options.pulse_source;
	const char *name = source.empty() ? PulseCapture::default_source() : source.c_str();
	PulseCapture pulse;
	std::vector<int16_t> chunk(48000 / 1000 * kAudioChunkMs * 2);
	TovrinStatus last = TOVRIN_OK;
	uint64_t next_try = 0;
	bool said_silence = false;
	timespec deadline{};
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	while (!app->stop.load()) {
		const auto frames = static_cast<uint32_t>(chunk.size() / 2);
		std::string error;
		if (!pulse.is_open() && monotonic_ns() >= next_try) {
			if (pulse.open(source, &error)) {
				host_log("sound from PulseAudio source %s", name);
				said_silence = false;
			} else {
				if (!said_silence)
					host_log("no PulseAudio sound (%s: %s): sending silence", name,
					         error.c_str());
				said_silence = true;
				next_try = monotonic_ns() + kPulseRetryNs;
			}
		}
		if (pulse.is_open()) {
			// Read even while nobody listens, so that no old sound waits in the server.
			if (!pulse.read(chunk.data(), frames, &error)) {
				host_log("the PulseAudio stream ended (%s): sending silence", error.c_str());
				said_silence = true;
				next_try = monotonic_ns() + kPulseRetryNs;
				continue;
			}
			clock_gettime(CLOCK_MONOTONIC, &deadline);
		} else {
			std::fill(chunk.begin(), chunk.end(), 0);
			pace(&deadline, kAudioChunkMs * 1000000ull);
		}
		if (!anyone_connected(app->tovrin)) continue;
		log_failure(
		        "submitting sound",
		        TovrinHostSubmitAudio(app->tovrin, TOVRIN_SAMPLE_S16, 48000, chunk.data(), frames),
		        &last);
	}
}

void audio_thread(App *app, const Sound *sound)
{
	Tone tone;
	std::vector<int16_t> chunk(48000 / 1000 * kAudioChunkMs * 2);
	size_t position = 0;
	// Rates that 10 ms do not divide (22050 Hz) alternate chunk sizes so that none is lost.
	uint64_t chunks = 0;
	const uint32_t most_frames = sound ? (sound->rate * kAudioChunkMs + 999) / 1000 : 0;
	std::vector<uint8_t> looped(sound ? static_cast<size_t>(most_frames) * sound->frame_bytes() : 0);
	TovrinStatus last = TOVRIN_OK;
	timespec deadline{};
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	while (!app->stop.load()) {
		pace(&deadline, kAudioChunkMs * 1000000ull);
		// Sound submitted while nobody listens would only wait in the SDK's buffer and arrive late.
		if (!anyone_connected(app->tovrin)) continue;
		TovrinStatus r;
		if (sound) {
			const auto frames =
			        static_cast<uint32_t>(sound->rate * kAudioChunkMs * (chunks + 1) / 1000 -
			                              sound->rate * kAudioChunkMs * chunks / 1000);
			chunks++;
			for (uint32_t i = 0; i < frames;
			     i++, position = (position + 1) % sound->frame_count())
				memcpy(&looped[i * sound->frame_bytes()],
				       &sound->frames[position * sound->frame_bytes()], sound->frame_bytes());
			r = TovrinHostSubmitAudio(app->tovrin,
			                          sound->is_float ? TOVRIN_SAMPLE_FLOAT : TOVRIN_SAMPLE_S16,
			                          sound->rate, looped.data(), frames);
		} else {
			const auto frames = static_cast<uint32_t>(chunk.size() / 2);
			tone.fill(chunk.data(), frames);
			r = TovrinHostSubmitAudio(app->tovrin, TOVRIN_SAMPLE_S16, 48000, chunk.data(),
			                          frames);
		}
		log_failure("submitting sound", r, &last);
	}
}

const char *guest_name(const TovrinGuest &g)
{
	return g.name[0] ? g.name : "?";
}

void handle_event(App *app, const TovrinHostEvent &e)
{
	const TovrinGuest &g = e.guest;
	const auto status = static_cast<TovrinStatus>(e.value);
	switch (e.type) {
	case TOVRIN_HOST_EVENT_GUEST_STATE:
		if (g.state == TOVRIN_GUEST_WAITING) {
			host_log("guest %u (%s, user %u) asks to join: answer 'allow %u' or 'deny %u'", g.id,
			         guest_name(g), g.userID, g.id, g.id);
		} else if (g.state == TOVRIN_GUEST_CONNECTED) {
			host_log("guest %u (%s) joined: gamepad=%u keyboard=%u mouse=%u", g.id, guest_name(g),
			         g.perms.gamepad, g.perms.keyboard, g.perms.mouse);
		} else if (g.state == TOVRIN_GUEST_DISCONNECTED) {
			host_log("guest %u (%s) left: %s", g.id, guest_name(g), TovrinStatusName(status));
			if (!app->options.display.empty()) app->input.release(g.id);
		} else if (g.state == TOVRIN_GUEST_PATH_ENDED) {
			host_log("guest %u (%s) could not connect: %s", g.id, guest_name(g),
			         TovrinStatusName(status));
		}
		break;
	case TOVRIN_HOST_EVENT_USER_DATA: {
		auto *text = static_cast<char *>(TovrinGetBuffer(app->tovrin, e.key));
		host_log("guest %u (%s) sent message %d: %s", g.id, guest_name(g), e.value, text ? text : "");
		TovrinFree(text);
		break;
	}
	case TOVRIN_HOST_EVENT_SESSION_REFUSED:
		host_log("the service refused this session; stopping");
		app->exit_code = 1;
		app->stop = true;
		break;
	default:
		break;
	}
}

// The test pattern has no pointer of its own: motion moves the cross drawn into it.
void move_pattern_pointer(App *app, const TovrinMessage &m)
{
	if (m.type != TOVRIN_MSG_MOUSE_MOTION) return;
	int32_t x = m.mouseMotion.x, y = m.mouseMotion.y;
	if (m.mouseMotion.relative) {
		x += std::max(0, app->pointer_x.load());
		y += std::max(0, app->pointer_y.load());
	}
	app->pointer_x = std::clamp(x, 0, static_cast<int32_t>(app->options.width) - 1);
	app->pointer_y = std::clamp(y, 0, static_cast<int32_t>(app->options.height) - 1);
}

void run_command(App *app, const Command &c);

// Keys, buttons and wheel turns are logged; motion would drown the log.
void log_input(const TovrinGuest &g, const TovrinMessage &m)
{
	switch (m.type) {
	case TOVRIN_MSG_KEYBOARD:
		host_log("guest %u (%s) key %d %s", g.id, guest_name(g), m.keyboard.code,
		         m.keyboard.pressed ? "down" : "up");
		break;
	case TOVRIN_MSG_MOUSE_BUTTON:
		host_log("guest %u (%s) button %d %s", g.id, guest_name(g), m.mouseButton.button,
		         m.mouseButton.pressed ? "down" : "up");
		break;
	case TOVRIN_MSG_MOUSE_WHEEL:
		host_log("guest %u (%s) wheel %d %d", g.id, guest_name(g), m.mouseWheel.x, m.mouseWheel.y);
		break;
	default:
		break;
	}
}

void session_thread(App *app)
{
	const bool desktop = !app->options.display.empty();
	while (!app->stop.load()) {
		TovrinHostEvent event;
		while (TovrinHostPollEvents(app->tovrin, 0, &event))
			handle_event(app, event);
		std::deque<Command> commands;
		{
			std::lock_guard<std::mutex> guard(app->commands_lock);
			commands.swap(app->commands);
		}
		for (const Command &c : commands)
			run_command(app, c);
		TovrinGuest guest;
		TovrinMessage msg;
		if (!TovrinHostPollInput(app->tovrin, kPollMs, &guest, &msg)) continue;
		// The guest's admission may have been queued while this waited: log it first.
		while (TovrinHostPollEvents(app->tovrin, 0, &event))
			handle_event(app, event);
		log_input(guest, msg);
		// The SDK hands over only what the guest's permissions allow.
		if (desktop) {
			app->input.apply(guest.id, msg);
		} else {
			move_pattern_pointer(app, msg);
		}
	}
}

bool guest_waiting(Tovrin *tovrin, uint32_t id)
{
	TovrinGuest *list = nullptr;
	const uint32_t count = TovrinHostGetGuests(tovrin, TOVRIN_GUEST_WAITING, &list);
	bool found = false;
	for (uint32_t i = 0; i < count; i++)
		found = found || (list[i].id == id && list[i].state == TOVRIN_GUEST_WAITING);
	TovrinFree(list);
	return found;
}

void list_guests(Tovrin *tovrin)
{
	TovrinGuest *list = nullptr;
	const uint32_t count =
	        TovrinHostGetGuests(tovrin, TOVRIN_GUEST_CONNECTED | TOVRIN_GUEST_WAITING, &list);
	host_log("%u guest(s)", count);
	for (uint32_t i = 0; i < count; i++) {
		const TovrinGuest &g = list[i];
		const char *state = g.state == TOVRIN_GUEST_WAITING    ? "waiting"
		                    : g.state == TOVRIN_GUEST_APPROVED ? "connecting"
		                                                       : "connected";
		host_log("  guest %u (%s, user %u%s) %s gamepad=%u keyboard=%u mouse=%u", g.id, guest_name(g),
		         g.userID, g.owner ? ", owner" : "", state, g.perms.gamepad, g.perms.keyboard,
		         g.perms.mouse);
	}
	TovrinFree(list);
}

void run_command(App *app, const Command &c)
{
	Tovrin *t = app->tovrin;
	TovrinStatus r = TOVRIN_OK;
	switch (c.kind) {
	case CommandKind::None:
		return;
	case CommandKind::Invalid:
		host_log("%s", c.error.c_str());
		return;
	case CommandKind::Help:
		host_log("commands: allow ID, deny ID, kick ID, perms ID GAMEPAD KEYBOARD MOUSE, guests, "
		         "quit");
		return;
	case CommandKind::Quit:
		host_log("quit");
		app->stop = true;
		return;
	case CommandKind::Guests:
		list_guests(t);
		return;
	case CommandKind::Allow:
	case CommandKind::Deny:
		// The SDK answers 0 for an id without an offer too; say so rather than claim success.
		if (!guest_waiting(t, c.guest)) {
			host_log("no guest %u is waiting", c.guest);
			return;
		}
		r = TovrinHostAllowGuest(t, c.guest, c.kind == CommandKind::Allow);
		if (r == TOVRIN_OK)
			host_log("guest %u %s", c.guest, c.kind == CommandKind::Allow ? "allowed" : "denied");
		break;
	case CommandKind::Kick:
		r = TovrinHostKickGuest(t, c.guest);
		if (r == TOVRIN_OK) host_log("guest %u kicked", c.guest);
		break;
	case CommandKind::Perms:
		r = TovrinHostSetPermissions(t, c.guest, &c.perms);
		if (r == TOVRIN_OK)
			host_log("guest %u permissions: gamepad=%u keyboard=%u mouse=%u", c.guest,
			         c.perms.gamepad, c.perms.keyboard, c.perms.mouse);
		break;
	}
	if (r != TOVRIN_OK) host_log("guest %u: %s", c.guest, TovrinStatusName(r));
}

void stdin_thread(App *app)
{
	std::string pending;
	while (!app->stop.load()) {
		pollfd p{0, POLLIN, 0};
		const int ready = poll(&p, 1, 100);
		if (ready < 0 && errno == EINTR) continue;
		if (ready <= 0) continue;
		char buffer[512];
		const ssize_t n = read(0, buffer, sizeof buffer);
		if (n <= 0) return; // end of input: keep hosting, driven by signals alone
		pending.append(buffer, static_cast<size_t>(n));
		for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
			Command c = parse_command(pending.substr(0, end));
			if (c.kind != CommandKind::None) {
				std::lock_guard<std::mutex> guard(app->commands_lock);
				app->commands.push_back(std::move(c));
			}
			pending.erase(0, end + 1);
		}
		if (pending.size() > 4096) pending.clear(); // a line that long is no command
	}
}

// The IPv4 (and IPv6) address text of a host name, for the STUN server beside the service.
std::string address_of(const std::string &host, int family)
{
	addrinfo hints{};
	hints.ai_family = family;
	hints.ai_socktype = SOCK_DGRAM;
	addrinfo *found = nullptr;
	if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return "";
	char text[INET6_ADDRSTRLEN] = "";
	const void *address = family == AF_INET
	                              ? static_cast<const void *>(
	                                        &reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr)
	                              : static_cast<const void *>(
	                                        &reinterpret_cast<sockaddr_in6 *>(found->ai_addr)->sin6_addr);
	inet_ntop(family, address, text, sizeof text);
	freeaddrinfo(found);
	return text;
}

std::string instance_json(const Options &o)
{
	std::string stun4 = o.stun_host.empty() ? address_of(o.service_host, AF_INET) : o.stun_host;
	std::string stun6 = o.stun_host.empty() ? address_of(o.service_host, AF_INET6) : "";
	// A service on this machine answers STUN on both loopbacks.
	if (stun6.empty() && stun4.rfind("127.", 0) == 0) stun6 = "::1";
	VYR_JSON *root = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(root, "ssHost", VYR_JSONCreateString(o.service_host.c_str()));
	VYR_JSONObjSetItem(root, "ssPort", VYR_JSONCreateInt(o.service_port));
	VYR_JSONObjSetItem(root, "ssInsecure", VYR_JSONCreateBool(o.insecure));
	if (!stun4.empty()) VYR_JSONObjSetItem(root, "stunHost4", VYR_JSONCreateString(stun4.c_str()));
	if (!stun6.empty()) VYR_JSONObjSetItem(root, "stunHost6", VYR_JSONCreateString(stun6.c_str()));
	VYR_JSONObjSetItem(root, "stunPort", VYR_JSONCreateInt(o.stun_port));
	char *text = VYR_JSONSerialize(root);
	std::string json = text ? text : "{}";
	VYR_Free(text);
	VYR_JSONDestroy(&root);
	return json;
}

void host_config(const Options &o, uint32_t width, uint32_t height, TovrinHostConfig *cfg)
{
	*cfg = TovrinHostConfig{};
	for (TovrinHostVideoConfig &v : cfg->video) {
		v.encoderMaxBitrate = 10;
		snprintf(v.output, sizeof v.output, "none");
	}
	cfg->video[0].resolutionX = static_cast<int32_t>(width);
	cfg->video[0].resolutionY = static_cast<int32_t>(height);
	cfg->video[0].encoderFPS = static_cast<int32_t>(o.fps);
	cfg->video[0].encoderMaxBitrate = o.bitrate_mbps;
	snprintf(cfg->video[0].output, sizeof cfg->video[0].output, "%s",
	         o.display.empty() ? "pattern" : o.display.c_str());
	cfg->gamepadType = 1;
	cfg->adminMute = 1;
	cfg->maxGuests = o.max_guests;
	snprintf(cfg->name, sizeof cfg->name, "%s", o.name.c_str());
}

} // namespace

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	App app;
	Options &o = app.options;
	std::string error;
	if (!parse_options(argc, argv, &o, &error)) {
		fprintf(stderr, "tovrin-host: %s\n%s", error.c_str(), usage_text());
		return 2;
	}
	if (o.help) {
		fputs(usage_text(), stdout);
		return 0;
	}
	std::string session = o.session;
	if (session.empty() && !session_from_seed(o.seed, o.user, o.state, &session, &error)) {
		fprintf(stderr, "tovrin-host: %s\n", error.c_str());
		return 1;
	}
	Sound sound;
	if (!o.wav.empty() && !read_wav(o.wav, &sound, &error)) {
		fprintf(stderr, "tovrin-host: %s\n", error.c_str());
		return 1;
	}
	if (!o.display.empty() &&
	    (!app.capture.open(o.display, &error) || !app.input.open(o.display, &error))) {
		fprintf(stderr, "tovrin-host: %s\n", error.c_str());
		return 1;
	}
	if (!o.ca.empty()) setenv("TOVRIN_EXTRA_CA_FILE", o.ca.c_str(), 1);

	// Blocked before any thread exists, so that only the main thread takes the stop signals.
	signal(SIGPIPE, SIG_IGN);
	sigset_t stop_signals;
	sigemptyset(&stop_signals);
	sigaddset(&stop_signals, SIGINT);
	sigaddset(&stop_signals, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

	host_log_sdk(o.verbose);
	const TovrinConfig config{0, 0, 0};
	const std::string json = instance_json(o);
	TovrinStatus r = TovrinInit(TovrinVersion(), &config, json.c_str(), &app.tovrin);
	if (r != TOVRIN_OK) {
		host_log("the SDK did not start: %s", TovrinStatusName(r));
		return 1;
	}
	const bool desktop = !o.display.empty();
	const uint32_t width = desktop ? app.capture.width() : o.width;
	const uint32_t height = desktop ? app.capture.height() : o.height;
	TovrinHostConfig cfg;
	host_config(o, width, height, &cfg);
	// The game mode admits every guest the service lets through; any other mode but the refused
	// desktop mode leaves each offer to this program.
	const bool ask = effective_approve(o) == Approve::Ask;
	const int32_t mode = ask ? 0 : TOVRIN_HOST_MODE_GAME;
	r = TovrinHostStart(app.tovrin, mode, &cfg, session.c_str());
	if (r != TOVRIN_OK) {
		host_log("hosting did not start: %s", TovrinStatusName(r));
		TovrinDestroy(&app.tovrin);
		return 1;
	}
	host_log("sharing %s (%ux%u at %u fps, sound: %s) through %s:%u; guests %s",
	         desktop ? o.display.c_str() : "the test pattern", width, height, o.fps,
	         o.pulse         ? "PulseAudio"
	         : o.wav.empty() ? (desktop ? "none" : "tone")
	                         : o.wav.c_str(),
	         o.service_host.c_str(), o.service_port, ask ? "are asked for" : "join at once");

	std::thread video(video_thread, &app);
	std::thread audio;
	if (o.pulse)
		audio = std::thread(pulse_thread, &app);
	else if (!desktop || !o.wav.empty())
		audio = std::thread(audio_thread, &app, o.wav.empty() ? nullptr : &sound);
	std::thread events(session_thread, &app);
	std::thread commands(stdin_thread, &app);

	while (!app.stop.load()) {
		const timespec wait{0, 100 * 1000000};
		const int received = sigtimedwait(&stop_signals, nullptr, &wait);
		if (received == SIGINT || received == SIGTERM) {
			host_log("%s: stopping", received == SIGINT ? "SIGINT" : "SIGTERM");
			app.stop = true;
		}
	}
	video.join();
	if (audio.joinable()) audio.join();
	events.join();
	commands.join();
	TovrinHostStop(app.tovrin);
	TovrinDestroy(&app.tovrin);
	TovrinSetLogCallback(nullptr, nullptr);
	host_log("stopped");
	return app.exit_code.load();
}
