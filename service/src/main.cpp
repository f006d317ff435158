// tovrin-service: the self-hosted signalling and STUN service in one process.
#include "tovrin_service.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace
{

void usage()
{
	fprintf(stderr,
	        "usage: tovrin-service --seed FILE [--bind IP4] [--port N] [--insecure] [--state DIR]\n"
	        "                      [--cert FILE --key FILE] [--no-stun] [--stun-ip4 IP] [--stun-ip6 IP]\n"
	        "                      [--stun-port N] [--quiet] [--fix-permissions]\n"
	        "Signalling listens on 127.0.0.1:8443 (wss) unless told otherwise; STUN on UDP 3478.\n"
	        "Without --cert/--key a CA and a certificate are made in the state folder (default: the\n"
	        "seed file's folder) on first start; clients trust it through TOVRIN_EXTRA_CA_FILE.\n"
	        "Users without a session id in the seed get one, kept in the state folder's sessions.json.\n"
	        "Keys and a seed with session ids that others can read are refused; --fix-permissions\n"
	        "narrows them to their owner instead.\n");
}

bool parse_port(const char *text, uint16_t *out)
{
	char *end = nullptr;
	long value = strtol(text, &end, 10);
	if (!*text || *end || value < 0 || value > 65535) return false;
	*out = static_cast<uint16_t>(value);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	TovrinServiceOptions options{};
	options.private_files = true;
	options.port = 8443;
	options.stun = true;
	options.stun_port = 3478;
	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
		bool takes_value = true;
		if (!strcmp(arg, "--seed") && value) {
			options.seed_path = value;
		} else if (!strcmp(arg, "--bind") && value) {
			options.bind_ip4 = value;
		} else if (!strcmp(arg, "--port") && value && parse_port(value, &options.port)) {
		} else if (!strcmp(arg, "--state") && value) {
			options.state_dir = value;
		} else if (!strcmp(arg, "--cert") && value) {
			options.cert_path = value;
		} else if (!strcmp(arg, "--key") && value) {
			options.key_path = value;
		} else if (!strcmp(arg, "--stun-ip4") && value) {
			options.stun_ip4 = value;
		} else if (!strcmp(arg, "--stun-ip6") && value) {
			options.stun_ip6 = value;
		} else if (!strcmp(arg, "--stun-port") && value && parse_port(value, &options.stun_port)) {
		} else {
			takes_value = false;
			if (!strcmp(arg, "--insecure")) {
				options.insecure = true;
			} else if (!strcmp(arg, "--no-stun")) {
				options.stun = false;
			} else if (!strcmp(arg, "--quiet")) {
				options.quiet = true;
			} else if (!strcmp(arg, "--fix-permissions")) {
				options.fix_permissions = true;
			} else {
				usage();
				return 2;
			}
		}
		if (takes_value) i++;
	}
	if (!options.seed_path || (!options.cert_path != !options.key_path)) {
		usage();
		return 2;
	}
	signal(SIGPIPE, SIG_IGN);
	// Every connection is a descriptor: take all that the hard limit allows.
	rlimit files{};
	if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
		files.rlim_cur = files.rlim_max;
		setrlimit(RLIMIT_NOFILE, &files);
	}
	// Blocked before the service's threads exist, so they inherit the mask and the stop signals
	// are only ever taken here; a signal cannot slip in between a check and a wait.
	sigset_t stop_signals;
	sigemptyset(&stop_signals);
	sigaddset(&stop_signals, SIGINT);
	sigaddset(&stop_signals, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
	TovrinService *service = nullptr;
	int32_t status = tovrin_service_start(&options, &service);
	if (status != 0) return 1;
	int received = 0;
	sigwait(&stop_signals, &received);
	tovrin_service_stop(&service);
	return 0;
}
