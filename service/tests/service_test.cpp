// test-labels: integration threads
// The self-hosted service from the outside: seed files, its generated TLS identity, and what it
// does with bad input on the signalling endpoint.
#include "program.h"
#include "seed.h"
#include "service.h"
#include "signal_server.h"
#include "temp_dir.h"
#include "tovrin_service.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tarsk/tarsk.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace
{

using tovrin_test::TempDir;

const char *kSeed = R"({"users":[
 {"name":"alice","user_id":1,"session_id":"sess-alice","peer_id":"alice-host"},
 {"name":"bob","user_id":2,"session_id":"sess-bob","peer_id":"bob-laptop"}]})";

std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A raw WebSocket client that speaks to the endpoint the way the SDK does (no Origin).
struct RawClient {
	// Each RawClient owns one tarsk connection from construction and closes it in the destructor,
	// so a client made inside a block is gone when the block ends.
	tarsk_conn *conn = tarsk_new_conn();
	// Stays 0 when the TCP or TLS connect fails, because the upgrade is then never tried.
	int32_t http_status = 0;
	tarsk_status status = 0;
	RawClient(tarsk_tls_ctx *tls, uint16_t port, const std::string &path)
	{
		// A null TLS context selects plain WebSocket, which is how the insecure in-process service
		// is reached; with a context the connect uses WSS and that context's trust.
		status = tarsk_connect(tls, conn, tls ? TARSK_WSS : TARSK_WS, "127.0.0.1", port, true,
		                       nullptr, 0, 3000);
		// The upgrade runs only after a successful connect, so a failed TLS handshake shows up in
		// status and leaves http_status at 0.
		if (status == 0) status = tarsk_ws_connect(conn, path.c_str(), nullptr, 3000, &http_status);
	}
	~RawClient() { tarsk_close(conn); }
	void send(const std::string &text, uint8_t opcode = TARSK_WS_TEXT)
	{
		// A fatal gtest assertion can only sit in a function returning void, so a failed write
		// ends this call, not the whole test.
		ASSERT_EQ(tarsk_ws_write(conn, text.data(), text.size(), opcode), 0);
	}
	// The next frame of the opcode within the limit, or "<none>".
	std::string next(uint8_t wanted, int limit_ms = 3000)
	{
		// Frames up to 69999 bytes fit; one byte of the buffer is held back from each read.
		std::vector<char> buffer(70000);
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
		while (std::chrono::steady_clock::now() < end) {
			// A nonzero poll result is taken as nothing ready yet, so the loop tries again until
			// the deadline.
			if (tarsk_poll(conn, 20) != 0) continue;
			uint8_t opcode = 0;
			int32_t n = tarsk_ws_read(conn, buffer.data(), buffer.size() - 1, &opcode, 1000);
			// A failed read, such as after the peer closed the socket, ends the wait at once
			// rather than spinning out the limit.
			if (n < 0) return "<none>";
			// Frames of any other opcode are read and dropped, so waiting for a close frame skips
			// a text frame sent before it.
			if (opcode == wanted) return std::string(buffer.data(), static_cast<size_t>(n));
		}
		return "<none>";
	}
};

// The query carries the session, the role and version=1; the upgrade test shows that a missing
// session, an unknown role or another version is refused.
std::string path_for(const char *session, const char *role = "client")
{
	return std::string("/?session_id=") + session + "&role=" + role +
	       "&version=1&build=150-47&sdk_version=327680";
}

// The exact text sent just before the connection is closed over malformed input; tests compare it
// byte for byte.
const std::string kInvalid = R"({"version":1,"action":"close","payload":{"reason":"INVALID_MSG"}})";

class PlainService : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// The in-process service must have started, status 0, before its handle and port mean
		// anything.
		ASSERT_EQ(in_process.status(), 0);
		service = in_process.get();
		port = in_process.port();
	}
	// Insecure mode is why the tests on this fixture pass a null TLS context to RawClient.
	tovrin_test::InProcessService in_process{kSeed, /*insecure=*/true};
	TovrinService *service = nullptr;
	uint16_t port = 0;
};

} // namespace

TEST(Seed, ParsesUsersAndRefusesAmbiguousOrBrokenOnes)
{
	struct Case {
		const char *text;
		bool ok;
	} cases[] = {
	        {kSeed, true},
	        {R"({"users":[{"name":"a","user_id":1,"session_id":"s","peer_id":"p","confirmed":false,"allowed_peers":["q"]}]})",
	         true},
	        {"", false},
	        {R"({"users":[]})", false},
	        {R"({"users":[{"name":"a","user_id":1,"session_id":"s"}]})", false},
	        {R"({"users":[{"name":"a","user_id":"1","session_id":"s","peer_id":"p"}]})", false},
	        {R"({"users":[{"name":"a","user_id":1,"session_id":"","peer_id":"p"}]})", false},
	        {R"({"users":[{"name":"a","user_id":1,"session_id":"s","peer_id":"p"},{"name":"b","user_id":2,"session_id":"s","peer_id":"q"}]})",
	         false},
	        {R"({"users":[{"name":"a","user_id":1,"session_id":"s","peer_id":"p"},{"name":"b","user_id":2,"session_id":"t","peer_id":"p"}]})",
	         false},
	        {R"({"users":[{"name":"a","user_id":1,"session_id":"s","peer_id":"0123456789012345678901234567890123"}]})",
	         false},
	        {R"({"users":[{"name":"a","user_id":1,"session_id":"s","peer_id":"p","confirmed":"yes"}]})",
	         false},
	};
	// Each case parses into a fresh store, so one case's users cannot leak into the next.
	for (const Case &c : cases) {
		service::UserStore store;
		std::string error;
		EXPECT_EQ(service::seed_parse(c.text, &store, &error), c.ok) << c.text;
		// A refused seed must leave the store empty and an accepted one must fill it, so parsing
		// never keeps a partial list.
		EXPECT_EQ(store.users.empty(), !c.ok);
	}
	service::UserStore store;
	std::string error;
	ASSERT_TRUE(service::seed_parse(kSeed, &store, &error));
	ASSERT_NE(store.by_session("sess-bob"), nullptr);
	EXPECT_EQ(store.by_session("sess-bob")->peer_id, "bob-laptop");
	// Lookups need an exact match: a prefix, a longer id and the empty string all give null.
	EXPECT_EQ(store.by_session("sess-bo"), nullptr);
	EXPECT_EQ(store.by_session("sess-bobb"), nullptr);
	EXPECT_EQ(store.by_session(""), nullptr);
}

TEST(GeneratedIdentity, MadeOnceAndTrustedThroughItsCA)
{
	TempDir dir;
	// Only the seed path is set, so the service must make its certificate, key and CA itself, in
	// the seed's folder.
	std::ofstream(dir.path + "/seed.json") << kSeed;
	std::string seed = dir.path + "/seed.json";
	TovrinServiceOptions options{};
	options.seed_path = seed.c_str();
	options.quiet = true;
	TovrinService *svc = nullptr;
	ASSERT_EQ(tovrin_service_start(&options, &svc), 0);
	EXPECT_EQ(std::string(tovrin_service_ca_path(svc)), dir.path + "/ca.pem");
	struct stat key_stat {
	};
	ASSERT_EQ(stat((dir.path + "/key.pem").c_str(), &key_stat), 0);
	// Only the owner bits may be set on private key files; the same check follows for the CA key.
	EXPECT_EQ(key_stat.st_mode & 0777, 0600u);
	ASSERT_EQ(stat((dir.path + "/ca-key.pem").c_str(), &key_stat), 0);
	EXPECT_EQ(key_stat.st_mode & 0777, 0600u);
	// Kept to show that a second start reuses the identity instead of making a new one.
	std::string cert = read_file(dir.path + "/cert.pem");

	tarsk_tls_ctx *trusting = nullptr, *stranger = nullptr;
	ASSERT_EQ(tarsk_new_tls_ctx(&trusting), 0);
	ASSERT_EQ(tarsk_set_cacert_file(trusting, (dir.path + "/ca.pem").c_str()), 0);
	ASSERT_EQ(tarsk_new_tls_ctx(&stranger), 0);
	// This context trusts only the built-in roots, which do not include the generated CA, so its
	// handshake must fail.
	ASSERT_EQ(tarsk_set_builtin_cacert(stranger), 0);
	{
		// Both clients live in this block, so they are closed before the service is stopped.
		RawClient ok(trusting, tovrin_service_port(svc), path_for("sess-bob"));
		EXPECT_EQ(ok.status, 0);
		EXPECT_EQ(ok.http_status, 101);
		RawClient refused(stranger, tovrin_service_port(svc), path_for("sess-bob"));
		EXPECT_NE(refused.status, 0);
	}
	tovrin_service_stop(&svc);
	ASSERT_EQ(tovrin_service_start(&options, &svc), 0);
	EXPECT_EQ(read_file(dir.path + "/cert.pem"), cert); // kept, not made again
	tovrin_service_stop(&svc);
	tarsk_free_tls_ctx(trusting);
	tarsk_free_tls_ctx(stranger);
}

TEST(ServiceStart, ReportsBadSetups)
{
	TempDir dir;
	std::string missing = dir.path + "/none.json";
	TovrinServiceOptions options{};
	options.quiet = true;
	TovrinService *svc = nullptr;
	// With no seed path at all, start fails with -1, the same code as for a seed file that does
	// not exist.
	EXPECT_EQ(tovrin_service_start(&options, &svc), -1);
	options.seed_path = missing.c_str();
	EXPECT_EQ(tovrin_service_start(&options, &svc), -1);
	std::ofstream(dir.path + "/seed.json") << kSeed;
	std::string seed = dir.path + "/seed.json", cert = dir.path + "/nocert.pem";
	options.seed_path = seed.c_str();
	options.cert_path = cert.c_str();
	options.key_path = cert.c_str();
	// A readable seed with a cert and key that do not exist gives -2, and svc is left null.
	EXPECT_EQ(tovrin_service_start(&options, &svc), -2);
	EXPECT_EQ(svc, nullptr);
}

TEST_F(PlainService, UpgradeIsRefusedForBadRequests)
{
	struct Case {
		std::string path;
		int32_t http;
	} cases[] = {
	        {path_for("sess-bob"), 101},
	        {path_for("sess-unknown"), 401},
	        {path_for(""), 401},
	        {path_for("sess-bob", "admin"), 400},
	        {"/?session_id=sess-bob&role=client&version=2", 400},
	        {"/?role=client&version=1", 400},
	        // a broken percent escape is refused by the HTTP parser itself, as forbidden
	        {"/?session_id=sess-%2&role=client&version=1", 403},
	        {"/?session_id=sess%2Dbob&role=client&version=1", 101},
	};
	for (const Case &c : cases) {
		// A fresh plain client per case; its destructor closes it before the next case connects.
		RawClient client(nullptr, port, c.path);
		EXPECT_EQ(client.http_status, c.http) << c.path;
	}
}

TEST_F(PlainService, MalformedInputClosesWithInvalidMsgAndTheServiceGoesOn)
{
	// Each input breaks a different rule: not JSON, another version, a non-string target, an offer
	// without data, an answer, an oversized text and a binary frame.
	const std::vector<std::pair<std::string, uint8_t>> inputs = {
	        {"{not json", TARSK_WS_TEXT},
	        {R"({"version":2,"action":"offer","payload":{"to":"alice-host","attempt_id":"a","data":{"x":1}}})",
	         TARSK_WS_TEXT},
	        {R"({"version":1,"action":"offer","payload":{"to":7,"attempt_id":"a","data":{"x":1}}})",
	         TARSK_WS_TEXT},
	        {R"({"version":1,"action":"offer","payload":{"to":"alice-host","attempt_id":"a"}})",
	         TARSK_WS_TEXT},
	        {R"({"version":1,"action":"answer","payload":{"to":"alice-host","attempt_id":"a","data":{"x":1}}})",
	         TARSK_WS_TEXT},
	        {std::string(20000, 'x'), TARSK_WS_TEXT},
	        {"\x01\x02", TARSK_WS_BINARY},
	};
	for (const auto &input : inputs) {
		// A new connection per input is needed because the service closes the connection after
		// each bad message.
		RawClient client(nullptr, port, path_for("sess-bob"));
		ASSERT_EQ(client.http_status, 101);
		client.send(input.first, input.second);
		EXPECT_EQ(client.next(TARSK_WS_TEXT), kInvalid) << input.first.substr(0, 60);
		EXPECT_EQ(client.next(TARSK_WS_CLOSE), std::string("\x03\xe8", 2));
	}
	// A connection made after every closure proves the service itself kept running.
	RawClient after(nullptr, port, path_for("sess-bob"));
	after.send("ping", TARSK_WS_PING);
	EXPECT_EQ(after.next(TARSK_WS_PONG), "ping");
	// unknown actions are none of the service's business and keep the connection
	after.send(R"({"version":1,"action":"telemetry","payload":{"a":1}})");
	// The pong arriving after the unknown action shows that the action was read and the connection
	// still stands.
	after.send("again", TARSK_WS_PING);
	EXPECT_EQ(after.next(TARSK_WS_PONG), "again");
}

TEST_F(PlainService, StoppingSaysGoingAway)
{
	RawClient client(nullptr, port, path_for("sess-bob"));
	ASSERT_EQ(client.http_status, 101);
	// Stopping runs on its own thread so this thread can read the close frame while the stop is in
	// progress; the join waits for the stop to finish.
	std::thread stopper([&] { in_process.stop(); });
	EXPECT_EQ(client.next(TARSK_WS_CLOSE), std::string("\x03\xe9", 2));
	stopper.join();
}

// The same relaying, closing and stopping on libuv's loop and on the library's own poll() loop.
TEST(SignalServerLoops, EachLoopRelaysClosesAndSaysGoingAway)
{
	service::UserStore store;
	std::string error;
	ASSERT_TRUE(service::seed_parse(kSeed, &store, &error)) << error;
#if defined(TOVRIN_SERVICE_LIBUV)
	// The loop name expected when libuv is asked for; without libuv in the build the server falls
	// back to the poll loop and reports that name.
	const char *with_libuv = "libuv";
#else
	const char *with_libuv = "poll"; // built without libuv
#endif
	for (bool libuv : {true, false}) {
		SCOPED_TRACE(libuv ? "asked for libuv" : "asked for poll");
		// Port 0 lets the server take any free port, which signal_server_port reports afterwards;
		// no TLS files are given, so plain WebSocket clients work.
		service::SignalServerOptions options{"127.0.0.1", 0, nullptr, true};
		options.tuning.libuv_loop = libuv;
		service::SignalServer *server = service::signal_server_start(&options, store, &error);
		ASSERT_NE(server, nullptr) << error;
		EXPECT_STREQ(service::signal_server_loop(server), libuv ? with_libuv : "poll");
		const uint16_t port = service::signal_server_port(server);
		{
			RawClient host(nullptr, port, path_for("sess-alice", "host"));
			ASSERT_EQ(host.http_status, 101);
			host.send(R"({"version":1,"action":"conn_update","payload":{"mode":"desktop"}})");
			host.send("seen", TARSK_WS_PING); // answered after the update is taken in
			ASSERT_EQ(host.next(TARSK_WS_PONG), "seen");
			RawClient client(nullptr, port, path_for("sess-bob"));
			ASSERT_EQ(client.http_status, 101);
			client.send(
			        R"({"version":1,"action":"offer","payload":{"to":"alice-host","attempt_id":"a1","data":{"sdp":"x"}}})");
			// The host gets the client's offer as an offer_relay message, which shows that
			// relaying works on this loop.
			EXPECT_NE(host.next(TARSK_WS_TEXT).find(R"("action":"offer_relay")"),
			          std::string::npos);
			client.send("{not json");
			EXPECT_EQ(client.next(TARSK_WS_TEXT), kInvalid);
			EXPECT_EQ(client.next(TARSK_WS_CLOSE), std::string("\x03\xe8", 2)); // 1000
			// The stop waits on the server while the host, still connected, must receive the
			// going-away close on this thread.
			std::thread stopper([&] { service::signal_server_stop(&server); });
			EXPECT_EQ(host.next(TARSK_WS_CLOSE), std::string("\x03\xe9", 2)); // 1001
			stopper.join();
		}
		// Stopping clears the caller's pointer, so the loop starts each pass with a fresh server.
		EXPECT_EQ(server, nullptr);
	}
}

// Each signal server has its own tuning: a short upgrade deadline on one does not reach another.
TEST(SignalServerTuning, DeadlinesBelongToEachServer)
{
	service::UserStore store;
	std::string error;
	ASSERT_TRUE(service::seed_parse(kSeed, &store, &error)) << error;
	service::SignalServerOptions quick{"127.0.0.1", 0, nullptr, true};
	// A 150 ms upgrade deadline for this server only; the other keeps the default.
	quick.tuning.handshake_ms = 150;
	service::SignalServerOptions plain{"127.0.0.1", 0, nullptr, true};
	EXPECT_EQ(plain.tuning.handshake_ms, 10000); // the default
	service::SignalServer *fast = service::signal_server_start(&quick, store, &error);
	ASSERT_NE(fast, nullptr) << error;
	service::SignalServer *slow = service::signal_server_start(&plain, store, &error);
	ASSERT_NE(slow, nullptr) << error;
	// Silent clients on both: the first server drops its one at its deadline.
	auto silent = [](uint16_t port) {
		// A raw TCP connection that never sends a byte, so only the handshake deadline can end it.
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_port = htons(port);
		inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
		EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
		return fd;
	};
	int to_fast = silent(service::signal_server_port(fast));
	int to_slow = silent(service::signal_server_port(slow));
	pollfd p{to_fast, POLLIN, 0};
	// The socket turns readable when the fast server closes it, well within five seconds of its
	// 150 ms deadline.
	ASSERT_EQ(poll(&p, 1, 5000), 1) << "the short deadline did not end the silent connection";
	char byte;
	// A zero-byte recv is the orderly end of stream, so the server closed rather than sent
	// something.
	EXPECT_EQ(recv(to_fast, &byte, 1, 0), 0);
	pollfd q{to_slow, POLLIN, 0};
	// A zero timeout checks right away; after the fast server's close, the slow server's
	// connection must still be silent and open.
	EXPECT_EQ(poll(&q, 1, 0), 0) << "the other server's deadline was shortened too";
	close(to_fast);
	close(to_slow);
	service::signal_server_stop(&fast);
	service::signal_server_stop(&slow);
}

TEST(Executable, StartsWithOneCommandAndServes)
{
	TempDir dir;
	std::ofstream(dir.path + "/seed.json") << kSeed;
	// Port 0 and --no-stun keep the run free of fixed ports and of the STUN listener.
	tovrin_test::BuiltProgram service({std::string(TOVRIN_BINARY_DIR) + "/service/tovrin-service",
	                                   "--seed", dir.path + "/seed.json", "--port", "0", "--no-stun"});
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	// The child sends its stdout into the pipe and then runs the service program.
	if (pid == 0) {
		dup2(out[1], 1);
		close(out[0]);
		service.exec();
	}
	// The parent drops its copy of the write end, so a read returns 0 once the child has closed or
	// exited.
	close(out[1]);
	// "[service] signalling on 127.0.0.1:PORT (wss), 2 users"
	std::string text;
	char chunk[256];
	auto end = std::chrono::steady_clock::now() + 10s;
	// Reads until the startup line naming the users appears; the deadline is only checked between
	// reads, which block.
	while (text.find("users") == std::string::npos && std::chrono::steady_clock::now() < end) {
		ssize_t n = read(out[0], chunk, sizeof(chunk));
		if (n <= 0) break;
		text.append(chunk, static_cast<size_t>(n));
	}
	size_t at = text.find("127.0.0.1:");
	ASSERT_NE(at, std::string::npos) << text;
	uint16_t port = static_cast<uint16_t>(std::stoi(text.substr(at + 10)));
	tarsk_tls_ctx *tls = nullptr;
	ASSERT_EQ(tarsk_new_tls_ctx(&tls), 0);
	// The executable also makes its CA next to the seed, so trusting that file is enough to
	// connect over TLS.
	ASSERT_EQ(tarsk_set_cacert_file(tls, (dir.path + "/ca.pem").c_str()), 0);
	{
		RawClient client(tls, port, path_for("sess-alice", "host"));
		EXPECT_EQ(client.http_status, 101);
		client.send("p", TARSK_WS_PING);
		EXPECT_EQ(client.next(TARSK_WS_PONG), "p");
	}
	// SIGTERM says "going away" to the connections still open, then the process ends.
	RawClient held(tls, port, path_for("sess-bob"));
	ASSERT_EQ(held.http_status, 101);
	// SIGTERM must make the process send going-away to the held connection, close down and exit
	// with status 0.
	kill(pid, SIGTERM);
	EXPECT_EQ(held.next(TARSK_WS_CLOSE), std::string("\x03\xe9", 2));
	int status = 0;
	waitpid(pid, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(out[0]);
	tarsk_free_tls_ctx(tls);
}

TEST(Stun, AnswersBindingRequestsOnBothFamilies)
{
	TempDir dir;
	std::ofstream(dir.path + "/seed.json") << kSeed;
	std::string seed = dir.path + "/seed.json";
	TovrinServiceOptions options{};
	options.seed_path = seed.c_str();
	options.insecure = true;
	options.quiet = true;
	options.stun = true;
	TovrinService *svc = nullptr;
	int32_t started = tovrin_service_start(&options, &svc);
	// Code -5 marks a build without a STUN server; the test is then skipped, not failed.
	if (started == -5) GTEST_SKIP() << "this build has no STUN server";
	ASSERT_EQ(started, 0);
	uint16_t stun_port = tovrin_service_stun_port(svc);
	ASSERT_NE(stun_port, 0);
	// The same request is sent to the IPv4 and the IPv6 loopback addresses, so both families must
	// be served.
	for (int family : {AF_INET, AF_INET6}) {
		int fd = socket(family, SOCK_DGRAM, 0);
		ASSERT_GE(fd, 0);
		sockaddr_storage to{};
		socklen_t to_length = 0;
		if (family == AF_INET) {
			auto *in = reinterpret_cast<sockaddr_in *>(&to);
			in->sin_family = AF_INET;
			in->sin_port = htons(stun_port);
			inet_pton(AF_INET, "127.0.0.1", &in->sin_addr);
			to_length = sizeof(*in);
		} else {
			auto *in6 = reinterpret_cast<sockaddr_in6 *>(&to);
			in6->sin6_family = AF_INET6;
			in6->sin6_port = htons(stun_port);
			inet_pton(AF_INET6, "::1", &in6->sin6_addr);
			to_length = sizeof(*in6);
		}
		// binding request: type 1, length 0, magic cookie, transaction id
		uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
		                       3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
		ASSERT_EQ(
		        sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr *>(&to), to_length),
		        20);
		pollfd p{fd, POLLIN, 0};
		ASSERT_EQ(poll(&p, 1, 3000), 1) << family;
		uint8_t reply[512];
		ssize_t n = recv(fd, reply, sizeof(reply), 0);
		// At least the 20-byte header plus twelve bytes of attributes must come back.
		ASSERT_GE(n, 32);
		EXPECT_EQ(reply[0], 0x01);
		EXPECT_EQ(reply[1], 0x01);
		// The twelve transaction id bytes after the cookie must be echoed unchanged.
		EXPECT_EQ(memcmp(reply + 8, request + 8, 12), 0);
		EXPECT_EQ(reply[20], 0x00); // XOR-MAPPED-ADDRESS first
		EXPECT_EQ(reply[21], 0x20);
		close(fd);
	}
	tovrin_service_stop(&svc);
}

// Secrets that others could read are refused with a reason, or narrowed with fix_permissions;
// what the service makes itself is private from the start.
TEST(PrivateFiles, ExposedSecretsAreRefusedOrFixed)
{
	const tovrin_test::Certs &certs = tovrin_test::certs();
	ASSERT_TRUE(certs.ok);
	struct Case {
		const char *name;
		bool seed_secret;   // the seed holds session ids, mode 0644
		bool own_key;       // --cert/--key with a key of mode 0644
		bool open_state;    // state folder of mode 0755
		int32_t refused_as; // start's code without fix_permissions
	} cases[] = {
	        {"seed with session ids", true, false, false, -1},
	        {"key given", false, true, false, -2},
	        {"state folder", false, false, true, -1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir dir;
		std::string open = dir.path + "/open", state = dir.path + "/open/state";
		// chmod follows mkdir because the process umask can narrow the mode given to mkdir.
		ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
		ASSERT_EQ(chmod(open.c_str(), 0755), 0);
		if (c.open_state) {
			ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
			ASSERT_EQ(chmod(state.c_str(), 0755), 0);
		}
		std::string seed = open + "/seed.json", key = open + "/key.pem";
		// Without session ids the seed holds no secret, so its 0644 mode alone is not refused.
		std::ofstream(seed) << (c.seed_secret
		                                ? kSeed
		                                : R"({"users":[{"name":"a","user_id":1,"peer_id":"p"}]})");
		ASSERT_EQ(chmod(seed.c_str(), 0644), 0);
		// The key is written with open permissions in every case but is only handed to the service
		// when own_key is set.
		std::ofstream(key) << read_file(certs.localhost_key);
		ASSERT_EQ(chmod(key.c_str(), 0644), 0);
		TovrinServiceOptions options{};
		options.seed_path = seed.c_str();
		options.state_dir = state.c_str();
		options.quiet = true;
		options.private_files = true;
		if (c.own_key) {
			options.cert_path = certs.localhost_cert.c_str();
			options.key_path = key.c_str();
		}
		TovrinService *svc = nullptr;
		// Without fix_permissions the exposed file makes start fail with the case's code.
		EXPECT_EQ(tovrin_service_start(&options, &svc), c.refused_as);
		options.fix_permissions = true;
		// With fix_permissions set, the same setup starts, after the exposed file's permissions
		// are narrowed.
		ASSERT_EQ(tovrin_service_start(&options, &svc), 0);
		tovrin_service_stop(&svc);
		struct stat info {
		};
		// Picks the one file this case left exposed: the seed, else the given key, else the state
		// folder.
		const std::string fixed = c.seed_secret ? seed : c.own_key ? key : state;
		ASSERT_EQ(stat(fixed.c_str(), &info), 0);
		// No group or other bits may remain on the file that was exposed.
		EXPECT_EQ(info.st_mode & 077, 0u);
	}
}

// A seed without session ids has no secret to leak: the first start makes them, privately, and
// clients sign in with them; later starts keep them.
TEST(PrivateFiles, SessionIdsAreMadeOnFirstStart)
{
	TempDir dir;
	std::string seed = dir.path + "/seed.json", state = dir.path + "/state";
	// The seed gives a peer id but no session id, so the service must make one.
	std::ofstream(seed) << R"({"users":[{"name":"alice","user_id":1,"peer_id":"alice-host"}]})";
	TovrinServiceOptions options{};
	options.seed_path = seed.c_str();
	options.state_dir = state.c_str();
	options.insecure = true;
	options.quiet = true;
	options.private_files = true;
	TovrinService *svc = nullptr;
	ASSERT_EQ(tovrin_service_start(&options, &svc), 0);
	struct stat info {
	};
	ASSERT_EQ(stat(state.c_str(), &info), 0);
	// The state folder is made private to its owner, and the sessions file after it too.
	EXPECT_EQ(info.st_mode & 0777, 0700u);
	ASSERT_EQ(stat((state + "/sessions.json").c_str(), &info), 0);
	EXPECT_EQ(info.st_mode & 0777, 0600u);
	std::string sessions = read_file(state + "/sessions.json");
	size_t at = sessions.find("\"alice-host\":\"");
	ASSERT_NE(at, std::string::npos) << sessions;
	// Skips the fourteen characters of the quoted peer id, its colon and the opening quote, and
	// takes 32 characters, the length of the generated id that the test depends on.
	std::string session = sessions.substr(at + 14, 32);
	{
		// The generated session id must let a host sign in, just as a seeded one does.
		RawClient client(nullptr, tovrin_service_port(svc), path_for(session.c_str(), "host"));
		EXPECT_EQ(client.http_status, 101);
	}
	tovrin_service_stop(&svc);
	ASSERT_EQ(tovrin_service_start(&options, &svc), 0);
	// The second start reads the stored sessions and leaves the file byte for byte as it was.
	EXPECT_EQ(read_file(state + "/sessions.json"), sessions);
	tovrin_service_stop(&svc);
}
