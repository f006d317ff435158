// The DRU context and its rings, shared by the files that make up the transport: dru.cpp (creation,
// crypto and sending, the public read/write side), dru_thread.cpp (receiving, acknowledging, the
// thread's loops) and dru_policy.cpp (the two policies' timing decisions: RTT, resend, probes).
//
// Ownership of ring slots without locks: on a channel's send ring the writer touches only
// sequences at or above next_seq (and below the window limit, which it reads under the ring mutex),
// the thread only those in [acked_base, next_seq). next_seq is published with release order after
// a slot is complete. On the receive ring the thread fills only empty slots at or above expected,
// the reader empties only slots below the receive limit.
//
// Sequences are 64-bit counters inside the context, so no comparison between them can wrap: even
// 10^9 fragments a second would take 2^64 / 10^9 s, about 584 years. The wire carries only their low
// 32 bits, which do wrap (1 Gbit/s of 1229-byte datagrams is about 10^5 fragments a second, so
// 2^32 of them pass in about 12 hours), so every sequence that arrives is first unwrapped against
// the nearest counter in serial-number order. The rings are indexed by the 64-bit counter because
// 2^32 is not a multiple of the ring size.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "dru.h"
#include "vyr/bytes.h"
#include "vyr/crypto.h"
#include "vyr/thread.h"

namespace tovrin
{

namespace dru
{

constexpr uint8_t kFlagData = 1;
constexpr uint8_t kFlagAck = 2;
constexpr uint8_t kFlagStatus = 8;
constexpr uint8_t kFlagGap = 0x10;
constexpr uint32_t kAckPlain = 23;
constexpr uint32_t kCipherSlots = 6;
constexpr uint32_t kSlotThread = 0;
constexpr uint32_t kSlotDecrypt = 1;
constexpr uint32_t kSlotWriter = 2;
constexpr uint32_t kDrainPerPass = 64;
constexpr uint32_t kBatch = 32; // receive buffers per recvmmsg
// Records gathered per sender before one sendmmsg. Runs of equal-sized records among them leave
// in one segmented send when the kernel offers it (at most 64 KB and 64 segments each).
constexpr uint32_t kSendBatch = 48;
constexpr uint32_t kSegmentBytes = 60000;
// A receive buffer takes a whole coalesced run of datagrams (the kernel's limit is 64 KB).
constexpr uint32_t kRxBuffer = 65536;
constexpr uint32_t kReplayWindow = 4096; // record counters remembered behind the highest
constexpr uint32_t kSpuriousMemory = 64; // recent loss-inferred resends, to spot needless ones
constexpr uint64_t kLossEpoch = 512;     // packets sent per update of a channel's loss share
constexpr uint64_t kNever = UINT64_MAX;

struct SendSlot {
	uint8_t packet[kDruPacketBuffer]; // plaintext: encrypted afresh at every send
	uint32_t size;
	uint64_t sequence;
	uint8_t queued;
	uint8_t fast;
	uint8_t probed; // resent as a tail-loss probe: no RTT sample from it
	uint8_t copied; // sent a second time unasked, as a small fragment of a thin stream
	uint32_t retries;
	uint64_t first_sent;
	uint64_t last_sent;
	std::atomic<int32_t> state; // 0 free, 1 in flight
};

struct RecvSlot {
	uint8_t payload[kDruPacketBuffer];
	uint32_t size;
	uint64_t sequence;
	// Low 32 bits of the sequence above the payload's first four bytes (the length prefix when
	// the fragment starts a message), so that threads other than the reader can walk the ring
	// through atomics alone while the thread refills slots the reader has emptied.
	std::atomic<uint64_t> head;
	std::atomic<int32_t> state; // 0 empty, 1 filled
};

struct Channel {
	SendSlot *send;
	VYR_Mutex *writer_mutex;
	VYR_Mutex *send_mutex;
	VYR_Cond *send_cond;
	std::atomic<uint64_t> next_seq;
	uint64_t window_limit; // under send_mutex
	uint64_t writer_target;

	RecvSlot *recv;
	VYR_Mutex *recv_mutex;
	VYR_Cond *recv_cond;
	std::atomic<uint64_t> reader_next;
	std::atomic<uint64_t> recv_limit;
	uint64_t reader_target; // under recv_mutex

	std::atomic<uint32_t> trouble;
	std::atomic<uint64_t> bytes_sent, packets_sent, fast_rts, slow_rts, duplicates;

	// the thread's protocol state
	uint64_t expected;
	std::atomic<uint64_t> acked_base;
	uint64_t highest;
	bool fast_request;
	uint64_t fast_sequence;

	// adaptive sender (thread only, but last_tx and queued_count, which writers update)
	std::atomic<uint64_t> last_tx;      // latest transmission of anything on the channel
	std::atomic<uint32_t> queued_count; // slots waiting for the thread to send them
	std::atomic<bool> copy_due;         // a writer sent a fragment the thread will copy
	uint64_t rack_sent;                 // send time of the latest fragment known delivered
	uint64_t rack_seq;
	uint64_t rack_rtt_us;
	uint64_t last_progress;             // an acknowledgement freed something
	uint64_t last_timeout;              // the latest resend on a timeout
	uint64_t next_due;                  // earliest timer of the channel
	bool dirty;                         // acknowledgements or queued slots since the last walk
	bool probe_out;                     // a tail-loss probe waits for progress
	uint64_t resent[kSpuriousMemory];   // sequence + 1 of recent loss-inferred resends
	bool resent_named[kSpuriousMemory]; // ... answered by name since
	uint32_t resent_next;
	uint32_t clean_recoveries;
	uint64_t epoch_sent;   // packets sent when the loss epoch began
	uint64_t epoch_losses; // fragments found lost since
	uint64_t loss_share;   // smoothed share of packets found lost, in 1/1024ths
	// adaptive receiver: an in-order arrival waiting for the end of the batch to be acknowledged
	bool ack_due;
	uint64_t ack_seq;
};

inline uint32_t fragments_for(uint64_t length)
{
	return static_cast<uint32_t>((length + 4 + kDruFragmentData - 1) / kDruFragmentData);
}

// The counter nearest to `near` whose low 32 bits are `wire`; never below 0.
inline uint64_t unwrap(uint64_t near, uint32_t wire)
{
	int64_t delta = static_cast<int32_t>(wire - static_cast<uint32_t>(near));
	if (delta < 0 && static_cast<uint64_t>(-delta) > near) return 0;
	return near + static_cast<uint64_t>(delta);
}

inline uint64_t head_of(uint64_t sequence, const uint8_t *payload, uint32_t size)
{
	return static_cast<uint64_t>(static_cast<uint32_t>(sequence)) << 32 |
	       (size >= 4 ? vyr::get_be32(payload) : 0);
}

inline uint64_t elapsed_us(uint64_t earlier, uint64_t now)
{
	return now > earlier ? now - earlier : 0;
}

} // namespace dru

struct DruContext {
	char ice_pwd[256];
	VYR_AESGCM *cipher[dru::kCipherSlots];
	uint8_t nonce[dru::kCipherSlots][VYR_AESGCM_NONCE_SIZE];
	uint8_t scratch[dru::kCipherSlots][kDruPacketBuffer + kDruRecordHeader]; // sealed records, per sender
	std::atomic<uint64_t> send_counter;
	sockaddr_in6 peer;
	in6_pktinfo local;
	int fd;
	std::atomic<int32_t> error;
	DruTuning tuning;

	std::atomic<uint64_t> last_ack_sent;
	std::atomic<uint64_t> last_received;
	std::atomic<uint64_t> last_send_log;
	uint64_t last_thread_log;
	std::atomic<uint8_t> in_sync;
	std::atomic<uint32_t> rtt_us;

	dru::Channel channels[kDruChannels];
	uint8_t recv_buffer[kDruPacketBuffer];
	uint8_t plain[kDruPacketBuffer];
	VYR_Thread *thread;

	// adaptive policy
	bool adaptive;
	int wake_fd;
	std::atomic<bool> wake_pending;
	uint64_t srtt_us, rttvar_us, min_rtt_us;
	bool rtt_sampled;
	uint64_t rto_us;
	uint64_t reo_wnd_us;
	uint32_t reo_mult;
	uint64_t replay_top;
	uint64_t replay_bits[dru::kReplayWindow / 64];
	// outgoing batches, one per nonce slot (each slot has one sending thread at a time)
	uint8_t tx[dru::kCipherSlots][dru::kSendBatch][kDruPacketBuffer + kDruRecordHeader];
	uint32_t tx_size[dru::kCipherSlots][dru::kSendBatch];
	uint32_t tx_count[dru::kCipherSlots];
	bool tx_use_control; // the source address goes with every send
	// the kernel segments runs of equal records for us, until it refuses once
	std::atomic<bool> segment_offload;
	// incoming batch; with coalescing on, a buffer may hold a run of equal-sized datagrams
	bool coalesced_receive;
	uint8_t rx[dru::kBatch][dru::kRxBuffer];
	sockaddr_storage rx_from[dru::kBatch];
	alignas(cmsghdr) uint8_t rx_control[dru::kBatch][128];
};

namespace dru
{

// dru.cpp: the error status, sealing and sending
void set_error(DruContext *ctx, int32_t status);
// Encrypts and sends one plaintext with nonce slot s.
int32_t send_packet(DruContext *ctx, uint32_t s, const uint8_t *plain, uint32_t n);
// Sends the records gathered in slot s's batch with as few system calls as the socket allows.
// Returns 0 or the first failure; *sent_bytes and *sent_packets count what left (plaintext sizes).
int32_t flush_batch(DruContext *ctx, uint32_t s, uint64_t *sent_bytes = nullptr,
                    uint64_t *sent_packets = nullptr);
// Seals a plaintext into slot s's batch, flushing it when full.
int32_t batch_packet(DruContext *ctx, uint32_t s, const uint8_t *plain, uint32_t n,
                     uint64_t *sent_bytes = nullptr, uint64_t *sent_packets = nullptr);
void log_send_failure(DruContext *ctx, int32_t status);

// dru_thread.cpp
int32_t dru_thread(void *opaque);

// dru_policy.cpp
// The adaptive estimator's starting point, before any sample.
void policy_init(DruContext *ctx);
// The classic estimate from a fragment's first send, whatever its retries.
void classic_sample_rtt(DruContext *ctx, uint64_t first_sent, uint64_t now);
void sample_rtt(DruContext *ctx, uint64_t sample);
// A fragment delivered; named when the acknowledgement names it rather than covering it.
void mark_delivered(DruContext *ctx, Channel &ch, SendSlot &slot, uint64_t seq, uint64_t now, bool named);
void note_duplicate_report(DruContext *ctx, Channel &ch, uint64_t seq);
// A fragment resent on inferred loss was answered by name.
void note_named_resend(Channel &ch, uint64_t seq);
// One pass over the channel's unacknowledged fragments: sends what is queued, resends what is due.
void walk_channel(DruContext *ctx, Channel &ch, uint64_t now);
void walk_channel_adaptive(DruContext *ctx, Channel &ch, uint64_t now);

} // namespace dru

} // namespace tovrin
