// The local control endpoint's thread, the request parser shared with the fuzz target, and the second
// start's hand-off.
//
// One lock: the record's mutex, around the request text and its two marks. Nothing slow runs under it.
#include "daemon.h"

#include <tarsk/ws.h>
#include <vyr/json.h>
#include <vyr/lock.h>
#include <vyr/memory.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace tovrin::app
{
namespace
{

// The file, line and flags values below are what daemon_init hands the report hook when listening
// fails; the tests expect exactly these values.
constexpr const char *kFile = "../src/app/daemon";
constexpr int32_t kReportFlags = 12;
constexpr int32_t kListenReportLine = 169;
constexpr uint16_t kCloseNormal = 1000;
// The handshake request is peeked at before the WebSocket library reads it, so that its Host can be
// checked first; a browser's request fits well inside this.
constexpr size_t kPeekSize = 4096;
// Pause before peeking again when the last peek brought no new bytes, so a slow client is not
// polled in a tight loop.
constexpr uint32_t kPeekRetryMs = 2;

// Destroys the parsed or built JSON tree on every return path of the function that holds it.
struct JsonHolder {
	VYR_JSON *json;
	~JsonHolder() { VYR_JSONDestroy(&json); }
};

// "127.0.0.1" or "localhost", optionally with ":<port>" of this endpoint. Any other name means the page
// reached us through a name it controls (DNS rebinding), whatever the address underneath.
bool host_allowed(const char *host, uint16_t port)
{
	// The name before any colon must be exactly nine characters and match one of the two names
	// case-insensitively, so "127.0.0.1.evil.example" and "localhost.x" fail on length alone. A
	// port part must equal the decimal port exactly: for port 5309, "localhost:5309" passes while
	// "localhost:15309", "localhost:" and "localhost:05309" fail. A null or empty Host is refused.
	if (!host) return false;
	const char *colon = std::strchr(host, ':');
	size_t name_length = colon ? static_cast<size_t>(colon - host) : std::strlen(host);
	bool name_ok = (name_length == 9 && strncasecmp(host, "127.0.0.1", 9) == 0) ||
	               (name_length == 9 && strncasecmp(host, "localhost", 9) == 0);
	if (!name_ok) return false;
	if (!colon) return true;
	// Eight bytes hold the longest port, five digits, plus the NUL.
	char expected[8];
	std::snprintf(expected, sizeof expected, "%u", static_cast<unsigned>(port));
	return std::strcmp(colon + 1, expected) == 0;
}

// Waits (bounded) for the whole request header to arrive without consuming it and checks its Host.
bool handshake_host_allowed(tarsk_conn *conn, uint16_t port, int32_t timeout_ms)
{
	// Without a peek hook the request cannot be inspected unread, so the connection is refused.
	if (!conn->peek) return false;
	static_assert(kPeekSize > 4);
	// One byte more than the peek size leaves room for the NUL written after the bytes received.
	char text[kPeekSize + 1];
	uint64_t start = VYR_Timestamp();
	size_t last = 0;
	for (;;) {
		// The remaining time is recomputed each turn, so the whole wait, not each single peek, is
		// bounded by timeout_ms.
		int32_t left = timeout_ms - static_cast<int32_t>(VYR_TimeDiff(start, VYR_Timestamp()));
		if (left <= 0) return false;
		size_t got = 0;
		if (conn->peek(conn->transport, text, kPeekSize, &got, left) != TARSK_OK) return false;
		text[got] = '\0';
		if (char *end = std::strstr(text, "\r\n\r\n")) {
			// Cutting after the last header line's CRLF drops the blank line, leaving only the
			// header block for the parser.
			end[2] = '\0';
			break;
		}
		if (got == kPeekSize) return false; // larger than any handshake we serve
		// The peek returns at once while earlier bytes wait unread; give the rest a moment.
		if (got == last) VYR_Sleep(kPeekRetryMs);
		last = got;
	}
	http_header header{};
	if (http_parse_header(text, &header) != TARSK_OK) return false;
	int32_t hosts = 0;
	const char *host = nullptr;
	// Header names are matched in lower case; every Host line is counted so that a request with
	// two of them is refused even when one is allowed.
	for (int32_t i = 0; i < header.count; i++) {
		if (std::strcmp(header.pairs[i].name, "host") != 0) continue;
		hosts++;
		host = header.pairs[i].value;
	}
	bool allowed = hosts == 1 && host_allowed(host, port);
	http_free_header(&header);
	return allowed;
}

void serve(Daemon *d, tarsk_conn *conn)
{
	// The Host check runs before the WebSocket library consumes the handshake; a refused request
	// gets no response bytes, only the caller's close of the connection.
	if (!handshake_host_allowed(conn, d->port, d->tuning.handshake_ms)) return;
	if (tarsk_ws_accept(conn, kDaemonAllowedOrigins, kDaemonAllowedOriginCount, true,
	                    d->tuning.handshake_ms) != TARSK_OK)
		return;
	char message[kDaemonMessageSize] = {};
	uint8_t opcode = 0;
	// At most kDaemonMessageSize - 1 bytes are read, which keeps the length below the parser's
	// limit; a time-out, error or empty frame goes straight to the close.
	int32_t length = tarsk_ws_read(conn, message, sizeof message - 1, &opcode, d->tuning.read_ms);
	if (length > 0) {
		DaemonRequest request = daemon_parse_request(message, static_cast<size_t>(length));
		if (request.valid) {
			// The reply is built before the lock is taken, so only the copy of the request runs
			// under it, and the lock is released before the network write.
			char reply[kDaemonReplySize];
			daemon_build_reply(request, reply, sizeof reply);
			vyr::LockGuard lock(d->mutex);
			// Only a request the main loop must act on replaces the stored one: an untaken earlier
			// request is overwritten, while a ping or an app_client without argv1 or peer_id
			// leaves it as it was.
			if (request.pending) {
				std::snprintf(d->request, sizeof d->request, "%s", request.text);
				d->second_instance = request.second_instance ? 1 : 0;
				d->pending = 1;
			}
			lock.unlock();
			tarsk_ws_write(conn, reply, std::strlen(reply), TARSK_WS_TEXT);
		}
	}
	tarsk_ws_close(conn, kCloseNormal);
}

int32_t daemon_thread(void *opaque)
{
	auto *d = static_cast<Daemon *>(opaque);
	// Connections are served one after another on this thread; the accept wait of accept_ms keeps
	// the running mark checked, so destroy's join waits about one accept, one serve and one idle
	// pause at most.
	while (d->running.load(std::memory_order_acquire)) {
		tarsk_conn *conn = nullptr;
		if (tarsk_accept(nullptr, d->listener, &conn, TARSK_WS, d->tuning.accept_ms) == TARSK_OK &&
		    conn) {
			serve(d, conn);
			tarsk_close(conn);
		}
		VYR_Sleep(d->tuning.idle_ms);
	}
	return 0;
}

void free_record(Daemon *d)
{
	// Only called once the thread has ended or was never started, since it closes the listener and
	// destroys the mutex the thread uses.
	tarsk_close(d->listener);
	VYR_MutexDestroy(&d->mutex);
	delete d;
}

} // namespace

DaemonRequest daemon_parse_request(const char *message, size_t length)
{
	DaemonRequest r;
	// A length of kDaemonMessageSize or more is refused, so the zeroed copy below always ends in
	// at least one NUL for the JSON parser.
	if (!message || length == 0 || length >= kDaemonMessageSize) return r;
	char text[kDaemonMessageSize] = {};
	std::memcpy(text, message, length);
	JsonHolder json{VYR_JSONParse(text)};
	if (!json.json) return r;
	// A missing, non-string or oversized x-function leaves the request invalid, and serve then
	// sends no reply.
	if (!VYR_JSONGetString(VYR_JSONObjGetItem(json.json, "x-function"), r.function, sizeof r.function))
		return r;
	r.valid = true;
	r.app_client = std::strcmp(r.function, "app_client") == 0;
	if (!r.app_client) return r;
	uint8_t second = 0;
	VYR_JSONGetBool(VYR_JSONObjGetItem(json.json, "second_instance"), &second);
	r.second_instance = second != 0;
	// argv1 takes precedence over the link members: its string becomes the text as sent.
	if (VYR_JSONGetString(VYR_JSONObjGetItem(json.json, "argv1"), r.text, sizeof r.text)) {
		r.pending = true;
		return r;
	}
	// Without argv1, peer_id alone decides whether the request is pending, but the text is
	// composed either way; {"peer_id":"abc"} yields "peer_id=abc:host_secret=:connection_name=".
	char peer_id[32] = {}, host_secret[32] = {}, connection_name[256] = {};
	r.pending = VYR_JSONGetString(VYR_JSONObjGetItem(json.json, "peer_id"), peer_id, sizeof peer_id);
	VYR_JSONGetString(VYR_JSONObjGetItem(json.json, "host_secret"), host_secret, sizeof host_secret);
	VYR_JSONGetString(VYR_JSONObjGetItem(json.json, "connection_name"), connection_name,
	                  sizeof connection_name);
	std::snprintf(r.text, sizeof r.text, "peer_id=%s:host_secret=%s:connection_name=%s", peer_id,
	              host_secret, connection_name);
	return r;
}

bool daemon_build_reply(const DaemonRequest &request, char *out, size_t out_size)
{
	if (!out || out_size == 0) return false;
	// out is emptied first so that every false return leaves an empty string.
	out[0] = '\0';
	if (!request.valid) return false;
	JsonHolder json{VYR_JSONCreateObject()};
	VYR_JSONObjSetItem(json.json, "x-function", VYR_JSONCreateString(request.function));
	VYR_JSONObjSetItem(json.json, "x-json-status", VYR_JSONCreateInt(0));
	char *text = VYR_JSONSerialize(json.json);
	if (!text) return false;
	// A serialization that does not fit is not cut: out stays empty and false is returned.
	bool fits = std::strlen(text) < out_size;
	if (fits) std::snprintf(out, out_size, "%s", text);
	VYR_Free(text);
	return fits;
}

int32_t daemon_init(Daemon **out, const DaemonConfig &config)
{
	if (!out) return TARSK_E_INVALID_ARGS;
	*out = nullptr;
	auto *d = new Daemon;
	d->tuning = config.tuning;
	d->mutex = VYR_MutexCreate();
	d->listener = tarsk_new_conn();
	tarsk_status st = tarsk_listen(d->listener, config.bind_address, config.port);
	if (st != TARSK_OK) {
		if (config.report)
			config.report(kFile, "daemon_init", kListenReportLine, "tarsk_listen", st,
			              kReportFlags, config.report_opaque);
		free_record(d);
		return st;
	}
	// With port 0 the system chose the port, and only the listener knows which.
	d->port = d->listener->port ? d->listener->port : config.port;
	// The mark is set before the thread starts so that its first check of running succeeds.
	d->running.store(1, std::memory_order_release);
	d->thread = VYR_ThreadCreate(daemon_thread, d);
	// A failed thread start is not passed to the report hook.
	if (!d->thread) {
		free_record(d);
		return TARSK_E_INVALID_ARGS;
	}
	*out = d;
	return TARSK_OK;
}

void daemon_destroy(Daemon **daemon)
{
	if (!daemon || !*daemon) return;
	Daemon *d = *daemon;
	// Clearing the mark lets the thread leave its loop after its current turn; the record is freed
	// only after the join.
	d->running.store(0, std::memory_order_release);
	VYR_ThreadDestroy(&d->thread);
	free_record(d);
	*daemon = nullptr;
}

bool daemon_take_request(Daemon *daemon, char *out, size_t out_size, uint8_t *second_instance)
{
	if (!daemon) return false;
	vyr::LockGuard lock(daemon->mutex);
	if (!daemon->pending) return false;
	// The text is copied cut to out_size; the pending mark is cleared even when out is null, so
	// each request is taken once.
	if (out && out_size) std::snprintf(out, out_size, "%s", daemon->request);
	if (second_instance) *second_instance = daemon->second_instance;
	daemon->pending = 0;
	return true;
}

int32_t daemon_handoff(const char *args, uint16_t port, int32_t timeout_ms)
{
	tarsk_conn *conn = tarsk_new_conn();
	tarsk_status st =
	        tarsk_connect(nullptr, conn, TARSK_HTTP, kDaemonAddress, port, false, nullptr, 0, timeout_ms);
	int32_t http_status = 0;
	// The WebSocket upgrade runs only after the TCP connect succeeded, each bounded by timeout_ms;
	// the first failure is what gets returned.
	if (st == TARSK_OK) st = tarsk_ws_connect(conn, "/", kDaemonHandoffOrigin, timeout_ms, &http_status);
	if (st == TARSK_OK) {
		JsonHolder json{VYR_JSONCreateObject()};
		VYR_JSONObjSetItem(json.json, "x-function", VYR_JSONCreateString("app_client"));
		VYR_JSONObjSetItem(json.json, "argv1", VYR_JSONCreateString(args ? args : ""));
		VYR_JSONObjSetItem(json.json, "second_instance", VYR_JSONCreateBool(1));
		char *text = VYR_JSONSerialize(json.json);
		st = text ? tarsk_ws_write(conn, text, std::strlen(text), TARSK_WS_TEXT)
		          : TARSK_E_INVALID_ARGS;
		VYR_Free(text);
		// The close frame is sent only after the text frame went out.
		if (st == TARSK_OK) st = tarsk_ws_close(conn, kCloseNormal);
	}
	// The connection is closed on every path, including a failed connect.
	tarsk_close(conn);
	return st;
}

} // namespace tovrin::app
