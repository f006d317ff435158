// UPnP thread of one port registry entry: keeps UDP mappings alive on the internet gateway.
// Failures are silent: the next round five minutes later tries again.
#include "ports.h"

#include <cstdio>
#include <cstring>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <vyr/containers.h>
#include <vyr/thread.h>

namespace tovrin
{
namespace
{

void map_ports(UpnpEntry *entry, const UpnpTuning &tuning)
{
	int error = 0;
	// An empty socket path keeps discovery off a local minissdpd (null would mean its default
	// socket): miniupnpc 2.2.4 overflows the heap reading minissdpd's answer on 32-bit. The SSDP
	// search finds the same gateways.
	UPNPDev *devices = upnpDiscover(tuning.discover_ms, tuning.multicast_if, "", UPNP_LOCAL_PORT_ANY, 0,
	                                tuning.multicast_ttl, &error);
	if (devices && error == 0) {
		UPNPUrls urls{};
		IGDdatas data{};
		char lan_address[64] = "unset";
		int found = UPNP_GetValidIGD(devices, &urls, &data, lan_address, sizeof(lan_address));
		if (found == 1) {
			for (uint32_t i = 0; i < entry->width && !VYR_Atomic32Get(&entry->stop); i++) {
				char port[16];
				snprintf(port, sizeof(port), "%u", entry->port + i);
				if (UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, port, port,
				                        lan_address, tuning.description, "UDP", nullptr,
				                        tuning.lease_seconds) != 0)
					break;
			}
		}
		if (found != 0) FreeUPNPUrls(&urls);
	}
	freeUPNPDevlist(devices);
}

} // namespace

int32_t upnp_thread(void *opaque)
{
	auto *entry = static_cast<UpnpEntry *>(opaque);
	while (!VYR_Atomic32Get(&entry->stop)) {
		map_ports(entry, entry->tuning);
		VYR_WaitableWait(entry->wake, static_cast<int32_t>(entry->tuning.renew_ms));
	}
	return 0;
}

} // namespace tovrin
