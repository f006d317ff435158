/* WebSocket (RFC 6455) framing on a tarsk_conn: the client and server handshakes, frames with masking,
 * and the close frame. Single frames only: the caller reassembles fragments, answers pings and decides
 * what a close frame means. */
#ifndef TARSK_WS_H
#define TARSK_WS_H

#include <tarsk/http.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
	TARSK_WS_CONTINUATION = 0,
	TARSK_WS_TEXT = 1,
	TARSK_WS_BINARY = 2,
	TARSK_WS_CLOSE = 8,
	TARSK_WS_PING = 9,
	TARSK_WS_PONG = 10,
};

/* Largest frame header: 2 + 8 (length) + 4 (mask). */
#define TARSK_WS_MAX_HEADER 14

typedef struct ws_header {
	uint8_t fin;
	uint8_t rsv1, rsv2, rsv3;
	uint8_t opcode;
	uint8_t mask;
	uint64_t payload_length;
	uint32_t masking_key; /* the 4 key bytes in wire order, as stored in memory */
	int8_t additional;    /* header bytes after the first two: 0, 2 or 8, plus 4 when masked */
} ws_header;

/* One xorshift step (a zero state is first seeded from the clock). Not for secrets: masking keys of
 * tarsk_ws_write come from the system's generator instead. */
uint32_t ws_rand(uint32_t *state);
/* New 24-character client key / 28-character accept key; free with free(). */
char *ws_create_key(uint32_t *state);
char *ws_create_accept_key(const char *key);
bool ws_validate_key(const char *key, const char *accept);
void ws_parse_header0(ws_header *out, const uint8_t bytes[2]);
/* bytes holds out->additional bytes. */
void ws_parse_header1(ws_header *header, const uint8_t *bytes);
void ws_mask(uint8_t *out, const uint8_t *in, size_t length, uint32_t key);
/* Writes the frame into out, which holds payload_length + 14 bytes; draws a new masking key when
 * header->mask is set (and stores it in the header). */
void ws_serialize(ws_header *header, uint32_t *state, const uint8_t *payload, uint8_t *out,
                  uint64_t *out_length);

/* Client handshake on a connection made by tarsk_connect. out_status receives the HTTP status
 * (other than 101: -54000). */
tarsk_status tarsk_ws_connect(tarsk_conn *conn, const char *path, const char *origin, int32_t timeout_ms,
                              int32_t *out_status);
/* Server handshake on a connection from tarsk_accept. The Origin must end with an entry of the list at a
 * name boundary (the entry starts with "." or "/", or is preceded by "." or "/" in the origin, or is the
 * whole origin); with secure_only it must also begin with "https://". Refused: -54002. */
tarsk_status tarsk_ws_accept(tarsk_conn *conn, const char *const *allowed_origins, int32_t count,
                             bool secure_only, int32_t timeout_ms);
/* Marks the connection as the server end of a WebSocket, for a server that answers the upgrade request
 * itself: frames sent from it are not masked. tarsk_ws_accept does this on success. */
void tarsk_ws_set_server_side(tarsk_conn *conn);
/* One frame with fin set; masked when this side is the client, with a key from the system's generator. */
tarsk_status tarsk_ws_write(tarsk_conn *conn, const void *payload, size_t length, uint8_t opcode);
/* Reads one frame: returns its payload length (0 or more) or a negative status; *out_opcode gets the
 * opcode. Above 2^31 - 1 bytes: -53002 (the stream is then unusable). Above buffer_size: -53004, and the
 * payload is read and discarded so that the next frame can be read. The buffer is not NUL-terminated. */
int32_t tarsk_ws_read(tarsk_conn *conn, void *buffer, size_t buffer_size, uint8_t *out_opcode,
                      int32_t timeout_ms);
/* Sends a close frame whose payload is the code, big-endian. */
tarsk_status tarsk_ws_close(tarsk_conn *conn, uint16_t code);

#ifdef __cplusplus
}
#endif

#endif
