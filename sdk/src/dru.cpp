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
#include "dru.h"

#include <poll.h>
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

struct SendSlot {
	uint8_t packet[kDruPacketBuffer]; // plaintext: encrypted afresh at every send
	uint32_t size;
	uint64_t sequence;
	uint8_t queued;
	uint8_t fast;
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
	int32_t status = send_packet(ctx, kSlotThread, plain, sizeof plain);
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

int32_t dru_thread(void *opaque)
{
	DruContext *ctx = static_cast<DruContext *>(opaque);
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

DruContext *allocate(const uint8_t key[32], const DruTuning *tuning)
{
	DruContext *ctx = static_cast<DruContext *>(VYR_Alloc(1, sizeof(DruContext)));
	ctx->fd = -1;
	ctx->tuning = tuning ? *tuning : DruTuning{};
	ctx->rtt_us.store(100000);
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
	int32_t status = 0;
	if (!(flags & (kFlagAck | kFlagStatus)) && (flags & kFlagData)) {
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
		slot.retries = 0;
		if (ch.trouble.load() < kDruTroubleCap) {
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
