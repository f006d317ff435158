// The host session: start and stop, the status and configuration, offers and admission decisions,
// the callbacks of host signalling and host NAT traversal, guest administration and the host's
// event and input queues.
//
// The callbacks from signalling and NAT run on those modules' threads (the NAT ones with the NAT
// mutex held) and never take the host lock: TovrinHostStop joins both threads while it holds the
// lock for writing, so the session they reach stays alive for as long as they can run.
#include "host.h"

#include "control.h"
#include "log.h"
#include "nat.h"
#include "signalling.h"

#include <cstdio>
#include <cstring>
#include <vyr/crypto.h>
#include <vyr/files.h>
#include <vyr/json.h>
#include <vyr/lock.h>
#include <vyr/memory.h>

namespace tovrin
{

namespace
{

// Status passed to nat_end_attempt when the host user refuses a waiting guest in allow_guest.
constexpr int32_t kRefused = TOVRIN_WRN_DECLINED;
// Status passed to nat_end_attempt when the guest withdraws its offer in on_offer_cancel.
constexpr int32_t kCancelled = TOVRIN_WRN_CANCELLED;

// The host role's NAT context; the client role uses another index in the same per-instance arrays.
NatContext *host_nat(HostSession *session)
{
	return session->tovrin->nat[kRoleHost];
}

SignalContext *host_signal(HostSession *session)
{
	return session->tovrin->signal[kRoleHost];
}

// A null text means the builder produced nothing, and it is ignored; otherwise the built text is
// freed here after signal_send returns, so callers never free it themselves.
void send_signal(HostSession *session, char *text)
{
	if (!text) return;
	signal_send(host_signal(session), text);
	VYR_Free(text);
}

// ---------------------------------------------------------------------------------------------
// Offers: a table of at most kHostMaxOffers, under the offers mutex.

HostOffer **offer_slot_by_attempt(HostSession *session, const char *attempt_id)
{
	// The caller must hold the offers mutex. The slot's address is returned rather than the offer
	// so the caller can clear or fill the table entry in place.
	for (HostOffer *&o : session->offers)
		if (o && strcmp(o->attempt_id, attempt_id) == 0) return &o;
	return nullptr;
}

// Removes the offer of that attempt and returns it (the caller frees it), or null.
HostOffer *offer_take(HostSession *session, const char *attempt_id)
{
	// Taking the offer out under the mutex means that of on_success, on_failure and any other
	// taker, only one gets a given offer and frees it; the rest see null.
	vyr::LockGuard lock(session->offers_mutex);
	HostOffer **slot = offer_slot_by_attempt(session, attempt_id);
	if (!slot) return nullptr;
	HostOffer *offer = *slot;
	*slot = nullptr;
	return offer;
}

// Fresh local ICE credentials for one attempt: 4 random bytes become the ufrag and 24 the
// password, both in base64. For modes other than SCTP, 32 random bytes become a 64-character hex
// fingerprint. Zeroing first leaves the fingerprint empty in SCTP mode.
void make_credentials(int32_t mode, PeerCredentials *out)
{
	memset(out, 0, sizeof *out);
	uint8_t bytes[32];
	VYR_RandomBytes(bytes, 4);
	VYR_BytesToBase64(bytes, 4, out->ice_ufrag, sizeof out->ice_ufrag);
	VYR_RandomBytes(bytes, 24);
	VYR_BytesToBase64(bytes, 24, out->ice_pwd, sizeof out->ice_pwd);
	if (mode != kTransportSctp) {
		VYR_RandomBytes(bytes, 32);
		VYR_BytesToHex(bytes, 32, out->fingerprint, sizeof out->fingerprint);
	}
}

// Always terminates, truncating to size - 1 characters, and turns a null source into an empty
// string.
void copy_text(char *out, size_t size, const char *text)
{
	snprintf(out, size, "%s", text ? text : "");
}

// An offer that the table cannot take is declined at once rather than left to time out.
void decline(HostSession *session, const SignalOffer *offer)
{
	// The answer has accepted set to false and no credentials, so the guest learns of the refusal
	// at once.
	send_signal(session,
	            signal_build_answer(offer->from, offer->attempt_id, false, &offer->versions, nullptr));
}

// Returns TOVRIN_OK even when no waiting offer has that guest id. An approved offer is no longer
// in the waiting state, so a repeated allow or deny does nothing.
int32_t allow_guest(HostSession *session, uint32_t guest_id, bool allow)
{
	// Copied under the offers mutex so the answer and NAT calls below can run without it;
	// on_failure or on_success may take and free the offer at any moment after the lock is
	// released.
	HostOffer copy;
	{
		vyr::LockGuard lock(session->offers_mutex);
		HostOffer *found = nullptr;
		for (HostOffer *o : session->offers)
			if (o && o->record.id == guest_id && o->record.state == TOVRIN_GUEST_WAITING)
				found = o;
		if (!found) return TOVRIN_OK;
		if (allow) found->record.state = TOVRIN_GUEST_APPROVED;
		copy = *found;
	}
	if (allow) {
		send_signal(session, signal_build_answer(copy.peer_id, copy.attempt_id, true, &copy.versions,
		                                         &copy.local));
		// Starts the peer-to-peer search toward the guest's credentials from its offer, bound to
		// the instance's host port truncated to 16 bits.
		nat_begin_p2p(host_nat(session), copy.attempt_id,
		              static_cast<uint16_t>(session->tovrin->host_port), &copy.remote, 0);
	} else {
		send_signal(session, signal_build_answer(copy.peer_id, copy.attempt_id, false, &copy.versions,
		                                         nullptr));
		nat_end_attempt(host_nat(session), copy.attempt_id, nullptr, kRefused, false);
	}
	return TOVRIN_OK;
}

// ---------------------------------------------------------------------------------------------
// Signalling callbacks (signalling thread).

void on_connected(void *opaque)
{
	host_send_conn_update(static_cast<HostSession *>(opaque));
}

void on_error(int32_t status, void *opaque)
{
	auto *session = static_cast<HostSession *>(opaque);
	// Only an authentication error from signalling is acted on; every other status is ignored
	// here.
	if (status != TOVRIN_SIGNAL_AUTH) return;
	{
		vyr::LockGuard lock(session->tovrin->host_status_mutex);
		// Set under the status mutex, which the lock order puts after the offers and stream
		// mutexes, so this cannot invert any order with API callers.
		session->tovrin->host_status.sessionRefused = 1;
	}
	host_queue_event(session->tovrin, TOVRIN_HOST_EVENT_SESSION_REFUSED, nullptr, 0, 0);
}

void on_offer(const SignalOffer *offer, void *opaque)
{
	auto *session = static_cast<HostSession *>(opaque);
	// The offer copies every field it needs from the signalling message, because that message does
	// not outlive this callback.
	auto *o = static_cast<HostOffer *>(VYR_Alloc(1, sizeof(HostOffer)));
	copy_text(o->attempt_id, sizeof o->attempt_id, offer->attempt_id);
	copy_text(o->peer_id, sizeof o->peer_id, offer->from);
	// The fourth permission field is always 0 for a new offer.
	o->record.perms = {offer->gamepad, offer->keyboard, offer->mouse, 0};
	o->record.state = TOVRIN_GUEST_WAITING;
	o->record.id = offer->guest_id;
	o->record.userID = offer->user_id;
	copy_text(o->record.name, sizeof o->record.name, offer->user_name);
	copy_text(o->record.externalID, sizeof o->record.externalID, offer->external_id);
	o->record.owner = offer->is_owner ? 1 : 0;
	o->versions = offer->versions;
	// The data version is kept with the offer so on_send_candidate can answer each attempt in the
	// format its guest asked for.
	o->versions.ver_data = offer->ver_data;
	o->remote = offer->creds;
	o->mode = offer->mode;
	make_credentials(offer->mode, &o->local);

	// Everything read from o happens before it is published: from then on other threads may change
	// or free it.
	const TovrinGuest record = o->record;
	// Made before taking the offers mutex so the slot search holds the lock only briefly; every
	// early return below frees it again.
	NatAttempt *attempt = nat_attempt_new(o->attempt_id, o->peer_id, o->mode, &o->local);
	{
		vyr::LockGuard lock(session->offers_mutex);
		// A repeated offer for an attempt already in the table is dropped without an answer,
		// leaving the first one in charge.
		if (offer_slot_by_attempt(session, o->attempt_id)) {
			lock.unlock();
			nat_attempt_free(attempt);
			VYR_Free(o);
			return;
		}
		HostOffer **free_slot = nullptr;
		for (HostOffer *&slot : session->offers)
			if (!slot && !free_slot) free_slot = &slot;
		if (!free_slot) {
			lock.unlock();
			sdk_log_status("host_offer", 1, TOVRIN_WRN_HOST_FULL);
			decline(session, offer);
			nat_attempt_free(attempt);
			VYR_Free(o);
			return;
		}
		*free_slot = o;
	}
	// If NAT refuses the attempt, the just-published offer is taken back out of the table and
	// freed, and no answer is sent.
	if (!nat_add_attempt(host_nat(session), attempt)) {
		VYR_Free(offer_take(session, offer->attempt_id));
		return;
	}
	nat_set_versions(host_nat(session), offer->attempt_id, &offer->versions);

	// Owners, offers marked to skip approval, and the game and keyboard-gamepad modes are admitted
	// without asking. Otherwise the application receives a GUEST_STATE event with the waiting
	// record and decides through TovrinHostAllowGuest.
	if (offer->is_owner || offer->skip_approval || session->mode == TOVRIN_HOST_MODE_GAME ||
	    session->mode == kModeKeyboardGamepad)
		allow_guest(session, record.id, true);
	else
		host_queue_event(session->tovrin, TOVRIN_HOST_EVENT_GUEST_STATE, &record, 0, 0);
}

// The client cancels as soon as its own path works; once its authenticated check has reached us
// that path is ours too, and dropping the attempt then would strand the guest.
void on_offer_cancel(const SignalCancel *cancel, void *opaque)
{
	auto *session = static_cast<HostSession *>(opaque);
	nat_end_attempt(host_nat(session), cancel->attempt_id, cancel->from, kCancelled, true);
}

void on_candidate(const PeerCandidate *candidate, void *opaque)
{
	nat_candidate_received(host_nat(static_cast<HostSession *>(opaque)), candidate);
}

int32_t kick_guest(HostSession *session, uint32_t guest_id);
int32_t set_permissions(HostSession *session, uint32_t guest_id, const TovrinPermissions *perms);

void on_sdk(const VYR_JSON *message, void *opaque)
{
	auto *session = static_cast<HostSession *>(opaque);
	if (!message) return;
	// Function names longer than 63 characters are truncated and then match nothing. A message
	// without a string "function" or an integer "guestID" is ignored.
	char function[64] = {};
	int32_t guest = 0;
	if (!VYR_JSONGetString(VYR_JSONObjGetItem(message, "function"), function, sizeof function) ||
	    !VYR_JSONGetInt(VYR_JSONObjGetItem(message, "guestID"), &guest))
		return;
	if (strcmp(function, "TovrinHostKickGuest") == 0) {
		// A negative guestID wraps to a large unsigned id, which matches no guest.
		kick_guest(session, static_cast<uint32_t>(guest));
	} else if (strcmp(function, "TovrinHostSetPermissions") == 0) {
		// All three travel together in "perms"; a message lacking one changes nothing rather
		// than take a permission away by omission.
		const VYR_JSON *given = VYR_JSONObjGetItem(message, "perms");
		TovrinPermissions perms = {};
		if (!VYR_JSONGetBool(VYR_JSONObjGetItem(given, "gamepad"), &perms.gamepad) ||
		    !VYR_JSONGetBool(VYR_JSONObjGetItem(given, "keyboard"), &perms.keyboard) ||
		    !VYR_JSONGetBool(VYR_JSONObjGetItem(given, "mouse"), &perms.mouse))
			return;
		set_permissions(session, static_cast<uint32_t>(guest), &perms);
	}
}

// ---------------------------------------------------------------------------------------------
// NAT callbacks (NAT thread, NAT mutex held).

void on_send_candidate(const PeerCandidate *candidate, void *opaque)
{
	auto *session = static_cast<HostSession *>(opaque);
	// Candidates for an attempt whose offer has already left the table, after success or failure,
	// use the default data version.
	int32_t ver_data = kSignalDataVersion;
	{
		vyr::LockGuard lock(session->offers_mutex);
		if (HostOffer **o = offer_slot_by_attempt(session, candidate->attempt_id))
			ver_data = (*o)->versions.ver_data;
	}
	send_signal(session, signal_build_candex(candidate->from, candidate->attempt_id, ver_data,
	                                         candidate->ip, candidate->port, candidate->lan,
	                                         candidate->from_stun, candidate->sync));
}

void on_failure(NatAttempt *attempt, int32_t status, void *opaque)
{
	auto *session = static_cast<HostSession *>(opaque);
	HostOffer *offer = offer_take(session, attempt->attempt_id);
	// Null when the attempt's offer was already taken, for example by on_success, and then no
	// event is queued.
	if (!offer) return;
	offer->record.state = TOVRIN_GUEST_PATH_ENDED;
	// The record is sent with state PATH_ENDED and the NAT status as the event value, so the
	// application can drop the waiting entry it showed.
	host_queue_event(session->tovrin, TOVRIN_HOST_EVENT_GUEST_STATE, &offer->record, status, 0);
	VYR_Free(offer);
}

// Zeroed first, so every field not set here starts at 0.
void client_config_default(TovrinClientConfig *config)
{
	memset(config, 0, sizeof *config);
	config->video[0].decoderIndex = 1;
	config->video[1].decoderIndex = 1;
	config->protocol = TOVRIN_PROTO_DRU;
}

void on_success(NatAttempt *attempt, Transport *transport, void *opaque)
{
	auto *session = static_cast<HostSession *>(opaque);
	HostOffer *offer = offer_take(session, attempt->attempt_id);
	if (!offer) {
		// No offer means no guest record to attach the path to, so the transport is freed and the
		// connection dropped.
		transport->free(&transport);
		return;
	}
	auto *guest = new HostGuest();
	guest->session = session;
	guest->transport = transport;
	guest->record = offer->record;
	client_config_default(&guest->config);
	VYR_Free(offer);

	// Slots in state 2 hold threads that have finished; their threads are destroyed and the slots
	// freed before the search, so finished guests do not use up the kHostSlots places.
	for (HostSlot &slot : session->slots) {
		if (slot.state.load() != 2) continue;
		VYR_ThreadDestroy(&slot.thread);
		slot.state.store(0);
	}
	// The lowest free slot index is used. State 1 is stored before the thread starts so no other
	// caller can claim the slot.
	for (uint32_t i = 0; i < kHostSlots; i++) {
		HostSlot &slot = session->slots[i];
		if (slot.state.load() != 0) continue;
		slot.state.store(1);
		guest->slot = i;
		slot.thread = VYR_ThreadCreate(host_guest_thread, guest);
		return;
	}
	sdk_log(kLogInfo, "Could not allocate new msg thread!");
	// Told at once, instead of waiting out its admission time for a thread that never comes.
	host_send_control(transport, static_cast<uint32_t>(TOVRIN_WRN_HOST_FULL), 0, 0, kMsgDisconnect);
	// The transport is freed through the guest's own pointer before host_guest_free releases the
	// guest.
	transport->free(&guest->transport);
	host_guest_free(guest);
}

// ---------------------------------------------------------------------------------------------
// Guest administration, without the host lock (the API functions hold it).

int32_t kick_guest(HostSession *session, uint32_t guest_id)
{
	// Callers must not already hold the three session mutexes, since HostLocks takes them itself.
	HostLocks locks(session);
	int32_t result = TOVRIN_HOST_GUEST_NOT_FOUND;
	for (VYR_ListNode *n = VYR_ListFirst(session->guests); n; n = n->next) {
		auto *g = static_cast<HostGuest *>(n->value);
		if (g->record.id != guest_id) continue;
		// Every list entry with the id is marked, not just the first. The guest is only flagged
		// with the kick status here, and its status is what the rest of the host reads.
		g->status.store(TOVRIN_WRN_KICKED);
		result = TOVRIN_OK;
	}
	return result;
}

int32_t set_permissions(HostSession *session, uint32_t guest_id, const TovrinPermissions *perms)
{
	int32_t result = TOVRIN_HOST_GUEST_NOT_FOUND;
	{
		HostLocks locks(session);
		for (VYR_ListNode *n = VYR_ListFirst(session->guests); n; n = n->next) {
			auto *g = static_cast<HostGuest *>(n->value);
			// Only guests still running, with status 0, are changed; a kicked or stopping guest
			// keeps its permissions.
			if (g->record.id != guest_id || g->status.load() != 0) continue;
			memcpy(&g->record.perms, perms, sizeof g->record.perms);
			result = TOVRIN_OK;
		}
	}
	// host_send_conn_update takes the same three mutexes, so it runs only after this scope has
	// released them.
	if (result == TOVRIN_OK) host_send_conn_update(session);
	return result;
}

// The same table is used by TovrinHostStart and by TovrinHostSetConfig when signalling restarts
// with a new session ID; the session is the opaque pointer for every callback.
SignalCallbacks signal_callbacks(HostSession *session)
{
	SignalCallbacks callbacks{};
	callbacks.connected = on_connected;
	callbacks.error = on_error;
	callbacks.offer = on_offer;
	callbacks.offer_cancel = on_offer_cancel;
	callbacks.candidate = on_candidate;
	callbacks.sdk = on_sdk;
	callbacks.opaque = session;
	return callbacks;
}

} // namespace

HostSession *host_session_create(Tovrin *tovrin, int32_t mode, const TovrinHostConfig *cfg)
{
	auto *session = new HostSession();
	session->tovrin = tovrin;
	session->mode = mode;
	// The tuning is copied at creation, so a later host_set_tuning affects only the next session.
	session->tuning = tovrin->host_tuning ? *tovrin->host_tuning : HostTuning{};
	if (cfg)
		session->pending = *cfg;
	else
		host_config_default(&session->pending);
	// Pending and active start out equal; TovrinHostSetConfig changes only pending.
	session->active = session->pending;
	host_options_default(&session->pending_options, tovrin->settings.frame_flip);
	session->active_options = session->pending_options;
	for (VYR_Mutex *&m : session->mutex)
		m = VYR_MutexCreate();
	session->offers_mutex = VYR_MutexCreate();
	session->guests = VYR_ListCreate();
	// The input queue holds kHostInputSlots fixed-size TovrinHostInput records.
	session->input = VYR_QueueCreate(kHostInputSlots, sizeof(TovrinHostInput));
	for (HostStream &s : session->streams) {
		s.mutex = VYR_MutexCreate();
		// Each stream gets a kCursorImageMax (512 KiB) cursor image buffer for its whole life.
		s.cursor_image = static_cast<uint8_t *>(VYR_Alloc(1, kCursorImageMax));
	}
	return session;
}

void host_session_destroy(HostSession *session)
{
	// Offers still in the table belong to the session and are freed here; the slot is cleared
	// after each.
	for (HostOffer *&o : session->offers) {
		VYR_Free(o);
		o = nullptr;
	}
	VYR_ListDestroy(&session->guests, nullptr);
	VYR_QueueDestroy(&session->input);
	for (HostStream &s : session->streams) {
		VYR_Free(s.cursor_image);
		VYR_MutexDestroy(&s.mutex);
	}
	VYR_MutexDestroy(&session->offers_mutex);
	for (VYR_Mutex *&m : session->mutex)
		VYR_MutexDestroy(&m);
	delete session;
}

namespace
{

void status_set_running(Tovrin *tovrin, uint8_t running, uint8_t refused)
{
	// Both flags are written under one lock, so TovrinHostGetStatus never sees a mix of old and
	// new values.
	vyr::LockGuard lock(tovrin->host_status_mutex);
	tovrin->host_status.running = running;
	tovrin->host_status.sessionRefused = refused;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Shared with the other host modules.

void host_options_default(HostOptions *o, uint8_t frame_flip)
{
	*o = {0, 60, 100, 768, 100, 31, 5, 51, 2, 0, 1, 1, 10, 128, 1000, frame_flip};
}

// Zeroed first; the few fields set after that differ from 0.
void host_config_default(TovrinHostConfig *cfg)
{
	memset(cfg, 0, sizeof *cfg);
	for (TovrinHostVideoConfig &v : cfg->video) {
		v.encoderMaxBitrate = 10;
		copy_text(v.output, sizeof v.output, "none");
	}
	cfg->gamepadType = 1;
	cfg->adminMute = 1;
	cfg->maxGuests = 20;
}

bool host_store_config(Tovrin *tovrin, const TovrinHostConfig *cfg)
{
	TovrinHostConfig value;
	if (cfg)
		value = *cfg;
	else
		host_config_default(&value);
	// Forcing the last byte to NUL keeps the strlen and the copy below within the arrays even when
	// the caller filled them completely.
	value.name[sizeof value.name - 1] = '\0';
	value.secret[sizeof value.secret - 1] = '\0';
	if (value.name[0] == '\0') copy_text(value.name, sizeof value.name, VYR_Hostname());
	// A secret shorter than 8 characters is wiped to all zeros rather than kept: "abc123" has
	// strlen 6, so the whole field becomes 0.
	if (strlen(value.secret) < 8) memset(value.secret, 0, sizeof value.secret);
	vyr::LockGuard lock(tovrin->host_status_mutex);
	// The whole structure is compared byte for byte, so any field change, including unused ones,
	// counts as a change and makes callers send a conn_update.
	bool changed = memcmp(&tovrin->host_status.cfg, &value, sizeof value) != 0;
	tovrin->host_status.cfg = value;
	return changed;
}

void host_queue_event(Tovrin *tovrin, int32_t type, const TovrinGuest *guest, int32_t value, uint32_t key)
{
	// A full queue returns no buffer and the event is dropped without an error.
	auto *event = static_cast<TovrinHostEvent *>(VYR_QueueAcquireBuffer(tovrin->host_events));
	if (!event) return;
	// Zeroing means an event without a guest carries an all-zero guest record.
	memset(event, 0, sizeof *event);
	event->type = type;
	if (guest) event->guest = *guest;
	event->value = value;
	event->key = key;
	VYR_QueuePush(tovrin->host_events, sizeof *event);
}

void host_store_guest_count(HostSession *session)
{
	vyr::LockGuard lock(session->tovrin->host_status_mutex);
	// Copies the atomic count into the status under its mutex for TovrinHostGetStatus.
	session->tovrin->host_status.numGuests = static_cast<uint32_t>(session->guest_count.load());
}

void host_send_conn_update(HostSession *session)
{
	SignalConnGuest guests[kHostSlots];
	uint32_t count = 0;
	{
		HostLocks locks(session);
		// At most kHostSlots guests are reported; only running guests, with status 0, are listed
		// and counted as players.
		for (VYR_ListNode *n = VYR_ListFirst(session->guests); n && count < kHostSlots; n = n->next) {
			auto *g = static_cast<HostGuest *>(n->value);
			if (g->status.load() != 0) continue;
			guests[count++] = {g->record.id, g->record.userID, g->record.perms.gamepad,
			                   g->record.perms.keyboard, g->record.perms.mouse};
		}
	}
	// The configuration comes from the instance status, not from the session's pending copy, and
	// is copied under a lock taken after the three session mutexes are released.
	TovrinHostConfig cfg;
	{
		vyr::LockGuard lock(session->tovrin->host_status_mutex);
		cfg = session->tovrin->host_status.cfg;
	}
	SignalConnUpdate update{};
	update.mode = session->mode;
	update.name = cfg.name;
	update.desc = cfg.desc;
	update.game_id = cfg.gameID;
	update.secret = cfg.secret;
	update.max_players = cfg.maxGuests;
	update.players = static_cast<int32_t>(count);
	update.is_public = cfg.publicGame != 0;
	update.guests = guests;
	update.guest_count = count;
	send_signal(session, signal_build_conn_update(&update));
}

void host_instance_init(Tovrin *tovrin)
{
	tovrin->host_status_mutex = VYR_MutexCreate();
}

void host_instance_destroy(Tovrin *tovrin)
{
	VYR_MutexDestroy(&tovrin->host_status_mutex);
	// The tuning belongs to the instance and outlives any session, so it is freed only here.
	delete tovrin->host_tuning;
	tovrin->host_tuning = nullptr;
}

void host_set_tuning(Tovrin *tovrin, const HostTuning *tuning)
{
	// The write lock keeps this from running while TovrinHostStart copies the tuning into a new
	// session.
	vyr::WriteLock lock(tovrin->host_lock);
	delete tovrin->host_tuning;
	// A deep copy; null brings back the HostTuning defaults for the next session.
	tovrin->host_tuning = tuning ? new HostTuning(*tuning) : nullptr;
}

} // namespace tovrin

using namespace tovrin;

extern "C" TovrinStatus TovrinHostStart(Tovrin *tovrin, int32_t mode, const TovrinHostConfig *cfg,
                                        const char *sessionID)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	if (mode == TOVRIN_HOST_MODE_DESKTOP) return TOVRIN_UNSUPPORTED;
	{
		vyr::WriteLock lock(tovrin->host_lock);
		// host_reserved stops a second start from running while this one waits for the old threads
		// without the lock.
		if (tovrin->host || tovrin->host_reserved) return TOVRIN_BUSY;
		tovrin->host_reserved = 1;
	}
	// The previous session's signalling and NAT threads are joined without the lock.
	signal_stop_and_join(tovrin->signal[kRoleHost]);
	nat_stop_and_join(tovrin->nat[kRoleHost]);

	vyr::WriteLock lock(tovrin->host_lock);
	tovrin->host_reserved = 0;
	// Checked again because the lock was dropped during the joins.
	if (tovrin->host) return TOVRIN_BUSY;
	// Events left from an earlier session are discarded so the application sees only this
	// session's events.
	VYR_QueueFlush(tovrin->host_events, nullptr);
	host_store_config(tovrin, cfg);
	HostSession *session = host_session_create(tovrin, mode, cfg);
	if (mode == kModeKeyboardGamepad)
		sdk_log(kLogDebug, "ViGEm failed to initialize, no gamepad support");
	host_media_start(session);
	host_video_start(session);
	tovrin->host_mode = mode;
	status_set_running(tovrin, 1, 0);
	// Published before signalling and NAT start, so any API call that follows finds the session.
	tovrin->host = session;

	const SignalCallbacks callbacks = signal_callbacks(session);
	signal_start(tovrin->signal[kRoleHost], sessionID ? sessionID : "", &callbacks);
	const NatCallbacks nat_callbacks = {on_send_candidate, on_success, on_failure};
	nat_start(tovrin->nat[kRoleHost], &nat_callbacks, session);
	return TOVRIN_OK;
}

extern "C" void TovrinHostStop(Tovrin *tovrin)
{
	if (!tovrin) return;
	vyr::WriteLock lock(tovrin->host_lock);
	HostSession *session = tovrin->host;
	if (!session) return;
	// Both modules are told to stop before either is joined, so the two can wind down at the same
	// time.
	signal_stop(tovrin->signal[kRoleHost]);
	nat_stop(tovrin->nat[kRoleHost]);
	tovrin->host_mode = 0;
	// Reports not running and sets sessionRefused to 1 for the stopped session.
	status_set_running(tovrin, 0, 1);
	// No callback runs after these return; the callbacks take no host lock, so this cannot wait
	// on itself.
	signal_stop_and_join(tovrin->signal[kRoleHost]);
	nat_stop_and_join(tovrin->nat[kRoleHost]);

	session->stop.store(true);
	{
		HostLocks locks(session);
		for (VYR_ListNode *n = VYR_ListFirst(session->guests); n; n = n->next) {
			auto *g = static_cast<HostGuest *>(n->value);
			g->enabled[0] = false;
			int32_t running = 0;
			// Only guests still running take the HOST_STOPPED status; a guest already kicked or
			// ended keeps its own status.
			g->status.compare_exchange_strong(running, TOVRIN_WRN_HOST_STOPPED);
		}
		session->streams[0].viewers.store(0);
	}
	// Every slot's thread is destroyed and the slot freed, whatever state it was in.
	for (HostSlot &slot : session->slots) {
		VYR_ThreadDestroy(&slot.thread);
		slot.state.store(0);
	}
	host_media_stop(session);
	host_video_stop(session);
	// Cleared before the session is destroyed; everything else that reads tovrin->host does so
	// under the host lock held here.
	tovrin->host = nullptr;
	host_session_destroy(session);
}

extern "C" void TovrinHostGetStatus(Tovrin *tovrin, TovrinHostStatus *status)
{
	if (!tovrin || !status) return;
	vyr::LockGuard lock(tovrin->host_status_mutex);
	*status = tovrin->host_status;
}

extern "C" TovrinStatus TovrinHostSetConfig(Tovrin *tovrin, const TovrinHostConfig *cfg,
                                            const char *sessionID)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	// Stored in the status before the host lock is taken, so the status changes even when no
	// session runs and TOVRIN_NOT_RUNNING is returned.
	bool changed = host_store_config(tovrin, cfg);
	vyr::ReadLock lock(tovrin->host_lock);
	HostSession *session = tovrin->host;
	if (!session) return TOVRIN_NOT_RUNNING;
	{
		HostLocks locks(session);
		if (cfg)
			session->pending = *cfg;
		else
			host_config_default(&session->pending);
	}
	if (sessionID) {
		char current[kSessionIDBytes];
		signal_session_id(tovrin->signal[kRoleHost], current, sizeof current);
		// A different session ID restarts signalling and returns without an explicit update;
		// on_connected sends one each time signalling connects.
		if (strcmp(current, sessionID) != 0) {
			const SignalCallbacks callbacks = signal_callbacks(session);
			signal_start(tovrin->signal[kRoleHost], sessionID, &callbacks);
			return TOVRIN_OK;
		}
	}
	if (changed) host_send_conn_update(session);
	return TOVRIN_OK;
}

extern "C" bool TovrinHostPollEvents(Tovrin *tovrin, uint32_t waitMs, TovrinHostEvent *event)
{
	// No host lock is taken: the event queue belongs to the instance and can be read between
	// sessions.
	if (!tovrin) return false;
	void *buffer = nullptr;
	uint32_t size = 0;
	if (!VYR_QueuePop(tovrin->host_events, static_cast<int32_t>(waitMs), &buffer, &size)) return false;
	// With a null event the popped event is still consumed and dropped.
	if (event) memcpy(event, buffer, sizeof *event);
	VYR_QueueReleaseBuffer(tovrin->host_events);
	return true;
}

extern "C" bool TovrinHostPollInput(Tovrin *tovrin, uint32_t waitMs, TovrinGuest *guest, TovrinMessage *msg)
{
	if (!tovrin) return false;
	// The read lock is held through the wait of up to waitMs, so TovrinHostStop cannot destroy the
	// queue while this call waits.
	vyr::ReadLock lock(tovrin->host_lock);
	HostSession *session = tovrin->host;
	if (!session) return false;
	void *buffer = nullptr;
	uint32_t size = 0;
	if (!VYR_QueuePop(session->input, static_cast<int32_t>(waitMs), &buffer, &size)) return false;
	const auto *input = static_cast<const TovrinHostInput *>(buffer);
	if (msg) *msg = input->msg;
	if (guest) *guest = input->guest;
	VYR_QueueReleaseBuffer(session->input);
	return true;
}

extern "C" TovrinStatus TovrinHostAllowGuest(Tovrin *tovrin, uint32_t guestID, bool allow)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	vyr::ReadLock lock(tovrin->host_lock);
	if (!tovrin->host) return TOVRIN_NOT_RUNNING;
	return static_cast<TovrinStatus>(allow_guest(tovrin->host, guestID, allow));
}

extern "C" TovrinStatus TovrinHostKickGuest(Tovrin *tovrin, uint32_t guestID)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	vyr::ReadLock lock(tovrin->host_lock);
	if (!tovrin->host) return TOVRIN_NOT_RUNNING;
	return static_cast<TovrinStatus>(kick_guest(tovrin->host, guestID));
}

extern "C" TovrinStatus TovrinHostSetPermissions(Tovrin *tovrin, uint32_t guestID,
                                                 const TovrinPermissions *perms)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	vyr::ReadLock lock(tovrin->host_lock);
	if (!tovrin->host) return TOVRIN_NOT_RUNNING;
	if (!perms) return TOVRIN_HOST_GUEST_NOT_FOUND;
	return static_cast<TovrinStatus>(set_permissions(tovrin->host, guestID, perms));
}

extern "C" uint32_t TovrinHostGetGuests(Tovrin *tovrin, uint32_t filter, TovrinGuest **guests)
{
	// Cleared first, so callers always get either null or an array from VYR_Alloc, which the
	// caller must free.
	if (guests) *guests = nullptr;
	if (!tovrin) return 0;
	vyr::ReadLock lock(tovrin->host_lock);
	HostSession *session = tovrin->host;
	if (!session) return 0;
	TovrinGuest found[kHostSlots + kHostMaxOffers];
	uint32_t count = 0;
	if (filter & TOVRIN_GUEST_CONNECTED) {
		if (!guests) {
			// Without an output array, connected guests are counted from guest_count instead of
			// walking the list.
			count += static_cast<uint32_t>(session->guest_count.load());
		} else {
			HostLocks locks(session);
			for (VYR_ListNode *n = VYR_ListFirst(session->guests); n && count < kHostSlots;
			     n = n->next) {
				auto *g = static_cast<HostGuest *>(n->value);
				if (g->status.load() == 0) found[count++] = g->record;
			}
		}
	}
	if (filter & TOVRIN_GUEST_WAITING) {
		vyr::LockGuard offers(session->offers_mutex);
		// Every offer in the table is listed, approved ones included, since an offer stays there
		// until its path search ends.
		for (HostOffer *o : session->offers)
			if (o) found[count++] = o->record;
	}
	if (guests && count > 0) {
		*guests = static_cast<TovrinGuest *>(VYR_Alloc(count, sizeof(TovrinGuest)));
		memcpy(*guests, found, count * sizeof(TovrinGuest));
	}
	return count;
}

extern "C" TovrinStatus TovrinHostSendUserData(Tovrin *tovrin, uint32_t guestID, uint32_t id,
                                               const char *text)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	vyr::ReadLock lock(tovrin->host_lock);
	HostSession *session = tovrin->host;
	if (!session) return TOVRIN_NOT_RUNNING;
	if (!text) text = "";
	// The size counts the terminating NUL, so an empty or null text sends 1 byte.
	const uint32_t size = static_cast<uint32_t>(strlen(text)) + 1;
	HostLocks locks(session);
	for (VYR_ListNode *n = VYR_ListFirst(session->guests); n; n = n->next) {
		auto *g = static_cast<HostGuest *>(n->value);
		if (g->record.id != guestID || g->status.load() != 0) continue;
		// Only the first running guest with that id receives the data, and its send status is
		// returned.
		return static_cast<TovrinStatus>(
		        host_send_control(g->transport, size, id, 0, kMsgUserData, text, size));
	}
	return TOVRIN_HOST_GUEST_NOT_FOUND;
}

extern "C" TovrinStatus TovrinHostSubmitRumble(Tovrin *tovrin, uint32_t guestID, uint32_t gamepadID,
                                               uint32_t motorLow, uint32_t motorHigh)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	vyr::ReadLock lock(tovrin->host_lock);
	HostSession *session = tovrin->host;
	if (!session) return TOVRIN_NOT_RUNNING;
	// Only the third session mutex is taken. This is allowed because the lock order only requires
	// that it come after the first two when all are held.
	vyr::LockGuard third(session->mutex[2]);
	for (VYR_ListNode *n = VYR_ListFirst(session->guests); n; n = n->next) {
		auto *g = static_cast<HostGuest *>(n->value);
		if (g->record.id != guestID || g->status.load() != 0) continue;
		int32_t r =
		        host_send_control(g->transport, gamepadID, motorLow, motorHigh & 0xFF, kMsgRumble);
		// A send failure other than NO_DATA becomes the guest's status, so that guest stops
		// counting as running. The call returns TOVRIN_OK whether or not any guest matched.
		if (r != TOVRIN_OK && r != TOVRIN_NO_DATA) g->status.store(r);
	}
	return TOVRIN_OK;
}
