// The local control endpoint: a WebSocket server on 127.0.0.1:5309 through which a second start of the
// program, or a connect link on one of the service's web pages, asks the running application to come
// to the front or to connect to a host. The endpoint's thread only stores the request; the main loop
// takes it with daemon_take_request and acts on it.
//
// Only pages of the service's web origins (https only) may talk to it, and only under a Host header
// that names the endpoint itself, so that a page on a rebound DNS name cannot reach it. One connection
// is served at a time, for one request.
#pragma once

#include <tarsk/http.h>
#include <vyr/thread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tovrin::app
{

constexpr const char *kDaemonAddress = "127.0.0.1";
constexpr uint16_t kDaemonPort = 5309;
constexpr size_t kDaemonRequestSize = 2048; // request text, NUL included
constexpr size_t kDaemonMessageSize = 1024; // largest request message is one byte less
// Room for the reply even when every character of a 63-character function needs a 6-byte escape.
constexpr size_t kDaemonReplySize = 512;
// Web-site origin that a second start sends; it is on the allow-list below.
constexpr const char *kDaemonHandoffOrigin = "https://tovrin.net";
// Origin endings that may use the endpoint (matched at a name boundary, https only).
constexpr const char *kDaemonAllowedOrigins[] = {"//tovrin.net", ".tovrin.net", "//tovrin.net:8080",
                                                 ".tovrin.net:8080", "//localhost:8080"};
constexpr int32_t kDaemonAllowedOriginCount =
        static_cast<int32_t>(sizeof(kDaemonAllowedOrigins) / sizeof(kDaemonAllowedOrigins[0]));

// Durations of the endpoint's loop, in milliseconds; tests may shorten them.
struct DaemonTuning {
	int32_t accept_ms = 200;    // wait for a connection
	int32_t handshake_ms = 200; // WebSocket handshake
	int32_t read_ms = 200;      // the one request message
	uint32_t idle_ms = 100;     // pause between turns
};

// The application's report hook: source path, function, line, failing call, result, flags.
using DaemonReportFunc = void (*)(const char *file, const char *function, int32_t line, const char *call,
                                  int32_t result, int32_t flags, void *opaque);

struct DaemonConfig {
	const char *bind_address = kDaemonAddress;
	uint16_t port = kDaemonPort; // 0: the system picks one (tests); the record's port then tells it
	DaemonTuning tuning{};
	DaemonReportFunc report = nullptr; // told when listening fails
	void *report_opaque = nullptr;
};

// Endpoint record, owned by the application context.
struct Daemon {
	std::atomic<uint8_t> running{0}; // the thread runs while set
	tarsk_conn *listener = nullptr;
	char request[kDaemonRequestSize] = {}; // launch-argument or link text of the last request
	uint8_t pending = 0;                   // a request waits for the main loop
	uint8_t second_instance = 0;           // the request's "second_instance" member
	VYR_Thread *thread = nullptr;
	VYR_Mutex *mutex = nullptr; // guards request, pending and second_instance
	uint16_t port = 0;          // the port actually listened on
	DaemonTuning tuning{};
};
static_assert(sizeof(Daemon::request) == 2048);

// Creates the record, listens and starts the thread. Returns 0, or the listen failure (then *out is
// null, the failure has gone to the report hook and the application runs without the endpoint).
int32_t daemon_init(Daemon **out, const DaemonConfig &config);
// Clears the running mark, joins the thread, closes the listener and frees the record. Null is allowed;
// *daemon becomes null.
void daemon_destroy(Daemon **daemon);

// The main loop's side: when a request is pending, copies its text into out (cut to out_size), clears
// the pending mark and returns true. second_instance may be null.
bool daemon_take_request(Daemon *daemon, char *out, size_t out_size, uint8_t *second_instance);

// What one request message asks for; the endpoint thread and the fuzz target share this parser.
struct DaemonRequest {
	bool valid = false;      // JSON object with a string "x-function"
	char function[64] = {};  // "x-function"
	bool app_client = false; // the function is "app_client"
	bool pending = false;    // app_client with "argv1" or "peer_id": the main loop must act
	bool second_instance = false;
	char text[kDaemonRequestSize] = {}; // the request text for the main loop
};
// Parses one message (not NUL-terminated) of length bytes.
DaemonRequest daemon_parse_request(const char *message, size_t length);
// The reply to a valid request: {"x-function": function, "x-json-status": 0}, unformatted, into out.
bool daemon_build_reply(const DaemonRequest &request, char *out, size_t out_size);

// A second start's hand-off: connects to the endpoint on 127.0.0.1:port, sends
// {"x-function":"app_client","argv1":args,"second_instance":true} as one text frame and a close frame.
// args may be null (sent as ""). Every wait is bounded by timeout_ms; nothing listening ends quickly.
// Returns 0 when the frame was sent, otherwise the first failure (callers ignore it).
int32_t daemon_handoff(const char *args, uint16_t port = kDaemonPort, int32_t timeout_ms = 200);

} // namespace tovrin::app
