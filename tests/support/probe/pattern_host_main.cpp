// tovrin-probe-host: a host on the SDK's host side for the end-to-end runs. Shares a moving test
// pattern (H.264 through TovrinHostSubmitFrame) and a tone, and prints one line per guest event,
// input message and user data, so that a test can follow what reached the host.
#include "probe.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tovrin.h>
#include <vector>

namespace
{

// Written only by on_signal and checked once per pass of the main loop, which then leaves the loop
// and stops the host in order.
volatile sig_atomic_t g_stop = 0;

// Installed for SIGINT and SIGTERM; it only sets the flag, so the run still ends with the last
// event drain, TovrinHostStop and TovrinDestroy.
void on_signal(int)
{
	g_stop = 1;
}

// TOVRIN_PROBE_LOG set: the SDK's log on standard error.
void log_line(char level, const char *message, void *)
{
	fprintf(stderr, "host [%c] %s\n", level, message);
}

// Printed when an option is unknown, lacks its value or is out of range; main then returns 2.
void usage()
{
	fprintf(stderr,
	        "usage: tovrin-probe-host --service HOST:PORT (--insecure | --ca FILE) --session ID\n"
	        "                         [--stun-port N] [--seconds N] [--width W --height H] [--fps N]\n"
	        "Shares a test pattern and a tone until the time is up or a signal comes.\n");
}

// Vertical bars that move one step a picture, so that every picture differs from the last.
void draw(std::vector<uint8_t> *rgba, uint32_t width, uint32_t height, uint32_t frame)
{
	static const uint8_t kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
	                                    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
	for (uint32_t y = 0; y < height; y++)
		for (uint32_t x = 0; x < width; x++) {
			// The bar index shifts four pixels per picture and wraps with the modulo; for width
			// 320, x 0 lies in bar 0 at frame 0 and in bar 1 at frame 10, since (0 + 40) * 8 / 320
			// = 1.
			const uint8_t *c = kBars[((x + frame * 4) * 8 / width) % 8];
			// Four bytes per pixel and rows of width * 4 bytes, the same stride passed to
			// TovrinHostSubmitFrame.
			uint8_t *p = rgba->data() + (static_cast<size_t>(y) * width + x) * 4;
			p[0] = c[0];
			p[1] = c[1];
			p[2] = c[2];
			p[3] = 255;
		}
}

// Drains both queues without waiting (timeout 0), so a pass of the main loop never stalls here.
void print_events(Tovrin *tovrin)
{
	TovrinHostEvent event;
	while (TovrinHostPollEvents(tovrin, 0, &event)) {
		if (event.type == TOVRIN_HOST_EVENT_GUEST_STATE) {
			printf("host: guest %u %s state %u value %d\n", event.guest.id, event.guest.name,
			       event.guest.state, event.value);
		} else if (event.type == TOVRIN_HOST_EVENT_USER_DATA) {
			// The buffer named by the event's key is printed and then released with TovrinFree; a
			// null buffer prints as empty text.
			char *text = static_cast<char *>(TovrinGetBuffer(tovrin, event.key));
			printf("host: user_data guest %u id %d text %s\n", event.guest.id, event.value,
			       text ? text : "");
			TovrinFree(text);
		} else {
			printf("host: event type %d\n", event.type);
		}
	}
	TovrinGuest guest;
	TovrinMessage msg;
	// The three words come from message_fields, so an unknown message type prints -1 -1 -1.
	while (TovrinHostPollInput(tovrin, 0, &guest, &msg)) {
		int32_t words[3];
		tovrin_probe::message_fields(msg, words);
		printf("host: input guest %u type %d words %d %d %d\n", guest.id, msg.type, words[0],
		       words[1], words[2]);
	}
}

} // namespace

int main(int argc, char **argv)
{
	tovrin_probe::ServiceAddress service;
	std::string session;
	double seconds = 0;
	uint32_t width = 320, height = 180, fps = 30;
	bool bad = false;
	// Service options are consumed by parse_service_option; every other option takes the next
	// argument as its value, so an option given last sets bad.
	for (int i = 1; i < argc && !bad; i++) {
		if (tovrin_probe::parse_service_option(argc, argv, &i, &service, &bad)) continue;
		const char *arg = argv[i];
		const char *value = i + 1 < argc ? argv[++i] : nullptr;
		if (!value)
			bad = true;
		else if (!strcmp(arg, "--session"))
			session = value;
		else if (!strcmp(arg, "--seconds"))
			seconds = atof(value);
		else if (!strcmp(arg, "--width"))
			width = static_cast<uint32_t>(atoi(value));
		else if (!strcmp(arg, "--height"))
			height = static_cast<uint32_t>(atoi(value));
		else if (!strcmp(arg, "--fps"))
			fps = static_cast<uint32_t>(atoi(value));
		else
			bad = true;
	}
	// A secure connection needs --ca. Bad usage returns 2, while an SDK failure below returns 1.
	if (bad || service.port == 0 || session.empty() || width < 16 || height < 16 || width > 1920 ||
	    height > 1080 || fps < 1 || fps > 120 || (!service.insecure && service.ca.empty())) {
		usage();
		return 2;
	}
	if (getenv("TOVRIN_PROBE_LOG")) TovrinSetLogCallback(log_line, nullptr);
	// The CA file reaches the SDK through the environment, so it is set before TovrinInit.
	if (!service.ca.empty()) setenv("TOVRIN_EXTRA_CA_FILE", service.ca.c_str(), 1);
	// With SIGPIPE ignored, writing to a closed socket or pipe gives an error instead of ending
	// the process.
	signal(SIGPIPE, SIG_IGN);
	signal(SIGINT, on_signal);
	signal(SIGTERM, on_signal);
	// Line buffering lets a test reading through a pipe see each line as soon as it is printed.
	setvbuf(stdout, nullptr, _IOLBF, 0);

	const TovrinConfig config{0, 0, 0};
	Tovrin *tovrin = nullptr;
	const std::string json = tovrin_probe::instance_json(service);
	if (TovrinInit(TovrinVersion(), &config, json.c_str(), &tovrin) != TOVRIN_OK) return 1;
	TovrinHostConfig cfg;
	memset(&cfg, 0, sizeof cfg);
	// Every entry of cfg.video gets the same size, frame rate and bitrate, and the output "none".
	for (TovrinHostVideoConfig &v : cfg.video) {
		v.resolutionX = static_cast<int32_t>(width);
		v.resolutionY = static_cast<int32_t>(height);
		v.encoderFPS = static_cast<int32_t>(fps);
		v.encoderMaxBitrate = 2;
		snprintf(v.output, sizeof v.output, "none");
	}
	cfg.maxGuests = 4;
	snprintf(cfg.name, sizeof cfg.name, "probe pattern");
	TovrinStatus status = TovrinHostStart(tovrin, TOVRIN_HOST_MODE_GAME, &cfg, session.c_str());
	printf("host: start %s\n", TovrinStatusName(status));
	if (status != TOVRIN_OK) {
		TovrinDestroy(&tovrin);
		return 1;
	}

	std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
	constexpr uint32_t kAudioFrames = 480; // 10 ms at 48 kHz
	// Interleaved stereo: two samples per frame, so 960 values per 10 ms chunk.
	std::vector<int16_t> pcm(kAudioFrames * 2);
	const auto begin = std::chrono::steady_clock::now();
	const auto frame_period = std::chrono::duration<double>(1.0 / fps);
	const auto audio_period = std::chrono::milliseconds(10);
	// Both deadlines advance by fixed periods from begin, not from now, so a late pass does not
	// shift later ones; after a stall, passes run back to back until they catch up.
	auto next_frame = begin, next_audio = begin;
	uint32_t frame = 0;
	uint64_t sample = 0;
	while (!g_stop) {
		const auto now = std::chrono::steady_clock::now();
		// seconds 0, the default, runs until a signal.
		if (seconds > 0 && now - begin >= std::chrono::duration<double>(seconds)) break;
		if (now >= next_frame) {
			draw(&rgba, width, height, frame++);
			status = TovrinHostSubmitFrame(tovrin, 0, TOVRIN_PIXEL_RGBA, width, height, width * 4,
			                               rgba.data());
			if (status != TOVRIN_OK) printf("host: frame %s\n", TovrinStatusName(status));
			// The period is converted to the clock's own duration; at 30 fps it is about 33.3 ms.
			next_frame +=
			        std::chrono::duration_cast<std::chrono::steady_clock::duration>(frame_period);
		}
		if (now >= next_audio) {
			// 440 Hz on the left, 660 Hz on the right.
			for (uint32_t i = 0; i < kAudioFrames; i++, sample++) {
				// sample keeps counting across chunks, so the tone continues without a phase jump
				// from one chunk to the next.
				const double t = static_cast<double>(sample) / 48000.0;
				pcm[2 * i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
				pcm[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 660 * t));
			}
			TovrinHostSubmitAudio(tovrin, TOVRIN_SAMPLE_S16, 48000, pcm.data(), kAudioFrames);
			next_audio += audio_period;
		}
		print_events(tovrin);
		// Sleeps to the earlier deadline, so events are polled at least every 10 ms.
		std::this_thread::sleep_until(std::min(next_frame, next_audio));
	}
	// A last drain prints what arrived during the final pass, before the host stops.
	print_events(tovrin);
	TovrinHostStop(tovrin);
	TovrinDestroy(&tovrin);
	printf("host: stopped\n");
	return 0;
}
