// TLS on loopback with certificates made by openssl at test time: our client against our server and
// against openssl s_server, host verification, clean close, trust stores, certificates and keys.
// test-labels: integration
#include "tarsk_support.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace
{

using namespace tarsk_test;

size_t store_size(tarsk_tls_ctx *ctx)
{
	// Counts every object in the OpenSSL store behind the context, meaning certificates and any
	// CRLs, so it reflects what a loader added.
	return size_t(
	        sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx->tlss->ssl_ctx))));
}

// One TLS server connection in a thread: accepts, then runs the body on the connection.
struct TlsServer {
	// Declared before `thread`, so the listener is ready before the thread that accepts on it
	// starts.
	Listener listener;
	tarsk_tls_ctx *ctx;
	std::thread thread;
	// It starts at 1, not at TARSK_OK, so the check fails unless the accept actually ran and
	// succeeded.
	tarsk_status accept_status = 1;
	TlsServer(tarsk_tls_ctx *server_ctx, std::function<void(tarsk_conn *)> body) : ctx(server_ctx)
	{
		thread = std::thread([this, body] {
			tarsk_conn *c = nullptr;
			accept_status = tarsk_accept(ctx, listener.conn, &c, TARSK_HTTPS, 5000);
			// With a null body the server only completes the handshake and closes.
			if (c && body) body(c);
			tarsk_close(c);
		});
	}
	// Joins before freeing, because the thread uses `ctx` until it ends. The server owns the
	// context it was given.
	~TlsServer()
	{
		thread.join();
		tarsk_free_tls_ctx(ctx);
	}
};

class Tls : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ignore_sigpipe();
		// Calling certs() first reports a certificate setup failure before any connection is
		// tried.
		certs();
		client = client_ctx();
	}
	void TearDown() override { tarsk_free_tls_ctx(client); }
	tarsk_tls_ctx *client = nullptr;
};

TEST_F(Tls, OurClientAndOurServerExchangeBytesAndCloseCleanly)
{
	TlsServer server(server_ctx(), [](tarsk_conn *c) {
		char buf[5];
		// The server echoes exactly five bytes and then closes.
		if (c->read(c->transport, buf, 5, 5000) == TARSK_OK) c->write(c->transport, buf, 5);
		// the close notice follows when the record is closed
	});
	tarsk_conn *c = tarsk_new_conn();
	ASSERT_EQ(tarsk_connect(client, c, TARSK_HTTPS, "127.0.0.1", server.listener.port, true, nullptr, 0,
	                        5000),
	          TARSK_OK);
	ASSERT_NE(c->tls, nullptr);
	EXPECT_EQ(c->write(c->transport, "hello", 5), TARSK_OK);
	char buf[6] = {};
	EXPECT_EQ(c->read(c->transport, buf, 5, 5000), TARSK_OK);
	EXPECT_STREQ(buf, "hello");
	// After the server closes, the next read reports TLS_CLOSED instead of returning data.
	EXPECT_EQ(c->read(c->transport, buf, 1, 5000), TARSK_E_TLS_CLOSED);
	// A zero-length read still succeeds after the close.
	EXPECT_EQ(tls_read(c->tls, buf, 0, 0), TARSK_OK);
	tarsk_close(c);
	EXPECT_EQ(server.accept_status, TARSK_OK);
}

TEST_F(Tls, HostVerification)
{
	struct Case {
		bool other_cert;
		const char *host;
		bool verify;
		tarsk_status expected;
	} cases[] = {
	        {false, "localhost", true, TARSK_OK},
	        {true, "localhost", true, TARSK_E_TLS_HANDSHAKE},
	        {true, "localhost", false, TARSK_OK}, // the chain still verifies
	        {true, "other.test", true, TARSK_OK},
	};
	for (const Case &k : cases) {
		// Passing true serves the "other.test" certificate instead of the "localhost" one.
		TlsServer server(server_ctx(k.other_cert), nullptr);
		// "other.test" does not resolve: connect by address, with the name for SNI and matching.
		net_ctx *net = nullptr;
		ASSERT_EQ(net_connect(&net, "127.0.0.1", server.listener.port, 5000), TARSK_OK);
		// A non-null starting value shows that a failed handshake writes null into the handle.
		tls_conn *tls = reinterpret_cast<tls_conn *>(0x1);
		EXPECT_EQ(tls_connect(&tls, client->tlss, net, k.host, k.verify, 5000), k.expected) << k.host;
		if (k.expected != TARSK_OK) {
			EXPECT_EQ(tls, nullptr);
		}
		// The close runs after success and after failure alike.
		tls_close(tls);
		net_close(net);
	}
}

TEST_F(Tls, UntrustedServerFailsTheHandshake)
{
	TlsServer server(server_ctx(), nullptr);
	// A context with no trust anchors fails the handshake even with verification off. The flag
	// therefore does not skip checking the chain.
	tarsk_tls_ctx *empty = nullptr;
	ASSERT_EQ(tarsk_new_tls_ctx(&empty), TARSK_OK);
	tarsk_conn *c = tarsk_new_conn();
	EXPECT_EQ(tarsk_connect(empty, c, TARSK_HTTPS, "127.0.0.1", server.listener.port, false, nullptr, 0,
	                        5000),
	          TARSK_E_TLS_HANDSHAKE);
	tarsk_close(c);
	tarsk_free_tls_ctx(empty);
}

TEST_F(Tls, SilentServerTimesOutTheHandshake)
{
	// This server accepts the TCP connection but never sends anything. The client's 100 ms timeout
	// must end the handshake long before the server thread gives up after one second.
	RawServer silent([](int fd) { recv_until(fd, "never", 1000); });
	tarsk_conn *c = tarsk_new_conn();
	EXPECT_EQ(tarsk_connect(client, c, TARSK_HTTPS, "127.0.0.1", silent.port, true, nullptr, 0, 100),
	          TARSK_E_TIMEOUT);
	tarsk_close(c);
}

TEST_F(Tls, AgainstOpensslServer)
{
	// The probe only reserves a free port number. It is closed and set to null so that openssl can
	// bind the port and the Listener destructor closes nothing.
	Listener probe;
	uint16_t port = probe.port;
	tarsk_close(probe.conn);
	probe.conn = nullptr;
	const Certs &k = certs();
	Child server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
	              k.localhost_cert, "-key", k.localhost_key, "-www", "-naccept", "1"});
	std::string line;
	// Up to ten output lines are read while waiting for the "ACCEPT" line.
	for (int i = 0; i < 10 && line != "ACCEPT"; i++)
		line = server.read_line();
	ASSERT_EQ(line, "ACCEPT");
	tarsk_conn *c = tarsk_new_conn();
	ASSERT_EQ(tarsk_connect(client, c, TARSK_HTTPS, "127.0.0.1", port, true, nullptr, 0, 5000), TARSK_OK);
	tarsk_set_header_str(c, "Connection", "close");
	ASSERT_EQ(tarsk_write_header(c, "GET", "/", 0), TARSK_OK);
	ASSERT_EQ(tarsk_read_header(c, 5000), TARSK_OK);
	int32_t code = 0;
	EXPECT_EQ(tarsk_get_status_code(c, &code), TARSK_OK);
	EXPECT_EQ(code, 200);
	// -www sends no length: read what comes until the server's close.
	std::string page;
	char ch;
	// Reading goes one byte at a time until a read fails, which marks the server's close.
	while (c->read(c->transport, &ch, 1, 5000) == TARSK_OK)
		page += ch;
	EXPECT_NE(page.find("TLS"), std::string::npos);
	tarsk_close(c);
	// With -naccept 1, s_server exits after the single connection, so its exit status is 0.
	EXPECT_EQ(server.wait(), 0);
}

TEST_F(Tls, BuiltInTrustStoreLoadsEveryCertificate)
{
	const char *text = tarsk_builtin_cacert();
	size_t length = tarsk_builtin_cacert_length();
	// The built-in store must hold more than 100 certificates.
	ASSERT_GT(tarsk_builtin_cacert_count(), 100u);
	// The reported length counts the terminating null byte.
	EXPECT_EQ(strlen(text) + 1, length);
	EXPECT_EQ(text[length - 1], '\0');
	EXPECT_EQ(std::string(text).find('\r'), std::string::npos);
	// The first entry: title, a line of "=" as long as it, the PEM block.
	std::string s(text);
	size_t title_end = s.find('\n');
	size_t rule_end = s.find('\n', title_end + 1);
	// The title starts at offset 0, so title_end is its length. For a title "Root CA", title_end
	// is 7, and the next line must be seven "=" characters.
	EXPECT_EQ(s.substr(title_end + 1, rule_end - title_end - 1), std::string(title_end, '='));
	// 27 is the length of the BEGIN line.
	EXPECT_EQ(s.compare(rule_end + 1, 27, "-----BEGIN CERTIFICATE-----"), 0);
	// 26 is the 25-character END line plus its newline.
	EXPECT_EQ(s.substr(s.size() - 26), "-----END CERTIFICATE-----\n");

	// Unsetting the variable means only the built-in text is loaded.
	unsetenv(TARSK_EXTRA_CA_ENV);
	tarsk_tls_ctx *ctx = nullptr;
	ASSERT_EQ(tarsk_new_tls_ctx(&ctx), TARSK_OK);
	ASSERT_EQ(tarsk_set_builtin_cacert(ctx), TARSK_OK);
	// Counted from the text itself, so that an entry lost by the loader (the last one, say) shows.
	size_t blocks = 0;
	for (size_t at = s.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
	     at = s.find("-----BEGIN CERTIFICATE-----", at + 1))
		blocks++;
	EXPECT_EQ(blocks, tarsk_builtin_cacert_count());
	EXPECT_EQ(store_size(ctx), blocks);
	tarsk_free_tls_ctx(ctx);
}

TEST_F(Tls, TrustStoreSplitting)
{
	std::string ca = read_file(certs().ca);
	std::string other = read_file(certs().other_cert);
	// `key` holds the localhost certificate file. In the last case it is the entry after the
	// failing one.
	std::string key = read_file(certs().localhost_cert);
	struct Case {
		std::string text;
		tarsk_status status;
		size_t loaded;
	} cases[] = {
	        {ca, TARSK_OK, 1},                                   // no blank line: one entry
	        {"Title\n=====\n" + ca + "\n" + other, TARSK_OK, 2}, // last entry without blank line after it
	        {ca + "\r\n" + other, TARSK_OK, 2},                  // CR LF blank line
	        {ca + "\n" + other + "\n\n\n", TARSK_OK, 2},         // trailing blank lines hold no entry
	        {ca + "\nnot a certificate\n\n" + key, TARSK_E_TLS_TRUST_STORE,
	         1}, // stops; earlier ones stay
	};
	for (Case &k : cases) {
		std::string text = k.text;
		// CR LF case: make the whole text CR LF so that the separator is "\r\n\r\n".
		if (k.text.find('\r') != std::string::npos) {
			text.clear();
			for (char ch : k.text) {
				// A "\r" is added before each "\n" that lacks one, so "\r\n" pairs already present
				// stay single. For example, "a\n\r\nb" becomes "a\r\n\r\nb".
				if (ch == '\n' && (text.empty() || text.back() != '\r')) text += '\r';
				text += ch;
			}
		}
		tarsk_tls_ctx *ctx = nullptr;
		ASSERT_EQ(tarsk_new_tls_ctx(&ctx), TARSK_OK);
		// The loader is called directly on the context's TLS state.
		EXPECT_EQ(tlss_load_cacert(ctx->tlss, text.data(), text.size()), k.status);
		EXPECT_EQ(store_size(ctx), k.loaded);
		tarsk_free_tls_ctx(ctx);
	}
}

TEST_F(Tls, ExtraCaFileFromTheEnvironment)
{
	struct Case {
		const char *env;
		tarsk_status load;
		tarsk_status connect;
	} cases[] = {
	        {nullptr, TARSK_OK, TARSK_E_TLS_HANDSHAKE},
	        {"ca", TARSK_OK, TARSK_OK},
	        {"/nonexistent/ca.pem", TARSK_E_TLS_TRUST_STORE, TARSK_E_TLS_HANDSHAKE},
	};
	for (const Case &k : cases) {
		// "ca" is replaced by the path of the test CA file.
		if (k.env)
			setenv(TARSK_EXTRA_CA_ENV, std::string(k.env) == "ca" ? certs().ca.c_str() : k.env,
			       1);
		else
			unsetenv(TARSK_EXTRA_CA_ENV);
		tarsk_tls_ctx *ctx = nullptr;
		ASSERT_EQ(tarsk_new_tls_ctx(&ctx), TARSK_OK);
		// Without the variable, the built-in store lacks the test CA and the handshake fails. A
		// path that cannot be read fails the load, and the handshake still fails.
		EXPECT_EQ(tarsk_set_builtin_cacert(ctx), k.load);
		// The server takes ownership of this context and frees it when it goes out of scope at the
		// end of each pass.
		TlsServer server(server_ctx(), nullptr);
		tarsk_conn *c = tarsk_new_conn();
		EXPECT_EQ(tarsk_connect(ctx, c, TARSK_HTTPS, "127.0.0.1", server.listener.port, true, nullptr,
		                        0, 5000),
		          k.connect);
		tarsk_close(c);
		tarsk_free_tls_ctx(ctx);
	}
	// The variable is cleared so that later tests see the default trust store.
	unsetenv(TARSK_EXTRA_CA_ENV);
}

TEST_F(Tls, ServerCertificateAndKeyFromMemory)
{
	const Certs &k = certs();
	std::string cert = read_file(k.localhost_cert), key = read_file(k.localhost_key);
	std::string other_key = read_file(k.other_key);
	struct Case {
		std::string cert, key;
		tarsk_status status;
	} cases[] = {
	        {cert, key, TARSK_OK},
	        {cert, other_key, TARSK_E_TLS_KEY},
	        {cert, "garbage", TARSK_E_TLS_KEY},
	        {"garbage", key, TARSK_E_TLS_CERT},
	};
	for (const Case &c : cases) {
		tarsk_tls_ctx *ctx = nullptr;
		ASSERT_EQ(tarsk_new_tls_ctx(&ctx), TARSK_OK);
		EXPECT_EQ(
		        tarsk_set_cert_and_key(ctx, c.cert.data(), c.cert.size(), c.key.data(), c.key.size()),
		        c.status);
		tarsk_free_tls_ctx(ctx);
	}
	tarsk_tls_ctx *ctx = nullptr;
	ASSERT_EQ(tarsk_new_tls_ctx(&ctx), TARSK_OK);
	// The file variant gives the same codes, and a certificate path that does not exist gives
	// TLS_CERT.
	EXPECT_EQ(tarsk_set_cert_and_key_files(ctx, k.localhost_cert.c_str(), k.other_key.c_str()),
	          TARSK_E_TLS_KEY);
	EXPECT_EQ(tarsk_set_cert_and_key_files(ctx, "/nonexistent", k.localhost_key.c_str()),
	          TARSK_E_TLS_CERT);
	tarsk_free_tls_ctx(ctx);

	// A server configured from memory serves a verified handshake.
	ASSERT_EQ(tarsk_new_tls_ctx(&ctx), TARSK_OK);
	ASSERT_EQ(tarsk_set_cert_and_key(ctx, cert.data(), cert.size(), key.data(), key.size()), TARSK_OK);
	// Ownership of `ctx` passes to the server, which frees it, so there is no free call here.
	TlsServer server(ctx, nullptr);
	tarsk_conn *c = tarsk_new_conn();
	EXPECT_EQ(tarsk_connect(client, c, TARSK_HTTPS, "127.0.0.1", server.listener.port, true, nullptr, 0,
	                        5000),
	          TARSK_OK);
	tarsk_close(c);
}

TEST_F(Tls, AcceptWithASecureSchemeAndNoContextLeavesNoSocket)
{
	Listener listener;
	// Counts the open descriptors among 0 to 1023 by asking fcntl for each one's flags.
	auto fds = [] {
		int n = 0;
		for (int fd = 0; fd < 1024; fd++)
			n += fcntl(fd, F_GETFD) != -1;
		return n;
	};
	net_ctx *client_net = nullptr;
	ASSERT_EQ(net_connect(&client_net, "127.0.0.1", listener.port, 2000), TARSK_OK);
	// The count is taken after the client connects, so only the accept's own effect on descriptors
	// is measured.
	int before = fds();
	// A non-null starting value shows that the failed accept writes null into `out`.
	tarsk_conn *out = reinterpret_cast<tarsk_conn *>(0x1);
	// A secure scheme with a null context fails with TLS_CONTEXT, and the descriptor count matches
	// the count taken before the call.
	EXPECT_EQ(tarsk_accept(nullptr, listener.conn, &out, TARSK_WSS, 1000), TARSK_E_TLS_CONTEXT);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(fds(), before);
	net_close(client_net);
}

} // namespace
