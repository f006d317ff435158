// DRU's timing decisions, one set per policy: the round-trip estimate, when a fragment counts as
// lost and is resent, how far reordering is tolerated, and the tail-loss probe. Called from the
// thread only; what a decision puts on the wire is the same records either way.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "dru.h"
#include "dru_context.h"
#include "vyr/thread.h"

namespace tovrin
{

namespace dru
{

namespace
{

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
	// A quarter of the shortest round trip bounds it on slow paths, where a wider window would
	// delay interactive recovery more than needless resends cost; a few milliseconds on fast
	// ones, where reordering can outlast the round trip itself. Not the smoothed round trip:
	// queueing inflates that, and the window with it, just when recovery matters.
	uint64_t cap = std::max<uint64_t>(ctx->min_rtt_us / 4, ctx->tuning.reorder_cap_ms * 1000ull);
	ctx->reo_wnd_us = std::min(base_reorder_window(ctx) * ctx->reo_mult, cap);
}

// The path reorders more than we allowed for: wait longer before calling a fragment lost.
void widen_reorder_window(DruContext *ctx, Channel &ch)
{
	ctx->reo_mult = std::clamp<uint32_t>(ctx->reo_mult * 2, 1, 64);
	ch.clean_recoveries = 0;
	set_reorder_window(ctx);
}

} // namespace

void policy_init(DruContext *ctx)
{
	ctx->srtt_us = 100000;
	ctx->rttvar_us = 50000;
	ctx->min_rtt_us = 100000;
	ctx->rto_us = clamp_rto(ctx, ctx->srtt_us + 4 * ctx->rttvar_us);
	// No reordering seen yet: a fragment is lost as soon as one sent after it is delivered, as
	// fast as a gap report would make it; the window opens at the first sign of reordering.
	ctx->reo_mult = 0;
	set_reorder_window(ctx);
}

void classic_sample_rtt(DruContext *ctx, uint64_t first_sent, uint64_t now)
{
	double ms = static_cast<double>(elapsed_us(first_sent, now)) / 1000.0;
	double rtt = 0.9 * ctx->rtt_us.load() + 0.1 * ms * 1000.0;
	ctx->rtt_us.store(static_cast<uint32_t>(std::min(rtt, 4294967295.0)));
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
void mark_delivered(DruContext *ctx, Channel &ch, SendSlot &slot, uint64_t seq, uint64_t now, bool named)
{
	bool resent = slot.retries || slot.fast || slot.probed;
	uint64_t sent = slot.last_sent;
	// a copy answered sooner than any round trip after it was sent: the first send arrived
	if (slot.copied && !resent && elapsed_us(slot.last_sent, now) < ctx->min_rtt_us)
		sent = slot.first_sent;
	resent = resent || sent != slot.first_sent;
	uint64_t since = elapsed_us(sent, now);
	if (resent) {
		// Answered well under a round trip after a fast resend: the original arrived and the
		// resend was needless. Only an answer naming the fragment proves it: a cumulative one
		// may come from the resend of an earlier fragment that filled the hole.
		if (named && slot.fast && ctx->rtt_sampled && since < ctx->min_rtt_us / 2)
			widen_reorder_window(ctx, ch);
		// Which copy arrived is unknown, however late the answer: after a delay spike that set
		// off a timeout, the original's answer comes more than a round trip after the resend,
		// and a mark taken from the resend would call the whole flight sent in between lost.
		// Everything sent before the first copy may fairly be, so the mark moves only that far.
		if (slot.first_sent > ch.rack_sent ||
		    (slot.first_sent == ch.rack_sent && seq > ch.rack_seq)) {
			ch.rack_sent = slot.first_sent;
			ch.rack_seq = seq;
		}
		return;
	}
	// Sent once, earlier than a fragment already delivered, and named only now: overtaken on the
	// way. (Fragments of one write share a send time; their answers may come in any order.)
	if (named && !resent && ctx->reo_mult == 0 && sent < ch.rack_sent) widen_reorder_window(ctx, ch);
	if (sent > ch.rack_sent || (sent == ch.rack_sent && seq > ch.rack_seq)) {
		ch.rack_sent = sent;
		ch.rack_seq = seq;
		ch.rack_rtt_us = since;
	}
}

void note_named_resend(Channel &ch, uint64_t seq)
{
	for (uint32_t i = 0; i < kSpuriousMemory; i++)
		if (ch.resent[i] == seq + 1) ch.resent_named[i] = true;
}

// An acknowledgement naming a fragment already acknowledged: it arrived twice. A lost answer to
// the first copy looks the same from here as a late first copy, and answers get lost as often as
// the path loses anything, so only the second counts as reordering: the resend was answered by
// name as new (it arrived first), and now the late original is reported too.
void note_duplicate_report(DruContext *ctx, Channel &ch, uint64_t seq)
{
	for (uint32_t i = 0; i < kSpuriousMemory; i++) {
		if (ch.resent[i] != seq + 1) continue;
		ch.resent[i] = 0;
		if (ch.resent_named[i]) widen_reorder_window(ctx, ch);
		ch.resent_named[i] = false;
		return;
	}
}

namespace
{

void resend(DruContext *ctx, Channel &ch, SendSlot &slot, uint64_t now)
{
	slot.last_sent = now;
	int32_t status = send_packet(ctx, kSlotThread, slot.packet, slot.size);
	if (status != 0) log_send_failure(ctx, status);
}

void resend_batched(DruContext *ctx, Channel &ch, SendSlot &slot, uint64_t now)
{
	slot.last_sent = now;
	ch.last_tx.store(now);
	int32_t status = batch_packet(ctx, kSlotThread, slot.packet, slot.size);
	if (status != 0) log_send_failure(ctx, status);
}

} // namespace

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
	// One timed-out fragment is resent per retransmission timeout, the oldest: when its answer
	// comes, the fragments sent before it are inferred lost at once, and a late acknowledgement
	// (a delay spike, not a loss) costs one needless resend rather than the whole window's.
	bool timed_out = ch.last_timeout && now < ch.last_timeout + ctx->rto_us;
	bool thin = end - base <= ctx->tuning.copy_max_in_flight &&
	            ctx->srtt_us >= ctx->tuning.copy_min_rtt_ms * 1000ull;
	uint64_t copy_delay = std::clamp<uint64_t>(ctx->srtt_us / 8, 2000, 20000);
	// the share of packets found lost lately, in 1/1024ths, renewed every epoch of packets sent
	uint64_t sent = ch.packets_sent.load(std::memory_order_relaxed);
	if (sent - ch.epoch_sent >= kLossEpoch) {
		uint64_t share = ch.epoch_losses * 1024 / (sent - ch.epoch_sent);
		ch.loss_share = (3 * ch.loss_share + share) / 4;
		ch.epoch_sent = sent;
		ch.epoch_losses = 0;
	}
	bool lossy = ctx->tuning.double_resend_share &&
	             ch.loss_share * 1000 >= ctx->tuning.double_resend_share * 1024;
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
			ch.epoch_losses++;
			if (lossy) {
				// On a path that loses this much a lost resend is what the slowest
				// messages wait for (one more round trip and the wait for a later
				// delivery to show it): a second copy makes that the square of the loss.
				// Its duplicate report proves nothing, so it is not remembered.
				ch.fast_rts.fetch_add(1);
				resend_batched(ctx, ch, slot, now);
			} else {
				ch.resent_named[ch.resent_next % kSpuriousMemory] = false;
				ch.resent[ch.resent_next++ % kSpuriousMemory] = seq + 1;
			}
			// a needless resend may as well come from a lost acknowledgement (they name
			// one fragment each) as from reordering: without fresh evidence the window
			// closes again
			if (++ch.clean_recoveries >= 8 && ctx->reo_mult > 0) {
				ctx->reo_mult /= 2;
				ch.clean_recoveries = 0;
				set_reorder_window(ctx);
			}
			resend_batched(ctx, ch, slot, now);
			due = std::min(due, now + clamp_rto(ctx, backoff));
		} else if (now >= timer && !timed_out) {
			timed_out = true;
			ch.last_timeout = now;
			slot.retries++;
			ch.slow_rts.fetch_add(1);
			resend_batched(ctx, ch, slot, now);
			due = std::min(due, now + clamp_rto(ctx, ctx->rto_us << std::min<uint32_t>(
			                                                 slot.retries, 6)));
		} else if (now >= timer) {
			due = std::min(due, ch.last_timeout + ctx->rto_us);
		} else if (thin && !slot.copied && !slot.retries && !slot.fast && !slot.probed &&
		           slot.size <= ctx->tuning.copy_max_bytes) {
			uint64_t copy_at = slot.first_sent + copy_delay;
			if (now >= copy_at) {
				slot.copied = 1;
				ch.fast_rts.fetch_add(1);
				resend_batched(ctx, ch, slot, now);
				due = std::min(due, now + clamp_rto(ctx, backoff));
			} else {
				due = std::min(due, copy_at);
				if (before_delivered) due = std::min(due, lost_at);
			}
		} else {
			due = std::min(due, timer);
			if (before_delivered) due = std::min(due, lost_at);
			// sent once, after the latest delivery and not yet due: every later slot was sent
			// later still and times out later, so none of them needs anything now
			if (!before_delivered && !slot.retries && !slot.fast && !slot.probed &&
			    !slot.copied && !queued_left) {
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

} // namespace dru

} // namespace tovrin
