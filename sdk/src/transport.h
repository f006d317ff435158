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

#include "vyr/thread.h"

/* Status codes (values of the SDK's status table). */
namespace netstatus
{
constexpr int32_t kOk = 0;
constexpr int32_t kNoAnswer = 6;
constexpr int32_t kNoData = 2000;
constexpr int32_t kUnsupported = -5;
constexpr int32_t kNatFailed = -6023;
constexpr int32_t kNatNoStun = -6024;
constexpr int32_t kNatNoCandidates = -6033;
constexpr int32_t kNatNoPort = -6112;
constexpr int32_t kDruTimeout = -12007;
constexpr int32_t kDruBadChannel = -12008;
constexpr int32_t kDruTooBig = -12011;
constexpr int32_t kDruClosed = -12017;
constexpr int32_t kDruStalled = -12019;
constexpr int32_t kCryptoBadKey = -28000;
constexpr int32_t kCryptoEncrypt = -28001;
constexpr int32_t kCryptoDecrypt = -28002;
constexpr int32_t kCryptoInit = -28003;
constexpr int32_t kDruPacketSize = -28004;
constexpr int32_t kDruSequence = -28005;
constexpr int32_t kStunShort = -34000;
constexpr int32_t kStunNotBinding = -34001;
constexpr int32_t kStunBadReflexive = -34002;
constexpr int32_t kSocket = -800000; /* minus errno when a call failed with one */
} // namespace netstatus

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

/* Log sink of the peer-to-peer modules; the instance routes it to the SDK's log callback.
 * level is 'i' (errors and notable events) or 'd' (details). Without a sink nothing is formatted. */
typedef void (*NetLogSink)(char level, const char *text, void *opaque);
void net_set_log_sink(NetLogSink sink, void *opaque);
void net_log(char level, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* "* function[tag] = status" */
void net_log_status(const char *function, int tag, int32_t status);

#endif
