// The client connection lifecycle: connect (offer through signalling, path search through NAT
// traversal), the callbacks of both, the endings, disconnection and the status queries.
//
// Lock order (see client.h): context mutex, then the client lock. Signalling calls its callbacks
// without its mutex, NAT traversal with it; so nothing here calls into the NAT context while it
// holds the client lock, and the client lock is never held while a context thread is joined.
#include "client.h"

#include "log.h"
#include "nat.h"
#include "signalling.h"

#include <cstdio>
#include <cstring>
#include <vyr/crypto.h>
#include <vyr/lock.h>
#include <vyr/memory.h>

namespace tovrin
{
namespace
{

constexpr size_t kUfragRandomBytes = 4;
constexpr size_t kPwdRandomBytes = 24;
constexpr size_t kFingerprintRandomBytes = 32;

ClientState *state_of(Tovrin *tovrin)
{
	return tovrin->client;
}

void make_credentials(int32_t mode, PeerCredentials *creds)
{
	memset(creds, 0, sizeof(*creds));
	uint8_t random[kFingerprintRandomBytes];
	VYR_RandomBytes(random, kUfragRandomBytes);
	VYR_BytesToBase64(random, kUfragRandomBytes, creds->ice_ufrag, sizeof(creds->ice_ufrag));
	VYR_RandomBytes(random, kPwdRandomBytes);
	VYR_BytesToBase64(random, kPwdRandomBytes, creds->ice_pwd, sizeof(creds->ice_pwd));
	if (mode != kTransportSctp) {
		VYR_RandomBytes(random, kFingerprintRandomBytes);
		VYR_BytesToHex(random, kFingerprintRandomBytes, creds->fingerprint,
		               sizeof(creds->fingerprint));
	}
}

void queue_offer(Tovrin *tovrin, const ClientState *state)
{
	char secret[sizeof(state->config.secret) + 1] = {};
	memcpy(secret, state->config.secret, sizeof(state->config.secret));
	PeerVersions versions{state->ver_data, 1, 1, 1, 1, 1, 1};
	char *offer = signal_build_offer(state->peer_id, state->attempt_id, secret, &versions, &state->local,
	                                 state->config.protocol);
	signal_send(tovrin->signal[kRoleClient], offer);
	VYR_Free(offer);
}

void queue_offer_cancel(Tovrin *tovrin, const ClientState *state)
{
	char *cancel = signal_build_offer_cancel(state->peer_id, state->attempt_id);
	signal_send(tovrin->signal[kRoleClient], cancel);
	VYR_Free(cancel);
}

// Ends the attempt or connection with status (client lock held for writing). Contexts are only
// asked to stop: their threads may be inside a callback waiting for this lock. A connection object
// is stopped and its transport returned for the caller to free once the lock is released.
Transport *end_locked(Tovrin *tovrin, int32_t status, bool remove_connection)
{
	ClientState *state = state_of(tovrin);
	if (tovrin->client_status == TOVRIN_CONNECTING && state->live) queue_offer_cancel(tovrin, state);
	signal_stop(tovrin->signal[kRoleClient]);
	nat_stop(tovrin->nat[kRoleClient]);
	tovrin->client_status = status;
	state->waiting_answer = 0;
	state->live = 0;
	state->generation++;
	if ((status != TOVRIN_OK || remove_connection) && state->connection)
		return client_connection_stop(&state->connection);
	return nullptr;
}

// Whether a callback still belongs to the attempt in progress.
bool attempt_current(Tovrin *tovrin, const char *attempt_id)
{
	const ClientState *state = state_of(tovrin);
	return tovrin->client_status == TOVRIN_CONNECTING && state->live &&
	       (!attempt_id || strncmp(attempt_id, state->attempt_id, sizeof(state->attempt_id)) == 0);
}

// ---------------------------------------------------------------------------------------------
// Signalling callbacks (signalling thread, no context mutex held)

void on_signal_error(int32_t status, void *opaque)
{
	auto *tovrin = static_cast<Tovrin *>(opaque);
	vyr::WriteLock lock(tovrin->client_lock);
	// A late error of a finished attempt must not end the connection that followed it.
	if (!attempt_current(tovrin, nullptr)) return;
	Transport *transport = end_locked(tovrin, status, false);
	lock.unlock();
	if (transport) transport->free(&transport);
}

void on_answer(const SignalAnswer *answer, void *opaque)
{
	auto *tovrin = static_cast<Tovrin *>(opaque);
	ClientState *state = state_of(tovrin);
	vyr::WriteLock lock(tovrin->client_lock);
	if (!state->waiting_answer || !attempt_current(tovrin, answer->attempt_id)) return;
	if (answer->versions.ver_data != state->ver_data && !state->version_step_done) {
		// The host speaks another data version: offer again in it, once per attempt.
		state->version_step_done = 1;
		state->ver_data = answer->versions.ver_data;
		queue_offer(tovrin, state);
		return;
	}
	state->waiting_answer = 0;
	if (!answer->approved) {
		Transport *transport = end_locked(tovrin, TOVRIN_WRN_DECLINED, false);
		lock.unlock();
		if (transport) transport->free(&transport);
		return;
	}
	char attempt_id[kAttemptIDBytes];
	memcpy(attempt_id, state->attempt_id, sizeof(attempt_id));
	const uint16_t port = static_cast<uint16_t>(tovrin->client_port);
	// NAT traversal runs its callbacks under its context mutex and then takes this lock: call it
	// only after letting go.
	lock.unlock();
	NatContext *nat = tovrin->nat[kRoleClient];
	nat_set_versions(nat, attempt_id, &answer->versions);
	int32_t status = nat_begin_p2p(nat, attempt_id, port, &answer->creds, 0);
	if (status != 0) sdk_log_status("client_answer", 120, status);
}

void on_candidate(const PeerCandidate *candidate, void *opaque)
{
	auto *tovrin = static_cast<Tovrin *>(opaque);
	nat_candidate_received(tovrin->nat[kRoleClient], candidate);
}

// ---------------------------------------------------------------------------------------------
// NAT callbacks (NAT thread, context mutex held)

void on_send_candidate(const PeerCandidate *candidate, void *opaque)
{
	auto *tovrin = static_cast<Tovrin *>(opaque);
	char *candex =
	        signal_build_candex(candidate->from, candidate->attempt_id, kSignalDataVersion, candidate->ip,
	                            candidate->port, candidate->lan, candidate->from_stun, candidate->sync);
	signal_send(tovrin->signal[kRoleClient], candex);
	VYR_Free(candex);
}

void on_success(NatAttempt *attempt, Transport *transport, void *opaque)
{
	auto *tovrin = static_cast<Tovrin *>(opaque);
	ClientState *state = state_of(tovrin);
	vyr::WriteLock lock(tovrin->client_lock);
	if (!attempt_current(tovrin, attempt->attempt_id) || state->connection) {
		lock.unlock();
		transport->free(&transport);
		return;
	}
	state->connection = client_connection_create(tovrin, transport, &state->config);
	client_connection_start(state->connection);
	queue_offer_cancel(tovrin, state); // the service forgets the attempt
	signal_stop(tovrin->signal[kRoleClient]);
	nat_stop(tovrin->nat[kRoleClient]);
	tovrin->client_status = TOVRIN_OK;
	state->waiting_answer = 0;
	state->live = 0;
}

void on_failure(NatAttempt *attempt, int32_t status, void *opaque)
{
	auto *tovrin = static_cast<Tovrin *>(opaque);
	vyr::WriteLock lock(tovrin->client_lock);
	if (!attempt_current(tovrin, attempt->attempt_id)) return;
	Transport *transport = end_locked(tovrin, status, false);
	lock.unlock();
	if (transport) transport->free(&transport);
}

} // namespace

ClientState *client_state_create()
{
	return static_cast<ClientState *>(VYR_Alloc(1, sizeof(ClientState)));
}

void client_state_destroy(ClientState **state)
{
	if (!state || !*state) return;
	VYR_Free(*state);
	*state = nullptr;
}

void client_set_media_tap(Tovrin *tovrin, ClientMediaTap tap, void *opaque)
{
	vyr::WriteLock lock(tovrin->client_lock);
	tovrin->client->media_tap = tap;
	tovrin->client->media_tap_opaque = opaque;
}

void client_default_config(TovrinClientConfig *config)
{
	memset(config, 0, sizeof(*config));
	config->video[0].decoderIndex = 1;
	config->video[1].decoderIndex = 1;
	config->protocol = TOVRIN_PROTO_DRU;
}

void client_attempt_id(char out[kAttemptIDBytes])
{
	uint8_t random[24];
	VYR_RandomBytes(random, sizeof(random));
	uint32_t words[6];
	for (size_t i = 0; i < 6; i++)
		memcpy(&words[i], random + 4 * i, sizeof(words[i]));
	snprintf(out, kAttemptIDBytes, "%08x-%08x-%08x-%08x-%08x-%08x", words[0], words[1], words[2],
	         words[3], words[4], words[5]);
}

} // namespace tovrin

using namespace tovrin;

extern "C" TovrinStatus TovrinClientConnect(Tovrin *tovrin, const TovrinClientConfig *cfg,
                                            const char *sessionID, const char *peerID)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	ClientState *state = state_of(tovrin);
	uint32_t generation;
	{
		// Reserve the attempt: from here on a second connect is refused.
		vyr::WriteLock lock(tovrin->client_lock);
		if (tovrin->client_status != TOVRIN_NOT_RUNNING) return TOVRIN_BUSY;
		tovrin->client_status = TOVRIN_CONNECTING;
		state->live = 0;
		state->waiting_answer = 0;
		state->version_step_done = 0;
		generation = ++state->generation;
		client_flush_events(tovrin);
		if (cfg)
			state->config = *cfg;
		else
			client_default_config(&state->config);
		snprintf(state->peer_id, sizeof(state->peer_id), "%s", peerID ? peerID : "");
		client_attempt_id(state->attempt_id);
		state->ver_data = kSignalDataVersion;
		make_credentials(state->config.protocol, &state->local);
	}

	// The threads of an earlier attempt may still be winding down inside a callback that waits for
	// the client lock: join them without it.
	SignalContext *signal = tovrin->signal[kRoleClient];
	NatContext *nat = tovrin->nat[kRoleClient];
	signal_stop_and_join(signal);
	nat_stop_and_join(nat);

	vyr::WriteLock lock(tovrin->client_lock);
	// A disconnect in between gave the reservation up.
	if (tovrin->client_status != TOVRIN_CONNECTING || state->generation != generation) return TOVRIN_BUSY;
	state->live = 1;
	state->waiting_answer = 1;
	char attempt_id[kAttemptIDBytes];
	char peer_id[kPeerIDBytes];
	memcpy(attempt_id, state->attempt_id, sizeof(attempt_id));
	memcpy(peer_id, state->peer_id, sizeof(peer_id));
	const PeerCredentials local = state->local;
	const int32_t mode = state->config.protocol;
	lock.unlock();

	SignalCallbacks signal_callbacks{};
	signal_callbacks.error = on_signal_error;
	signal_callbacks.answer = on_answer;
	signal_callbacks.candidate = on_candidate;
	signal_callbacks.opaque = tovrin;
	signal_start(signal, sessionID ? sessionID : "", &signal_callbacks);
	NatCallbacks nat_callbacks{on_send_candidate, on_success, on_failure};
	nat_start(nat, &nat_callbacks, tovrin);
	if (!nat_has_attempt(nat, attempt_id))
		nat_add_attempt(nat, nat_attempt_new(attempt_id, peer_id, mode, &local));

	vyr::ReadLock check(tovrin->client_lock);
	if (state->generation == generation && state->live) {
		queue_offer(tovrin, state);
	} else {
		// Ended while the contexts started: they must not run on for nothing.
		signal_stop(signal);
		nat_stop(nat);
	}
	return TOVRIN_OK;
}

extern "C" void TovrinClientDisconnect(Tovrin *tovrin)
{
	if (!tovrin) return;
	vyr::WriteLock lock(tovrin->client_lock);
	Transport *transport = end_locked(tovrin, TOVRIN_NOT_RUNNING, true);
	lock.unlock();
	// Closing lingers until the peer has what was sent (the disconnect message among it).
	if (transport) transport->free(&transport);
}

extern "C" TovrinStatus TovrinClientGetStatus(Tovrin *tovrin, TovrinClientStatus *status)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	vyr::ReadLock lock(tovrin->client_lock);
	if (tovrin->client_status != TOVRIN_OK) return static_cast<TovrinStatus>(tovrin->client_status);
	ClientConnection *conn = state_of(tovrin)->connection;
	if (!conn) return TOVRIN_NOT_RUNNING;
	if (status) {
		memset(status, 0, sizeof(*status));
		{
			vyr::LockGuard guests(conn->guests_mutex);
			status->self = conn->self;
		}
		{
			vyr::LockGuard geometry(conn->geometry_mutex);
			for (uint32_t s = 0; s < kClientStreams; s++)
				status->decoder[s] = conn->streams[s].decoder;
		}
		status->hostMode = VYR_Atomic32Get(&conn->host_mode);
		status->networkSlow = static_cast<uint8_t>(VYR_Atomic32Get(&conn->network_slow));
	}
	int32_t result = VYR_Atomic32Get(&conn->streams[0].error);
	if (result == 0) result = VYR_Atomic32Get(&conn->error);
	return static_cast<TovrinStatus>(result);
}

extern "C" TovrinStatus TovrinClientSetConfig(Tovrin *tovrin, const TovrinClientConfig *cfg)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	vyr::ReadLock lock(tovrin->client_lock);
	ClientConnection *conn = state_of(tovrin)->connection;
	if (!conn) return TOVRIN_NOT_RUNNING;
	vyr::LockGuard config(conn->config_mutex);
	if (cfg)
		conn->negotiated = *cfg;
	else
		client_default_config(&conn->negotiated);
	return TOVRIN_OK;
}

extern "C" int32_t TovrinClientGetGuests(Tovrin *tovrin, TovrinGuest **guests)
{
	if (guests) *guests = nullptr;
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	vyr::ReadLock lock(tovrin->client_lock);
	ClientConnection *conn = state_of(tovrin)->connection;
	if (!conn) return TOVRIN_NOT_RUNNING;
	vyr::LockGuard list(conn->guests_mutex);
	if (guests && conn->guest_count > 0) {
		*guests = static_cast<TovrinGuest *>(VYR_Alloc(conn->guest_count, sizeof(TovrinGuest)));
		memcpy(*guests, conn->guests, conn->guest_count * sizeof(TovrinGuest));
	}
	return static_cast<int32_t>(conn->guest_count);
}
