// DRU: the context's creation and end, its crypto and sending, and the public side that writers and
// readers call. The thread that receives, acknowledges and retransmits is in dru_thread.cpp, the
// policies' timing decisions in dru_policy.cpp; dru_context.h says which thread owns which slots.
//
// Two local policies share the context (DruPolicy): the classic one follows the protocol's reference
// timing to the letter; the adaptive one keeps the wire identical and changes only when we send,
// what we resend and what we believe. Its thread sleeps until the earliest of its deadlines, the
// socket or a writer's wake-up; sends and receives go through sendmmsg/recvmmsg batches.
#include "dru.h"

#include <netinet/udp.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dru_context.h"
#include "log.h"
#include "udp.h"
#include "vyr/bytes.h"
#include "vyr/crypto.h"
#include "vyr/lock.h"
#include "vyr/memory.h"
#include "vyr/thread.h"

namespace tovrin
{

using namespace dru;

namespace
{

// Exactly 64 hex digits, in either case, are required. Every character is checked before
// conversion, so key is written only on success.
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

// Each wake is made with its mutex held, so a waiter that has checked its condition under the
// mutex but not yet slept cannot miss it.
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

// Writes the counter into the nonce after its 4-byte prefix and copies the same 8 bytes into the
// record header, from which dru_open rebuilds the nonce. Returns n + kDruRecordHeader, or
// TOVRIN_CRYPTO_ENCRYPT.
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

} // namespace

namespace dru
{

// Only the first error is kept: the exchange succeeds only from 0, so later statuses are dropped
// and waiters are woken once.
void set_error(DruContext *ctx, int32_t status)
{
	int32_t expected = 0;
	if (ctx->error.compare_exchange_strong(expected, status)) wake_all(ctx);
}

// One counter is shared by every slot and is pre-incremented, so the first record carries 1. Once
// the counter needs more than 48 bits, every later send is refused. Slot s has its own cipher,
// nonce and scratch buffer.
int32_t send_packet(DruContext *ctx, uint32_t s, const uint8_t *plain, uint32_t n)
{
	if (n > kDruMaxPlain) return TOVRIN_DRU_PACKET_SIZE;
	uint64_t counter = ctx->send_counter.fetch_add(1) + 1;
	if (counter >> 48) return TOVRIN_DRU_SEQUENCE;
	int32_t size = seal(ctx->cipher[s], ctx->nonce[s], counter, plain, n, ctx->scratch[s]);
	if (size < 0) return size;
	return udp_send(ctx->fd, ctx->scratch[s], static_cast<uint32_t>(size), &ctx->peer, &ctx->local);
}

namespace
{

// Room for a source-address message and a segment-size message, the most one datagram carries.
constexpr size_t kTxControl = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint16_t));

// Lays records [from, count) of slot s's batch out as messages: one per record, or with segment
// offload one per run of equal-sized records (a shorter record may end a run, as the kernel
// splits the payload at every `segment` bytes). Returns the number of messages.
uint32_t lay_out(DruContext *ctx, uint32_t s, uint32_t from, uint32_t count, bool offload, mmsghdr *msgs,
                 iovec *iov, uint8_t (*control)[kTxControl], uint32_t *records)
{
	const uint32_t *size = ctx->tx_size[s];
	uint32_t m = 0;
	for (uint32_t i = from; i < count; m++) {
		uint32_t j = i + 1;
		if (offload) {
			// Example with a large kSegmentBytes: sizes 1200, 1200, 1200, 800 give j = 3 here,
			// then the shorter 800 joins, making one message of 4 records with a 1200-byte
			// segment.
			while (j < count && size[j] == size[i] && (j - i + 1) * size[i] <= kSegmentBytes)
				j++;
			if (j < count && size[j] < size[i] && (j - i + 1) * size[i] <= kSegmentBytes) j++;
		}
		for (uint32_t k = i; k < j; k++)
			iov[k] = {ctx->tx[s][k], size[k]};
		msghdr &h = msgs[m].msg_hdr;
		h = {};
		h.msg_name = &ctx->peer;
		h.msg_namelen = sizeof ctx->peer;
		h.msg_iov = &iov[i];
		h.msg_iovlen = j - i;
		size_t used = 0;
		// Control data is attached only for a fixed source address or a multi-record segment.
		// msg_controllen is then cut to the bytes actually written, so no empty header slot is
		// passed.
		if (ctx->tx_use_control || j - i > 1) {
			memset(control[m], 0, kTxControl);
			h.msg_control = control[m];
			h.msg_controllen = kTxControl;
			cmsghdr *c = CMSG_FIRSTHDR(&h);
			if (ctx->tx_use_control) {
				c->cmsg_level = IPPROTO_IPV6;
				c->cmsg_type = IPV6_PKTINFO;
				c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
				memcpy(CMSG_DATA(c), &ctx->local, sizeof ctx->local);
				used += CMSG_SPACE(sizeof(in6_pktinfo));
				c = CMSG_NXTHDR(&h, c);
			}
			if (j - i > 1) {
				c->cmsg_level = SOL_UDP;
				c->cmsg_type = UDP_SEGMENT;
				c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
				uint16_t segment = static_cast<uint16_t>(size[i]);
				memcpy(CMSG_DATA(c), &segment, sizeof segment);
				used += CMSG_SPACE(sizeof(uint16_t));
			}
			h.msg_controllen = used;
		}
		records[m] = j - i;
		i = j;
	}
	return m;
}

} // namespace

// The batch count is cleared before sending, so a failed flush does not send the same records
// again on the next flush. When offload is switched off mid-batch, the outer loop lays out again
// from the first unsent record.
int32_t flush_batch(DruContext *ctx, uint32_t s, uint64_t *sent_bytes, uint64_t *sent_packets)
{
	uint32_t count = ctx->tx_count[s];
	ctx->tx_count[s] = 0;
	if (!count) return 0;
	mmsghdr msgs[kSendBatch];
	iovec iov[kSendBatch];
	alignas(cmsghdr) uint8_t control[kSendBatch][kTxControl];
	uint32_t records[kSendBatch];
	uint32_t next = 0; // first record not sent yet
	while (next < count) {
		bool offload = ctx->segment_offload.load(std::memory_order_relaxed);
		uint32_t m = lay_out(ctx, s, next, count, offload, msgs, iov, control, records);
		uint32_t done = 0;
		while (done < m) {
			// sendmmsg may send fewer messages than asked. The counters and next advance only for
			// the records of messages actually sent, and the loop retries the rest.
			int n = sendmmsg(ctx->fd, msgs + done, m - done, MSG_DONTWAIT | MSG_NOSIGNAL);
			if (n <= 0) {
				int e = errno;
				// a path or device that cannot segment refuses the whole message: send
				// its records one by one from now on
				if (n < 0 && records[done] > 1 &&
				    (e == EIO || e == EINVAL || e == EOPNOTSUPP || e == ENOPROTOOPT)) {
					ctx->segment_offload.store(false, std::memory_order_relaxed);
					break;
				}
				// A call that sends nothing without an errno is reported as TOVRIN_SOCKET.
				return n < 0 ? socket_status(e) : TOVRIN_SOCKET;
			}
			for (uint32_t k = done; k < done + static_cast<uint32_t>(n); k++) {
				for (uint32_t r = next; r < next + records[k]; r++) {
					// Bytes counted are plaintext only; the record header is not included.
					if (sent_bytes) *sent_bytes += ctx->tx_size[s][r] - kDruRecordHeader;
					if (sent_packets) ++*sent_packets;
				}
				next += records[k];
			}
			done += static_cast<uint32_t>(n);
		}
	}
	return 0;
}

// Seals the packet straight into slot s's batch and sends the batch once it holds kSendBatch
// records. Below that, the records wait until the caller calls flush_batch, as dru_write does
// after its loop.
int32_t batch_packet(DruContext *ctx, uint32_t s, const uint8_t *plain, uint32_t n, uint64_t *sent_bytes,
                     uint64_t *sent_packets)
{
	if (n > kDruMaxPlain) return TOVRIN_DRU_PACKET_SIZE;
	uint64_t counter = ctx->send_counter.fetch_add(1) + 1;
	if (counter >> 48) return TOVRIN_DRU_SEQUENCE;
	uint32_t i = ctx->tx_count[s];
	int32_t size = seal(ctx->cipher[s], ctx->nonce[s], counter, plain, n, ctx->tx[s][i]);
	if (size < 0) return size;
	ctx->tx_size[s][i] = static_cast<uint32_t>(size);
	if (++ctx->tx_count[s] == kSendBatch) return flush_batch(ctx, s, sent_bytes, sent_packets);
	return 0;
}

// Logs at most one failure per log_interval_ms. The compare-exchange lets only one of several
// concurrently failing writers log each time.
void log_send_failure(DruContext *ctx, int32_t status)
{
	uint64_t now = VYR_Timestamp();
	uint64_t last = ctx->last_send_log.load();
	if (last && elapsed_us(last, now) < ctx->tuning.log_interval_ms * 1000ull) return;
	if (ctx->last_send_log.compare_exchange_strong(last, now))
		sdk_log_status("dru_write_packet", 293, status);
}

} // namespace dru

namespace
{

// A ring is reserved whole (several MB) but costs memory only where slots are used: fresh
// anonymous pages each time, since calloc would clear a reused block and so touch all of it.
// AddressSanitizer builds keep the heap block, whose bounds it watches.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVRIN_DRU_HEAP_RINGS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(TOVRIN_DRU_HEAP_RINGS)
template <typename Slot> Slot *ring_reserve()
{
	return static_cast<Slot *>(VYR_Alloc(kDruRingSlots, sizeof(Slot)));
}

template <typename Slot> void ring_release(Slot *ring)
{
	VYR_Free(ring);
}
#else
// MAP_NORESERVE plus anonymous pages: memory is committed only for the slots that are touched.
template <typename Slot> Slot *ring_reserve()
{
	void *ring = mmap(nullptr, sizeof(Slot) * kDruRingSlots, PROT_READ | PROT_WRITE,
	                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (ring == MAP_FAILED) VYR_LogFatal("dru_create", "'mmap' failed with errno %d", errno);
	return static_cast<Slot *>(ring);
}

template <typename Slot> void ring_release(Slot *ring)
{
	if (ring) munmap(ring, sizeof(Slot) * kDruRingSlots);
}
#endif

// Every channel's sequences, window and reader start at tuning.first_sequence, and the window
// initially admits one full ring. The round-trip estimate starts at 100000 us, which is 100 ms.
// Every cipher slot gets the same key and the same 4-byte nonce prefix, taken from key bytes 16 to
// 19.
DruContext *allocate(const uint8_t key[32], const DruTuning *tuning)
{
	DruContext *ctx = static_cast<DruContext *>(VYR_Alloc(1, sizeof(DruContext)));
	ctx->fd = -1;
	ctx->tuning = tuning ? *tuning : DruTuning{};
	ctx->rtt_us.store(100000);
	ctx->adaptive = ctx->tuning.policy == DruPolicy::Adaptive;
	ctx->wake_fd = -1;
	policy_init(ctx);
	for (uint32_t s = 0; s < kCipherSlots; s++) {
		ctx->cipher[s] = VYR_AESGCMCreate(key);
		memcpy(ctx->nonce[s], key + 16, 4);
	}
	uint64_t now = VYR_Timestamp();
	ctx->last_received.store(now);
	ctx->last_ack_sent.store(now);
	for (Channel &ch : ctx->channels) {
		ch.send = ring_reserve<SendSlot>();
		ch.recv = ring_reserve<RecvSlot>();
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
		// A timeout of 0 polls: it returns false as soon as the condition is not met. A negative
		// timeout waits with no deadline. For example, a 50 ms timeout with 20 ms already spent
		// waits at most 30 ms more.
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

// Builds a context with no socket, no eventfd and no thread.
int32_t dru_create_detached(const char *key_hex, DruContext **out, const DruTuning *tuning)
{
	*out = nullptr;
	uint8_t key[32];
	if (!decode_key(key_hex, key)) return TOVRIN_CRYPTO_BAD_KEY;
	DruContext *ctx = allocate(key, tuning);
	if (!ciphers_ready(ctx)) {
		dru_free(&ctx);
		return TOVRIN_CRYPTO_INIT;
	}
	*out = ctx;
	return 0;
}

// Takes ownership of fd: it is closed here on a bad key, and afterwards by dru_free, since ctx->fd
// is set before any later failure can occur.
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
		// A fixed source address is used only when a specified local address was given and it is
		// the same address family as the peer.
		ctx->tx_use_control =
		        local && !IN6_IS_ADDR_UNSPECIFIED(&ctx->local.ipi6_addr) && v4_local == v4_peer;
		// Fewer trips through the stack per megabyte: runs of equal records leave as one
		// segmented send, and runs of equal datagrams arrive as one buffer. The datagrams on the
		// wire are the same either way.
		int zero = 0, one = 1;
		// Setting a segment size of 0 only tests whether the kernel accepts the option; lay_out
		// supplies the real segment size per message.
		ctx->segment_offload.store(setsockopt(fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof zero) == 0);
		ctx->coalesced_receive = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
	}
	// The thread is started last, once every field it reads is set.
	ctx->thread = VYR_ThreadCreate(dru_thread, ctx);
	*out = ctx;
	return 0;
}

// writer_mutex is held for the whole message, so one message's k sequences are contiguous.
// send_mutex is held only while waiting for the window to reach s + k; writer_target is published
// during the wait and cleared after it.
int32_t dru_write(DruContext *ctx, uint32_t channel, const void *header, uint32_t header_size,
                  const void *data, uint32_t data_size, int32_t timeout_ms)
{
	if (int32_t error = ctx->error.load()) return error;
	if (channel >= kDruChannels) return TOVRIN_DRU_BAD_CHANNEL;
	uint64_t length = static_cast<uint64_t>(header_size) + data_size;
	uint32_t k = fragments_for(length);
	// The 4-byte length prefix must still fit within 32 bits, and a message cannot span more
	// fragments than the ring holds.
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
	// A null header or data pointer counts as zero bytes.
	uint32_t sizes[2] = {header ? header_size : 0, data ? data_size : 0};
	uint32_t part = 0, offset = 0;
	uint64_t now = VYR_Timestamp();
	uint64_t batch_bytes = 0, batch_packets = 0;
	bool queued_any = false;
	bool small = false;
	// before the slots are published: the thread must not see them with an older send time and
	// probe at once
	if (ctx->adaptive) ch.last_tx.store(now);
	for (uint32_t i = 0; i < k; i++) {
		uint64_t seq = s + i;
		SendSlot &slot = ch.send[seq % kDruRingSlots];
		uint8_t *p = slot.packet;
		p[0] = 1;
		p[1] = kFlagData;
		p[2] = static_cast<uint8_t>(channel);
		// Only the low 32 bits of the sequence go on the wire; the ring index uses the full 64-bit
		// value.
		vyr::put_be32(p + 3, static_cast<uint32_t>(seq));
		uint32_t used = kDruPlainHeader;
		uint32_t room_left = kDruFragmentData;
		if (i == 0) {
			// The first fragment starts with the whole message's length, which dru_read uses to
			// learn how many fragments to wait for.
			vyr::put_be32(p + used, static_cast<uint32_t>(length));
			used += 4;
			room_left -= 4;
		}
		// Fills the fragment from the header and then the data, crossing the boundary within one
		// fragment. For example, a 10-byte header leaves the first fragment kDruFragmentData - 14
		// bytes of data.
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
		slot.copied = 0;
		small = small || slot.size <= ctx->tuning.copy_max_bytes;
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
		// The slot is marked filled before next_seq is advanced with release, so anyone who reads
		// the new next_seq sees a complete slot.
		slot.state.store(1);
		ch.next_seq.store(seq + 1, std::memory_order_release);
	}
	if (ctx->adaptive) {
		int32_t status = flush_batch(ctx, kSlotWriter + channel, &batch_bytes, &batch_packets);
		if (status != 0) log_send_failure(ctx, status);
		ch.bytes_sent.fetch_add(batch_bytes);
		ch.packets_sent.fetch_add(batch_packets);
		// a thin stream's copy falls due sooner than anything the sleeping thread waits for
		bool copy = small && s + k - ch.acked_base.load() <= ctx->tuning.copy_max_in_flight &&
		            ctx->rtt_us.load() >= ctx->tuning.copy_min_rtt_ms * 1000ull;
		if (copy) ch.copy_due.store(true);
		// The exchange on wake_pending makes only the first writer since the flag was last cleared
		// write to the eventfd; a failed write is ignored.
		if ((queued_any || copy) && !ctx->wake_pending.exchange(true) && ctx->wake_fd >= 0) {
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
	// Waits in two steps: first for the first fragment, which carries the total length, and then
	// for all k fragments.
	bool ready = wait_until(ctx, ch.recv_mutex, ch.recv_cond, timeout_ms, start,
	                        [&] { return ch.recv_limit.load() >= s + 1; });
	uint32_t total = 0, k = 0;
	int32_t status = 0;
	if (ready) {
		RecvSlot &first = ch.recv[s % kDruRingSlots];
		total = first.size >= 4 ? vyr::get_be32(first.payload) : 0;
		k = fragments_for(total);
		// A message larger than the buffer is left unread, because reader_next does not move, and
		// TOVRIN_DRU_TOO_BIG is returned.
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
		// Clamped, so the fragments never copy more than the declared total.
		n = std::min(n, total - copied);
		memcpy(out + copied, from, n);
		copied += n;
		// The release store hands the slot back for reuse only after its payload has been copied
		// out.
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

// Lingers before freeing: until every channel is acknowledged while in sync, the peer has been
// silent longer than linger_silence_s, linger_ms has passed, or an error is set. The adaptive
// policy also stops on a silent peer and polls at most every 5 ms.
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
	// set_error wakes waiters through the channel mutexes, so it runs only when they exist. It is
	// raised before the thread is destroyed, so blocked readers and writers return
	// TOVRIN_DRU_CLOSED.
	if (ctx->channels[0].send_mutex) set_error(ctx, TOVRIN_DRU_CLOSED);
	VYR_ThreadDestroy(&ctx->thread);
	for (Channel &ch : ctx->channels) {
		ring_release(ch.send);
		ring_release(ch.recv);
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

// Seals one record outside any context, with the same nonce layout and header as the context's
// sends.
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
	// The size is checked first, so size - kDruRecordHeader cannot wrap below zero.
	if (size < kDruRecordHeader || plain_size < size - kDruRecordHeader) return TOVRIN_DRU_PACKET_SIZE;
	VYR_AESGCM *cipher = VYR_AESGCMCreate(key);
	if (!cipher) return TOVRIN_CRYPTO_INIT;
	uint8_t nonce[VYR_AESGCM_NONCE_SIZE];
	memcpy(nonce, key + 16, 4);
	// The nonce is rebuilt from the key prefix and the counter bytes stored in the record header.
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
	// Fragments written but not yet acknowledged, counting from acked_base.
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
		// head holds the sequence's low 32 bits in its upper half and the first fragment's length
		// prefix in its lower half.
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
		// Counting stops at the first message whose fragments extend past recv_limit or do not fit
		// in one ring from the reader's position.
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
