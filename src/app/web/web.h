// The application's web layer: requests to the API, CDN and image hosts run on a pool of 64 worker
// slots and are polled once per UI frame; sign-in (password, two-factor code, single sign-on), the
// stored session in user.bin, the periodic session check, the exit-code report; and the lists the
// screens show (hosts, friends, friend requests, user search) with the changes made to them.
//
// Index:
//   pool, request record and handle ........ web_pool_create, web_start, web_poll
//   CDN documents and images ................ WebDocument, web_fetch_image
//   sign-in and session ..................... web_sign_in_start, WebSso, WebMeCheck, user.bin
//   hosts, friends, requests, search ........ web_hosts_start, web_parse_*
//   texts and URLs .......................... web_search_encode, web_browser_url_ok
//
// Threads: a handle belongs to one thread (the UI thread), which starts and polls it; the request
// record belongs to the worker until the task reports done. Completion callbacks run on the worker.
// Parsers are pure and run on the polling thread.
#pragma once

#include <vyr/json.h>

#include <cstddef>
#include <cstdint>

struct VYR_ThreadPool;
struct tarsk_tls_ctx;

namespace tovrin::app
{

// ---- tuning -------------------------------------------------------------------------------------

constexpr uint32_t kWebPoolSlots = 64;
constexpr int32_t kWebTimeoutMs = 10000;
// Bodies from the service are small JSON documents and images: anything larger is refused before
// it is read, and an inflated body may grow no larger either.
constexpr size_t kWebMaxBody = 4u << 20;
constexpr size_t kWebMaxInflated = 4u << 20;
// Decoded images: each side at most this (the loader packs width and height into 16 bits each),
// and at most this many pixels in all.
constexpr int32_t kWebImageMaxSide = 4096;
constexpr int64_t kWebImageMaxPixels = 4096ll * 4096ll;

// Status codes of this layer beside the HTTP status.
constexpr int32_t kWebNoResponse = -800; // no response arrived
constexpr int32_t kWebBadAnswer = -8000; // the answer did not hold what was asked for

// Request states (as poll returns them).
enum : int32_t {
	WEB_SUCCEEDED = 0,
	WEB_IDLE = 1, // nothing started, or finished and collected
	WEB_RUNNING = 2,
	WEB_FAILED = 3,
};

// ---- pool, request record and handle -------------------------------------------------------------

// Called on the worker when a non-empty body arrived.
using WebCallback = void (*)(int32_t status, const char *body, int32_t length, void *opaque);

struct WebPool {
	VYR_ThreadPool *threads;
	tarsk_tls_ctx *tls;
	int32_t proxy; // the app_proxy setting, kept; requests connect directly
};

// A host of the service: name and port (0: 443 for HTTPS, 80 for plain HTTP).
struct WebHost {
	const char *name;
	uint16_t port;
};

struct WebRequest {
	char method[32];
	int32_t secure; // 1: HTTPS
	char host[128];
	char path[1024];
	char headers[1024]; // extra lines "name:value\n"
	uint8_t body[5120];
	int32_t body_length;
	int32_t timeout; // ms, for connecting, the header and the body
	int32_t result;  // 0 success, 3 failure
	int32_t status;  // HTTP status or kWebNoResponse
	char *response;  // malloc'ed, NUL after it; null when none
	int32_t response_length;
	WebCallback callback;
	// Additions beyond the fields above:
	void *opaque;  // for the callback
	uint16_t port; // 0: by scheme
	tarsk_tls_ctx *tls;
	size_t max_body; // kWebMaxBody unless a caller asks for less
};
static_assert(offsetof(WebRequest, secure) == 32);
static_assert(offsetof(WebRequest, host) == 36);
static_assert(offsetof(WebRequest, path) == 164);
static_assert(offsetof(WebRequest, headers) == 1188);
static_assert(offsetof(WebRequest, body) == 2212);
static_assert(offsetof(WebRequest, body_length) == 7332);
static_assert(offsetof(WebRequest, status) == 7344);

struct WebHandle {
	uint32_t task;  // pool slot, 0: none
	int32_t status; // last status
	int32_t state;  // WEB_*
	char title[32];
	char message[128];
	// Additions: the collected answer, owned by the handle until the next start or web_release.
	char *body;
	int32_t body_length;
	char host[128]; // the host of the last collected request, for later failure texts
};

// The pool with its TLS context. ca: a PEM bundle to trust instead of the built-in store (null: the
// built-in store; TOVRIN_EXTRA_CA_FILE adds to either). Null when the TLS context cannot be made.
WebPool *web_pool_create(int32_t proxy, const void *ca = nullptr, size_t ca_length = 0);
// Waits for running requests, frees every record, nulls the handle. Null is allowed.
void web_pool_destroy(WebPool **pool);

// Releases the handle's previous task (its result is lost) and starts a new HTTPS request. 0, or
// WEB_FAILED when the pool could not start it (the handle then stays empty).
int32_t web_start(WebPool *pool, WebHandle *handle, const char *method, const WebHost &host, const char *path,
                  const char *headers, const void *body, int32_t body_length, WebCallback callback = nullptr,
                  void *opaque = nullptr);
// The handle's state; a finished task is collected (status, body) and released. A success with a
// status other than `expected` counts as a failure. On failure title and message are filled.
int32_t web_poll(WebPool *pool, WebHandle *handle, int32_t expected);
// As web_poll, accepting any of `count` statuses as success.
int32_t web_poll_any(WebPool *pool, WebHandle *handle, const int32_t *expected, int32_t count);
// Drops the task (if any) and the collected body.
void web_release(WebPool *pool, WebHandle *handle);
// Fills title and message as a failure of `status` on `host` does.
void web_failure_text(WebHandle *handle, int32_t status, const char *host);
// Turns a collected success whose answer cannot be read into a failure with kWebBadAnswer.
int32_t web_bad_answer(WebHandle *handle);

// Runs one request on the calling thread (what a pool worker runs). The record must be filled.
void web_execute(WebRequest *request);
// Fills a record as web_start does (secure, timeout, cut headers and body).
void web_fill_request(WebRequest *request, tarsk_tls_ctx *tls, const char *method, const WebHost &host,
                      const char *path, const char *headers, const void *body, int32_t body_length);
// Inflates a gzip body into a new malloc'ed buffer (NUL after it) of at most `max` bytes. False on
// a damaged stream or one that would grow past the maximum.
bool web_gunzip(const uint8_t *data, size_t length, size_t max, char **out, size_t *out_length);

// ---- CDN documents and images ---------------------------------------------------------------------

constexpr const char *kWebErrorCodesPath = "/data/errors/codes.json";
constexpr const char *kWebDowntimePath = "/data/notifications/downtime.json";
constexpr uint32_t kWebDocumentIntervalMs = 240000;
constexpr uint32_t kWebDowntimeNoticeIntervalMs = 30000;

struct WebDocument {
	uint64_t last_start; // VYR_Timestamp of the last start; 0: never ran
	WebHandle handle;
	char host[128];
	uint16_t port;
	char path[1024];
	VYR_JSON *value; // the last parsed document, owned
};

void web_document_init(WebDocument *doc, const WebHost &host, const char *path);
// Starts the fetch when due, polls it and keeps what parses: WEB_RUNNING, WEB_IDLE (nothing
// happened), WEB_SUCCEEDED (a new value) or WEB_FAILED (handle's title and message; a body that
// is not JSON gives status kWebBadAnswer and keeps the old value).
int32_t web_document_tick(WebPool *pool, WebDocument *doc, uint32_t interval_ms, uint64_t now);
void web_document_free(WebPool *pool, WebDocument *doc);

// Notification document (one entry of the downtime document).
struct WebNotification {
	char title[256];
	char message[1024];
	char type[32];
	char link_title[128];
	char link_url[1024]; // empty unless it passed web_browser_url_ok
};
// 0, or kWebBadAnswer when "title" or "message" is missing.
int32_t web_parse_notification(const VYR_JSON *value, WebNotification *out);

// Fetches an image with GET on the calling thread (a UI loader job), checks its size before
// decoding and decodes it to RGBA. Returns the HTTP status (or kWebNoResponse); *pixels (VYR_Free)
// is set only for 200 with a decodable image within the caps.
int32_t web_fetch_image(tarsk_tls_ctx *tls, const WebHost &host, const char *path, uint8_t **pixels,
                        int32_t *width, int32_t *height);
// Decodes an image body within the caps; null for anything else.
uint8_t *web_decode_image(const uint8_t *data, size_t length, int32_t *width, int32_t *height);
// The loader's size word: width in the low 16 bits, height in the high 16 bits.
inline uint32_t web_image_size_word(int32_t width, int32_t height)
{
	return (static_cast<uint32_t>(width) & 0xffffu) | ((static_cast<uint32_t>(height) & 0xffffu) << 16);
}
// The avatar path on the image host.
void web_avatar_path(char *out, size_t size, long width, long height, uint32_t user_id);

// ---- sign-in and session ------------------------------------------------------------------------

struct WebSession {
	char session_id[65];
	char host_peer_id[32];
};

struct WebUser {
	uint32_t id;
	char name[32];
	uint8_t staff;
	char team_id[32];
	VYR_JSON *app_config; // owned copy; an empty object when absent
};
void web_user_clear(WebUser *user);

// A session id goes into a header only when it is 1 to 64 token characters.
bool web_session_id_ok(const char *text);
// "Authorization: Bearer <id>\n", preceded by "Content-Type:application/json\n" with json. Empty
// when the session id is not acceptable.
void web_session_headers(char *out, size_t size, const WebSession &session, bool json);

// Password sign-in. tfa: the two-factor code or null/empty; host_peer_id likewise.
int32_t web_sign_in_start(WebPool *pool, WebHandle *handle, const WebHost &api, const char *email,
                          const char *password, const char *host_peer_id, const char *tfa);

struct WebSignIn {
	int32_t state;        // WEB_*
	int32_t status;       // HTTP status (or -800, -8000)
	uint8_t tfa_required; // 403 with "tfa_required" true: ask for the code and sign in again
	uint8_t robot;        // 429: show the robot notice; never retried here
	char error[256];      // the answer's "error" text, if any
	WebSession session;   // on success
};
// Polls a sign-in (expected 201) and reads its answer.
int32_t web_sign_in_poll(WebPool *pool, WebHandle *handle, WebSignIn *out);
// The answer parsers (pure): 0 or kWebBadAnswer.
int32_t web_parse_sign_in(const char *body, size_t length, WebSession *out);
void web_parse_error(const char *body, size_t length, char *error, size_t size, uint8_t *tfa_required);

constexpr const char *kWebRobotTitle = "We think you're a robot.";
constexpr const char *kWebRobotText = "Please click the \"Fix It\" button to prove you're human.";
constexpr const char *kWebRobotButton = "Fix It";
// The service's robot-check page, opened by "Fix It".
constexpr const char *kWebRobotPath = "/robot";
// "https://host[:port]path" for a page of the service, or "" when that would not be a safe address.
void web_page_url(char *out, size_t size, const WebHost &host, const char *path);

// Single sign-on.
struct WebSsoTuning {
	uint32_t interval_ms = 5000;
	int32_t max_tries = 61;
};
struct WebSso {
	WebSsoTuning tuning;
	WebHandle handle;
	char sso_url[1024];       // opened in the browser (checked with web_browser_url_ok)
	char auth_code_hash[128]; // held while polling; empty: not polling
	int32_t tries;
	uint64_t last_start;
	int32_t phase; // 0 idle, 1 start sent, 2 polling, 3 signed in, 4 gave up or failed
};
// Sends the start request for the team (its name percent-encoded into the path).
int32_t web_sso_start(WebPool *pool, WebSso *sso, const WebHost &api, const char *team, bool team_id_set);
// Drives the start answer and the finish polling: WEB_RUNNING while waiting, WEB_SUCCEEDED once
// *out holds the session, WEB_FAILED when the start failed or the tries ran out (handle texts).
// sso_url is filled (and already checked) when the start is answered and phase becomes 2: the
// screen opens it in the browser then. Call it once per frame while the user stays on the screen;
// web_sso_stop when they leave.
int32_t web_sso_tick(WebPool *pool, WebSso *sso, const WebHost &api, const char *host_peer_id, uint64_t now,
                     WebSession *out);
void web_sso_stop(WebPool *pool, WebSso *sso);
int32_t web_parse_sso_start(const char *body, size_t length, char *url, size_t url_size, char *hash,
                            size_t hash_size);
int32_t web_parse_sso_session(const char *body, size_t length, WebSession *out);

// Session check ("/me") with its back-off.
struct WebMeTuning {
	uint32_t ok_interval_ms = 240000;
	uint32_t first_retry_ms = 10000;
	uint32_t max_retry_ms = 30000;
};
struct WebMeCheck {
	WebMeTuning tuning;
	WebHandle handle;
	uint64_t last_start; // 0: never ran
	uint32_t interval_ms;
	uint8_t failing;
	uint8_t signed_out; // set by a 401: the session is to be forgotten
};
void web_me_init(WebMeCheck *check);
// Starts the check when due and polls it: WEB_RUNNING / WEB_IDLE while nothing is new,
// WEB_SUCCEEDED with *user filled, WEB_FAILED with the handle's texts and the next interval set.
int32_t web_me_tick(WebPool *pool, WebMeCheck *check, const WebHost &api, const WebSession &session,
                    uint64_t now, WebUser *user);
int32_t web_parse_me(const char *body, size_t length, WebUser *out);

// Confirmation e-mail (200 and 204 both succeed).
int32_t web_confirm_email_start(WebPool *pool, WebHandle *handle, const WebHost &api,
                                const WebSession &session);
int32_t web_confirm_email_poll(WebPool *pool, WebHandle *handle);

// Exit-code report: sends it and waits at most `wait_ms` (polling every 1 ms); never call it from
// a signal handler. Returns the request's state (WEB_RUNNING when the wait ran out; the request is
// then dropped).
constexpr uint32_t kWebExitReportWaitMs = 2000;
int32_t web_report_exit_code(WebPool *pool, const WebHost &api, const char *attempt_id, int32_t exit_code,
                             uint32_t wait_ms = kWebExitReportWaitMs);

// user.bin in `dir`: the session id as JSON, XOR-ed with LOGNAME (or "NONE"). Written mode 0600
// through a temporary file and a rename.
constexpr const char *kWebUserFile = "user.bin";
bool web_session_save(const char *dir, const WebSession &session);
// Reads it back (falling back to the host name as key); false leaves *out empty.
bool web_session_load(const char *dir, WebSession *out);
// Sign-out: deletes the file and wipes the session from memory.
void web_session_forget(const char *dir, WebSession *session);
// The XOR key: LOGNAME or "NONE", at most 511 characters.
void web_session_key(char *out, size_t size);
// The file's bytes for a session under a key (JSON text, its NUL, XOR-ed); for tests and tools.
size_t web_session_encode(const WebSession &session, const char *key, uint8_t *out, size_t size);

// ---- hosts, friends, friend requests, search ------------------------------------------------------

struct WebHostRecord {
	char peer_id[32];
	char build[65];
	char game_id[72];
	int32_t players;
	int32_t max_players;
	char name[256];
	uint8_t self;
	uint32_t user_id;
	char user_name[32];
	char team_id[32];
};
constexpr int32_t kWebMaxHosts = 128;
struct WebHostList {
	WebHostRecord hosts[kWebMaxHosts];
	int32_t count;
};

struct WebFriend {
	uint32_t user_id;
	char user_name[32];
	uint8_t gamepad, keyboard, mouse, skip_approval;
};
constexpr int32_t kWebMaxFriends = 128;
struct WebFriendList {
	WebFriend friends[kWebMaxFriends];
	int32_t count;
};

struct WebFriendRequest {
	char name[32];
	uint32_t id;
};
constexpr int32_t kWebMaxFriendRequests = 32;
struct WebFriendRequestList {
	WebFriendRequest requests[kWebMaxFriendRequests];
	int32_t count;
};

struct WebSearchResult {
	char name[32];
	uint32_t id;
	uint8_t is_friend;
	uint8_t is_friend_requested;
};
constexpr int32_t kWebMaxSearchResults = 64;
struct WebSearchList {
	WebSearchResult results[kWebMaxSearchResults];
	int32_t count;
};

struct WebPermissions {
	uint8_t gamepad, keyboard, mouse, skip_approval;
};

enum WebHostMode : int32_t { WEB_HOSTS_DESKTOP = 0, WEB_HOSTS_GAME = 1 };
enum WebDirection : int32_t { WEB_INCOMING = 0, WEB_OUTGOING = 1 };

int32_t web_hosts_start(WebPool *pool, WebHandle *handle, const WebHost &api, const WebSession &session,
                        WebHostMode mode, bool is_public);
int32_t web_friends_start(WebPool *pool, WebHandle *handle, const WebHost &api, const WebSession &session);
int32_t web_permissions_start(WebPool *pool, WebHandle *handle, const WebHost &api, const WebSession &session,
                              uint32_t user_id, const WebPermissions &permissions);
int32_t web_unfriend_start(WebPool *pool, WebHandle *handle, const WebHost &api, const WebSession &session,
                           uint32_t user_id);
int32_t web_friend_requests_start(WebPool *pool, WebHandle *handle, const WebHost &api,
                                  const WebSession &session, WebDirection direction);
// change: "POST" sends, "PUT" accepts, "DELETE" declines or withdraws.
int32_t web_friend_request_change_start(WebPool *pool, WebHandle *handle, const WebHost &api,
                                        const WebSession &session, const char *method, uint32_t user_id);
int32_t web_search_start(WebPool *pool, WebHandle *handle, const WebHost &api, const WebSession &session,
                         const char *text);

// Expected statuses of the changes.
constexpr int32_t kWebUnfriendStatus = 204;
constexpr int32_t kWebFriendRequestSendStatus = 201;
constexpr int32_t kWebFriendRequestAnswerStatus = 204;

// Poll and parse a list: the list is emptied on any failure (a parse failure gives status
// kWebBadAnswer and the failure texts).
int32_t web_hosts_poll(WebPool *pool, WebHandle *handle, WebHostList *list);
int32_t web_friends_poll(WebPool *pool, WebHandle *handle, WebFriendList *list);
int32_t web_friend_requests_poll(WebPool *pool, WebHandle *handle, WebFriendRequestList *list);
int32_t web_search_poll(WebPool *pool, WebHandle *handle, WebSearchList *list);
int32_t web_permissions_poll(WebPool *pool, WebHandle *handle, WebPermissions *stored);

// The answer parsers (pure): 0, or kWebBadAnswer with the list emptied.
int32_t web_parse_hosts(const char *body, size_t length, WebHostList *list);
int32_t web_parse_friends(const char *body, size_t length, WebFriendList *list);
int32_t web_parse_friend_requests(const char *body, size_t length, WebFriendRequestList *list);
int32_t web_parse_search(const char *body, size_t length, WebSearchList *list);
int32_t web_parse_permissions(const char *body, size_t length, WebPermissions *out);

constexpr const char *kWebUnfriendTitle = "You have unfriended %s#%u.";
constexpr const char *kWebUnfriendText = "They will no longer see or have access to your computers.";
constexpr const char *kWebRequestSentTitle = "Friend request sent to %s#%u.";
constexpr const char *kWebRequestSentText =
        "They'll have to approve your request before you officially become friends.";

// ---- texts and URLs -----------------------------------------------------------------------------

// Character classes that do not depend on the locale.
inline bool web_ascii_alnum(unsigned char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool web_ascii_xdigit(unsigned char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Search text: letters, digits and "*-._" stay, space becomes "+", other bytes "%XX". The result is
// cut at a whole character (at most size - 1 bytes, at most 1023).
void web_search_encode(const char *text, char *out, size_t size);
// Path segment: unreserved characters stay, every other byte "%XX".
void web_path_encode(const char *text, char *out, size_t size);
// True for an http(s) URL with a host, made only of characters that are safe to hand to a browser
// launcher (no quotes, spaces, shell or control characters).
bool web_browser_url_ok(const char *url);

} // namespace tovrin::app
