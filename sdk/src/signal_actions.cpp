// Signalling actions: builders of the outgoing JSON texts and the dispatcher of incoming ones.
#include "log.h"
#include "signal_internal.h"
#include "signalling.h"

#include <atomic>
#include <cstring>
#include <vyr/json.h>
#include <vyr/memory.h>

namespace tovrin
{
namespace
{

// Name and tag under which dispatch problems are logged.
constexpr const char *kDispatch = "signal_event_dispatch";
constexpr int32_t kDispatchTag = 117;

// Process-wide guest numbering shared by all contexts; the first offer delivered gets 1.
std::atomic<uint32_t> g_guest_ids{0};

// ---- building ----------------------------------------------------------------------------

VYR_JSON *envelope(const char *action, VYR_JSON **payload)
{
	// Builds the common frame {version, action, payload}; the payload stays owned by root and the
	// caller fills it through the out pointer.
	VYR_JSON *root = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(root, "version", VYR_JSONCreateInt(kSignalVersion));
	VYR_JSONObjSetItem(root, "action", VYR_JSONCreateString(action));
	*payload = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(root, "payload", *payload);
	return root;
}

char *finish(VYR_JSON *root)
{
	// Serialising and then destroying the root frees the whole tree, payload and data included;
	// the returned text is released with VYR_Free, as dispatch_offer does.
	char *text = VYR_JSONSerialize(root);
	VYR_JSONDestroy(&root);
	return text;
}

void set_text(VYR_JSON *object, const char *key, const char *text)
{
	// A null text is written as an empty string, so the key is always present.
	VYR_JSONObjSetItem(object, key, VYR_JSONCreateString(text ? text : ""));
}

void set_int(VYR_JSON *object, const char *key, int32_t value)
{
	VYR_JSONObjSetItem(object, key, VYR_JSONCreateInt(value));
}

void set_bool(VYR_JSON *object, const char *key, bool value)
{
	VYR_JSONObjSetItem(object, key, VYR_JSONCreateBool(value ? 1 : 0));
}

VYR_JSON *versions_json(const PeerVersions *versions)
{
	// ver_data is left out here; each builder writes it beside this object in data.
	VYR_JSON *object = VYR_JSONCreateObject();
	set_int(object, "p2p", versions->p2p);
	set_int(object, "dru", versions->dru);
	set_int(object, "init", versions->init);
	set_int(object, "video", versions->video);
	set_int(object, "audio", versions->audio);
	set_int(object, "control", versions->control);
	return object;
}

VYR_JSON *creds_json(const PeerCredentials *creds)
{
	VYR_JSON *object = VYR_JSONCreateObject();
	set_text(object, "ice_ufrag", creds->ice_ufrag);
	set_text(object, "ice_pwd", creds->ice_pwd);
	set_text(object, "fingerprint", creds->fingerprint);
	return object;
}

VYR_JSON *address(const char *to, const char *attempt_id, VYR_JSON *payload)
{
	// Fills the recipient and attempt fields and returns the payload so calls can chain.
	set_text(payload, "to", to);
	set_text(payload, "attempt_id", attempt_id);
	return payload;
}

// ---- reading -------------------------------------------------------------------------------

// Typed field readers: false when the field is missing or of another type.
struct Reader {
	const VYR_JSON *object;
	// Each read clears ok on failure but the rest still run, so a caller checks ok once after all
	// its reads.
	bool ok = true;

	void text(const char *key, char *out, size_t out_size)
	{
		if (!VYR_JSONGetString(VYR_JSONObjGetItem(object, key), out, out_size)) ok = false;
	}
	void integer(const char *key, int32_t *out)
	{
		if (!VYR_JSONGetInt(VYR_JSONObjGetItem(object, key), out)) ok = false;
	}
	void unsigned_integer(const char *key, uint32_t *out)
	{
		int32_t value = 0;
		// Goes through integer, so a missing or mistyped field fails the same way; the signed
		// value is reinterpreted, a JSON -1 giving 4294967295.
		integer(key, &value);
		*out = static_cast<uint32_t>(value);
	}
	void flag(const char *key, uint8_t *out)
	{
		uint8_t value = 0;
		// A failed read still writes 0, and any nonzero value becomes 1.
		if (!VYR_JSONGetBool(VYR_JSONObjGetItem(object, key), &value)) ok = false;
		*out = value ? 1 : 0;
	}
};

// Objects are the only values whose members have keys; every object read here must have members.
bool is_object(const VYR_JSON *item)
{
	// An item counts as an object only if it has a first key: null, scalars and an empty {} all
	// fail.
	return item && VYR_JSONObjGetKey(item, 0) != nullptr;
}

bool read_versions(const VYR_JSON *data, PeerVersions *versions)
{
	// ver_data is not read here; callers set it themselves before or after.
	const VYR_JSON *item = VYR_JSONObjGetItem(data, "versions");
	if (!is_object(item)) return false;
	Reader r{item};
	r.integer("p2p", &versions->p2p);
	r.integer("dru", &versions->dru);
	r.integer("init", &versions->init);
	r.integer("video", &versions->video);
	r.integer("audio", &versions->audio);
	r.integer("control", &versions->control);
	return r.ok;
}

bool read_creds(const VYR_JSON *data, PeerCredentials *creds)
{
	const VYR_JSON *item = VYR_JSONObjGetItem(data, "creds");
	if (!is_object(item)) return false;
	Reader r{item};
	r.text("ice_ufrag", creds->ice_ufrag, sizeof(creds->ice_ufrag));
	r.text("ice_pwd", creds->ice_pwd, sizeof(creds->ice_pwd));
	r.text("fingerprint", creds->fingerprint, sizeof(creds->fingerprint));
	return r.ok;
}

int32_t bad_message()
{
	// Both problem handlers log and return 0, so the message is dropped while the connection keeps
	// running.
	sdk_log_status(kDispatch, kDispatchTag, TOVRIN_BAD_MESSAGE);
	return 0;
}

int32_t peer_too_new()
{
	sdk_log_status(kDispatch, kDispatchTag, TOVRIN_PEER_VERSION);
	return 0;
}

int32_t dispatch_offer(SignalContext *ctx, const VYR_JSON *payload)
{
	// Freed at the end on every path, so the offer callback must copy whatever it keeps beyond its
	// own return.
	auto *offer = static_cast<SignalOffer *>(VYR_Alloc(1, sizeof(SignalOffer)));
	Reader p{payload};
	p.text("from", offer->from, sizeof(offer->from));
	const VYR_JSON *data = VYR_JSONObjGetItem(payload, "data");
	p.text("attempt_id", offer->attempt_id, sizeof(offer->attempt_id));
	p.flag("is_owner", &offer->is_owner);
	p.flag("skip_approval", &offer->skip_approval);
	const VYR_JSON *perms = VYR_JSONObjGetItem(payload, "permissions");
	const VYR_JSON *user = VYR_JSONObjGetItem(payload, "user");
	// Permission and user fields are read even when those objects are missing; every failure is
	// collected and judged together below.
	Reader pr{perms};
	pr.flag("gamepad", &offer->gamepad);
	pr.flag("keyboard", &offer->keyboard);
	pr.flag("mouse", &offer->mouse);
	Reader u{user};
	u.text("name", offer->user_name, sizeof(offer->user_name));
	u.unsigned_integer("id", &offer->user_id);
	// external_id is optional; a wrong type counts as absent
	if (!VYR_JSONGetString(VYR_JSONObjGetItem(user, "external_id"), offer->external_id,
	                       sizeof(offer->external_id)))
		memset(offer->external_id, 0, sizeof(offer->external_id));
	Reader d{data};
	d.integer("ver_data", &offer->ver_data);
	int32_t result = 0;
	// One place decides malformation: any failed read or any of the three sub-objects missing or
	// empty.
	if (!p.ok || !pr.ok || !u.ok || !d.ok || !is_object(data) || !is_object(perms) || !is_object(user)) {
		result = bad_message();
	} else if (offer->ver_data > kSignalDataVersion) {
		PeerVersions none{};
		none.ver_data = kSignalDataVersion;
		char *answer = signal_build_answer(offer->from, offer->attempt_id, false, &none, nullptr);
		signal_send(ctx, answer);
		VYR_Free(answer);
		result = peer_too_new();
	} else {
		// Copied first because read_versions fills every version except ver_data.
		offer->versions.ver_data = offer->ver_data;
		bool ok = read_versions(data, &offer->versions) && read_creds(data, &offer->creds);
		d.integer("mode", &offer->mode);
		// mode is read after the earlier d.ok check, so d.ok is checked again here.
		if (!ok || !d.ok) {
			result = bad_message();
		} else {
			SignalCallbacks callbacks = signal_callbacks(ctx);
			if (callbacks.offer) {
				// A guest id is taken only when an offer callback is installed, so numbers are not
				// used up by ignored offers.
				offer->guest_id = g_guest_ids.fetch_add(1) + 1;
				callbacks.offer(offer, callbacks.opaque);
			}
		}
	}
	VYR_Free(offer);
	return result;
}

int32_t dispatch_offer_cancel(SignalContext *ctx, const VYR_JSON *payload)
{
	SignalCancel cancel{};
	Reader p{payload};
	p.text("from", cancel.from, sizeof(cancel.from));
	p.text("attempt_id", cancel.attempt_id, sizeof(cancel.attempt_id));
	// Both fields are required; a cancel lacking either is dropped without calling back.
	if (!p.ok) return bad_message();
	SignalCallbacks callbacks = signal_callbacks(ctx);
	if (callbacks.offer_cancel) callbacks.offer_cancel(&cancel, callbacks.opaque);
	return 0;
}

int32_t dispatch_answer(SignalContext *ctx, const VYR_JSON *payload)
{
	auto *answer = static_cast<SignalAnswer *>(VYR_Alloc(1, sizeof(SignalAnswer)));
	Reader p{payload};
	p.text("from", answer->from, sizeof(answer->from));
	const VYR_JSON *data = VYR_JSONObjGetItem(payload, "data");
	p.text("attempt_id", answer->attempt_id, sizeof(answer->attempt_id));
	p.flag("approved", &answer->approved);
	Reader d{data};
	d.integer("ver_data", &answer->versions.ver_data);
	int32_t result = 0;
	if (!p.ok || !d.ok || !is_object(data)) {
		result = bad_message();
	} else if (answer->versions.ver_data > kSignalDataVersion) {
		// Unlike an offer, a too-new answer gets no reply; it is only logged.
		result = peer_too_new();
	} else if (!read_versions(data, &answer->versions) ||
	           (answer->approved && !read_creds(data, &answer->creds))) {
		result = bad_message();
	} else {
		SignalCallbacks callbacks = signal_callbacks(ctx);
		if (callbacks.answer) callbacks.answer(answer, callbacks.opaque);
	}
	VYR_Free(answer);
	return result;
}

int32_t dispatch_candex(SignalContext *ctx, const VYR_JSON *payload)
{
	PeerCandidate candidate{};
	Reader p{payload};
	// On the way in, from holds the sender's peer id.
	p.text("from", candidate.from, sizeof(candidate.from));
	const VYR_JSON *data = VYR_JSONObjGetItem(payload, "data");
	p.text("attempt_id", candidate.attempt_id, sizeof(candidate.attempt_id));
	Reader d{data};
	int32_t ver_data = 0;
	d.integer("ver_data", &ver_data);
	if (!p.ok || !d.ok || !is_object(data)) return bad_message();
	// The version is checked before the remaining fields, whose layout a newer version may change.
	if (ver_data > kSignalDataVersion) return peer_too_new();
	d.text("ip", candidate.ip, sizeof(candidate.ip));
	d.integer("port", &candidate.port);
	d.flag("lan", &candidate.lan);
	d.flag("from_stun", &candidate.from_stun);
	d.flag("sync", &candidate.sync);
	if (!d.ok) return bad_message();
	SignalCallbacks callbacks = signal_callbacks(ctx);
	if (callbacks.candidate) callbacks.candidate(&candidate, callbacks.opaque);
	return 0;
}

int32_t dispatch_close(const VYR_JSON *payload)
{
	char reason[64] = {};
	Reader p{payload};
	p.text("reason", reason, sizeof(reason));
	if (!p.ok) return bad_message();
	// Returns a nonzero status, which ends the current connection cycle instead of being dropped
	// like other messages.
	return signal_close_status(reason);
}

} // namespace

int32_t signal_close_status(const char *reason)
{
	if (strcmp(reason, "HOST_NOT_FOUND") == 0) return TOVRIN_WRN_HOST_NOT_FOUND;
	if (strcmp(reason, "USER_UNCONFIRMED") == 0) return TOVRIN_WRN_USER_UNCONFIRMED;
	if (strcmp(reason, "NO_PERMISSION") == 0) return TOVRIN_WRN_NO_PERMISSION;
	if (strcmp(reason, "INVALID_MSG") == 0) return TOVRIN_SIGNAL_INVALID_MSG;
	// Any unknown or empty reason maps to the generic closed status.
	return TOVRIN_SIGNAL_CLOSED;
}

bool signal_is_access_link(const char *text)
{
	static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
	// An access link is exactly 27 characters, each one of the 62 letters and digits; null,
	// shorter or longer texts are not.
	if (!text || strlen(text) != 27) return false;
	for (const char *p = text; *p; p++)
		if (!strchr(kAlphabet, *p)) return false;
	return true;
}

char *signal_build_offer(const char *to, const char *attempt_id, const char *secret_text,
                         const PeerVersions *versions, const PeerCredentials *creds, int32_t mode)
{
	VYR_JSON *payload = nullptr;
	VYR_JSON *root = envelope("offer", &payload);
	address(to, attempt_id, payload);
	// The text goes into exactly one of the two fields and the other is sent empty.
	bool link = signal_is_access_link(secret_text);
	set_text(payload, "secret", link ? "" : secret_text);
	set_text(payload, "access_link_id", link ? secret_text : "");
	VYR_JSON *data = VYR_JSONCreateObject();
	set_int(data, "ver_data", versions->ver_data);
	VYR_JSONObjSetItem(data, "versions", versions_json(versions));
	VYR_JSONObjSetItem(data, "creds", creds_json(creds));
	set_int(data, "mode", mode);
	VYR_JSONObjSetItem(payload, "data", data);
	return finish(root);
}

char *signal_build_answer(const char *to, const char *attempt_id, bool approved, const PeerVersions *versions,
                          const PeerCredentials *creds)
{
	VYR_JSON *payload = nullptr;
	VYR_JSON *root = envelope("answer", &payload);
	address(to, attempt_id, payload);
	set_bool(payload, "approved", approved);
	VYR_JSON *data = VYR_JSONCreateObject();
	set_int(data, "ver_data", versions->ver_data);
	VYR_JSONObjSetItem(data, "versions", versions_json(versions));
	if (approved && creds) VYR_JSONObjSetItem(data, "creds", creds_json(creds));
	VYR_JSONObjSetItem(payload, "data", data);
	return finish(root);
}

char *signal_build_candex(const char *to, const char *attempt_id, int32_t ver_data, const char *ip,
                          int32_t port, bool lan, bool from_stun, bool sync)
{
	VYR_JSON *payload = nullptr;
	VYR_JSON *root = envelope("candex", &payload);
	address(to, attempt_id, payload);
	VYR_JSON *data = VYR_JSONCreateObject();
	set_int(data, "ver_data", ver_data);
	set_text(data, "ip", ip);
	set_int(data, "port", port);
	set_bool(data, "lan", lan);
	set_bool(data, "from_stun", from_stun);
	set_bool(data, "sync", sync);
	VYR_JSONObjSetItem(payload, "data", data);
	return finish(root);
}

char *signal_build_offer_cancel(const char *to, const char *attempt_id)
{
	VYR_JSON *payload = nullptr;
	VYR_JSON *root = envelope("offer_cancel", &payload);
	address(to, attempt_id, payload);
	return finish(root);
}

char *signal_build_conn_update(const SignalConnUpdate *update)
{
	VYR_JSON *payload = nullptr;
	VYR_JSON *root = envelope("conn_update", &payload);
	// Any mode other than desktop is sent as "game".
	set_text(payload, "mode", update->mode == TOVRIN_HOST_MODE_DESKTOP ? "desktop" : "game");
	set_text(payload, "name", update->name);
	set_text(payload, "desc", update->desc);
	set_text(payload, "game_id", update->game_id);
	set_text(payload, "secret", update->secret);
	set_int(payload, "max_players", update->max_players);
	set_int(payload, "players", update->players);
	set_bool(payload, "public", update->is_public);
	VYR_JSON *guests = VYR_JSONCreateArray();
	for (uint32_t i = 0; i < update->guest_count; i++) {
		const SignalConnGuest &g = update->guests[i];
		VYR_JSON *guest = VYR_JSONCreateObject();
		// Unsigned ids are cast to the signed JSON integer, so values above INT32_MAX are sent
		// negative.
		set_int(guest, "guest_id", static_cast<int32_t>(g.guest_id));
		set_int(guest, "user_id", static_cast<int32_t>(g.user_id));
		set_bool(guest, "gamepad", g.gamepad);
		set_bool(guest, "keyboard", g.keyboard);
		set_bool(guest, "mouse", g.mouse);
		VYR_JSONArrayAppendItem(guests, guest);
	}
	VYR_JSONObjSetItem(payload, "guests", guests);
	return finish(root);
}

int32_t signal_event_dispatch(SignalContext *ctx, const char *text)
{
	VYR_JSON *root = VYR_JSONParse(text);
	// Unparsable text and an empty object are both dropped as bad messages.
	if (!is_object(root)) {
		VYR_JSONDestroy(&root);
		return bad_message();
	}
	char action[64] = {};
	int32_t version = 0;
	bool has_action = VYR_JSONGetString(VYR_JSONObjGetItem(root, "action"), action, sizeof(action));
	bool has_version = VYR_JSONGetInt(VYR_JSONObjGetItem(root, "version"), &version);
	const VYR_JSON *payload = VYR_JSONObjGetItem(root, "payload");
	int32_t result = 0;

	if (!has_action) {
		result = bad_message();
	} else if (strcmp(action, "sdk") == 0) {
		// A well-formed message is logged and its payload handed to the role's handler (the
		// host's kicks and permissions come this way); a malformed one reaches the handler
		// with no value, which it ignores.
		SignalCallbacks callbacks = signal_callbacks(ctx);
		// sdk messages bypass the version gate below: a well-formed one goes to the handler with
		// its payload, anything else with null.
		if (has_version && version == kSignalVersion && is_object(payload)) {
			sdk_log_status(kDispatch, kDispatchTag, 1);
			if (callbacks.sdk) callbacks.sdk(payload, callbacks.opaque);
		} else if (callbacks.sdk) {
			callbacks.sdk(nullptr, callbacks.opaque);
		}
	} else if (!has_version || version != kSignalVersion) {
		// A higher version is reported as a too-new peer; a missing or lower one as a bad message.
		result = has_version && version > kSignalVersion ? peer_too_new() : bad_message();
	} else if (!is_object(payload)) {
		result = bad_message();
	} else if (strcmp(action, "offer_relay") == 0) {
		result = dispatch_offer(ctx, payload);
	} else if (strcmp(action, "offer_cancel_relay") == 0) {
		result = dispatch_offer_cancel(ctx, payload);
	} else if (strcmp(action, "answer_relay") == 0) {
		result = dispatch_answer(ctx, payload);
	} else if (strcmp(action, "candex_relay") == 0) {
		result = dispatch_candex(ctx, payload);
	} else if (strcmp(action, "close") == 0) {
		result = dispatch_close(payload);
	} else {
		result = bad_message();
	}
	// The tree is destroyed after dispatch, so the payload handed to the sdk callback is valid
	// only during that call.
	VYR_JSONDestroy(&root);
	return result;
}

} // namespace tovrin
