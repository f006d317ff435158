// Process-wide registry of the UDP ports that live instances want mapped on the gateway. Each
// port has one UPnP thread however many instances share it.
#pragma once

#include <cstdint>
#include <vyr/containers.h>
#include <vyr/thread.h>

namespace tovrin
{

enum PortKind : int32_t {
	kPortClient = 0, // mapping width 1
	kPortHost = 1,   // mapping width 4
};

struct UpnpTuning;

// Registers both ports of one instance (one more live instance). A port's entry keeps the tuning
// of the instance that registered it first (null: the defaults).
void ports_acquire(uint32_t client_port, uint32_t host_port, const UpnpTuning *tuning);
// Undoes ports_acquire; a port whose last reference goes has its thread stopped and joined.
void ports_release(uint32_t client_port, uint32_t host_port);

// For tests: live instances, and the reference count of a port (0 when not registered).
int32_t ports_live_instances();
int32_t ports_references(PortKind kind, uint32_t port);

// UPnP thread timings and where discovery searches; tests search on loopback. The texts are not
// copied: they must outlive the instances that use them.
struct UpnpTuning {
	int32_t discover_ms = 2000;
	uint8_t multicast_ttl = 2;
	uint32_t renew_ms = 300000;
	const char *lease_seconds = "2700";
	const char *description = "Tovrin";
	const char *multicast_if = nullptr; // null: the system's choice
};
struct UpnpEntry;
// Thread body of one registry entry: maps port .. port + width - 1 until the entry's stop flag.
int32_t upnp_thread(void *entry);

struct UpnpEntry {
	uint32_t port;
	uint32_t width;
	int32_t references;
	int32_t stop; // atomic
	VYR_Waitable *wake;
	VYR_Thread *thread;
	UpnpTuning tuning;
};

} // namespace tovrin
