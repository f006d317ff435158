/* Status codes of the tarsk library: 0 is success, every failure is a negative code from one table.
 * The library never logs; callers log the code, and tarsk_status_name() names it for them. */
#ifndef TARSK_STATUS_H
#define TARSK_STATUS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A fixed-width 32-bit integer rather than enum tarsk_status_code, so any code fits without
   conversion, and tarsk_ws_read can return in the same width either a payload length of 0 or more
   or a negative code. */
typedef int32_t tarsk_status;

/* X(name, code, meaning). Ranges: -50xxx sockets, -51xxx TLS, -52xxx HTTP parsing,
 * -53xxx HTTP and WebSocket input and output, -54xxx WebSocket handshake. */
#define TARSK_STATUS_TABLE(X)                                                                                \
	X(TARSK_OK, 0, "success")                                                                            \
	X(TARSK_E_INVALID_ARGS, -50001, "invalid arguments")                                                 \
	X(TARSK_E_SOCKET, -50010, "creating the socket failed")                                              \
	X(TARSK_E_NONBLOCK, -50011, "switching the socket to non-blocking mode failed")                      \
	X(TARSK_E_CONNECT, -50012, "connect failed at once")                                                 \
	X(TARSK_E_CONNECT_INCOMPLETE, -50013, "connect did not complete")                                    \
	X(TARSK_E_SEND, -50014, "send failed")                                                               \
	X(TARSK_E_RECV, -50015, "receive failed")                                                            \
	X(TARSK_E_PEER_CLOSED, -50016, "peer closed the connection")                                         \
	X(TARSK_E_RESOLVE, -50017, "name resolution failed")                                                 \
	X(TARSK_E_ADDRESS_TEXT, -50018, "converting the resolved address to text failed")                    \
	X(TARSK_E_TIMEOUT, -50019, "timed out waiting for the socket")                                       \
	X(TARSK_E_POLL, -50020, "waiting on the socket failed")                                              \
	X(TARSK_E_BIND, -50021, "bind failed")                                                               \
	X(TARSK_E_LISTEN, -50022, "listen failed")                                                           \
	X(TARSK_E_ACCEPT, -50023, "accept failed")                                                           \
	X(TARSK_E_TLS_CONTEXT, -51000, "TLS needed but no TLS context, or creating the TLS context failed")  \
	X(TARSK_E_TLS_OBJECT, -51001, "creating the TLS connection object failed")                           \
	X(TARSK_E_TLS_SOCKET, -51002, "attaching the socket to TLS failed, or the socket became invalid")    \
	X(TARSK_E_TLS_HANDSHAKE, -51003, "TLS handshake failed")                                             \
	X(TARSK_E_TLS_WRITE, -51004, "TLS write failed")                                                     \
	X(TARSK_E_TLS_READ, -51005, "TLS read failed")                                                       \
	X(TARSK_E_TLS_CLOSED, -51006, "TLS peer closed the connection cleanly")                              \
	X(TARSK_E_TLS_TRUST_STORE, -51007, "loading the trust store failed")                                 \
	X(TARSK_E_TLS_CIPHERS, -51008, "cipher list rejected")                                               \
	X(TARSK_E_TLS_CERT, -51009, "reading or installing the server certificate failed")                   \
	X(TARSK_E_TLS_KEY, -51010,                                                                           \
	  "reading or installing the server private key failed, or it does not match")                       \
	X(TARSK_E_NO_STATUS_CODE, -52000, "the status line has no status code")                              \
	X(TARSK_E_NOT_A_NUMBER, -52001, "header value is not a number")                                      \
	X(TARSK_E_URL_SCHEME, -52002, "URL has no or an unsupported scheme")                                 \
	X(TARSK_E_URL_HOST, -52003, "URL has no host")                                                       \
	X(TARSK_E_HEADER_NOT_FOUND, -52004, "header not found")                                              \
	X(TARSK_E_NO_BODY, -53000, "response has no body")                                                   \
	X(TARSK_E_CHUNK_LINE, -53001, "chunk size line too long")                                            \
	X(TARSK_E_TOO_LARGE, -53002, "body or frame larger than allowed")                                    \
	X(TARSK_E_HEADER_TOO_LARGE, -53003, "header block larger than 2 MiB - 1 bytes")                      \
	X(TARSK_E_FRAME_TOO_LARGE, -53004, "WebSocket frame larger than the caller's buffer")                \
	X(TARSK_E_PROXY_REFUSED, -53005, "proxy refused the tunnel")                                         \
	X(TARSK_E_WS_UPGRADE, -54000, "WebSocket upgrade answered with a status other than 101")             \
	X(TARSK_E_WS_ACCEPT_KEY, -54001, "WebSocket accept key does not match")                              \
	X(TARSK_E_WS_ORIGIN, -54002, "WebSocket origin not allowed")

/* Filled from TARSK_STATUS_TABLE, so names and values live in one place: adding a row adds the
   enumerator. C accepts two rows with the same code without a diagnostic, so each new code must be
   checked by hand against the table. */
enum tarsk_status_code {
/* Turns one row into "name = code," and drops the meaning text, e.g. X(TARSK_E_TIMEOUT, -50019,
   ...) becomes TARSK_E_TIMEOUT = -50019,. The comma after the last row is valid in C and C++
   enums. */
#define TARSK_STATUS_ENUM(name, code, text) name = code,
	/* The helper macro is undefined right after this expansion, so it cannot collide with a macro
	   of the same name in code that includes the header. */
	TARSK_STATUS_TABLE(TARSK_STATUS_ENUM)
#undef TARSK_STATUS_ENUM
};

/* Symbolic name of a code ("TARSK_E_TIMEOUT"), or "TARSK_E_UNKNOWN"; a static string. */
const char *tarsk_status_name(tarsk_status status);
/* Short English meaning of a code, for logs; a static string. */
const char *tarsk_status_text(tarsk_status status);

#ifdef __cplusplus
}
#endif

#endif
