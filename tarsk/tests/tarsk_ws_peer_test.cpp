// WebSocket against an independent implementation (python3-websockets), in both roles. The cases follow
// the Autobahn suite's categories: framing, pings and pongs, reserved bits, opcodes, fragmentation and
// close handling.
// test-labels: integration
#include "tarsk_support.h"

namespace
{

using namespace tarsk_test;

// TOVRIN_SOURCE_DIR is a compile-time macro; the peer script is run by the interpreter at the
// fixed path below.
const std::string kPeer = std::string(TOVRIN_SOURCE_DIR) + "/tarsk/tests/ws_peer.py";
const std::string kPython = "/usr/bin/python3";

// A raw frame as a client sends it (masked), with any first octet.
std::string frame(uint8_t first, const std::string &payload)
{
	// Splits the first octet: bit 7 is fin, bits 6 to 4 are rsv1 to rsv3, the low nibble is the
	// opcode, e.g. 0xc1 gives fin, rsv1 and opcode 1.
	ws_header h{};
	h.fin = first >> 7;
	h.rsv1 = (first >> 6) & 1;
	h.rsv2 = (first >> 5) & 1;
	h.rsv3 = (first >> 4) & 1;
	h.opcode = first & 0x0f;
	h.mask = 1;
	h.payload_length = payload.size();
	std::string out(payload.size() + TARSK_WS_MAX_HEADER, '\0');
	// A fixed seed makes the masked bytes the same on every run; the peer reads the key from the
	// header either way.
	uint32_t state = 12345;
	uint64_t total = 0;
	ws_serialize(&h, &state, reinterpret_cast<const uint8_t *>(payload.data()),
	             reinterpret_cast<uint8_t *>(out.data()), &total);
	out.resize(total);
	return out;
}

std::string code(uint16_t c)
{
	// Close codes go out big-endian, e.g. 1000 = 0x03e8 gives the two bytes 0x03, 0xe8.
	return std::string{char(c >> 8), char(c & 0xff)};
}

// Cycling a to z gives varied ASCII content, which is also valid UTF-8 for text frames of any
// size.
std::string letters(size_t n)
{
	std::string s(n, ' ');
	for (size_t i = 0; i < n; i++)
		s[i] = char('a' + i % 26);
	return s;
}

// One frame the peer is expected to send back, read through tarsk_ws_read.
struct Expect {
	uint8_t opcode;
	std::string payload;
	bool prefix = false; // close frames: compare the code, not the reason
};

struct Case {
	const char *category;
	const char *name;
	std::vector<std::string> frames;
	std::vector<Expect> answers;
	bool closed_after = false; // the peer closes the connection after the answers
};

class WsPeer : public ::testing::Test
{
      protected:
	// With SIGPIPE ignored, writing to a socket the peer has closed returns an error instead of
	// ending the test process.
	static void SetUpTestSuite() { ignore_sigpipe(); }

	// Sends the frames and checks the answers; pings from the peer are answered as a caller would.
	static void run_case(tarsk_conn *c, const Case &k)
	{
		// Frames go straight to the transport, not through tarsk_ws_write, so reserved bits, bad
		// opcodes and odd close payloads reach the peer as built.
		for (const std::string &f : k.frames)
			ASSERT_EQ(c->write(c->transport, f.data(), f.size()), TARSK_OK) << k.name;
		// 200000 bytes exceeds the largest case (150000), so no expected answer is cut short.
		std::vector<char> buf(200001);
		for (const Expect &e : k.answers) {
			uint8_t op = 0xff;
			// 0xff is no valid opcode, so a read that leaves op untouched fails the opcode check.
			int32_t n = tarsk_ws_read(c, buf.data(), 200000, &op, 5000);
			ASSERT_GE(n, 0) << k.category << " / " << k.name << ": " << tarsk_status_name(n);
			std::string payload(buf.data(), size_t(n));
			EXPECT_EQ(op, e.opcode) << k.category << " / " << k.name;
			if (e.prefix)
				EXPECT_EQ(payload.substr(0, e.payload.size()), e.payload)
				        << k.category << " / " << k.name;
			else
				EXPECT_EQ(payload, e.payload) << k.category << " / " << k.name;
			// The peer's ping in the ping-from-the-peer case waits for this pong before it sends
			// pong-ok.
			if (op == TARSK_WS_PING)
				tarsk_ws_write(c, payload.data(), payload.size(), TARSK_WS_PONG);
		}
		// After the peer's close, the next read must report the stream ended; the TLS statuses
		// cover the run over TLS.
		if (k.closed_after) {
			uint8_t op;
			tarsk_status st = tarsk_ws_read(c, buf.data(), 200000, &op, 5000);
			EXPECT_TRUE(st == TARSK_E_PEER_CLOSED || st == TARSK_E_TLS_CLOSED ||
			            st == TARSK_E_TLS_READ)
			        << k.name << ": " << tarsk_status_name(st);
		}
	}
};

std::vector<Case> cases()
{
	// Fourteen bytes with an explicit length; the case below expects the peer to refuse them as
	// text with close code 1007.
	const std::string bad_utf8("\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xed\xa0\x80", 14);
	// Opcodes in the answers: 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong. Data is
	// echoed; ping-me, fragment-me and close-me are texts that make the peer ping, fragment or
	// close. Reserved bits, reserved opcodes, a 126-byte or fragmented ping, a continuation
	// without a start, a one-byte close payload and code 999 all draw 1002, the RFC 6455
	// protocol-error code.
	return {
	        {"framing", "empty text", {frame(0x81, "")}, {{1, ""}}},
	        {"framing", "text 125", {frame(0x81, letters(125))}, {{1, letters(125)}}},
	        {"framing", "text 126", {frame(0x81, letters(126))}, {{1, letters(126)}}},
	        {"framing", "text 65535", {frame(0x81, letters(65535))}, {{1, letters(65535)}}},
	        {"framing", "text 65536", {frame(0x81, letters(65536))}, {{1, letters(65536)}}},
	        {"framing", "binary 150000", {frame(0x82, letters(150000))}, {{2, letters(150000)}}},
	        {"framing", "invalid UTF-8 text", {frame(0x81, bad_utf8)}, {{8, code(1007), true}}, true},
	        {"pings", "ping with payload", {frame(0x89, "hello")}, {{10, "hello"}}},
	        {"pings", "ping of 125 bytes", {frame(0x89, letters(125))}, {{10, letters(125)}}},
	        {"pings", "ping of 126 bytes", {frame(0x89, letters(126))}, {{8, code(1002), true}}, true},
	        {"pings", "unsolicited pong", {frame(0x8a, "x"), frame(0x81, "after")}, {{1, "after"}}},
	        {"pings", "ping from the peer", {frame(0x81, "ping-me")}, {{9, "srv"}, {1, "pong-ok"}}},
	        {"reserved bits", "rsv1", {frame(0xc1, "x")}, {{8, code(1002), true}}, true},
	        {"reserved bits", "rsv2", {frame(0xa1, "x")}, {{8, code(1002), true}}, true},
	        {"reserved bits", "rsv3 on a ping", {frame(0x99, "x")}, {{8, code(1002), true}}, true},
	        {"opcodes", "reserved data opcode 3", {frame(0x83, "")}, {{8, code(1002), true}}, true},
	        {"opcodes", "reserved control opcode 11", {frame(0x8b, "")}, {{8, code(1002), true}}, true},
	        {"fragmentation",
	         "three fragments",
	         {frame(0x01, "Hel"), frame(0x00, "lo "), frame(0x80, "there")},
	         {{1, "Hello there"}}},
	        {"fragmentation",
	         "ping between fragments",
	         {frame(0x01, "a"), frame(0x89, "p"), frame(0x80, "b")},
	         {{10, "p"}, {1, "ab"}}},
	        {"fragmentation",
	         "continuation without a start",
	         {frame(0x80, "x")},
	         {{8, code(1002), true}},
	         true},
	        {"fragmentation",
	         "fragmented ping",
	         {frame(0x09, "a"), frame(0x80, "b")},
	         {{8, code(1002), true}},
	         true},
	        {"fragmentation",
	         "fragments from the peer",
	         {frame(0x81, "fragment-me")},
	         {{1, "ab"}, {0, "cd"}, {0, "ef"}}},
	        {"close handling",
	         "close 1000",
	         {frame(0x88, code(1000) + "bye")},
	         {{8, code(1000), true}},
	         true},
	        {"close handling", "close without code", {frame(0x88, "")}, {{8, ""}}, true},
	        {"close handling", "close with one byte", {frame(0x88, "x")}, {{8, code(1002), true}}, true},
	        {"close handling",
	         "close with code 999",
	         {frame(0x88, code(999))},
	         {{8, code(1002), true}},
	         true},
	        {"close handling",
	         "close from the peer",
	         {frame(0x81, "close-me")},
	         {{8, code(1001) + "bye"}}},
	        {"close handling",
	         "text after close is ignored",
	         {frame(0x88, code(1000)), frame(0x81, "late")},
	         {{8, code(1000), true}},
	         true},
	};
}

// Our client against the peer's server: every case on a fresh connection.
TEST_F(WsPeer, OurClientAgainstThePeerServer)
{
	// The peer prints its port as the first line; an empty line means it never started.
	Child peer({kPython, kPeer, "server"});
	std::string port = peer.read_line();
	ASSERT_FALSE(port.empty()) << "the python3-websockets peer did not start";
	for (const Case &k : cases()) {
		// A fresh connection per case, since many cases end with the peer closing.
		tarsk_conn *c = tarsk_new_conn();
		ASSERT_EQ(tarsk_connect(nullptr, c, TARSK_WS, "127.0.0.1", uint16_t(std::stoi(port)), false,
		                        nullptr, 0, 5000),
		          TARSK_OK);
		int32_t status = 0;
		ASSERT_EQ(tarsk_ws_connect(c, "/", nullptr, 5000, &status), TARSK_OK) << k.name;
		run_case(c, k);
		tarsk_close(c);
	}
}

// The same conversation start over TLS, with the peer's server using the test certificate.
TEST_F(WsPeer, OurClientAgainstThePeerServerOverTls)
{
	Child peer({kPython, kPeer, "server", "--tls", certs().localhost_cert, certs().localhost_key});
	std::string port = peer.read_line();
	ASSERT_FALSE(port.empty());
	tarsk_tls_ctx *tls = client_ctx();
	tarsk_conn *c = tarsk_new_conn();
	ASSERT_EQ(tarsk_connect(tls, c, TARSK_WSS, "127.0.0.1", uint16_t(std::stoi(port)), true, nullptr, 0,
	                        5000),
	          TARSK_OK);
	ASSERT_EQ(tarsk_ws_connect(c, "/", nullptr, 5000, nullptr), TARSK_OK);
	for (const Case &k : cases()) {
		// All cases share one connection here, so only framing cases that leave it open are run.
		if (std::string(k.category) == "framing" && !k.closed_after) run_case(c, k);
	}
	// A final close exchange, after which run_case expects the TLS stream to be reported as ended.
	run_case(c,
	         {"close handling", "close 1000", {frame(0x88, code(1000))}, {{8, code(1000), true}}, true});
	tarsk_close(c);
	tarsk_free_tls_ctx(tls);
}

// The peer's client against our server, which echoes every data frame, answers pings and returns a close
// frame.
TEST_F(WsPeer, PeerClientAgainstOurServer)
{
	Listener listener;
	// seen and handshake are written by the server thread and read only after the join below.
	std::vector<std::string> seen;
	// Stays 1 if tarsk_accept fails and the thread returns before the handshake.
	tarsk_status handshake = 1;
	std::thread server([&] {
		tarsk_conn *s = nullptr;
		if (tarsk_accept(nullptr, listener.conn, &s, TARSK_WS, 10000) != TARSK_OK) return;
		const char *origins[] = {"example.org"};
		handshake = tarsk_ws_accept(s, origins, 1, true, 5000);
		std::vector<char> buf(200001);
		// The opcode of the message's first frame; continuation frames are echoed as whole
		// messages of that type, so each comes back as text.
		uint8_t message_op = TARSK_WS_TEXT;
		while (handshake == TARSK_OK) {
			uint8_t op = 0;
			int32_t n = tarsk_ws_read(s, buf.data(), 200000, &op, 10000);
			// A negative result is an error status, including a timeout after the peer leaves, and
			// ends the loop.
			if (n < 0) break;
			seen.push_back(std::to_string(op));
			if (op == TARSK_WS_PING) {
				tarsk_ws_write(s, buf.data(), size_t(n), TARSK_WS_PONG);
			} else if (op == TARSK_WS_CLOSE) {
				tarsk_ws_close(s, 1000);
				break;
			} else {
				// Each fragment goes back as a whole message of the type its message started
				// with.
				if (op != TARSK_WS_CONTINUATION) message_op = op;
				tarsk_ws_write(s, buf.data(), size_t(n), message_op);
			}
		}
		tarsk_close(s);
	});
	// The peer client connects to our port and sends the given Origin.
	Child peer({kPython, kPeer, "client", std::to_string(listener.port), "https://app.example.org"});
	std::string output;
	int status = peer.wait(30000, &output);
	// The server thread ends on the close frame or a read error, so it is joined only after the
	// peer has exited.
	server.join();
	EXPECT_EQ(handshake, TARSK_OK);
	EXPECT_EQ(status, 0) << output;
	EXPECT_NE(output.find("done"), std::string::npos) << output;
	// text sizes, binary, ping, the fragments (the peer ends them with an empty final one), close
	std::vector<std::string> expected = {"1", "1", "1", "1", "1", "1", "1",
	                                     "2", "9", "1", "0", "0", "0", "8"};
	EXPECT_EQ(seen, expected);
}

} // namespace
