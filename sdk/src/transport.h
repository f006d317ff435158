// The transport record handed to a connection's owner once a path to the peer is found.
//
// A transport carries whole messages on four channels. read and write may be called from any
// thread (one reader per channel); free lingers until what was sent is acknowledged (at most
// about 5 s), then releases everything, the socket included, and nulls the handle.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "tovrin.h"
#include "vyr/thread.h"

namespace tovrin
{

// Transport modes.
constexpr int32_t kTransportDru = 1;
constexpr int32_t kTransportSctp = 2;
constexpr int32_t kTransportUdp = 3;

struct DruContext;

struct Transport {
	int32_t mode;
	DruContext *dru;  // mode 1
	VYR_Mutex *mutex; // for the owner: serialises its writers
	uint64_t created[2];
	// Receive buffers the owner may hang here; free releases them (VYR_Free) first.
	void *recv_buffers[2];

	// mode 3: plain datagrams on the path's socket
	int fd;
	sockaddr_in6 peer;
	in6_pktinfo local;
	uint32_t datagram_size;

	// 0 with one whole message (header and data as written); TOVRIN_NO_DATA when none is complete
	// in time; TOVRIN_DRU_TOO_BIG when the next one does not fit (it stays queued); else the
	// transport's error.
	int32_t (*read)(Transport *transport, uint32_t channel, void *buffer, uint32_t size, uint32_t *length,
	                int32_t timeout_ms);
	// 0 queued or sent; TOVRIN_NO_DATA when the send window has no room in time (0: do not wait).
	int32_t (*write)(Transport *transport, uint32_t channel, const void *header, uint32_t header_size,
	                 const void *data, uint32_t data_size, int32_t timeout_ms);
	void (*free)(Transport **transport);
	// Milliseconds since the transport last accepted a datagram from the peer (mode 3, which
	// receives nothing: since creation).
	uint32_t (*ms_since_receive)(Transport *transport);
	// Whole messages that read would return at once on the channel (mode 3: none).
	uint32_t (*messages_waiting)(Transport *transport, uint32_t channel);
};

// The transport of a DRU context (takes it over) or of a plain socket (mode 3).
Transport *transport_create_dru(DruContext *dru);
Transport *transport_create_udp(int fd, const sockaddr_in6 *peer, const in6_pktinfo *local);

} // namespace tovrin
