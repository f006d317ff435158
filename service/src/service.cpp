// The service as a whole: user store, TLS identity, signalling endpoint and STUN server.
#include "certs.h"
#include "private_files.h"
#include "seed.h"
#include "signal_server.h"
#include "tovrin_service.h"

#include <cstdio>
#include <string>
#include <vector>
#include <vyr/files.h>

struct TovrinService {
	service::SignalServer *signal = nullptr;
	std::string ca_path;
};

namespace
{

std::string folder_of(const char *path)
{
	std::string text(path);
	size_t slash = text.rfind('/');
	return slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
}

void say(const TovrinServiceOptions *options, const std::string &line)
{
	if (!options->quiet) {
		fprintf(stdout, "[service] %s\n", line.c_str());
		fflush(stdout);
	}
}

} // namespace

extern "C" int32_t tovrin_service_start(const TovrinServiceOptions *options, TovrinService **out)
{
	*out = nullptr;
	std::string error;
	service::UserStore store;
	if (!options->seed_path || !service::seed_load(options->seed_path, &store, &error, true)) {
		say(options, "seed file: " + (error.empty() ? std::string("none given") : error));
		return -1;
	}
	const std::string dir = options->state_dir ? options->state_dir : folder_of(options->seed_path);
	const bool check = options->private_files, fix = options->fix_permissions;
	bool seed_has_secrets = false, needs_sessions = false;
	for (const service::User &user : store.users)
		(user.session_id.empty() ? needs_sessions : seed_has_secrets) = true;
	if (check && seed_has_secrets && !service::private_file(options->seed_path, fix, &error)) {
		say(options, "seed file: " + error);
		return -1;
	}
	if (needs_sessions) {
		const std::string sessions = dir + "/sessions.json";
		std::vector<std::string> generated;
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
	if (!options->insecure) {
		cert = options->cert_path ? options->cert_path : "";
		key = options->key_path ? options->key_path : "";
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
			if (VYR_FileExists(paths.ca.c_str())) svc->ca_path = paths.ca;
		}
		if ((check && !service::private_file(key, fix, &error)) ||
		    !service::certs_loadable(cert, key, &error)) {
			say(options, "certificates: " + error);
			delete svc;
			return -2;
		}
	}

	service::SignalServerTls tls{cert.c_str(), key.c_str()};
	service::SignalServerOptions signal_options{options->bind_ip4, options->port,
	                                            options->insecure ? nullptr : &tls, options->quiet};
	signal_options.stun = options->stun;
	signal_options.stun_ip4 = options->stun_ip4 ? options->stun_ip4 : "127.0.0.1";
	signal_options.stun_ip6 = options->stun_ip6 ? options->stun_ip6 : "::1";
	signal_options.stun_port = options->stun_port;
	svc->signal = service::signal_server_start(&signal_options, store, &error);
	if (!svc->signal) {
		say(options, error);
		delete svc;
		return error.compare(0, 5, "STUN:") == 0 ? -4 : -3;
	}
	say(options, std::string("signalling on ") + (options->bind_ip4 ? options->bind_ip4 : "127.0.0.1") +
	                     ":" + std::to_string(tovrin_service_port(svc)) +
	                     (options->insecure ? " (ws)" : " (wss)") + ", " +
	                     std::to_string(store.users.size()) + " users");
	if (!svc->ca_path.empty()) say(options, "clients trust " + svc->ca_path + " (TOVRIN_EXTRA_CA_FILE)");
	if (options->stun) say(options, "STUN on UDP port " + std::to_string(tovrin_service_stun_port(svc)));
	*out = svc;
	return 0;
}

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

extern "C" void tovrin_service_stop(TovrinService **handle)
{
	if (!handle || !*handle) return;
	TovrinService *svc = *handle;
	service::signal_server_stop(&svc->signal);
	delete svc;
	*handle = nullptr;
}
