/* TLS over a net_ctx through OpenSSL, client and server, and the shared TLS context with its trust store
 * and (for a server) certificate and key.
 *
 * Client set-up, as every client of the system does it:
 *     tarsk_tls_ctx *tls = NULL;
 *     tarsk_new_tls_ctx(&tls);
 *     tarsk_set_builtin_cacert(tls);          // same as tarsk_set_cacert(tls, builtin bytes, length)
 *
 * Server set-up from files (PEM certificate, optionally followed by its chain, and PEM private key):
 *     tarsk_new_tls_ctx(&tls);
 *     tarsk_set_cert_and_key_files(tls, "/etc/x/cert.pem", "/etc/x/key.pem");
 * then tarsk_listen / tarsk_accept with a secure scheme (http.h).
 *
 * Extra CA certificates: when the environment variable TOVRIN_EXTRA_CA_FILE names a PEM file,
 * tarsk_set_cacert (and so tarsk_set_builtin_cacert) adds its certificates after the given store, so a
 * deployment with a private CA needs no code change. A named file that cannot be loaded gives -51007.
 *
 * A context is filled first and then shared by any number of connections on any threads; it must outlive
 * them. A tls_conn is used by one thread at a time and is closed before the net_ctx under it. */
#ifndef TARSK_TLS_H
#define TARSK_TLS_H

#include <tarsk/net.h>

#ifdef __cplusplus
extern "C" {
#endif

/* OpenSSL's own struct tags (SSL and SSL_CTX), so that this header needs no OpenSSL headers. */
struct ssl_st;
struct ssl_ctx_st;

#define TARSK_EXTRA_CA_ENV "TOVRIN_EXTRA_CA_FILE"

typedef struct tls_conn {
	net_ctx *net;       /* borrowed */
	struct ssl_st *ssl; /* owned */
} tls_conn;

typedef struct tlss_ctx {
	struct ssl_ctx_st *ssl_ctx;
} tlss_ctx;

typedef struct tarsk_tls_ctx {
	tlss_ctx *tlss;
} tarsk_tls_ctx;

/* Client handshake: verifies the peer's chain (depth 4) against the context's store, and with
 * verify_host also that the certificate names host (no partial wildcards); always sends host as SNI.
 * Wrong name with verify_host: -51003. On failure *out is null. */
tarsk_status tls_connect(tls_conn **out, tlss_ctx *ctx, net_ctx *net, const char *host, bool verify_host,
                         int32_t timeout_ms);
/* Server handshake; the client is not verified. On failure *out is null. */
tarsk_status tls_accept(tls_conn **out, tlss_ctx *ctx, net_ctx *net, int32_t timeout_ms);
/* Reads exactly n bytes (the time-out bounds each wait for the socket). TLS reads ahead up to 64 KiB, so
 * bytes may wait inside the connection rather than in the socket: poll with tarsk_poll, not the socket.
 * A clean close notice from the peer: -51006. */
tarsk_status tls_read(tls_conn *conn, void *buffer, size_t n, int32_t timeout_ms);
/* Copies up to n decrypted bytes without consuming them, waiting up to the time-out (for the whole call)
 * for the first; *got receives the count. A clean close notice: -51006. */
tarsk_status tls_peek(tls_conn *conn, void *buffer, size_t n, size_t *got, int32_t timeout_ms);
/* True when the connection holds bytes, decrypted or not, that the socket no longer shows. */
bool tls_pending(const tls_conn *conn);
/* Writes all n bytes, waiting (bounded, as net_write) while the socket is full. */
tarsk_status tls_write(tls_conn *conn, const void *data, size_t n);
/* Sends the close notice and frees the record; the net_ctx is not touched. Null is allowed. */
void tls_close(tls_conn *conn);
/* SHA-1 of a NUL-terminated text (without the terminator) into 20 bytes. */
void tls_sha1(uint8_t out[20], const char *text);

/* A context with the version-flexible method, the fixed cipher list, no SSLv3, no compression. */
tarsk_status tlss_alloc(tlss_ctx **out);
void tlss_free(tlss_ctx *ctx);
/* Adds the certificates of a PEM bundle whose entries are separated by blank lines ("\n\n" or
 * "\r\n\r\n"); text before each BEGIN line (a title) is skipped. The length may include a final NUL. */
tarsk_status tlss_load_cacert(tlss_ctx *ctx, const void *bytes, size_t length);
tarsk_status tlss_load_cacert_file(tlss_ctx *ctx, const char *path);
/* One PEM certificate and one PEM private key (RSA or EC) from memory; the key must match. */
tarsk_status tlss_load_cert_and_key(tlss_ctx *ctx, const void *cert, size_t cert_length, const void *key,
                                    size_t key_length);
/* The same from files; the certificate file may carry the chain after the server certificate. */
tarsk_status tlss_load_cert_and_key_files(tlss_ctx *ctx, const char *cert_path, const char *key_path);

/* Application-facing context. tarsk_new_tls_ctx loads no trust store; on failure *out is null. */
tarsk_status tarsk_new_tls_ctx(tarsk_tls_ctx **out);
void tarsk_free_tls_ctx(tarsk_tls_ctx *ctx); /* null is allowed */
/* Loads the bundle, then the file named by TOVRIN_EXTRA_CA_FILE if that is set and not empty. */
tarsk_status tarsk_set_cacert(tarsk_tls_ctx *ctx, const void *bytes, size_t length);
/* tarsk_set_cacert with the built-in trust store. */
tarsk_status tarsk_set_builtin_cacert(tarsk_tls_ctx *ctx);
tarsk_status tarsk_set_cacert_file(tarsk_tls_ctx *ctx, const char *path);
tarsk_status tarsk_set_cert_and_key(tarsk_tls_ctx *ctx, const void *cert, size_t cert_length, const void *key,
                                    size_t key_length);
tarsk_status tarsk_set_cert_and_key_files(tarsk_tls_ctx *ctx, const char *cert_path, const char *key_path);

/* The built-in trust store: the public web root store as a PEM bundle of titled entries, LF line ends,
 * followed by one NUL. The length includes that NUL; pass both to tarsk_set_cacert. */
const char *tarsk_builtin_cacert(void);
size_t tarsk_builtin_cacert_length(void);
/* Number of certificates in the built-in store. */
size_t tarsk_builtin_cacert_count(void);

#ifdef __cplusplus
}
#endif

#endif
