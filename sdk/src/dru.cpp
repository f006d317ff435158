// DRU context: crypto, rings, writers, readers and dru_thread.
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
//
// Two local policies share this file (DruPolicy): the classic one follows the protocol's reference
// timing to the letter; the adaptive one keeps the wire identical and changes only when we send,
// what we resend and what we believe. Its thread sleeps until the earliest of its deadlines, the
// socket or a writer's wake-up; sends and receives go through sendmmsg/recvmmsg batches.
#include "dru.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "stun.h"
#include "udp.h"
#include "vyr/bytes.h"
#include "vyr/crypto.h"
#include "vyr/lock.h"
#include "vyr/memory.h"
#include "vyr/thread.h"

namespace tovrin
{

namespace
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
constexpr uint32_t kBatch = 32;          // datagrams per sendmmsg/recvmmsg
constexpr uint32_t kReplayWindow = 4096; // record counters remembered behind the highest
constexpr uint32_t kSpuriousMemory = 64; // recent loss-inferred resends, to spot needless ones
constexpr uint64_t kNever = UINT64_MAX;

struct SendSlot {
	uint8_t packet[kDruPacketBuffer]; // plaintext: encrypted afresh at every send
	uint32_t size;
	uint64_t sequence;
	uint8_t queued;
	uint8_t fast;
	uint8_t probed; // resent as a tail-loss probe: no RTT sample from it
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
	uint64_t rack_sent;                 // send time of the latest fragment known delivered
	uint64_t rack_seq;
	uint64_t rack_rtt_us;
	uint64_t last_progress; // an acknowledgement freed something
	uint64_t next_due;      // earliest timer of the channel
	bool dirty;             // acknowledgements or queued slots since the last walk
	bool probe_out;         // a tail-loss probe waits for progress
	uint64_t resent[kSpuriousMemory];
	uint32_t resent_next;
	uint32_t clean_recoveries;
	// adaptive receiver: an in-order arrival waiting for the end of the batch to be acknowledged
	bool ack_due;
	uint64_t ack_seq;
};

uint32_t fragments_for(uint64_t length)
{
	return static_cast<uint32_t>((length + 4 + kDruFragmentData - 1) / kDruFragmentData);
}

// The counter nearest to `near` whose low 32 bits are `wire`; never below 0.
uint64_t unwrap(uint64_t near, uint32_t wire)
{
	int64_t delta = static_cast<int32_t>(wire - static_cast<uint32_t>(near));
	if (delta < 0 && static_cast<uint64_t>(-delta) > near) return 0;
	return near + static_cast<uint64_t>(delta);
}

uint64_t head_of(uint64_t sequence, const uint8_t *payload, uint32_t size)
{
	return static_cast<uint64_t>(static_cast<uint32_t>(sequence)) << 32 |
	       (size >= 4 ? vyr::get_be32(payload) : 0);
}

bool decode_key(const char *key_hex, uint8_t key[32])
{
	if (!key_hex || strlen(key_hex) != 64) return false;
	for (int i = 0; i < 64; i++) {
		char c = key_hex[i];
		if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
			return false;
	}
	VYR_HexToBytes(key_hex, key, 32);
	return true;
}

uint64_t elapsed_us(uint64_t earlier, uint64_t now)
{
	return now > earlier ? now - earlier : 0;
}

} // namespace

struct DruContext {
	char ice_pwd[256];
	VYR_AESGCM *cipher[kCipherSlots];
	uint8_t nonce[kCipherSlots][VYR_AESGCM_NONCE_SIZE];
	uint8_t scratch[kCipherSlots][kDruPacketBuffer + kDruRecordHeader]; // sealed records, per sender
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

	Channel channels[kDruChannels];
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
	uint64_t replay_bits[kReplayWindow / 64];
	// outgoing batches, one per nonce slot (each slot has one sending thread at a time)
	uint8_t tx[kCipherSlots][kBatch][kDruPacketBuffer + kDruRecordHeader];
	uint32_t tx_size[kCipherSlots][kBatch];
	uint32_t tx_count[kCipherSlots];
	alignas(cmsghdr) uint8_t tx_control[CMSG_SPACE(sizeof(in6_pktinfo))];
	bool tx_use_control;
	// incoming batch
	uint8_t rx[kBatch][kDruPacketBuffer];
	sockaddr_storage rx_from[kBatch];
	alignas(cmsghdr) uint8_t rx_control[kBatch][128];
};

namespace
{

void wake_all(DruContext *ctx)
{
	for (Channel &ch : ctx->channels) {
		{
			vyr::LockGuard send(ch.send_mutex);
			VYR_CondWake(ch.send_cond);
		}
		vyr::LockGuard recv(ch.recv_mutex);
		VYR_CondWake(ch.recv_cond);
	}
}

void set_error(DruContext *ctx, int32_t status)
{
	int32_t expected = 0;
	if (ctx->error.compare_exchange_strong(expected, status)) wake_all(ctx);
}

int32_t seal(VYR_AESGCM *cipher, uint8_t *nonce, uint64_t counter, const uint8_t *plain, uint32_t n,
             uint8_t *out)
{
	vyr::put_be64(nonce + 4, counter);
	out[0] = 0x17;
	out[1] = 0xFE;
	out[2] = 0xFD;
	memcpy(out + 3, nonce + 4, 8);
	vyr::put_be16(out + 11, static_cast<uint16_t>(n + 45));
	if (!VYR_AESGCMEncrypt(cipher, nonce, plain, n, out + 13, out + kDruRecordHeader))
		return TOVRIN_CRYPTO_ENCRYPT;
	return static_cast<int32_t>(n + kDruRecordHeader);
}

// Encrypts and sends one plaintext with nonce slot s.
int32_t send_packet(DruContext *ctx, uint32_t s, const uint8_t *plain, uint32_t n)
{
	if (n > kDruMaxPlain) return TOVRIN_DRU_PACKET_SIZE;
	uint64_t counter = ctx->send_counter.fetch_add(1) + 1;
	if (counter >> 48) return TOVRIN_DRU_SEQUENCE;
	int32_t size = seal(ctx->cipher[s], ctx->nonce[s], counter, plain, n, ctx->scratch[s]);
	if (size < 0) return size;
	return udp_send(ctx->fd, ctx->scratch[s], static_cast<uint32_t>(size), &ctx->peer, &ctx->local);
}

// Sends the records gathered in slot s's batch with as few system calls as the socket allows.
// Returns 0 or the first failure; *sent_bytes and *sent_packets count what left (plaintext sizes).
int32_t flush_batch(DruContext *ctx, uint32_t s, uint64_t *sent_bytes = nullptr,
                    uint64_t *sent_packets = nullptr)
{
	uint32_t count = ctx->tx_count[s];
	ctx->tx_count[s] = 0;
	if (!count) return 0;
	mmsghdr msgs[kBatch];
	iovec iov[kBatch];
	memset(msgs, 0, sizeof(mmsghdr) * count);
	for (uint32_t i = 0; i < count; i++) {
		iov[i] = {ctx->tx[s][i], ctx->tx_size[s][i]};
		msghdr &m = msgs[i].msg_hdr;
		m.msg_name = &ctx->peer;
		m.msg_namelen = sizeof ctx->peer;
		m.msg_iov = &iov[i];
		m.msg_iovlen = 1;
		if (ctx->tx_use_control) {
			m.msg_control = ctx->tx_control;
			m.msg_controllen = sizeof ctx->tx_control;
		}
	}
	uint32_t done = 0;
	int32_t status = 0;
	while (done < count) {
		int n = sendmmsg(ctx->fd, msgs + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (n <= 0) {
			status = n < 0 ? socket_status(errno) : TOVRIN_SOCKET;
			break;
		}
		for (uint32_t i = done; i < done + static_cast<uint32_t>(n); i++) {
			if (sent_bytes) *sent_bytes += ctx->tx_size[s][i] - kDruRecordHeader;
			if (sent_packets) ++*sent_packets;
		}
		done += static_cast<uint32_t>(n);
	}
	return status;
}

// Seals a plaintext into slot s's batch, flushing it when full.
int32_t batch_packet(DruContext *ctx, uint32_t s, const uint8_t *plain, uint32_t n,
                     uint64_t *sent_bytes = nullptr, uint64_t *sent_packets = nullptr)
{
	if (n > kDruMaxPlain) return TOVRIN_DRU_PACKET_SIZE;
	uint64_t counter = ctx->send_counter.fetch_add(1) + 1;
	if (counter >> 48) return TOVRIN_DRU_SEQUENCE;
	uint32_t i = ctx->tx_count[s];
	int32_t size = seal(ctx->cipher[s], ctx->nonce[s], counter, plain, n, ctx->tx[s][i]);
	if (size < 0) return size;
	ctx->tx_size[s][i] = static_cast<uint32_t>(size);
	if (++ctx->tx_count[s] == kBatch) return flush_batch(ctx, s, sent_bytes, sent_packets);
	return 0;
}

void log_send_failure(DruContext *ctx, int32_t status)
{
	uint64_t now = VYR_Timestamp();
	uint64_t last = ctx->last_send_log.load();
	if (last && elapsed_us(last, now) < ctx->tuning.log_interval_ms * 1000ull) return;
	if (ctx->last_send_log.compare_exchange_strong(last, now))
		sdk_log_status("dru_write_packet", 293, status);
}

int32_t send_ack(DruContext *ctx, uint8_t flags, uint32_t channel, uint64_t sequence)
{
	uint8_t plain[kAckPlain];
	plain[0] = 1;
	plain[1] = flags;
	plain[2] = static_cast<uint8_t>(channel);
	vyr::put_be32(plain + 3, static_cast<uint32_t>(sequence));
	for (uint32_t i = 0; i < kDruChannels; i++)
		vyr::put_be32(plain + 7 + 4 * i, static_cast<uint32_t>(ctx->channels[i].expected));
	int32_t status = ctx->adaptive ? batch_packet(ctx, kSlotThread, plain, sizeof plain)
	                               : send_packet(ctx, kSlotThread, plain, sizeof plain);
	ctx->last_ack_sent.store(VYR_Timestamp());
	if (status == 0 && flags != (kFlagAck | kFlagGap)) ctx->in_sync.store(1);
	return status;
}

int32_t answer_stun(DruContext *ctx, const uint8_t *data, uint32_t size, const sockaddr_in6 *from,
                    const in6_pktinfo *arrival)
{
	StunMessage message;
	if (!stun_parse(data, size, &message) || message.type != kStunBindingRequest) return TOVRIN_NO_DATA;
	if (size < 52) return TOVRIN_STUN_SHORT;
	if (!stun_check_integrity(&message, ctx->ice_pwd, strlen(ctx->ice_pwd))) return TOVRIN_NO_DATA;
	uint8_t *out = ctx->scratch[kSlotThread];
	uint32_t n = stun_build_answer(out, kDruPacketBuffer, message.transaction, from, ctx->ice_pwd, true);
	if (n) udp_send(ctx->fd, out, n, from, arrival);
	return TOVRIN_NO_DATA;
}

void publish_receive_limit(Channel &ch)
{
	vyr::LockGuard lock(ch.recv_mutex);
	ch.recv_limit.store(ch.expected);
	if (ch.reader_target && ch.expected >= ch.reader_target) VYR_CondWake(ch.recv_cond);
}

int32_t receive_data(DruContext *ctx, uint32_t c, uint32_t wire_q, const uint8_t *payload, uint32_t size)
{
	Channel &ch = ctx->channels[c];
	uint64_t q = unwrap(ch.expected, wire_q);
	RecvSlot &slot = ch.recv[q % kDruRingSlots];
	if (q < ch.expected || slot.state.load(std::memory_order_acquire) != 0) {
		ch.duplicates.fetch_add(1);
		// telling the sender that a resend was needless lets it widen its reordering window; a
		// slot still holding an unread older fragment has not taken this one, though
		if (ctx->adaptive && (q < ch.expected || slot.sequence == q))
			return send_ack(ctx, kFlagAck, c, q);
		return 0;
	}
	// beyond the receive window the slot still belongs to an older sequence
	if (q - ch.expected >= kDruRingSlots) return 0;
	memcpy(slot.payload, payload, size);
	slot.size = size;
	slot.sequence = q;
	slot.head.store(head_of(q, payload, size), std::memory_order_relaxed);
	slot.state.store(1, std::memory_order_release);
	ch.highest = std::max(ch.highest, q + 1);
	if (q == ch.expected) {
		while (ch.expected < ch.highest) {
			RecvSlot &next = ch.recv[ch.expected % kDruRingSlots];
			if (next.state.load(std::memory_order_acquire) != 1 || next.sequence != ch.expected)
				break;
			ch.expected++;
		}
		publish_receive_limit(ch);
	}
	if (ctx->adaptive) {
		// In order: one acknowledgement at the end of the receive batch covers the run. Out of
		// order: acknowledged at once, so that the sender learns exactly what arrived.
		if (q < ch.expected) {
			if (!ch.ack_due || q > ch.ack_seq) ch.ack_seq = q;
			ch.ack_due = true;
			return 0;
		}
		ctx->in_sync.store(0);
		return send_ack(ctx, q - ch.expected > 2 ? kFlagAck | kFlagGap : kFlagAck, c, q);
	}
	uint64_t now = VYR_Timestamp();
	if (q > ch.expected && q - ch.expected > 2) {
		ctx->in_sync.store(0);
		return send_ack(ctx, kFlagAck | kFlagGap, c, q);
	}
	if (elapsed_us(ctx->last_ack_sent.load(), now) >= ctx->tuning.ack_interval_ms * 1000ull)
		return send_ack(ctx, kFlagAck, c, q);
	ctx->in_sync.store(0);
	return 0;
}

void receive_ack(DruContext *ctx, uint8_t flags, uint32_t c, uint32_t wire_q, const uint8_t *values)
{
	uint64_t now = VYR_Timestamp();
	if (flags & kFlagAck) {
		Channel &ch = ctx->channels[c];
		uint64_t base = ch.acked_base.load();
		uint64_t end = ch.next_seq.load(std::memory_order_acquire);
		uint64_t q = unwrap(base, wire_q);
		if (q >= base && q < end) {
			SendSlot &slot = ch.send[q % kDruRingSlots];
			if (slot.state.load() == 1 && slot.sequence == q) {
				double ms = static_cast<double>(elapsed_us(slot.first_sent, now)) / 1000.0;
				double rtt = 0.9 * ctx->rtt_us.load() + 0.1 * ms * 1000.0;
				ctx->rtt_us.store(static_cast<uint32_t>(std::min(rtt, 4294967295.0)));
				slot.state.store(0);
			}
		}
		if (flags & kFlagGap) {
			if (!ch.fast_request || q > ch.fast_sequence) ch.fast_sequence = q;
			ch.fast_request = true;
		}
	}
	for (uint32_t i = 0; i < kDruChannels; i++) {
		Channel &ch = ctx->channels[i];
		uint64_t base = ch.acked_base.load();
		uint64_t value = unwrap(base, vyr::get_be32(values + 4 * i));
		if (value <= base) continue;
		// a peer cannot acknowledge what was never published
		value = std::min(value, ch.next_seq.load(std::memory_order_acquire));
		if (value <= base) continue;
		for (uint64_t s = base; s < value; s++)
			ch.send[s % kDruRingSlots].state.store(0);
		ch.acked_base.store(value);
		vyr::LockGuard lock(ch.send_mutex);
		ch.window_limit = value + kDruRingSlots;
		if (ch.writer_target && ch.window_limit >= ch.writer_target) VYR_CondWake(ch.send_cond);
	}
}

uint64_t clamp_rto(DruContext *ctx, uint64_t us)
{
	return std::clamp<uint64_t>(us, ctx->tuning.adaptive_rto_min_ms * 1000ull,
	                            std::max(ctx->tuning.rto_max_ms, ctx->tuning.adaptive_rto_min_ms) *
	                                    1000ull);
}

uint64_t base_reorder_window(DruContext *ctx)
{
	return std::max<uint64_t>(ctx->min_rtt_us / 4, 1000);
}

void set_reorder_window(DruContext *ctx)
{
	// A quarter of the round trip bounds it on slow paths, where a wider window would delay
	// interactive recovery more than needless resends cost; a few milliseconds on fast ones,
	// where reordering can outlast the round trip itself.
	uint64_t cap = std::max<uint64_t>(ctx->srtt_us / 4, ctx->tuning.reorder_cap_ms * 1000ull);
	ctx->reo_wnd_us = std::min(base_reorder_window(ctx) * ctx->reo_mult, cap);
}

// Smoothed RTT and its variance from a fragment sent once only (Karn: the acknowledgement of a
// resent fragment cannot say which copy it answers).
void sample_rtt(DruContext *ctx, uint64_t sample)
{
	sample = std::max<uint64_t>(sample, 1);
	if (!ctx->rtt_sampled) {
		ctx->srtt_us = sample;
		ctx->rttvar_us = sample / 2;
		ctx->min_rtt_us = sample;
		ctx->rtt_sampled = true;
	} else {
		uint64_t diff = sample > ctx->srtt_us ? sample - ctx->srtt_us : ctx->srtt_us - sample;
		ctx->rttvar_us = (3 * ctx->rttvar_us + diff) / 4;
		ctx->srtt_us = (7 * ctx->srtt_us + sample) / 8;
		ctx->min_rtt_us = std::min(ctx->min_rtt_us, sample);
	}
	ctx->rto_us = clamp_rto(ctx, ctx->srtt_us + std::max<uint64_t>(4 * ctx->rttvar_us, 1000));
	set_reorder_window(ctx);
	ctx->rtt_us.store(static_cast<uint32_t>(std::min<uint64_t>(ctx->srtt_us, UINT32_MAX)));
}

// A delivered fragment: the latest one sent moves the loss-detection mark.
void mark_delivered(DruContext *ctx, Channel &ch, SendSlot &slot, uint64_t seq, uint64_t now)
{
	bool resent = slot.retries || slot.fast || slot.probed;
	uint64_t since = elapsed_us(slot.last_sent, now);
	// an answer sooner than any round trip after a resend belongs to the original copy
	if (resent && ctx->rtt_sampled && since < ctx->min_rtt_us / 2) {
		if (slot.fast) {
			ctx->reo_mult = std::min<uint32_t>(ctx->reo_mult * 2, 64);
			ch.clean_recoveries = 0;
			set_reorder_window(ctx);
		}
		return;
	}
	if (slot.last_sent > ch.rack_sent || (slot.last_sent == ch.rack_sent && seq > ch.rack_seq)) {
		ch.rack_sent = slot.last_sent;
		ch.rack_seq = seq;
		ch.rack_rtt_us = since;
	}
}

// An acknowledgement naming a fragment already acknowledged: it arrived twice. When we resent it
// on inferred loss, the resend was needless and the path reorders more than we allowed for.
void note_duplicate_report(DruContext *ctx, Channel &ch, uint64_t seq)
{
	for (uint64_t &r : ch.resent) {
		if (r != seq + 1) continue;
		r = 0;
		ctx->reo_mult = std::min<uint32_t>(ctx->reo_mult * 2, 64);
		ch.clean_recoveries = 0;
		set_reorder_window(ctx);
		return;
	}
}

void receive_ack_adaptive(DruContext *ctx, uint8_t flags, uint32_t c, uint32_t wire_q, const uint8_t *values)
{
	uint64_t now = VYR_Timestamp();
	if (flags & kFlagAck) {
		Channel &ch = ctx->channels[c];
		uint64_t base = ch.acked_base.load();
		uint64_t end = ch.next_seq.load(std::memory_order_acquire);
		uint64_t q = unwrap(base, wire_q);
		SendSlot &slot = ch.send[q % kDruRingSlots];
		if (q >= base && q < end && slot.state.load() == 1 && slot.sequence == q) {
			if (!slot.retries && !slot.fast && !slot.probed)
				sample_rtt(ctx, elapsed_us(slot.first_sent, now));
			mark_delivered(ctx, ch, slot, q, now);
			slot.state.store(0);
			ch.last_progress = now;
			ch.probe_out = false;
			ch.dirty = true;
		} else if (q < end && q + kDruRingSlots >= end) {
			note_duplicate_report(ctx, ch, q);
		}
	}
	for (uint32_t i = 0; i < kDruChannels; i++) {
		Channel &ch = ctx->channels[i];
		uint64_t base = ch.acked_base.load();
		uint64_t value = unwrap(base, vyr::get_be32(values + 4 * i));
		if (value <= base) continue;
		value = std::min(value, ch.next_seq.load(std::memory_order_acquire));
		if (value <= base) continue;
		for (uint64_t s = base; s < value; s++) {
			SendSlot &slot = ch.send[s % kDruRingSlots];
			if (slot.state.load() == 1) mark_delivered(ctx, ch, slot, s, now);
			slot.state.store(0);
		}
		ch.acked_base.store(value);
		ch.last_progress = now;
		ch.probe_out = false;
		ch.dirty = true;
		vyr::LockGuard lock(ch.send_mutex);
		ch.window_limit = value + kDruRingSlots;
		if (ch.writer_target && ch.window_limit >= ch.writer_target) VYR_CondWake(ch.send_cond);
	}
}

void resend(DruContext *ctx, Channel &ch, SendSlot &slot, uint64_t now)
{
	slot.last_sent = now;
	int32_t status = send_packet(ctx, kSlotThread, slot.packet, slot.size);
	if (status != 0) log_send_failure(ctx, status);
}

void walk_channel(DruContext *ctx, Channel &ch, uint64_t now)
{
	uint64_t base = ch.acked_base.load();
	uint64_t end = ch.next_seq.load(std::memory_order_acquire);
	uint32_t counted = 0;
	double rtt_ms = ctx->rtt_us.load() / 1000.0;
	for (uint64_t seq = base; seq < end && counted < kDruTroubleCap; seq++) {
		SendSlot &slot = ch.send[seq % kDruRingSlots];
		if (slot.state.load() != 1) continue;
		if (slot.queued) {
			slot.first_sent = slot.last_sent = now;
			slot.queued = 0;
			int32_t status = send_packet(ctx, kSlotThread, slot.packet, slot.size);
			if (status == 0) {
				ch.bytes_sent.fetch_add(slot.size);
				ch.packets_sent.fetch_add(1);
			} else {
				log_send_failure(ctx, status);
			}
			counted++;
			continue;
		}
		double rto = 2.0 * rtt_ms * (slot.retries + 1);
		rto = std::clamp(rto, static_cast<double>(ctx->tuning.rto_min_ms),
		                 static_cast<double>(ctx->tuning.rto_max_ms));
		if (ch.fast_request && ch.fast_sequence > seq && !slot.fast) {
			slot.fast = 1;
			ch.fast_rts.fetch_add(1);
			resend(ctx, ch, slot, now);
		} else if (static_cast<double>(elapsed_us(slot.last_sent, now)) / 1000.0 >
		           rto + ctx->tuning.rto_slack_ms) {
			slot.retries++;
			ch.slow_rts.fetch_add(1);
			resend(ctx, ch, slot, now);
		}
		if (slot.fast || slot.retries) counted++;
	}
	ch.fast_request = false;
	ch.trouble.store(counted);
}

void resend_batched(DruContext *ctx, Channel &ch, SendSlot &slot, uint64_t now)
{
	slot.last_sent = now;
	ch.last_tx.store(now);
	int32_t status = batch_packet(ctx, kSlotThread, slot.packet, slot.size);
	if (status != 0) log_send_failure(ctx, status);
}

// Sends queued slots, resends what later deliveries show lost (after the reordering window), what
// timed out, and one tail-loss probe when acknowledgements stop; sets the channel's next deadline.
void walk_channel_adaptive(DruContext *ctx, Channel &ch, uint64_t now)
{
	uint64_t base = ch.acked_base.load();
	uint64_t end = ch.next_seq.load(std::memory_order_acquire);
	uint32_t counted = 0;
	bool queued_left = ch.queued_count.load() != 0;
	uint64_t due = now + ctx->rto_us;
	uint64_t reo = ctx->reo_wnd_us;
	uint64_t highest = kNever;
	uint64_t seq = base;
	for (; seq < end && counted < kDruTroubleCap; seq++) {
		SendSlot &slot = ch.send[seq % kDruRingSlots];
		if (slot.state.load() != 1) continue;
		highest = seq;
		if (slot.queued) {
			slot.first_sent = slot.last_sent = now;
			slot.queued = 0;
			ch.queued_count.fetch_sub(1);
			ch.last_tx.store(now);
			uint64_t bytes = 0, packets = 0;
			int32_t status = batch_packet(ctx, kSlotThread, slot.packet, slot.size);
			if (status == 0) {
				bytes = slot.size;
				packets = 1;
			} else {
				log_send_failure(ctx, status);
			}
			ch.bytes_sent.fetch_add(bytes);
			ch.packets_sent.fetch_add(packets);
			counted++;
			continue;
		}
		uint64_t backoff = ctx->rto_us << std::min<uint32_t>(slot.retries, 6);
		uint64_t timer = slot.last_sent + clamp_rto(ctx, backoff);
		bool before_delivered =
		        ch.rack_sent && (slot.last_sent < ch.rack_sent ||
		                         (slot.last_sent == ch.rack_sent && seq < ch.rack_seq));
		uint64_t lost_at = slot.last_sent + ch.rack_rtt_us + reo;
		if (before_delivered && now >= lost_at) {
			slot.fast = 1;
			ch.fast_rts.fetch_add(1);
			ch.resent[ch.resent_next++ % kSpuriousMemory] = seq + 1;
			if (++ch.clean_recoveries >= 16 && ctx->reo_mult > 1) {
				ctx->reo_mult /= 2;
				ch.clean_recoveries = 0;
				set_reorder_window(ctx);
			}
			resend_batched(ctx, ch, slot, now);
			due = std::min(due, now + clamp_rto(ctx, backoff));
		} else if (now >= timer) {
			slot.retries++;
			ch.slow_rts.fetch_add(1);
			resend_batched(ctx, ch, slot, now);
			due = std::min(due, now + clamp_rto(ctx, ctx->rto_us << std::min<uint32_t>(
			                                                 slot.retries, 6)));
		} else {
			due = std::min(due, timer);
			if (before_delivered) due = std::min(due, lost_at);
			// sent once, after the latest delivery and not yet due: every later slot was sent
			// later still and times out later, so none of them needs anything now
			if (!before_delivered && !slot.retries && !slot.fast && !slot.probed &&
			    !queued_left) {
				highest = kNever;
				break;
			}
		}
		if (slot.fast || slot.retries) counted++;
	}
	if (counted >= kDruTroubleCap) due = now;
	if (highest == kNever && seq < end) {
		// stopped early: the probe candidate is the newest fragment in flight
		for (uint64_t s = end; s > seq; s--)
			if (ch.send[(s - 1) % kDruRingSlots].state.load() == 1) {
				highest = s - 1;
				break;
			}
	}
	if (highest != kNever && !ch.probe_out && !ch.send[highest % kDruRingSlots].queued) {
		uint64_t wait = std::max<uint64_t>(ctx->srtt_us * ctx->tuning.probe_tenths / 10,
		                                   ctx->tuning.probe_min_ms * 1000ull);
		uint64_t at = std::max(ch.last_tx.load(), ch.last_progress) + wait;
		if (now >= at) {
			SendSlot &slot = ch.send[highest % kDruRingSlots];
			slot.probed = 1;
			ch.probe_out = true;
			resend_batched(ctx, ch, slot, now);
		} else {
			due = std::min(due, at);
		}
	}
	ch.next_due = due;
	ch.dirty = false;
	ch.trouble.store(counted);
}

int32_t dru_thread_adaptive(DruContext *ctx);

int32_t dru_thread(void *opaque)
{
	DruContext *ctx = static_cast<DruContext *>(opaque);
	if (ctx->adaptive) return dru_thread_adaptive(ctx);
	while (ctx->error.load() == 0) {
		bool processed = false;
		int32_t failure = 0;
		pollfd pfd = {ctx->fd, POLLIN, 0};
		if (poll(&pfd, 1, static_cast<int>(ctx->tuning.status_interval_ms)) > 0) {
			for (uint32_t i = 0; i < kDrainPerPass; i++) {
				sockaddr_in6 from;
				in6_pktinfo arrival;
				int32_t n = udp_recv(ctx->fd, ctx->recv_buffer, sizeof ctx->recv_buffer,
				                     &from, &arrival);
				if (n == -EAGAIN || n == -EWOULDBLOCK) break;
				if (n < 0) {
					failure = socket_status(-n);
					VYR_Sleep(1);
					break;
				}
				int32_t status = dru_process_datagram(
				        ctx, ctx->recv_buffer, static_cast<uint32_t>(n), &from, &arrival);
				if (status == 0)
					processed = true;
				else if (status != TOVRIN_NO_DATA)
					failure = status;
			}
		}
		uint64_t now = VYR_Timestamp();
		if (elapsed_us(ctx->last_ack_sent.load(), now) >= ctx->tuning.status_interval_ms * 1000ull) {
			int32_t status = send_ack(ctx, kFlagStatus, 0, 0);
			if (status != 0) log_send_failure(ctx, status);
		}
		for (Channel &ch : ctx->channels)
			walk_channel(ctx, ch, now);
		if (!processed) {
			uint64_t silent = elapsed_us(ctx->last_received.load(), now);
			if (silent >= ctx->tuning.stalled_ms * 1000ull)
				set_error(ctx, TOVRIN_DRU_STALLED);
			else if (silent >= ctx->tuning.silence_ms * 1000ull)
				set_error(ctx, TOVRIN_DRU_TIMEOUT);
		}
		if (failure != 0 &&
		    (!ctx->last_thread_log ||
		     elapsed_us(ctx->last_thread_log, now) >= ctx->tuning.log_interval_ms * 1000ull)) {
			ctx->last_thread_log = now;
			sdk_log_status("dru_thread", 623, failure);
		}
	}
	return 0;
}

// The arrival (local) address of a received datagram, for answering probes from it.
void arrival_of(msghdr *msg, in6_pktinfo *arrival)
{
	memset(arrival, 0, sizeof *arrival);
	for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
		if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
			memcpy(arrival, CMSG_DATA(c), sizeof *arrival);
		} else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
			in_pktinfo info;
			memcpy(&info, CMSG_DATA(c), sizeof info);
			arrival->ipi6_ifindex = static_cast<unsigned>(info.ipi_ifindex);
			arrival->ipi6_addr.s6_addr[10] = arrival->ipi6_addr.s6_addr[11] = 0xFF;
			memcpy(arrival->ipi6_addr.s6_addr + 12, &info.ipi_addr, 4);
		}
	}
}

void source_of(const sockaddr_storage &source, sockaddr_in6 *from)
{
	memset(from, 0, sizeof *from);
	from->sin6_family = AF_INET6;
	if (source.ss_family == AF_INET6) {
		memcpy(from, &source, sizeof *from);
	} else if (source.ss_family == AF_INET) {
		const sockaddr_in *s4 = reinterpret_cast<const sockaddr_in *>(&source);
		from->sin6_port = s4->sin_port;
		from->sin6_addr.s6_addr[10] = from->sin6_addr.s6_addr[11] = 0xFF;
		memcpy(from->sin6_addr.s6_addr + 12, &s4->sin_addr, 4);
	}
}

// Acknowledges the in-order arrivals of the batch just processed.
void flush_pending_acks(DruContext *ctx)
{
	for (uint32_t c = 0; c < kDruChannels; c++) {
		Channel &ch = ctx->channels[c];
		if (!ch.ack_due) continue;
		ch.ack_due = false;
		int32_t status = send_ack(ctx, kFlagAck, c, ch.ack_seq);
		if (status != 0) log_send_failure(ctx, status);
	}
}

uint64_t thread_deadline(DruContext *ctx, uint64_t now)
{
	uint64_t due = ctx->last_ack_sent.load() + ctx->tuning.status_interval_ms * 1000ull;
	for (Channel &ch : ctx->channels)
		due = std::min(due, ch.next_due);
	return due > now ? due : now;
}

int32_t dru_thread_adaptive(DruContext *ctx)
{
	mmsghdr msgs[kBatch];
	iovec iov[kBatch];
	uint64_t now = VYR_Timestamp();
	for (Channel &ch : ctx->channels)
		ch.next_due = now;
	while (ctx->error.load() == 0) {
		bool processed = false;
		int32_t failure = 0;
		now = VYR_Timestamp();
		uint64_t wait_us = thread_deadline(ctx, now) - now;
		pollfd pfd[2] = {{ctx->fd, POLLIN, 0}, {ctx->wake_fd, POLLIN, 0}};
		int timeout = static_cast<int>(std::min<uint64_t>((wait_us + 999) / 1000, 1000));
		if (poll(pfd, 2, timeout) > 0) {
			if (pfd[1].revents & POLLIN) {
				uint64_t value;
				ssize_t ignored = read(ctx->wake_fd, &value, sizeof value);
				(void)ignored;
				ctx->wake_pending.store(false);
				for (Channel &ch : ctx->channels)
					if (ch.queued_count.load()) ch.dirty = true;
			}
			for (uint32_t round = 0; round < kDrainPerPass / kBatch * 2; round++) {
				for (uint32_t i = 0; i < kBatch; i++) {
					iov[i] = {ctx->rx[i], kDruPacketBuffer};
					msghdr &m = msgs[i].msg_hdr;
					m = {};
					m.msg_name = &ctx->rx_from[i];
					m.msg_namelen = sizeof ctx->rx_from[i];
					m.msg_iov = &iov[i];
					m.msg_iovlen = 1;
					m.msg_control = ctx->rx_control[i];
					m.msg_controllen = sizeof ctx->rx_control[i];
				}
				int n = recvmmsg(ctx->fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
				if (n < 0) {
					if (errno != EAGAIN && errno != EWOULDBLOCK)
						failure = socket_status(errno);
					break;
				}
				for (int i = 0; i < n; i++) {
					sockaddr_in6 from;
					in6_pktinfo arrival;
					source_of(ctx->rx_from[i], &from);
					arrival_of(&msgs[i].msg_hdr, &arrival);
					int32_t status = dru_process_datagram(
					        ctx, ctx->rx[i], msgs[i].msg_len, &from, &arrival);
					if (status == 0)
						processed = true;
					else if (status != TOVRIN_NO_DATA)
						failure = status;
				}
				flush_pending_acks(ctx);
				if (n < static_cast<int>(kBatch)) break;
			}
		}
		now = VYR_Timestamp();
		if (elapsed_us(ctx->last_ack_sent.load(), now) >= ctx->tuning.status_interval_ms * 1000ull) {
			int32_t status = send_ack(ctx, kFlagStatus, 0, 0);
			if (status != 0) log_send_failure(ctx, status);
		}
		for (Channel &ch : ctx->channels)
			if (ch.dirty || now >= ch.next_due) walk_channel_adaptive(ctx, ch, now);
		int32_t status = flush_batch(ctx, kSlotThread);
		if (status != 0) log_send_failure(ctx, status);
		if (!processed) {
			uint64_t silent = elapsed_us(ctx->last_received.load(), now);
			if (silent >= ctx->tuning.stalled_ms * 1000ull)
				set_error(ctx, TOVRIN_DRU_STALLED);
			else if (silent >= ctx->tuning.silence_ms * 1000ull)
				set_error(ctx, TOVRIN_DRU_TIMEOUT);
		}
		if (failure != 0 &&
		    (!ctx->last_thread_log ||
		     elapsed_us(ctx->last_thread_log, now) >= ctx->tuning.log_interval_ms * 1000ull)) {
			ctx->last_thread_log = now;
			sdk_log_status("dru_thread", 623, failure);
		}
	}
	return 0;
}

DruContext *allocate(const uint8_t key[32], const DruTuning *tuning)
{
	DruContext *ctx = static_cast<DruContext *>(VYR_Alloc(1, sizeof(DruContext)));
	ctx->fd = -1;
	ctx->tuning = tuning ? *tuning : DruTuning{};
	ctx->rtt_us.store(100000);
	ctx->adaptive = ctx->tuning.policy == DruPolicy::Adaptive;
	ctx->wake_fd = -1;
	ctx->srtt_us = 100000;
	ctx->rttvar_us = 50000;
	ctx->min_rtt_us = 100000;
	ctx->rto_us = clamp_rto(ctx, ctx->srtt_us + 4 * ctx->rttvar_us);
	ctx->reo_mult = 1;
	set_reorder_window(ctx);
	for (uint32_t s = 0; s < kCipherSlots; s++) {
		ctx->cipher[s] = VYR_AESGCMCreate(key);
		memcpy(ctx->nonce[s], key + 16, 4);
	}
	uint64_t now = VYR_Timestamp();
	ctx->last_received.store(now);
	ctx->last_ack_sent.store(now);
	for (Channel &ch : ctx->channels) {
		ch.send = static_cast<SendSlot *>(VYR_Alloc(kDruRingSlots, sizeof(SendSlot)));
		ch.recv = static_cast<RecvSlot *>(VYR_Alloc(kDruRingSlots, sizeof(RecvSlot)));
		ch.writer_mutex = VYR_MutexCreate();
		ch.send_mutex = VYR_MutexCreate();
		ch.recv_mutex = VYR_MutexCreate();
		ch.send_cond = VYR_CondCreate();
		ch.recv_cond = VYR_CondCreate();
		uint64_t first = ctx->tuning.first_sequence;
		ch.next_seq.store(first);
		ch.acked_base.store(first);
		ch.window_limit = first + kDruRingSlots;
		ch.reader_next.store(first);
		ch.recv_limit.store(first);
		ch.expected = ch.highest = first;
	}
	return ctx;
}

bool ciphers_ready(DruContext *ctx)
{
	for (VYR_AESGCM *c : ctx->cipher)
		if (!c) return false;
	return true;
}

// Waits on cond (mutex held) until done() or the deadline; false on time-out or error.
template <typename Done>
bool wait_until(DruContext *ctx, VYR_Mutex *mutex, VYR_Cond *cond, int32_t timeout_ms, uint64_t start,
                Done done)
{
	while (!done()) {
		if (ctx->error.load() != 0 || timeout_ms == 0) return false;
		int32_t remaining = -1;
		if (timeout_ms > 0) {
			uint64_t spent = elapsed_us(start, VYR_Timestamp()) / 1000;
			if (spent >= static_cast<uint64_t>(timeout_ms)) return false;
			remaining = static_cast<int32_t>(timeout_ms - spent);
		}
		VYR_CondWait(cond, mutex, remaining);
	}
	return true;
}

// Sliding window over the peer's record counters: true (and remembered) when this one is new.
bool accept_counter(DruContext *ctx, uint64_t counter)
{
	auto bit = [&](uint64_t c) -> uint64_t & {
		return ctx->replay_bits[(c / 64) % (kReplayWindow / 64)];
	};
	if (counter > ctx->replay_top) {
		uint64_t shift = counter - ctx->replay_top;
		if (shift >= kReplayWindow) {
			memset(ctx->replay_bits, 0, sizeof ctx->replay_bits);
		} else {
			for (uint64_t c = ctx->replay_top + 1; c <= counter; c++)
				bit(c) &= ~(1ull << (c % 64));
		}
		ctx->replay_top = counter;
	} else if (ctx->replay_top - counter >= kReplayWindow) {
		return false;
	}
	uint64_t mask = 1ull << (counter % 64);
	if (bit(counter) & mask) return false;
	bit(counter) |= mask;
	return true;
}

} // namespace

int32_t dru_process_datagram(DruContext *ctx, const uint8_t *data, uint32_t size, const sockaddr_in6 *from,
                             const in6_pktinfo *arrival)
{
	if (stun_looks_like(data, size)) return answer_stun(ctx, data, size, from, arrival);
	if (size < kDruRecordHeader + kDruPlainHeader || size > kDruRecordHeader + kDruMaxPlain)
		return TOVRIN_DRU_PACKET_SIZE;
	uint32_t n = size - kDruRecordHeader;
	memcpy(ctx->nonce[kSlotDecrypt] + 4, data + 3, 8);
	if (!VYR_AESGCMDecrypt(ctx->cipher[kSlotDecrypt], ctx->nonce[kSlotDecrypt], data + kDruRecordHeader,
	                       n, data + 13, ctx->plain))
		return TOVRIN_CRYPTO_DECRYPT;
	const uint8_t *plain = ctx->plain;
	uint8_t flags = plain[1];
	uint32_t channel = plain[2];
	uint32_t sequence = vyr::get_be32(plain + 3);
	if (channel >= kDruChannels) return TOVRIN_DRU_BAD_CHANNEL;
	bool data_record = !(flags & (kFlagAck | kFlagStatus)) && (flags & kFlagData);
	if (ctx->adaptive) {
		if (!data_record && n < kAckPlain) return TOVRIN_DRU_PACKET_SIZE;
		// a record counter seen before is a replay: it changes nothing and proves no liveness
		if (!accept_counter(ctx, vyr::get_be64(data + 3))) return TOVRIN_NO_DATA;
		if (data_record) {
			int32_t status = receive_data(ctx, channel, sequence, plain + kDruPlainHeader,
			                              n - kDruPlainHeader);
			if (status != 0) log_send_failure(ctx, status);
		} else {
			receive_ack_adaptive(ctx, flags, channel, sequence, plain + kDruPlainHeader);
		}
		ctx->last_received.store(VYR_Timestamp());
		return 0;
	}
	int32_t status = 0;
	if (data_record) {
		status = receive_data(ctx, channel, sequence, plain + kDruPlainHeader, n - kDruPlainHeader);
		if (status != 0) log_send_failure(ctx, status);
	} else {
		if (n < kAckPlain) return TOVRIN_DRU_PACKET_SIZE;
		receive_ack(ctx, flags, channel, sequence, plain + kDruPlainHeader);
	}
	ctx->last_received.store(VYR_Timestamp());
	return 0;
}

int32_t dru_create_detached(const char *key_hex, DruContext **out)
{
	*out = nullptr;
	uint8_t key[32];
	if (!decode_key(key_hex, key)) return TOVRIN_CRYPTO_BAD_KEY;
	DruContext *ctx = allocate(key, nullptr);
	if (!ciphers_ready(ctx)) {
		dru_free(&ctx);
		return TOVRIN_CRYPTO_INIT;
	}
	*out = ctx;
	return 0;
}

int32_t dru_create(int fd, const sockaddr_in6 *peer, const in6_pktinfo *local, const char *key_hex,
                   const char *ice_pwd, const DruTuning *tuning, DruContext **out)
{
	*out = nullptr;
	uint8_t key[32];
	if (!decode_key(key_hex, key)) {
		close(fd);
		return TOVRIN_CRYPTO_BAD_KEY;
	}
	DruContext *ctx = allocate(key, tuning);
	ctx->fd = fd;
	if (!ciphers_ready(ctx)) {
		dru_free(&ctx);
		return TOVRIN_CRYPTO_INIT;
	}
	ctx->peer = *peer;
	if (local) ctx->local = *local;
	snprintf(ctx->ice_pwd, sizeof ctx->ice_pwd, "%s", ice_pwd ? ice_pwd : "");
	if (ctx->adaptive) {
		ctx->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
		if (ctx->wake_fd < 0) {
			int32_t status = socket_status(errno);
			dru_free(&ctx);
			return status;
		}
		// the same source choice as single sends make
		bool v4_local = IN6_IS_ADDR_V4MAPPED(&ctx->local.ipi6_addr);
		bool v4_peer = IN6_IS_ADDR_V4MAPPED(&ctx->peer.sin6_addr);
		if (local && !IN6_IS_ADDR_UNSPECIFIED(&ctx->local.ipi6_addr) && v4_local == v4_peer) {
			msghdr m = {};
			m.msg_control = ctx->tx_control;
			m.msg_controllen = sizeof ctx->tx_control;
			cmsghdr *c = CMSG_FIRSTHDR(&m);
			c->cmsg_level = IPPROTO_IPV6;
			c->cmsg_type = IPV6_PKTINFO;
			c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
			memcpy(CMSG_DATA(c), &ctx->local, sizeof ctx->local);
			ctx->tx_use_control = true;
		}
	}
	ctx->thread = VYR_ThreadCreate(dru_thread, ctx);
	*out = ctx;
	return 0;
}

int32_t dru_write(DruContext *ctx, uint32_t channel, const void *header, uint32_t header_size,
                  const void *data, uint32_t data_size, int32_t timeout_ms)
{
	if (int32_t error = ctx->error.load()) return error;
	if (channel >= kDruChannels) return TOVRIN_DRU_BAD_CHANNEL;
	uint64_t length = static_cast<uint64_t>(header_size) + data_size;
	uint32_t k = fragments_for(length);
	if (length > 0xFFFFFFFFull - 4 || k > kDruRingSlots) return TOVRIN_DRU_PACKET_SIZE;
	Channel &ch = ctx->channels[channel];
	uint64_t start = VYR_Timestamp();
	vyr::LockGuard writer(ch.writer_mutex);
	uint64_t s = ch.next_seq.load();
	vyr::LockGuard send(ch.send_mutex);
	ch.writer_target = s + k;
	bool room = wait_until(ctx, ch.send_mutex, ch.send_cond, timeout_ms, start,
	                       [&] { return ch.window_limit >= s + k; });
	ch.writer_target = 0;
	send.unlock();
	if (!room) {
		writer.unlock();
		int32_t error = ctx->error.load();
		return error ? error : TOVRIN_NO_DATA;
	}
	const uint8_t *parts[2] = {static_cast<const uint8_t *>(header), static_cast<const uint8_t *>(data)};
	uint32_t sizes[2] = {header ? header_size : 0, data ? data_size : 0};
	uint32_t part = 0, offset = 0;
	uint64_t now = VYR_Timestamp();
	uint64_t batch_bytes = 0, batch_packets = 0;
	bool queued_any = false;
	for (uint32_t i = 0; i < k; i++) {
		uint64_t seq = s + i;
		SendSlot &slot = ch.send[seq % kDruRingSlots];
		uint8_t *p = slot.packet;
		p[0] = 1;
		p[1] = kFlagData;
		p[2] = static_cast<uint8_t>(channel);
		vyr::put_be32(p + 3, static_cast<uint32_t>(seq));
		uint32_t used = kDruPlainHeader;
		uint32_t room_left = kDruFragmentData;
		if (i == 0) {
			vyr::put_be32(p + used, static_cast<uint32_t>(length));
			used += 4;
			room_left -= 4;
		}
		while (room_left && part < 2) {
			uint32_t take = std::min(room_left, sizes[part] - offset);
			if (take) memcpy(p + used, parts[part] + offset, take);
			used += take;
			room_left -= take;
			offset += take;
			if (offset == sizes[part]) {
				part++;
				offset = 0;
			}
		}
		slot.size = used;
		slot.sequence = seq;
		slot.first_sent = slot.last_sent = now;
		slot.queued = 0;
		slot.fast = 0;
		slot.probed = 0;
		slot.retries = 0;
		if (ctx->adaptive) {
			// sealed into the writer's batch, sent in one system call per batch below
			if (ch.trouble.load() < kDruTroubleCap) {
				int32_t status = batch_packet(ctx, kSlotWriter + channel, slot.packet,
				                              slot.size, &batch_bytes, &batch_packets);
				if (status != 0) log_send_failure(ctx, status);
			} else {
				slot.queued = 1;
				ch.queued_count.fetch_add(1);
				queued_any = true;
			}
		} else if (ch.trouble.load() < kDruTroubleCap) {
			int32_t status = send_packet(ctx, kSlotWriter + channel, slot.packet, slot.size);
			if (status == 0) {
				ch.bytes_sent.fetch_add(slot.size);
				ch.packets_sent.fetch_add(1);
			} else {
				log_send_failure(ctx, status);
			}
		} else {
			slot.queued = 1;
		}
		slot.state.store(1);
		ch.next_seq.store(seq + 1, std::memory_order_release);
	}
	if (ctx->adaptive) {
		int32_t status = flush_batch(ctx, kSlotWriter + channel, &batch_bytes, &batch_packets);
		if (status != 0) log_send_failure(ctx, status);
		ch.bytes_sent.fetch_add(batch_bytes);
		ch.packets_sent.fetch_add(batch_packets);
		ch.last_tx.store(now);
		if (queued_any && !ctx->wake_pending.exchange(true) && ctx->wake_fd >= 0) {
			uint64_t one = 1;
			ssize_t ignored = write(ctx->wake_fd, &one, sizeof one);
			(void)ignored;
		}
	}
	return 0;
}

int32_t dru_read(DruContext *ctx, uint32_t channel, void *buffer, uint32_t size, uint32_t *length,
                 int32_t timeout_ms)
{
	if (length) *length = 0;
	if (int32_t error = ctx->error.load()) return error;
	if (channel >= kDruChannels) return TOVRIN_DRU_BAD_CHANNEL;
	Channel &ch = ctx->channels[channel];
	uint64_t start = VYR_Timestamp();
	uint64_t s = ch.reader_next.load();
	vyr::LockGuard lock(ch.recv_mutex);
	ch.reader_target = s + 1;
	bool ready = wait_until(ctx, ch.recv_mutex, ch.recv_cond, timeout_ms, start,
	                        [&] { return ch.recv_limit.load() >= s + 1; });
	uint32_t total = 0, k = 0;
	int32_t status = 0;
	if (ready) {
		RecvSlot &first = ch.recv[s % kDruRingSlots];
		total = first.size >= 4 ? vyr::get_be32(first.payload) : 0;
		k = fragments_for(total);
		if (total > size) {
			status = TOVRIN_DRU_TOO_BIG;
		} else {
			ch.reader_target = s + k;
			ready = wait_until(ctx, ch.recv_mutex, ch.recv_cond, timeout_ms, start,
			                   [&] { return ch.recv_limit.load() >= s + k; });
		}
	}
	ch.reader_target = 0;
	lock.unlock();
	if (status != 0) return status;
	if (!ready) {
		int32_t error = ctx->error.load();
		return error ? error : TOVRIN_NO_DATA;
	}
	uint8_t *out = static_cast<uint8_t *>(buffer);
	uint32_t copied = 0;
	for (uint32_t i = 0; i < k; i++) {
		RecvSlot &slot = ch.recv[(s + i) % kDruRingSlots];
		const uint8_t *from = slot.payload;
		uint32_t n = slot.size;
		if (i == 0) {
			from += 4;
			n = n >= 4 ? n - 4 : 0;
		}
		n = std::min(n, total - copied);
		memcpy(out + copied, from, n);
		copied += n;
		slot.state.store(0, std::memory_order_release);
	}
	ch.reader_next.store(s + k);
	if (length) *length = copied;
	return 0;
}

int32_t dru_status(DruContext *ctx)
{
	return ctx->error.load();
}

uint32_t dru_rtt_us(DruContext *ctx)
{
	return ctx->rtt_us.load();
}

void dru_get_counters(DruContext *ctx, uint32_t channel, DruCounters *counters)
{
	memset(counters, 0, sizeof *counters);
	if (channel >= kDruChannels) return;
	Channel &ch = ctx->channels[channel];
	counters->bytes_sent = ch.bytes_sent.load();
	counters->packets_sent = ch.packets_sent.load();
	counters->fast_retransmits = ch.fast_rts.load();
	counters->slow_retransmits = ch.slow_rts.load();
	counters->duplicates = ch.duplicates.load();
	counters->slots_in_trouble = ch.trouble.load();
}

void dru_close(DruContext **handle)
{
	DruContext *ctx = handle ? *handle : nullptr;
	if (!ctx) return;
	uint64_t start = VYR_Timestamp();
	while (ctx->error.load() == 0) {
		uint64_t now = VYR_Timestamp();
		uint32_t silent_s =
		        static_cast<uint32_t>(elapsed_us(ctx->last_received.load(), now) / 1000 / 1000);
		if (silent_s > ctx->tuning.linger_silence_s ||
		    elapsed_us(start, now) >= ctx->tuning.linger_ms * 1000ull)
			break;
		uint32_t settled = 0;
		for (Channel &ch : ctx->channels)
			if (ctx->in_sync.load() && ch.acked_base.load() == ch.next_seq.load()) settled++;
		if (settled == kDruChannels) break;
		if (ctx->adaptive) {
			uint64_t silent_ms = elapsed_us(ctx->last_received.load(), now) / 1000;
			uint32_t acked = 0;
			for (Channel &ch : ctx->channels)
				if (ch.acked_base.load() == ch.next_seq.load()) acked++;
			// the peer has closed (its keep-alives stopped) with everything of ours acknowledged,
			// or it is gone: nothing more can be delivered by waiting
			if (acked == kDruChannels && silent_ms >= 3ull * ctx->tuning.status_interval_ms)
				break;
			if (silent_ms >= ctx->tuning.gone_ms) break;
			VYR_Sleep(std::min<uint32_t>(ctx->tuning.linger_poll_ms, 5));
			continue;
		}
		VYR_Sleep(ctx->tuning.linger_poll_ms);
	}
	dru_free(handle);
}

void dru_free(DruContext **handle)
{
	DruContext *ctx = handle ? *handle : nullptr;
	if (!ctx) return;
	*handle = nullptr;
	if (ctx->channels[0].send_mutex) set_error(ctx, TOVRIN_DRU_CLOSED);
	VYR_ThreadDestroy(&ctx->thread);
	for (Channel &ch : ctx->channels) {
		VYR_Free(ch.send);
		VYR_Free(ch.recv);
		VYR_MutexDestroy(&ch.writer_mutex);
		VYR_MutexDestroy(&ch.send_mutex);
		VYR_MutexDestroy(&ch.recv_mutex);
		VYR_CondDestroy(&ch.send_cond);
		VYR_CondDestroy(&ch.recv_cond);
	}
	for (VYR_AESGCM *&c : ctx->cipher)
		VYR_AESGCMDestroy(&c);
	if (ctx->fd >= 0) close(ctx->fd);
	if (ctx->wake_fd >= 0) close(ctx->wake_fd);
	VYR_Free(ctx);
}

int32_t dru_seal(const char *key_hex, uint64_t counter, const uint8_t *plain, uint32_t size, uint8_t *out,
                 uint32_t out_size)
{
	uint8_t key[32];
	if (!decode_key(key_hex, key)) return TOVRIN_CRYPTO_BAD_KEY;
	if (size > kDruMaxPlain || out_size < size + kDruRecordHeader) return TOVRIN_DRU_PACKET_SIZE;
	VYR_AESGCM *cipher = VYR_AESGCMCreate(key);
	if (!cipher) return TOVRIN_CRYPTO_INIT;
	uint8_t nonce[VYR_AESGCM_NONCE_SIZE];
	memcpy(nonce, key + 16, 4);
	int32_t n = seal(cipher, nonce, counter, plain, size, out);
	VYR_AESGCMDestroy(&cipher);
	return n;
}

int32_t dru_open(const char *key_hex, const uint8_t *record, uint32_t size, uint8_t *plain,
                 uint32_t plain_size, uint64_t *counter)
{
	uint8_t key[32];
	if (!decode_key(key_hex, key)) return TOVRIN_CRYPTO_BAD_KEY;
	if (size < kDruRecordHeader || plain_size < size - kDruRecordHeader) return TOVRIN_DRU_PACKET_SIZE;
	VYR_AESGCM *cipher = VYR_AESGCMCreate(key);
	if (!cipher) return TOVRIN_CRYPTO_INIT;
	uint8_t nonce[VYR_AESGCM_NONCE_SIZE];
	memcpy(nonce, key + 16, 4);
	memcpy(nonce + 4, record + 3, 8);
	bool ok = VYR_AESGCMDecrypt(cipher, nonce, record + kDruRecordHeader, size - kDruRecordHeader,
	                            record + 13, plain);
	VYR_AESGCMDestroy(&cipher);
	if (!ok) return TOVRIN_CRYPTO_DECRYPT;
	if (counter) *counter = vyr::get_be64(record + 3);
	return static_cast<int32_t>(size - kDruRecordHeader);
}

uint32_t dru_unacknowledged(DruContext *ctx, uint32_t channel)
{
	if (channel >= kDruChannels) return 0;
	Channel &ch = ctx->channels[channel];
	return static_cast<uint32_t>(ch.next_seq.load() - ch.acked_base.load());
}

uint32_t dru_ms_since_receive(DruContext *ctx)
{
	uint64_t ms = elapsed_us(ctx->last_received.load(), VYR_Timestamp()) / 1000;
	return static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX));
}

uint32_t dru_messages_waiting(DruContext *ctx, uint32_t channel)
{
	if (channel >= kDruChannels) return 0;
	Channel &ch = ctx->channels[channel];
	// The reader may empty slots behind us and the thread refill them with later sequences, so
	// each slot is taken only while it is filled and its head still names the sequence wanted.
	uint64_t start = ch.reader_next.load(std::memory_order_acquire);
	uint64_t limit = ch.recv_limit.load(std::memory_order_acquire);
	auto filled = [&](uint64_t seq, uint32_t *prefix) {
		RecvSlot &slot = ch.recv[seq % kDruRingSlots];
		if (slot.state.load(std::memory_order_acquire) != 1) return false;
		uint64_t head = slot.head.load(std::memory_order_relaxed);
		if (static_cast<uint32_t>(head >> 32) != static_cast<uint32_t>(seq)) return false;
		*prefix = static_cast<uint32_t>(head);
		return true;
	};
	uint32_t messages = 0;
	uint64_t seq = start;
	while (seq < limit) {
		uint32_t length = 0;
		if (!filled(seq, &length)) break;
		uint64_t end = seq + fragments_for(length);
		if (end > limit || end - start > kDruRingSlots) break;
		for (uint64_t next = seq + 1; next < end; next++) {
			uint32_t unused;
			if (!filled(next, &unused)) return messages;
		}
		messages++;
		seq = end;
	}
	return messages;
}

} // namespace tovrin
