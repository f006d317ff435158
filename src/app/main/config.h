// The application's settings: one fixed record that embeds the SDK's instance, client and host
// records, the table that names every setting with its default, and the one parser/writer of the
// key=value text that config.txt, launch arguments and links share.
//
// Index: settings record, settings table, flags, reading and writing, overrides and links,
// applying settings.
//
// Threads: config_load and the helpers touch only what they are given; the caller guards records
// that other threads read (ConfigApplyTarget::mutex).
#pragma once

#include "tovrin.h"

#include <vyr/json.h>
#include <vyr/thread.h>

#include <cstddef>
#include <cstdint>

namespace tovrin::app
{

// ---------------------------------------------------------------------------------------------
// Settings record. The field order and sizes are fixed: the SDK's records are handed over as they
// lie here. Fields added later go after the last fixed field.

struct Settings {
	// session keys: read only on request, never written to config.txt
	char peer_id[32];
	char session_id[65];
	char connection_name[256];

	char app_channel[128];
	char api_host[1024];
	char cdn_host[1024];
	char ws_host[1024];
	char app_saml_team_id[32];
	char app_host_peer_id[32];
	char app_watermark[256];

	uint8_t app_lumara;
	uint8_t app_friends;
	uint8_t app_proxy;
	uint8_t app_host_macos;

	int32_t app_flags;
	int32_t app_debug;
	int32_t app_run_level;
	int32_t app_host;
	int32_t app_silent;
	int32_t app_discord;
	int32_t client_vsync;
	int32_t client_windowed;
	int32_t client_poll;
	int32_t client_immersive;
	int32_t client_overlay;
	int32_t client_renderer;
	int32_t client_renderer_jc;
	int32_t client_audio_min_buffer;
	int32_t client_audio_max_buffer;

	TovrinConfig instance;     // network_upnp, network_client_start_port, network_server_start_port
	TovrinClientConfig client; // video entries, container, protocol, host_secret
	TovrinHostConfig host;     // display entries, gamepad type, mute, exclusive input, guests, name

	int32_t host_require_whitelist;
	int32_t host_capture_timeout;
	int32_t network_cwindow_thresh;
	int32_t encoder_vbv_max;
	int32_t encoder_vbv_initial;
	int32_t encoder_vbv_multi;
	int32_t encoder_min_qp;
	int32_t encoder_max_qp;
	int32_t encoder_min_bitrate;
	int32_t encoder_idr_interval;
	int32_t encoder_slices;
	int32_t host_audio_cancel;
	int32_t host_audio_poll_rate;
	int32_t host_audio_bitrate;
	int32_t host_exclusive_timeout;

	// ':' separates items, so a port cannot ride inside a host text: each host has its own.
	int32_t api_port;
	int32_t cdn_port;
	int32_t ws_port;
	// The STUN servers: a host name or address whose IPv4 and IPv6 addresses are asked (empty: the
	// SDK's own servers). A name rather than two addresses, since an IPv6 text holds ':'.
	char stun_host[256];
	int32_t stun_port;
};
static_assert(offsetof(Settings, app_channel) == 353, "Settings layout");
static_assert(offsetof(Settings, app_lumara) == 3873, "Settings layout");
static_assert(offsetof(Settings, app_flags) == 3880, "Settings layout");
static_assert(offsetof(Settings, instance) == 3940, "Settings layout");
static_assert(offsetof(Settings, client) == 3952, "Settings layout");
static_assert(offsetof(Settings, host) == 4028, "Settings layout");
static_assert(offsetof(Settings, host_require_whitelist) == 5088, "Settings layout");
static_assert(offsetof(Settings, host_exclusive_timeout) == 5144, "Settings layout");
static_assert(offsetof(Settings, api_port) == 5148, "Settings layout");
static_assert(offsetof(Settings, stun_host) == 5160, "Settings layout");
static_assert(sizeof(Settings) == 5420, "Settings layout");

// ---------------------------------------------------------------------------------------------
// Settings table, in the order in which the parser and the writer visit it.

enum class SettingType : uint8_t {
	Int,
	Bool,
	Text,
};

struct SettingDesc {
	const char *name;
	SettingType type;
	uint8_t twice;   // a second entry under "<name>_1", `stride` bytes further on
	uint8_t session; // read only with kConfigSessionKeys, never written
	uint8_t stored;  // 0: read into a local only (decoder_software)
	uint32_t offset; // of the (first) value in Settings
	uint32_t stride;
	uint32_t size;       // text buffer bytes
	int32_t int_default; // Int and Bool
	const char *text_default;
};

// The table and its length.
const SettingDesc *config_table(size_t *count);

constexpr const char *kDefaultApiHost = "api.tovrin.net";
constexpr const char *kDefaultCdnHost = "cdn.tovrin.net";
constexpr const char *kDefaultWsHost = "signal.tovrin.net";
constexpr int32_t kDefaultServicePort = 443;
constexpr int32_t kDefaultStunPort = 3478;

// ---------------------------------------------------------------------------------------------
// Flags of config_load.

enum : uint32_t {
	kConfigFromText = 0x0001,    // source is the given text
	kConfigFromFile = 0x0004,    // source is config.txt of the data directory
	kConfigWrite = 0x0008,       // rewrite config.txt from the record
	kConfigDefaults = 0x1000,    // zero the record first; missing or unparsable keys get defaults
	kConfigResetTexts = 0x2000,  // writing: empty or default texts get the default in the record
	kConfigSessionKeys = 0x4000, // also read the session keys
	kConfigCollect = 0x8000,     // return "key=value" of every key found, joined by ':'
};

constexpr size_t kOverridesBytes = 2048;
constexpr size_t kOverridesMax = kOverridesBytes - 1;
constexpr const char *kConfigFileName = "config.txt";

// The lines at the top of every config.txt.
extern const char kConfigHeader[];

// ---------------------------------------------------------------------------------------------
// Reading and writing.

// One function for every direction; the flags decide. dir: the data directory (for
// kConfigFromFile and kConfigWrite). text: the source for kConfigFromText. Returns, under
// kConfigCollect, a new text of at most 2047 characters in a 2048-byte block (free it with
// VYR_Free); otherwise null.
char *config_load(const char *dir, const char *text, Settings *settings, uint32_t flags);

// Writes config.txt (mode 0600, through a temporary file and a rename) from the record:
// kConfigWrite, with kConfigResetTexts when reset_texts.
void config_save(const char *dir, Settings *settings, bool reset_texts);

// Replaces dir/name with size bytes of data as a whole (a private temporary file, fsync, rename),
// so that a crash never leaves a half-written file. False (logged) on failure; the old file stays.
bool config_write_file(const char *dir, const char *name, const char *data, size_t size);

// Every setting at its default (the session keys empty).
void config_defaults(Settings *settings);

// The host-configuration defaults: outputs "none", bitrate 10, gamepad type 1, admin mute 1,
// 20 guests, everything else zero.
void config_host_defaults(TovrinHostConfig *host);

// The JSON initialisation text for TovrinInit: {"ssHost", "ssPort", "hostMacOS"}, and with a
// `stun_host` the addresses it resolves to ("stunHost4", "stunHost6") and "stunPort". False when it
// does not fit.
bool config_instance_json(const Settings *settings, char *out, size_t size);

// ---------------------------------------------------------------------------------------------
// Overrides and links.

// Merges text into the overrides buffer (kOverridesBytes): keys of text win over older overrides
// of the same key.
void config_merge_overrides(char *overrides, const char *text);

// The overrides text (kOverridesBytes) from the launcher's argument text (null or empty: none).
// Arguments that start with "tovrin:" are a link and are filtered like one (session_id allowed).
void config_launch_overrides(const char *args, char *overrides);

// True when the text starts with "tovrin:" (with or without "//").
bool config_is_link(const char *text);

// Copies the items of a link or hand-off that it may set (peer_id, host_secret, connection_name,
// app_silent; session_id only when at_start) into out, joined by ':', after skipping a leading
// "tovrin://" or "tovrin:". Other keys are logged by name and left out. Returns the number of
// items kept.
size_t config_filter_link(const char *text, bool at_start, char *out, size_t size);

// Applies a link or hand-off text to the effective record (kConfigFromText | kConfigSessionKeys)
// after filtering it.
void config_apply_link(const char *text, Settings *effective, bool at_start);

// Cuts "<key>=" and its value, up to and including the next ':' (or the end), out of text in
// place; only an item that starts the text or follows a ':' counts.
void config_remove_key(char *text, const char *key);

// False when a text value would not survive config.txt unchanged: it holds ':', ';', '&', '#',
// '=', '\r', '\n' or whitespace.
bool config_text_safe(const char *value);

// False when a text field of a host configuration would not survive config.txt.
bool config_host_config_safe(const TovrinHostConfig *host);

// The overrides text for settings pushed by the web service: {"name": {"value": "text"}, ...} as
// "name=text:" per member, without "ws_host" when staff; members whose name or value is not a
// safe text are logged by name and left out. Returns the length written (at most size - 1).
size_t config_pushed_text(const VYR_JSON *object, bool staff, char *out, size_t size);

// ---------------------------------------------------------------------------------------------
// Applying settings.

// What config_apply works on; the application context owns all of it.
struct ConfigApplyTarget {
	Tovrin *tovrin;        // may be null (no SDK yet)
	const char *data_dir;  // for the save
	const char *overrides; // may be null
	Settings *effective;
	Settings *saved;
	VYR_Mutex *mutex; // optional: held while the two records change
};

// Makes settings the effective record (and with save the saved one, writing config.txt with
// kConfigResetTexts), applies the overrides on top and hands the SDK its part: the host
// configuration when hosting (or TovrinHostStop when app_host is 0) and the client configuration.
void config_apply(const ConfigApplyTarget *target, const Settings *settings, bool save);

} // namespace tovrin::app
