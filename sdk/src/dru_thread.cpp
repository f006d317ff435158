// DRU's own thread: receives and authenticates datagrams, answers late connectivity probes, files
// data into the receive rings, acknowledges it, applies the peer's acknowledgements to the send
// rings and keeps the link alive; each pass hands the send rings to the policy's walk
// (dru_policy.cpp) for what to send or resend. The classic loop polls every status interval; the
// adaptive one sleeps until its earliest deadline, the socket or a writer's wake-up, and moves
// datagrams in recvmmsg/sendmmsg batches.
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "dru.h"
#include "dru_context.h"
#include "log.h"
#include "stun.h"
#include "udp.h"
#include "vyr/bytes.h"
#include "vyr/lock.h"
#include "vyr/thread.h"

namespace tovrin
{

using namespace dru;

namespace
{

// Lays out the acknowledgement record. Byte 0 is 1, then the flags, then the channel's low byte,
// then the sequence's low 32 bits big-endian. From offset 7 come each channel's next expected
// sequence as 32 bits, which receive_ack and receive_ack_adaptive read as cumulative
// acknowledgements.
int32_t send_ack(DruContext *ctx, uint8_t flags, uint32_t channel, uint64_t sequence)
{
	uint8_t plain[kAckPlain];
	plain[0] = 1;
	plain[1] = flags;
	plain[2] = static_cast<uint8_t>(channel);
	vyr::put_be32(plain + 3, static_cast<uint32_t>(sequence));
	for (uint32_t i = 0; i < kDruChannels; i++)
		vyr::put_be32(plain + 7 + 4 * i, static_cast<uint32_t>(ctx->channels[i].expected));
	// Adaptive mode hands the record to batch_packet; flush_batch on the thread slot at the end of
	// each pass of dru_thread_adaptive sends the batch.
	int32_t status = ctx->adaptive ? batch_packet(ctx, kSlotThread, plain, sizeof plain)
	                               : send_packet(ctx, kSlotThread, plain, sizeof plain);
	// Stamped even when the send failed, so a failing socket does not bring a status record on
	// every pass.
	ctx->last_ack_sent.store(VYR_Timestamp());
	// in_sync is raised by any record sent successfully except an exact ack-plus-gap report;
	// receive_data clears it whenever an arrival goes unacknowledged or out of order.
	if (status == 0 && flags != (kFlagAck | kFlagGap)) ctx->in_sync.store(1);
	return status;
}

// Returns TOVRIN_NO_DATA for every probe, answered or not, so the loops neither count it as
// processed nor refresh last_received with it; only a short binding request is reported as a
// failure.
int32_t answer_stun(DruContext *ctx, const uint8_t *data, uint32_t size, const sockaddr_in6 *from,
                    const in6_pktinfo *arrival)
{
	StunMessage message;
	if (!stun_parse(data, size, &message) || message.type != kStunBindingRequest) return TOVRIN_NO_DATA;
	// Reached only by a parsed binding request, so a short one becomes a logged failure rather
	// than being silently dropped.
	if (size < 52) return TOVRIN_STUN_SHORT;
	if (!stun_check_integrity(&message, ctx->ice_pwd, strlen(ctx->ice_pwd))) return TOVRIN_NO_DATA;
	uint8_t *out = ctx->scratch[kSlotThread];
	uint32_t n = stun_build_answer(out, kDruPacketBuffer, message.transaction, from, ctx->ice_pwd, true);
	// The answer is built in the thread's own scratch slot and leaves through the local address
	// the request arrived on; a zero length from stun_build_answer sends nothing.
	if (n) udp_send(ctx->fd, out, n, from, arrival);
	return TOVRIN_NO_DATA;
}

// Storing recv_limit and waking under recv_mutex means a reader that checks its target under the
// same mutex before waiting cannot miss the wake-up. The wake comes only once expected reaches
// that target.
void publish_receive_limit(Channel &ch)
{
	vyr::LockGuard lock(ch.recv_mutex);
	ch.recv_limit.store(ch.expected);
	if (ch.reader_target && ch.expected >= ch.reader_target) VYR_CondWake(ch.recv_cond);
}

// Files one data fragment of channel c, advances expected over any run it completes, and
// acknowledges according to the mode. Returns the status of an acknowledgement it sent, else 0.
int32_t receive_data(DruContext *ctx, uint32_t c, uint32_t wire_q, const uint8_t *payload, uint32_t size)
{
	Channel &ch = ctx->channels[c];
	// wire_q carries only 32 bits; unwrap widens it to the 64-bit sequence nearest expected, which
	// also picks the ring slot.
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
	// The release store publishes size, sequence, head and payload together: a reader that
	// acquire-loads state 1 sees them all.
	slot.state.store(1, std::memory_order_release);
	ch.highest = std::max(ch.highest, q + 1);
	// Only an arrival at the head can advance expected, and it then absorbs every contiguous slot
	// already filed. With expected 5 and slots 6 and 7 filled, arrival 5 leaves expected at 8 and
	// publishes the limit once.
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
			// q is now below expected, so it extended the in-order run: only the highest such
			// sequence is kept, and flush_pending_acks sends it after the batch.
			if (!ch.ack_due || q > ch.ack_seq) ch.ack_seq = q;
			ch.ack_due = true;
			return 0;
		}
		ctx->in_sync.store(0);
		// the run before it first, so that the sender hears of arrivals in their order
		if (ch.ack_due) {
			ch.ack_due = false;
			int32_t status = send_ack(ctx, kFlagAck, c, ch.ack_seq);
			if (status != 0) log_send_failure(ctx, status);
		}
		// The gap flag is set when more than two sequences are missing below q. With expected 10,
		// q 13 misses three and reports a gap; q 12 gets a plain acknowledgement.
		return send_ack(ctx, q - ch.expected > 2 ? kFlagAck | kFlagGap : kFlagAck, c, q);
	}
	// In classic mode a gap of more than two is reported at once. Any other arrival is
	// acknowledged only once ack_interval_ms has passed since the last record sent; otherwise
	// in_sync stays cleared until a later record carries the counters.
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

// Applies an acknowledgement or status record from the peer. The selective part frees the one slot
// named by channel c and its sequence. The cumulative part frees, for every channel, all slots
// below the peer's expected value, moves acked_base and opens the writers' window one ring beyond
// it. Status records carry only the cumulative part.
void receive_ack(DruContext *ctx, uint8_t flags, uint32_t c, uint32_t wire_q, const uint8_t *values)
{
	uint64_t now = VYR_Timestamp();
	if (flags & kFlagAck) {
		Channel &ch = ctx->channels[c];
		uint64_t base = ch.acked_base.load();
		uint64_t end = ch.next_seq.load(std::memory_order_acquire);
		uint64_t q = unwrap(base, wire_q);
		// Only a sequence inside [acked_base, next_seq) whose slot still holds that very sequence
		// in flight is sampled, so stale or repeated acknowledgements give no RTT sample.
		if (q >= base && q < end) {
			SendSlot &slot = ch.send[q % kDruRingSlots];
			if (slot.state.load() == 1 && slot.sequence == q) {
				classic_sample_rtt(ctx, slot.first_sent, now);
				slot.state.store(0);
			}
		}
		if (flags & kFlagGap) {
			// Several gap reports arriving before the walk runs collapse into one fast request for
			// the highest sequence reported.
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
		// window_limit is moved under send_mutex, so a writer waiting on send_cond for room cannot
		// miss the wake-up sent once the limit reaches writer_target.
		vyr::LockGuard lock(ch.send_mutex);
		ch.window_limit = value + kDruRingSlots;
		if (ch.writer_target && ch.window_limit >= ch.writer_target) VYR_CondWake(ch.send_cond);
	}
}

// Adaptive counterpart of receive_ack. Besides freeing slots, it reports each delivery to
// mark_delivered, records progress, clears an outstanding probe and marks the channel dirty so the
// loop walks it on this pass.
void receive_ack_adaptive(DruContext *ctx, uint8_t flags, uint32_t c, uint32_t wire_q, const uint8_t *values)
{
	uint64_t now = VYR_Timestamp();
	if (flags & kFlagAck) {
		Channel &ch = ctx->channels[c];
		uint64_t base = ch.acked_base.load();
		uint64_t end = ch.next_seq.load(std::memory_order_acquire);
		uint64_t q = unwrap(base, wire_q);
		SendSlot &slot = ch.send[q % kDruRingSlots];
		// A slot that was retried, fast-resent or probed gives no sample at all, since the answer
		// may belong to any of its sends.
		if (q >= base && q < end && slot.state.load() == 1 && slot.sequence == q) {
			// a copy answered sooner than any round trip after it was sent cannot be the
			// one answered: the sample from the first send stands
			if (!slot.retries && !slot.fast && !slot.probed &&
			    (!slot.copied || elapsed_us(slot.last_sent, now) < ctx->min_rtt_us))
				sample_rtt(ctx, elapsed_us(slot.first_sent, now));
			mark_delivered(ctx, ch, slot, q, now, true);
			if (slot.fast) note_named_resend(ch, q);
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
			// Slots already freed by a selective acknowledgement are not reported again; the last
			// argument of mark_delivered tells cumulative deliveries (false) from selective ones
			// (true).
			if (slot.state.load() == 1) mark_delivered(ctx, ch, slot, s, now, false);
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

// The arrival (local) address of a received datagram, for answering probes from it, and the size
// of each datagram when the buffer holds a coalesced run of them (0: one datagram).
void arrival_of(msghdr *msg, in6_pktinfo *arrival, uint32_t *segment)
{
	// Zeroing first makes a missing pktinfo an all-zero arrival and leaves bytes 0 to 9 zero for
	// the IPv4-mapped form written below.
	memset(arrival, 0, sizeof *arrival);
	*segment = 0;
	for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
		if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
			int size = 0;
			memcpy(&size, CMSG_DATA(c), sizeof size);
			// A non-positive GRO size leaves segment at 0, that is one datagram.
			if (size > 0) *segment = static_cast<uint32_t>(size);
		} else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
			memcpy(arrival, CMSG_DATA(c), sizeof *arrival);
		} else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
			in_pktinfo info;
			memcpy(&info, CMSG_DATA(c), sizeof info);
			arrival->ipi6_ifindex = static_cast<unsigned>(info.ipi_ifindex);
			// An IPv4 arrival is stored as an IPv4-mapped IPv6 address (::ffff: and the four
			// address bytes), the same form source_of gives the sender.
			arrival->ipi6_addr.s6_addr[10] = arrival->ipi6_addr.s6_addr[11] = 0xFF;
			memcpy(arrival->ipi6_addr.s6_addr + 12, &info.ipi_addr, 4);
		}
	}
}

// Widens the sender to sockaddr_in6 so later steps handle one family. IPv6 is copied as is; IPv4
// becomes IPv4-mapped with its port kept; any other family leaves an all-zero AF_INET6 address.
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
	// Runs after every recvmmsg batch, so an in-order run spread over a batch costs one
	// acknowledgement per channel rather than one per fragment.
	for (uint32_t c = 0; c < kDruChannels; c++) {
		Channel &ch = ctx->channels[c];
		if (!ch.ack_due) continue;
		ch.ack_due = false;
		int32_t status = send_ack(ctx, kFlagAck, c, ch.ack_seq);
		if (status != 0) log_send_failure(ctx, status);
	}
}

// The earliest moment the adaptive loop must act: the next status record, due status_interval_ms
// after the last record sent, or any channel's next_due. Timestamps are in microseconds, so
// last_ack_sent 1,000,000 with a 50 ms interval gives 1,050,000. A deadline already past returns
// now, so the caller's subtraction never wraps.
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
	// Every channel starts due, so the first pass walks them all.
	uint64_t now = VYR_Timestamp();
	for (Channel &ch : ctx->channels)
		ch.next_due = now;
	while (ctx->error.load() == 0) {
		bool processed = false;
		int32_t failure = 0;
		now = VYR_Timestamp();
		uint64_t wait_us = thread_deadline(ctx, now) - now;
		pollfd pfd[2] = {{ctx->fd, POLLIN, 0}, {ctx->wake_fd, POLLIN, 0}};
		// Rounded up to whole milliseconds so poll does not return just short of the deadline and
		// spin, and capped at one second: 1,500 microseconds waits 2 ms.
		int timeout = static_cast<int>(std::min<uint64_t>((wait_us + 999) / 1000, 1000));
		if (poll(pfd, 2, timeout) > 0) {
			// The read empties the wake descriptor so the next poll does not return at once.
			// Channels with queued fragments or a copy due are marked dirty; because of the
			// short-circuit, copy_due is only consumed when queued_count is zero.
			if (pfd[1].revents & POLLIN) {
				uint64_t value;
				ssize_t ignored = read(ctx->wake_fd, &value, sizeof value);
				(void)ignored;
				ctx->wake_pending.store(false);
				for (Channel &ch : ctx->channels)
					if (ch.queued_count.load() || ch.copy_due.exchange(false))
						ch.dirty = true;
			}
			// At most kDrainPerPass / kBatch * 2 batches per pass, so a flooded socket cannot
			// starve the acknowledgements, sends and silence checks below.
			for (uint32_t round = 0; round < kDrainPerPass / kBatch * 2; round++) {
				for (uint32_t i = 0; i < kBatch; i++) {
					// one datagram is all a buffer may hold unless runs are coalesced
					iov[i] = {ctx->rx[i],
					          ctx->coalesced_receive ? kRxBuffer : kDruPacketBuffer};
					msghdr &m = msgs[i].msg_hdr;
					// recvmmsg rewrites the name and control lengths and the flags, so every
					// header is rebuilt before each call.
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
					// EAGAIN only means the socket is drained; any other error becomes this pass's
					// failure and ends the drain.
					if (errno != EAGAIN && errno != EWOULDBLOCK)
						failure = socket_status(errno);
					break;
				}
				for (int i = 0; i < n; i++) {
					sockaddr_in6 from;
					in6_pktinfo arrival;
					uint32_t segment;
					source_of(ctx->rx_from[i], &from);
					arrival_of(&msgs[i].msg_hdr, &arrival, &segment);
					uint32_t length = msgs[i].msg_len;
					// No GRO size, or one larger than the buffer's contents, means the buffer
					// holds a single datagram.
					if (!segment || segment > length) segment = length;
					// a datagram cut short by the buffer is none of ours
					if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) length = 0;
					// Splits a coalesced buffer at segment boundaries, and the last piece may be
					// shorter: 3,000 bytes with segment 1,200 give 1,200, 1,200 and 600.
					for (uint32_t at = 0; at < length; at += segment) {
						int32_t status = dru_process_datagram(
						        ctx, ctx->rx[i] + at, std::min(segment, length - at),
						        &from, &arrival);
						// Only status 0 counts as traffic for the silence checks; TOVRIN_NO_DATA
						// (a probe or a replay) is neither traffic nor failure.
						if (status == 0)
							processed = true;
						else if (status != TOVRIN_NO_DATA)
							failure = status;
					}
				}
				flush_pending_acks(ctx);
				// A short batch means nothing more was waiting.
				if (n < static_cast<int>(kBatch)) break;
			}
		}
		now = VYR_Timestamp();
		// A status record goes out whenever no record has been sent for status_interval_ms,
		// keeping the peer's cumulative counters current and the link alive.
		if (elapsed_us(ctx->last_ack_sent.load(), now) >= ctx->tuning.status_interval_ms * 1000ull) {
			int32_t status = send_ack(ctx, kFlagStatus, 0, 0);
			if (status != 0) log_send_failure(ctx, status);
		}
		// Only channels marked dirty, or whose next_due has passed, are walked; flush_batch then
		// sends everything the walk and the acknowledgements batched.
		for (Channel &ch : ctx->channels)
			if (ch.dirty || now >= ch.next_due) walk_channel_adaptive(ctx, ch, now);
		int32_t status = flush_batch(ctx, kSlotThread);
		if (status != 0) log_send_failure(ctx, status);
		// Silence is judged only on passes that processed nothing. The stalled threshold is tested
		// first, so it wins when both have passed.
		if (!processed) {
			uint64_t silent = elapsed_us(ctx->last_received.load(), now);
			if (silent >= ctx->tuning.stalled_ms * 1000ull)
				set_error(ctx, TOVRIN_DRU_STALLED);
			else if (silent >= ctx->tuning.silence_ms * 1000ull)
				set_error(ctx, TOVRIN_DRU_TIMEOUT);
		}
		// The first failure is always logged; later ones at most once per log_interval_ms.
		if (failure != 0 &&
		    (!ctx->last_thread_log ||
		     elapsed_us(ctx->last_thread_log, now) >= ctx->tuning.log_interval_ms * 1000ull)) {
			ctx->last_thread_log = now;
			sdk_log_status("dru_thread", 623, failure);
		}
	}
	return 0;
}

// Sliding window over the peer's record counters: true (and remembered) when this one is new.
bool accept_counter(DruContext *ctx, uint64_t counter)
{
	// The bitmap of kReplayWindow bits is reused circularly: counter c lives in word (c / 64)
	// modulo the word count, at bit c % 64.
	auto bit = [&](uint64_t c) -> uint64_t & {
		return ctx->replay_bits[(c / 64) % (kReplayWindow / 64)];
	};
	if (counter > ctx->replay_top) {
		uint64_t shift = counter - ctx->replay_top;
		if (shift >= kReplayWindow) {
			memset(ctx->replay_bits, 0, sizeof ctx->replay_bits);
		} else {
			// Each counter between the old top and the new one takes over a bit last used a full
			// window earlier, so those bits are cleared. Top 100 and counter 103 clear the bits of
			// 101, 102 and 103, and then 103 is marked.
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

// Handles one received datagram for both loops: STUN probes are answered, and anything else is
// decrypted and dispatched as data or acknowledgement. Only an authenticated record returns 0 and
// refreshes last_received.
int32_t dru_process_datagram(DruContext *ctx, const uint8_t *data, uint32_t size, const sockaddr_in6 *from,
                             const in6_pktinfo *arrival)
{
	// Probes are recognised before the size checks, whose bounds apply to DRU records only.
	if (stun_looks_like(data, size)) return answer_stun(ctx, data, size, from, arrival);
	if (size < kDruRecordHeader + kDruPlainHeader || size > kDruRecordHeader + kDruMaxPlain)
		return TOVRIN_DRU_PACKET_SIZE;
	uint32_t n = size - kDruRecordHeader;
	// Bytes 3 to 10 of the record replace bytes 4 to 11 of the decrypt nonce; the first four nonce
	// bytes are kept from the context. accept_counter reads the same 64 bits as the record
	// counter.
	memcpy(ctx->nonce[kSlotDecrypt] + 4, data + 3, 8);
	if (!VYR_AESGCMDecrypt(ctx->cipher[kSlotDecrypt], ctx->nonce[kSlotDecrypt], data + kDruRecordHeader,
	                       n, data + 13, ctx->plain))
		return TOVRIN_CRYPTO_DECRYPT;
	const uint8_t *plain = ctx->plain;
	uint8_t flags = plain[1];
	uint32_t channel = plain[2];
	uint32_t sequence = vyr::get_be32(plain + 3);
	if (channel >= kDruChannels) return TOVRIN_DRU_BAD_CHANNEL;
	// A record is data only when the data flag is set and neither the acknowledgement nor the
	// status flag is.
	bool data_record = !(flags & (kFlagAck | kFlagStatus)) && (flags & kFlagData);
	if (ctx->adaptive) {
		// Both checks run only after decryption succeeded, so an unauthenticated record cannot
		// move the replay window. The size check comes first, so a short acknowledgement never
		// marks its counter as seen.
		if (!data_record && n < kAckPlain) return TOVRIN_DRU_PACKET_SIZE;
		// a record counter seen before is a replay: it changes nothing and proves no liveness
		if (!accept_counter(ctx, vyr::get_be64(data + 3))) return TOVRIN_NO_DATA;
		if (data_record) {
			int32_t status = receive_data(ctx, channel, sequence, plain + kDruPlainHeader,
			                              n - kDruPlainHeader);
			// A failure here comes from sending an acknowledgement; the fragment was still
			// handled, so the record counts as processed.
			if (status != 0) log_send_failure(ctx, status);
		} else {
			receive_ack_adaptive(ctx, flags, channel, sequence, plain + kDruPlainHeader);
		}
		ctx->last_received.store(VYR_Timestamp());
		return 0;
	}
	// Classic mode keeps no replay window.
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

namespace dru
{

// Thread entry, given the DruContext. The adaptive flag picks the loop for the whole connection.
// The classic loop polls with a status_interval_ms timeout, drains up to kDrainPerPass datagrams
// one at a time, and walks every channel on each pass.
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
				// udp_recv returns a negative errno. EAGAIN ends the drain quietly; another error
				// is recorded, and the short VYR_Sleep keeps a persistent socket error from
				// spinning the loop.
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

} // namespace dru

} // namespace tovrin
