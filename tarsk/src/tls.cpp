// TLS over a net_ctx through OpenSSL; the shared context with its trust store, certificate and key.
#include "internal.h"

#include <cerrno>
#include <climits>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

namespace tarsk
{
extern const char trust_store_text[];
extern const size_t trust_store_length;
extern const size_t trust_store_count;
} // namespace tarsk

namespace
{

using namespace tarsk;

// OpenSSL applies this list to TLS 1.2 and earlier. TLS 1.3 suites are configured apart from it.
constexpr const char *kCipherList =
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA:"
        "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES128-GCM-"
        "SHA256:"
        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA256:"
        "ECDHE-RSA-AES256-SHA384:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-SHA:"
        "DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA256";
// Passed to SSL_set_verify_depth to limit how long a certificate chain may be.
constexpr int kVerifyDepth = 4;
constexpr size_t kReadBufferBytes = 65536;

// OpenSSL's socket BIO writes with write(), which raises SIGPIPE on a reset connection; this one sends
// with MSG_NOSIGNAL and otherwise behaves as the socket BIO.
int nosignal_write(BIO *bio, const char *data, int n)
{
	int fd = -1;
	// The descriptor was stored by BIO_set_fd in new_ssl.
	BIO_get_fd(bio, &fd);
	// Clearing first keeps a stale retry flag from surviving a successful send.
	BIO_clear_retry_flags(bio);
	ssize_t r = send(fd, data, size_t(n), MSG_NOSIGNAL);
	// On EAGAIN-like errors this sets the retry flag, so SSL_write reports WANT_WRITE instead of a
	// hard failure.
	if (r <= 0 && BIO_sock_should_retry(int(r))) BIO_set_retry_write(bio);
	return int(r);
}

const BIO_METHOD *socket_method()
{
	// Built once, thread-safely, as a C++ function-local static. It borrows every callback but
	// write from the stock socket method. Failure aborts, matching the allocation policy.
	static const BIO_METHOD *method = [] {
		const BIO_METHOD *base = BIO_s_socket();
		BIO_METHOD *m = BIO_meth_new(BIO_TYPE_SOCKET, "tarsk socket");
		if (!m) std::abort();
		BIO_meth_set_write(m, nosignal_write);
		BIO_meth_set_read(m, BIO_meth_get_read(base));
		BIO_meth_set_puts(m, BIO_meth_get_puts(base));
		BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
		BIO_meth_set_create(m, BIO_meth_get_create(base));
		BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
		return m;
	}();
	return method;
}

int clamp_int(size_t n)
{
	// OpenSSL takes int lengths. Larger counts are capped, and the read and write loops make up
	// the rest.
	return n > size_t(INT_MAX) ? INT_MAX : int(n);
}

// Creates the connection object over the socket; 0 or the failing step's code.
tarsk_status new_ssl(tlss_ctx *ctx, net_ctx *net, SSL **out)
{
	*out = nullptr;
	if (!ctx || !ctx->ssl_ctx) return TARSK_E_TLS_CONTEXT;
	SSL *ssl = SSL_new(ctx->ssl_ctx);
	if (!ssl) return TARSK_E_TLS_OBJECT;
	// A BIO is made only when net holds an open descriptor. Otherwise the call fails with
	// TARSK_E_TLS_SOCKET.
	BIO *bio = net && net->fd >= 0 ? BIO_new(socket_method()) : nullptr;
	if (!bio) {
		SSL_free(ssl);
		return TARSK_E_TLS_SOCKET;
	}
	// BIO_NOCLOSE means freeing the SSL leaves the socket open. The descriptor stays owned by net
	// and is closed by net_close.
	BIO_set_fd(bio, net->fd, BIO_NOCLOSE);
	// One BIO serves both reading and writing.
	SSL_set_bio(ssl, bio, bio);
	// Reading ahead into a larger buffer takes a bulk transfer in a few large receives instead of two
	// per record; every reader here tries OpenSSL before waiting on the socket, so nothing stalls.
	SSL_set_read_ahead(ssl, 1);
	SSL_set_default_read_buffer_len(ssl, kReadBufferBytes);
	*out = ssl;
	return TARSK_OK;
}

// Drives a handshake to its end; the whole handshake must finish within the time-out.
tarsk_status handshake(SSL *ssl, net_ctx *net, bool client, int32_t timeout_ms)
{
	// One deadline covers every round trip of the handshake.
	int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
	for (;;) {
		// Clears the error queue and errno so that SSL_get_error and the EBADF test below read
		// only this call's outcome.
		ERR_clear_error();
		errno = 0;
		int r = client ? SSL_connect(ssl) : SSL_accept(ssl);
		if (r == 1) return TARSK_OK;
		int err = SSL_get_error(ssl, r);
		if (net_error() == net_bad_fd()) return TARSK_E_TLS_SOCKET;
		int mode;
		if (err == SSL_ERROR_WANT_READ)
			mode = 0;
		else if (err == SSL_ERROR_WANT_WRITE)
			mode = 1;
		else
			return TARSK_E_TLS_HANDSHAKE;
		// Waits for the direction OpenSSL asked for, with whatever time the deadline has left.
		tarsk_status st = net_poll(net, mode, remaining_ms(deadline));
		if (st != TARSK_OK) return st;
	}
}

tarsk_status finish_connection(SSL *ssl, net_ctx *net, tls_conn **out)
{
	// The new connection owns ssl and only borrows net, which the caller must close after
	// tls_close.
	auto *conn = static_cast<tls_conn *>(xmalloc(sizeof(tls_conn)));
	conn->net = net;
	conn->ssl = ssl;
	*out = conn;
	return TARSK_OK;
}

// A piece holds an entry when it has anything besides white space.
bool blank(const char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r' && p[i] != '\n') return false;
	return true;
}

// After an SSL_read or SSL_write that made no progress: the direction to wait in (0 readable,
// 1 writable), or -1 with *failed set when the connection cannot go on.
int retry_direction(SSL *ssl, int result, tarsk_status failure, tarsk_status *failed)
{
	switch (SSL_get_error(ssl, result)) {
	case SSL_ERROR_WANT_READ:
		return 0;
	case SSL_ERROR_WANT_WRITE:
		return 1;
	// The peer sent close_notify, so no more data will come.
	case SSL_ERROR_ZERO_RETURN:
		*failed = TARSK_E_TLS_CLOSED;
		return -1;
	default:
		// Emptying the queue keeps this failure from showing up in later SSL_get_error calls.
		ERR_clear_error();
		*failed = failure;
		return -1;
	}
}

} // namespace

extern "C" {

tarsk_status tlss_alloc(tlss_ctx **out)
{
	if (!out) return TARSK_E_INVALID_ARGS;
	*out = nullptr;
	// TLS_method negotiates the highest version both sides support. SSLv3 and compression are
	// switched off below.
	SSL_CTX *ssl_ctx = SSL_CTX_new(TLS_method());
	if (!ssl_ctx) return TARSK_E_TLS_CONTEXT;
	if (SSL_CTX_set_cipher_list(ssl_ctx, kCipherList) != 1) {
		SSL_CTX_free(ssl_ctx);
		return TARSK_E_TLS_CIPHERS;
	}
	SSL_CTX_set_options(ssl_ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
	auto *ctx = static_cast<tlss_ctx *>(xmalloc(sizeof(tlss_ctx)));
	ctx->ssl_ctx = ssl_ctx;
	*out = ctx;
	return TARSK_OK;
}

void tlss_free(tlss_ctx *ctx)
{
	if (!ctx) return;
	SSL_CTX_free(ctx->ssl_ctx);
	std::free(ctx);
}

tarsk_status tlss_load_cacert(tlss_ctx *ctx, const void *bytes, size_t length)
{
	// Null bytes are accepted only with a zero length.
	if (!ctx || !ctx->ssl_ctx || (!bytes && length)) return TARSK_E_TLS_TRUST_STORE;
	X509_STORE *store = SSL_CTX_get_cert_store(ctx->ssl_ctx);
	if (!store) return TARSK_E_TLS_TRUST_STORE;
	// The NUL-terminated copy lets strstr search the text.
	char *text = static_cast<char *>(xmalloc(length + 1));
	if (length) std::memcpy(text, bytes, length);
	text[length] = '\0';

	tarsk_status st = TARSK_OK;
	const char *piece = text;
	for (bool last = false; !last && st == TARSK_OK;) {
		// Certificates are split at blank lines. "\n\n" is searched for first across the rest, and
		// "\r\n\r\n" only when no "\n\n" remains. For example, "A\n\nB" gives pieces "A\n" and
		// "B".
		const char *sep = std::strstr(piece, "\n\n");
		if (!sep) sep = std::strstr(piece, "\r\n\r\n");
		// end keeps one newline, so the piece's END line stays terminated.
		const char *end = sep ? sep + 1 : piece + std::strlen(piece);
		last = !sep;
		size_t n = size_t(end - piece);
		// Pieces of only white space, such as a trailing newline, are skipped rather than failing.
		if (!blank(piece, n)) {
			ERR_clear_error();
			BIO *bio = BIO_new_mem_buf(piece, clamp_int(n));
			X509 *cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
			// The first piece that is not a certificate, or cannot be added, stops the loop with
			// TARSK_E_TLS_TRUST_STORE. Certificates added before it stay in the store.
			if (!cert || X509_STORE_add_cert(store, cert) != 1) st = TARSK_E_TLS_TRUST_STORE;
			// The store holds its own reference, so this one is released whether or not adding
			// worked.
			X509_free(cert);
			BIO_free(bio);
		}
		if (sep) piece = sep + 2;
	}
	std::free(text);
	ERR_clear_error();
	return st;
}

tarsk_status tlss_load_cacert_file(tlss_ctx *ctx, const char *path)
{
	if (!ctx || !ctx->ssl_ctx || !path) return TARSK_E_TLS_TRUST_STORE;
	ERR_clear_error();
	// Adds every certificate in a PEM file at path to the context's trust store.
	int ok = SSL_CTX_load_verify_locations(ctx->ssl_ctx, path, nullptr);
	ERR_clear_error();
	return ok == 1 ? TARSK_OK : TARSK_E_TLS_TRUST_STORE;
}

tarsk_status tlss_load_cert_and_key(tlss_ctx *ctx, const void *cert, size_t cert_length, const void *key,
                                    size_t key_length)
{
	if (!ctx || !ctx->ssl_ctx || !cert) return TARSK_E_TLS_CERT;
	ERR_clear_error();
	BIO *bio = BIO_new_mem_buf(cert, clamp_int(cert_length));
	X509 *x509 = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
	bool ok = x509 && SSL_CTX_use_certificate(ctx->ssl_ctx, x509) == 1;
	X509_free(x509);
	BIO_free(bio);
	if (!ok) {
		ERR_clear_error();
		return TARSK_E_TLS_CERT;
	}
	// A certificate installed above stays in the context even when the key step fails.
	if (!key) {
		return TARSK_E_TLS_KEY;
	}
	bio = BIO_new_mem_buf(key, clamp_int(key_length));
	EVP_PKEY *pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
	// check_private_key confirms that the key matches the installed certificate.
	ok = pkey && SSL_CTX_use_PrivateKey(ctx->ssl_ctx, pkey) == 1 &&
	     SSL_CTX_check_private_key(ctx->ssl_ctx) == 1;
	EVP_PKEY_free(pkey);
	BIO_free(bio);
	ERR_clear_error();
	return ok ? TARSK_OK : TARSK_E_TLS_KEY;
}

tarsk_status tlss_load_cert_and_key_files(tlss_ctx *ctx, const char *cert_path, const char *key_path)
{
	if (!ctx || !ctx->ssl_ctx || !cert_path) return TARSK_E_TLS_CERT;
	ERR_clear_error();
	// The chain file may hold the leaf certificate followed by intermediates.
	if (SSL_CTX_use_certificate_chain_file(ctx->ssl_ctx, cert_path) != 1) {
		ERR_clear_error();
		return TARSK_E_TLS_CERT;
	}
	bool ok = key_path && SSL_CTX_use_PrivateKey_file(ctx->ssl_ctx, key_path, SSL_FILETYPE_PEM) == 1 &&
	          SSL_CTX_check_private_key(ctx->ssl_ctx) == 1;
	ERR_clear_error();
	return ok ? TARSK_OK : TARSK_E_TLS_KEY;
}

tarsk_status tls_connect(tls_conn **out, tlss_ctx *ctx, net_ctx *net, const char *host, bool verify_host,
                         int32_t timeout_ms)
{
	if (!out) return TARSK_E_INVALID_ARGS;
	*out = nullptr;
	SSL *ssl;
	tarsk_status st = new_ssl(ctx, net, &ssl);
	if (st != TARSK_OK) return st;
	// The server must present a certificate that verifies against the trust store, or the
	// handshake fails.
	SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
	SSL_set_verify_depth(ssl, kVerifyDepth);
	if (verify_host) {
		// Wildcards then match only as a whole leftmost label.
		SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
		// Checking the name needs a host, so its absence fails before any bytes are sent.
		if (!host || SSL_set1_host(ssl, host) != 1) {
			SSL_free(ssl);
			return TARSK_E_TLS_HANDSHAKE;
		}
	}
	// The server name indication is sent whenever a host is given, even without the name check.
	if (host) SSL_set_tlsext_host_name(ssl, host);
	st = handshake(ssl, net, true, timeout_ms);
	if (st != TARSK_OK) {
		SSL_free(ssl);
		ERR_clear_error();
		return st;
	}
	return finish_connection(ssl, net, out);
}

tarsk_status tls_accept(tls_conn **out, tlss_ctx *ctx, net_ctx *net, int32_t timeout_ms)
{
	if (!out) return TARSK_E_INVALID_ARGS;
	*out = nullptr;
	SSL *ssl;
	tarsk_status st = new_ssl(ctx, net, &ssl);
	if (st != TARSK_OK) return st;
	st = handshake(ssl, net, false, timeout_ms);
	if (st != TARSK_OK) {
		SSL_free(ssl);
		ERR_clear_error();
		return st;
	}
	return finish_connection(ssl, net, out);
}

tarsk_status tls_read(tls_conn *conn, void *buffer, size_t n, int32_t timeout_ms)
{
	// A zero-byte read succeeds before the connection is even checked.
	if (n == 0) return TARSK_OK;
	if (!conn || !conn->ssl) return TARSK_E_TLS_READ;
	auto *p = static_cast<uint8_t *>(buffer);
	size_t got = 0;
	// Reading first and waiting only when OpenSSL asks for more bytes is the same as waiting first
	// whenever nothing is buffered, without a poll call per record on a busy connection.
	while (got < n) {
		ERR_clear_error();
		int r = SSL_read(conn->ssl, p + got, clamp_int(n - got));
		if (r > 0) {
			got += size_t(r);
			continue;
		}
		tarsk_status failed = TARSK_OK;
		int mode = retry_direction(conn->ssl, r, TARSK_E_TLS_READ, &failed);
		if (mode < 0) return failed;
		// The time-out bounds each wait, not the whole read.
		tarsk_status st = net_poll(conn->net, mode, timeout_ms);
		if (st != TARSK_OK) return st;
	}
	return TARSK_OK;
}

tarsk_status tls_peek(tls_conn *conn, void *buffer, size_t n, size_t *got, int32_t timeout_ms)
{
	if (!got) return TARSK_E_INVALID_ARGS;
	*got = 0;
	// Tries first and waits only when nothing is there, so bytes already inside OpenSSL are found
	// as well as bytes on the socket.
	if (!conn || !conn->ssl || n == 0) return TARSK_E_TLS_READ;
	// Tries first and waits only when nothing is there, so bytes already inside OpenSSL are found too.
	int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
	for (;;) {
		ERR_clear_error();
		int r = SSL_peek(conn->ssl, buffer, clamp_int(n));
		if (r > 0) {
			*got = size_t(r);
			return TARSK_OK;
		}
		tarsk_status failed = TARSK_OK;
		int mode = retry_direction(conn->ssl, r, TARSK_E_TLS_READ, &failed);
		if (mode < 0) return failed;
		tarsk_status st = net_poll(conn->net, mode, remaining_ms(deadline));
		if (st != TARSK_OK) return st;
	}
}

bool tls_pending(const tls_conn *conn)
{
	// Reports bytes buffered inside OpenSSL, read-ahead data included. poll on the socket cannot
	// see these bytes.
	return conn && conn->ssl && SSL_has_pending(conn->ssl);
}

tarsk_status tls_write(tls_conn *conn, const void *data, size_t n)
{
	if (!conn || !conn->ssl) return TARSK_E_TLS_WRITE;
	auto *p = static_cast<const uint8_t *>(data);
	size_t sent = 0;
	while (sent < n) {
		ERR_clear_error();
		int r = SSL_write(conn->ssl, p + sent, clamp_int(n - sent));
		if (r > 0) {
			sent += size_t(r);
			continue;
		}
		tarsk_status failed = TARSK_OK;
		int mode = retry_direction(conn->ssl, r, TARSK_E_TLS_WRITE, &failed);
		if (mode < 0) return failed;
		// Write waits use the socket's write_wait_ms rather than a caller's time-out.
		tarsk_status st = net_poll(conn->net, mode, conn->net->write_wait_ms);
		if (st != TARSK_OK) return st;
	}
	return TARSK_OK;
}

void tls_close(tls_conn *conn)
{
	if (!conn) return;
	if (conn->ssl) {
		ERR_clear_error();
		// A first result of 0 means our close_notify went out but the peer's has not arrived. The
		// second call tries to read the peer's on the non-blocking socket. The socket itself stays
		// open.
		if (SSL_shutdown(conn->ssl) == 0) SSL_shutdown(conn->ssl);
		SSL_free(conn->ssl);
		ERR_clear_error();
	}
	std::free(conn);
}

void tls_sha1(uint8_t out[20], const char *text)
{
	unsigned int n = 20;
	// Hashes the text without its NUL. out must hold 20 bytes.
	EVP_Digest(text, std::strlen(text), out, &n, EVP_sha1(), nullptr);
}

tarsk_status tarsk_new_tls_ctx(tarsk_tls_ctx **out)
{
	if (!out) return TARSK_E_INVALID_ARGS;
	*out = nullptr;
	// Zeroed allocation, so the struct's fields start at zero before tlss_alloc fills tlss.
	auto *ctx = static_cast<tarsk_tls_ctx *>(xcalloc(1, sizeof(tarsk_tls_ctx)));
	tarsk_status st = tlss_alloc(&ctx->tlss);
	if (st != TARSK_OK) {
		std::free(ctx);
		return st;
	}
	*out = ctx;
	return TARSK_OK;
}

void tarsk_free_tls_ctx(tarsk_tls_ctx *ctx)
{
	if (!ctx) return;
	tlss_free(ctx->tlss);
	std::free(ctx);
}

tarsk_status tarsk_set_cacert(tarsk_tls_ctx *ctx, const void *bytes, size_t length)
{
	if (!ctx) return TARSK_E_TLS_TRUST_STORE;
	tarsk_status st = tlss_load_cacert(ctx->tlss, bytes, length);
	if (st != TARSK_OK) return st;
	const char *extra = std::getenv(TARSK_EXTRA_CA_ENV);
	// After the given bytes load, a file named by this environment variable is added too. That
	// file's failure becomes the result even though the bytes are already in the store.
	if (extra && *extra) return tlss_load_cacert_file(ctx->tlss, extra);
	return TARSK_OK;
}

tarsk_status tarsk_set_builtin_cacert(tarsk_tls_ctx *ctx)
{
	// Loads the certificate text linked into the library, followed by any file named in the
	// environment.
	return tarsk_set_cacert(ctx, trust_store_text, trust_store_length);
}

tarsk_status tarsk_set_cacert_file(tarsk_tls_ctx *ctx, const char *path)
{
	return ctx ? tlss_load_cacert_file(ctx->tlss, path) : TARSK_E_TLS_TRUST_STORE;
}

tarsk_status tarsk_set_cert_and_key(tarsk_tls_ctx *ctx, const void *cert, size_t cert_length, const void *key,
                                    size_t key_length)
{
	return ctx ? tlss_load_cert_and_key(ctx->tlss, cert, cert_length, key, key_length) : TARSK_E_TLS_CERT;
}

tarsk_status tarsk_set_cert_and_key_files(tarsk_tls_ctx *ctx, const char *cert_path, const char *key_path)
{
	return ctx ? tlss_load_cert_and_key_files(ctx->tlss, cert_path, key_path) : TARSK_E_TLS_CERT;
}

const char *tarsk_builtin_cacert(void)
{
	return trust_store_text;
}
size_t tarsk_builtin_cacert_length(void)
{
	return trust_store_length;
}
size_t tarsk_builtin_cacert_count(void)
{
	return trust_store_count;
}

} // extern "C"
