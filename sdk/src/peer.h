// Records that signalling carries and NAT traversal consumes: one definition for both modules, so
// an attempt's credentials, versions and candidates pass between them without conversion.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovrin
{

constexpr size_t kPeerIDBytes = 32;
constexpr size_t kAttemptIDBytes = 56;

// Data version ("ver_data") and the six protocol versions of a peer.
struct PeerVersions {
	int32_t ver_data;
	int32_t p2p, dru, init, video, audio, control;
};

struct PeerCredentials {
	char ice_ufrag[256];
	char ice_pwd[256];
	char fingerprint[512];
};

// A candidate as a "candex" carries it. On the way in, from is the sender's peer id; on the way out
// (from NAT traversal to signalling) it holds the peer the candidate is for.
struct PeerCandidate {
	char from[kPeerIDBytes];
	char attempt_id[kAttemptIDBytes];
	char ip[65];
	int32_t port;
	uint8_t lan, from_stun, sync;
};

} // namespace tovrin
