// The web API under load from Debian's wrk with 100 keep-alive TLS connections: requests per
// second and p99 for /me and the desktop hosts list, against the same number of requests for a
// static page that the same loop answers without the database. The service is put together
// in-process on 127.0.0.1 as the executable does, over a database in a state folder of its own,
// with the per-address connection limit raised (all of wrk's connections come from one address).
// wrk runs as a child; once every thread has its quota of answers it is interrupted, and prints
// its figures for the time it ran. Each run opens its connections afresh, so its first answers
// carry a TLS handshake.
#include "admin.h"
#include "api.h"
#include "certs.h"
#include "signal_server.h"
#include "store.h"
#include "temp_dir.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kConnections = 100;
constexpr int kThreads = 2;
constexpr int kFriends = 20;
constexpr int kUpperBoundSeconds = 60; // wrk's own duration: a bound, the quota ends the run

// Each wrk thread says when it has its share of answers and stops; done() prints one line.
const char *kScript = R"(local quota = 0
local answered = 0
function init(args) quota = tonumber(args[1]) end
function response(status, headers, body)
  answered = answered + 1
  if answered == quota then
    io.write("QUOTA\n")
    io.flush()
    wrk.thread:stop()
  end
end
function done(summary, latency, requests)
  local failed = summary.errors.status + summary.errors.connect + summary.errors.read +
                 summary.errors.write + summary.errors.timeout
  io.write(string.format("RESULT %d %d %d %d %d\n", summary.requests, summary.duration,
                         latency:percentile(50.0), latency:percentile(99.0), failed))
end
)";

struct Figures {
	bool ok = false;
	long requests = 0;
	double seconds = 0;
	double p50_ms = 0;
	double p99_ms = 0;
	long failed = 0;
	double rate() const { return seconds > 0 ? requests / seconds : 0; }
};

Figures run_wrk(const std::string &script, const std::string &url, const std::string &session, long requests)
{
	std::vector<std::string> args = {"wrk",
	                                 "-t" + std::to_string(kThreads),
	                                 "-c" + std::to_string(kConnections),
	                                 "-d" + std::to_string(kUpperBoundSeconds) + "s",
	                                 "--timeout",
	                                 "10s",
	                                 "-s",
	                                 script};
	if (!session.empty()) {
		args.push_back("-H");
		args.push_back("Authorization: Bearer " + session);
	}
	args.push_back(url);
	args.push_back("--");
	args.push_back(std::to_string(requests / kThreads));
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	Figures f;
	int out[2];
	if (pipe(out) != 0) return f;
	pid_t child = fork();
	if (child == 0) {
		dup2(out[1], 1);
		dup2(out[1], 2);
		close(out[0]);
		close(out[1]);
		execvp("wrk", argv.data());
		_exit(127);
	}
	close(out[1]);
	if (child < 0) {
		close(out[0]);
		return f;
	}
	FILE *lines = fdopen(out[0], "r");
	char line[512];
	int done_threads = 0;
	while (lines && fgets(line, sizeof(line), lines)) {
		long count = 0, duration_us = 0, p50_us = 0, p99_us = 0, failed = 0;
		if (strcmp(line, "QUOTA\n") == 0) {
			// wrk's interrupt ends the run and still prints its figures
			if (++done_threads == kThreads) kill(child, SIGINT);
		} else if (sscanf(line, "RESULT %ld %ld %ld %ld %ld", &count, &duration_us, &p50_us, &p99_us,
		                  &failed) == 5) {
			f.ok = true;
			f.requests = count;
			f.seconds = duration_us / 1e6;
			f.p50_ms = p50_us / 1e3;
			f.p99_ms = p99_us / 1e3;
			f.failed = failed;
		}
	}
	if (lines) fclose(lines);
	int status = 0;
	waitpid(child, &status, 0);
	f.ok = f.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
	return f;
}

void print(const char *what, const Figures &f, const Figures &reference)
{
	printf("%-22s %8ld requests in %5.2f s: %8.0f req/s, p50 %6.2f ms, p99 %6.2f ms, %ld failed; "
	       "against the static page: rate x%.2f, p99 x%.2f\n",
	       what, f.requests, f.seconds, f.rate(), f.p50_ms, f.p99_ms, f.failed,
	       reference.rate() > 0 ? f.rate() / reference.rate() : 0.0,
	       reference.p99_ms > 0 ? f.p99_ms / reference.p99_ms : 0.0);
}

} // namespace

int main(int argc, char **argv)
{
	long requests = argc > 1 ? atol(argv[1]) : 50000;
	if (system("command -v wrk >/dev/null 2>&1") != 0) {
		fprintf(stderr, "wrk is not installed (scripts/install-deps)\n");
		return 1;
	}
	tovrin_test::TempDir dir("tovrin-api-bench");
	const tovrin_test::Certs &certs = tovrin_test::certs();
	std::string error;
	std::unique_ptr<service::Store> db = service::store_open(dir.file("tovrin.db"), &error);
	if (!certs.ok || !db) {
		fprintf(stderr, "no certificates or database: %s\n", error.c_str());
		return 1;
	}
	// Made through the administration calls: a user with friends who each have a desktop host,
	// so that the list joins grants and owners.
	std::string peer;
	uint32_t me = 0, other = 0;
	bool ok = service::admin_user_add(db.get(), "bench", "bench@example.com", "bench-password", &me,
	                                  &error) &&
	          service::admin_host_add(db.get(), "bench", "", "bench-desktop", "desktop", false, &peer,
	                                  &error) &&
	          service::admin_host_add(db.get(), "bench", "", "bench-game", "game", false, &peer, &error);
	for (int i = 0; ok && i < kFriends; i++) {
		std::string name = "friend" + std::to_string(i);
		ok = service::admin_user_add(db.get(), name, name + "@example.com", "friend-password", &other,
		                             &error) &&
		     service::admin_friend_add(db.get(), "bench", name, &error) &&
		     service::admin_host_add(db.get(), name, "", name + "-pc", "desktop", false, &peer,
		                             &error);
	}
	if (!ok) {
		fprintf(stderr, "the users and hosts could not be made: %s\n", error.c_str());
		return 1;
	}
	service::ApiOptions api_options;
	api_options.builds_root = dir.path;
	service::ApiPtr api = service::api_create(std::move(db), api_options);
	const std::string session = service::api_new_session(api.get(), me, "");
	service::SignalServerTls tls{certs.localhost_cert.c_str(), certs.localhost_key.c_str()};
	service::SignalServerOptions options{"127.0.0.1", 0, &tls, true};
	options.tuning.max_per_address = kConnections * 2;
	service::SignalServer *server = service::signal_server_start(&options, api.get(), &error);
	if (!server || session.empty()) {
		fprintf(stderr, "the service did not start: %s\n", error.c_str());
		return 1;
	}
	const std::string base = "https://127.0.0.1:" + std::to_string(service::signal_server_port(server));
	const std::string script = dir.file("quota.lua");
	std::ofstream(script) << kScript;

	Figures page = run_wrk(script, base + "/forgot", "", requests);
	Figures me_figures = run_wrk(script, base + "/me", session, requests);
	Figures hosts = run_wrk(script, base + "/v2/hosts?mode=desktop&public=false", session, requests);
	if (!page.ok || !me_figures.ok || !hosts.ok) {
		fprintf(stderr, "a wrk run failed\n");
		service::signal_server_stop(&server);
		return 1;
	}
	printf("web API over TLS, %d connections, %d wrk threads, %ld requests each (%d friends' hosts "
	       "listed)\n",
	       kConnections, kThreads, requests, kFriends);
	print("static page (/forgot)", page, page);
	print("/me", me_figures, page);
	print("/v2/hosts desktop", hosts, page);
	service::signal_server_stop(&server);
	return page.failed + me_figures.failed + hosts.failed == 0 ? 0 : 1;
}
