/* A lossy UDP relay between two peers on loopback: drops, duplicates, reorders, delays and
 * rate-limits datagrams with a seeded generator, so that a run can be repeated exactly.
 *
 * Peer A sends to address_for_a() and the datagram reaches B from address_for_b(); B's replies
 * travel the other way. Every packet buffer is allocated at start: relaying allocates nothing. */
#ifndef TOVRIN_UDP_RELAY_H
#define TOVRIN_UDP_RELAY_H

#include <netinet/in.h>
#include <stdint.h>

struct RelayConfig {
	double loss = 0;            /* probability a datagram is dropped */
	double duplicate = 0;       /* probability it is delivered twice */
	double reorder = 0;         /* probability it is held back behind later ones */
	uint32_t delay_us = 0;      /* one-way delay */
	uint32_t jitter_us = 0;     /* uniform extra delay */
	uint32_t reorder_us = 5000; /* extra hold of a reordered datagram */
	double rate_bps = 0;        /* per direction; 0 unlimited */
	uint32_t queue_us = 100000; /* tail drop when the rate queue is longer than this */
	uint64_t seed = 1;
	bool blackhole = false; /* drop everything */
};

struct RelayStats {
	uint64_t received;
	uint64_t forwarded;
	uint64_t dropped;
	uint64_t duplicated;
	uint64_t reordered;
	uint64_t queue_drops;
};

struct UdpRelay;

/* a and b are the peers' socket addresses (IPv6 form; IPv4-mapped peers get IPv4 relay sockets). */
/* Null when its loopback sockets cannot be bound. */
UdpRelay *relay_start(const sockaddr_in6 *a, const sockaddr_in6 *b, const RelayConfig *config);
sockaddr_in6 relay_address_for_a(const UdpRelay *relay);
sockaddr_in6 relay_address_for_b(const UdpRelay *relay);
void relay_set_config(UdpRelay *relay, const RelayConfig *config);
RelayStats relay_stats(UdpRelay *relay);
void relay_stop(UdpRelay **relay);

/* The last datagrams forwarded in one direction (0: from A to B, 1: from B to A), oldest first,
 * up to max of them, each at most 2048 bytes; returns how many were copied. For replaying them. */
enum { RELAY_CAPTURE_SLOTS = 32, RELAY_CAPTURE_BYTES = 2048 };
uint32_t relay_captured(UdpRelay *relay, int direction, uint8_t (*out)[RELAY_CAPTURE_BYTES], uint32_t *sizes,
                        uint32_t max);

#endif
