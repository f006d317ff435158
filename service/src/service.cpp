// The service as a whole: user store, TLS identity, signalling endpoint and STUN server.
#include "admin.h"
#include "api.h"
#include "certs.h"
#include "private_files.h"
#include "seed.h"
#include "signal_server.h"
#include "tovrin_service.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <vyr/files.h>

// The handle given out by the C functions. ca_path and base_url back the strings those functions
// return, which stay valid until tovrin_service_stop.
struct TovrinService {
	service::ApiPtr api;
	service::SignalServer *signal = nullptr;
	std::string ca_path;
	std::string base_url;
};

namespace
{

std::string folder_of(const char *path)
{
	std::string text(path);
	size_t slash = text.rfind('/');
	return slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
}

// Status lines go to stdout and are flushed at once, unless quiet is set.
void say(const TovrinServiceOptions *options, const std::string &line)
{
	if (!options->quiet) {
		fprintf(stdout, "[service] %s\n", line.c_str());
		fflush(stdout);
	}
}

} // namespace

// Starting runs in a fixed order: seed, seed file permissions, session ids, TLS identity,
// database, seed applied to the database, then the signalling and STUN listeners. Each failure is
// reported through say and leaves out null. The codes are -1 for the seed or sessions, -2 for
// certificates, -5 for the database or applying the seed, -4 for STUN and -3 for other listening
// failures.
extern "C" int32_t tovrin_service_start(const TovrinServiceOptions *options, TovrinService **out)
{
	*out = nullptr;
	std::string error;
	service::UserStore store;
	if ((!options->seed_path && !options->state_dir) ||
	    (options->seed_path && !service::seed_load(options->seed_path, &store, &error, true))) {
		say(options, "seed file: " + (error.empty() ? std::string("none given") : error));
		return -1;
	}
	// Without a state folder, the seed's own folder holds the generated state.
	const std::string dir = options->state_dir ? options->state_dir : folder_of(options->seed_path);
	const bool check = options->private_files, fix = options->fix_permissions;
	bool seed_has_secrets = false, needs_sessions = false;
	for (const service::User &user : store.users)
		(user.session_id.empty() ? needs_sessions : seed_has_secrets) = true;
	// Only a seed that holds session ids has its permissions checked.
	if (check && seed_has_secrets && options->seed_path &&
	    !service::private_file(options->seed_path, fix, &error)) {
		say(options, "seed file: " + error);
		return -1;
	}
	if (needs_sessions) {
		const std::string sessions = dir + "/sessions.json";
		std::vector<std::string> generated;
		// The folder and sessions.json are checked before sessions_fill reads or writes the file.
		if (!service::private_folder(dir, fix, &error) ||
		    (check && !service::private_file(sessions, fix, &error)) ||
		    !service::sessions_fill(sessions, &store, &generated, &error)) {
			say(options, "sessions: " + error);
			return -1;
		}
		for (const std::string &name : generated)
			say(options, "made a session id for " + name + " in " + sessions);
		say(options, "users without a session id in the seed sign in with theirs from " + sessions +
		                     " (the SDK's session id)");
	}
	auto *svc = new TovrinService();
	std::string cert, key;
	// Insecure runs skip TLS completely and leave cert and key empty.
	if (!options->insecure) {
		cert = options->cert_path ? options->cert_path : "";
		key = options->key_path ? options->key_path : "";
		// When either path is missing, a CA and a certificate in the state folder are made or
		// reused. ca-key.pem is checked after certs_ensure has made or found it.
		if (cert.empty() || key.empty()) {
			service::CertPaths paths;
			if ((check && !service::private_folder(dir, fix, &error)) ||
			    !service::certs_ensure(dir, &paths, &error) ||
			    (check && !service::private_file(dir + "/ca-key.pem", fix, &error))) {
				say(options, "certificates: " + error);
				delete svc;
				return -2;
			}
			cert = paths.cert;
			key = paths.key;
			// Clients are told of a CA only when its file is there.
			if (VYR_FileExists(paths.ca.c_str())) svc->ca_path = paths.ca;
		}
		// The key is checked whether it was given or generated, and certs_loadable proves that
		// cert and key load before any listener opens.
		if ((check && !service::private_file(key, fix, &error)) ||
		    !service::certs_loadable(cert, key, &error)) {
			say(options, "certificates: " + error);
			delete svc;
			return -2;
		}
	}

	// The database: the state folder's unless named; the seed's users are (re)applied at each start.
	const std::string db_path = options->database_path ? options->database_path : dir + "/tovrin.db";
	// The in-memory database has no file to create.
	if (db_path != ":memory:") {
		// Made private from the start; SQLite gives its side files the same mode.
		mkdir(dir.c_str(), 0700);
		int fd = open(db_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
		if (fd >= 0) close(fd);
	}
	std::unique_ptr<service::Store> db = service::store_open(db_path, &error);
	// A database file open to others is dropped, and the message from private_file is reported
	// under "database".
	if (db && check && db_path != ":memory:" && !service::private_file(db_path, fix, &error)) db.reset();
	if (!db) {
		say(options, "database: " + error);
		delete svc;
		return -5;
	}
	service::ApiOptions api_options;
	api_options.test_hooks = options->test_hooks;
	api_options.builds_root = dir;
	// The Api takes ownership of the store; api_store borrows it afterwards.
	svc->api = service::api_create(std::move(db), api_options);
	if (!service::api_apply_seed(svc->api.get(), store, &error)) {
		say(options, "seed: " + error);
		delete svc;
		return -5;
	}

	// The TLS paths point into cert and key, which stay alive for the call; signal_server_start
	// copies them.
	service::SignalServerTls tls{cert.c_str(), key.c_str()};
	service::SignalServerOptions signal_options{options->bind_ip4, options->port,
	                                            options->insecure ? nullptr : &tls, options->quiet};
	signal_options.stun = options->stun;
	signal_options.stun_ip4 = options->stun_ip4 ? options->stun_ip4 : "127.0.0.1";
	signal_options.stun_ip6 = options->stun_ip6 ? options->stun_ip6 : "::1";
	signal_options.stun_port = options->stun_port;
	svc->signal = service::signal_server_start(&signal_options, svc->api.get(), &error);
	if (!svc->signal) {
		say(options, error);
		delete svc;
		// signal_server_start prefixes STUN socket errors with "STUN: ", which separates -4 from
		// -3.
		return error.compare(0, 5, "STUN:") == 0 ? -4 : -3;
	}
	const std::string bind = options->bind_ip4 ? options->bind_ip4 : "127.0.0.1";
	// The port is read back from the running listener rather than taken from the options.
	svc->base_url = std::string(options->insecure ? "http://" : "https://") + bind + ":" +
	                std::to_string(tovrin_service_port(svc));
	service::api_set_public_base(svc->api.get(), svc->base_url);
	say(options, std::string("signalling on ") + bind + ":" + std::to_string(tovrin_service_port(svc)) +
	                     (options->insecure ? " (ws)" : " (wss)") + ", " +
	                     std::to_string(service::api_store(svc->api.get())->user_count()) + " users");
	say(options, "web API on " + svc->base_url + (options->test_hooks ? " (test switches on)" : ""));
	if (!svc->ca_path.empty()) say(options, "clients trust " + svc->ca_path + " (TOVRIN_EXTRA_CA_FILE)");
	if (options->stun) say(options, "STUN on UDP port " + std::to_string(tovrin_service_stun_port(svc)));
	*out = svc;
	return 0;
}

// Each accessor answers 0 or "" for a null handle.
extern "C" uint16_t tovrin_service_port(const TovrinService *svc)
{
	return svc ? service::signal_server_port(svc->signal) : 0;
}

extern "C" uint16_t tovrin_service_stun_port(const TovrinService *svc)
{
	return svc ? service::signal_server_stun_port(svc->signal) : 0;
}

extern "C" const char *tovrin_service_ca_path(const TovrinService *svc)
{
	return svc ? svc->ca_path.c_str() : "";
}

extern "C" int32_t tovrin_service_connections(TovrinService *svc)
{
	return svc && svc->signal ? service::signal_server_connections(svc->signal) : 0;
}

extern "C" int32_t tovrin_service_hosts(TovrinService *svc)
{
	return svc && svc->signal ? service::signal_server_hosts(svc->signal) : 0;
}

// The signalling loop and its workers use the Api, so they are stopped before the Api is released.
extern "C" void tovrin_service_stop(TovrinService **handle)
{
	if (!handle || !*handle) return;
	TovrinService *svc = *handle;
	service::signal_server_stop(&svc->signal);
	svc->api.reset();
	delete svc;
	*handle = nullptr;
}

extern "C" const char *tovrin_service_api_url(const TovrinService *svc)
{
	return svc ? svc->base_url.c_str() : "";
}

namespace
{

// A null out means the caller does not want the text. Otherwise size must leave room for the
// terminator: a 32-character text needs 33 bytes, and with 32 the function returns false and
// leaves out unchanged.
bool copy_out(const std::string &text, char *out, size_t size)
{
	if (!out) return true;
	if (size <= text.size()) return false;
	memcpy(out, text.c_str(), text.size() + 1);
	return true;
}

// The administration functions take ids as text.
std::string id_text(uint32_t id)
{
	return std::to_string(id);
}

} // namespace

// Returns 0 with the new id in user_id, or -1; with totp set, the secret is copied to totp_secret.
extern "C" int32_t tovrin_service_add_user(TovrinService *svc, const char *name, const char *email,
                                           const char *password, bool totp, char *totp_secret,
                                           size_t totp_secret_size, uint32_t *user_id)
{
	if (!svc || !name || !email || !password) return -1;
	service::Store *store = service::api_store(svc->api.get());
	std::string error, secret;
	uint32_t id = 0;
	if (!service::admin_user_add(store, name, email, password, &id, &error)) return -1;
	if (totp && (!service::admin_user_totp(store, id_text(id), true, &secret, nullptr, &error) ||
	             !copy_out(secret, totp_secret, totp_secret_size)))
		return -1;
	if (user_id) *user_id = id;
	return 0;
}

extern "C" int32_t tovrin_service_add_host(TovrinService *svc, uint32_t owner, const char *peer_id,
                                           const char *name, const char *mode, bool is_public, char *peer_out,
                                           size_t peer_out_size)
{
	if (!svc) return -1;
	std::string error, peer;
	// An absent peer id or name goes to admin_host_add as an empty string, and an absent mode as
	// "desktop"; the peer id it reports is copied to peer_out.
	if (!service::admin_host_add(service::api_store(svc->api.get()), id_text(owner),
	                             peer_id ? peer_id : "", name ? name : "", mode ? mode : "desktop",
	                             is_public, &peer, &error))
		return -1;
	return copy_out(peer, peer_out, peer_out_size) ? 0 : -1;
}

extern "C" int32_t tovrin_service_add_friendship(TovrinService *svc, uint32_t a, uint32_t b)
{
	std::string error;
	return svc && service::admin_friend_add(service::api_store(svc->api.get()), id_text(a), id_text(b),
	                                        &error)
	               ? 0
	               : -1;
}

extern "C" int32_t tovrin_service_new_session(TovrinService *svc, uint32_t user_id, const char *peer_id,
                                              char *session, size_t session_size)
{
	service::UserRecord user;
	// The user must exist; an empty id from api_new_session means no session was made.
	if (!svc || !service::api_store(svc->api.get())->user_get(user_id, &user)) return -1;
	std::string id = service::api_new_session(svc->api.get(), user_id, peer_id ? peer_id : "");
	return !id.empty() && copy_out(id, session, session_size) ? 0 : -1;
}

extern "C" int32_t tovrin_service_set_team(TovrinService *svc, uint32_t user_id, const char *team)
{
	std::string error;
	return svc && team &&
	                       service::admin_user_team(service::api_store(svc->api.get()), id_text(user_id),
	                                                team, &error)
	               ? 0
	               : -1;
}

extern "C" int32_t tovrin_service_put_image(TovrinService *svc, const char *kind, const char *key,
                                            const void *bytes, size_t size)
{
	if (!svc || !kind || !key || !bytes) return -1;
	const std::string k(kind);
	// Only these three kinds are stored; the size bytes are copied, a zero size included.
	if (k != "avatar" && k != "portrait" && k != "image") return -1;
	return service::api_store(svc->api.get())
	                       ->blob_put(k, key, std::string(static_cast<const char *>(bytes), size))
	               ? 0
	               : -1;
}
