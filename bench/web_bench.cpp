// The web layer against the in-process service over TLS on loopback: a sign-in round trip and a
// hosts-list refresh, each beside the curl command making the same request in the same run; and 64
// requests in flight on the web pool against the same 64 made one after another (time and the
// process's peak resident memory).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "certs.h"
#include "temp_dir.h"
#include "tovrin_service.h"
#include "web.h"

namespace
{

using namespace tovrin::app;
using Clock = std::chrono::steady_clock;

// Both the web layer and curl are timed as the best of this many rounds, so one slow round does
// not skew the comparison.
constexpr int kRounds = 15;
// This sets the number of handles in the concurrency test; the printed labels say 64 literally and
// would not follow a change here.
constexpr int kInFlight = 64;

double ms_since(Clock::time_point start)
{
	return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ru_maxrss is a high-water mark and never falls, so subtracting two readings gives only how far a
// phase pushed the peak past the earlier one.
long peak_rss_kib()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	return usage.ru_maxrss;
}

// Polls every 200 µs for at most 20000 further tries, about four seconds of sleep, and then
// returns the last state even if it is still WEB_RUNNING. Callers count only WEB_SUCCEEDED as
// success.
template <typename Poll> int32_t wait(Poll poll)
{
	int32_t state = poll();
	for (int i = 0; i < 20000 && state == WEB_RUNNING; i++) {
		std::this_thread::sleep_for(std::chrono::microseconds(200));
		state = poll();
	}
	return state;
}

// Returns an empty string when the file cannot be opened.
std::string read_text(const std::string &path)
{
	std::string out;
	if (FILE *f = fopen(path.c_str(), "rb")) {
		char buffer[4096];
		size_t n;
		while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
			out.append(buffer, n);
		fclose(f);
	}
	return out;
}

// Best of kRounds of a command, in milliseconds; -1 when it fails.
double best_command_ms(const std::string &command)
{
	// Starts far above any real time, so the first successful round always replaces it.
	double best = 1e9;
	for (int i = 0; i < kRounds; i++) {
		Clock::time_point start = Clock::now();
		// A nonzero exit from any round makes the whole figure -1. With --fail, curl exits nonzero
		// on an HTTP error status. The ratio printouts show 0 for a failed command.
		if (std::system(command.c_str()) != 0) return -1;
		best = std::min(best, ms_since(start));
	}
	return best;
}

} // namespace

int main()
{
	const tovrin_test::Certs &certs = tovrin_test::certs();
	if (!certs.ok) {
		fprintf(stderr, "no test certificates\n");
		return 1;
	}
	tovrin_test::TempDir state("web-bench");
	TovrinServiceOptions options{};
	options.state_dir = state.path.c_str();
	options.cert_path = certs.localhost_cert.c_str();
	options.key_path = certs.localhost_key.c_str();
	options.quiet = true;
	TovrinService *service = nullptr;
	if (tovrin_service_start(&options, &service) != 0) {
		fprintf(stderr, "the service did not start\n");
		return 1;
	}
	uint32_t user_id = 0;
	// user_id comes from this call and owns every host added below.
	tovrin_service_add_user(service, "bench", "bench@example.test", "password-123", false, nullptr, 0,
	                        &user_id);
	// Twenty hosts give the hosts refresh a non-empty list to transfer. The count printed later
	// comes from the last poll.
	for (int i = 0; i < 20; i++) {
		std::string peer = "bench-host-" + std::to_string(i);
		tovrin_service_add_host(service, user_id, peer.c_str(), "Bench", "desktop", false, nullptr,
		                        0);
	}
	const uint16_t port = tovrin_service_port(service);
	const WebHost api{"127.0.0.1", port};
	const std::string ca = read_text(certs.ca);
	// The CA bytes are passed in so the pool can verify the service's localhost certificate.
	WebPool *pool = web_pool_create(0, ca.data(), ca.size());

	// Sign-in round trip.
	double sign_in_best = 1e9;
	// Keeps the session from the last successful sign-in. The hosts refresh and its curl command
	// both depend on it. If every sign-in failed, the session stays zeroed.
	WebSession session{};
	for (int i = 0; i < kRounds; i++) {
		WebHandle handle{};
		WebSignIn result{};
		Clock::time_point start = Clock::now();
		web_sign_in_start(pool, &handle, api, "bench@example.test", "password-123", "", nullptr);
		// The final state is not checked here, so a timed-out round is still timed.
		wait([&] { return web_sign_in_poll(pool, &handle, &result); });
		sign_in_best = std::min(sign_in_best, ms_since(start));
		if (result.state == WEB_SUCCEEDED) session = result.session;
		web_release(pool, &handle);
	}
	// Each curl run also pays for process start-up and a fresh TLS handshake, and both are part of
	// its time.
	const std::string base = "curl -s -o /dev/null --fail --cacert '" + certs.ca +
	                         "' https://127.0.0.1:" + std::to_string(port);
	const double curl_sign_in =
	        best_command_ms(base + "/v1/auth -H 'Content-Type: application/json' -d "
	                               "'{\"email\":\"bench@example.test\",\"password\":\"password-123\","
	                               "\"auth_type\":\"credentials\"}'");

	// Hosts-list refresh.
	double hosts_best = 1e9;
	auto list = std::make_unique<WebHostList>();
	for (int i = 0; i < kRounds; i++) {
		WebHandle handle{};
		Clock::time_point start = Clock::now();
		web_hosts_start(pool, &handle, api, session, WEB_HOSTS_DESKTOP, false);
		wait([&] { return web_hosts_poll(pool, &handle, list.get()); });
		hosts_best = std::min(hosts_best, ms_since(start));
		web_release(pool, &handle);
	}
	const double curl_hosts =
	        best_command_ms(base + "'/v2/hosts?mode=desktop&public=false' -H 'Authorization: Bearer " +
	                        session.session_id + "'");

	// A ratio below 1 means the web layer was faster than curl.
	printf("sign-in round trip:   web layer %.2f ms, curl %.2f ms, ratio %.2f\n", sign_in_best,
	       curl_sign_in, curl_sign_in > 0 ? sign_in_best / curl_sign_in : 0.0);
	printf("hosts refresh (%d):   web layer %.2f ms, curl %.2f ms, ratio %.2f\n", list->count, hosts_best,
	       curl_hosts, curl_hosts > 0 ? hosts_best / curl_hosts : 0.0);

	// 64 in a row, then 64 at once; the peak resident memory only grows, so each phase's growth is
	// measured from the one before.
	std::vector<WebHandle> handles(kInFlight);
	const long rss_start = peak_rss_kib();
	Clock::time_point start = Clock::now();
	int ok_serial = 0;
	// Each handle is started, waited on and released before the next one starts, so at most one
	// request is ever outstanding.
	for (WebHandle &h : handles) {
		web_hosts_start(pool, &h, api, session, WEB_HOSTS_DESKTOP, false);
		if (wait([&] { return web_poll(pool, &h, 200); }) == WEB_SUCCEEDED) ok_serial++;
		web_release(pool, &h);
	}
	const double serial_ms = ms_since(start);
	const long rss_serial = peak_rss_kib();
	start = Clock::now();
	// All requests are started before any is polled, so all of them are in flight together.
	for (WebHandle &h : handles)
		web_hosts_start(pool, &h, api, session, WEB_HOSTS_DESKTOP, false);
	int ok_parallel = 0;
	// Handles are waited on in start order, so total time tracks the slowest request rather than
	// the sum of all of them.
	for (WebHandle &h : handles) {
		if (wait([&] { return web_poll(pool, &h, 200); }) == WEB_SUCCEEDED) ok_parallel++;
		web_release(pool, &h);
	}
	const double parallel_ms = ms_since(start);
	const long rss_parallel = peak_rss_kib();
	printf("64 one after another: %.1f ms (%d ok), peak RSS +%ld KiB\n", serial_ms, ok_serial,
	       rss_serial - rss_start);
	printf("64 in flight:         %.1f ms (%d ok), peak RSS +%ld KiB more; time ratio %.2f\n",
	       parallel_ms, ok_parallel, rss_parallel - rss_serial,
	       serial_ms > 0 ? parallel_ms / serial_ms : 0.0);

	// The pool is destroyed before the service it talks to is stopped.
	web_pool_destroy(&pool);
	tovrin_service_stop(&service);
	return 0;
}
