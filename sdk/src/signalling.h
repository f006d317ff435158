// Signalling: one WebSocket connection per role to the signalling service, the JSON actions
// exchanged over it and the dispatcher of incoming actions.
//
// Lock order: context mutex, then the owner's client or host lock (taken by the callbacks).
#pragma once

#include "instance.h"
#include "peer.h"
#include "tovrin.h"

#include <vyr/json.h>

namespace tovrin
{

constexpr int32_t kSignalVersion = 1;     // envelope "version"
constexpr int32_t kSignalDataVersion = 1; // highest "ver_data" this side speaks
constexpr const char *kSignalBuild = "150-47";
constexpr size_t kSessionIDBytes = 65;      // at most 64 characters
constexpr size_t kSignalFrameBytes = 16384; // frames carry at most 16383 bytes
constexpr uint32_t kSignalQueueSlots = 100;

// Durations of the signalling thread, one copy per context; tests shorten them through
// signal_set_tuning.
struct SignalTuning {
	uint32_t ping_interval_ms = 60000;
	uint32_t pong_timeout_ms = 180000;
	uint32_t poll_ms = 20;
	uint32_t read_timeout_ms = 1000;
	uint32_t connect_timeout_ms = 10000;
	uint32_t backoff_initial_ms = 5000;
	uint32_t backoff_max_ms = 300000;
	uint32_t backoff_long_ms = 3600000;
	uint32_t backoff_long_after = 51; // failures before the long delay
	// Test hook: told of every back-off wait and the delay the next failure starts from.
	void (*backoff_observer)(uint32_t wait_ms, uint32_t next_delay_ms) = nullptr;
};

struct SignalCancel {
	char from[kPeerIDBytes];
	char attempt_id[kAttemptIDBytes];
};

struct SignalOffer {
	char from[kPeerIDBytes];
	char attempt_id[kAttemptIDBytes];
	uint32_t guest_id;
	int32_t ver_data;
	uint8_t is_owner;
	uint8_t skip_approval;
	uint8_t gamepad, keyboard, mouse;
	char user_name[32];
	char external_id[64];
	uint32_t user_id;
	PeerVersions versions;
	PeerCredentials creds;
	int32_t mode;
};

struct SignalAnswer {
	char from[kPeerIDBytes];
	char attempt_id[kAttemptIDBytes];
	uint8_t approved;
	PeerVersions versions;
	PeerCredentials creds;
};

struct SignalCallbacks {
	void (*connected)(void *opaque);
	void (*error)(int32_t status, void *opaque);
	void (*offer)(const SignalOffer *offer, void *opaque);
	void (*offer_cancel)(const SignalCancel *cancel, void *opaque);
	void (*answer)(const SignalAnswer *answer, void *opaque);
	void (*candidate)(const PeerCandidate *candidate, void *opaque);
	void (*sdk)(const VYR_JSON *message, void *opaque);
	void *opaque;
};

SignalContext *signal_create(SignalRole role, const ServiceSettings *service);
// Stops and joins the thread, frees what is still queued.
void signal_destroy(SignalContext **ctx);
// Replaces the service settings; the next connection uses them.
void signal_set_service(SignalContext *ctx, const ServiceSettings *service);
void signal_start(SignalContext *ctx, const char *session_id, const SignalCallbacks *callbacks);
// Asks the thread to stop: it sends what is queued, closes and ends. Joined by the next start,
// signal_stop_and_join or signal_destroy.
void signal_stop(SignalContext *ctx);
// Stops the thread and waits for it to end, without starting another. No callback runs once it
// returns.
void signal_stop_and_join(SignalContext *ctx);
// Test hook: this context's tuning (null restores the defaults); the thread reads it when it
// starts.
void signal_set_tuning(SignalContext *ctx, const SignalTuning *tuning);
// Queues a copy of the JSON text; false when the queue is full (the message is dropped).
bool signal_send(SignalContext *ctx, const char *json);
bool signal_running(SignalContext *ctx);
// Copies the current session id (empty before the first start).
void signal_session_id(SignalContext *ctx, char *out, size_t out_size);

// Decodes one incoming text and calls the matching callback. Returns 0, or the status that ends
// the connection ("close").
int32_t signal_event_dispatch(SignalContext *ctx, const char *text);

// Test observation of the reconnect logic.
struct SignalStats {
	uint32_t cycles;        // connection attempts made
	uint32_t established;   // attempts that reached the WebSocket
	uint32_t failures;      // consecutive failures
	uint32_t next_delay_ms; // delay the next failure waits at least
	uint32_t last_wait_ms;  // back-off wait chosen after the last failure
};
void signal_stats(SignalContext *ctx, SignalStats *stats);
// Test hooks for the dispatcher without a thread: install callbacks; take the oldest queued text
// (free it with VYR_Free; null when nothing is queued).
void signal_install_callbacks_for_test(SignalContext *ctx, const SignalCallbacks *callbacks);
char *signal_take_queued_for_test(SignalContext *ctx);

// Outgoing actions. Each returns a JSON text to free with VYR_Free.
char *signal_build_offer(const char *to, const char *attempt_id, const char *secret_text,
                         const PeerVersions *versions, const PeerCredentials *creds, int32_t mode);
char *signal_build_answer(const char *to, const char *attempt_id, bool approved, const PeerVersions *versions,
                          const PeerCredentials *creds);
char *signal_build_candex(const char *to, const char *attempt_id, int32_t ver_data, const char *ip,
                          int32_t port, bool lan, bool from_stun, bool sync);
char *signal_build_offer_cancel(const char *to, const char *attempt_id);

struct SignalConnGuest {
	uint32_t guest_id;
	uint32_t user_id;
	uint8_t gamepad, keyboard, mouse;
};
struct SignalConnUpdate {
	int32_t mode; // host mode; 1 is "desktop", anything else "game"
	const char *name;
	const char *desc;
	const char *game_id;
	const char *secret;
	int32_t max_players;
	int32_t players;
	bool is_public;
	const SignalConnGuest *guests;
	uint32_t guest_count;
};
char *signal_build_conn_update(const SignalConnUpdate *update);

// True when the text is a 27-character access link id (letters and digits only).
bool signal_is_access_link(const char *text);

} // namespace tovrin
