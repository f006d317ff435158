// Guests of the host: the message parser for channel 0, the guest message thread (input, stream
// configuration and admission, requests), the guest list sent to guests and a guest's cleanup.
#include "host.h"

#include "control.h"
#include "log.h"

#include <cstdio>
#include <cstring>
#include <vyr/lock.h>
#include <vyr/memory.h>

namespace tovrin
{

namespace
{

// Status tag passed to sdk_log_status when a guest thread ends with a negative status.
constexpr int32_t kCleanupTag = 1828;

// Returns whole milliseconds since a VYR_Timestamp value, dividing by 1000 as
// host_request_keyframe does when it scales milliseconds to timestamps. A clock reading at or
// before since gives 0 rather than a wrapped unsigned difference. Example: since 5,000,000 and now
// 5,250,000 give 250.
uint64_t elapsed_ms(uint64_t since)
{
	uint64_t now = VYR_Timestamp();
	return now > since ? (now - since) / 1000 : 0;
}

// Everything not set here, including resolution and container, stays zero until admit copies in
// the request.
void client_config_reset(TovrinClientConfig *config)
{
	memset(config, 0, sizeof *config);
	config->video[0].decoderIndex = 1;
	config->video[1].decoderIndex = 1;
	config->protocol = TOVRIN_PROTO_DRU;
}

// The record is copied under the third mutex so the permission check and the queued copy see the
// same snapshot, and the lock is not held while queuing. Input the record's permissions do not
// cover, or that finds no free queue buffer, is dropped without notice.
void push_input(HostGuest *guest, const TovrinMessage &msg)
{
	HostSession *session = guest->session;
	TovrinGuest record;
	{
		vyr::LockGuard third(session->mutex[2]);
		record = guest->record;
	}
	if (!host_input_permitted(record.perms, msg)) return;
	auto *slot = static_cast<TovrinHostInput *>(VYR_QueueAcquireBuffer(session->input));
	if (!slot) return;
	slot->guest = record;
	slot->msg = msg;
	// The slot is filled completely before the push makes it visible to the queue's reader.
	VYR_QueuePush(session->input, sizeof *slot);
}

// The text copied from the message is not freed here. It is handed to buffers_store under a fresh
// key, and the USER_DATA event carries m.b and that key so the application can look the text up.
void user_data(HostGuest *guest, const ControlMessage &m)
{
	char *text = control_copy_text(m, m.a, nullptr);
	if (!text) return;
	Tovrin *tovrin = guest->session->tovrin;
	uint32_t key = buffers_next_key(tovrin);
	buffers_store(tovrin, key, text);
	TovrinGuest record;
	{
		vyr::LockGuard third(guest->session->mutex[2]);
		record = guest->record;
	}
	host_queue_event(tovrin, TOVRIN_HOST_EVENT_USER_DATA, &record, static_cast<int32_t>(m.b), key);
}

// A repeated configuration from an admitted guest only replaces its config and recomputes stream
// 0's flags. A first admission appends the guest, enables stream 0 with the requested flags and
// asks for a keyframe. Example: maxGuests 2 with two admitted guests leaves a third with
// TOVRIN_WRN_HOST_FULL, which ends its message loop.
void admit(HostGuest *guest, const ControlStreamConfig &request)
{
	HostSession *session = guest->session;
	TovrinClientConfig config;
	client_config_reset(&config);
	config.video[0].resolutionX = request.resolution_x;
	config.video[0].resolutionY = request.resolution_y;
	config.mediaContainer = request.media_container;
	TovrinGuest record;
	{
		HostLocks locks(session);
		guest->config = config; // the audio thread reads the container under the second mutex
		// Only a guest that is not yet in counts against the maximum: lowering the maximum or a
		// repeated configuration never pushes out someone already admitted.
		if (!guest->admitted && session->guest_count.load() >= session->pending.maxGuests) {
			guest->status.store(TOVRIN_WRN_HOST_FULL);
			return;
		}
		if (!guest->admitted) {
			guest->admitted = 1;
			guest->new_config = 1;
			guest->enabled[0] = true;
			guest->flags[0] = static_cast<uint32_t>(request.flags);
			guest->wants_idr[0].store(true);
			VYR_ListAppend(session->guests, guest);
			host_recompute_flags(session, 0);
			// guest_count is raised only at the fetch_add below, so 0 here means this is the first
			// admitted guest: every stream is reset and the pending settings become active.
			if (session->guest_count.load() == 0) {
				for (HostStream &s : session->streams)
					s.reset.store(true);
				session->active = session->pending;
			}
			// These requests are not rate-limited, so the new guest gets a keyframe to start
			// decoding from.
			for (uint32_t s = 0; s < 2; s++)
				if (guest->enabled[s]) host_request_keyframe(session, s, false);
			host_recount_viewers(session);
			session->guest_count.fetch_add(1);
		} else {
			host_recompute_flags(session, 0);
		}
		// The guest list goes out before this guest's state becomes CONNECTED.
		host_send_control(guest->transport, static_cast<uint32_t>(session->mode), 0, 0, kMsgHostMode);
		host_send_guest_list(session);
		guest->record.state = TOVRIN_GUEST_CONNECTED;
		record = guest->record;
	}
	// Clearing video_wait means a later decoder-state message asks for a keyframe only on a flag
	// change or a nonzero m.c.
	guest->video_wait.store(false);
	host_queue_event(session->tovrin, TOVRIN_HOST_EVENT_GUEST_STATE, &record, 0, 0);
	host_store_guest_count(session);
	host_send_conn_update(session);
}

// Input is tried first and always returns there. Other types switch on m.type, with m.a, m.b and
// m.c meaning different things per type, and unknown types are ignored. Stream indices above 1 are
// rejected before they index the two-entry per-stream arrays.
void dispatch(HostGuest *guest, const ControlMessage &m)
{
	HostSession *session = guest->session;
	TovrinMessage input;
	if (control_decode_input(m, &input)) {
		// Input counts only from admitted guests; the mode may turn it off altogether.
		if (guest->admitted && session->mode != TOVRIN_HOST_MODE_DESKTOP &&
		    session->mode != kModeKeyboardGamepad)
			push_input(guest, input);
		return;
	}
	switch (m.type) {
	case kMsgDisconnect:
		guest->status.store(TOVRIN_HOST_GUEST_LEFT);
		break;
	case kMsgStreamConfig: {
		ControlStreamConfig request;
		if (control_decode_stream_config(m, &request)) admit(guest, request);
		break;
	}
	case kMsgDecoderState: {
		if (m.a > 1) break;
		bool changed;
		{
			HostLocks locks(session);
			guest->flags[m.a] = m.b;
			// The request bypasses the rate limit only when the combined flags changed; otherwise
			// it honours keyframe_interval_ms.
			changed = host_recompute_flags(session, m.a);
		}
		if (changed || guest->video_wait.load() || m.c != 0) {
			guest->wants_idr[m.a].store(true);
			host_request_keyframe(session, m.a, !changed);
		}
		guest->video_wait.store(false);
		break;
	}
	case kMsgUserData:
		user_data(guest, m);
		break;
	case kMsgDecoderRestart:
		guest->video_wait.store(true);
		for (uint32_t s = 0; s < 2; s++) {
			if (!guest->enabled[s]) continue;
			guest->wants_idr[s].store(true);
			host_request_keyframe(session, s, true);
		}
		break;
	case kMsgLatency: {
		if (m.c > 1) break;
		vyr::LockGuard third(session->mutex[2]);
		// m.c selects the stream and m.a is divided by 1000: 16500 becomes 16.5.
		guest->record.metrics[m.c].decodeLatency = static_cast<float>(m.a) / 1000.0f;
		break;
	}
	case kMsgPause:
		if (m.a != 0) {
			guest->video_wait.store(true);
		} else if (guest->video_wait.exchange(false)) {
			for (uint32_t s = 0; s < 2; s++) {
				if (!guest->enabled[s]) continue;
				guest->wants_idr[s].store(true);
				host_request_keyframe(session, s, true);
			}
		}
		// Audio pausing follows m.b independently of the video branch above.
		guest->audio_paused.store(m.b != 0);
		break;
	case kMsgEnableStream: {
		if (m.a > 1) break;
		HostLocks locks(session);
		// Enabling a stream asks for an unlimited keyframe. Either change recounts viewers.
		guest->enabled[m.a] = m.b != 0;
		if (guest->enabled[m.a]) {
			guest->wants_idr[m.a].store(true);
			host_request_keyframe(session, m.a, false);
		}
		host_recount_viewers(session);
		break;
	}
	default:
		break;
	}
}

// The guest is found by pointer, so one that was never admitted is not in the list and leaves
// guest_count untouched. A guest that leaves by itself is not sent a disconnect. Any other status
// is sent, with 0 (a stopping session) replaced by TOVRIN_WRN_HOST_STOPPED. Negative statuses are
// also logged. The transport is freed last because the disconnect still needs it.
void cleanup(HostGuest *guest)
{
	HostSession *session = guest->session;
	TovrinGuest record;
	{
		HostLocks locks(session);
		for (VYR_ListNode *n = VYR_ListFirst(session->guests); n; n = n->next) {
			if (n->value != guest) continue;
			VYR_ListRemove(session->guests, n);
			session->guest_count.fetch_sub(1);
			host_recount_viewers(session);
			for (uint32_t s = 0; s < 2; s++)
				if (host_recompute_flags(session, s) && VYR_ListFirst(session->guests))
					host_request_keyframe(session, s, false);
			break;
		}
		host_send_guest_list(session);
		guest->record.state = TOVRIN_GUEST_DISCONNECTED;
		record = guest->record;
	}
	int32_t status = guest->status.load();
	host_queue_event(session->tovrin, TOVRIN_HOST_EVENT_GUEST_STATE, &record, status, 0);
	host_store_guest_count(session);
	host_send_conn_update(session);
	if (status != TOVRIN_HOST_GUEST_LEFT) {
		if (status < 0) sdk_log_status("host_msg_thread_cleanup", kCleanupTag, status);
		if (status == 0) status = TOVRIN_WRN_HOST_STOPPED;
		host_send_control(guest->transport, static_cast<uint32_t>(status), 0, 0, kMsgDisconnect);
	}
	guest->transport->free(&guest->transport);
}

} // namespace

// Unlisted message types fall to default and are refused.
bool host_input_permitted(const TovrinPermissions &perms, const TovrinMessage &msg)
{
	switch (msg.type) {
	case TOVRIN_MSG_KEYBOARD:
		return perms.keyboard != 0;
	case TOVRIN_MSG_MOUSE_BUTTON:
	case TOVRIN_MSG_MOUSE_WHEEL:
	case TOVRIN_MSG_MOUSE_MOTION:
		return perms.mouse != 0;
	case TOVRIN_MSG_GAMEPAD_BUTTON:
	case TOVRIN_MSG_GAMEPAD_AXIS:
	case TOVRIN_MSG_GAMEPAD_UNPLUG:
	case TOVRIN_MSG_GAMEPAD_STATE:
		return perms.gamepad != 0;
	case TOVRIN_MSG_RELEASE:
		return true; // letting go of everything is always safe
	default:
		return false;
	}
}

int32_t host_send(Transport *transport, uint32_t channel, const void *header, uint32_t header_size,
                  const void *data, uint32_t data_size)
{
	// A null transport reports TOVRIN_DRU_CLOSED instead of writing.
	if (!transport) return TOVRIN_DRU_CLOSED;
	// The transport mutex serialises writes, because control messages from guest threads and audio
	// from the audio thread share one transport.
	vyr::LockGuard lock(transport->mutex);
	return transport->write(transport, channel, header, header_size, data, data_size, 0);
}

// Packs type and the three values into a control header and sends it on the control channel,
// followed by the optional data.
int32_t host_send_control(Transport *transport, uint32_t a, uint32_t b, uint32_t c, uint8_t type,
                          const void *data, uint32_t size)
{
	uint8_t header[kControlHeaderBytes];
	control_put_header(header, type, a, b, c);
	return host_send(transport, kControlChannel, header, sizeof header, data, size);
}

// The records snapshot holds at most kHostSlots guests, but every listed guest is sent the JSON.
// Each copy carries the size, including the terminating NUL, in a and the recipient's own id in b.
// If building the JSON fails, nothing is sent.
void host_send_guest_list(HostSession *session)
{
	TovrinGuest records[kHostSlots];
	uint32_t count = 0;
	for (VYR_ListNode *n = VYR_ListFirst(session->guests); n && count < kHostSlots; n = n->next)
		records[count++] = static_cast<HostGuest *>(n->value)->record;
	char *text = control_guest_list_json(records, count);
	if (!text) return;
	const uint32_t size = static_cast<uint32_t>(strlen(text)) + 1;
	for (VYR_ListNode *n = VYR_ListFirst(session->guests); n; n = n->next) {
		auto *g = static_cast<HostGuest *>(n->value);
		host_send_control(g->transport, size, g->record.id, 0, kMsgGuestList, text, size);
	}
	VYR_Free(text);
}

// Combines stream s's flags over all guests with AND, seeded by the first: 0b110 and 0b011 give
// 0b010, and an empty list gives 0. any_fmp4 is refreshed for all guests whatever s is, with
// container 2 meaning fMP4 as in send_to_guest. Returns whether the stream's flags changed.
bool host_recompute_flags(HostSession *session, uint32_t s)
{
	uint32_t flags = 0;
	bool first = true, fmp4 = false;
	for (VYR_ListNode *n = VYR_ListFirst(session->guests); n; n = n->next) {
		auto *g = static_cast<HostGuest *>(n->value);
		flags = first ? g->flags[s] : (flags & g->flags[s]);
		first = false;
		fmp4 = fmp4 || g->config.mediaContainer == 2;
	}
	session->any_fmp4.store(fmp4);
	bool changed = session->streams[s].flags != flags;
	session->streams[s].flags = flags;
	return changed;
}

void host_recount_viewers(HostSession *session)
{
	for (uint32_t s = 0; s < 2; s++) {
		int32_t viewers = 0;
		for (VYR_ListNode *n = VYR_ListFirst(session->guests); n; n = n->next) {
			auto *g = static_cast<HostGuest *>(n->value);
			// Only guests whose status is still 0, meaning still running, count as viewers.
			if (g->enabled[s] && g->status.load() == 0) viewers++;
		}
		session->streams[s].viewers.store(viewers);
		// The change flag is raised even when the count is unchanged.
		session->streams[s].viewers_changed.store(true);
	}
}

// Streams that are not available are skipped. A limited request is dropped within
// keyframe_interval_ms of the last one; a last of 0 means none yet, so it passes. Example: with a
// 1000 ms interval, a limited request 400,000 timestamp units after the last is dropped. An
// unlimited request always records the time and raises the flag.
void host_request_keyframe(HostSession *session, uint32_t s, bool limited)
{
	HostStream &stream = session->streams[s];
	if (!stream.available.load()) return;
	uint64_t now = VYR_Timestamp();
	uint64_t last = stream.last_keyframe.load();
	if (limited && last &&
	    now - last < static_cast<uint64_t>(session->tuning.keyframe_interval_ms) * 1000)
		return;
	stream.last_keyframe.store(now);
	stream.keyframe_request.store(true);
}

void host_guest_free(HostGuest *guest)
{
	if (!guest) return;
	// The fMP4 buffer is allocated lazily by the audio thread on the first fMP4 packet.
	VYR_Free(guest->fmp4.buffer);
	delete guest;
}

void host_guest_handle(HostGuest *guest, const uint8_t *bytes, uint32_t size)
{
	ControlMessage m;
	// a message of 12 bytes or less is ignored
	if (control_parse(bytes, size, &m)) dispatch(guest, m);
}

void host_guest_end(HostGuest *guest)
{
	cleanup(guest);
}

int32_t host_guest_thread(void *opaque)
{
	auto *guest = static_cast<HostGuest *>(opaque);
	HostSession *session = guest->session;
	const uint64_t start = VYR_Timestamp();
	auto *buffer = static_cast<uint8_t *>(VYR_Alloc(1, kControlReadBytes));
	// The loop ends when the guest gets any nonzero status or the session stops.
	while (guest->status.load() == 0 && !session->stop.load()) {
		// Checked on every pass, so a guest that keeps talking without a valid configuration
		// is still dropped on time.
		if (!guest->admitted && elapsed_ms(start) > session->tuning.admission_ms) {
			guest->status.store(TOVRIN_HOST_GUEST_SILENT);
			break;
		}
		uint32_t length = 0;
		int32_t r = guest->transport->read(guest->transport, kControlChannel, buffer,
		                                   kControlReadBytes, &length,
		                                   static_cast<int32_t>(session->tuning.read_timeout_ms));
		// A read timeout loops back so the stop and admission checks run again.
		if (r == TOVRIN_NO_DATA) continue;
		if (r != TOVRIN_OK) {
			int32_t running = 0;
			// A transport error is recorded only if no status was set yet, so an earlier reason
			// such as TOVRIN_HOST_GUEST_LEFT is kept.
			guest->status.compare_exchange_strong(running, r);
			break;
		}
		host_guest_handle(guest, buffer, length);
	}
	VYR_Free(buffer);
	cleanup(guest);
	// The slot index is read before host_guest_free deletes the guest.
	const uint32_t slot = guest->slot;
	host_guest_free(guest);
	session->slots[slot].state.store(2);
	return 0;
}

} // namespace tovrin
