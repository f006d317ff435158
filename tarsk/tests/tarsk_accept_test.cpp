// Accepting without a handshake and running the server TLS handshake later, over loopback with
// certificates made at test time; the transport's pending bytes; header buffer growth up to its cap.
// test-labels: integration threads
#include "internal.h"
#include "tarsk_support.h"

#include <chrono>

namespace
{

using namespace tarsk_test;

TEST(AcceptThenTls, HandshakeRunsLaterOnTheAcceptedConnection)
{
	ignore_sigpipe();
	tarsk_tls_ctx *server_tls = server_ctx();
	tarsk_tls_ctx *client_tls = client_ctx();
	Listener listener;
	tarsk_status client_status = -1;
	std::string client_got;
	std::thread client([&] {
		tarsk_conn *c = tarsk_new_conn();
		client_status = tarsk_connect(client_tls, c, TARSK_HTTPS, "127.0.0.1", listener.port, true,
		                              nullptr, 0, 5000);
		if (client_status == TARSK_OK) client_status = c->write(c->transport, "ping", 4);
		char b[5] = {};
		if (client_status == TARSK_OK) client_status = c->read(c->transport, b, 4, 5000);
		client_got = b;
		tarsk_close(c);
	});
	tarsk_conn *s = nullptr;
	ASSERT_EQ(tarsk_accept_plain(listener.conn, &s, 5000), TARSK_OK);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->tls, nullptr); // accepted before any handshake
	EXPECT_FALSE(s->pending(s->transport));
	ASSERT_EQ(tarsk_start_tls(server_tls, s, 5000), TARSK_OK);
	ASSERT_NE(s->tls, nullptr);
	// Both bytes arrive in one record: after reading one, TLS holds the other and says so.
	char b[3] = {};
	ASSERT_EQ(s->read(s->transport, b, 2, 5000), TARSK_OK);
	EXPECT_STREQ(b, "pi");
	EXPECT_TRUE(s->pending(s->transport));
	EXPECT_EQ(tarsk_poll(s, 0), TARSK_OK);
	ASSERT_EQ(s->read(s->transport, b, 2, 5000), TARSK_OK);
	EXPECT_STREQ(b, "ng");
	EXPECT_EQ(s->write(s->transport, "pong", 4), TARSK_OK);
	client.join();
	EXPECT_EQ(client_status, TARSK_OK);
	EXPECT_EQ(client_got, "pong");
	tarsk_close(s);
	tarsk_free_tls_ctx(client_tls);
	tarsk_free_tls_ctx(server_tls);
}

TEST(AcceptThenTls, StartTlsRefusesBadArguments)
{
	tarsk_tls_ctx *server_tls = server_ctx();
	Listener listener;
	net_ctx *raw = nullptr;
	ASSERT_EQ(net_connect(&raw, "127.0.0.1", listener.port, 5000), TARSK_OK);
	tarsk_conn *s = nullptr;
	ASSERT_EQ(tarsk_accept_plain(listener.conn, &s, 5000), TARSK_OK);
	tarsk_conn *unconnected = tarsk_new_conn();
	EXPECT_EQ(tarsk_start_tls(nullptr, s, 100), TARSK_E_TLS_CONTEXT);
	EXPECT_EQ(tarsk_start_tls(server_tls, nullptr, 100), TARSK_E_INVALID_ARGS);
	EXPECT_EQ(tarsk_start_tls(server_tls, unconnected, 100), TARSK_E_INVALID_ARGS);
	tarsk_conn *none = s;
	EXPECT_EQ(tarsk_accept_plain(nullptr, &none, 0), TARSK_E_INVALID_ARGS);
	EXPECT_EQ(none, nullptr);
	tarsk_close(s);
	tarsk_close(unconnected);
	net_close(raw);
	tarsk_free_tls_ctx(server_tls);
}

// A client that never completes the handshake must not hold the server past its deadline.
TEST(AcceptThenTls, StalledOrBrokenHandshakeFailsCleanly)
{
	ignore_sigpipe();
	struct Case {
		const char *name;
		std::string sent; // bytes the client sends instead of a handshake
		bool close_after;
		tarsk_status want;
	};
	const Case cases[] = {
	        {"silent", "", false, TARSK_E_TIMEOUT},
	        {"half a hello", std::string("\x16\x03\x01\x02\x00\x01", 6), false, TARSK_E_TIMEOUT},
	        {"plain http", "GET / HTTP/1.1\r\n\r\n", false, TARSK_E_TLS_HANDSHAKE},
	        {"closes", "", true, TARSK_E_TLS_HANDSHAKE},
	};
	tarsk_tls_ctx *server_tls = server_ctx();
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		Listener listener;
		net_ctx *raw = nullptr;
		ASSERT_EQ(net_connect(&raw, "127.0.0.1", listener.port, 5000), TARSK_OK);
		if (!k.sent.empty()) {
			EXPECT_EQ(net_write(raw, k.sent.data(), k.sent.size()), TARSK_OK);
		}
		tarsk_conn *s = nullptr;
		ASSERT_EQ(tarsk_accept_plain(listener.conn, &s, 5000), TARSK_OK);
		if (k.close_after) {
			net_close(raw);
			raw = nullptr;
		}
		auto start = std::chrono::steady_clock::now();
		EXPECT_EQ(tarsk_start_tls(server_tls, s, 150), k.want);
		// The deadline covers the whole handshake, not each wait.
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
		EXPECT_EQ(s->tls, nullptr);
		tarsk_close(s);
		net_close(raw);
	}
	tarsk_free_tls_ctx(server_tls);
}

// The combined accept keeps its behaviour: a silent client fails it and leaves nothing.
TEST(AcceptThenTls, CombinedAcceptTimesOutOnASilentClient)
{
	tarsk_tls_ctx *server_tls = server_ctx();
	Listener listener;
	net_ctx *raw = nullptr;
	ASSERT_EQ(net_connect(&raw, "127.0.0.1", listener.port, 5000), TARSK_OK);
	tarsk_conn *s = nullptr;
	EXPECT_EQ(tarsk_accept(server_tls, listener.conn, &s, TARSK_HTTPS, 150), TARSK_E_TIMEOUT);
	EXPECT_EQ(s, nullptr);
	net_close(raw);
	tarsk_free_tls_ctx(server_tls);
}

std::string header_of_size(size_t n)
{
	std::string head = "HTTP/1.1 200 OK\r\nX: ";
	return head + std::string(n - head.size() - 4, 'a') + "\r\n\r\n";
}

// The buffer grows from a few KiB to the cap; the cap and what passes stay as they were: a block of
// cap - 1 bytes is read, one of cap bytes is refused. Checked on the default cap and on a connection
// with a smaller one, next to a default connection that the smaller cap must not reach.
TEST(HeaderBuffer, GrowsUpToTheCapAndNoFurther)
{
	ignore_sigpipe();
	const size_t cap = tarsk::default_tuning().header_buffer_bytes;
	ASSERT_EQ(cap, size_t(2) << 20);
	struct Case {
		size_t cap;   // 0: the default
		size_t bytes; // header block size
		tarsk_status want;
	};
	const Case cases[] = {
	        {0, 4095, TARSK_OK},    {0, 4096, TARSK_OK},
	        {0, 4097, TARSK_OK},    {0, 65537, TARSK_OK},
	        {0, cap - 1, TARSK_OK}, {0, cap, TARSK_E_HEADER_TOO_LARGE},
	        {8192, 8191, TARSK_OK}, {8192, 8192, TARSK_E_HEADER_TOO_LARGE},
	        {5000, 4999, TARSK_OK}, {5000, 5000, TARSK_E_HEADER_TOO_LARGE},
	        {100, 99, TARSK_OK},    {100, 100, TARSK_E_HEADER_TOO_LARGE},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(std::to_string(k.cap) + " / " + std::to_string(k.bytes));
		std::string block = header_of_size(k.bytes) + "BODY";
		RawServer server([&](int fd) {
			send_all(fd, block);
			recv_until(fd, "", 5000); // until the client closes
		});
		tarsk_conn *c = tarsk_new_conn();
		ASSERT_EQ(tarsk_connect(nullptr, c, TARSK_HTTP, "127.0.0.1", server.port, false, nullptr, 0,
		                        5000),
		          TARSK_OK);
		if (k.cap) {
			tarsk::Tuning t = tarsk::default_tuning();
			t.header_buffer_bytes = k.cap;
			tarsk::set_tuning(c, t);
		}
		EXPECT_EQ(tarsk_read_header(c, 5000), k.want);
		if (k.want == TARSK_OK) {
			const char *value = nullptr;
			ASSERT_EQ(tarsk_get_header(c, "x", nullptr, &value), TARSK_OK);
			EXPECT_EQ(std::strlen(value), k.bytes - 24);
			char rest[5] = {};
			EXPECT_EQ(c->read(c->transport, rest, 4, 5000), TARSK_OK);
			EXPECT_STREQ(rest, "BODY");
		}
		tarsk_close(c);
	}
}

} // namespace
