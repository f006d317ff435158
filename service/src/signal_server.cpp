// Signalling endpoint and web API of the self-hosted service.
//
// One libwebsockets loop on one thread owns every socket (on libuv's epoll loop where the library's
// plugin for it is installed): TLS, HTTP parsing, WebSocket framing and timeouts are the library's; the
// routing below runs on that thread only, so it needs no lock. Other threads read two counters and ask the
// loop to stop; two workers hash sign-in passwords and hand the answers back under slow_mutex (held for queue
// moves only, never with another lock). Who a session is, who may offer to whom and every HTTP answer come
// from the Api (api.h).
//
// Routing rules:
// - "from" is always the sender's own peer id from its session, never taken from the message;
// - an offer reaches a host only as the Api decides (owner, friendship, team, public host, or the
//   share link's secret), carrying the permissions the owner gave;
// - a host becomes reachable under its peer id by sending "conn_update" on a host-role connection;
// - an offer creates an attempt bound to the offering connection and the host it names; attempt ids
//   are scoped to that connection, so one user cannot take another's id; answers, candidates and
//   cancels must name that attempt and its peers exactly, or the sender is closed with
//   "HOST_NOT_FOUND".
//
// Abuse limits: connections per address (IPv6 by /64) and per user, a deadline from accept to the
// upgrade, a byte bound on what waits for one peer (a peer that does not read is closed), an idle
// limit enforced by the library's own pings.
#include "signal_server.h"

#include "api.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <libwebsockets.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unordered_map>
#include <vector>
#include <vyr/json.h>
#include <vyr/lock.h>
#include <vyr/memory.h>
#include <vyr/thread.h>

#include "stun_packet.h"

#if defined(TOVRIN_SERVICE_LIBUV)
#include <uv.h>
#endif

namespace service
{
namespace
{

constexpr size_t kFrameBytes = 16384; // messages of at most 16383 bytes
constexpr size_t kPeerIDMax = 31;
constexpr size_t kAttemptIDMax = 55;
constexpr size_t kSessionMax = 64;
constexpr int kSweepMs = 50;          // handshake deadlines and the stop are checked this often
constexpr int kStopMs = 500;          // the going-away close may take this long
constexpr int kStunReadsPerWake = 64; // then other sockets get their turn
constexpr int kHeaderPool = 1024;     // requests whose headers are being read at once

enum Role { kClient = 0, kHost = 1 };

// One HTTP request on a connection and its answer as it is written out.
struct HttpExchange {
	ApiRequest request;
	ApiResponse response;
	size_t content_length = 0;
	bool answering = false; // the request is complete; the answer is being written
	bool waiting = false;   // a worker is computing the answer
	bool headers_sent = false;
	size_t sent = 0;
};

struct Conn {
	uint64_t id = 0;
	lws *wsi = nullptr;
	std::string address; // per-address key
	uint64_t deadline_ms = 0;
	std::unique_ptr<Caller> user; // set by the upgrade
	std::string session;          // the id it upgraded with (a secret: compared, never logged)
	std::unique_ptr<HttpExchange> http;
	Role role = kClient;
	bool upgraded = false;
	bool registered = false;          // routing state was set up
	std::deque<std::string> outgoing; // each with LWS_PRE bytes in front
	size_t outgoing_bytes = 0;
	bool closing = false;    // end after the outgoing list is sent
	bool going_away = false; // the service stops
	bool revoked = false;    // its session is gone: close at once
	bool dead = false;       // being closed: nothing more to send or route
	std::string message;     // a text being reassembled from its fragments
	bool in_message = false;
	size_t open_attempts = 0;
	std::string build; // what the connection said it runs
};

struct Attempt {
	std::string client_peer;
	std::string host_peer;
};

using AttemptKey = std::pair<uint64_t, std::string>;     // client connection, attempt id
using PeerAttempt = std::pair<std::string, std::string>; // client peer id, attempt id

// The library's timer with a way back to its server (the timer comes first).
struct SweepTimer {
	lws_sorted_usec_list_t sul;
	struct SignalServer *server;
};

} // namespace

struct SignalServer {
	ApiPtr owned_api; // when started from a seed's users
	Api *api = nullptr;
	bool quiet = false;
	SignalServerTuning tuning;
	std::string bind_ip4;
	std::string cert_path, key_path;
	lws_retry_bo_t idle_policy{};

	lws_context *context = nullptr;
	lws_vhost *vhost = nullptr;
#if defined(TOVRIN_SERVICE_LIBUV)
	// libuv's epoll loop, ours rather than the library's so that it installs no signal handlers.
	uv_loop_t uv_loop{};
	void *uv_loops[1] = {&uv_loop};
#endif
	bool uv = false; // the loop is libuv's; else the library's own poll() over every socket
	uint16_t port = 0;
	VYR_Thread *thread = nullptr;
	std::atomic<bool> stop{false};
	std::atomic<int32_t> connection_count{0};
	std::atomic<int32_t> host_count{0};

	// STUN sockets served by the same loop.
	int stun_fds[2] = {-1, -1};
	uint16_t stun_port = 0;
	std::unique_ptr<tovrin::StunBudget> stun_budget;
	std::atomic<uint64_t> stun_answered{0};

	// Sign-ins hash a password (tens of milliseconds): workers do that, off the loop. Under
	// slow_mutex, which is never held while anything else is taken.
	struct SlowJob {
		uint64_t conn = 0;
		ApiRequest request;
		ApiResponse response;
	};
	VYR_Mutex *slow_mutex = VYR_MutexCreate();
	VYR_Cond *slow_cond = VYR_CondCreate();
	std::deque<SlowJob> slow_waiting, slow_done;
	bool slow_stop = false;
	VYR_Thread *slow_threads[2] = {nullptr, nullptr};

	~SignalServer()
	{
		VYR_CondDestroy(&slow_cond);
		VYR_MutexDestroy(&slow_mutex);
	}

	// Loop thread only from here on.
	SweepTimer sweep{};
	bool stopping = false;
	uint64_t stop_deadline_ms = 0;
	uint64_t next_id = 1;
	std::unordered_map<uint64_t, Conn *> conns;
	std::deque<std::pair<uint64_t, uint64_t>> handshakes; // deadline, connection id; in accept order
	std::unordered_map<std::string, int32_t> per_address;
	std::unordered_map<uint32_t, int32_t> per_user;
	std::map<std::string, uint64_t> hosts; // host peer id -> connection
	std::map<AttemptKey, Attempt> attempts;
	std::map<PeerAttempt, uint64_t> attempt_index; // the latest connection that offered it

	void log(const char *format, ...) VYR_PRINTF(2, 3);
};

namespace
{

uint64_t now_ms()
{
	return VYR_Timestamp() / 1000;
}

// ---- addresses -------------------------------------------------------------------------------

// One key per IPv4 address or IPv6 /64: a host that owns a /64 must not get 2^64 allowances.
std::string address_key(const sockaddr *address)
{
	char text[INET6_ADDRSTRLEN + 4] = {};
	if (address->sa_family == AF_INET) {
		inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text,
		          sizeof(text));
		return text;
	}
	if (address->sa_family == AF_INET6) {
		in6_addr prefix = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
		if (!IN6_IS_ADDR_V4MAPPED(&prefix)) memset(prefix.s6_addr + 8, 0, 8);
		inet_ntop(AF_INET6, &prefix, text, sizeof(text));
		return std::string(text) + "/64";
	}
	return "?";
}

// ---- upgrade ---------------------------------------------------------------------------------

bool header_is(lws *wsi, lws_token_indexes token, const char *wanted)
{
	char value[128] = {};
	if (lws_hdr_total_length(wsi, token) >= static_cast<int>(sizeof(value))) return false;
	if (lws_hdr_copy(wsi, value, sizeof(value), token) < 0) return false;
	return strcasecmp(value, wanted) == 0;
}

// The library keeps the request line's version under the HTTP token; an upgrade needs HTTP/1.1
// exactly (the version is case-sensitive).
bool http_1_1(lws *wsi)
{
	char value[16] = {};
	return lws_hdr_total_length(wsi, WSI_TOKEN_HTTP) == 8 &&
	       lws_hdr_copy(wsi, value, sizeof(value), WSI_TOKEN_HTTP) == 8 && strcmp(value, "HTTP/1.1") == 0;
}

// "Connection" is a list of tokens; "Upgrade" must be one of them.
bool connection_upgrade(lws *wsi)
{
	char value[256] = {};
	if (lws_hdr_total_length(wsi, WSI_TOKEN_CONNECTION) >= static_cast<int>(sizeof(value)) ||
	    lws_hdr_copy(wsi, value, sizeof(value), WSI_TOKEN_CONNECTION) < 0)
		return false;
	char *save = nullptr;
	for (char *token = strtok_r(value, ", \t", &save); token; token = strtok_r(nullptr, ", \t", &save))
		if (strcasecmp(token, "upgrade") == 0) return true;
	return false;
}

// The value of a query parameter as the library decoded it; false when absent or too long.
bool query_param(lws *wsi, const char *name, std::string *out)
{
	size_t name_length = strlen(name);
	for (int i = 0;; i++) {
		int length = lws_hdr_fragment_length(wsi, WSI_TOKEN_HTTP_URI_ARGS, i);
		if (length <= 0) return false;
		std::string fragment(static_cast<size_t>(length) + 1, '\0');
		int copied =
		        lws_hdr_copy_fragment(wsi, fragment.data(), length + 1, WSI_TOKEN_HTTP_URI_ARGS, i);
		if (copied < 0) return false;
		fragment.resize(static_cast<size_t>(copied));
		if (fragment.size() > name_length && fragment.compare(0, name_length, name) == 0 &&
		    fragment[name_length] == '=') {
			*out = fragment.substr(name_length + 1);
			return true;
		}
	}
}

// A session id is a token: visible ASCII without separators, so that a NUL or a quote can never
// make two different ids compare or print alike.
bool session_token(const std::string &text)
{
	if (text.size() > kSessionMax) return false;
	for (char c : text) {
		bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
		          strchr("!#$%&'*+-.^_`|~", c) != nullptr;
		if (!ok || c == '\0') return false;
	}
	return true;
}

// The library answers a refused upgrade as HTTP/1.0 (it has not taken the request's version yet),
// which strict WebSocket clients cannot read; the answer is written here as HTTP/1.1.
int refuse(lws *wsi, unsigned int status)
{
	const char *reason = status == 400   ? "Bad Request"
	                     : status == 401 ? "Unauthorized"
	                     : status == 403 ? "Forbidden"
	                     : status == 429 ? "Too Many Requests"
	                                     : "Error";
	char text[160];
	int length = snprintf(text, sizeof(text),
	                      "HTTP/1.1 %u %s\r\ncontent-type: text/plain\r\ncontent-length: 0\r\n"
	                      "connection: close\r\n\r\n",
	                      status, reason);
	std::vector<unsigned char> buffer(LWS_PRE + static_cast<size_t>(length));
	memcpy(buffer.data() + LWS_PRE, text, static_cast<size_t>(length));
	if (lws_write(wsi, buffer.data() + LWS_PRE, static_cast<size_t>(length), LWS_WRITE_HTTP_HEADERS) <
	    length)
		return -1;
	return 1;
}

// Returns 0 to let the upgrade proceed, 1 when it was refused with an HTTP answer, -1 to hang up.
int confirm_upgrade(SignalServer *server, Conn *c, lws *wsi)
{
	if (server->stopping) return -1;
	// Another WebSocket or HTTP version or a missing "Connection: Upgrade" is not an upgrade this
	// service understands.
	if (!http_1_1(wsi) || !header_is(wsi, WSI_TOKEN_VERSION, "13") ||
	    !header_is(wsi, WSI_TOKEN_UPGRADE, "websocket") || !connection_upgrade(wsi) ||
	    lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) <= 0)
		return refuse(wsi, HTTP_STATUS_BAD_REQUEST);
	std::string session, role, version;
	if (!query_param(wsi, "session_id", &session) || !query_param(wsi, "role", &role) ||
	    !query_param(wsi, "version", &version) || version != "1" ||
	    (role != "client" && role != "host") || !session_token(session))
		return refuse(wsi, HTTP_STATUS_BAD_REQUEST);
	auto user = std::make_unique<Caller>();
	int32_t known = api_authenticate(server->api, session, c->address, user.get());
	if (known == 429) {
		server->log("refused a connection: too many unknown sessions from one address");
		return refuse(wsi, 429);
	}
	if (known != 200) {
		server->log("refused a connection with an unknown session");
		return refuse(wsi, HTTP_STATUS_UNAUTHORIZED);
	}
	int32_t &count = server->per_user[user->user.id];
	if (count >= server->tuning.max_per_user) {
		server->log("refused a connection of peer %s: %d open", user->peer_id.c_str(), count);
		return refuse(wsi, 429);
	}
	count++;
	std::string build;
	if (query_param(wsi, "build", &build) && build.size() <= 64) c->build = build;
	c->user = std::move(user);
	c->session = session;
	c->role = role == "host" ? kHost : kClient;
	return 0;
}

// ---- messages --------------------------------------------------------------------------------

std::string envelope(const char *action, VYR_JSON *payload)
{
	VYR_JSON *root = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(root, "version", VYR_JSONCreateInt(1));
	VYR_JSONObjSetItem(root, "action", VYR_JSONCreateString(action));
	VYR_JSONObjSetItem(root, "payload", payload);
	char *text = VYR_JSONSerialize(root);
	std::string out(text ? text : "");
	VYR_Free(text);
	VYR_JSONDestroy(&root);
	return out;
}

void kill(Conn *c)
{
	c->dead = true;
	lws_set_timeout(c->wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
}

void push(Conn *target, const std::string &text)
{
	std::string framed(LWS_PRE, '\0');
	framed += text;
	target->outgoing_bytes += text.size();
	target->outgoing.push_back(std::move(framed));
	lws_callback_on_writable(target->wsi);
}

// What waits for a peer is bounded: one that does not read is closed rather than buffered.
void queue_message(SignalServer *server, Conn *target, const std::string &text)
{
	if (target->closing || target->dead) return;
	if (target->outgoing_bytes + text.size() > server->tuning.max_outgoing_bytes) {
		server->log("closing peer %s: it does not read what it is sent",
		            target->user->peer_id.c_str());
		kill(target);
		return;
	}
	push(target, text);
}

void close_with(SignalServer *server, Conn *c, const char *reason)
{
	if (c->closing || c->dead) return;
	VYR_JSON *payload = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(payload, "reason", VYR_JSONCreateString(reason));
	push(c, envelope("close", payload)); // past the bound too: it is the last one
	c->closing = true;
	server->log("closing peer %s (%s): %s", c->user->peer_id.c_str(),
	            c->role == kHost ? "host" : "client", reason);
}

bool get_text(const VYR_JSON *object, const char *key, size_t max, std::string *out)
{
	char buffer[256] = {};
	const VYR_JSON *item = VYR_JSONObjGetItem(object, key);
	if (!VYR_JSONGetString(item, buffer, sizeof(buffer)) || strlen(buffer) > max || buffer[0] == '\0')
		return false;
	*out = buffer;
	return true;
}

bool is_object(const VYR_JSON *item)
{
	return item && VYR_JSONObjGetKey(item, 0) != nullptr;
}

Conn *find_conn(SignalServer *server, uint64_t id)
{
	auto it = server->conns.find(id);
	return it == server->conns.end() || it->second->dead || !it->second->upgraded ? nullptr : it->second;
}

Conn *find_host(SignalServer *server, const std::string &peer)
{
	auto host = server->hosts.find(peer);
	return host == server->hosts.end() ? nullptr : find_conn(server, host->second);
}

// Builds "<action>_relay" from the known fields only, with "from" set by the service.
std::string relay_payload(const char *action, const Conn *sender, const VYR_JSON *payload)
{
	VYR_JSON *out = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(out, "from", VYR_JSONCreateString(sender->user->peer_id.c_str()));
	std::string attempt;
	get_text(payload, "attempt_id", kAttemptIDMax, &attempt);
	VYR_JSONObjSetItem(out, "attempt_id", VYR_JSONCreateString(attempt.c_str()));
	if (const VYR_JSON *data = VYR_JSONObjGetItem(payload, "data"))
		VYR_JSONObjSetItem(out, "data", VYR_JSONDuplicate(data));
	uint8_t approved = 0;
	if (VYR_JSONGetBool(VYR_JSONObjGetItem(payload, "approved"), &approved))
		VYR_JSONObjSetItem(out, "approved", VYR_JSONCreateBool(approved));
	std::string name = std::string(action) + "_relay";
	return envelope(name.c_str(), out);
}

std::string offer_relay(const Conn *sender, const OfferDecision &decision, const VYR_JSON *payload)
{
	VYR_JSON *out = VYR_JSONCreateObject();
	const Caller *user = sender->user.get();
	VYR_JSONObjSetItem(out, "from", VYR_JSONCreateString(user->peer_id.c_str()));
	VYR_JSONObjSetItem(out, "data", VYR_JSONDuplicate(VYR_JSONObjGetItem(payload, "data")));
	std::string attempt;
	get_text(payload, "attempt_id", kAttemptIDMax, &attempt);
	VYR_JSONObjSetItem(out, "attempt_id", VYR_JSONCreateString(attempt.c_str()));
	VYR_JSONObjSetItem(out, "is_owner", VYR_JSONCreateBool(decision.is_owner));
	VYR_JSONObjSetItem(out, "skip_approval", VYR_JSONCreateBool(decision.grant.skip_approval));
	VYR_JSON *perms = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(perms, "gamepad", VYR_JSONCreateBool(decision.grant.gamepad));
	VYR_JSONObjSetItem(perms, "keyboard", VYR_JSONCreateBool(decision.grant.keyboard));
	VYR_JSONObjSetItem(perms, "mouse", VYR_JSONCreateBool(decision.grant.mouse));
	VYR_JSONObjSetItem(out, "permissions", perms);
	VYR_JSON *who = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(who, "name", VYR_JSONCreateString(user->user.name.c_str()));
	if (!user->user.external_id.empty())
		VYR_JSONObjSetItem(who, "external_id", VYR_JSONCreateString(user->user.external_id.c_str()));
	VYR_JSONObjSetItem(who, "id", VYR_JSONCreateInt(static_cast<int32_t>(user->user.id)));
	VYR_JSONObjSetItem(out, "user", who);
	return envelope("offer_relay", out);
}

// A relayed text is written out anew and may come out longer than it came in (1e9 becomes
// 1000000000); one that the peer cannot read would only end the peer's connection.
bool fits_frame(const std::string &text)
{
	return text.size() < kFrameBytes;
}

void forget_attempt(SignalServer *server, std::map<AttemptKey, Attempt>::iterator it)
{
	auto index = server->attempt_index.find(PeerAttempt{it->second.client_peer, it->first.second});
	if (index != server->attempt_index.end() && index->second == it->first.first)
		server->attempt_index.erase(index);
	auto owner = server->conns.find(it->first.first);
	if (owner != server->conns.end() && owner->second->open_attempts > 0) owner->second->open_attempts--;
	server->attempts.erase(it);
}

// Returns the close reason, or null when handled.
const char *handle_relay(SignalServer *server, Conn *c, const std::string &action, const VYR_JSON *payload)
{
	std::string to, attempt_id;
	if (!get_text(payload, "to", kPeerIDMax, &to) ||
	    !get_text(payload, "attempt_id", kAttemptIDMax, &attempt_id))
		return "INVALID_MSG";
	const std::string &me = c->user->peer_id;
	bool needs_data = action == "offer" || action == "answer" || action == "candex";
	if (needs_data && !is_object(VYR_JSONObjGetItem(payload, "data"))) return "INVALID_MSG";

	if (action == "offer") {
		if (c->role != kClient) return "INVALID_MSG";
		Conn *target = find_host(server, to);
		if (!target) return "HOST_NOT_FOUND";
		// Owner, friendship and its permissions, or the share link's secret decide.
		std::string secret;
		get_text(payload, "secret", 64, &secret);
		OfferDecision decision = api_decide_offer(server->api, *c->user, to, secret);
		if (decision.refusal) return decision.refusal;
		AttemptKey key{c->id, attempt_id};
		auto existing = server->attempts.find(key);
		if (existing != server->attempts.end() && existing->second.host_peer != to)
			return "INVALID_MSG"; // one attempt names one host
		if (existing == server->attempts.end() &&
		    c->open_attempts >= server->tuning.max_attempts_per_connection)
			return "INVALID_MSG"; // a client has one attempt at a time; this is a flood
		std::string text = offer_relay(c, decision, payload);
		if (!fits_frame(text)) return "INVALID_MSG";
		if (existing == server->attempts.end()) {
			server->attempts[key] = Attempt{me, to};
			c->open_attempts++;
		}
		server->attempt_index[PeerAttempt{me, attempt_id}] = c->id;
		queue_message(server, target, text);
		return nullptr;
	}
	if (action == "answer" && c->role != kHost) return "INVALID_MSG";

	std::map<AttemptKey, Attempt>::iterator it;
	Conn *target = nullptr;
	if (c->role == kHost) {
		auto index = server->attempt_index.find(PeerAttempt{to, attempt_id});
		if (index == server->attempt_index.end()) return "HOST_NOT_FOUND";
		it = server->attempts.find(AttemptKey{index->second, attempt_id});
		if (it == server->attempts.end() || it->second.host_peer != me) return "HOST_NOT_FOUND";
		target = find_conn(server, index->second);
	} else {
		it = server->attempts.find(AttemptKey{c->id, attempt_id});
		if (it == server->attempts.end() || it->second.host_peer != to) return "HOST_NOT_FOUND";
		target = find_host(server, to);
	}
	if (!target) return "HOST_NOT_FOUND";
	std::string text = relay_payload(action.c_str(), c, payload);
	if (!fits_frame(text)) return "INVALID_MSG";
	queue_message(server, target, text);
	if (action == "offer_cancel") forget_attempt(server, it);
	return nullptr;
}

void handle_text(SignalServer *server, Conn *c, const std::string &text)
{
	// A session revoked since the upgrade ends the connection; reconnecting is then refused (401).
	if (!api_session_alive(server->api, c->session)) {
		server->log("closing peer %s: its session was revoked", c->user->peer_id.c_str());
		c->revoked = c->closing = true;
		c->outgoing.clear();
		c->outgoing_bytes = 0;
		lws_callback_on_writable(c->wsi);
		return;
	}
	VYR_JSON *root = VYR_JSONParse(text.c_str());
	int32_t version = 0;
	char action[32] = {};
	const VYR_JSON *payload = VYR_JSONObjGetItem(root, "payload");
	const char *reason = nullptr;
	if (!is_object(root) || !VYR_JSONGetInt(VYR_JSONObjGetItem(root, "version"), &version) ||
	    version != 1 || !VYR_JSONGetString(VYR_JSONObjGetItem(root, "action"), action, sizeof(action)) ||
	    !is_object(payload))
		reason = "INVALID_MSG";
	if (!reason) {
		std::string name(action);
		if (name == "offer" || name == "answer" || name == "candex" || name == "offer_cancel") {
			reason = handle_relay(server, c, name, payload);
		} else if (name == "conn_update") {
			if (c->role != kHost) {
				reason = "INVALID_MSG";
			} else {
				auto &slot = server->hosts[c->user->peer_id];
				if (slot != c->id)
					server->log("host %s is reachable", c->user->peer_id.c_str());
				slot = c->id;
				server->host_count = static_cast<int32_t>(server->hosts.size());
				// The connection's build rides along unless the update names one.
				VYR_JSON *update = VYR_JSONDuplicate(payload);
				if (!c->build.empty() && !VYR_JSONObjGetItem(update, "build"))
					VYR_JSONObjSetItem(update, "build",
					                   VYR_JSONCreateString(c->build.c_str()));
				char *text = VYR_JSONSerialize(update);
				api_host_update(server->api, *c->user, text ? text : "{}");
				VYR_Free(text);
				VYR_JSONDestroy(&update);
			}
		}
		// other actions are not this service's business and are ignored
	}
	if (reason) close_with(server, c, reason);
	VYR_JSONDestroy(&root);
}

// A text message arrives in pieces: one per frame of a fragmented message and one per library
// read of a long frame. The whole message is bounded, not only each piece.
void receive(SignalServer *server, Conn *c, lws *wsi, const void *in, size_t length)
{
	if (c->closing || c->dead) return;
	if (!c->in_message) {
		c->message.clear();
		c->in_message = true;
		if (lws_frame_is_binary(wsi)) {
			close_with(server, c, "INVALID_MSG");
			return;
		}
	}
	if (c->message.size() + length >= kFrameBytes) {
		close_with(server, c, "INVALID_MSG");
		return;
	}
	c->message.append(static_cast<const char *>(in), length);
	if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return;
	c->in_message = false;
	handle_text(server, c, c->message);
	c->message.clear();
	c->message.shrink_to_fit(); // idle connections hold no buffers
}

// Ends the connection with a close frame carrying status, written here: the library's own close
// frame (lws_close_reason), due on a later writable turn, never leaves under libuv's loop. Write
// type 4 is the library's close frame; its header names it but leaves it out of the enum.
int send_close(lws *wsi, lws_close_status status)
{
	unsigned char frame[LWS_PRE + 2];
	frame[LWS_PRE] = static_cast<unsigned char>(status >> 8);
	frame[LWS_PRE + 1] = static_cast<unsigned char>(status & 0xff);
	lws_write(wsi, frame + LWS_PRE, 2, static_cast<lws_write_protocol>(4));
	return -1;
}

// Returns -1 when the connection is to be closed at once.
int writable(Conn *c, lws *wsi)
{
	if (c->dead) return -1;
	if (c->revoked) return send_close(wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION);
	if (!c->outgoing.empty()) {
		std::string &framed = c->outgoing.front();
		size_t length = framed.size() - LWS_PRE;
		int written = lws_write(wsi, reinterpret_cast<unsigned char *>(&framed[LWS_PRE]), length,
		                        LWS_WRITE_TEXT);
		if (written < static_cast<int>(length)) return -1;
		c->outgoing_bytes -= length;
		c->outgoing.pop_front();
		if (!c->outgoing.empty() || c->closing || c->going_away) lws_callback_on_writable(wsi);
		return 0;
	}
	if (c->closing) return send_close(wsi, LWS_CLOSE_STATUS_NORMAL);
	if (c->going_away) return send_close(wsi, LWS_CLOSE_STATUS_GOINGAWAY);
	return 0;
}

// ---- web API ---------------------------------------------------------------------------------

constexpr size_t kBodyMax = 16384;       // request bodies; the client sends at most 5120 bytes
constexpr size_t kHeaderValueMax = 4096; // longer header values are not ours
constexpr size_t kWriteChunk = 16384;    // bytes of an answer written per writable turn

std::string copy_header(lws *wsi, lws_token_indexes token)
{
	int length = lws_hdr_total_length(wsi, token);
	if (length <= 0 || static_cast<size_t>(length) >= kHeaderValueMax) return std::string();
	std::string value(static_cast<size_t>(length) + 1, '\0');
	int copied = lws_hdr_copy(wsi, value.data(), length + 1, token);
	if (copied < 0) return std::string();
	value.resize(static_cast<size_t>(copied));
	return value;
}

const struct {
	lws_token_indexes token;
	const char *method;
} kMethods[] = {
        {WSI_TOKEN_GET_URI, "GET"},         {WSI_TOKEN_POST_URI, "POST"},   {WSI_TOKEN_PUT_URI, "PUT"},
        {WSI_TOKEN_DELETE_URI, "DELETE"},   {WSI_TOKEN_PATCH_URI, "PATCH"}, {WSI_TOKEN_HEAD_URI, "HEAD"},
        {WSI_TOKEN_OPTIONS_URI, "OPTIONS"},
};

const struct {
	lws_token_indexes token;
	const char *name;
} kHeaders[] = {
        {WSI_TOKEN_HTTP_AUTHORIZATION, "authorization"},
        {WSI_TOKEN_HTTP_ACCEPT_ENCODING, "accept-encoding"},
        {WSI_TOKEN_HTTP_CONTENT_TYPE, "content-type"},
};

// Answers at once without reading a body (too large, or the request cannot be served).
void http_answer_now(SignalServer *server, Conn *c, lws *wsi, int32_t status, const char *message)
{
	(void)server;
	c->http->response = ApiResponse{};
	c->http->response.status = status;
	c->http->response.body = std::string("{\"error\":\"") + message + "\"}";
	c->http->answering = true;
	lws_callback_on_writable(wsi);
}

constexpr size_t kSlowWaitingMax = 64; // sign-ins waiting for a worker; more are told to retry

bool slow_request(const ApiRequest &request)
{
	return request.path == "/v1/auth";
}

void http_run(SignalServer *server, Conn *c, lws *wsi)
{
	if (slow_request(c->http->request)) {
		vyr::LockGuard hold(server->slow_mutex);
		if (server->slow_waiting.size() < kSlowWaitingMax) {
			server->slow_waiting.push_back(
			        SignalServer::SlowJob{c->id, c->http->request, ApiResponse{}});
			c->http->waiting = true;
			VYR_CondWake(server->slow_cond);
			return;
		}
		hold.unlock();
		http_answer_now(server, c, wsi, 429, "Too many sign-ins at once. Please try again.");
		return;
	}
	api_handle(server->api, c->http->request, &c->http->response);
	c->http->answering = true;
	lws_callback_on_writable(wsi);
}

int32_t slow_worker(void *opaque)
{
	auto *server = static_cast<SignalServer *>(opaque);
	for (;;) {
		vyr::LockGuard hold(server->slow_mutex);
		while (server->slow_waiting.empty() && !server->slow_stop)
			VYR_CondWait(server->slow_cond, server->slow_mutex, 200);
		if (server->slow_stop) return 0;
		SignalServer::SlowJob job = std::move(server->slow_waiting.front());
		server->slow_waiting.pop_front();
		hold.unlock();
		api_handle(server->api, job.request, &job.response);
		vyr::LockGuard again(server->slow_mutex);
		server->slow_done.push_back(std::move(job));
		again.unlock();
		lws_cancel_service(server->context);
	}
}

// On the loop: answers whose connection is still there are written out.
void slow_collect(SignalServer *server)
{
	std::deque<SignalServer::SlowJob> done;
	{
		vyr::LockGuard hold(server->slow_mutex);
		done.swap(server->slow_done);
	}
	for (SignalServer::SlowJob &job : done) {
		auto it = server->conns.find(job.conn);
		if (it == server->conns.end() || it->second->dead || !it->second->http ||
		    !it->second->http->waiting)
			continue;
		Conn *c = it->second;
		c->http->waiting = false;
		c->http->response = std::move(job.response);
		c->http->answering = true;
		lws_callback_on_writable(c->wsi);
	}
}

// A request line and headers have arrived; returns -1 to hang up.
int http_begin(SignalServer *server, Conn *c, lws *wsi, const char *path)
{
	if (!c || server->stopping) return -1;
	c->http = std::make_unique<HttpExchange>();
	c->deadline_ms = now_ms() + static_cast<uint64_t>(server->tuning.handshake_ms);
	server->handshakes.emplace_back(c->deadline_ms, c->id);
	ApiRequest &request = c->http->request;
	for (const auto &m : kMethods)
		if (lws_hdr_total_length(wsi, m.token) > 0) {
			request.method = m.method;
			break;
		}
	request.path = path ? path : "";
	request.address = c->address;
	for (const auto &h : kHeaders) {
		std::string value = copy_header(wsi, h.token);
		if (!value.empty()) request.headers.emplace_back(h.name, value);
	}
	for (int i = 0;; i++) {
		int length = lws_hdr_fragment_length(wsi, WSI_TOKEN_HTTP_URI_ARGS, i);
		if (length <= 0) break;
		std::string fragment(static_cast<size_t>(length) + 1, '\0');
		int copied =
		        lws_hdr_copy_fragment(wsi, fragment.data(), length + 1, WSI_TOKEN_HTTP_URI_ARGS, i);
		if (copied < 0) break;
		fragment.resize(static_cast<size_t>(copied));
		size_t equals = fragment.find('=');
		if (equals == std::string::npos)
			request.query.emplace_back(fragment, std::string());
		else
			request.query.emplace_back(fragment.substr(0, equals), fragment.substr(equals + 1));
	}
	std::string length_text = copy_header(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH);
	unsigned long long length = length_text.empty() ? 0 : strtoull(length_text.c_str(), nullptr, 10);
	if (request.method.empty()) {
		http_answer_now(server, c, wsi, 405, "That method is not served here.");
		return 0;
	}
	if (length > kBodyMax) {
		http_answer_now(server, c, wsi, 413, "The request body is too large.");
		return 0;
	}
	c->http->content_length = static_cast<size_t>(length);
	if (length == 0) http_run(server, c, wsi);
	return 0;
}

int http_body(SignalServer *server, Conn *c, lws *wsi, const void *in, size_t length)
{
	if (!c || !c->http || c->http->answering || c->http->waiting) return 0;
	std::string &body = c->http->request.body;
	if (body.size() + length > kBodyMax) {
		http_answer_now(server, c, wsi, 413, "The request body is too large.");
		return 0;
	}
	body.append(static_cast<const char *>(in), length);
	return 0;
}

int http_body_done(SignalServer *server, Conn *c, lws *wsi)
{
	if (!c || !c->http || c->http->answering || c->http->waiting) return 0;
	http_run(server, c, wsi);
	return 0;
}

// Writes the answer a piece per turn; -1 hangs up.
int http_writable(SignalServer *server, Conn *c, lws *wsi)
{
	if (!c || !c->http || !c->http->answering) return 0;
	HttpExchange &x = *c->http;
	const ApiResponse &r = x.response;
	if (!x.headers_sent) {
		std::vector<unsigned char> buffer(LWS_PRE + 4096);
		unsigned char *start = buffer.data() + LWS_PRE, *p = start,
		              *end = buffer.data() + buffer.size() - 1;
		if (lws_add_http_header_status(wsi, static_cast<unsigned int>(r.status), &p, end) ||
		    (!r.content_type.empty() &&
		     lws_add_http_header_by_token(
		             wsi, WSI_TOKEN_HTTP_CONTENT_TYPE,
		             reinterpret_cast<const unsigned char *>(r.content_type.c_str()),
		             static_cast<int>(r.content_type.size()), &p, end)) ||
		    lws_add_http_header_content_length(wsi, r.body.size(), &p, end))
			return -1;
		for (const auto &h : r.headers) {
			std::string name = h.first + ":";
			if (lws_add_http_header_by_name(
			            wsi, reinterpret_cast<const unsigned char *>(name.c_str()),
			            reinterpret_cast<const unsigned char *>(h.second.c_str()),
			            static_cast<int>(h.second.size()), &p, end))
				return -1;
		}
		if (lws_finalize_write_http_header(wsi, start, &p, end)) return -1;
		x.headers_sent = true;
		if (!r.body.empty()) {
			lws_callback_on_writable(wsi);
			return 0;
		}
	} else if (x.sent < r.body.size()) {
		size_t piece = std::min(kWriteChunk, r.body.size() - x.sent);
		std::vector<unsigned char> buffer(LWS_PRE + piece);
		memcpy(buffer.data() + LWS_PRE, r.body.data() + x.sent, piece);
		bool last = x.sent + piece == r.body.size();
		if (lws_write(wsi, buffer.data() + LWS_PRE, piece,
		              last ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP) < static_cast<int>(piece))
			return -1;
		x.sent += piece;
		if (!last) {
			lws_callback_on_writable(wsi);
			return 0;
		}
	}
	// Done: the connection may carry another request within the same deadline as a handshake.
	c->http.reset();
	c->deadline_ms = now_ms() + static_cast<uint64_t>(server->tuning.handshake_ms);
	server->handshakes.emplace_back(c->deadline_ms, c->id);
	return lws_http_transaction_completed(wsi) ? -1 : 0;
}

// ---- connection bookkeeping ------------------------------------------------------------------

void unregister(SignalServer *server, Conn *c)
{
	if (!c->registered) return;
	c->registered = false;
	for (auto it = server->hosts.begin(); it != server->hosts.end();) {
		if (it->second != c->id) {
			++it;
			continue;
		}
		api_host_offline(server->api, it->first);
		it = server->hosts.erase(it);
	}
	server->host_count = static_cast<int32_t>(server->hosts.size());
	auto it = server->attempts.lower_bound(AttemptKey{c->id, std::string()});
	while (it != server->attempts.end() && it->first.first == c->id) {
		auto next = std::next(it);
		forget_attempt(server, it);
		it = next;
	}
	c->outgoing.clear();
	c->outgoing_bytes = 0;
	server->log("peer %s disconnected", c->user->peer_id.c_str());
}

void forget(SignalServer *server, Conn *c)
{
	unregister(server, c);
	auto address = server->per_address.find(c->address);
	if (address != server->per_address.end() && --address->second <= 0)
		server->per_address.erase(address);
	if (c->user) {
		auto user = server->per_user.find(c->user->user.id);
		if (user != server->per_user.end() && --user->second <= 0) server->per_user.erase(user);
	}
	server->conns.erase(c->id);
	server->connection_count = static_cast<int32_t>(server->conns.size());
	delete c;
}

void begin_stop(SignalServer *server)
{
	if (server->stopping) return;
	server->stopping = true;
	server->stop_deadline_ms = now_ms() + kStopMs;
	for (auto &entry : server->conns) {
		Conn *c = entry.second;
		if (c->upgraded && !c->dead) {
			c->going_away = true;
			lws_callback_on_writable(c->wsi);
		} else {
			kill(c);
		}
	}
}

// Once stopping, the loop ends when every connection is gone or the going-away time is up.
bool loop_done(SignalServer *server)
{
	return server->stopping && (server->conns.empty() || now_ms() >= server->stop_deadline_ms);
}

void end_loop_if_done(SignalServer *server)
{
#if defined(TOVRIN_SERVICE_LIBUV)
	if (server->uv && loop_done(server)) uv_stop(&server->uv_loop);
#else
	(void)server;
#endif
}

void sweep(lws_sorted_usec_list_t *sul)
{
	SignalServer *server = reinterpret_cast<SweepTimer *>(sul)->server;
	uint64_t now = now_ms();
	while (!server->handshakes.empty() && server->handshakes.front().first <= now) {
		auto it = server->conns.find(server->handshakes.front().second);
		server->handshakes.pop_front();
		if (it != server->conns.end() && !it->second->upgraded && !it->second->dead &&
		    it->second->deadline_ms <= now)
			kill(it->second);
	}
	if (server->stop) begin_stop(server);
	end_loop_if_done(server);
	lws_sul_schedule(server->context, 0, &server->sweep.sul, sweep, kSweepMs * LWS_US_PER_MS);
}

// ---- STUN ------------------------------------------------------------------------------------

void answer_stun(SignalServer *server, int fd)
{
	for (int i = 0; i < kStunReadsPerWake; i++) {
		uint8_t in[1500];
		sockaddr_storage from{};
		socklen_t from_length = sizeof(from);
		ssize_t n =
		        recvfrom(fd, in, sizeof(in), 0, reinterpret_cast<sockaddr *>(&from), &from_length);
		if (n < 0) return;
		uint8_t out[64];
		size_t size = tovrin::stun_binding_answer(in, static_cast<size_t>(n), from, out);
		if (size == 0 || !server->stun_budget->take(from, now_ms())) continue;
		if (sendto(fd, out, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&from), from_length) ==
		    static_cast<ssize_t>(size))
			server->stun_answered.fetch_add(1);
	}
}

// ---- the loop --------------------------------------------------------------------------------

int callback(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t length)
{
	auto *server = static_cast<SignalServer *>(lws_context_user(lws_get_context(wsi)));
	auto *c = static_cast<Conn *>(lws_get_opaque_user_data(wsi));
	switch (reason) {
	case LWS_CALLBACK_FILTER_NETWORK_CONNECTION: {
		const auto *args = static_cast<const lws_filter_network_conn_args *>(user);
		if (server->stopping) return 1;
		if (static_cast<int32_t>(server->conns.size()) >= server->tuning.max_connections) {
			server->log("refused a connection: %zu connections open", server->conns.size());
			return 1;
		}
		auto found = server->per_address.find(
		        address_key(reinterpret_cast<const sockaddr *>(&args->cli_addr)));
		if (found != server->per_address.end() && found->second >= server->tuning.max_per_address)
			return 1;
		return 0;
	}
	case LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED: {
		int fd = lws_get_socket_fd(wsi);
		sockaddr_storage peer{};
		socklen_t peer_length = sizeof(peer);
		if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length) != 0)
			return -1;
		if (server->tuning.send_buffer_bytes > 0)
			setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &server->tuning.send_buffer_bytes, sizeof(int));
		c = new Conn();
		c->id = server->next_id++;
		c->wsi = wsi;
		c->address = address_key(reinterpret_cast<const sockaddr *>(&peer));
		c->deadline_ms = now_ms() + static_cast<uint64_t>(server->tuning.handshake_ms);
		server->per_address[c->address]++;
		server->conns[c->id] = c;
		server->connection_count = static_cast<int32_t>(server->conns.size());
		server->handshakes.emplace_back(c->deadline_ms, c->id);
		lws_set_opaque_user_data(wsi, c);
		return 0;
	}
	case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:
		if (!c || c->user) return -1; // one upgrade per connection
		return confirm_upgrade(server, c, wsi);
	case LWS_CALLBACK_HTTP:
		return http_begin(server, c, wsi, static_cast<const char *>(in));
	case LWS_CALLBACK_HTTP_BODY:
		return http_body(server, c, wsi, in, length);
	case LWS_CALLBACK_HTTP_BODY_COMPLETION:
		return http_body_done(server, c, wsi);
	case LWS_CALLBACK_HTTP_WRITEABLE:
		return http_writable(server, c, wsi);
	case LWS_CALLBACK_ESTABLISHED:
		if (!c || !c->user) return -1;
		c->upgraded = true;
		c->registered = true;
		server->log("peer %s connected as %s", c->user->peer_id.c_str(),
		            c->role == kHost ? "host" : "client");
		if (!c->user->user.confirmed) close_with(server, c, "USER_UNCONFIRMED");
		if (server->stopping) begin_stop(server);
		return 0;
	case LWS_CALLBACK_RECEIVE:
		if (c) receive(server, c, wsi, in, length);
		return 0;
	case LWS_CALLBACK_SERVER_WRITEABLE:
		return c ? writable(c, wsi) : 0;
	case LWS_CALLBACK_CLOSED:
		if (c) {
			c->dead = true;
			unregister(server, c);
		}
		return 0;
	case LWS_CALLBACK_WSI_DESTROY:
		if (c) {
			lws_set_opaque_user_data(wsi, nullptr);
			forget(server, c);
			end_loop_if_done(server);
		}
		return 0;
	case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
		slow_collect(server);
		if (server->stop) begin_stop(server);
		end_loop_if_done(server);
		return 0;
	case LWS_CALLBACK_RAW_RX_FILE:
		answer_stun(server, lws_get_socket_fd(wsi));
		return 0;
	case LWS_CALLBACK_RAW_CLOSE_FILE:
		for (int &fd : server->stun_fds)
			if (fd == lws_get_socket_fd(wsi)) fd = -1; // the library closes it
		return 0;
	default:
		break;
	}
	return lws_callback_http_dummy(wsi, reason, user, in, length);
}

const lws_protocols kProtocols[] = {
        // The first protocol takes upgrades that name none, which is how clients connect.
        {"tovrin-signal", callback, 0, 4096, 0, nullptr, 0},
        {"tovrin-stun", callback, 0, 0, 0, nullptr, 0},
        {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

int32_t loop_thread(void *opaque)
{
	auto *server = static_cast<SignalServer *>(opaque);
	server->sweep.server = server;
	lws_sul_schedule(server->context, 0, &server->sweep.sul, sweep, kSweepMs * LWS_US_PER_MS);
#if defined(TOVRIN_SERVICE_LIBUV)
	if (server->uv) {
		// uv_stop from end_loop_if_done makes uv_run return.
		while (!loop_done(server) && uv_loop_alive(&server->uv_loop))
			uv_run(&server->uv_loop, UV_RUN_DEFAULT);
		return 0;
	}
#endif
	while (!loop_done(server))
		if (lws_service(server->context, 0) < 0) break;
	return 0;
}

// Destroys the context. On our libuv loop the first call only starts: the library's handles close
// as the loop turns (a bounded number of times), and a second call frees what is left.
void destroy_context(SignalServer *server)
{
	lws_context *context = server->context;
	server->context = nullptr;
	if (context) lws_context_destroy(context);
#if defined(TOVRIN_SERVICE_LIBUV)
	if (!server->uv) return;
	for (int turn = 0; turn < 1000 && uv_loop_close(&server->uv_loop) == UV_EBUSY; turn++)
		uv_run(&server->uv_loop, UV_RUN_NOWAIT);
	if (context) lws_context_destroy(context);
	server->uv = false;
#endif
}

void emit_library_log(int level, const char *line)
{
	fprintf(stderr, "[lws %d] %s", level, line);
}

void quiet_library_once()
{
	static std::once_flag once;
	std::call_once(once, [] { lws_set_log_level(LLL_ERR, emit_library_log); });
}

} // namespace

void SignalServer::log(const char *format, ...)
{
	if (quiet) return;
	char line[512];
	va_list args;
	va_start(args, format);
	vsnprintf(line, sizeof(line), format, args);
	va_end(args);
	fprintf(stdout, "[signal] %s\n", line);
	fflush(stdout);
}

SignalServer *signal_server_start(const SignalServerOptions *options, const UserStore &store,
                                  std::string *error)
{
	ApiPtr api = api_from_seed(store, ApiOptions{}, error);
	if (!api) return nullptr;
	SignalServer *server = signal_server_start(options, api.get(), error);
	if (server) server->owned_api = std::move(api);
	return server;
}

SignalServer *signal_server_start(const SignalServerOptions *options, Api *api, std::string *error)
{
	quiet_library_once();
	auto server = std::make_unique<SignalServer>();
	server->api = api;
	api_store(api)->hosts_all_offline(); // no host connection outlives the loop
	server->quiet = options->quiet;
	server->tuning = options->tuning;
	server->bind_ip4 = options->bind_ip4 ? options->bind_ip4 : "127.0.0.1";
	server->stun_budget = std::make_unique<tovrin::StunBudget>(options->tuning.stun_per_second,
	                                                           options->tuning.stun_burst);
	if (options->stun) {
		int32_t status =
		        tovrin::stun_open_sockets(options->stun_ip4, options->stun_ip6, options->stun_port,
		                                  server->stun_fds, &server->stun_port);
		if (status != 0) {
			*error = std::string("STUN: ") + strerror(-status);
			return nullptr;
		}
	}
	server->idle_policy.secs_since_valid_ping = static_cast<uint16_t>(server->tuning.ping_s);
	server->idle_policy.secs_since_valid_hangup = static_cast<uint16_t>(server->tuning.idle_s);

	lws_context_creation_info info;
	memset(&info, 0, sizeof(info));
	info.port = options->port;
	info.iface = server->bind_ip4.c_str();
	info.protocols = kProtocols;
	info.user = server.get();
	info.options = LWS_SERVER_OPTION_VALIDATE_UTF8 | LWS_SERVER_OPTION_DISABLE_IPV6 |
	               LWS_SERVER_OPTION_FAIL_UPON_UNABLE_TO_BIND;
	info.retry_and_idle_policy = &server->idle_policy;
	info.timeout_secs = static_cast<unsigned int>((server->tuning.handshake_ms + 999) / 1000);
	info.timeout_secs_ah_idle = info.timeout_secs;
	info.max_http_header_pool = kHeaderPool;
	info.alpn = "http/1.1";
	info.vhost_name = "tovrin-signal";
	if (options->tls) {
		server->cert_path = options->tls->cert_path;
		server->key_path = options->tls->key_path;
		info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
		info.ssl_cert_filepath = server->cert_path.c_str();
		info.ssl_private_key_filepath = server->key_path.c_str();
	}
#if defined(TOVRIN_SERVICE_LIBUV)
	// With libuv, a new connection costs one epoll change instead of a poll() over every socket
	// on each turn of the loop. Without the library's plugin for it, its own loop serves.
	if (server->tuning.libuv_loop && uv_loop_init(&server->uv_loop) == 0) {
		server->uv = true;
		info.options |= LWS_SERVER_OPTION_LIBUV;
		info.foreign_loops = server->uv_loops;
		server->context = lws_create_context(&info);
		if (!server->context) {
			destroy_context(server.get());
			info.options &= ~static_cast<uint64_t>(LWS_SERVER_OPTION_LIBUV);
			info.foreign_loops = nullptr;
		}
	}
#endif
	if (!server->context) server->context = lws_create_context(&info);
	if (server->context) server->vhost = lws_get_vhost_by_name(server->context, "tovrin-signal");
	if (!server->context || !server->vhost) {
		*error = "listening failed on " + server->bind_ip4 + ":" + std::to_string(options->port);
		destroy_context(server.get());
		for (int fd : server->stun_fds)
			if (fd >= 0) close(fd);
		return nullptr;
	}
	server->port = static_cast<uint16_t>(lws_get_vhost_listen_port(server->vhost));
	for (int &fd : server->stun_fds) {
		if (fd < 0) continue;
		lws_sock_file_fd_type descriptor;
		descriptor.filefd = fd;
		if (!lws_adopt_descriptor_vhost(server->vhost, LWS_ADOPT_RAW_FILE_DESC, descriptor,
		                                "tovrin-stun", nullptr)) {
			fd = -1; // closed by the failed adoption
			*error = "STUN: the event loop refused the socket";
			destroy_context(server.get());
			return nullptr;
		}
	}
	server->thread = VYR_ThreadCreate(loop_thread, server.get());
	for (VYR_Thread *&worker : server->slow_threads)
		worker = VYR_ThreadCreate(slow_worker, server.get());
	return server.release();
}

uint16_t signal_server_port(const SignalServer *server)
{
	return server ? server->port : 0;
}

uint16_t signal_server_stun_port(const SignalServer *server)
{
	return server ? server->stun_port : 0;
}

uint64_t signal_server_stun_answered(const SignalServer *server)
{
	return server ? server->stun_answered.load() : 0;
}

int32_t signal_server_connections(SignalServer *server)
{
	return server->connection_count.load();
}

int32_t signal_server_hosts(SignalServer *server)
{
	return server->host_count.load();
}

const char *signal_server_loop(const SignalServer *server)
{
	return server->uv ? "libuv" : "poll";
}

void signal_server_stop(SignalServer **handle)
{
	if (!handle || !*handle) return;
	SignalServer *server = *handle;
	server->stop = true;
	lws_cancel_service(server->context);
	VYR_ThreadDestroy(&server->thread);
	{
		vyr::LockGuard hold(server->slow_mutex);
		server->slow_stop = true;
		VYR_CondWake(server->slow_cond);
	}
	for (VYR_Thread *&worker : server->slow_threads)
		VYR_ThreadDestroy(&worker);
	lws_sul_cancel(&server->sweep.sul);
	destroy_context(server);
	delete server;
	*handle = nullptr;
}

} // namespace service
