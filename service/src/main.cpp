// tovrin-service: the self-hosted signalling and STUN service in one process.
#include "admin.h"
#include "tovrin_service.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace
{

// Printed for any unknown argument, for a start with neither seed nor state folder, and for a
// certificate without a key or a key without a certificate; the caller then exits with status 2.
void usage()
{
	fprintf(stderr,
	        "usage: tovrin-service [--seed FILE] [--bind IP4] [--port N] [--insecure] [--state DIR]\n"
	        "                      [--cert FILE --key FILE] [--no-stun] [--stun-ip4 IP] [--stun-ip6 IP]\n"
	        "                      [--stun-port N] [--quiet] [--fix-permissions] [--test-hooks]\n"
	        "       tovrin-service [--state DIR] user|host|friend|image|document|build ...   "
	        "(administration)\n"
	        "Signalling listens on 127.0.0.1:8443 (wss) unless told otherwise; STUN on UDP 3478.\n"
	        "Without --cert/--key a CA and a certificate are made in the state folder (default: the\n"
	        "seed file's folder) on first start; clients trust it through TOVRIN_EXTRA_CA_FILE.\n"
	        "Users without a session id in the seed get one, kept in the state folder's sessions.json.\n"
	        "Keys and a seed with session ids that others can read are refused; --fix-permissions\n"
	        "narrows them to their owner instead.\n"
	        "The web API answers on the same port; users, hosts and friendships live in the state\n"
	        "folder's tovrin.db (the seed's users are applied to it at each start; without --seed the\n"
	        "database alone is served). --test-hooks serves the /test/ switches: for tests only.\n");
}

bool parse_port(const char *text, uint16_t *out)
{
	char *end = nullptr;
	long value = strtol(text, &end, 10);
	// Accepts decimal 0 to 65535 only: "" fails the first test, "8443x" fails because end stops at
	// the x, and "70000" fails the range check.
	if (!*text || *end || value < 0 || value > 65535) return false;
	*out = static_cast<uint16_t>(value);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	// Administration: "tovrin-service [--state DIR] <noun> <verb> ...".
	{
		// Built in one go: g++ 12 for 32-bit ARM takes assigning a char * to an existing string for
		// an overlapping copy (-Wrestrict, a false positive that -Werror makes fatal).
		const bool state_given = argc > 2 && !strcmp(argv[1], "--state");
		// The argv index of the noun: with "--state DIR" first the noun is argv[3], else argv[1].
		// Without a known noun there, the arguments are parsed as a service start, where "--state"
		// is read again.
		const int at = state_given ? 3 : 1;
		const std::string state = state_given ? argv[2] : "tovrin-state";
		static const char *const kNouns[] = {"user", "host", "friend", "image", "document", "build"};
		for (const char *noun : kNouns)
			if (at < argc && !strcmp(argv[at], noun)) {
				// The folder and an empty 0600 database are made before the administration opens
				// it, so a new database never starts out readable by others; O_EXCL leaves an
				// existing file untouched.
				mkdir(state.c_str(), 0700);
				const std::string db = state + "/tovrin.db";
				int fd = open(db.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
				if (fd >= 0) close(fd);
				// admin_main sees the noun as its argv[0].
				return service::admin_main(db, argc - at, argv + at);
			}
	}
	TovrinServiceOptions options{};
	// Starts from the command line always check the permissions of secret files.
	options.private_files = true;
	options.port = 8443;
	options.stun = true;
	options.stun_port = 3478;
	// An option that takes a value consumes the next argument only when one exists and, for ports,
	// parses. Otherwise it falls through to the switches and, matching none, prints usage: "--port
	// 99999" exits with 2 rather than being skipped.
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
			} else if (!strcmp(arg, "--test-hooks")) {
				options.test_hooks = true;
			} else {
				usage();
				return 2;
			}
		}
		if (takes_value) i++;
	}
	// Either a seed or a state folder is needed. The negations compare whether each of cert and
	// key was given, so a start with only one of them is refused.
	if ((!options.seed_path && !options.state_dir) || (!options.cert_path != !options.key_path)) {
		usage();
		return 2;
	}
	// A write to a peer that has hung up then fails with EPIPE instead of ending the process.
	signal(SIGPIPE, SIG_IGN);
	// Every connection is a descriptor: take all that the hard limit allows.
	rlimit files{};
	// Only the soft limit is raised, up to the hard one; a failure leaves the current limit in
	// place.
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
	// A nonzero status has already been reported by the service unless quiet was set; the process
	// exits with 1.
	int32_t status = tovrin_service_start(&options, &service);
	if (status != 0) return 1;
	int received = 0;
	// Blocks until SIGINT or SIGTERM arrives, then stops the service and exits with 0.
	sigwait(&stop_signals, &received);
	tovrin_service_stop(&service);
	return 0;
}
