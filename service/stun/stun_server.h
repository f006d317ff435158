/* A STUN binding server on UDP: every binding request is answered with a success response that
 * carries only XOR-MAPPED-ADDRESS of the sender. One thread serves an IPv4 and an IPv6 socket. */
#ifndef TOVRIN_STUN_SERVER_H
#define TOVRIN_STUN_SERVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TovrinStunServer TovrinStunServer;

/* Binds ipv4 and ipv6 (either may be null or empty to leave that family out) on port; port 0 picks
 * one that is free on both. Returns 0, or -errno of the failing call. */
int32_t stun_server_start(const char *ipv4, const char *ipv6, uint16_t port, TovrinStunServer **out);
uint16_t stun_server_port(const TovrinStunServer *server);
/* Binding requests answered so far. */
uint64_t stun_server_answered(const TovrinStunServer *server);
/* Stops the thread, closes the sockets, frees the server and nulls the handle; accepts null. */
void stun_server_stop(TovrinStunServer **server);

#ifdef __cplusplus
}
#endif

#endif
