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

/* The status codes these modules return, by their short local names. */
namespace netstatus
{
constexpr int32_t kOk = TOVRIN_OK;
constexpr int32_t kNoAnswer = TOVRIN_WRN_NO_ANSWER;
constexpr int32_t kNoData = TOVRIN_NO_DATA;
constexpr int32_t kUnsupported = TOVRIN_UNSUPPORTED;
constexpr int32_t kNatFailed = TOVRIN_NAT_FAILED;
constexpr int32_t kNatNoStun = TOVRIN_NAT_NO_STUN;
constexpr int32_t kNatNoCandidates = TOVRIN_NAT_NO_CANDIDATES;
constexpr int32_t kNatNoPort = TOVRIN_NAT_NO_PORT;
constexpr int32_t kDruTimeout = TOVRIN_DRU_TIMEOUT;
constexpr int32_t kDruBadChannel = TOVRIN_DRU_BAD_CHANNEL;
constexpr int32_t kDruTooBig = TOVRIN_DRU_TOO_BIG;
constexpr int32_t kDruClosed = TOVRIN_DRU_CLOSED;
constexpr int32_t kDruStalled = TOVRIN_DRU_STALLED;
constexpr int32_t kCryptoBadKey = TOVRIN_CRYPTO_BAD_KEY;
constexpr int32_t kCryptoEncrypt = TOVRIN_CRYPTO_ENCRYPT;
constexpr int32_t kCryptoDecrypt = TOVRIN_CRYPTO_DECRYPT;
constexpr int32_t kCryptoInit = TOVRIN_CRYPTO_INIT;
constexpr int32_t kDruPacketSize = TOVRIN_DRU_PACKET_SIZE;
constexpr int32_t kDruSequence = TOVRIN_DRU_SEQUENCE;
constexpr int32_t kStunShort = TOVRIN_STUN_SHORT;
constexpr int32_t kStunNotBinding = TOVRIN_STUN_NOT_BINDING;
constexpr int32_t kStunBadReflexive = TOVRIN_STUN_BAD_REFLEXIVE;
constexpr int32_t kSocket = TOVRIN_SOCKET; /* minus errno when a call failed with one */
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

/* The SDK log, at level 'i' (errors and notable events) or 'd' (details). */
void net_log(char level, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* "* function[tag] = status" */
void net_log_status(const char *function, int tag, int32_t status);

#endif
