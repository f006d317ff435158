// Self-update and package fetch. The launcher loads whichever build the data directory's appdata.json
// names; this module asks the builds host for the newest build of the channel, checks it (plain base
// name, complete body, bounded size, SHA-256 over the inflated bytes and, when this build carries a
// public key, the Ed25519 signature), stores it beside the running build and rewrites appdata.json,
// after which the application restarts. It checks once at start-up and then from a background thread,
// never while a connection runs. It also fetches the dependency packages the SDK asks for into deps/.
//
// update_check runs on the main thread at start-up and on the update thread afterwards, never both at
// once. The thread touches only its record, the SDK's thread-safe queries and files in the data
// directory; the main loop reads the ready mark with update_ready.
#pragma once

#include "tovrin.h"

#include <tarsk/tls.h>
#include <vyr/containers.h>
#include <vyr/thread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tovrin::app
{

// update_check results.
enum : int32_t {
	kUpdateInstalled = 0,
	kUpdateMissingMember = -100,   // appdata without a usable "so_name" or "hash"
	kUpdateAppdataFailed = -1200,  // the appdata request failed or did not answer 200
	kUpdateDownloadFailed = -1201, // the build download failed (also: short body, too large)
	kUpdateWriteFailed = -1202,    // a file could not be written
	kUpdateDigestMismatch = -1204, // digest or signature did not match
	kUpdateSameBuild = -1205,      // the builds host offers the running build
	kUpdateNotJson = -8000,        // the appdata body was not JSON
};

constexpr const char *kUpdatePlatform = "rpi";
constexpr const char *kUpdateReleaseChannel = "release";
constexpr const char *kAppdataFileName = "appdata.json";
constexpr const char *kDepsFolder = "deps";
constexpr size_t kUpdateMaxBody = 134217728;   // bytes received and bytes after inflating
constexpr size_t kUpdateInflateStep = 0x40000; // the inflated buffer grows by this much
constexpr size_t kUpdateSoNameMax = 255;
constexpr size_t kUpdateHashSize = 65; // 64 hexadecimal digits and a NUL
constexpr size_t kUpdatePathSize = 1280;

// Where builds and packages come from (the service's builds and package hosts) and how long a request
// may take. Tests point these at a server on loopback.
struct UpdateHosts {
	char builds_host[1024] = "builds.tovrin.net";
	uint16_t builds_port = 443;
	char package_host[1024] = "packages.tovrin.net";
	uint16_t package_port = 443;
	int32_t builds_timeout_ms = 50000;
	int32_t package_timeout_ms = 10000;
	// Ed25519 public key (64 hexadecimal digits) that signed builds must verify against; null: the
	// key this build was configured with (none unless TOVRIN_UPDATE_PUBLIC_KEY was set), "": none.
	// The text must outlive every copy of this record.
	const char *public_key = nullptr;
};

// The builds and package hosts for the service settings: with the CDN host left at its default,
// the fixed hosts above; with a CDN host of its own (a deployment of the self-hosted service,
// which serves builds and packages beside its CDN), that host and port for both.
UpdateHosts update_hosts_for(const char *cdn_host, int32_t cdn_port);

// The update thread's waits, in milliseconds; tests may shorten them.
struct UpdateTuning {
	uint32_t release_min_ms = 30000;   // random wait on "release": from 30 s ...
	uint32_t release_max_ms = 2400000; // ... to 40 minutes
	uint32_t other_ms = 30000;         // fixed wait on any other channel
};

// Whether a connection or guests are active; the update thread never downloads then. The default
// asks the SDK (guests of the host side, client status other than idle).
using UpdateBusyFunc = bool (*)(Tovrin *tovrin, void *opaque);
bool update_sdk_busy(Tovrin *tovrin, void *opaque);

// Update record, owned by the application context.
struct Update {
	Tovrin *tovrin = nullptr; // to see whether guests or a connection are active
	VYR_Thread *thread = nullptr;
	VYR_Waitable *wake = nullptr;  // signalled at shut-down
	tarsk_tls_ctx *tls = nullptr;  // embedded CA bundle (plus the deployment's extra CA file)
	std::atomic<int32_t> ready{0}; // 1 once a newer build has been installed
	char build_hash[kUpdateHashSize] = {};
	char channel[128] = "release";
	char data_dir[kUpdatePathSize] = {};
	char proxy[1024] = {}; // kept for the settings' sake; requests go direct
	uint8_t developer = 0; // the devkey matched: no checking at all
	UpdateHosts hosts{};
	UpdateTuning tuning{};
	UpdateBusyFunc busy = update_sdk_busy;
	void *busy_opaque = nullptr;
	std::atomic<uint8_t> stop{0};
};

// Creates the record with copies of the texts (channel empty or null: "release"). Never null.
Update *update_create(const char *build_hash, const char *channel, const char *data_dir, const char *proxy,
                      const UpdateHosts &hosts);
// Stops the thread if it runs and frees the record. Null is allowed; *update becomes null.
void update_destroy(Update **update);

// One check: appdata request (retried once on "release" for -1200, -8000 and -100 when the channel is
// another), download, verification and installation. Returns one of the results above.
int32_t update_check(tarsk_tls_ctx *tls, const UpdateHosts &hosts, const char *channel,
                     const char *build_hash, const char *data_dir);

// The start-up step: removes stale builds, creates the TLS context and runs update_check. Returns its
// result (kUpdateInstalled asks for a restart). Does nothing (returns kUpdateSameBuild) for a developer.
int32_t update_startup(Update *update);

// Removes earlier builds from the data directory: regular files whose base name ends in ".so", other
// than the one appdata.json names. Nothing is removed when appdata.json names no valid build. Returns
// how many files were removed.
int32_t update_remove_stale_builds(const char *data_dir);

// Stores the SDK instance and starts the background thread (not for a developer). False when the
// thread could not be started.
bool update_thread_start(Update *update, Tovrin *tovrin);
// Wakes the thread, joins it and destroys the waitable. Safe when it never started.
void update_thread_stop(Update *update);
// 1 once the thread has installed a build (the main loop restarts then).
int32_t update_ready(const Update *update);

// True when so_name is a plain build file name ([A-Za-z0-9._-]+ ending in ".so", at most 255).
bool update_valid_so_name(const char *so_name);

// What the appdata document says; shared by update_check and the fuzz target.
struct Appdata {
	char so_name[kUpdateSoNameMax + 1] = {};
	char hash[kUpdateHashSize] = {};
	// Hexadecimal Ed25519 signature over "<so_name>\n<hash>", or empty.
	char signature[129] = {};
};
// Parses an appdata body: kUpdateInstalled (0), kUpdateNotJson or kUpdateMissingMember (also for a
// so_name that is not a plain build file name or a hash that is not 64 lower-case hex digits).
int32_t update_parse_appdata(const char *body, size_t length, Appdata *out);

// Package record, as the SDK hands it over.
struct UpdatePackage {
	char name[64];
	char version[64];
	char file_name[64];
};
static_assert(sizeof(UpdatePackage) == 192 && offsetof(UpdatePackage, version) == 64 &&
              offsetof(UpdatePackage, file_name) == 128);

// Fetches deps/<name>/<version>/<file name> from the package host unless it exists. Each part must be
// a plain name ([A-Za-z0-9._+-], not "." or ".."); the host's "<path>.sha256" names the file's digest,
// which must match before the file is stored. tls null: a context with the embedded CA bundle is made
// for the call. True when the file exists afterwards.
bool package_fetch(tarsk_tls_ctx *tls, const UpdateHosts &hosts, const char *data_dir, const char *name,
                   const char *version, const char *file_name);

// Posts a notification to a view (the application sends app event 10): level, time-out, title, text.
using UpdateNotifyFunc = void (*)(int32_t view, int32_t level, int32_t timeout_ms, const char *title,
                                  const char *text, void *opaque);
// Fetches every package in order with a waiting notice per package; the first failure posts the
// failure notice and returns false. After the last one the waiting notice is cleared.
bool packages_fetch(const UpdatePackage *packages, int32_t count, int32_t view, const UpdateHosts &hosts,
                    const char *data_dir, UpdateNotifyFunc notify, void *opaque);

} // namespace tovrin::app
