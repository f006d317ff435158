// test-labels: integration threads
// The signalling endpoint over real TLS on loopback against clients that break the rules: an
// independent WebSocket implementation for the protocol rules, and floods of sockets that hold
// the server's resources. Every case ends by showing that a good client is still served.
#include "command.h"
#include "seed.h"
#include "service.h" // the shared test certificates
#include "signal_server.h"
#include "wait.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <tarsk/tarsk.h>
#include <unistd.h>
#include <vector>

namespace
{

using tovrin_test::wait_until;

const char *kSeed = R"({"users":[
 {"name":"alice","user_id":1,"session_id":"sess-alice","peer_id":"alice-host"},
 {"name":"bob","user_id":2,"session_id":"sess-bob","peer_id":"bob-laptop"},
 {"name":"eve","user_id":3,"session_id":"sess-eve","peer_id":"eve-pc"}]})";

std::string path_for(const char *session, const char *role = "client")
{
	return std::string("/?session_id=") + session + "&role=" + role +
	       "&version=1&build=150-47&sdk_version=327680";
}

std::string offer(const char *to, const char *attempt, size_t blob = 1)
{
	return std::string(R"({"version":1,"action":"offer","payload":{"to":")") + to +
	       R"(","attempt_id":")" + attempt + R"(","data":{"blob":")" + std::string(blob, 'x') + R"("}}})";
}

const std::string kConnUpdate = R"({"version":1,"action":"conn_update","payload":{"mode":"game"}})";

// A well-behaved peer, as the SDK connects: tarsk over TLS from 127.0.0.1.
struct Peer {
	tarsk_conn *conn = tarsk_new_conn();
	int32_t http_status = 0;
	tarsk_status status = 0;
	Peer(tarsk_tls_ctx *tls, uint16_t port, const std::string &path)
	{
		status = tarsk_connect(tls, conn, TARSK_WSS, "127.0.0.1", port, true, nullptr, 0, 5000);
		if (status == 0) status = tarsk_ws_connect(conn, path.c_str(), nullptr, 5000, &http_status);
	}
	~Peer() { tarsk_close(conn); }
	bool send(const std::string &text, uint8_t opcode = TARSK_WS_TEXT)
	{
		return tarsk_ws_write(conn, text.data(), text.size(), opcode) == 0;
	}
	// The next frame of the opcode within the limit, or "<none>".
	std::string next(uint8_t wanted, int limit_ms = 5000)
	{
		std::vector<char> buffer(70000);
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
		while (std::chrono::steady_clock::now() < end) {
			if (tarsk_poll(conn, 20) != 0) continue;
			uint8_t opcode = 0;
			int32_t n = tarsk_ws_read(conn, buffer.data(), buffer.size() - 1, &opcode, 1000);
			if (n < 0) return "<none>";
			if (opcode == wanted) return std::string(buffer.data(), static_cast<size_t>(n));
		}
		return "<none>";
	}
	bool answers_ping()
	{
		return send("are-you-there", TARSK_WS_PING) && next(TARSK_WS_PONG) == "are-you-there";
	}
};

// A TCP socket from the given loopback source address, connected to the port; -1 on failure.
int connect_from(const char *source, uint16_t port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in from{}, to{};
	from.sin_family = to.sin_family = AF_INET;
	inet_pton(AF_INET, source, &from.sin_addr);
	inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
	to.sin_port = htons(port);
	if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof(from)) != 0 ||
	    connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

class SignalAbuse : public ::testing::Test
{
      protected:
	void start(service::SignalServerTuning tuning, bool stun = false)
	{
		const tovrin_test::Certs &certs = tovrin_test::certs();
		ASSERT_TRUE(certs.ok);
		std::string error;
		ASSERT_TRUE(service::seed_parse(kSeed, &store, &error)) << error;
		tls_files = {certs.localhost_cert.c_str(), certs.localhost_key.c_str()};
		service::SignalServerOptions options{"127.0.0.1", 0, &tls_files, true, tuning};
		options.stun = stun;
		options.stun_ip4 = "127.0.0.1";
		options.stun_ip6 = "";
		server = service::signal_server_start(&options, store, &error);
		ASSERT_NE(server, nullptr) << error;
		port = service::signal_server_port(server);
		ASSERT_EQ(tarsk_new_tls_ctx(&tls), 0);
		ASSERT_EQ(tarsk_set_cacert_file(tls, certs.ca.c_str()), 0);
	}
	void TearDown() override
	{
		for (int fd : abusers)
			close(fd);
		for (SSL *ssl : sessions)
			SSL_free(ssl);
		SSL_CTX_free(client_ctx);
		service::signal_server_stop(&server);
		tarsk_free_tls_ctx(tls);
	}
	// A good client and a good host get through and talk to each other.
	void expect_served()
	{
		Peer host(tls, port, path_for("sess-alice", "host"));
		ASSERT_EQ(host.http_status, 101);
		ASSERT_TRUE(host.send(kConnUpdate));
		ASSERT_TRUE(host.answers_ping());
		Peer client(tls, port, path_for("sess-bob"));
		ASSERT_EQ(client.http_status, 101);
		ASSERT_TRUE(client.send(offer("alice-host", "att-good")));
		EXPECT_NE(host.next(TARSK_WS_TEXT).find("offer_relay"), std::string::npos);
	}
	// TLS done, then the given bytes of an upgrade request, then nothing.
	bool slow_headers(const char *source, const std::string &start)
	{
		if (!client_ctx) client_ctx = SSL_CTX_new(TLS_client_method());
		int fd = connect_from(source, port);
		if (fd < 0) return false;
		abusers.push_back(fd);
		SSL *ssl = SSL_new(client_ctx);
		sessions.push_back(ssl);
		SSL_set_fd(ssl, fd);
		return SSL_connect(ssl) == 1 &&
		       SSL_write(ssl, start.data(), static_cast<int>(start.size())) > 0;
	}

	service::UserStore store;
	service::SignalServerTls tls_files{};
	service::SignalServer *server = nullptr;
	uint16_t port = 0;
	tarsk_tls_ctx *tls = nullptr;
	std::vector<int> abusers;
	std::vector<SSL *> sessions;
	SSL_CTX *client_ctx = nullptr;
};

} // namespace

// python3-websockets and hand-made frames against the WebSocket rules; see ws_rules.py.
TEST_F(SignalAbuse, WebSocketRulesHoldAgainstAnIndependentClient)
{
	start({});
	std::string command = std::string("/usr/bin/python3 ") + TOVRIN_SOURCE_DIR +
	                      "/service/tests/ws_rules.py " + std::to_string(port) + " " +
	                      tovrin_test::certs().ca + " sess-alice sess-bob alice-host 2>&1";
	int status = -1;
	const std::string output = tovrin_test::command_output(command, &status);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
	EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
	EXPECT_NE(output.find("ok fragments reassembled"), std::string::npos) << output;
	EXPECT_NE(output.find("ok HTTP/1.0 upgrade refused"), std::string::npos) << output;
	fputs(output.c_str(), stdout); // the library's known gaps are listed there
	expect_served();
}

// Sockets that hold a connection open without finishing the handshake: the per-address cap turns
// most of an idle flood away at once, the handshake deadline ends the rest, and meanwhile a good
// client from another address is served.
TEST_F(SignalAbuse, HandshakeFloodsLeaveAGoodClientServed)
{
	struct Case {
		const char *name;
		const char *source;
		int count;
		int32_t per_address;
		std::string bytes; // sent after TLS when `tls`, else raw
		bool tls;
	} cases[] = {
	        {"idle flood", "127.0.0.2", 400, 32, "", false},
	        {"half TLS handshakes", "127.0.0.3", 300, 1000, std::string("\x16\x03\x01\x02\x00\x01", 6),
	         false},
	        {"slow headers", "127.0.0.4", 150, 1000, "GET /?session_id=sess-bob&role=cli", true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		service::SignalServerTuning tuning;
		tuning.handshake_ms = 1500;
		tuning.max_per_address = c.per_address;
		start(tuning);
		for (int i = 0; i < c.count; i++) {
			if (c.tls) {
				ASSERT_TRUE(slow_headers(c.source, c.bytes)) << i;
				continue;
			}
			int fd = connect_from(c.source, port);
			if (fd < 0) continue;
			abusers.push_back(fd);
			if (!c.bytes.empty()) send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
		}
		EXPECT_LE(service::signal_server_connections(server), c.per_address);
		expect_served();
		// the deadline ends every abuser; the server holds nothing for them afterwards
		EXPECT_TRUE(
		        wait_until([&] { return service::signal_server_connections(server) == 0; }, 10000))
		        << service::signal_server_connections(server);
		expect_served();
		TearDown();
		abusers.clear();
		sessions.clear();
		client_ctx = nullptr;
		tls = nullptr;
	}
}

// What waits for a peer is bounded in bytes: a host that stops reading is closed once the kernel
// buffers and the bound are full, and the client that kept sending to it is not harmed.
TEST_F(SignalAbuse, APeerThatDoesNotReadIsClosedNotBuffered)
{
	service::SignalServerTuning tuning;
	tuning.send_buffer_bytes = 4096;
	tuning.max_outgoing_bytes = 65536;
	start(tuning);
	Peer host(tls, port, path_for("sess-alice", "host"));
	ASSERT_EQ(host.http_status, 101);
	int32_t fd = -1;
	ASSERT_EQ(tarsk_get_socket(host.conn, &fd), 0);
	int small = 4096;
	setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	ASSERT_TRUE(host.send(kConnUpdate));
	ASSERT_TRUE(wait_until([&] { return service::signal_server_hosts(server) == 1; }));
	Peer client(tls, port, path_for("sess-bob"));
	ASSERT_EQ(client.http_status, 101);
	// At most 50 MB: far beyond every buffer on the way, bounded if the bound did not hold. Once the
	// host is gone the service closes the sender with "HOST_NOT_FOUND", which ends the loop too.
	int sent = 0;
	while (sent < 5000 && service::signal_server_hosts(server) == 1 &&
	       client.send(offer("alice-host", "att-flood", 10000)))
		sent++;
	EXPECT_LT(sent, 5000);
	EXPECT_TRUE(wait_until([&] { return service::signal_server_hosts(server) == 0; }));
	expect_served();
}

TEST_F(SignalAbuse, OneUserCannotTakeEveryConnection)
{
	service::SignalServerTuning tuning;
	tuning.max_per_user = 3;
	start(tuning);
	std::vector<std::unique_ptr<Peer>> eves;
	for (int i = 0; i < 5; i++)
		eves.push_back(std::make_unique<Peer>(tls, port, path_for("sess-eve")));
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(eves[static_cast<size_t>(i)]->http_status, i < 3 ? 101 : 429) << i;
	expect_served(); // other users are not counted against eve
	eves.front().reset();
	bool again = wait_until([&] {
		Peer next(tls, port, path_for("sess-eve"));
		return next.http_status == 101;
	});
	EXPECT_TRUE(again) << "a closed connection did not give its place back";
}

// Attempt ids belong to the connection that offered them: another user offering the same id makes
// an attempt of its own and leaves the first one alone.
TEST_F(SignalAbuse, AttemptIdsCannotBeSquatted)
{
	start({});
	Peer host(tls, port, path_for("sess-alice", "host"));
	ASSERT_EQ(host.http_status, 101);
	ASSERT_TRUE(host.send(kConnUpdate));
	ASSERT_TRUE(host.answers_ping());
	Peer eve(tls, port, path_for("sess-eve"));
	Peer bob(tls, port, path_for("sess-bob"));
	ASSERT_TRUE(eve.send(offer("alice-host", "att-1")));
	EXPECT_NE(host.next(TARSK_WS_TEXT).find(R"("from":"eve-pc")"), std::string::npos);
	ASSERT_TRUE(bob.send(offer("alice-host", "att-1")));
	EXPECT_NE(host.next(TARSK_WS_TEXT).find(R"("from":"bob-laptop")"), std::string::npos);
	ASSERT_TRUE(host.send(
	        R"({"version":1,"action":"answer","payload":{"to":"bob-laptop","attempt_id":"att-1",)"
	        R"("approved":true,"data":{"ver_data":1}}})"));
	std::string answer = bob.next(TARSK_WS_TEXT);
	EXPECT_NE(answer.find("answer_relay"), std::string::npos) << answer;
	// eve cancelling "her" att-1 ends only her own attempt
	ASSERT_TRUE(eve.send(
	        R"({"version":1,"action":"offer_cancel","payload":{"to":"alice-host","attempt_id":"att-1"}})"));
	EXPECT_NE(host.next(TARSK_WS_TEXT).find(R"("from":"eve-pc")"), std::string::npos);
	ASSERT_TRUE(bob.send(
	        R"({"version":1,"action":"candex","payload":{"to":"alice-host","attempt_id":"att-1",)"
	        R"("data":{"ver_data":1,"ip":"127.0.0.1","port":9}}})"));
	std::string candidate = host.next(TARSK_WS_TEXT);
	EXPECT_NE(candidate.find("candex_relay"), std::string::npos) << candidate;
	EXPECT_NE(candidate.find("bob-laptop"), std::string::npos) << candidate;
	EXPECT_EQ(eve.next(TARSK_WS_TEXT, 300), "<none>"); // nothing of bob's reached eve
}

// STUN answers only well-formed binding requests, and a flood from one source gets a bounded
// number of answers while another source is still answered.
TEST_F(SignalAbuse, StunAnswersOnlyWellFormedRequestsAndNoFlood)
{
	service::SignalServerTuning tuning;
	tuning.stun_per_second = 20;
	tuning.stun_burst = 40;
	start(tuning, true);
	uint16_t stun_port = service::signal_server_stun_port(server);
	ASSERT_NE(stun_port, 0);
	auto udp_from = [](const char *source) {
		int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_in from{};
		from.sin_family = AF_INET;
		inet_pton(AF_INET, source, &from.sin_addr);
		EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof(from)), 0);
		return fd;
	};
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(stun_port);
	inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
	auto request = [](uint16_t type, uint16_t length_field, size_t size, uint32_t cookie) {
		std::vector<uint8_t> out(std::max<size_t>(size, 20), 0);
		out[0] = static_cast<uint8_t>(type >> 8);
		out[1] = static_cast<uint8_t>(type);
		out[2] = static_cast<uint8_t>(length_field >> 8);
		out[3] = static_cast<uint8_t>(length_field);
		for (int i = 0; i < 4; i++)
			out[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(cookie >> (24 - 8 * i));
		for (size_t i = 8; i < 20; i++)
			out[i] = static_cast<uint8_t>(i);
		out.resize(size);
		return out;
	};
	// Answers to what was sent from fd, counted until the socket is quiet for 300 ms.
	auto drain = [](int fd) {
		int answers = 0;
		uint8_t reply[512];
		pollfd p{fd, POLLIN, 0};
		while (poll(&p, 1, 300) == 1)
			if (recv(fd, reply, sizeof(reply), 0) >= 32) answers++;
		return answers;
	};
	struct Case {
		const char *name;
		std::vector<uint8_t> datagram;
		bool answered;
	} cases[] = {
	        {"binding request", request(0x0001, 0, 20, 0x2112A442), true},
	        {"length field too long", request(0x0001, 8, 20, 0x2112A442), false},
	        {"length field too short", request(0x0001, 0, 28, 0x2112A442), false},
	        {"length not in 4-byte units", request(0x0001, 2, 22, 0x2112A442), false},
	        {"wrong magic cookie", request(0x0001, 0, 20, 0x12345678), false},
	        {"not a request", request(0x0101, 0, 20, 0x2112A442), false},
	        {"short datagram", request(0x0001, 0, 12, 0x2112A442), false},
	};
	int probe = udp_from("127.0.0.1");
	for (const Case &c : cases) {
		ASSERT_EQ(sendto(probe, c.datagram.data(), c.datagram.size(), 0,
		                 reinterpret_cast<sockaddr *>(&to), sizeof(to)),
		          static_cast<ssize_t>(c.datagram.size()));
		EXPECT_EQ(drain(probe), c.answered ? 1 : 0) << c.name;
	}
	int flooder = udp_from("127.0.0.2");
	std::vector<uint8_t> good = request(0x0001, 0, 20, 0x2112A442);
	auto began = std::chrono::steady_clock::now();
	for (int i = 0; i < 3000; i++)
		sendto(flooder, good.data(), good.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
	int flood_answers = drain(flooder);
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
	EXPECT_GT(flood_answers, 0);
	EXPECT_LE(flood_answers, 40 + static_cast<int>(20 * seconds) + 1) << seconds;
	ASSERT_EQ(sendto(probe, good.data(), good.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
	          20);
	EXPECT_EQ(drain(probe), 1) << "the flood cost another source its answer";
	close(probe);
	close(flooder);
}
