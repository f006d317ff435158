// Signalling endpoint of the self-hosted service.
//
// Every connection has its own thread, which alone reads and writes its socket; relaying only
// appends to the target connection's outgoing list under the server mutex. Routing rules:
// - "from" is always the sender's own peer id from the user store, never taken from the message;
// - a host becomes reachable under its peer id by sending "conn_update" on a host-role connection;
// - an offer creates an attempt bound to the offering connection and the host it names; answers,
//   candidates and cancels must name that attempt and its peers exactly, or the sender is closed
//   with "HOST_NOT_FOUND".
#include "signal_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>
#include <vyr/json.h>
#include <vyr/lock.h>
#include <vyr/memory.h>
#include <vyr/thread.h>

namespace service
{
namespace
{

constexpr size_t kFrameBytes = 16384; // payloads of at most 16383 bytes
constexpr uint16_t kCloseNormal = 1000;
constexpr uint16_t kCloseGoingAway = 1001;
constexpr size_t kPeerIDMax = 31;
constexpr size_t kAttemptIDMax = 55;

enum Role { kClient = 0, kHost = 1 };

struct Conn {
	uint64_t id = 0;
	tarsk_conn *conn = nullptr;
	const User *user = nullptr;
	Role role = kClient;
	std::deque<std::string> outgoing; // server mutex
	bool closing = false;             // server mutex: end after the outgoing list is sent
	std::atomic<bool> done{false};
	VYR_Thread *thread = nullptr;
	struct SignalServer *server = nullptr;
};

struct Attempt {
	uint64_t client_conn;
	std::string client_peer;
	std::string host_peer;
};

} // namespace

struct SignalServer {
	UserStore store;
	tarsk_tls_ctx *tls = nullptr;
	tarsk_conn *listener = nullptr;
	uint16_t port = 0;
	bool quiet = false;
	SignalServerTuning tuning;
	std::atomic<bool> stop{false};
	VYR_Thread *acceptor = nullptr;

	VYR_Mutex *mutex = nullptr;
	uint64_t next_id = 1;
	std::map<uint64_t, std::shared_ptr<Conn>> conns;
	std::map<std::string, uint64_t> hosts; // host peer id -> connection
	std::map<std::string, Attempt> attempts;

	void log(const char *format, ...) VYR_PRINTF(2, 3);
};

namespace
{

void SignalServerLogV(bool quiet, const char *format, va_list args)
{
	if (quiet) return;
	char line[512];
	vsnprintf(line, sizeof(line), format, args);
	fprintf(stdout, "[signal] %s\n", line);
	fflush(stdout);
}

// ---- handshake -------------------------------------------------------------------------------

int hex_value(char c)
{
	if (c >= '0' && c <= '9') return c - '0';
	if (c >= 'a' && c <= 'f') return c - 'a' + 10;
	if (c >= 'A' && c <= 'F') return c - 'A' + 10;
	return -1;
}

// The value of a query parameter, percent-decoded; false when absent or malformed.
bool query_param(const std::string &query, const char *name, std::string *out)
{
	std::string key = std::string(name) + "=";
	size_t start = 0;
	while (start <= query.size()) {
		size_t end = query.find('&', start);
		if (end == std::string::npos) end = query.size();
		if (query.compare(start, key.size(), key) == 0) {
			out->clear();
			for (size_t i = start + key.size(); i < end; i++) {
				if (query[i] == '%') {
					if (i + 2 >= end) return false;
					int high = hex_value(query[i + 1]), low = hex_value(query[i + 2]);
					if (high < 0 || low < 0) return false;
					out->push_back(static_cast<char>(high * 16 + low));
					i += 2;
				} else {
					out->push_back(query[i]);
				}
			}
			return true;
		}
		start = end + 1;
	}
	return false;
}

void refuse(tarsk_conn *conn, const char *code, const char *reason)
{
	tarsk_free_header(conn);
	tarsk_set_header_str(conn, "Content-Length", "0");
	tarsk_set_header_str(conn, "Connection", "close");
	tarsk_write_header(conn, code, reason, 1);
}

// Reads the upgrade request; on success the connection speaks WebSocket and user/role are set.
bool handshake(SignalServer *server, Conn *c)
{
	tarsk_conn *conn = c->conn;
	if (tarsk_read_header(conn, server->tuning.handshake_ms) != 0) return false;
	const char *line = conn->in_header.first_line ? conn->in_header.first_line : "";
	char method[8] = {}, target[2048] = {};
	if (sscanf(line, "%7s %2047s", method, target) != 2 || strcmp(method, "GET") != 0) {
		refuse(conn, "400", "Bad Request");
		return false;
	}
	const char *key = nullptr;
	if (!tarsk_check_header(conn, "upgrade", "websocket") ||
	    tarsk_get_header(conn, "sec-websocket-key", nullptr, &key) != 0 || !key || !*key) {
		refuse(conn, "400", "Bad Request");
		return false;
	}
	std::string path(target);
	size_t question = path.find('?');
	std::string query = question == std::string::npos ? "" : path.substr(question + 1);
	std::string session, role, version;
	if (path.compare(0, 1, "/") != 0 || !query_param(query, "session_id", &session) ||
	    !query_param(query, "role", &role) || !query_param(query, "version", &version) ||
	    version != "1" || (role != "client" && role != "host") || session.size() > 64) {
		refuse(conn, "400", "Bad Request");
		return false;
	}
	const User *user = server->store.by_session(session.c_str());
	if (!user) {
		server->log("refused a connection with an unknown session");
		refuse(conn, "401", "Unauthorized");
		return false;
	}
	char *accept = ws_create_accept_key(key);
	tarsk_free_header(conn);
	tarsk_set_header_str(conn, "Upgrade", "websocket");
	tarsk_set_header_str(conn, "Connection", "Upgrade");
	tarsk_set_header_str(conn, "Sec-WebSocket-Accept", accept);
	free(accept);
	if (tarsk_write_header(conn, "101", "Switching Protocols", 1) != 0) return false;
	tarsk_ws_set_server_side(conn);
	c->user = user;
	c->role = role == "host" ? kHost : kClient;
	return true;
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

// Called with the server mutex held.
void queue_message(SignalServer *server, Conn *target, std::string text)
{
	if (target->closing) return;
	if (target->outgoing.size() >= server->tuning.max_outgoing) {
		server->log("dropped a message to peer %s: its queue is full", target->user->peer_id.c_str());
		return;
	}
	target->outgoing.push_back(std::move(text));
}

// Called with the server mutex held.
void close_with(SignalServer *server, Conn *c, const char *reason)
{
	VYR_JSON *payload = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(payload, "reason", VYR_JSONCreateString(reason));
	queue_message(server, c, envelope("close", payload));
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
	return it == server->conns.end() || it->second->done ? nullptr : it->second.get();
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

std::string offer_relay(const Conn *sender, const User *host, const VYR_JSON *payload)
{
	VYR_JSON *out = VYR_JSONCreateObject();
	const User *user = sender->user;
	VYR_JSONObjSetItem(out, "from", VYR_JSONCreateString(user->peer_id.c_str()));
	VYR_JSONObjSetItem(out, "data", VYR_JSONDuplicate(VYR_JSONObjGetItem(payload, "data")));
	std::string attempt;
	get_text(payload, "attempt_id", kAttemptIDMax, &attempt);
	VYR_JSONObjSetItem(out, "attempt_id", VYR_JSONCreateString(attempt.c_str()));
	VYR_JSONObjSetItem(out, "is_owner", VYR_JSONCreateBool(user->user_id == host->user_id));
	VYR_JSONObjSetItem(out, "skip_approval", VYR_JSONCreateBool(0));
	VYR_JSON *perms = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(perms, "gamepad", VYR_JSONCreateBool(1));
	VYR_JSONObjSetItem(perms, "keyboard", VYR_JSONCreateBool(1));
	VYR_JSONObjSetItem(perms, "mouse", VYR_JSONCreateBool(1));
	VYR_JSONObjSetItem(out, "permissions", perms);
	VYR_JSON *who = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(who, "name", VYR_JSONCreateString(user->name.c_str()));
	if (!user->external_id.empty())
		VYR_JSONObjSetItem(who, "external_id", VYR_JSONCreateString(user->external_id.c_str()));
	VYR_JSONObjSetItem(who, "id", VYR_JSONCreateInt(static_cast<int32_t>(user->user_id)));
	VYR_JSONObjSetItem(out, "user", who);
	return envelope("offer_relay", out);
}

// A relayed text is written out anew and may come out longer than it came in (1e9 becomes
// 1000000000); one that the peer cannot read would only end the peer's connection.
bool fits_frame(const std::string &text)
{
	return text.size() < kFrameBytes;
}

bool allowed(const User *host, const User *guest)
{
	if (!host->restricted || host->user_id == guest->user_id) return true;
	for (const std::string &peer : host->allowed_peers)
		if (peer == guest->peer_id) return true;
	return false;
}

// Called with the server mutex held. Returns the close reason, or null when handled.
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
		auto host = server->hosts.find(to);
		Conn *target = host == server->hosts.end() ? nullptr : find_conn(server, host->second);
		if (!target) return "HOST_NOT_FOUND";
		if (!allowed(target->user, c->user)) return "NO_PERMISSION";
		auto existing = server->attempts.find(attempt_id);
		if (existing != server->attempts.end() &&
		    (existing->second.client_conn != c->id || existing->second.host_peer != to))
			return "INVALID_MSG"; // someone else's attempt
		if (existing == server->attempts.end()) {
			size_t open = 0;
			for (const auto &entry : server->attempts)
				open += entry.second.client_conn == c->id ? 1 : 0;
			if (open >= server->tuning.max_attempts_per_connection)
				return "INVALID_MSG"; // a client has one attempt at a time; this is a flood
		}
		std::string text = offer_relay(c, target->user, payload);
		if (!fits_frame(text)) return "INVALID_MSG";
		server->attempts[attempt_id] = Attempt{c->id, me, to};
		queue_message(server, target, std::move(text));
		return nullptr;
	}
	if (action == "answer" && c->role != kHost) return "INVALID_MSG";

	auto it = server->attempts.find(attempt_id);
	if (it == server->attempts.end()) return "HOST_NOT_FOUND";
	const Attempt &attempt = it->second;
	Conn *target = nullptr;
	if (c->role == kHost) {
		if (attempt.host_peer != me || attempt.client_peer != to) return "HOST_NOT_FOUND";
		target = find_conn(server, attempt.client_conn);
	} else {
		if (attempt.client_conn != c->id || attempt.host_peer != to) return "HOST_NOT_FOUND";
		auto host = server->hosts.find(to);
		target = host == server->hosts.end() ? nullptr : find_conn(server, host->second);
	}
	if (!target) return "HOST_NOT_FOUND";
	std::string text = relay_payload(action.c_str(), c, payload);
	if (!fits_frame(text)) return "INVALID_MSG";
	queue_message(server, target, std::move(text));
	if (action == "offer_cancel") server->attempts.erase(it);
	return nullptr;
}

void handle_text(SignalServer *server, Conn *c, const char *text)
{
	VYR_JSON *root = VYR_JSONParse(text);
	int32_t version = 0;
	char action[32] = {};
	const VYR_JSON *payload = VYR_JSONObjGetItem(root, "payload");
	const char *reason = nullptr;
	if (!is_object(root) || !VYR_JSONGetInt(VYR_JSONObjGetItem(root, "version"), &version) ||
	    version != 1 || !VYR_JSONGetString(VYR_JSONObjGetItem(root, "action"), action, sizeof(action)) ||
	    !is_object(payload))
		reason = "INVALID_MSG";

	{
		vyr::LockGuard lock(server->mutex);
		if (!reason) {
			std::string name(action);
			if (name == "offer" || name == "answer" || name == "candex" ||
			    name == "offer_cancel") {
				reason = handle_relay(server, c, name, payload);
			} else if (name == "conn_update") {
				if (c->role != kHost) {
					reason = "INVALID_MSG";
				} else {
					auto &slot = server->hosts[c->user->peer_id];
					if (slot != c->id)
						server->log("host %s is reachable", c->user->peer_id.c_str());
					slot = c->id;
				}
			}
			// other actions are not this service's business and are ignored
		}
		if (reason) close_with(server, c, reason);
	}
	VYR_JSONDestroy(&root);
}

// ---- connection thread -----------------------------------------------------------------------

void unregister(SignalServer *server, Conn *c)
{
	{
		vyr::LockGuard lock(server->mutex);
		for (auto it = server->hosts.begin(); it != server->hosts.end();)
			it = it->second == c->id ? server->hosts.erase(it) : std::next(it);
		for (auto it = server->attempts.begin(); it != server->attempts.end();)
			it = it->second.client_conn == c->id ? server->attempts.erase(it) : std::next(it);
		c->outgoing.clear();
	}
}

void serve(SignalServer *server, Conn *c)
{
	{
		vyr::LockGuard lock(server->mutex);
		if (!c->user->confirmed) close_with(server, c, "USER_UNCONFIRMED");
	}
	auto *buffer = static_cast<char *>(VYR_Alloc(1, kFrameBytes));
	uint64_t last_heard = VYR_Timestamp();
	for (;;) {
		std::deque<std::string> sending;
		bool closing = false;
		{
			vyr::LockGuard lock(server->mutex);
			sending.swap(c->outgoing);
			closing = c->closing;
		}
		bool failed = false;
		for (const std::string &text : sending)
			if (!failed && tarsk_ws_write(c->conn, text.data(), text.size(), TARSK_WS_TEXT) != 0)
				failed = true;
		if (failed) break;
		if (closing) {
			tarsk_ws_close(c->conn, kCloseNormal);
			break;
		}
		if (server->stop) {
			tarsk_ws_close(c->conn, kCloseGoingAway);
			break;
		}
		if (VYR_TimeDiff(last_heard, VYR_Timestamp()) > static_cast<float>(server->tuning.idle_ms))
			break;
		tarsk_status polled = tarsk_poll(c->conn, server->tuning.poll_ms);
		if (polled == TARSK_E_TIMEOUT) continue;
		if (polled != 0) break;
		memset(buffer, 0, kFrameBytes);
		uint8_t opcode = 0;
		int32_t length = tarsk_ws_read(c->conn, buffer, kFrameBytes - 1, &opcode, 5000);
		if (length == TARSK_E_FRAME_TOO_LARGE) {
			{
				vyr::LockGuard lock(server->mutex);
				close_with(server, c, "INVALID_MSG");
			}
			continue;
		}
		if (length < 0) break;
		last_heard = VYR_Timestamp();
		if (opcode == TARSK_WS_TEXT) {
			handle_text(server, c, buffer);
		} else if (opcode == TARSK_WS_PING) {
			if (tarsk_ws_write(c->conn, buffer, static_cast<size_t>(length), TARSK_WS_PONG) != 0)
				break;
		} else if (opcode == TARSK_WS_CLOSE) {
			tarsk_ws_close(c->conn, kCloseNormal);
			break;
		} else if (opcode != TARSK_WS_PONG) {
			{
				vyr::LockGuard lock(server->mutex);
				close_with(server, c, "INVALID_MSG");
			}
		}
	}
	VYR_Free(buffer);
}

int32_t connection_thread(void *opaque)
{
	auto *c = static_cast<Conn *>(opaque);
	SignalServer *server = c->server;
	// TLS runs here rather than on the accept thread, so that a slow handshake never blocks accepting.
	bool ok = (!server->tls ||
	           tarsk_start_tls(server->tls, c->conn, server->tuning.handshake_ms) == TARSK_OK) &&
	          handshake(server, c);
	if (ok) {
		server->log("peer %s connected as %s", c->user->peer_id.c_str(),
		            c->role == kHost ? "host" : "client");
		serve(server, c);
		unregister(server, c);
		server->log("peer %s disconnected", c->user->peer_id.c_str());
	}
	tarsk_close(c->conn);
	c->conn = nullptr;
	c->done = true;
	return 0;
}

void reap(SignalServer *server, bool all)
{
	std::vector<std::shared_ptr<Conn>> finished;
	{
		vyr::LockGuard lock(server->mutex);
		for (auto it = server->conns.begin(); it != server->conns.end();) {
			if (all || it->second->done) {
				finished.push_back(it->second);
				it = server->conns.erase(it);
			} else {
				++it;
			}
		}
	}
	for (auto &c : finished)
		VYR_ThreadDestroy(&c->thread);
}

int32_t accept_thread(void *opaque)
{
	auto *server = static_cast<SignalServer *>(opaque);
	while (!server->stop) {
		reap(server, false);
		tarsk_conn *accepted = nullptr;
		if (tarsk_accept_plain(server->listener, &accepted, server->tuning.accept_ms) != TARSK_OK)
			continue;
		const int32_t max = server->tuning.max_connections;
		vyr::LockGuard lock(server->mutex);
		bool full = static_cast<int32_t>(server->conns.size()) >= max;
		lock.unlock();
		if (full) {
			server->log("refused a connection: %d connections open", max);
			tarsk_close(accepted);
			continue;
		}
		auto c = std::make_shared<Conn>();
		c->conn = accepted;
		c->server = server;
		{
			vyr::LockGuard guard(server->mutex);
			c->id = server->next_id++;
			server->conns[c->id] = c;
		}
		c->thread = VYR_ThreadCreate(connection_thread, c.get());
	}
	return 0;
}

} // namespace

void SignalServer::log(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	SignalServerLogV(quiet, format, args);
	va_end(args);
}

SignalServer *signal_server_start(const SignalServerOptions *options, const UserStore &store,
                                  std::string *error)
{
	auto *server = new SignalServer();
	server->store = store;
	server->tls = options->tls;
	server->quiet = options->quiet;
	server->tuning = options->tuning;
	server->mutex = VYR_MutexCreate();
	server->listener = tarsk_new_conn();
	tarsk_status status = tarsk_listen(
	        server->listener, options->bind_ip4 ? options->bind_ip4 : "127.0.0.1", options->port);
	int32_t fd = -1;
	if (status == 0) status = tarsk_get_socket(server->listener, &fd);
	if (status != 0) {
		*error = std::string("listening failed: ") + tarsk_status_name(status);
		tarsk_close(server->listener);
		VYR_MutexDestroy(&server->mutex);
		delete server;
		return nullptr;
	}
	sockaddr_storage address{};
	socklen_t length = sizeof(address);
	getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
	server->port = ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
	server->acceptor = VYR_ThreadCreate(accept_thread, server);
	return server;
}

uint16_t signal_server_port(const SignalServer *server)
{
	return server ? server->port : 0;
}

int32_t signal_server_connections(SignalServer *server)
{
	vyr::LockGuard lock(server->mutex);
	int32_t count = 0;
	for (auto &entry : server->conns)
		count += entry.second->done ? 0 : 1;
	return count;
}

int32_t signal_server_hosts(SignalServer *server)
{
	vyr::LockGuard lock(server->mutex);
	int32_t count = static_cast<int32_t>(server->hosts.size());
	return count;
}

void signal_server_stop(SignalServer **handle)
{
	if (!handle || !*handle) return;
	SignalServer *server = *handle;
	server->stop = true;
	VYR_ThreadDestroy(&server->acceptor);
	reap(server, true);
	tarsk_close(server->listener);
	VYR_MutexDestroy(&server->mutex);
	delete server;
	*handle = nullptr;
}

} // namespace service
