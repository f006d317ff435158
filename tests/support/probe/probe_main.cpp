// tovrin-probe: a headless client on the SDK. Signs in with a session, connects to a host, sends
// scripted input, and writes what it receives to files (stream 0's H.264, the audio channel's
// bytes, one line per event). Exit status 0 when the connection came up, the host admitted the
// probe and the connection stayed up.
#include "probe.h"

#include <chrono>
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

// Set by on_signal on SIGINT or SIGTERM and read by both the connect loop and the receive loop, so
// either ends early and the program still disconnects and prints its summary.
volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
	g_stop = 1;
}

// TOVRIN_PROBE_LOG set: the SDK's log on standard error.
void log_line(char level, const char *message, void *)
{
	fprintf(stderr, "probe [%c] %s\n", level, message);
}

void usage()
{
	fprintf(stderr,
	        "usage: tovrin-probe --service HOST:PORT (--insecure | --ca FILE) --session ID --peer "
	        "HOST_PEER_ID\n"
	        "                    [--stun-port N] [--seconds N] [--video FILE] [--audio FILE] [--events "
	        "FILE]\n"
	        "                    [--send-keys CODE,CODE,...] [--send-mouse] [--fmp4 | --raw-audio]\n"
	        "--video: stream 0's H.264 as an Annex B stream; --audio: the audio channel's bytes (fMP4\n"
	        "unless --raw-audio); --events: one line per event.\n"
	        "Start it once the service knows the host: an offer to an unknown host ends with 99.\n");
}

// Decimal codes separated by commas, each 0 to 0xFFFF: "30,31" gives {30, 31} and a trailing comma
// is accepted. "30;31" pushes 30 and then sets *bad at the ';'. "30,,31" and "-5" set *bad at
// once. Empty text gives no codes and leaves *bad alone.
std::vector<int32_t> parse_codes(const char *text, bool *bad)
{
	std::vector<int32_t> codes;
	while (*text) {
		char *end = nullptr;
		long code = strtol(text, &end, 10);
		if (end == text || code < 0 || code > 0xFFFF) {
			*bad = true;
			return codes;
		}
		codes.push_back(static_cast<int32_t>(code));
		text = *end == ',' ? end + 1 : end;
		// A character other than ',' or the end after a number makes the list bad, though that
		// number was already kept.
		if (*end && *end != ',') *bad = true;
		if (*bad) break;
	}
	return codes;
}

} // namespace

int main(int argc, char **argv)
{
	tovrin_probe::ServiceAddress service;
	std::string session, peer, video, audio, events_path;
	std::vector<int32_t> keys;
	bool mouse = false, bad = false;
	// 2 is what --fmp4 selects and the default; --raw-audio selects 0.
	int32_t container = 2;
	double seconds = 5;
	// The shared service options are tried first and advance i past their own value; the loop
	// stops at the first bad argument.
	for (int i = 1; i < argc && !bad; i++) {
		if (tovrin_probe::parse_service_option(argc, argv, &i, &service, &bad)) continue;
		const char *arg = argv[i];
		const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
		if (!strcmp(arg, "--send-mouse")) {
			mouse = true;
		} else if (!strcmp(arg, "--fmp4")) {
			container = 2;
		} else if (!strcmp(arg, "--raw-audio")) {
			container = 0;
		} else if (!value) {
			bad = true;
		} else {
			i++;
			if (!strcmp(arg, "--session"))
				session = value;
			else if (!strcmp(arg, "--peer"))
				peer = value;
			else if (!strcmp(arg, "--video"))
				video = value;
			else if (!strcmp(arg, "--audio"))
				audio = value;
			else if (!strcmp(arg, "--events"))
				events_path = value;
			else if (!strcmp(arg, "--send-keys"))
				keys = parse_codes(value, &bad);
			else if (!strcmp(arg, "--seconds"))
				seconds = atof(value);
			else
				bad = true;
		}
	}
	// Requires a port, a session, a peer and a positive duration, and either --insecure or a CA
	// file.
	if (bad || service.port == 0 || session.empty() || peer.empty() || seconds <= 0 ||
	    (!service.insecure && service.ca.empty())) {
		usage();
		return 2;
	}
	if (getenv("TOVRIN_PROBE_LOG")) TovrinSetLogCallback(log_line, nullptr);
	// Set in the environment before any SDK instance is created.
	if (!service.ca.empty()) setenv("TOVRIN_EXTRA_CA_FILE", service.ca.c_str(), 1);
	// A write to a closed socket then fails with an error instead of killing the probe.
	signal(SIGPIPE, SIG_IGN);
	signal(SIGINT, on_signal);
	signal(SIGTERM, on_signal);
	// Line buffered, so a parent reading the pipe line by line sees each "probe:" line as soon as
	// it is printed.
	setvbuf(stdout, nullptr, _IOLBF, 0);

	FILE *events = nullptr;
	if (!events_path.empty() && !(events = fopen(events_path.c_str(), "w"))) {
		fprintf(stderr, "tovrin-probe: cannot write %s\n", events_path.c_str());
		return 2;
	}
	tovrin_probe::MediaDump dump;
	if (!dump.open(video, audio)) {
		fprintf(stderr, "tovrin-probe: cannot write the media files\n");
		if (events) fclose(events);
		return 2;
	}

	const TovrinConfig config{0, 0, 0};
	Tovrin *tovrin = nullptr;
	const std::string json = tovrin_probe::instance_json(service);
	TovrinStatus status = TovrinInit(TovrinVersion(), &config, json.c_str(), &tovrin);
	if (status != TOVRIN_OK) {
		printf("probe: init failed %s\n", TovrinStatusName(status));
		if (events) fclose(events);
		return 1;
	}
	// The tap must be in place before connecting, or early media would not be dumped.
	dump.install(tovrin);

	TovrinClientConfig cfg;
	memset(&cfg, 0, sizeof cfg);
	cfg.video[0].decoderIndex = 1;
	cfg.video[1].decoderIndex = 1;
	cfg.video[0].resolutionX = 1280;
	cfg.video[0].resolutionY = 720;
	cfg.mediaContainer = container;
	cfg.protocol = TOVRIN_PROTO_DRU;
	printf("probe: connecting to %s\n", peer.c_str());
	const auto begin = std::chrono::steady_clock::now();
	status = TovrinClientConnect(tovrin, &cfg, session.c_str(), peer.c_str());
	// OK only means the attempt started; treating it as connecting makes the loop below ask for
	// its outcome.
	if (status == TOVRIN_OK) status = TOVRIN_CONNECTING;
	// Nothing announces the end of the attempt: its status is asked for.
	while (status == TOVRIN_CONNECTING && !g_stop) {
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
		status = TovrinClientGetStatus(tovrin, nullptr);
	}
	// Stays 1 when the connection failed or a signal cut the attempt short.
	int result = 1;
	if (status == TOVRIN_OK) {
		const auto connected = std::chrono::steady_clock::now();
		printf("probe: connected in %.1f ms\n",
		       std::chrono::duration<double, std::milli>(connected - begin).count());
		// Input counts only once the host has admitted this guest; its guest list says so.
		const bool admitted = tovrin_probe::wait_admitted(tovrin, 5000);
		printf("probe: %s\n", admitted ? "admitted" : "not admitted");
		int32_t sent = tovrin_probe::send_keys(tovrin, keys);
		// The mouse script runs only when every key was sent.
		if (sent == TOVRIN_OK && mouse) sent = tovrin_probe::send_mouse(tovrin);
		if (!keys.empty() || mouse)
			printf("probe: input sent %s\n", TovrinStatusName(static_cast<TovrinStatus>(sent)));
		// The deadline counts from the connection, so connecting time is not part of --seconds.
		const auto end = connected + std::chrono::duration<double>(seconds);
		uint64_t event_count = 0;
		while (!g_stop && std::chrono::steady_clock::now() < end) {
			status = TovrinClientGetStatus(tovrin, nullptr);
			// Any status other than OK ends the loop, and that status decides the result.
			if (status != TOVRIN_OK) break;
			TovrinClientEvent event;
			// Waits up to 50 ms for an event; on none, the status and deadline are checked again.
			if (!TovrinClientPollEvents(tovrin, 50, &event)) continue;
			const std::string line = tovrin_probe::describe_event(tovrin, event);
			event_count++;
			if (events) fprintf(events, "%s\n", line.c_str());
			printf("probe: event %s\n", line.c_str());
		}
		TovrinGuest *guests = nullptr;
		int32_t guest_count = TovrinClientGetGuests(tovrin, &guests);
		TovrinFree(guests);
		printf("probe: %llu video messages, %llu audio messages, %llu events, %d guests\n",
		       static_cast<unsigned long long>(dump.video_messages()),
		       static_cast<unsigned long long>(dump.audio_messages()),
		       static_cast<unsigned long long>(event_count), guest_count);
		// Success needs the connection still up at the end, admission and all input sent.
		result = status == TOVRIN_OK && admitted && sent == TOVRIN_OK ? 0 : 1;
	}
	printf("probe: ended %s (%d)\n", TovrinStatusName(status), status);
	// Runs whether or not the connection came up, before the instance is destroyed.
	TovrinClientDisconnect(tovrin);
	TovrinDestroy(&tovrin);
	if (events) fclose(events);
	return result;
}
