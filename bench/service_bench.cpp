// The signalling server holding many idle WSS connections: its memory per connection, and how
// long a good client takes to connect (TLS, upgrade, ping answered) while they are held, against
// the same with none held; once on libuv's epoll loop and once on the library's own poll() loop.
// The server runs in a child process so that its memory and its descriptors are its own.
#include "certs.h"
#include "seed.h"
#include "signal_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
// Each timing set holds 20 connects. Once sorted, median reads index 10 and the maximum is the
// last entry.
constexpr int kGoodClients = 20;

// The seeded session_id matches the one in the upgrade request, so the server accepts the client.
const char *kSeed =
        R"({"users":[{"name":"bench","user_id":1,"session_id":"sess-bench","peer_id":"bench-pc"}]})";
// Every connection sends the same key. connect_one checks only the 101 status line, not the accept
// header that comes back.
const char *kUpgrade =
        "GET /?session_id=sess-bench&role=client&version=1 HTTP/1.1\r\nHost: localhost\r\n"
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";

// Each held connection is one descriptor, so the soft limit is raised to the hard limit. A failure
// is ignored, and the connections refused after that show up as made < count.
void raise_file_limit()
{
	rlimit files{};
	if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
		files.rlim_cur = files.rlim_max;
		setrlimit(RLIMIT_NOFILE, &files);
	}
}

// Returns the VmRSS of another process in KiB, or 0 when the status file cannot be opened or has
// no VmRSS line.
long rss_kib(pid_t pid)
{
	std::string path = "/proc/" + std::to_string(pid) + "/status";
	FILE *file = fopen(path.c_str(), "r");
	if (!file) return 0;
	char line[256];
	long kib = 0;
	while (fgets(line, sizeof(line), file))
		if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
	fclose(file);
	return kib;
}

struct Held {
	// fd -1 and a null ssl mark a slot that was not kept, and measure's cleanup skips such slots.
	int fd = -1;
	SSL *ssl = nullptr;
};

// TLS, the upgrade answered 101; with ping, also a ping answered. Closed unless kept.
bool connect_one(SSL_CTX *ctx, uint16_t port, bool ping, Held *keep)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(port);
	inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
	SSL *ssl = nullptr;
	bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0;
	if (ok) {
		ssl = SSL_new(ctx);
		SSL_set_fd(ssl, fd);
		ok = SSL_connect(ssl) == 1 &&
		     SSL_write(ssl, kUpgrade, static_cast<int>(strlen(kUpgrade))) > 0;
	}
	std::string answer;
	char buffer[1024];
	// Reading continues until the blank line that ends the HTTP headers. A read of 0 or less ends
	// the attempt as a failure.
	while (ok && answer.find("\r\n\r\n") == std::string::npos) {
		int n = SSL_read(ssl, buffer, sizeof(buffer));
		ok = n > 0;
		if (ok) answer.append(buffer, static_cast<size_t>(n));
	}
	// The prefix is compared only over 12 bytes, so an answer shorter than the status line fails
	// here.
	ok = ok && answer.compare(0, 12, "HTTP/1.1 101") == 0;
	if (ok && ping) {
		// This is a WebSocket frame: 0x89 is FIN plus the ping opcode, 0x80 sets the mask bit with
		// a payload length of 0, and four mask bytes follow. The answer must be exactly two bytes
		// starting with 0x8A, which is FIN plus pong.
		const unsigned char frame[] = {0x89, 0x80, 1, 2, 3, 4}; // masked, empty ping
		ok = SSL_write(ssl, frame, sizeof(frame)) == sizeof(frame);
		unsigned char pong[2];
		ok = ok && SSL_read(ssl, pong, sizeof(pong)) == 2 && pong[0] == 0x8A;
	}
	// Once kept, the fd and ssl belong to *keep, and measure frees them after the loaded timings.
	if (ok && keep) {
		keep->fd = fd;
		keep->ssl = ssl;
		return true;
	}
	if (ssl) SSL_free(ssl);
	if (fd >= 0) close(fd);
	return ok;
}

// Milliseconds for each of kGoodClients good clients, one after another.
std::vector<double> good_clients(SSL_CTX *ctx, uint16_t port)
{
	std::vector<double> times;
	for (int i = 0; i < kGoodClients; i++) {
		auto start = Clock::now();
		// A client that is not served ends the whole benchmark with status 1 rather than being
		// recorded as a time.
		if (!connect_one(ctx, port, true, nullptr)) {
			fprintf(stderr, "a good client was not served\n");
			exit(1);
		}
		times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
	}
	std::sort(times.begin(), times.end());
	return times;
}

// The server listens on port 0 and reports the port it was given through report_fd. It then blocks
// on stop_fd until the parent closes the write end, which makes read return 0, and only then
// stops.
int serve_child(int report_fd, int stop_fd, bool libuv)
{
	raise_file_limit();
	const tovrin_test::Certs &certs = tovrin_test::certs();
	service::UserStore store;
	std::string error;
	if (!certs.ok || !service::seed_parse(kSeed, &store, &error)) return 1;
	service::SignalServerTls tls{certs.localhost_cert.c_str(), certs.localhost_key.c_str()};
	service::SignalServerTuning tuning;
	tuning.max_per_address = 1 << 20;
	tuning.max_per_user = 1 << 20;
	tuning.max_connections = 1 << 20;
	tuning.handshake_ms = 60000;
	tuning.libuv_loop = libuv;
	service::SignalServerOptions options{"127.0.0.1", 0, &tls, true, tuning};
	service::SignalServer *server = service::signal_server_start(&options, store, &error);
	if (!server) return 1;
	uint16_t port = service::signal_server_port(server);
	bool on_libuv = strcmp(service::signal_server_loop(server), "libuv") == 0;
	// If the server started on a different loop than the one asked for, the child exits without
	// writing the port. The parent's read then falls short and reports that the server did not
	// start.
	if (on_libuv != libuv || write(report_fd, &port, sizeof(port)) != sizeof(port)) return 1;
	char byte;
	while (read(stop_fd, &byte, 1) > 0) {
	}
	service::signal_server_stop(&server);
	return 0;
}

struct Figures {
	int made = 0;
	double fill_s = 0;
	long before_kib = 0, after_kib = 0;
	std::vector<double> alone, loaded;
};

// The steps run in this order: fork, read the port, time clients alone, read RSS, open count held
// connections, read RSS again, time clients under load, free everything, close stop[1], reap the
// child. Returns true only if every held connection was made.
bool measure(int count, bool libuv, Figures *f)
{
	int report[2], stop[2];
	if (pipe(report) != 0 || pipe(stop) != 0) return false;
	pid_t child = fork();
	if (child == 0) {
		close(report[0]);
		close(stop[1]);
		// _exit ends the child without running the parent's exit handlers or flushing its copied
		// stdio buffers.
		_exit(serve_child(report[1], stop[0], libuv));
	}
	close(report[1]);
	close(stop[0]);
	uint16_t port = 0;
	if (read(report[0], &port, sizeof(port)) != sizeof(port)) {
		fprintf(stderr, "the server did not start on the %s loop\n", libuv ? "libuv" : "poll");
		return false;
	}
	close(report[0]);
	SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
	f->alone = good_clients(ctx, port);
	// RSS is read after the alone clients have connected, so before_kib includes whatever the
	// server kept from them.
	f->before_kib = rss_kib(child);

	std::vector<Held> held(static_cast<size_t>(count));
	auto start = Clock::now();
	for (Held &h : held)
		if (connect_one(ctx, port, false, &h)) f->made++;
	f->fill_s = std::chrono::duration<double>(Clock::now() - start).count();
	f->after_kib = rss_kib(child);
	f->loaded = good_clients(ctx, port);
	for (Held &h : held) {
		if (h.ssl) SSL_free(h.ssl);
		if (h.fd >= 0) close(h.fd);
	}
	SSL_CTX_free(ctx);
	// Closing the last write end makes the child's read return 0, so the child stops its server
	// and exits.
	close(stop[1]);
	int status = 0;
	waitpid(child, &status, 0);
	return f->made == count;
}

// sorted must not be empty. For an even size this takes the upper middle; with 20 entries that is
// the 11th.
double median(const std::vector<double> &sorted)
{
	return sorted[sorted.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
	int count = argc > 1 ? atoi(argv[1]) : 10000;
	raise_file_limit();
	tovrin_test::certs(); // made before the fork, once
	Figures uv, poll;
	// Because of &&, the poll loop is measured only after the libuv measure succeeds. Otherwise
	// its vectors stay empty and the print loop skips them.
	bool ok = measure(count, true, &uv) && measure(count, false, &poll);
	for (const auto &[name, f] : {std::pair<const char *, Figures *>{"libuv", &uv}, {"poll", &poll}}) {
		if (f->alone.empty() || f->loaded.empty()) continue;
		printf("[%s loop] idle WSS connections held: %d of %d (opened in %.1f s)\n", name, f->made,
		       count, f->fill_s);
		printf("[%s loop] server memory: %ld KiB before, %ld KiB after: %.1f KiB per connection\n",
		       name, f->before_kib, f->after_kib,
		       f->made ? static_cast<double>(f->after_kib - f->before_kib) / f->made : 0.0);
		printf("[%s loop] good client connect (TLS + upgrade + ping), %d in a row: median %.2f ms, "
		       "max "
		       "%.2f ms alone; median %.2f ms, max %.2f ms with the connections held (ratio %.2f)\n",
		       name, kGoodClients, median(f->alone), f->alone.back(), median(f->loaded),
		       f->loaded.back(), median(f->loaded) / median(f->alone));
	}
	// A value below 1 means libuv's loop connected the good clients faster under load.
	if (!uv.loaded.empty() && !poll.loaded.empty())
		printf("with the connections held, libuv's loop connects a good client in x%.2f the time of "
		       "the "
		       "poll() loop\n",
		       median(uv.loaded) / median(poll.loaded));
	return ok ? 0 : 1;
}
