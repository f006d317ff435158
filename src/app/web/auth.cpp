// Sign-in (password with an optional two-factor code, single sign-on), the session check with its
// back-off, the confirmation e-mail and the exit-code report.
#include "web.h"

#include <vyr/memory.h>
#include <vyr/thread.h>

#include <cstdio>
#include <cstring>

namespace tovrin::app
{

namespace
{

// Header lines are separated by newlines, so this one ends in "\n" and can be placed in front of
// the bearer line in web_session_headers.
constexpr const char *kJsonHeader = "Content-Type:application/json\n";

// Serialises a JSON body; false when it does not fit a request record.
bool body_text(VYR_JSON *object, char *out, size_t size, int32_t *length)
{
	// The object is destroyed here in every case, so callers hand it over and must not use or free
	// it again. fits needs n < size so that the terminator also fits; on failure length is 0 and
	// out is left unchanged.
	char *text = VYR_JSONSerialize(object);
	VYR_JSONDestroy(&object);
	size_t n = std::strlen(text);
	bool fits = n < size;
	if (fits) std::memcpy(out, text, n + 1);
	*length = fits ? static_cast<int32_t>(n) : 0;
	VYR_Free(text);
	return fits;
}

void set_string(VYR_JSON *object, const char *key, const char *value)
{
	VYR_JSONObjSetItem(object, key, VYR_JSONCreateString(value));
}

// A text member that fits `size` without being cut.
bool get_exact(const VYR_JSON *item, char *out, size_t size)
{
	// Sizes above the scratch buffer are refused outright. A string that leaves no room for its
	// terminator in out is refused rather than cut, and out stays untouched on any failure.
	char buffer[1025];
	if (size > sizeof buffer || !VYR_JSONGetString(item, buffer, sizeof buffer)) return false;
	if (std::strlen(buffer) >= size) return false;
	std::memcpy(out, buffer, std::strlen(buffer) + 1);
	return true;
}

bool is_unreserved(unsigned char c)
{
	return web_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The handle ends failed with kWebNoResponse and a failure text. A caller polling it later then
// sees an ordinary failure even though no request ever ran.
int32_t start_failed(WebHandle *handle, const WebHost &api)
{
	handle->status = kWebNoResponse;
	handle->state = WEB_FAILED;
	web_failure_text(handle, kWebNoResponse, api.name);
	return WEB_FAILED;
}

int32_t start_json(WebPool *pool, WebHandle *handle, const char *method, const WebHost &api, const char *path,
                   const char *headers, VYR_JSON *body)
{
	// text fits a body of exactly sizeof WebRequest::body characters plus its terminator. Any
	// longer body fails here before a request starts. Both failures go through start_failed, and
	// body is consumed on every path.
	char text[sizeof WebRequest::body + 1];
	int32_t length = 0;
	if (!body_text(body, text, sizeof text, &length) ||
	    length > static_cast<int32_t>(sizeof WebRequest::body))
		return start_failed(handle, api);
	if (web_start(pool, handle, method, api, path, headers, text, length) != 0)
		return start_failed(handle, api);
	return 0;
}

} // namespace

// ---- texts ----

bool web_session_id_ok(const char *text)
{
	// Accepts 1 to 64 characters drawn from the alphanumerics and "-._~+/=". Null or empty fails,
	// and an over-long id is refused at its 65th character. Spaces and newlines can never pass, so
	// an accepted id cannot add header lines.
	if (!text) return false;
	size_t n = 0;
	for (; text[n]; n++) {
		unsigned char c = static_cast<unsigned char>(text[n]);
		if (n >= 64) return false;
		if (!(web_ascii_alnum(c) || std::strchr("-._~+/=", c))) return false;
	}
	return n > 0;
}

void web_session_headers(char *out, size_t size, const WebSession &session, bool json)
{
	if (size == 0) return;
	// out is emptied first, so callers can test out[0] to learn that the session id was refused.
	out[0] = 0;
	if (!web_session_id_ok(session.session_id)) return;
	// With json the result is "Content-Type:application/json\nAuthorization: Bearer <id>\n", and
	// without it only the bearer line.
	std::snprintf(out, size, "%s%s%s%s", json ? kJsonHeader : "", "Authorization: Bearer ",
	              session.session_id, "\n");
}

// Percent-encodes everything except the RFC 3986 unreserved characters. Null text counts as empty.
void web_path_encode(const char *text, char *out, size_t size)
{
	if (size == 0) return;
	size_t used = 0;
	for (const char *p = text ? text : ""; *p; p++) {
		unsigned char c = static_cast<unsigned char>(*p);
		size_t need = is_unreserved(c) ? 1 : 3;
		// Encoding stops before any character whose encoding would not fully fit, so a "%XX" is
		// never cut. For example, with size 4 and "a b", 'a' uses 1, the space needs 3, 1+3 >= 4
		// stops the loop, and the result is "a".
		if (used + need >= size) break;
		if (need == 1)
			out[used] = static_cast<char>(c);
		else
			std::snprintf(out + used, 4, "%%%02X", c);
		used += need;
	}
	out[used] = 0;
}

// Accepts only http or https in any case, with at most 1023 characters. The host runs up to the
// first '/', '?' or '#' and must be non-empty and must not start with ':'. The rest may hold
// unreserved or listed reserved characters, and '%' only when two hex digits follow.
bool web_browser_url_ok(const char *url)
{
	if (!url) return false;
	size_t skip = 0;
	if (strncasecmp(url, "https://", 8) == 0)
		skip = 8;
	else if (strncasecmp(url, "http://", 7) == 0)
		skip = 7;
	else
		return false;
	if (std::strlen(url) > 1023) return false;
	// Host (and port): no user part, which could make the address read as another site.
	const char *p = url + skip;
	size_t host = 0;
	for (; p[host] && !std::strchr("/?#", p[host]); host++) {
		unsigned char c = static_cast<unsigned char>(p[host]);
		if (!(web_ascii_alnum(c) || std::strchr("-.:[]", c))) return false;
	}
	if (host == 0 || p[0] == ':') return false;
	for (const char *q = p + host; *q; q++) {
		unsigned char c = static_cast<unsigned char>(*q);
		if (c == '%') {
			// Because of short-circuiting, a '%' at the very end fails on the terminator in q[1]
			// and q[2] is never read. After continue, the two hex digits are checked again as
			// ordinary alphanumerics.
			if (!web_ascii_xdigit(static_cast<unsigned char>(q[1])) ||
			    !web_ascii_xdigit(static_cast<unsigned char>(q[2])))
				return false;
			continue;
		}
		if (!(is_unreserved(c) || std::strchr(":/?#[]@!&*+,=", c))) return false;
	}
	return true;
}

void web_page_url(char *out, size_t size, const WebHost &host, const char *path)
{
	if (size == 0) return;
	char port[8] = "";
	if (host.port && host.port != 443) std::snprintf(port, sizeof port, ":%u", host.port);
	int n = std::snprintf(out, size, "https://%s%s%s", host.name ? host.name : "", port,
	                      path ? path : "");
	// A cut or refused URL leaves out empty, so callers never get a partial address.
	if (n < 0 || static_cast<size_t>(n) >= size || !web_browser_url_ok(out)) out[0] = 0;
}

// ---- password sign-in ----

int32_t web_sign_in_start(WebPool *pool, WebHandle *handle, const WebHost &api, const char *email,
                          const char *password, const char *host_peer_id, const char *tfa)
{
	VYR_JSON *body = VYR_JSONCreateObject();
	// Email and password are always sent, as "" when null; host_peer_id and tfa are sent only when
	// non-empty.
	set_string(body, "email", email ? email : "");
	set_string(body, "password", password ? password : "");
	set_string(body, "auth_type", "credentials");
	if (host_peer_id && *host_peer_id) set_string(body, "host_peer_id", host_peer_id);
	if (tfa && *tfa) set_string(body, "tfa", tfa);
	return start_json(pool, handle, "POST", api, "/v1/auth", kJsonHeader, body);
}

// body must be NUL-terminated, because only the pointer is parsed and length is not used.
// session_id is required and must pass web_session_id_ok. host_peer_id is optional and stays empty
// when it is missing or too long.
int32_t web_parse_sign_in(const char *body, size_t length, WebSession *out)
{
	*out = WebSession{};
	VYR_JSON *json = VYR_JSONParse(body);
	bool ok =
	        get_exact(VYR_JSONObjGetItem(json, "session_id"), out->session_id, sizeof out->session_id) &&
	        web_session_id_ok(out->session_id);
	if (ok &&
	    !get_exact(VYR_JSONObjGetItem(json, "host_peer_id"), out->host_peer_id, sizeof out->host_peer_id))
		out->host_peer_id[0] = 0;
	VYR_JSONDestroy(&json);
	// On failure the whole session is reset, so a half-filled session_id never reaches the caller.
	if (!ok) *out = WebSession{};
	return ok ? 0 : kWebBadAnswer;
}

void web_parse_error(const char *body, size_t length, char *error, size_t size, uint8_t *tfa_required)
{
	// Outputs start empty and zero, so missing keys leave them that way. tfa_required is written
	// only when the caller passes a pointer.
	if (size) error[0] = 0;
	if (tfa_required) *tfa_required = 0;
	VYR_JSON *json = VYR_JSONParse(body);
	VYR_JSONGetString(VYR_JSONObjGetItem(json, "error"), error, size);
	uint8_t tfa = 0;
	if (tfa_required && VYR_JSONGetBool(VYR_JSONObjGetItem(json, "tfa_required"), &tfa))
		*tfa_required = tfa;
	VYR_JSONDestroy(&json);
}

int32_t web_sign_in_poll(WebPool *pool, WebHandle *handle, WebSignIn *out)
{
	// Polls with 201 as the expected status. While the request is running or idle, out is not
	// touched; only a finished request resets and fills it.
	int32_t state = web_poll(pool, handle, 201);
	if (state == WEB_RUNNING || state == WEB_IDLE) return state;
	*out = WebSignIn{};
	out->status = handle->status;
	if (state == WEB_SUCCEEDED) {
		if (web_parse_sign_in(handle->body, static_cast<size_t>(handle->body_length),
		                      &out->session) != 0) {
			web_bad_answer(handle);
			out->status = kWebBadAnswer;
			out->state = WEB_FAILED;
			return WEB_FAILED;
		}
		out->state = WEB_SUCCEEDED;
		return WEB_SUCCEEDED;
	}
	// kWebNoResponse means no answer came back, so there is no error text to parse. tfa_required
	// is read only on a 403, and a 429 sets robot.
	if (handle->status != kWebNoResponse)
		web_parse_error(handle->body, static_cast<size_t>(handle->body_length), out->error,
		                sizeof out->error, handle->status == 403 ? &out->tfa_required : nullptr);
	out->robot = handle->status == 429;
	out->state = WEB_FAILED;
	return WEB_FAILED;
}

// ---- single sign-on ----

int32_t web_sso_start(WebPool *pool, WebSso *sso, const WebHost &api, const char *team, bool team_id_set)
{
	// Every bit of earlier state is dropped first, so starting again abandons any exchange still
	// running.
	web_release(pool, &sso->handle);
	sso->sso_url[0] = 0;
	sso->auth_code_hash[0] = 0;
	sso->tries = 0;
	sso->last_start = 0;
	char encoded[512];
	// team is encoded into at most 511 characters, so the 600-byte path always holds the
	// "/saml/login/" prefix with it.
	web_path_encode(team, encoded, sizeof encoded);
	char path[600];
	std::snprintf(path, sizeof path, "/saml/login/%s", encoded);
	VYR_JSON *body = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(body, "team_id_set", VYR_JSONCreateBool(team_id_set));
	int32_t rc = start_json(pool, &sso->handle, "POST", api, path, kJsonHeader, body);
	// Phases: 1 means the start request is running, 2 means waiting for the session, 3 signed in,
	// 4 failed, and 0 stopped.
	sso->phase = rc == 0 ? 1 : 4;
	return rc;
}

int32_t web_parse_sso_start(const char *body, size_t length, char *url, size_t url_size, char *hash,
                            size_t hash_size)
{
	VYR_JSON *json = VYR_JSONParse(body);
	bool ok = get_exact(VYR_JSONObjGetItem(json, "sso_url"), url, url_size) &&
	          get_exact(VYR_JSONObjGetItem(json, "auth_code_hash"), hash, hash_size) && *hash &&
	          web_browser_url_ok(url);
	VYR_JSONDestroy(&json);
	if (!ok) {
		if (url_size) url[0] = 0;
		if (hash_size) hash[0] = 0;
	}
	return ok ? 0 : kWebBadAnswer;
}

int32_t web_parse_sso_session(const char *body, size_t length, WebSession *out)
{
	*out = WebSession{};
	VYR_JSON *json = VYR_JSONParse(body);
	const VYR_JSON *data = VYR_JSONObjGetItem(json, "data");
	bool ok = get_exact(VYR_JSONObjGetItem(data, "id"), out->session_id, sizeof out->session_id) &&
	          web_session_id_ok(out->session_id) &&
	          get_exact(VYR_JSONObjGetItem(data, "host_peer_id"), out->host_peer_id,
	                    sizeof out->host_peer_id);
	VYR_JSONDestroy(&json);
	if (!ok) *out = WebSession{};
	return ok ? 0 : kWebBadAnswer;
}

int32_t web_sso_tick(WebPool *pool, WebSso *sso, const WebHost &api, const char *host_peer_id, uint64_t now,
                     WebSession *out)
{
	if (sso->phase == 1) {
		int32_t state = web_poll(pool, &sso->handle, 201);
		if (state == WEB_RUNNING) return WEB_RUNNING;
		if (state == WEB_SUCCEEDED &&
		    web_parse_sso_start(sso->handle.body, static_cast<size_t>(sso->handle.body_length),
		                        sso->sso_url, sizeof sso->sso_url, sso->auth_code_hash,
		                        sizeof sso->auth_code_hash) != 0)
			state = web_bad_answer(&sso->handle);
		web_release(pool, &sso->handle); // the texts of a failure stay
		if (state != WEB_SUCCEEDED) {
			sso->phase = 4;
			return WEB_FAILED;
		}
		sso->phase = 2;
		sso->tries = 0;
		sso->last_start = now;
		return WEB_RUNNING;
	}
	// Phases 0, 3 and 4 only report their outcome and make no request.
	if (sso->phase != 2)
		return sso->phase == 3 ? WEB_SUCCEEDED : (sso->phase == 4 ? WEB_FAILED : WEB_IDLE);

	int32_t state = web_poll(pool, &sso->handle, 201);
	if (state == WEB_RUNNING) return WEB_RUNNING;
	if (state == WEB_SUCCEEDED) {
		if (web_parse_sso_session(sso->handle.body, static_cast<size_t>(sso->handle.body_length),
		                          out) == 0) {
			web_release(pool, &sso->handle);
			// The hash is cleared once it has produced a session, so it cannot be sent again.
			sso->auth_code_hash[0] = 0;
			sso->phase = 3;
			return WEB_SUCCEEDED;
		}
	}
	// Not signed in yet: ask again when the interval has passed, until the tries run out.
	if (sso->tries >= sso->tuning.max_tries) {
		web_release(pool, &sso->handle);
		sso->auth_code_hash[0] = 0;
		sso->phase = 4;
		return WEB_FAILED;
	}
	if (VYR_TimeDiff(sso->last_start, now) < static_cast<float>(sso->tuning.interval_ms))
		return WEB_RUNNING;
	VYR_JSON *body = VYR_JSONCreateObject();
	set_string(body, "grant_type", "auth_code");
	set_string(body, "auth_code_hash", sso->auth_code_hash);
	if (host_peer_id && *host_peer_id) set_string(body, "host_peer_id", host_peer_id);
	sso->tries++;
	sso->last_start = now;
	// A request that cannot start still uses up a try. start_failed marks its handle failed, so
	// the next tick treats it like a failed answer.
	start_json(pool, &sso->handle, "POST", api, "/auth/sessions", kJsonHeader, body);
	return WEB_RUNNING;
}

void web_sso_stop(WebPool *pool, WebSso *sso)
{
	// Phase 0 makes web_sso_tick report WEB_IDLE from now on.
	web_release(pool, &sso->handle);
	sso->auth_code_hash[0] = 0;
	sso->sso_url[0] = 0;
	sso->phase = 0;
	sso->tries = 0;
}

// ---- session check ----

void web_user_clear(WebUser *user)
{
	// app_config is freed before the reset, so a WebUser must be cleared this way rather than
	// overwritten, or its config tree is lost.
	VYR_JSONDestroy(&user->app_config);
	*user = WebUser{};
}

void web_me_init(WebMeCheck *check)
{
	// The tuning survives the reset, and the first check waits the ok interval.
	WebMeTuning tuning = check->tuning;
	*check = WebMeCheck{};
	check->tuning = tuning;
	check->interval_ms = tuning.ok_interval_ms;
}

// id, name, staff and team_id are all required. app_config is copied when it prints as an object
// and is otherwise replaced by a new empty object.
int32_t web_parse_me(const char *body, size_t length, WebUser *out)
{
	web_user_clear(out);
	VYR_JSON *json = VYR_JSONParse(body);
	const VYR_JSON *data = VYR_JSONObjGetItem(json, "data");
	int32_t id = 0;
	bool ok = VYR_JSONGetInt(VYR_JSONObjGetItem(data, "id"), &id) &&
	          VYR_JSONGetString(VYR_JSONObjGetItem(data, "name"), out->name, sizeof out->name) &&
	          VYR_JSONGetBool(VYR_JSONObjGetItem(data, "staff"), &out->staff) &&
	          VYR_JSONGetString(VYR_JSONObjGetItem(data, "team_id"), out->team_id, sizeof out->team_id);
	if (ok) {
		// id is read as signed 32-bit and reinterpreted as unsigned.
		out->id = static_cast<uint32_t>(id);
		const VYR_JSON *config = VYR_JSONObjGetItem(data, "app_config");
		bool object = false;
		if (config) { // the JSON interface has no type query: an object prints as "{...}"
			char *text = VYR_JSONSerialize(config);
			object = text[0] == '{';
			VYR_Free(text);
		}
		out->app_config = object ? VYR_JSONDuplicate(config) : VYR_JSONCreateObject();
	}
	VYR_JSONDestroy(&json);
	if (!ok) web_user_clear(out);
	return ok ? 0 : kWebBadAnswer;
}

int32_t web_me_tick(WebPool *pool, WebMeCheck *check, const WebHost &api, const WebSession &session,
                    uint64_t now, WebUser *user)
{
	if (check->interval_ms == 0) check->interval_ms = check->tuning.ok_interval_ms;
	int32_t state = WEB_IDLE;
	// Only one request runs at a time. A new one starts when none is running and either none has
	// ever started (last_start 0) or interval_ms has passed since the last start.
	if (check->handle.task) {
		state = web_poll(pool, &check->handle, 200);
	} else if (check->last_start == 0 ||
	           VYR_TimeDiff(check->last_start, now) >= static_cast<float>(check->interval_ms)) {
		char headers[160];
		web_session_headers(headers, sizeof headers, session, false);
		// A timestamp of 0 is stored as 1, because 0 means "never started".
		check->last_start = now ? now : 1;
		// Without a valid session id no request is made. The immediate failure still goes through
		// the back-off below.
		if (!headers[0] ||
		    web_start(pool, &check->handle, "GET", api, "/me", headers, nullptr, 0) != 0)
			state = start_failed(&check->handle, api);
		else
			return WEB_RUNNING;
	}
	if (state == WEB_RUNNING || state == WEB_IDLE) return state;
	if (state == WEB_SUCCEEDED &&
	    web_parse_me(check->handle.body, static_cast<size_t>(check->handle.body_length), user) != 0)
		state = web_bad_answer(&check->handle);
	web_release(pool, &check->handle);
	if (state == WEB_SUCCEEDED) {
		check->failing = 0;
		check->interval_ms = check->tuning.ok_interval_ms;
		return WEB_SUCCEEDED;
	}
	// The first failure waits first_retry_ms, and each one after it waits 1.5 times the last,
	// capped at max_retry_ms. For example, with 1000 and 5000 the waits are 1000, 1500, 2250,
	// 3375, then 5000. Any success returns to ok_interval_ms.
	if (!check->failing) {
		check->failing = 1;
		check->interval_ms = check->tuning.first_retry_ms;
	} else {
		// The product is computed in 64 bits, so multiplying a large interval cannot wrap before
		// the cap applies.
		uint64_t next = static_cast<uint64_t>(check->interval_ms) * 3 / 2;
		check->interval_ms = static_cast<uint32_t>(
		        next < check->tuning.max_retry_ms ? next : check->tuning.max_retry_ms);
	}
	// A 401 marks the session signed out. Nothing here clears the flag again; only web_me_init
	// does.
	if (check->handle.status == 401) check->signed_out = 1;
	return WEB_FAILED;
}

// ---- confirmation e-mail and exit code ----

int32_t web_confirm_email_start(WebPool *pool, WebHandle *handle, const WebHost &api,
                                const WebSession &session)
{
	char headers[192];
	// An empty header means the session id was refused, and the call fails without starting a
	// request.
	web_session_headers(headers, sizeof headers, session, true);
	if (!headers[0]) return start_failed(handle, api);
	return start_json(pool, handle, "POST", api, "/me/send-confirmation-email", headers,
	                  VYR_JSONCreateObject());
}

int32_t web_confirm_email_poll(WebPool *pool, WebHandle *handle)
{
	// Both 200 and 204 count as success here.
	static constexpr int32_t kAccepted[] = {200, 204};
	return web_poll_any(pool, handle, kAccepted, 2);
}

// Blocks the caller, polling once a millisecond until the request ends or wait_ms passes. It
// returns the last state, which is WEB_RUNNING when time ran out.
int32_t web_report_exit_code(WebPool *pool, const WebHost &api, const char *attempt_id, int32_t exit_code,
                             uint32_t wait_ms)
{
	VYR_JSON *body = VYR_JSONCreateObject();
	set_string(body, "attempt_id", attempt_id ? attempt_id : "");
	VYR_JSONObjSetItem(body, "exit_code", VYR_JSONCreateInt(exit_code));
	set_string(body, "platform", "rpi");
	set_string(body, "state_str", "LSC_EXIT");
	WebHandle handle{};
	// The handle is local, so a start failure returns before it is ever polled or released.
	if (start_json(pool, &handle, "PUT", api, "/exit-codes", kJsonHeader, body) != 0) return WEB_FAILED;
	uint64_t started = VYR_Timestamp();
	int32_t state = web_poll(pool, &handle, 200);
	while (state == WEB_RUNNING && VYR_TimeDiff(started, VYR_Timestamp()) < static_cast<float>(wait_ms)) {
		VYR_Sleep(1);
		state = web_poll(pool, &handle, 200);
	}
	// Still running: the pool frees the record when the request ends.
	web_release(pool, &handle);
	return state;
}

} // namespace tovrin::app
