// The SDK instance record. Other areas keep their state here; each documents its own fields.
//
// Lock order: signalling or NAT context mutex, then client lock (or host lock), then the
// instance mutex (buffer table only).
#pragma once

#include "tovrin.h"

#include <vyr/containers.h>
#include <vyr/thread.h>

namespace tovrin
{

struct SignalContext;
struct NatContext;
struct UpnpTuning;
struct HostSession;
struct HostTuning;
struct ClientState;

enum SignalRole : int32_t {
	kRoleClient = 0,
	kRoleHost = 1,
};

constexpr size_t kServiceHostBytes = 256;
constexpr size_t kProxyURLBytes = 1024;
constexpr size_t kStunHostBytes = 64;

// Where the signalling service lives; copied into both signalling contexts.
struct ServiceSettings {
	char host[kServiceHostBytes];
	uint16_t port;
	uint8_t insecure;
	char proxy[kProxyURLBytes];
};

// STUN servers for NAT traversal; empty texts and port 0 leave the NAT module's own defaults.
struct StunSettings {
	char host4[kStunHostBytes]; // IPv4 address text
	char host6[kStunHostBytes]; // IPv6 address text
	uint16_t port;
};

constexpr const char *kDefaultServiceHost = "signal.tovrin.net";
constexpr uint16_t kDefaultServicePort = 443;

constexpr uint32_t kClientPortBase = 30000;
constexpr uint32_t kHostPortBase = 21000;
constexpr uint32_t kPortSpread = 2000;
constexpr uint32_t kClientPortWidth = 1;
constexpr uint32_t kHostPortWidth = 4;

constexpr uint32_t kEventQueueSlots = 100;
constexpr uint32_t kHostEventQueueSlots = 100;

struct InstanceSettings {
	ServiceSettings service;
	StunSettings stun;
	uint8_t frame_flip;
	uint8_t host_mac_os;
};

} // namespace tovrin

// Opaque to callers; named in the global namespace because tovrin.h declares it there.
struct Tovrin {
	VYR_Mutex *mutex;  // guards buffers
	VYR_Hash *buffers; // 32-bit key -> heap buffer for TovrinGetBuffer
	VYR_RWLock *client_lock;
	int32_t client_status;    // guarded by client_lock
	VYR_Queue *client_events; // 100 slots of TovrinClientEvent
	VYR_RWLock *host_lock;
	VYR_Queue *host_events;       // 100 slots of TovrinHostEvent
	TovrinHostStatus host_status; // under host_status_mutex
	int32_t host_mode;
	tovrin::HostSession *host;       // under host_lock; null while not hosting
	uint8_t host_reserved;           // a TovrinHostStart is under way; under host_lock
	VYR_Mutex *host_status_mutex;    // guards host_status
	tovrin::HostTuning *host_tuning; // null: the defaults

	tovrin::SignalContext *signal[2]; // indexed by SignalRole
	tovrin::NatContext *nat[2];       // client (kind 1) and host (kind 0); see instance_create_nat

	int32_t client_port;
	int32_t host_port;
	int32_t upnp; // 1 when this instance holds references in the port registry

	tovrin::InstanceSettings settings;

	tovrin::ClientState *client; // attempt and connection; guarded by client_lock
	int32_t buffer_key;          // atomic; last key handed out for the buffer table
};

namespace tovrin
{

// Applies the JSON initialisation text to settings; keys that are missing or of the wrong type keep
// their values, and a text that does not parse changes nothing.
void instance_apply_json(InstanceSettings *settings, const char *json);
void instance_default_settings(InstanceSettings *settings);
// Default UDP ports of this machine, from the djb2 hash of its host name.
uint32_t instance_default_client_port();
uint32_t instance_default_host_port();

// TovrinInit with the UPnP tuning for the ports this instance registers (null: the defaults); a
// test hook, so that tests point discovery at their own gateway without any process-wide setting.
TovrinStatus instance_init(uint32_t version, const TovrinConfig *cfg, const char *json,
                           const UpnpTuning *upnp, Tovrin **out);

// Stores buffer under key in the instance's buffer table; a buffer already there is freed.
void buffers_store(Tovrin *tovrin, uint32_t key, void *buffer);
void buffers_destroy(Tovrin *tovrin);
// A fresh key for the buffer table (first 1, never 0), from one counter for client and host alike
// so that their buffers never take each other's place.
inline uint32_t buffers_next_key(Tovrin *tovrin)
{
	uint32_t key;
	do
		key = static_cast<uint32_t>(VYR_Atomic32Add(&tovrin->buffer_key, 1));
	while (key == 0);
	return key;
}

} // namespace tovrin
