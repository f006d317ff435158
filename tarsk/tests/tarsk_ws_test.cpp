// WebSocket handshakes and frames between our client and server, over TLS and plain, with raw peers
// for what our own side would never send.
// test-labels: integration
#include "tarsk_support.h"

#include <chrono>

namespace
{

using namespace tarsk_test;

// Entries in several spellings; OriginAllowList shows which request origins they admit.
const char *const kOrigins[] = {"example.org", ".example.org", "//example.org", "example.org:8080"};

// The server half of a raw peer: answers a client handshake correctly (or as told) and returns.
void answer_handshake(int fd, const std::string &status = "101 Switching Protocols", bool good_key = true)
{
	// The request is read up to the blank line that ends the headers.
	std::string request = recv_until(fd, "\r\n\r\n");
	size_t k = request.find("Sec-WebSocket-Key: ");
	// The key is the 24 characters after the 19-character header name; with no such header it is
	// empty.
	std::string key = k == std::string::npos ? "" : request.substr(k + 19, 24);
	// With good_key false the accept value is computed from wrong, which the client must reject.
	char *accept = ws_create_accept_key(good_key ? key.c_str() : "wrong");
	send_all(fd, "HTTP/1.1 " + status +
	                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
	                     accept + "\r\n\r\n");
	free(accept);
}

// Only fin and opcode come from first; the reserved bits stay 0, and masking is optional here so
// server-side frames can be built.
std::string frame(uint8_t first, const std::string &payload, bool masked)
{
	ws_header h{};
	h.fin = first >> 7;
	h.opcode = first & 0x0f;
	h.mask = masked;
	h.payload_length = payload.size();
	std::string out(payload.size() + TARSK_WS_MAX_HEADER, '\0');
	uint32_t state = 7;
	uint64_t total = 0;
	ws_serialize(&h, &state, reinterpret_cast<const uint8_t *>(payload.data()),
	             reinterpret_cast<uint8_t *>(out.data()), &total);
	out.resize(total);
	return out;
}

struct WsClient {
	tarsk_conn *c = tarsk_new_conn();
	// Start values that stay in place when tarsk_connect or tarsk_ws_connect does not set them.
	tarsk_status connect_status = 1;
	int32_t http_status = -1;
	WsClient(uint16_t port, tarsk_tls_ctx *tls = nullptr, const char *origin = "https://www.example.org")
	{
		ignore_sigpipe();
		tarsk_scheme scheme = tls ? TARSK_WSS : TARSK_WS;
		EXPECT_EQ(tarsk_connect(tls, c, scheme, "127.0.0.1", port, true, nullptr, 0, 5000), TARSK_OK);
		connect_status = tarsk_ws_connect(c, "/chat?x=1", origin, 5000, &http_status);
	}
	// Tests that close early set c to null before this runs.
	~WsClient() { tarsk_close(c); }
	int32_t read(std::string *payload, uint8_t *opcode, size_t size = 70000, int32_t timeout = 5000)
	{
		// One spare byte; tarsk_ws_read is given size, and payload is assigned only on success.
		std::vector<char> buf(size + 1);
		int32_t n = tarsk_ws_read(c, buf.data(), size, opcode, timeout);
		if (n >= 0) payload->assign(buf.data(), size_t(n));
		return n;
	}
};

TEST(Ws, ConversationOverTlsWithTextPingPongAndClose)
{
	tarsk_tls_ctx *server_tls = server_ctx();
	Listener listener;
	std::vector<std::string> log;
	std::thread server([&] {
		tarsk_conn *s = nullptr;
		// An ASSERT inside the lambda ends only the server thread, not the test.
		ASSERT_EQ(tarsk_accept(server_tls, listener.conn, &s, TARSK_WSS, 5000), TARSK_OK);
		ASSERT_EQ(tarsk_ws_accept(s, kOrigins, 4, true, 5000), TARSK_OK);
		// 70000 covers the largest message sent, 65536 bytes.
		std::vector<char> buf(70001);
		for (;;) {
			uint8_t op = 0;
			int32_t n = tarsk_ws_read(s, buf.data(), 70000, &op, 5000);
			if (n < 0) break;
			// Each entry is opcode:length; the last must be 8:2, a close carrying only its
			// two-byte code.
			log.push_back(std::to_string(op) + ":" + std::to_string(n));
			if (op == TARSK_WS_PING) {
				tarsk_ws_write(s, buf.data(), size_t(n), TARSK_WS_PONG);
			} else if (op == TARSK_WS_CLOSE) {
				tarsk_ws_close(s, 1000);
				break;
			} else {
				tarsk_ws_write(s, buf.data(), size_t(n), op);
			}
		}
		tarsk_close(s);
	});
	tarsk_tls_ctx *tls = client_ctx();
	{
		WsClient client(listener.port, tls);
		ASSERT_EQ(client.connect_status, TARSK_OK);
		EXPECT_EQ(client.http_status, 101);
		EXPECT_EQ(client.c->mask, 1);
		std::string payload;
		uint8_t op = 0;
		// Sizes on both sides of the 125/126 and 65535/65536 length-encoding boundaries.
		for (size_t size : {0, 5, 125, 126, 65535, 65536}) {
			std::string text(size, 'x');
			for (size_t i = 0; i < size; i++)
				text[i] = char('a' + i % 26);
			ASSERT_EQ(tarsk_ws_write(client.c, text.data(), text.size(), TARSK_WS_TEXT),
			          TARSK_OK);
			ASSERT_EQ(client.read(&payload, &op), int32_t(size));
			EXPECT_EQ(op, TARSK_WS_TEXT);
			EXPECT_EQ(payload, text);
		}
		ASSERT_EQ(tarsk_ws_write(client.c, "beat", 4, TARSK_WS_PING), TARSK_OK);
		ASSERT_EQ(client.read(&payload, &op), 4);
		EXPECT_EQ(op, TARSK_WS_PONG);
		EXPECT_EQ(payload, "beat");
		ASSERT_EQ(tarsk_ws_close(client.c, 1000), TARSK_OK);
		ASSERT_EQ(client.read(&payload, &op), 2);
		EXPECT_EQ(op, TARSK_WS_CLOSE);
		// The server's tarsk_ws_close(s, 1000) answer: 1000 is 0x03e8, sent big-endian as 0x03,
		// 0xe8.
		EXPECT_EQ(payload, std::string("\x03\xe8", 2));
		// The server closes the TLS session after its close frame, so the next read reports TLS
		// closed.
		EXPECT_EQ(client.read(&payload, &op), TARSK_E_TLS_CLOSED);
	}
	server.join();
	EXPECT_EQ(log.back(), "8:2");
	tarsk_free_tls_ctx(tls);
	tarsk_free_tls_ctx(server_tls);
}

TEST(Ws, ClientFramesAreMaskedAndServerFramesAreNot)
{
	std::string client_bytes;
	RawServer peer([&](int fd) {
		answer_handshake(fd);
		// Everything the client sends after the handshake, until the client closes or the wait
		// ends.
		client_bytes = recv_until(fd, "", 1000).substr(0);
	});
	{
		WsClient client(peer.port);
		ASSERT_EQ(client.connect_status, TARSK_OK);
		ASSERT_EQ(tarsk_ws_write(client.c, "hello", 5, TARSK_WS_TEXT), TARSK_OK);
	}
	peer.join();
	// 2 header octets + 4 key octets + 5 payload bytes.
	ASSERT_EQ(client_bytes.size(), 5u + 6u);
	EXPECT_EQ(uint8_t(client_bytes[0]), 0x81);
	// 0x80 is the mask bit on the length 5, giving 0x85.
	EXPECT_EQ(uint8_t(client_bytes[1]), 0x80 | 5);
	std::string payload = client_bytes.substr(6);
	for (size_t i = 0; i < 5; i++)
		payload[i] = char(payload[i] ^ client_bytes[2 + i % 4]);
	EXPECT_EQ(payload, "hello");

	// Our server, raw client: the frame comes back unmasked, n + 2 bytes.
	Listener listener;
	std::thread server([&] {
		tarsk_conn *s = nullptr;
		ASSERT_EQ(tarsk_accept(nullptr, listener.conn, &s, TARSK_WS, 5000), TARSK_OK);
		// secure_only false, so the plain http origin below is admitted.
		ASSERT_EQ(tarsk_ws_accept(s, kOrigins, 4, false, 5000), TARSK_OK);
		EXPECT_EQ(tarsk_ws_write(s, "hello", 5, TARSK_WS_TEXT), TARSK_OK);
		tarsk_close(s);
	});
	net_ctx *raw = nullptr;
	ASSERT_EQ(net_connect(&raw, "127.0.0.1", listener.port, 5000), TARSK_OK);
	// No Upgrade or Connection header is sent, yet the checks below expect a 101 answer.
	send_all(raw->fd, "GET / HTTP/1.1\r\nHost: x\r\nOrigin: http://example.org\r\n"
	                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
	std::string reply = recv_until(raw->fd, "", 2000);
	server.join();
	net_close(raw);
	size_t end = reply.find("\r\n\r\n");
	ASSERT_NE(end, std::string::npos);
	// The RFC 6455 accept value for the example key sent above.
	EXPECT_NE(reply.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
	EXPECT_EQ(reply.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
	// After the headers come 0x81 (fin, text), 0x05 (length, no mask bit) and hello: 2 + 5 = 7
	// bytes.
	EXPECT_EQ(reply.substr(end + 4), std::string("\x81\x05hello", 7));
}

TEST(Ws, ClientHandshakeFailures)
{
	// A non-101 status gives TARSK_E_WS_UPGRADE and a wrong accept value TARSK_E_WS_ACCEPT_KEY;
	// the HTTP status is reported in both.
	struct Case {
		std::string status;
		bool good_key;
		tarsk_status expected;
		int32_t http;
	} cases[] = {
	        {"200 OK", true, TARSK_E_WS_UPGRADE, 200},
	        {"101 Switching Protocols", false, TARSK_E_WS_ACCEPT_KEY, 101},
	};
	for (const Case &k : cases) {
		RawServer peer([&](int fd) {
			answer_handshake(fd, k.status, k.good_key);
			// Keeps the socket open until the client gives up or the wait ends.
			recv_until(fd, "", 1000);
		});
		WsClient client(peer.port);
		EXPECT_EQ(client.connect_status, k.expected);
		EXPECT_EQ(client.http_status, k.http);
		// Closed here and nulled so the destructor does not close it a second time.
		tarsk_close(client.c);
		client.c = nullptr;
	}
	// A 101 reply without Sec-WebSocket-Accept gives TARSK_E_HEADER_NOT_FOUND.
	RawServer missing([](int fd) {
		recv_until(fd, "\r\n\r\n");
		send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
		recv_until(fd, "", 1000);
	});
	WsClient client(missing.port);
	EXPECT_EQ(client.connect_status, TARSK_E_HEADER_NOT_FOUND);
}

TEST(Ws, OriginAllowList)
{
	struct Case {
		const char *origin; // null: no Origin header
		bool secure_only;
		int32_t count;
		tarsk_status expected;
	} cases[] = {
	        {"https://example.org", true, 4, TARSK_OK},
	        {"https://www.example.org", true, 4, TARSK_OK},
	        {"https://example.org:8080", true, 4, TARSK_OK},
	        {"http://example.org", false, 4, TARSK_OK},
	        {"http://example.org", true, 4, TARSK_E_WS_ORIGIN}, // plain scheme with the secure-only flag
	        {"https://badexample.org", true, 4, TARSK_E_WS_ORIGIN},        // not at a name boundary
	        {"https://example.org.evil.test", true, 4, TARSK_E_WS_ORIGIN}, // only in the middle
	        {"https://example.org", true, 0, TARSK_E_WS_ORIGIN},           // empty list
	        {nullptr, false, 4, TARSK_E_HEADER_NOT_FOUND},
	};
	for (const Case &k : cases) {
		Listener listener;
		tarsk_status result = 1;
		std::thread server([&] {
			tarsk_conn *s = nullptr;
			if (tarsk_accept(nullptr, listener.conn, &s, TARSK_WS, 5000) == TARSK_OK)
				result = tarsk_ws_accept(s, kOrigins, k.count, k.secure_only, 5000);
			tarsk_close(s);
		});
		{
			WsClient client(listener.port, nullptr, k.origin);
			// The client only learns whether the handshake passed; the exact server-side status is
			// checked after the join.
			EXPECT_EQ(client.connect_status == TARSK_OK, k.expected == TARSK_OK)
			        << (k.origin ? k.origin : "none");
		}
		server.join();
		EXPECT_EQ(result, k.expected) << (k.origin ? k.origin : "none");
	}
}

// Frames a hostile or careless server may send.
TEST(WsHostile, FramesFromARawServer)
{
	struct Case {
		const char *name;
		std::string bytes;
		size_t buffer;
		int32_t first;  // result of the first read
		int32_t second; // result of a second read (the stream position after the first)
	} cases[] = {
	        {"too large for the buffer, then the next frame",
	         frame(0x81, std::string(20, 'x'), false) + frame(0x81, "abc", false), 16,
	         TARSK_E_FRAME_TOO_LARGE, 3},
	        {"masked by the server is still read", frame(0x81, "hey", true), 16, 3, TARSK_E_TIMEOUT},
	        {"length 2^63", std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10), 16, TARSK_E_TOO_LARGE,
	         TARSK_E_TIMEOUT},
	        {"length 2^31", std::string("\x82\x7f\0\0\0\0\x80\0\0\0", 10), 16, TARSK_E_TOO_LARGE,
	         TARSK_E_TIMEOUT},
	        {"header cut short", std::string("\x82\x7e\x01", 3), 16, TARSK_E_TIMEOUT, TARSK_E_TIMEOUT},
	        {"empty frame", frame(0x8a, "", false), 16, 0, TARSK_E_TIMEOUT},
	};
	// 20 bytes exceed a 16-byte buffer: TARSK_E_FRAME_TOO_LARGE, and the next read finds the
	// following 3-byte frame. Lengths 2^63 (0x80 in the top length octet) and 2^31 (0x80 in the
	// fifth) give TARSK_E_TOO_LARGE. 0x7e promises two length octets but only one arrives, so both
	// reads time out. An empty pong reads as 0 bytes.
	for (const Case &k : cases) {
		std::string bytes = k.bytes;
		// bytes is copied into the lambda so each server thread keeps its own case data.
		RawServer peer([bytes](int fd) {
			answer_handshake(fd);
			send_all(fd, bytes);
			recv_until(fd, "", 2000);
		});
		WsClient client(peer.port);
		ASSERT_EQ(client.connect_status, TARSK_OK);
		std::string payload;
		uint8_t op = 0;
		// Short timeouts of 200 and 100 ms keep the expected timeouts quick.
		EXPECT_EQ(client.read(&payload, &op, k.buffer, 200), k.first) << k.name;
		EXPECT_EQ(client.read(&payload, &op, k.buffer, 100), k.second) << k.name;
		tarsk_close(client.c);
		client.c = nullptr;
	}
}

TEST(WsHostile, ServerHandshakeWithEndlessOrMissingParts)
{
	struct Case {
		std::string request;
		tarsk_status expected;
	} cases[] = {
	        {"GET / HTTP/1.1\r\nOrigin: https://example.org\r\n\r\n", TARSK_E_HEADER_NOT_FOUND}, // no key
	        {"GET / HTTP/1.1\r\nOrigin: https://exa", TARSK_E_TIMEOUT},                          // stalls
	};
	// A request without Sec-WebSocket-Key gives TARSK_E_HEADER_NOT_FOUND; one whose headers never
	// end runs into the 200 ms handshake timeout.
	for (const Case &k : cases) {
		Listener listener;
		tarsk_status result = 1;
		std::thread server([&] {
			tarsk_conn *s = nullptr;
			if (tarsk_accept(nullptr, listener.conn, &s, TARSK_WS, 5000) == TARSK_OK)
				result = tarsk_ws_accept(s, kOrigins, 4, true, 200);
			tarsk_close(s);
		});
		net_ctx *raw = nullptr;
		ASSERT_EQ(net_connect(&raw, "127.0.0.1", listener.port, 5000), TARSK_OK);
		send_all(raw->fd, k.request);
		// The raw socket stays open until the server has finished, so the stalled request ends by
		// timeout and not by a closed connection.
		server.join();
		net_close(raw);
		EXPECT_EQ(result, k.expected);
	}
}

} // namespace
