// HTTP over loopback: requests and responses, bodies with Content-Length and chunked coding, proxy
// tunnels, and hostile peers (endless header, huge chunk size, slow peer).
// test-labels: integration
#include "tarsk_support.h"

#include <chrono>

namespace
{

using namespace tarsk_test;

// Connects in the constructor and records a failed connect as a test failure without stopping the
// test; the destructor closes whatever c holds.
struct Client {
	tarsk_conn *c = tarsk_new_conn();
	explicit Client(uint16_t port, tarsk_tls_ctx *tls = nullptr, tarsk_scheme scheme = TARSK_HTTP)
	{
		ignore_sigpipe();
		EXPECT_EQ(tarsk_connect(tls, c, scheme, "127.0.0.1", port, false, nullptr, 0, 5000),
		          TARSK_OK);
	}
	~Client() { tarsk_close(c); }
};

// Serves one canned response to whatever request arrives.
struct CannedServer : RawServer {
	explicit CannedServer(std::string response)
	    : RawServer([response](int fd) {
		      recv_until(fd, "\r\n\r\n");
		      send_all(fd, response);
		      recv_until(fd, "", 2000); // hold the connection until the client closes
	      })
	{
	}
};

// The server thread accepts, reads the request header and a 5-byte body, then answers with 11
// bytes. The client checks the status, the body, and the request line the server saw.
TEST(Http, RequestAndResponseBetweenOurClientAndServer)
{
	ignore_sigpipe();
	Listener listener;
	std::string seen_request;
	std::thread server([&] {
		tarsk_conn *s = nullptr;
		ASSERT_EQ(tarsk_accept(nullptr, listener.conn, &s, TARSK_HTTP, 5000), TARSK_OK);
		ASSERT_EQ(tarsk_read_header(s, 5000), TARSK_OK);
		seen_request = s->in_header.first_line;
		int64_t n = 0;
		// The client set "X-N", so this lookup with "x-n" shows that header names match regardless
		// of case.
		EXPECT_EQ(tarsk_get_header(s, "x-n", &n, nullptr), TARSK_OK);
		EXPECT_EQ(n, 5);
		uint8_t *body = nullptr;
		size_t length = 0;
		// 100 is the body limit here; the 5 bytes fit under it.
		EXPECT_EQ(tarsk_read_body(s, &body, &length, 5000, 100), TARSK_OK);
		EXPECT_EQ(std::string(reinterpret_cast<char *>(body), length), "12345");
		free(body);
		tarsk_set_header_int(s, "Content-Length", 11);
		EXPECT_EQ(tarsk_write_header(s, "200", "OK", 1), TARSK_OK);
		EXPECT_EQ(tarsk_write_body(s, "hello world", 11), TARSK_OK);
		tarsk_close(s);
	});
	Client client(listener.port);
	tarsk_set_header_str(client.c, "Connection", "close");
	tarsk_set_header_int(client.c, "X-N", 5);
	tarsk_set_header_int(client.c, "Content-Length", 5);
	ASSERT_EQ(tarsk_write_header(client.c, "POST", "/p?q=1", 0), TARSK_OK);
	ASSERT_EQ(tarsk_write_body(client.c, "12345", 5), TARSK_OK);
	// A zero-length write with a null payload must also return OK.
	EXPECT_EQ(tarsk_write_body(client.c, nullptr, 0), TARSK_OK);
	ASSERT_EQ(tarsk_read_header(client.c, 5000), TARSK_OK);
	int32_t code = 0;
	EXPECT_EQ(tarsk_get_status_code(client.c, &code), TARSK_OK);
	EXPECT_EQ(code, 200);
	uint8_t *body = nullptr;
	size_t length = 0;
	EXPECT_EQ(tarsk_read_body(client.c, &body, &length, 5000, 1000), TARSK_OK);
	ASSERT_EQ(length, 11u);
	// EXPECT_STREQ works because a successful body read leaves a NUL after the last byte, as the
	// Bodies cases check.
	EXPECT_STREQ(reinterpret_cast<char *>(body), "hello world");
	free(body);
	server.join();
	// Checked after join, once the server thread has written seen_request.
	EXPECT_EQ(seen_request, "POST /p?q=1 HTTP/1.1");
}

TEST(Http, RequestTextOnTheWire)
{
	std::string seen;
	// The server keeps everything up to the blank line; the client adds a Host header from the
	// connected host, ahead of the caller's headers.
	RawServer server([&](int fd) { seen = recv_until(fd, "\r\n\r\n"); });
	{
		Client client(server.port);
		tarsk_set_header_str(client.c, "Connection", "close");
		EXPECT_EQ(tarsk_write_header(client.c, "GET", "/x", 0), TARSK_OK);
		EXPECT_STREQ(client.c->out_header, "Connection: close\r\n"); // kept after sending
	}
	server.join();
	EXPECT_EQ(seen, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST(Http, Bodies)
{
	// Every case reads its body with this 10-byte maximum; the 10-byte body passes and the 11-byte
	// ones fail.
	const size_t max = 10;
	struct Case {
		const char *name;
		std::string response;
		tarsk_status status;
		std::string body;
	} cases[] = {
	        {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", TARSK_OK, "hello"},
	        {"length at the maximum", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", TARSK_OK,
	         "0123456789"},
	        {"one chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
	         TARSK_OK, "hello"},
	        {"chunks with extension",
	         "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
	         TARSK_OK, "abcde"},
	        {"only the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
	         TARSK_OK, ""},
	        {"length zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", TARSK_E_NO_BODY, ""},
	        {"no length", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nabc", TARSK_E_HEADER_NOT_FOUND, ""},
	        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n",
	         TARSK_E_NOT_A_NUMBER, ""},
	        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello",
	         TARSK_E_NOT_A_NUMBER, ""},
	        {"length one above the maximum", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n",
	         TARSK_E_TOO_LARGE, ""},
	        {"length of 2^63", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
	         TARSK_E_TOO_LARGE, ""},
	        {"chunks above the maximum",
	         "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
	         "chunked\r\n\r\n6\r\n123456\r\n5\r\n12345\r\n0\r\n\r\n",
	         TARSK_E_TOO_LARGE, ""},
	        {"huge chunk size",
	         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffffff\r\n",
	         TARSK_E_TOO_LARGE, ""},
	        {"chunk line too long",
	         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(63, '0') + "\r\n",
	         TARSK_E_CHUNK_LINE, ""},
	        {"chunk line without digits",
	         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n", TARSK_E_NOT_A_NUMBER,
	         ""},
	        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nabc",
	         TARSK_E_PEER_CLOSED, ""},
	};
	for (const Case &k : cases) {
		std::string response = k.response;
		// In the cut case the server closes right after sending, so only 3 of the promised 9 bytes
		// arrive.
		bool cut = k.status == TARSK_E_PEER_CLOSED;
		RawServer server([response, cut](int fd) {
			recv_until(fd, "\r\n\r\n");
			send_all(fd, response);
			if (!cut) recv_until(fd, "", 2000);
		});
		Client client(server.port);
		ASSERT_EQ(tarsk_write_header(client.c, "GET", "/", 0), TARSK_OK);
		ASSERT_EQ(tarsk_read_header(client.c, 5000), TARSK_OK) << k.name;
		// Non-null junk and 99 are preset so that a failure which leaves the outputs alone is
		// caught; failures must set null and 0.
		uint8_t *body = reinterpret_cast<uint8_t *>(0x1);
		size_t length = 99;
		EXPECT_EQ(tarsk_read_body(client.c, &body, &length, 2000, max), k.status) << k.name;
		if (k.status == TARSK_OK) {
			ASSERT_NE(body, nullptr);
			EXPECT_EQ(std::string(reinterpret_cast<char *>(body), length), k.body) << k.name;
			// A successful read writes a NUL one past the body's length.
			EXPECT_EQ(body[length], 0) << k.name;
		} else {
			EXPECT_EQ(body, nullptr) << k.name;
			EXPECT_EQ(length, 0u) << k.name;
		}
		free(body);
		// Closed here and set to null, so the destructor at the end of the iteration hands
		// tarsk_close a null pointer rather than the closed connection.
		tarsk_close(client.c);
		client.c = nullptr;
	}
}

// Without a practical maximum, a chunk size near 2^64 must still be refused rather than wrap the
// buffer size computed from it.
TEST(HttpHostile, ChunkSizeNearTheTopOfTheAddressSpace)
{
	// After the size line comes what a wrapped size + 2 would read, then the last chunk.
	for (const char *chunks : {"fffffffffffffffe\r\n0\r\n\r\n", "ffffffffffffffff\r\nx0\r\n\r\n"}) {
		// In 64-bit size arithmetic, 0xfffffffffffffffe + 2 wraps to 0 and 0xffffffffffffffff + 2
		// wraps to 1. A wrapped reader would take the following bytes as chunk data; with SIZE_MAX
		// as the maximum, only an overflow check can refuse these sizes.
		CannedServer server(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") +
		                    chunks);
		Client client(server.port);
		ASSERT_EQ(tarsk_write_header(client.c, "GET", "/", 0), TARSK_OK);
		ASSERT_EQ(tarsk_read_header(client.c, 5000), TARSK_OK);
		uint8_t *body = nullptr;
		size_t length = 0;
		EXPECT_EQ(tarsk_read_body(client.c, &body, &length, 2000, SIZE_MAX), TARSK_E_TOO_LARGE)
		        << chunks;
		// A refused body leaves the output pointer null.
		EXPECT_EQ(body, nullptr);
		free(body);
	}
}

TEST(Http, HeaderReaderLeavesTheBodyInTheStream)
{
	// Header and body arrive in one segment; with TLS too.
	std::string response = "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\nBODY";
	// Header and body arrive together; the header reader must stop at the blank line and leave
	// "BODY" for the raw transport read.
	CannedServer server(response);
	Client client(server.port);
	ASSERT_EQ(tarsk_write_header(client.c, "GET", "/", 0), TARSK_OK);
	ASSERT_EQ(tarsk_read_header(client.c, 5000), TARSK_OK);
	int32_t code = 0;
	EXPECT_EQ(tarsk_get_status_code(client.c, &code), TARSK_OK);
	EXPECT_EQ(code, 204);
	char rest[5] = {};
	EXPECT_EQ(client.c->read(client.c->transport, rest, 4, 5000), TARSK_OK);
	EXPECT_STREQ(rest, "BODY");
	// Lookups ignore case: "X-A" is found as "x-a".
	EXPECT_TRUE(tarsk_check_header(client.c, "x-a", "1"));
	EXPECT_FALSE(tarsk_check_header(client.c, "x-b", "1"));
}

// Over TLS the header, the body and the next bytes arrive in one record and are read ahead together.
TEST(Http, HeaderReaderLeavesTheBodyInTheStreamOverTls)
{
	ignore_sigpipe();
	tarsk_tls_ctx *server_tls = server_ctx();
	Listener listener;
	std::thread server([&] {
		tarsk_conn *s = nullptr;
		if (tarsk_accept(server_tls, listener.conn, &s, TARSK_HTTPS, 5000) == TARSK_OK &&
		    tarsk_read_header(s, 5000) == TARSK_OK) {
			// Header, body and "next" go out in one write, so the client's TLS layer receives them
			// together.
			std::string all = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nBODYnext";
			s->write(s->transport, all.data(), all.size());
			char b;
			// Blocks on one byte to keep the connection open until the client writes.
			s->read(s->transport, &b, 1, 5000);
		}
		tarsk_close(s);
	});
	tarsk_tls_ctx *tls = client_ctx();
	tarsk_conn *c = tarsk_new_conn();
	ASSERT_EQ(tarsk_connect(tls, c, TARSK_HTTPS, "127.0.0.1", listener.port, true, nullptr, 0, 5000),
	          TARSK_OK);
	ASSERT_EQ(tarsk_write_header(c, "GET", "/", 0), TARSK_OK);
	ASSERT_EQ(tarsk_read_header(c, 5000), TARSK_OK);
	uint8_t *body = nullptr;
	size_t length = 0;
	ASSERT_EQ(tarsk_read_body(c, &body, &length, 5000, 100), TARSK_OK);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(body), length), "BODY");
	free(body);
	// The rest is held by TLS, not by the socket: polling must still report it.
	EXPECT_EQ(tarsk_poll(c, 0), TARSK_OK);
	char rest[5] = {};
	// A zero timeout is enough because the bytes are already decrypted.
	EXPECT_EQ(c->read(c->transport, rest, 4, 0), TARSK_OK);
	EXPECT_STREQ(rest, "next");
	// Releases the server's one-byte read so its thread finishes and join returns.
	c->write(c->transport, "x", 1);
	tarsk_close(c);
	server.join();
	tarsk_free_tls_ctx(tls);
	tarsk_free_tls_ctx(server_tls);
}

TEST(Http, StatusLineWithoutCode)
{
	CannedServer server("HTTP/1.1\r\nX: y\r\n\r\n");
	Client client(server.port);
	ASSERT_EQ(tarsk_write_header(client.c, "GET", "/", 0), TARSK_OK);
	ASSERT_EQ(tarsk_read_header(client.c, 5000), TARSK_OK);
	// Preset to 7 so the test can see that a failed lookup resets the code to 0.
	int32_t code = 7;
	EXPECT_EQ(tarsk_get_status_code(client.c, &code), TARSK_E_NO_STATUS_CODE);
	EXPECT_EQ(code, 0);
}

TEST(HttpHostile, EndlessHeaderStopsAtTheLimit)
{
	RawServer server([](int fd) {
		// 40 × 64 KiB = 2,621,440 bytes, above the 2 MiB (2,097,152-byte) default header cap, so
		// the reader must stop with HEADER_TOO_LARGE instead of buffering it all.
		std::string junk(64 * 1024, 'a');
		for (int i = 0; i < 40; i++) // 2.5 MiB, more than the limit
			send_all(fd, junk);
	});
	Client client(server.port);
	EXPECT_EQ(tarsk_read_header(client.c, 5000), TARSK_E_HEADER_TOO_LARGE);
}

TEST(HttpHostile, SlowPeerIsCutOffWithinTheTimeout)
{
	ignore_sigpipe();
	RawServer server([](int fd) {
		// One byte every 20 ms, for at most 3 s.
		for (int i = 0; i < 150; i++) {
			if (send(fd, "a", 1, MSG_NOSIGNAL) != 1) return;
			usleep(20000);
		}
	});
	Client client(server.port);
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(tarsk_read_header(client.c, 200), TARSK_E_TIMEOUT);
	// The 1500 ms bound leaves slack over the 200 ms deadline yet is far below the 3 s the server
	// keeps sending.
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(HttpHostile, PeerClosingDuringTheHeader)
{
	// Half a header, then the handler returns; the reader must report the close as PEER_CLOSED.
	RawServer server([](int fd) { send_all(fd, "HTTP/1.1 200 OK\r\nX: "); });
	Client client(server.port);
	EXPECT_EQ(tarsk_read_header(client.c, 5000), TARSK_E_PEER_CLOSED);
}

// A CONNECT proxy that answers with the given status and, on 200, relays to the target port.
struct Proxy : RawServer {
	// Written on the server thread; read only after join.
	std::string request;
	Proxy(int status, uint16_t target)
	    : RawServer([this, status, target](int fd) {
		      request = recv_until(fd, "\r\n\r\n");
		      if (status != 200) {
			      send_all(fd, "HTTP/1.1 " + std::to_string(status) +
			                           " No\r\nContent-Length: 0\r\n\r\n");
			      recv_until(fd, "", 2000);
			      return;
		      }
		      int up = socket(AF_INET, SOCK_STREAM, 0);
		      sockaddr_in sa{};
		      sa.sin_family = AF_INET;
		      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		      sa.sin_port = htons(target);
		      if (connect(up, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
			      close(up);
			      return;
		      }
		      send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
		      pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
		      char buf[16384];
		      while (poll(p, 2, 5000) > 0) {
			      // The client side is read whenever it is readable or hung up; otherwise the
			      // target is read.
			      int from = (p[0].revents & (POLLIN | POLLHUP)) ? 0 : 1;
			      ssize_t r = recv(p[from].fd, buf, sizeof buf, 0);
			      // An orderly close (0) or an error ends the relay.
			      if (r <= 0) break;
			      send_all(p[1 - from].fd, std::string(buf, size_t(r)));
		      }
		      close(up);
	      })
	{
	}
};

TEST(HttpProxy, TunnelCarriesTlsToTheTarget)
{
	ignore_sigpipe();
	tarsk_tls_ctx *server_tls = server_ctx();
	Listener target;
	std::thread server([&] {
		tarsk_conn *s = nullptr;
		if (tarsk_accept(server_tls, target.conn, &s, TARSK_HTTPS, 5000) == TARSK_OK) {
			tarsk_read_header(s, 5000);
			tarsk_set_header_int(s, "Content-Length", 2);
			tarsk_write_header(s, "200", "OK", 1);
			tarsk_write_body(s, "ok", 2);
		}
		tarsk_close(s);
	});
	Proxy proxy(200, target.port);
	tarsk_tls_ctx *tls = client_ctx();
	tarsk_conn *c = tarsk_new_conn();
	// The client asks for localhost:8443, but the proxy relays to target.port, so 8443 appears
	// only in the CONNECT line.
	ASSERT_EQ(tarsk_connect(tls, c, TARSK_HTTPS, "localhost", 8443, true, "127.0.0.1", proxy.port, 5000),
	          TARSK_OK);
	ASSERT_EQ(tarsk_write_header(c, "GET", "/", 0), TARSK_OK);
	ASSERT_EQ(tarsk_read_header(c, 5000), TARSK_OK);
	uint8_t *body = nullptr;
	size_t length = 0;
	EXPECT_EQ(tarsk_read_body(c, &body, &length, 5000, 100), TARSK_OK);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(body), length), "ok");
	free(body);
	tarsk_close(c);
	server.join();
	tarsk_free_tls_ctx(tls);
	tarsk_free_tls_ctx(server_tls);
	proxy.join();
	// The CONNECT request has no headers after its request line.
	EXPECT_EQ(proxy.request, "CONNECT localhost:8443 HTTP/1.1\r\n\r\n");
}

TEST(HttpProxy, RefusedTunnel)
{
	// Port 1 is never dialed: the proxy answers 407 first, which the client reports as
	// PROXY_REFUSED.
	Proxy proxy(407, 1);
	tarsk_conn *c = tarsk_new_conn();
	EXPECT_EQ(tarsk_connect(nullptr, c, TARSK_HTTP, "example.invalid", 80, false, "127.0.0.1", proxy.port,
	                        5000),
	          TARSK_E_PROXY_REFUSED);
	tarsk_close(c);
}

TEST(HttpProxy, ProxyWithoutPortMeansDirect)
{
	CannedServer server("HTTP/1.1 200 OK\r\n\r\n");
	tarsk_conn *c = tarsk_new_conn();
	// A proxy host with port 0 is ignored, and the client connects straight to the server.
	EXPECT_EQ(
	        tarsk_connect(nullptr, c, TARSK_HTTP, "127.0.0.1", server.port, false, "127.0.0.1", 0, 5000),
	        TARSK_OK);
	ASSERT_EQ(tarsk_write_header(c, "GET", "/", 0), TARSK_OK);
	EXPECT_EQ(tarsk_read_header(c, 5000), TARSK_OK);
	tarsk_close(c);
}

TEST(Http, SecureSchemeWithoutContext)
{
	// The canned server exists only to accept the connection; the missing TLS context fails the
	// https scheme first.
	CannedServer server("");
	tarsk_conn *c = tarsk_new_conn();
	EXPECT_EQ(tarsk_connect(nullptr, c, TARSK_HTTPS, "127.0.0.1", server.port, false, nullptr, 0, 5000),
	          TARSK_E_TLS_CONTEXT);
	tarsk_close(c);
}

// Bytes that TLS has already decrypted count as readable for tarsk_poll.
TEST(Http, PollSeesBytesHeldByTls)
{
	ignore_sigpipe();
	tarsk_tls_ctx *server_tls = server_ctx();
	Listener listener;
	std::thread server([&] {
		tarsk_conn *s = nullptr;
		if (tarsk_accept(server_tls, listener.conn, &s, TARSK_HTTPS, 5000) == TARSK_OK) {
			s->write(s->transport, "abcdef", 6);
			char b;
			s->read(s->transport, &b, 1, 5000);
		}
		tarsk_close(s);
	});
	tarsk_tls_ctx *tls = client_ctx();
	tarsk_conn *c = tarsk_new_conn();
	ASSERT_EQ(tarsk_connect(tls, c, TARSK_HTTPS, "127.0.0.1", listener.port, true, nullptr, 0, 5000),
	          TARSK_OK);
	char b[3] = {};
	// Reading 2 of the 6 bytes leaves 4 decrypted inside TLS, and the poll with a zero timeout
	// must report them as readable.
	ASSERT_EQ(c->read(c->transport, b, 2, 5000), TARSK_OK);
	EXPECT_EQ(tarsk_poll(c, 0), TARSK_OK);
	ASSERT_EQ(c->read(c->transport, b, 2, 5000), TARSK_OK);
	// The second read continues where the first one stopped.
	EXPECT_STREQ(b, "cd");
	// Ends the server's one-byte wait so its thread can be joined.
	c->write(c->transport, "x", 1);
	tarsk_close(c);
	server.join();
	tarsk_free_tls_ctx(tls);
	tarsk_free_tls_ctx(server_tls);
}

} // namespace
