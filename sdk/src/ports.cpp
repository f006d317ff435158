// The port registry: reference-counted entries keyed by port, one table per kind.
#include "ports.h"

#include <vyr/containers.h>
#include <vyr/memory.h>
#include <vyr/thread.h>

namespace tovrin
{
namespace
{

// The registry is meant to be touched from the callers' threads at init and destroy only; the
// global lock keeps two threads creating instances at once from corrupting it.
int32_t g_registry_lock;
// Number of instances between ports_acquire and ports_release; the tables exist only while it is
// above zero, created on the step from 0 to 1 and destroyed on the step from 1 to 0.
int32_t g_live_instances;
// One hash per PortKind, indexed by kPortClient and kPortHost, mapping a port number to its
// UpnpEntry.
VYR_Hash *g_tables[2];

// Mapping width per kind, indexed like g_tables: a host port 5000 covers 5000..5003, a client port
// only itself.
constexpr uint32_t kWidths[2] = {1, 4};

void acquire_port(PortKind kind, uint32_t port, const UpnpTuning *tuning)
{
	// A port already registered only gains a reference; its tuning and thread stay those of the
	// first registrant.
	auto *entry = static_cast<UpnpEntry *>(VYR_HashGetInt(g_tables[kind], port));
	if (entry) {
		entry->references++;
		return;
	}
	entry = new UpnpEntry();
	entry->tuning = tuning ? *tuning : UpnpTuning{};
	entry->port = port;
	entry->width = kWidths[kind];
	entry->references = 1;
	entry->wake = VYR_WaitableCreate();
	VYR_HashSetInt(g_tables[kind], port, entry);
	// The entry is fully filled in and stored before its thread starts, so the thread never sees a
	// half-built entry.
	entry->thread = VYR_ThreadCreate(upnp_thread, entry);
}

void release_port(PortKind kind, uint32_t port)
{
	auto *entry = static_cast<UpnpEntry *>(VYR_HashGetInt(g_tables[kind], port));
	// Unknown ports, and entries other instances still reference, are left alone.
	if (!entry || --entry->references > 0) return;
	// Stop flag first, then the signal wakes the thread from its wait; the join comes before the
	// entry is removed and freed.
	VYR_Atomic32Set(&entry->stop, 1);
	VYR_WaitableSignal(entry->wake);
	VYR_ThreadDestroy(&entry->thread);
	VYR_HashPopInt(g_tables[kind], port);
	VYR_WaitableDestroy(&entry->wake);
	delete entry;
}

} // namespace

void ports_acquire(uint32_t client_port, uint32_t host_port, const UpnpTuning *tuning)
{
	VYR_GlobalLock(&g_registry_lock);
	if (g_live_instances++ == 0) {
		g_tables[kPortClient] = VYR_HashCreate(0);
		g_tables[kPortHost] = VYR_HashCreate(0);
	}
	acquire_port(kPortClient, client_port, tuning);
	acquire_port(kPortHost, host_port, tuning);
	VYR_GlobalUnlock(&g_registry_lock);
}

void ports_release(uint32_t client_port, uint32_t host_port)
{
	VYR_GlobalLock(&g_registry_lock);
	// A release with no live instance does nothing, so the count never goes below zero.
	if (g_live_instances > 0) {
		release_port(kPortClient, client_port);
		release_port(kPortHost, host_port);
		if (--g_live_instances == 0) {
			VYR_HashDestroy(&g_tables[kPortClient], nullptr);
			VYR_HashDestroy(&g_tables[kPortHost], nullptr);
			// Nulled so that ports_references sees no table and answers 0.
			g_tables[kPortClient] = nullptr;
			g_tables[kPortHost] = nullptr;
		}
	}
	VYR_GlobalUnlock(&g_registry_lock);
}

int32_t ports_live_instances()
{
	VYR_GlobalLock(&g_registry_lock);
	int32_t live = g_live_instances;
	VYR_GlobalUnlock(&g_registry_lock);
	return live;
}

int32_t ports_references(PortKind kind, uint32_t port)
{
	VYR_GlobalLock(&g_registry_lock);
	int32_t references = 0;
	if (g_tables[kind]) {
		auto *entry = static_cast<UpnpEntry *>(VYR_HashGetInt(g_tables[kind], port));
		if (entry) references = entry->references;
	}
	VYR_GlobalUnlock(&g_registry_lock);
	return references;
}

} // namespace tovrin
