// DRU: reliable, ordered delivery of whole messages on four channels over one UDP socket, each
// datagram an AES-128-GCM record shaped like DTLS 1.2 application data.
//
// One context per peer; dru_thread receives, acknowledges and retransmits while the stream threads
// write and read. Lock order inside a channel: writer mutex, then the ring mutex. No allocation per
// packet: the rings are allocated once at creation.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "transport.h"

namespace tovrin
{

constexpr uint32_t kDruChannels = 4;
constexpr uint32_t kDruRingSlots = 1500;
constexpr uint32_t kDruFragmentData = 1193; // message bytes per fragment
constexpr uint32_t kDruPacketBuffer = 3000;
constexpr uint32_t kDruRecordHeader = 29; // 13-byte record header + 16-byte tag
constexpr uint32_t kDruPlainHeader = 7;
constexpr uint32_t kDruMaxPlain = 2971;
constexpr uint32_t kDruTroubleCap = 100;

// How our own end paces acknowledgements, detects loss and judges liveness. Purely local: both
// policies put the same records on the wire and talk to any peer that follows the protocol.
enum class DruPolicy : uint8_t {
	// The protocol's reference timing: passes every status interval, rto = 2 x rtt x (retries + 1)
	// sampled from a fragment's first send, gap reports after three missing fragments, every
	// authenticated datagram counts as traffic. Kept as a record of those rules (their tests
	// select it), no longer the default.
	Classic,
	// Deadline-driven thread woken by the socket and by writers; smoothed RTT with Karn's rule and a
	// variance term; loss inferred from later fragments delivered (a time-based reordering window
	// that widens when a resend turns out needless); tail-loss probes; acknowledgements at the end
	// of every receive batch and for every out-of-order arrival; replayed records are dropped and
	// only fresh ones keep the link alive; closing stops as soon as the peer is done or gone.
	Adaptive,
};

// Durations and the first sequence; tests change them through dru_create's tuning argument.
struct DruTuning {
	// The adaptive policy: ahead of the reference timing on every loss model of the transport
	// benchmark and on a clean link, at a third of its CPU per megabyte.
	DruPolicy policy = DruPolicy::Adaptive;
	uint32_t status_interval_ms = 30; // keep-alive status packets, and the thread's wait
	uint32_t ack_interval_ms = 10;    // plain acknowledgements at most this often
	uint32_t silence_ms = 60000;      // then TOVRIN_DRU_TIMEOUT
	uint32_t stalled_ms = 120000;     // then TOVRIN_DRU_STALLED
	uint32_t rto_min_ms = 50;
	uint32_t rto_max_ms = 1000;
	uint32_t rto_slack_ms = 30;
	uint32_t log_interval_ms = 2000;
	uint32_t linger_ms = 5000;     // close waits at most this long
	uint32_t linger_silence_s = 4; // ... or until the peer was silent longer than this
	uint32_t linger_poll_ms = 50;
	// Adaptive policy only. The retransmission timer's floor: low enough for interactive traffic,
	// above the scheduling noise of a loaded machine.
	uint32_t adaptive_rto_min_ms = 30;
	// A tail-loss probe goes out this many tenths of the smoothed RTT after the last send.
	uint32_t probe_tenths = 15;
	uint32_t probe_min_ms = 5;
	// The reordering window never grows past a quarter of the smoothed RTT or this, the larger.
	uint32_t reorder_cap_ms = 8;
	// A thin stream (at most this many fragments in flight on the channel) sends each fragment of
	// at most copy_max_bytes a second time an eighth of the smoothed RTT after the first (within
	// 2 to 20 ms): a lone loss then costs that delay instead of a round trip and more, for a few
	// extra small datagrams. 0 turns it off. Not on paths under copy_min_rtt_ms, where the loss
	// marks find a loss about as soon.
	uint32_t copy_max_in_flight = 8;
	uint32_t copy_max_bytes = 256;
	uint32_t copy_min_rtt_ms = 20;
	// Where at least this many per mille of a channel's packets were lately found lost, a
	// fragment resent on inferred loss goes out twice. 0 turns it off.
	uint32_t double_resend_share = 20;
	// Lingering close gives up on a peer silent for this long (its keep-alives have stopped).
	uint32_t gone_ms = 500;
	// Where every channel's sequences start, on both ends alike; tests start just below the 32-bit
	// wrap of the wire's sequence field.
	uint64_t first_sequence = 0;
};

// The protocol's reference timing rules (see DruPolicy::Classic), otherwise the defaults.
inline DruTuning dru_tuning_classic()
{
	DruTuning t;
	t.policy = DruPolicy::Classic;
	return t;
}

// The adaptive policy (see DruPolicy::Adaptive), otherwise the defaults.
inline DruTuning dru_tuning_adaptive()
{
	DruTuning t;
	t.policy = DruPolicy::Adaptive;
	return t;
}

struct DruCounters {
	uint64_t bytes_sent;
	uint64_t packets_sent;
	uint64_t fast_retransmits;
	uint64_t slow_retransmits;
	uint64_t duplicates;
	uint32_t slots_in_trouble;
};

// Creates the context and starts its thread on socket fd (non-blocking UDP, IPv6 dual stack or
// plain IPv4/IPv6; the context owns it from now on, also on failure). key_hex is the host's
// 64-digit fingerprint (TOVRIN_CRYPTO_BAD_KEY otherwise); local may be null (the system picks the source);
// ice_pwd answers late connectivity probes. tuning null means the defaults.
int32_t dru_create(int fd, const sockaddr_in6 *peer, const in6_pktinfo *local, const char *key_hex,
                   const char *ice_pwd, const DruTuning *tuning, DruContext **out);

int32_t dru_write(DruContext *ctx, uint32_t channel, const void *header, uint32_t header_size,
                  const void *data, uint32_t data_size, int32_t timeout_ms);
int32_t dru_read(DruContext *ctx, uint32_t channel, void *buffer, uint32_t size, uint32_t *length,
                 int32_t timeout_ms);
// Error status (0 while running).
int32_t dru_status(DruContext *ctx);
void dru_get_counters(DruContext *ctx, uint32_t channel, DruCounters *counters);
// Fragments written on the channel and not yet acknowledged.
uint32_t dru_unacknowledged(DruContext *ctx, uint32_t channel);
// Round-trip estimate in microseconds.
uint32_t dru_rtt_us(DruContext *ctx);
// Milliseconds since the last datagram from the peer was accepted (since creation before the
// first); STUN probes do not count. Any thread.
uint32_t dru_ms_since_receive(DruContext *ctx);
// Whole messages already waiting on the channel, counted from the reader's position up to the
// first fragment still missing: what the reader can take without waiting. Any thread; a snapshot
// that a concurrent read or arrival may change at once.
uint32_t dru_messages_waiting(DruContext *ctx, uint32_t channel);
// Waits until every channel's sends are acknowledged (or the peer is silent, or the linger time
// ends); then dru_free.
void dru_close(DruContext **ctx);
// Stops at once: error status TOVRIN_DRU_CLOSED, joins the thread, frees everything and closes the socket.
void dru_free(DruContext **ctx);

// Processing of one received datagram, exposed for the fuzzer and tests: returns 0 when it was
// taken, TOVRIN_NO_DATA for an answered STUN probe, or the reason it was dropped.
int32_t dru_process_datagram(DruContext *ctx, const uint8_t *data, uint32_t size, const sockaddr_in6 *from,
                             const in6_pktinfo *arrival);
// A context without socket and thread, for the fuzzer: datagrams are only processed, sends fail.
// tuning null means the defaults.
int32_t dru_create_detached(const char *key_hex, DruContext **out, const DruTuning *tuning = nullptr);
// Seals a plaintext as the peer would, and opens a record (tests and the fuzzer speak the wire
// with them). seal returns the record size or a negative status; open the plaintext size.
int32_t dru_seal(const char *key_hex, uint64_t counter, const uint8_t *plain, uint32_t size, uint8_t *out,
                 uint32_t out_size);
int32_t dru_open(const char *key_hex, const uint8_t *record, uint32_t size, uint8_t *plain,
                 uint32_t plain_size, uint64_t *counter);

} // namespace tovrin
