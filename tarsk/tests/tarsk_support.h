// Helpers for the tarsk tests: the shared test certificates, loopback listeners, a server thread,
// and child processes.
#ifndef TARSK_TEST_SUPPORT_H
#define TARSK_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tarsk/tarsk.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "certs.h"

extern char **environ;

namespace tarsk_test
{

inline std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
	std::ofstream f(path, std::ios::binary);
	f << text;
}

inline int run(const std::string &command)
{
	return std::system(command.c_str());
}

// The build tree's shared test certificates: a private CA, "localhost" (RSA) and "other.test" (EC).
using tovrin_test::Certs;
inline const Certs &certs()
{
	const Certs &c = tovrin_test::certs();
	EXPECT_TRUE(c.ok) << "making test certificates failed";
	return c;
}

// Whether the system resolves "localhost" to an IPv4 address; tests that need the name skip without it.
inline bool localhost_resolves()
{
	addrinfo hints{};
	hints.ai_family = AF_INET;
	addrinfo *res = nullptr;
	bool ok = getaddrinfo("localhost", nullptr, &hints, &res) == 0 && res;
	if (res) freeaddrinfo(res);
	return ok;
}

inline void ignore_sigpipe()
{
	std::signal(SIGPIPE, SIG_IGN);
}

inline uint16_t local_port(const net_ctx *ctx)
{
	sockaddr_in sa{};
	socklen_t len = sizeof sa;
	getsockname(ctx->fd, reinterpret_cast<sockaddr *>(&sa), &len);
	return ntohs(sa.sin_port);
}

// A client TLS context trusting the test CA only.
inline tarsk_tls_ctx *client_ctx()
{
	tarsk_tls_ctx *ctx = nullptr;
	EXPECT_EQ(tarsk_new_tls_ctx(&ctx), TARSK_OK);
	std::string ca = read_file(certs().ca);
	EXPECT_EQ(tarsk_set_cacert(ctx, ca.data(), ca.size()), TARSK_OK);
	return ctx;
}

inline tarsk_tls_ctx *server_ctx(bool other = false)
{
	tarsk_tls_ctx *ctx = nullptr;
	EXPECT_EQ(tarsk_new_tls_ctx(&ctx), TARSK_OK);
	const Certs &c = certs();
	EXPECT_EQ(tarsk_set_cert_and_key_files(ctx, other ? c.other_cert.c_str() : c.localhost_cert.c_str(),
	                                       other ? c.other_key.c_str() : c.localhost_key.c_str()),
	          TARSK_OK);
	return ctx;
}

// A listening tarsk_conn on 127.0.0.1 with an ephemeral port.
struct Listener {
	tarsk_conn *conn = tarsk_new_conn();
	uint16_t port = 0;
	Listener()
	{
		EXPECT_EQ(tarsk_listen(conn, "127.0.0.1", 0), TARSK_OK);
		port = conn->port;
		EXPECT_EQ(port, local_port(conn->net));
	}
	~Listener() { tarsk_close(conn); }
};

// A raw loopback server: accepts one connection and hands its descriptor to the body, in a thread.
struct RawServer {
	int listen_fd = -1;
	uint16_t port = 0;
	std::thread thread;
	explicit RawServer(std::function<void(int)> body)
	{
		listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(listen_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
		listen(listen_fd, 8);
		socklen_t len = sizeof sa;
		getsockname(listen_fd, reinterpret_cast<sockaddr *>(&sa), &len);
		port = ntohs(sa.sin_port);
		thread = std::thread([this, body] {
			pollfd p{listen_fd, POLLIN, 0};
			if (poll(&p, 1, 10000) != 1) return;
			int fd = accept(listen_fd, nullptr, nullptr);
			if (fd < 0) return;
			body(fd);
			close(fd);
		});
	}
	// Waits for the body to finish; the destructor does the same.
	void join()
	{
		if (thread.joinable()) thread.join();
	}
	~RawServer()
	{
		join();
		close(listen_fd);
	}
};

inline void send_all(int fd, const std::string &s)
{
	size_t off = 0;
	while (off < s.size()) {
		ssize_t r = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
		if (r <= 0) return;
		off += size_t(r);
	}
}

// Reads until the peer closes or the bytes contain the marker; bounded by a time-out.
inline std::string recv_until(int fd, const std::string &marker, int timeout_ms = 5000)
{
	std::string got;
	char buf[4096];
	while (marker.empty() || got.find(marker) == std::string::npos) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, timeout_ms) != 1) break;
		ssize_t r = recv(fd, buf, sizeof buf, 0);
		if (r <= 0) break;
		got.append(buf, size_t(r));
	}
	return got;
}

// A child process with its standard output read into a string at the end.
struct Child {
	pid_t pid = -1;
	int out_fd = -1;
	explicit Child(const std::vector<std::string> &argv)
	{
		int pipefd[2];
		if (pipe(pipefd) != 0) return;
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
		posix_spawn_file_actions_addclose(&fa, pipefd[0]);
		std::vector<char *> args;
		for (auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
		posix_spawn_file_actions_destroy(&fa);
		close(pipefd[1]);
		out_fd = pipefd[0];
	}
	// Reads a line of output (used for "ready" handshakes); empty on time-out.
	std::string read_line(int timeout_ms = 10000)
	{
		std::string line;
		char ch;
		while (true) {
			pollfd p{out_fd, POLLIN, 0};
			if (poll(&p, 1, timeout_ms) != 1 || read(out_fd, &ch, 1) != 1) return line;
			if (ch == '\n') return line;
			line += ch;
		}
	}
	// Waits for the exit (bounded); returns the exit status or -1, killing the child on time-out.
	// Waits for the exit: the output's end, bounded by the time-out, marks it; a child that keeps its
	// output open past the time-out is killed. Returns the exit status or -1.
	int wait(int timeout_ms = 20000, std::string *rest = nullptr)
	{
		if (pid < 0) return -1;
		bool ended = false;
		std::string tail = recv_rest(timeout_ms, &ended);
		if (rest) *rest = tail;
		if (!ended) kill(pid, SIGKILL);
		int status = 0;
		waitpid(pid, &status, 0);
		pid = -1;
		return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}
	std::string recv_rest(int timeout_ms, bool *ended)
	{
		std::string got;
		char buf[4096];
		for (;;) {
			pollfd p{out_fd, POLLIN, 0};
			if (poll(&p, 1, timeout_ms) != 1) break;
			ssize_t r = read(out_fd, buf, sizeof buf);
			if (r <= 0) {
				*ended = r == 0;
				break;
			}
			got.append(buf, size_t(r));
		}
		return got;
	}
	~Child()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		if (out_fd >= 0) close(out_fd);
	}
};

} // namespace tarsk_test

#endif
