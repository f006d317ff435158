// The control endpoint on a real loopback socket: who may reach it (Origin and Host), what a request
// leaves for the main loop, one connection at a time, and the second start's hand-off with and
// without anyone listening.
// test-labels: integration threads
#include "daemon.h"

#include "wait.h"

#include <tarsk/ws.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using namespace tovrin::app;
using tovrin_test::wait_until;

// A plain TCP client speaking the WebSocket handshake by hand, so that each header is ours to choose.
struct RawClient {
	// -1 when the connect failed; the destructor and exchange check for it.
	int fd = -1;
	explicit RawClient(uint16_t port)
	{
		fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(port);
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
			close(fd);
			fd = -1;
		}
	}
	~RawClient()
	{
		if (fd >= 0) close(fd);
	}
	bool send_all(const std::string &bytes) const
	{
		// MSG_NOSIGNAL turns a write to a connection the endpoint already closed into an error
		// instead of SIGPIPE; a partial send counts as failure.
		return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
		       static_cast<ssize_t>(bytes.size());
	}
	// Bytes until the peer closes or the limit passes.
	std::string read_until_closed(int limit_ms) const
	{
		std::string got;
		auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
		for (;;) {
			// The time left is recomputed each turn so the limit covers the whole read.
			int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
			                                    deadline - std::chrono::steady_clock::now())
			                                    .count());
			// With a limit of 0 the poll still runs once, so a connection the peer has already
			// closed reports "<closed>".
			if (left < 0) return got;
			pollfd p{fd, POLLIN, 0};
			if (poll(&p, 1, left) <= 0) return got;
			char buffer[4096];
			ssize_t n = recv(fd, buffer, sizeof buffer, 0);
			// End of stream and a receive error both append the "<closed>" marker; a time-out
			// returns without it, which lets tests tell a closed connection from a silent one.
			if (n <= 0) return got + "<closed>";
			got.append(buffer, static_cast<size_t>(n));
		}
	}
};

std::string handshake(const std::string &host, const std::string &origin)
{
	std::string text = "GET / HTTP/1.1\r\nHost: " + host +
	                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
	                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
	// An empty origin leaves the header out entirely rather than sending it empty.
	if (!origin.empty()) text += "Origin: " + origin + "\r\n";
	// The extra CRLF is the blank line that ends the header.
	return text + "\r\n";
}

std::string masked_text_frame(const std::string &payload)
{
	// Client frames must be masked; the buffer is sized for the largest frame header and then
	// trimmed to what ws_serialize wrote.
	ws_header h{};
	h.fin = 1;
	h.opcode = TARSK_WS_TEXT;
	h.mask = 1;
	h.payload_length = payload.size();
	uint32_t state = 12345;
	std::string out(payload.size() + TARSK_WS_MAX_HEADER, '\0');
	uint64_t length = 0;
	ws_serialize(&h, &state, reinterpret_cast<const uint8_t *>(payload.data()),
	             reinterpret_cast<uint8_t *>(out.data()), &length);
	out.resize(length);
	return out;
}

struct Endpoint {
	Daemon *daemon = nullptr;
	int32_t status = 0;
	// Port 0 lets the system pick a free port, so tests do not collide; host() builds the Host
	// value from the port actually listened on.
	explicit Endpoint(uint16_t port = 0)
	{
		DaemonConfig config;
		config.port = port;
		status = daemon_init(&daemon, config);
	}
	~Endpoint() { daemon_destroy(&daemon); }
	std::string host() const { return "127.0.0.1:" + std::to_string(daemon->port); }
};

// One request over a fresh connection: what came back until the endpoint closed.
std::string exchange(uint16_t port, const std::string &host, const std::string &origin,
                     const std::string &message)
{
	RawClient client(port);
	// Each failure returns a marker no real response can begin with, so it fails the 101 check.
	if (client.fd < 0) return "<no connection>";
	if (!client.send_all(handshake(host, origin))) return "<send failed>";
	if (!message.empty() && !client.send_all(masked_text_frame(message))) return "<send failed>";
	return client.read_until_closed(5000);
}

// Each case sends a ping; an accepted case must show the 101 response and the ping's reply, and
// every case, accepted or not, must end with the endpoint closing the connection.
TEST(ControlEndpoint, AcceptsOnlyTheServiceOriginsOverHttpsAndItsOwnHostNames)
{
	Endpoint e;
	ASSERT_EQ(e.status, 0);
	const std::string port = std::to_string(e.daemon->port);
	// The refused origins cover plain http and endings that only look alike (eviltovrin.net,
	// tovrin.net.evil.example); the refused hosts cover a rebound name, a longer port, a suffix
	// after the address and an empty Host.
	struct Case {
		const char *origin;
		std::string host;
		bool accepted;
	} cases[] = {
	        {"https://tovrin.net", "127.0.0.1:" + port, true},
	        {"https://www.tovrin.net", "localhost:" + port, true},
	        {"https://tovrin.net:8080", "LOCALHOST:" + port, true},
	        {"https://tovrin.net", "127.0.0.1", true}, // what a client without the port sends
	        {"http://tovrin.net", "127.0.0.1:" + port, false},
	        {"https://evil.example", "127.0.0.1:" + port, false},
	        {"https://eviltovrin.net", "127.0.0.1:" + port, false},
	        {"https://tovrin.net.evil.example", "127.0.0.1:" + port, false},
	        {"", "127.0.0.1:" + port, false},
	        {"https://tovrin.net", "rebound.evil.example:" + port, false},
	        {"https://tovrin.net", "127.0.0.1:1" + port, false},
	        {"https://tovrin.net", "127.0.0.1.evil.example", false},
	        {"https://tovrin.net", "", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.origin) + " / " + c.host);
		std::string got = exchange(e.daemon->port, c.host, c.origin, R"({"x-function":"ping"})");
		EXPECT_EQ(got.rfind("HTTP/1.1 101", 0) == 0, c.accepted) << got;
		EXPECT_EQ(got.find(R"({"x-function":"ping","x-json-status":0})") != std::string::npos,
		          c.accepted)
		        << got;
		EXPECT_NE(got.find("<closed>"), std::string::npos) << got;
	}
	// A ping never leaves anything for the main loop.
	EXPECT_FALSE(daemon_take_request(e.daemon, nullptr, 0, nullptr));
}

TEST(ControlEndpoint, TwoHostHeadersAreRefused)
{
	Endpoint e;
	ASSERT_EQ(e.status, 0);
	std::string request = handshake(e.host(), "https://tovrin.net");
	// Inserting before the final CRLF puts the second Host line inside the header block.
	request.insert(request.size() - 2, "Host: rebound.evil.example\r\n");
	RawClient client(e.daemon->port);
	ASSERT_TRUE(client.send_all(request));
	// The refusal comes before any response, so nothing but the close arrives.
	EXPECT_EQ(client.read_until_closed(5000), "<closed>");
}

TEST(ControlEndpoint, RequestsLeaveTheirTextForTheMainLoop)
{
	Endpoint e;
	ASSERT_EQ(e.status, 0);
	// 63 copies of an escaped control character make a function name of the largest accepted
	// length whose every character the reply must escape again.
	std::string escaped = R"({"x-function":")";
	for (int i = 0; i < 63; i++)
		escaped += "\\u000b";
	escaped += R"("})";
	// A null reply means none is expected at all, checked by the absence of x-json-status.
	struct Case {
		const char *message;
		const char *reply; // null: none
		const char *text;  // null: nothing left for the main loop
		uint8_t second_instance;
	} cases[] = {
	        {R"({"x-function":"app_client","peer_id":"abc"})",
	         R"({"x-function":"app_client","x-json-status":0})",
	         "peer_id=abc:host_secret=:connection_name=", 0},
	        {R"({"x-function":"app_client","peer_id":"p","host_secret":"s","connection_name":"Den PC"})",
	         R"({"x-function":"app_client","x-json-status":0})",
	         "peer_id=p:host_secret=s:connection_name=Den PC", 0},
	        {R"({"x-function":"app_client","argv1":"app_silent=1:peer_id=abc","second_instance":true})",
	         R"({"x-function":"app_client","x-json-status":0})", "app_silent=1:peer_id=abc", 1},
	        {R"({"x-function":"app_client","host_secret":"s"})",
	         R"({"x-function":"app_client","x-json-status":0})", nullptr, 0},
	        {R"({"x-function":"ping"})", R"({"x-function":"ping","x-json-status":0})", nullptr, 0},
	        // A reply whose every character needs escaping still fits.
	        {escaped.c_str(), R"("x-json-status":0})", nullptr, 0},
	        {R"({"x-function":7})", nullptr, nullptr, 0},
	        {R"(not json)", nullptr, nullptr, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.message);
		std::string got = exchange(e.daemon->port, e.host(), "https://tovrin.net", c.message);
		// Even invalid messages get a completed handshake; only the reply is withheld.
		ASSERT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
		if (c.reply)
			EXPECT_NE(got.find(c.reply), std::string::npos) << got;
		else
			EXPECT_EQ(got.find("x-json-status"), std::string::npos) << got;
		char text[kDaemonRequestSize];
		// 9 is neither 0 nor 1, so a value left unwritten would show.
		uint8_t second = 9;
		ASSERT_EQ(daemon_take_request(e.daemon, text, sizeof text, &second), c.text != nullptr);
		if (c.text) {
			EXPECT_STREQ(text, c.text);
			EXPECT_EQ(second, c.second_instance);
		}
		EXPECT_FALSE(daemon_take_request(e.daemon, text, sizeof text, &second)); // taken once
	}
}

TEST(ControlEndpoint, LaterRequestReplacesAnUntakenOneButANonRequestDoesNot)
{
	Endpoint e;
	ASSERT_EQ(e.status, 0);
	// Each case takes the request at its end, so the next starts with nothing pending; the second
	// case shows that later non-pending messages leave peer_id=c in place.
	struct Case {
		std::vector<const char *> messages;
		const char *taken;
	} cases[] = {
	        {{R"({"x-function":"app_client","peer_id":"a"})",
	          R"({"x-function":"app_client","peer_id":"b"})"},
	         "peer_id=b:host_secret=:connection_name="},
	        {{R"({"x-function":"app_client","peer_id":"c"})",
	          R"({"x-function":"app_client","host_secret":"s"})", R"({"x-function":"ping"})"},
	         "peer_id=c:host_secret=:connection_name="},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.taken);
		for (const char *message : c.messages)
			exchange(e.daemon->port, e.host(), "https://tovrin.net", message);
		char text[kDaemonRequestSize] = {};
		ASSERT_TRUE(daemon_take_request(e.daemon, text, sizeof text, nullptr));
		EXPECT_STREQ(text, c.taken);
	}
}

TEST(ControlEndpoint, ServesOneConnectionAtATimeAndDropsAnIdleOne)
{
	Endpoint e;
	ASSERT_EQ(e.status, 0);
	RawClient idle(e.daemon->port); // connects first and says nothing
	ASSERT_GE(idle.fd, 0);
	// The second client is served only after the idle one has been dropped by the time-outs.
	std::string got =
	        exchange(e.daemon->port, e.host(), "https://tovrin.net", R"({"x-function":"ping"})");
	EXPECT_NE(got.find(R"({"x-function":"ping","x-json-status":0})"), std::string::npos) << got;
	// By the time the second client was served, the endpoint had given up on the idle one after
	// its handshake wait and closed it, so a zero-length read already sees the close.
	EXPECT_EQ(idle.read_until_closed(0), "<closed>");
}

TEST(ControlEndpoint, SecondStartHandsItsArgumentsOver)
{
	Endpoint e;
	ASSERT_EQ(e.status, 0);
	const char *cases[] = {"tovrin://peer_id=abc:host_secret=xyz", "", nullptr};
	for (const char *args : cases) {
		SCOPED_TRACE(args ? args : "(null)");
		// A null args is sent as an empty argv1.
		EXPECT_EQ(daemon_handoff(args, e.daemon->port, 2000), 0);
		char text[kDaemonRequestSize] = "unchanged";
		uint8_t second = 0;
		// The endpoint thread stores the request after the hand-off has returned, so the take is
		// retried until it succeeds.
		ASSERT_TRUE(wait_until(
		        [&] { return daemon_take_request(e.daemon, text, sizeof text, &second); }));
		EXPECT_STREQ(text, args ? args : "");
		EXPECT_EQ(second, 1);
	}
}

// A port that nothing listens on (bound once, then released).
uint16_t free_port()
{
	// Binding port 0 makes the system assign a port; after the close nothing listens there, so a
	// connect to it is refused.
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) ADD_FAILURE() << "bind failed";
	socklen_t length = sizeof a;
	getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
	close(fd);
	return ntohs(a.sin_port);
}

TEST(ControlEndpoint, HandOffEndsWithinItsTimeOutWhenNobodyAnswers)
{
	// A listener that accepts into its backlog but never answers the handshake.
	int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	// The kernel completes TCP connects into the backlog of 4 without any accept, so the hand-off
	// gets past connect and then waits in the WebSocket handshake.
	ASSERT_EQ(listen(silent, 4), 0);
	socklen_t length = sizeof a;
	getsockname(silent, reinterpret_cast<sockaddr *>(&a), &length);
	struct Case {
		const char *name;
		uint16_t port;
	} cases[] = {{"nothing listening", free_port()}, {"listener that never answers", ntohs(a.sin_port)}};
	const int32_t timeout_ms = 200;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		auto start = std::chrono::steady_clock::now();
		// Both peers must make the hand-off fail rather than hang.
		EXPECT_NE(daemon_handoff("peer_id=abc", c.port, timeout_ms), 0);
		auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
		        std::chrono::steady_clock::now() - start);
		// Bounded by the connect and handshake time-outs, not by the peer.
		EXPECT_LT(took.count(), 2 * timeout_ms + 1000);
	}
	close(silent);
}

TEST(ControlEndpoint, PortTakenIsReportedAndLeavesNoEndpoint)
{
	Endpoint first;
	ASSERT_EQ(first.status, 0);
	struct Report {
		std::string file, function, call;
		int32_t line = 0, result = 0, flags = 0, count = 0;
	} report;
	DaemonConfig config;
	config.port = first.daemon->port;
	config.report_opaque = &report;
	// A lambda without captures converts to the plain function pointer the config takes; it counts
	// calls so that a second report would show.
	config.report = [](const char *file, const char *function, int32_t line, const char *call,
	                   int32_t result, int32_t flags, void *opaque) {
		auto *r = static_cast<Report *>(opaque);
		*r = {file, function, call, line, result, flags, r->count + 1};
	};
	// A non-null start value proves daemon_init writes null to *out on failure.
	Daemon *second = reinterpret_cast<Daemon *>(&report); // must be cleared
	int32_t status = daemon_init(&second, config);
	EXPECT_NE(status, 0);
	EXPECT_EQ(second, nullptr);
	EXPECT_EQ(report.count, 1);
	// These match daemon_init's file, line and flags constants.
	EXPECT_EQ(report.file, "../src/app/daemon");
	EXPECT_EQ(report.function, "daemon_init");
	EXPECT_EQ(report.line, 169);
	EXPECT_EQ(report.call, "tarsk_listen");
	EXPECT_EQ(report.result, status);
	EXPECT_EQ(report.flags, 12);
	daemon_destroy(&second); // null is allowed
}

} // namespace
