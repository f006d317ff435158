// The SDK instance: creation from a record and a JSON text, default ports, destruction, and the
// functions that this platform does not offer.
#include "instance.h"

#include "client.h"
#include "host.h"
#include "log.h"
#include "nat.h"
#include "ports.h"
#include "signalling.h"

#include <cstdio>
#include <cstring>
#include <vyr/files.h>
#include <vyr/json.h>
#include <vyr/memory.h>

namespace tovrin
{
namespace
{

void copy_text(char *out, size_t out_size, const char *text)
{
	// snprintf truncates to out_size - 1 characters and always terminates the text.
	snprintf(out, out_size, "%s", text);
}

// A service host may carry ":port" (a LAN deployment's "192.168.1.5:8443"); bracketed IPv6 too.
void split_host_port(ServiceSettings *service)
{
	// Examples: "example.org:8443" gives host "example.org" and port 8443; "[::1]:8443" gives
	// "::1" and 8443. "::1", "host:", "host:0" and "host:70000" are left unchanged.
	char *colon = strrchr(service->host, ':');
	if (!colon || colon[1] == '\0') return;
	bool bracketed = service->host[0] == '[';
	if (!bracketed && strchr(service->host, ':') != colon) return; // a bare IPv6 address
	uint32_t port = 0;
	for (const char *p = colon + 1; *p; p++) {
		// Stops once the value passes 65535, so a long run of digits cannot overflow; a five-digit
		// value such as 70000 is caught by the check below.
		if (*p < '0' || *p > '9' || port > 65535) return;
		port = port * 10 + static_cast<uint32_t>(*p - '0');
	}
	if (port == 0 || port > 65535) return;
	service->port = static_cast<uint16_t>(port);
	*colon = '\0';
	if (bracketed && colon[-1] == ']') {
		colon[-1] = '\0';
		// After both terminators "[::1" is four bytes long; moving those four bytes from host + 1
		// yields "::1" with its terminator.
		memmove(service->host, service->host + 1, strlen(service->host));
	}
}

bool json_port(const VYR_JSON *object, const char *key, uint16_t *out)
{
	int32_t value = 0;
	// A missing key, a value that is not an integer, or one outside 1 to 65535 leaves *out
	// unchanged.
	if (!VYR_JSONGetInt(VYR_JSONObjGetItem(object, key), &value) || value < 1 || value > 65535)
		return false;
	*out = static_cast<uint16_t>(value);
	return true;
}

void json_text(const VYR_JSON *object, const char *key, char *out, size_t out_size)
{
	// Read into a scratch buffer so that a wrong type leaves the old value whole.
	char *scratch = static_cast<char *>(VYR_Alloc(1, out_size));
	if (VYR_JSONGetString(VYR_JSONObjGetItem(object, key), scratch, out_size))
		memcpy(out, scratch, out_size);
	VYR_Free(scratch);
}

void json_flag(const VYR_JSON *object, const char *key, uint8_t *out)
{
	uint8_t value = 0;
	// Any true value is stored as 1.
	if (VYR_JSONGetBool(VYR_JSONObjGetItem(object, key), &value)) *out = value ? 1 : 0;
}

uint32_t hostname_hash()
{
	// The same host name hashes to the same value, so a machine keeps the same default ports from
	// run to run.
	return VYR_DJB2(VYR_Hostname());
}

} // namespace

void instance_default_settings(InstanceSettings *settings)
{
	// Everything else is zeroed: empty STUN texts and port 0 keep the NAT module's defaults, and
	// the flags start off.
	memset(settings, 0, sizeof(*settings));
	copy_text(settings->service.host, sizeof(settings->service.host), kDefaultServiceHost);
	settings->service.port = kDefaultServicePort;
}

void instance_apply_json(InstanceSettings *settings, const char *json)
{
	if (!json) return;
	VYR_JSON *root = VYR_JSONParse(json);
	if (!root) return;
	// ssPort is read before ssHost, so a port inside ssHost wins: "ssHost" "x:8443" with "ssPort"
	// 9000 gives port 8443.
	json_port(root, "ssPort", &settings->service.port);
	char host[kServiceHostBytes];
	memcpy(host, settings->service.host, sizeof(host));
	json_text(root, "ssHost", settings->service.host, sizeof(settings->service.host));
	// The host is split only when ssHost changed the text, so a host that was already there keeps
	// any colon as it is.
	if (memcmp(host, settings->service.host, sizeof(host)) != 0) split_host_port(&settings->service);
	json_flag(root, "ssInsecure", &settings->service.insecure);
	json_text(root, "ssProxyURL", settings->service.proxy, sizeof(settings->service.proxy));
	json_flag(root, "frameFlip", &settings->frame_flip);
	json_flag(root, "hostMacOS", &settings->host_mac_os);
	json_text(root, "stunHost4", settings->stun.host4, sizeof(settings->stun.host4));
	json_text(root, "stunHost6", settings->stun.host6, sizeof(settings->stun.host6));
	json_port(root, "stunPort", &settings->stun.port);
	VYR_JSONDestroy(&root);
}

uint32_t instance_default_client_port()
{
	// Example: a hash that leaves 1234 modulo 2000 gives client port 31234 and host port 22234;
	// the ranges are 30000–31999 and 21000–22999.
	return kClientPortBase + hostname_hash() % kPortSpread;
}
uint32_t instance_default_host_port()
{
	return kHostPortBase + hostname_hash() % kPortSpread;
}

// ---------------------------------------------------------------------------------------------
// Wiring of the areas that live in their own modules.

// The NAT contexts (client kind 1, host kind 0) with the STUN servers of the JSON initialisation.
void instance_create_nat(Tovrin *tovrin)
{
	// The NAT module's defaults stay unless the JSON gave a non-empty text or a nonzero port.
	NatConfig config;
	nat_config_default(&config);
	const StunSettings &stun = tovrin->settings.stun;
	if (stun.host4[0]) copy_text(config.stun_ipv4, sizeof(config.stun_ipv4), stun.host4);
	if (stun.host6[0]) copy_text(config.stun_ipv6, sizeof(config.stun_ipv6), stun.host6);
	if (stun.port) config.stun_port = stun.port;
	tovrin->nat[kRoleClient] = nat_create(kNatKindClient, &config);
	tovrin->nat[kRoleHost] = nat_create(kNatKindHost, &config);
}

// Ends the client connection and the host session before the contexts go away. The connection
// and hosting modules replace the first half with TovrinClientDisconnect and TovrinHostStop.
//
// The signalling callbacks hand candidates to the NAT contexts and the NAT callbacks queue
// messages on the signalling contexts, so all four threads are asked to stop (to wind down side by
// side) and then joined before either kind of context is freed: a late "candex_relay" must not
// reach a freed NAT context.
void instance_end_sessions(Tovrin *tovrin)
{
	for (SignalContext *signal : tovrin->signal)
		signal_stop(signal);
	for (NatContext *nat : tovrin->nat)
		nat_stop(nat);
	for (SignalContext *signal : tovrin->signal)
		signal_stop_and_join(signal);
	for (NatContext *nat : tovrin->nat)
		nat_stop_and_join(nat);
}

void instance_destroy_contexts(Tovrin *tovrin)
{
	// Runs only after instance_end_sessions has joined every thread that could reach these
	// contexts.
	nat_destroy(&tovrin->nat[kRoleClient]);
	nat_destroy(&tovrin->nat[kRoleHost]);
	signal_destroy(&tovrin->signal[kRoleClient]);
	signal_destroy(&tovrin->signal[kRoleHost]);
}

} // namespace tovrin

using namespace tovrin;

extern "C" const char *TovrinStatusName(TovrinStatus status)
{
	// Each name comes from TOVRIN_STATUS_TABLE; a code that is not in the table gives "?".
	switch (static_cast<int32_t>(status)) {
#define TOVRIN_STATUS_NAME_CASE(name, code)                                                                  \
	case code:                                                                                           \
		return #name;
		TOVRIN_STATUS_TABLE(TOVRIN_STATUS_NAME_CASE)
#undef TOVRIN_STATUS_NAME_CASE
	default:
		return "?";
	}
}

extern "C" uint32_t TovrinVersion(void)
{
	return TOVRIN_VERSION_VALUE;
}

TovrinStatus tovrin::instance_init(uint32_t version, const TovrinConfig *cfg, const char *json,
                                   const UpnpTuning *upnp, Tovrin **out)
{
	if (!out) return TOVRIN_UNSUPPORTED;
	*out = nullptr;
	// Only the upper 16 bits, the major version, must match: 0x00020005 is accepted whenever the
	// major version is 2.
	if ((version >> 16) != TOVRIN_VERSION_MAJOR) return TOVRIN_VERSION;

	auto *tovrin = static_cast<Tovrin *>(VYR_Alloc(1, sizeof(Tovrin)));
	tovrin->client_status = TOVRIN_NOT_RUNNING;
	tovrin->mutex = VYR_MutexCreate();
	tovrin->buffers = VYR_HashCreate(0);
	tovrin->client_lock = vyr_rwlock_create();
	tovrin->host_lock = vyr_rwlock_create();
	tovrin->client_events = VYR_QueueCreate(kEventQueueSlots, sizeof(TovrinClientEvent));
	tovrin->host_events = VYR_QueueCreate(kHostEventQueueSlots, sizeof(TovrinHostEvent));
	tovrin->client = client_state_create();
	host_instance_init(tovrin);

	instance_default_settings(&tovrin->settings);
	// The JSON is applied over the defaults, so any key it lacks keeps the default value.
	instance_apply_json(&tovrin->settings, json);

	// A null config or a port below 1 selects the hashed default port.
	tovrin->client_port = cfg && cfg->clientPort >= 1
	                              ? cfg->clientPort
	                              : static_cast<int32_t>(instance_default_client_port());
	tovrin->host_port = cfg && cfg->hostPort >= 1 ? cfg->hostPort
	                                              : static_cast<int32_t>(instance_default_host_port());

	// A null config turns UPnP on; the upnp field records it so that TovrinDestroy releases the
	// ports.
	if (!cfg || cfg->upnp) {
		ports_acquire(static_cast<uint32_t>(tovrin->client_port),
		              static_cast<uint32_t>(tovrin->host_port), upnp);
		tovrin->upnp = 1;
	}

	// Both signalling contexts are created after the JSON is applied, so both see the same service
	// settings.
	tovrin->signal[kRoleClient] = signal_create(kRoleClient, &tovrin->settings.service);
	tovrin->signal[kRoleHost] = signal_create(kRoleHost, &tovrin->settings.service);
	instance_create_nat(tovrin);

	*out = tovrin;
	return TOVRIN_OK;
}

extern "C" TovrinStatus TovrinInit(uint32_t version, const TovrinConfig *cfg, const char *json, Tovrin **out)
{
	return instance_init(version, cfg, json, nullptr, out);
}

extern "C" void TovrinDestroy(Tovrin **handle)
{
	if (!handle || !*handle) return;
	Tovrin *tovrin = *handle;
	// Sessions end first, then the context threads stop and the contexts go; the queues, locks and
	// mutex are freed last because the earlier steps still use them.
	TovrinClientDisconnect(tovrin);
	TovrinHostStop(tovrin);
	instance_end_sessions(tovrin);
	instance_destroy_contexts(tovrin);
	if (tovrin->upnp)
		ports_release(static_cast<uint32_t>(tovrin->client_port),
		              static_cast<uint32_t>(tovrin->host_port));
	client_state_destroy(&tovrin->client);
	buffers_destroy(tovrin);
	VYR_QueueDestroy(&tovrin->client_events);
	VYR_QueueDestroy(&tovrin->host_events);
	host_instance_destroy(tovrin);
	vyr_rwlock_destroy(&tovrin->client_lock);
	vyr_rwlock_destroy(&tovrin->host_lock);
	VYR_MutexDestroy(&tovrin->mutex);
	VYR_Free(tovrin);
	*handle = nullptr;
}

extern "C" void TovrinGetConfig(Tovrin *tovrin, TovrinConfig *cfg)
{
	if (!tovrin || !cfg) return;
	// Reports the ports in effect, hashed defaults included; upnp is 1 only when ports were
	// acquired.
	cfg->upnp = tovrin->upnp;
	cfg->clientPort = tovrin->client_port;
	cfg->hostPort = tovrin->host_port;
}

// Graphics interfaces of other platforms.

extern "C" TovrinStatus TovrinClientMetalRenderFrame(Tovrin *, uint8_t, void *, void **,
                                                     TovrinPreRenderCallback, void *, uint32_t)
{
	// Metal, D3D9 and D3D11 paths are not offered here: each stub returns UNSUPPORTED and ignores
	// its arguments.
	return TOVRIN_UNSUPPORTED;
}

extern "C" TovrinStatus TovrinClientD3D9RenderFrame(Tovrin *, uint8_t, void *, TovrinPreRenderCallback,
                                                    void *, uint32_t)
{
	return TOVRIN_UNSUPPORTED;
}

extern "C" TovrinStatus TovrinClientD3D11RenderFrame(Tovrin *, uint8_t, void *, void *,
                                                     TovrinPreRenderCallback, void *, uint32_t)
{
	return TOVRIN_UNSUPPORTED;
}

extern "C" TovrinStatus TovrinHostD3D9SubmitFrame(Tovrin *, uint8_t, void *, void *)
{
	return TOVRIN_UNSUPPORTED;
}

extern "C" TovrinStatus TovrinHostD3D11SubmitFrame(Tovrin *, uint8_t, void *, void *, void *)
{
	return TOVRIN_UNSUPPORTED;
}
