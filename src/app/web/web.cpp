// The request layer: one HTTPS request per pool task, polled by its owner once per UI frame, and the
// periodic fetch of the CDN's JSON documents.
#include "web.h"

#include <tarsk/tarsk.h>
#include <vyr/memory.h>
#include <vyr/thread.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tovrin::app
{

namespace
{

// Pool task entry point. The outcome is read from the record when it is polled, so the return
// value is always 0.
int32_t run_request(void *opaque)
{
	web_execute(static_cast<WebRequest *>(opaque));
	return 0;
}

// Frees the malloc'ed response and then the VYR_Alloc'ed record. A null record is ignored. This is
// the free function handed to the pool on detach and on destroy.
void free_request(void *opaque)
{
	auto *request = static_cast<WebRequest *>(opaque);
	if (!request) return;
	std::free(request->response);
	VYR_Free(request);
}

// Nulls and zeroes after freeing, so a later drop or poll cannot free the same buffer twice.
void drop_body(WebHandle *handle)
{
	std::free(handle->body);
	handle->body = nullptr;
	handle->body_length = 0;
}

const char *advice(int32_t status)
{
	// 401 and 403 point to the sign-in; kWebNoResponse points to the connection; any other status,
	// kWebBadAnswer included, gets the generic advice.
	if (status == 401 || status == 403) return "Please try logging out and logging back in.";
	if (status == kWebNoResponse) return "Please check your internet connection.";
	return "Please wait a moment and try again.";
}

// Extra header lines: "name:value\n" each; the value runs to the next ':' (so it keeps leading
// spaces and cannot hold a colon); a line without ':' ends the list.
void set_extra_headers(tarsk_conn *conn, const char *headers)
{
	const char *p = headers;
	while (p && *p) {
		const char *end = std::strchr(p, '\n');
		// The length runs to the next '\n', or to the end of the string on a last line without
		// one.
		size_t line = end ? static_cast<size_t>(end - p) : std::strlen(p);
		// A search within the line, not a copy of it.
		const char *colon = static_cast<const char *>(
		        std::memchr(p, ':', line)); // NOLINT(bugprone-not-null-terminated-result)
		// An empty line also ends the list, since memchr finds no colon in zero bytes.
		if (!colon) break;
		const char *value = colon + 1;
		const char *line_end = p + line;
		const char *value_end = static_cast<const char *>(
		        std::memchr(value, ':', static_cast<size_t>(line_end - value)));
		if (!value_end) value_end = line_end;
		char name[256];
		char text[1024];
		// A name longer than 255 bytes or a value longer than 1023 bytes is cut by snprintf.
		std::snprintf(name, sizeof name, "%.*s", static_cast<int>(colon - p), p);
		std::snprintf(text, sizeof text, "%.*s", static_cast<int>(value_end - value), value);
		tarsk_set_header_str(conn, name, text);
		if (!end) break;
		p = end + 1;
	}
}

} // namespace

// ---- pool ----

WebPool *web_pool_create(int32_t proxy, const void *ca, size_t ca_length)
{
	tarsk_tls_ctx *tls = nullptr;
	if (tarsk_new_tls_ctx(&tls) != TARSK_OK) return nullptr;
	// A given CA bundle replaces the built-in store rather than adding to it.
	tarsk_status loaded = ca ? tarsk_set_cacert(tls, ca, ca_length) : tarsk_set_builtin_cacert(tls);
	if (loaded != TARSK_OK) {
		// The context is freed before returning null, so a failed load leaks nothing.
		tarsk_free_tls_ctx(tls);
		return nullptr;
	}
	auto *pool = static_cast<WebPool *>(VYR_Alloc(1, sizeof(WebPool)));
	pool->tls = tls;
	pool->proxy = proxy;
	pool->threads = VYR_ThreadPoolCreate(kWebPoolSlots);
	return pool;
}

void web_pool_destroy(WebPool **pool)
{
	if (!pool || !*pool) return;
	WebPool *p = *pool;
	// The threads and their records go first, because running requests still use the TLS context
	// freed on the next line.
	VYR_ThreadPoolDestroy(&p->threads, free_request);
	tarsk_free_tls_ctx(p->tls);
	VYR_Free(p);
	*pool = nullptr;
}

// ---- records ----

void web_fill_request(WebRequest *request, tarsk_tls_ctx *tls, const char *method, const WebHost &host,
                      const char *path, const char *headers, const void *body, int32_t body_length)
{
	// Null inputs fall back to GET, an empty host, the path "/" and no extra headers.
	std::snprintf(request->method, sizeof request->method, "%s", method ? method : "GET");
	request->secure = 1;
	std::snprintf(request->host, sizeof request->host, "%s", host.name ? host.name : "");
	std::snprintf(request->path, sizeof request->path, "%s", path ? path : "/");
	std::snprintf(request->headers, sizeof request->headers, "%s", headers ? headers : "");
	request->body_length = 0;
	if (body && body_length > 0) {
		size_t n = static_cast<size_t>(body_length);
		// The body is cut to the record's 5120 bytes. For example, 6000 bytes in means 5120 sent
		// with Content-Length 5120.
		if (n > sizeof request->body) n = sizeof request->body;
		std::memcpy(request->body, body, n);
		request->body_length = static_cast<int32_t>(n);
	}
	request->timeout = kWebTimeoutMs;
	request->port = host.port;
	request->tls = tls;
	request->max_body = kWebMaxBody;
}

int32_t web_start(WebPool *pool, WebHandle *handle, const char *method, const WebHost &host, const char *path,
                  const char *headers, const void *body, int32_t body_length, WebCallback callback,
                  void *opaque)
{
	// Releasing first frees any earlier record and body, and that request's result is dropped.
	web_release(pool, handle);
	// Set before any failure return, so a failed start leaves the handle idle and empty.
	handle->state = WEB_IDLE;
	if (!pool) return WEB_FAILED;
	auto *request = static_cast<WebRequest *>(VYR_Alloc(1, sizeof(WebRequest)));
	web_fill_request(request, pool->tls, method, host, path, headers, body, body_length);
	request->callback = callback;
	request->opaque = opaque;
	uint32_t task = VYR_ThreadPoolStart(pool->threads, run_request, request);
	// Task 0 means the pool did not take the record, so it is still ours to free.
	if (task == 0) {
		free_request(request);
		return WEB_FAILED;
	}
	handle->task = task;
	handle->state = WEB_RUNNING;
	return 0;
}

void web_release(WebPool *pool, WebHandle *handle)
{
	if (!handle) return;
	if (handle->task && pool) VYR_ThreadPoolDetach(pool->threads, handle->task, free_request);
	handle->task = 0;
	// Without a task nothing is in flight: a handle left saying so would show "Reloading" for ever.
	if (handle->state == WEB_RUNNING) handle->state = WEB_IDLE;
	drop_body(handle);
}

void web_failure_text(WebHandle *handle, int32_t status, const char *host)
{
	std::snprintf(handle->title, sizeof handle->title, "Error [%d]", status);
	std::snprintf(handle->message, sizeof handle->message, "Failed request to %s. %s", host ? host : "",
	              advice(status));
}

int32_t web_bad_answer(WebHandle *handle)
{
	handle->status = kWebBadAnswer;
	handle->state = WEB_FAILED;
	web_failure_text(handle, kWebBadAnswer, handle->host);
	return WEB_FAILED;
}

int32_t web_poll_any(WebPool *pool, WebHandle *handle, const int32_t *expected, int32_t count)
{
	// With no pool or no task there is nothing to collect. A handle still marked running is reset
	// so it does not stay running.
	if (!pool || !handle->task) {
		if (handle->state == WEB_RUNNING) handle->state = WEB_IDLE;
		return WEB_IDLE;
	}
	void *opaque = nullptr;
	int32_t slot = VYR_ThreadPoolState(pool->threads, handle->task, &opaque);
	if (slot == VYR_POOL_RUNNING) return WEB_RUNNING;
	// Any state other than finished, or a finished task without a record, is forgotten as idle.
	if (slot != VYR_POOL_FINISHED || !opaque) {
		handle->task = 0;
		handle->state = WEB_IDLE;
		return WEB_IDLE;
	}
	auto *request = static_cast<WebRequest *>(opaque);
	// The old body is dropped before the handle takes the new one. Nulling the record's pointer
	// keeps free_request at detach from freeing the buffer the handle now owns.
	drop_body(handle);
	handle->status = request->status;
	handle->body = request->response;
	handle->body_length = request->response_length;
	request->response = nullptr;
	// Copied so that later failure texts, such as web_bad_answer's, can still name the host after
	// the record is gone.
	std::snprintf(handle->host, sizeof handle->host, "%s", request->host);
	// A response alone is not success: its status must also be in the list. For example, expected
	// {200, 204} with 201 fails with "Error [201]".
	bool ok = request->result == 0;
	if (ok) {
		ok = false;
		for (int32_t i = 0; i < count; i++)
			ok = ok || request->status == expected[i];
	}
	if (!ok) web_failure_text(handle, request->status, request->host);
	// Detached only after everything needed has been copied out of the record.
	VYR_ThreadPoolDetach(pool->threads, handle->task, free_request);
	handle->task = 0;
	handle->state = ok ? WEB_SUCCEEDED : WEB_FAILED;
	return handle->state;
}

int32_t web_poll(WebPool *pool, WebHandle *handle, int32_t expected)
{
	return web_poll_any(pool, handle, &expected, 1);
}

// ---- executor ----

bool web_gunzip(const uint8_t *data, size_t length, size_t max, char **out, size_t *out_length)
{
	*out = nullptr;
	*out_length = 0;
	z_stream z{};
	// 16 + MAX_WBITS makes zlib expect the gzip wrapper.
	if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
	// One byte of room past the maximum tells a stream of exactly `max` bytes, whose end zlib may
	// only report on a further call, from one that is longer.
	const size_t limit = max + 1;
	// The first guess is four times the input plus 256, capped at the limit. A 1000-byte input
	// with a 4 MiB maximum starts at 4256 bytes. The extra byte in the malloc is for the closing
	// NUL.
	size_t capacity = length * 4 + 256;
	if (capacity > limit) capacity = limit;
	auto *buffer = static_cast<char *>(std::malloc(capacity + 1));
	if (!buffer) {
		inflateEnd(&z);
		return false;
	}
	z.next_in = const_cast<Bytef *>(data);
	z.avail_in = static_cast<uInt>(length);
	size_t used = 0;
	int rc = Z_OK;
	while (rc != Z_STREAM_END) {
		// When the buffer is full it doubles up to the limit. Once it is already at the limit the
		// output is longer than max, so the loop stops.
		if (used == capacity) {
			if (capacity >= limit) break; // grows past the maximum
			size_t grown = capacity * 2 > limit ? limit : capacity * 2;
			auto *bigger = static_cast<char *>(std::realloc(buffer, grown + 1));
			if (!bigger) break;
			buffer = bigger;
			capacity = grown;
		}
		z.next_out = reinterpret_cast<Bytef *>(buffer + used);
		z.avail_out = static_cast<uInt>(capacity - used);
		rc = inflate(&z, Z_NO_FLUSH);
		used = capacity - z.avail_out;
		if (rc != Z_OK && rc != Z_STREAM_END) break;
		// Z_OK with no input left but room left means zlib wants input that will never come.
		if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break; // truncated stream
	}
	inflateEnd(&z);
	// Filling all max + 1 bytes means the output is too large. With max 10, an 11-byte result is
	// refused.
	if (rc != Z_STREAM_END || used > max) {
		std::free(buffer);
		return false;
	}
	// The byte reserved past capacity holds the NUL.
	buffer[used] = 0;
	*out = buffer;
	*out_length = used;
	return true;
}

void web_execute(WebRequest *request)
{
	std::free(request->response);
	request->response = nullptr;
	request->response_length = 0;
	// Failure is preset, so every early return leaves result 3 and status kWebNoResponse.
	request->result = 3;
	request->status = kWebNoResponse;

	const bool secure = request->secure == 1;
	// Port 0 picks 443 for HTTPS and 80 for plain HTTP.
	const uint16_t port = request->port ? request->port : (secure ? 443 : 80);
	// A HEAD response carries no body, so no body read is attempted.
	const bool head = std::strcmp(request->method, "HEAD") == 0;
	tarsk_conn *conn = tarsk_new_conn();
	uint8_t *body = nullptr;
	size_t length = 0;
	int32_t code = 0;
	bool ok = conn && tarsk_connect(request->tls, conn, secure ? TARSK_HTTPS : TARSK_HTTP, request->host,
	                                port, true, nullptr, 0, request->timeout) == TARSK_OK;
	if (ok) {
		tarsk_set_header_str(conn, "User-Agent", "tarsk/0.0");
		tarsk_set_header_str(conn, "Connection", "close");
		set_extra_headers(conn, request->headers);
		if (request->body_length > 0)
			tarsk_set_header_int(conn, "Content-Length", request->body_length);
		ok = tarsk_write_header(conn, request->method, request->path, 0) == TARSK_OK &&
		     (request->body_length <= 0 ||
		      tarsk_write_body(conn, request->body, static_cast<size_t>(request->body_length)) ==
		              TARSK_OK);
	}
	// The short-circuit means the header is read only after the request was written completely.
	ok = ok && tarsk_read_header(conn, request->timeout) == TARSK_OK &&
	     tarsk_get_status_code(conn, &code) == TARSK_OK;
	// 204 and 304 carry no body whatever their header says.
	if (ok && !head && code != 204 && code != 304) {
		tarsk_status read =
		        tarsk_read_body(conn, &body, &length, request->timeout, request->max_body);
		// A missing body is not a failure: the request succeeds with a null body of length 0.
		if (read == TARSK_E_NO_BODY) {
			body = nullptr;
			length = 0;
		} else if (read != TARSK_OK) {
			ok = false;
		}
	}
	if (ok && body && tarsk_check_header(conn, "Content-Encoding", "gzip")) {
		char *inflated = nullptr;
		size_t inflated_length = 0;
		// The inflated size is capped by whichever is smaller, the request's max_body or
		// kWebMaxInflated.
		const size_t cap = request->max_body < kWebMaxInflated ? request->max_body : kWebMaxInflated;
		ok = web_gunzip(body, length, cap, &inflated, &inflated_length);
		// The compressed body is freed at once. On a failed inflate, body becomes null, which the
		// free below accepts.
		std::free(body);
		body = reinterpret_cast<uint8_t *>(inflated);
		length = inflated_length;
	}
	tarsk_close(conn);
	if (!ok) {
		std::free(body);
		return;
	}
	// The status is only written on success, so failures keep kWebNoResponse.
	request->status = code;
	request->response = reinterpret_cast<char *>(body);
	request->response_length = static_cast<int32_t>(length);
	// The callback runs on the worker thread, and only when a non-empty body arrived.
	if (request->callback && length > 0)
		request->callback(code, request->response, request->response_length, request->opaque);
	// A status below 1 still counts as a failure, though the body is kept.
	request->result = code < 1 ? 3 : 0;
}

// ---- CDN documents ----

void web_document_init(WebDocument *doc, const WebHost &host, const char *path)
{
	*doc = WebDocument{};
	std::snprintf(doc->host, sizeof doc->host, "%s", host.name ? host.name : "");
	doc->port = host.port;
	std::snprintf(doc->path, sizeof doc->path, "%s", path);
}

int32_t web_document_tick(WebPool *pool, WebDocument *doc, uint32_t interval_ms, uint64_t now)
{
	if (!doc->handle.task &&
	    (doc->last_start == 0 || VYR_TimeDiff(doc->last_start, now) > static_cast<float>(interval_ms))) {
		WebHost host{doc->host, doc->port};
		if (web_start(pool, &doc->handle, "GET", host, doc->path, nullptr, nullptr, 0) != 0) {
			// now 0 is stored as 1, because 0 means never ran. A failed start is stamped too, so
			// the retry waits a full interval instead of coming every frame.
			doc->last_start = now ? now : 1;
			web_failure_text(&doc->handle, kWebNoResponse, doc->host);
			return WEB_FAILED;
		}
		doc->last_start = now ? now : 1;
	}
	int32_t state = web_poll(pool, &doc->handle, 200);
	if (state != WEB_SUCCEEDED) return state;
	// The body is dropped whether it parses or not. The parsed value is the only thing kept.
	VYR_JSON *value = VYR_JSONParse(doc->handle.body);
	drop_body(&doc->handle);
	// A body that is not JSON leaves doc->value as it was.
	if (!value) {
		doc->handle.status = kWebBadAnswer;
		doc->handle.state = WEB_FAILED;
		web_failure_text(&doc->handle, kWebBadAnswer, doc->host);
		return WEB_FAILED;
	}
	// The old value is destroyed only once a new one has parsed.
	VYR_JSONDestroy(&doc->value);
	doc->value = value;
	return WEB_SUCCEEDED;
}

void web_document_free(WebPool *pool, WebDocument *doc)
{
	web_release(pool, &doc->handle);
	VYR_JSONDestroy(&doc->value);
}

int32_t web_parse_notification(const VYR_JSON *value, WebNotification *out)
{
	*out = WebNotification{};
	// Both fields are required. A partial fill is wiped so the caller never sees half a
	// notification.
	if (!VYR_JSONGetString(VYR_JSONObjGetItem(value, "title"), out->title, sizeof out->title) ||
	    !VYR_JSONGetString(VYR_JSONObjGetItem(value, "message"), out->message, sizeof out->message)) {
		*out = WebNotification{};
		return kWebBadAnswer;
	}
	// type and link_title are optional and stay empty when absent.
	VYR_JSONGetString(VYR_JSONObjGetItem(value, "type"), out->type, sizeof out->type);
	VYR_JSONGetString(VYR_JSONObjGetItem(value, "link_title"), out->link_title, sizeof out->link_title);
	// One byte larger than link_url, so strlen can tell a URL that fills link_url exactly from a
	// longer one.
	char url[sizeof out->link_url + 1] = {};
	// A URL cut to fit would open another page: too long is no link at all.
	if (VYR_JSONGetString(VYR_JSONObjGetItem(value, "link_url"), url, sizeof url) &&
	    std::strlen(url) < sizeof out->link_url && web_browser_url_ok(url))
		std::snprintf(out->link_url, sizeof out->link_url, "%s", url);
	return 0;
}

} // namespace tovrin::app
