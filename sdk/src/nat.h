// NAT traversal: one dual-stack UDP socket per connection attempt, reflexive addresses from two
// STUN servers, candidates announced to the peer and probed with authenticated binding requests;
// the first probe answered becomes the transport.
//
// One thread per context serves all of its attempts. The context mutex guards the attempt table
// and every attempt; callbacks run on the context's thread with that mutex held (lock order:
// context mutex, then the owner's client or host lock). The thread never sleeps, paces sends or
// retries a bind while it holds the mutex.
#pragma once

#include "peer.h"
#include "transport.h"

#include <netinet/in.h>

#include <cstdint>

namespace tovrin
{

struct DruTuning;

constexpr int32_t kNatKindHost = 0;
constexpr int32_t kNatKindClient = 1;
constexpr uint32_t kNatMaxCandidates = 32;

// The STUN servers; the instance passes its own (from its JSON initialisation).
struct NatConfig {
	char stun_ipv4[64];
	char stun_ipv6[64];
	uint16_t stun_port;
};
// The service's own STUN servers.
void nat_config_default(NatConfig *config);

struct NatRemoteCandidate {
	char ip[65];
	int32_t port;
	uint8_t lan;
	uint8_t from_stun;
	uint8_t triggered;   // an authenticated request came from it
	uint64_t last_probe; // 0: never
	sockaddr_in6 address;
};

struct NatTransaction {
	uint8_t id[12];
	uint8_t kind; // 0 free, 1 STUN server request, 2 path probe
};
constexpr uint32_t kNatTransactions = 64;

// A connection attempt; create it with nat_attempt_new. Fields below the line are the thread's.
struct NatAttempt {
	char attempt_id[kAttemptIDBytes];
	char peer_id[kPeerIDBytes];
	PeerCredentials local;
	PeerCredentials remote;
	PeerVersions versions;
	int32_t mode;
	uint64_t created;

	// ----
	int fd;
	uint16_t local_port;
	uint8_t state; // 16: finished
	NatRemoteCandidate candidates[kNatMaxCandidates];
	uint32_t candidate_count;
	in6_pktinfo stun_arrival_v4, stun_arrival_v6;
	uint8_t have_arrival_v4, have_arrival_v6;
	sockaddr_in6 peer;
	in6_pktinfo local_address;
	int32_t result;
	uint64_t last_progress;
	uint64_t last_stun_request;
	NatTransaction transactions[kNatTransactions];
	uint32_t next_transaction;
	bool gather_pending;
	bool answered;
	bool stun_answered;
	bool candidate_received;
	bool reflexive_v4;
	bool reflexive_v6;
	bool sync_sent;
	bool sync_received;
	bool path_found;
};

// A zeroed attempt: creation time now, versions 1, no socket. The context owns it once added.
NatAttempt *nat_attempt_new(const char *attempt_id, const char *peer_id, int32_t mode,
                            const PeerCredentials *local);
void nat_attempt_free(NatAttempt *attempt);

struct NatCallbacks {
	// queue a "candex" for candidate->from (the peer) and candidate->attempt_id
	void (*send_candidate)(const PeerCandidate *candidate, void *opaque);
	// the path is found: the owner takes the transport; the attempt is freed after the call
	void (*success)(NatAttempt *attempt, Transport *transport, void *opaque);
	// the attempt ended with status; it is freed after the call
	void (*failure)(NatAttempt *attempt, int32_t status, void *opaque);
};

// Durations and limits; tests shorten them.
struct NatTuning {
	uint32_t answer_timeout_ms = 30000;  // result 6
	uint32_t progress_timeout_ms = 7500; // -6024, -6033, -6023
	uint32_t stun_interval_ms = 500;
	uint32_t probe_interval_ms = 500;
	uint32_t pacing_ms = 35;
	uint32_t wait_ms = 20;
	uint32_t idle_sleep_ms = 100;
	uint32_t port_tries = 50; // then one try on a system-chosen port
	uint32_t socket_buffer = 5242880;
	bool gather_lan = true;
};

struct NatContext;

// kind: 0 host, 1 client. config null means nat_config_default.
NatContext *nat_create(int32_t kind, const NatConfig *config);
// Stops the thread and frees every attempt and the context; nulls the handle.
void nat_destroy(NatContext **ctx);
// Test hook: tuning for this context and for the transports it creates (either may be null).
void nat_set_tuning(NatContext *ctx, const NatTuning *tuning, const DruTuning *dru_tuning);

int32_t nat_start(NatContext *ctx, const NatCallbacks *callbacks, void *opaque);
// Asks the thread to stop; it ends within one pass. Joined by nat_stop_and_join, nat_start or
// nat_destroy.
void nat_stop(NatContext *ctx);
// Stops the thread and waits for it to end, without starting another; the attempts stay until the
// next start or nat_destroy. No callback runs once it returns.
void nat_stop_and_join(NatContext *ctx);
// true when inserted; false (attempt freed) when one with this id exists.
bool nat_add_attempt(NatContext *ctx, NatAttempt *attempt);
bool nat_has_attempt(NatContext *ctx, const char *attempt_id);
// Stores the peer's versions in a known attempt (the client's answer callback).
void nat_set_versions(NatContext *ctx, const char *attempt_id, const PeerVersions *versions);
int32_t nat_begin_p2p(NatContext *ctx, const char *attempt_id, uint16_t local_port,
                      const PeerCredentials *remote, int32_t mode);
void nat_candidate_received(NatContext *ctx, const PeerCandidate *candidate);
// Ends the attempt of that id and peer with result (the thread reports it through the failure
// callback). With unless_checked, an attempt whose peer has already sent an authenticated check is
// left alone. True when the result was set.
bool nat_end_attempt(NatContext *ctx, const char *attempt_id, const char *peer_id, int32_t result,
                     bool unless_checked);

// Whether an IPv4 address text lies in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool nat_private_ipv4(const char *ip);

} // namespace tovrin
