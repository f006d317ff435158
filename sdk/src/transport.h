/* The transport record handed to a connection's owner once a path to the peer is found, and the
 * status codes the peer-to-peer modules return.
 *
 * A transport carries whole messages on four channels. read and write may be called from any
 * thread (one reader per channel); free lingers until what was sent is acknowledged (at most
 * about 5 s), then releases everything, the socket included, and nulls the handle. */
#ifndef TOVRIN_TRANSPORT_H
#define TOVRIN_TRANSPORT_H

#include <netinet/in.h>
#include <stdint.h>

#include "tovrin.h"
#include "vyr/thread.h"

namespace tovrin
{

/* Transport modes. */
constexpr int32_t kTransportDru = 1;
constexpr int32_t kTransportSctp = 2;
constexpr int32_t kTransportUdp = 3;

struct DruContext;

struct Transport {
	int32_t mode;
	DruContext *dru;  /* mode 1 */
	VYR_Mutex *mutex; /* for the owner: serialises its writers */
	uint64_t created[2];
	/* Receive buffers the owner may hang here; free releases them (VYR_Free) first. */
	void *recv_buffers[2];

	/* mode 3: plain datagrams on the path's socket */
	int fd;
	sockaddr_in6 peer;
	in6_pktinfo local;
	uint32_t datagram_size;

	/* 0 with one whole message (header and data as written); 2000 when none is complete in time;
	 * -12011 when the next one does not fit (it stays queued); else the transport's error. */
	int32_t (*read)(Transport *transport, uint32_t channel, void *buffer, uint32_t size, uint32_t *length,
	                int32_t timeout_ms);
	/* 0 queued or sent; 2000 when the send window has no room in time (0: do not wait). */
	int32_t (*write)(Transport *transport, uint32_t channel, const void *header, uint32_t header_size,
	                 const void *data, uint32_t data_size, int32_t timeout_ms);
	void (*free)(Transport **transport);
};

/* The transport of a DRU context (takes it over) or of a plain socket (mode 3). */
Transport *transport_create_dru(DruContext *dru);
Transport *transport_create_udp(int fd, const sockaddr_in6 *peer, const in6_pktinfo *local);

} // namespace tovrin

#endif
