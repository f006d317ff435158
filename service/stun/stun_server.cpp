/*
 * Serves STUN binding requests on a thread of its own. stun_server_start binds the sockets, fills
 * a TovrinStunServer and starts serve, which polls them and hands each readable one to answer.
 * answer builds the reply with stun_binding_answer and sends it only if the per-source budget
 * allows. stop and answered are atomics because the caller's thread writes or reads them while
 * serve runs, and only serve uses the budget.
 */
#include "stun_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "stun_packet.h"
#include "vyr/memory.h"
#include "vyr/thread.h"

namespace
{

// The stop flag is seen within about this long, since each poll returns by then.
constexpr int kPollMs = 50;
// Per source address; a NAT test asks a few times a second, a flood gets nowhere.
constexpr uint32_t kAnswersPerSecond = 50;
constexpr uint32_t kAnswerBurst = 100;

} // namespace

struct TovrinStunServer {
	int fds[2];
	uint16_t port;
	std::atomic<bool> stop{false};
	std::atomic<uint64_t> answered{0};
	VYR_Thread *thread = nullptr;
	tovrin::StunBudget budget{kAnswersPerSecond, kAnswerBurst};
};

namespace
{

void answer(TovrinStunServer *server, int fd)
{
	uint8_t in[1500];
	sockaddr_storage from = {};
	socklen_t from_length = sizeof from;
	ssize_t n = recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
	if (n <= 0) return;
	uint8_t out[64];
	size_t size = tovrin::stun_binding_answer(in, static_cast<size_t>(n), from, out);
	// Malformed datagrams are dropped before the budget is asked, so they spend no tokens.
	if (size == 0 || !server->budget.take(from, VYR_Timestamp() / 1000)) return;
	// Counted only when the whole response went out.
	if (sendto(fd, out, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&from), from_length) ==
	    static_cast<ssize_t>(size))
		server->answered.fetch_add(1);
}

int32_t serve(void *opaque)
{
	TovrinStunServer *server = (TovrinStunServer *)opaque;
	while (!server->stop.load()) {
		pollfd fds[2];
		nfds_t count = 0;
		for (int fd : server->fds)
			if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
		// A timeout or a poll error just loops back to check stop.
		if (poll(fds, count, kPollMs) <= 0) continue;
		for (nfds_t i = 0; i < count; i++)
			if (fds[i].revents & POLLIN) answer(server, fds[i].fd);
	}
	return 0;
}

} // namespace

int32_t stun_server_start(const char *ipv4, const char *ipv6, uint16_t port, TovrinStunServer **out)
{
	*out = nullptr;
	bool want4 = ipv4 && *ipv4, want6 = ipv6 && *ipv6;
	if (!want4 && !want6) return -EINVAL;
	int fds[2] = {-1, -1};
	uint16_t bound = port;
	int32_t status = tovrin::stun_open_sockets(ipv4, ipv6, port, fds, &bound);
	if (status != 0) return status;
	auto *server = new TovrinStunServer();
	server->fds[0] = fds[0];
	server->fds[1] = fds[1];
	server->port = bound;
	server->thread = VYR_ThreadCreate(serve, server);
	*out = server;
	return 0;
}

uint16_t stun_server_port(const TovrinStunServer *server)
{
	return server->port;
}

uint64_t stun_server_answered(const TovrinStunServer *server)
{
	return server->answered.load();
}

void stun_server_stop(TovrinStunServer **handle)
{
	TovrinStunServer *server = handle ? *handle : nullptr;
	if (!server) return;
	*handle = nullptr;
	// stop is set before the thread is destroyed so serve's loop can end at its next check.
	server->stop.store(true);
	VYR_ThreadDestroy(&server->thread);
	for (int fd : server->fds)
		if (fd >= 0) close(fd);
	delete server;
}
