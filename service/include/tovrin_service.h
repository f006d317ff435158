/* The self-hosted service: signalling over WebSocket and the web API on one port (TLS unless asked
 * otherwise), and STUN on UDP, run in-process by tests or as the tovrin-service executable. Users,
 * sessions, hosts and friendships live in a SQLite database in the state folder; a seed file, when
 * given, is applied to it at each start.
 *
 * Seed file (JSON):
 *   {"users": [{"name": "alice", "user_id": 1, "session_id": "<secret>", "peer_id": "alice-pc",
 *               "external_id": "", "confirmed": true, "allowed_peers": ["bob-laptop"]}]}
 * session_id authenticates a connection and is never logged; peer_id is how peers address each
 * other. "confirmed" (default true) false makes the service close with "USER_UNCONFIRMED";
 * "allowed_peers" (optional, on a host's user) limits who may send it offers ("NO_PERMISSION").
 * A user without "session_id" gets a random one, kept in <state folder>/sessions.json (mode 0600)
 * under its peer id. The state folder is made with mode 0700, keys with mode 0600. */
#ifndef TOVRIN_SERVICE_H
#define TOVRIN_SERVICE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TovrinService TovrinService;

typedef struct TovrinServiceOptions {
	const char *bind_ip4;  /* signalling address; null: 127.0.0.1 */
	uint16_t port;         /* signalling TCP port; 0 picks a free one */
	bool insecure;         /* plain WebSocket instead of TLS */
	const char *seed_path; /* the user store */
	const char *state_dir; /* where a generated CA, certificate and key live; null: the seed's folder */
	const char *cert_path; /* server certificate (PEM, chain may follow); null: generated */
	const char *key_path;  /* its private key (PEM) */
	bool stun;             /* also run the STUN server */
	const char *stun_ip4;  /* null: 127.0.0.1; "" leaves IPv4 out */
	const char *stun_ip6;  /* null: ::1; "" leaves IPv6 out */
	uint16_t stun_port;    /* 0 picks a free one */
	bool quiet;            /* no log lines on standard output */
	bool private_files;    /* refuse a seed with session ids or a key that others can read */
	bool fix_permissions;  /* with private_files: narrow such files to their owner instead */
	bool test_hooks;       /* serve the /test/ switches (forced answers, downtime, approvals, revokes) */
	const char *database_path; /* null: tovrin.db in the state folder; ":memory:" keeps nothing */
} TovrinServiceOptions;

/* 0, or a negative code: -1 seed file unreadable or invalid (or neither seed nor state folder
 * given), -2 certificate or key, -3 listening, -4 STUN server, -5 database. */
int32_t tovrin_service_start(const TovrinServiceOptions *options, TovrinService **out);
uint16_t tovrin_service_port(const TovrinService *service);
uint16_t tovrin_service_stun_port(const TovrinService *service);
/* Path of the CA certificate that signed the server certificate when the service made it, else "". */
const char *tovrin_service_ca_path(const TovrinService *service);
/* Number of signalling connections open right now. */
int32_t tovrin_service_connections(TovrinService *service);
/* Number of hosts reachable by peer id (registered by their "conn_update"). */
int32_t tovrin_service_hosts(TovrinService *service);
void tovrin_service_stop(TovrinService **service);

/* The web API's base URL ("https://127.0.0.1:PORT"), the same port as signalling. */
const char *tovrin_service_api_url(const TovrinService *service);
/* Set-up for tests and tools, straight into the database. Each returns 0 or -1.
 * add_user: password of at least 8 characters; with totp, the Base32 secret is written to
 * totp_secret (at least 40 bytes) and sign-in asks for a code. */
int32_t tovrin_service_add_user(TovrinService *service, const char *name, const char *email,
                                const char *password, bool totp, char *totp_secret, size_t totp_secret_size,
                                uint32_t *user_id);
/* A host of the user; peer_id null or "" makes one (written to peer_out when given, 32 bytes). */
int32_t tovrin_service_add_host(TovrinService *service, uint32_t owner, const char *peer_id, const char *name,
                                const char *mode, bool is_public, char *peer_out, size_t peer_out_size);
int32_t tovrin_service_add_friendship(TovrinService *service, uint32_t a, uint32_t b);
/* Puts the user in a team (made when new; "" leaves it); single sign-on finds teams by name. */
int32_t tovrin_service_set_team(TovrinService *service, uint32_t user_id, const char *team);
/* Stores an image (JPEG, PNG, BMP or GIF) for the image host: kind "avatar" (key: user id),
 * "portrait" (key: game id) or "image" (key: file name). */
int32_t tovrin_service_put_image(TovrinService *service, const char *kind, const char *key, const void *bytes,
                                 size_t size);
/* A new session of the user (65 bytes with its NUL), bound to peer_id (null or "": a new one). */
int32_t tovrin_service_new_session(TovrinService *service, uint32_t user_id, const char *peer_id,
                                   char *session, size_t session_size);

#ifdef __cplusplus
}
#endif

#endif
