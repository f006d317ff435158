// Fetches a 64 MiB body over HTTPS from a local tarsk server, once with tarsk and once with the curl
// command, several rounds each, and prints the best times and their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <tarsk/tarsk.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>

#include "certs.h"
#include "temp_dir.h"

// Passed to posix_spawnp so curl inherits this process's environment.
extern char **environ;

namespace
{

// 64 MiB is 67108864 bytes, which fits the int32_t Content-Length that serve sends.
constexpr size_t kBodySize = 64u << 20;
constexpr int kRounds = 7;
constexpr int32_t kTimeoutMs = 30000;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

// The listener is bound to port 0, so the port the kernel chose is read back with getsockname.
// This assumes an IPv4 address.
uint16_t port_of(tarsk_conn *listener)
{
	int32_t fd = -1;
	tarsk_get_socket(listener, &fd);
	sockaddr_in sa{};
	socklen_t len = sizeof sa;
	getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
	return ntohs(sa.sin_port);
}

// Serves `count` requests, each answered with the whole body.
void serve(tarsk_tls_ctx *tls, tarsk_conn *listener, int count, const std::vector<uint8_t> &body)
{
	for (int i = 0; i < count; i++) {
		tarsk_conn *c = nullptr;
		// A failed accept still uses up one of the count requests, so serve ends after count
		// attempts.
		if (tarsk_accept(tls, listener, &c, TARSK_HTTPS, kTimeoutMs) != TARSK_OK) continue;
		if (tarsk_read_header(c, kTimeoutMs) == TARSK_OK) {
			tarsk_set_header_int(c, "Content-Length", int32_t(body.size()));
			// Each response closes its connection, so every fetch pays for a new connection and
			// TLS handshake.
			tarsk_set_header_str(c, "Connection", "close");
			if (tarsk_write_header(c, "200", "OK", 1) == TARSK_OK)
				tarsk_write_body(c, body.data(), body.size());
		}
		tarsk_close(c);
	}
}

// The time covers connecting, the request and reading the whole body, and stops before the
// connection is closed. It returns -1 if any step fails or the body is not exactly kBodySize bytes
// long.
double fetch_with_tarsk(tarsk_tls_ctx *tls, uint16_t port)
{
	auto start = Clock::now();
	tarsk_conn *c = tarsk_new_conn();
	uint8_t *body = nullptr;
	size_t length = 0;
	tarsk_status st = tarsk_connect(tls, c, TARSK_HTTPS, "127.0.0.1", port, true, nullptr, 0, kTimeoutMs);
	if (st == TARSK_OK) {
		tarsk_set_header_str(c, "Connection", "close");
		st = tarsk_write_header(c, "GET", "/", 0);
	}
	if (st == TARSK_OK) st = tarsk_read_header(c, kTimeoutMs);
	// The body is read into a buffer that tarsk_read_body allocates, capped at kBodySize. It is
	// released below with free.
	if (st == TARSK_OK) st = tarsk_read_body(c, &body, &length, kTimeoutMs, kBodySize);
	double t = seconds_since(start);
	tarsk_close(c);
	std::free(body);
	if (st != TARSK_OK || length != kBodySize) {
		std::fprintf(stderr, "tarsk fetch failed: %s\n", tarsk_status_name(st));
		return -1;
	}
	return t;
}

// Runs curl with -f, so an HTTP error gives a nonzero exit, and with the body sent to /dev/null
// and the test CA trusted. The time includes starting curl. It returns -1 if the spawn fails or
// curl does not exit with 0.
double fetch_with_curl(const std::string &ca, uint16_t port)
{
	std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
	std::vector<std::string> args = {"curl", "-s", "-f", "-o", "/dev/null", "--cacert", ca, url};
	std::vector<char *> argv;
	// posix_spawnp takes a null-terminated array of char pointers into the argument strings, which
	// outlive the spawn.
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	auto start = Clock::now();
	pid_t pid;
	if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
	int status = 0;
	waitpid(pid, &status, 0);
	double t = seconds_since(start);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

} // namespace

int main()
{
	std::signal(SIGPIPE, SIG_IGN);
	tovrin_test::TempDir dir("https-fetch-bench");
	// Certificates are made in the temporary directory. The server uses the localhost pair, and
	// the client trusts the CA.
	const tovrin_test::Certs certs = tovrin_test::make_certs(dir.file("certs"));
	if (!certs.ok) {
		std::fprintf(stderr, "making the certificates failed\n");
		return 1;
	}
	const std::string &cert = certs.localhost_cert, &key = certs.localhost_key, &ca = certs.ca;

	tarsk_tls_ctx *server_tls = nullptr, *client_tls = nullptr;
	tarsk_new_tls_ctx(&server_tls);
	tarsk_new_tls_ctx(&client_tls);
	if (tarsk_set_cert_and_key_files(server_tls, cert.c_str(), key.c_str()) != TARSK_OK ||
	    tarsk_set_cacert_file(client_tls, ca.c_str()) != TARSK_OK) {
		std::fprintf(stderr, "loading the certificate failed\n");
		return 1;
	}
	tarsk_conn *listener = tarsk_new_conn();
	if (tarsk_listen(listener, "127.0.0.1", 0) != TARSK_OK) {
		std::fprintf(stderr, "listen failed\n");
		return 1;
	}
	uint16_t port = port_of(listener);
	std::vector<uint8_t> body(kBodySize);
	// Byte i is bits 24 to 31 of i times the constant: 0 for i = 0 and 158 for i = 1.
	for (size_t i = 0; i < body.size(); i++)
		body[i] = uint8_t(i * 2654435761u >> 24);

	// Two requests per round, one from tarsk and one from curl. std::cref hands the thread the
	// body by reference instead of copying 64 MiB.
	std::thread server(serve, server_tls, listener, 2 * kRounds, std::cref(body));
	double best_tarsk = 1e9, best_curl = 1e9;
	bool ok = true;
	// Only the fastest round of each client is kept. The tarsk fetch always runs first within a
	// round.
	for (int round = 0; round < kRounds; round++) {
		double t = fetch_with_tarsk(client_tls, port);
		double c = fetch_with_curl(ca, port);
		// The first failed fetch ends the rounds, and nothing is printed but the error.
		if (t < 0 || c < 0) {
			ok = false;
			break;
		}
		best_tarsk = std::min(best_tarsk, t);
		best_curl = std::min(best_curl, c);
	}
	server.join();
	tarsk_close(listener);
	tarsk_free_tls_ctx(server_tls);
	tarsk_free_tls_ctx(client_tls);
	if (!ok) {
		std::fprintf(stderr, "a fetch failed\n");
		return 1;
	}
	double mib = double(kBodySize) / (1 << 20);
	std::printf("https fetch of %.0f MiB over loopback, best of %d\n", mib, kRounds);
	std::printf("  tarsk: %.3f s (%.0f MiB/s)\n", best_tarsk, mib / best_tarsk);
	std::printf("  curl:  %.3f s (%.0f MiB/s)\n", best_curl, mib / best_curl);
	std::printf("  ratio tarsk/curl: %.2f (target at most 1.20)\n", best_tarsk / best_curl);
	return 0;
}
