// config.txt and the key=value text it shares with launch arguments and links.
//
// Index: settings table, text normalisation, reading, writing, overrides and links, applying.
#include "config.h"

#include "log.h"

#include <vyr/files.h>
#include <vyr/lock.h>
#include <vyr/memory.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin::app
{

// Reads and writes config.txt and the key=value text that launch arguments, links and pushed
// settings use. A table of rows maps each key to an offset, a type and a default in Settings, and
// each row has one entry or two (the second named with "_1"). Input text is first normalised into
// lines of key=value, and each row's name is then looked up; when asked, the values found are
// collected as a colon-joined overrides string. Writing emits only values that differ from their
// defaults, through a temporary file and a rename. config_apply layers the overrides over the
// given settings, stores the result under the settings lock and pushes it to the SDK.
const char kConfigHeader[] =
        "# All configuration settings must appear on a new line.\n"
        "# All whitespace, besides the newline character '\\n', is ignored.\n"
        "# All settings passed via the command line take precedence.\n"
        "# The configuration file will be overwritten by Tovrin when changing settings,\n"
        "#   so if you edit this file while Tovrin is running, make sure to save this file\n"
        "#   and restart Tovrin immediately so your changes are preserved.\n"
        "\n"
        "# Example:\n"
        "# encoder_bitrate = 10\n"
        "\n";

namespace
{

// ---------------------------------------------------------------------------------------------
// Settings table

constexpr uint32_t kVideoStride = sizeof(TovrinVideoConfig);
// Byte distances between the two entries of a twice row and the base offsets of the nested client,
// host and instance records in Settings.
constexpr uint32_t kHostVideoStride = sizeof(TovrinHostVideoConfig);
constexpr uint32_t kClient = offsetof(Settings, client);
constexpr uint32_t kHost = offsetof(Settings, host);
constexpr uint32_t kInstance = offsetof(Settings, instance);

// A stored single-entry row. Its int default goes into a 4-byte field.
constexpr SettingDesc int_row(const char *name, uint32_t offset, int32_t value)
{
	return {name, SettingType::Int, 0, 0, 1, offset, 0, sizeof(int32_t), value, nullptr};
}
constexpr SettingDesc bool_row(const char *name, uint32_t offset, int32_t value)
{
	// A Bool row occupies one byte and stores 0 or 1.
	return {name, SettingType::Bool, 0, 0, 1, offset, 0, 1, value, nullptr};
}
constexpr SettingDesc text_row(const char *name, uint32_t offset, uint32_t size, const char *value)
{
	return {name, SettingType::Text, 0, 0, 1, offset, 0, size, 0, value};
}
// A twice row has entries 0 and 1. Entry 1 lives stride bytes after entry 0 and is named
// "<name>_1".
constexpr SettingDesc twice(SettingDesc row, uint32_t stride)
{
	row.twice = 1;
	row.stride = stride;
	return row;
}
// Session rows are never written to config.txt, and they are read only when kConfigSessionKeys is
// given.
constexpr SettingDesc session(SettingDesc row)
{
	row.session = 1;
	return row;
}

#define FIELD(name) static_cast<uint32_t>(offsetof(Settings, name))
#define TEXT(name, value) text_row(#name, FIELD(name), sizeof(Settings::name), value)
#define INT(name, value) int_row(#name, FIELD(name), value)
#define BOOL(name, value) bool_row(#name, FIELD(name), value)

// Offset in Settings of a field of the first client video entry; twice rows reach the second entry
// through the stride.
constexpr uint32_t video_field(size_t offset)
{
	return kClient + static_cast<uint32_t>(offsetof(TovrinClientConfig, video) + offset);
}
constexpr uint32_t host_video_field(size_t offset)
{
	return kHost + static_cast<uint32_t>(offsetof(TovrinHostConfig, video) + offset);
}

// The row names must be lower case: entry_name lowercases them, but normalise keeps the case of
// the input, so a key matches only when written in lower case. decoder_software is not stored: it
// is read into a local, and a non-zero value sets every client decoderIndex to 0.
constexpr SettingDesc kTable[] = {
        TEXT(app_channel, "release"),
        TEXT(api_host, kDefaultApiHost),
        TEXT(cdn_host, kDefaultCdnHost),
        TEXT(ws_host, kDefaultWsHost),
        INT(api_port, kDefaultServicePort),
        INT(cdn_port, kDefaultServicePort),
        INT(ws_port, kDefaultServicePort),
        TEXT(stun_host, ""),
        INT(stun_port, kDefaultStunPort),
        TEXT(app_saml_team_id, ""),
        TEXT(app_host_peer_id, ""),
        TEXT(app_watermark, ""),
        BOOL(app_lumara, 1),
        BOOL(app_friends, 1),
        BOOL(app_proxy, 0),
        BOOL(app_host_macos, 0),
        INT(app_flags, 0),
        INT(app_debug, 0),
        INT(app_run_level, 2),
        INT(app_host, 1),
        INT(app_silent, 0),
        INT(app_discord, 1),
        INT(client_vsync, 1),
        INT(client_windowed, 0),
        INT(client_poll, 1),
        INT(client_immersive, 0),
        INT(client_overlay, 1),
        INT(client_renderer, 0),
        INT(client_renderer_jc, 60),
        INT(client_audio_min_buffer, 1),
        INT(client_audio_max_buffer, 6),
        session(TEXT(peer_id, "")),
        session(TEXT(session_id, "")),
        session(TEXT(connection_name, "")),
        session(text_row("host_secret", kClient + offsetof(TovrinClientConfig, secret),
                         sizeof(TovrinClientConfig::secret), "")),
        int_row("network_client_start_port", kInstance + offsetof(TovrinConfig, clientPort), 0),
        int_row("network_server_start_port", kInstance + offsetof(TovrinConfig, hostPort), 0),
        int_row("network_upnp", kInstance + offsetof(TovrinConfig, upnp), 1),
        {"decoder_software", SettingType::Int, 0, 0, 0, 0, 0, sizeof(int32_t), 0, nullptr},
        twice(int_row("client_decoder_index", video_field(offsetof(TovrinVideoConfig, decoderIndex)), 1),
              kVideoStride),
        twice(int_row("client_resolution_x", video_field(offsetof(TovrinVideoConfig, resolutionX)), 0),
              kVideoStride),
        twice(int_row("client_resolution_y", video_field(offsetof(TovrinVideoConfig, resolutionY)), 0),
              kVideoStride),
        twice(bool_row("client_decoder_compatibility",
                       video_field(offsetof(TovrinVideoConfig, decoderCompatibility)), 0),
              kVideoStride),
        twice(bool_row("client_decoder_h265", video_field(offsetof(TovrinVideoConfig, decoderH265)), 0),
              kVideoStride),
        twice(bool_row("client_decoder_444", video_field(offsetof(TovrinVideoConfig, decoder444)), 0),
              kVideoStride),
        int_row("network_protocol", kClient + offsetof(TovrinClientConfig, protocol), 1),
        int_row("network_video_container", kClient + offsetof(TovrinClientConfig, mediaContainer), 0),
        twice(text_row("host_output", host_video_field(offsetof(TovrinHostVideoConfig, output)),
                       sizeof(TovrinHostVideoConfig::output), "none"),
              kHostVideoStride),
        twice(int_row("server_resolution_x", host_video_field(offsetof(TovrinHostVideoConfig, resolutionX)),
                      0),
              kHostVideoStride),
        twice(int_row("server_resolution_y", host_video_field(offsetof(TovrinHostVideoConfig, resolutionY)),
                      0),
              kHostVideoStride),
        twice(int_row("encoder_bitrate", host_video_field(offsetof(TovrinHostVideoConfig, encoderMaxBitrate)),
                      10),
              kHostVideoStride),
        twice(int_row("encoder_fps", host_video_field(offsetof(TovrinHostVideoConfig, encoderFPS)), 0),
              kHostVideoStride),
        twice(bool_row("host_full_fps", host_video_field(offsetof(TovrinHostVideoConfig, fullFPS)), 0),
              kHostVideoStride),
        text_row("host_name", kHost + offsetof(TovrinHostConfig, name), sizeof(TovrinHostConfig::name), ""),
        int_row("server_max_clients", kHost + offsetof(TovrinHostConfig, maxGuests), 20),
        int_row("host_gamepad_type", kHost + offsetof(TovrinHostConfig, gamepadType), 1),
        int_row("server_admin_mute", kHost + offsetof(TovrinHostConfig, adminMute), 1),
        int_row("host_exclusive_input", kHost + offsetof(TovrinHostConfig, exclusiveInput), 0),
        INT(encoder_idr_interval, 0),
        INT(host_capture_timeout, 60),
        INT(host_require_whitelist, 0),
        INT(network_cwindow_thresh, 100),
        INT(host_exclusive_timeout, 1000),
        INT(host_audio_cancel, 1),
        INT(host_audio_poll_rate, 10),
        INT(host_audio_bitrate, 128),
        INT(encoder_vbv_max, 768),
        INT(encoder_vbv_multi, 31),
        INT(encoder_vbv_initial, 100),
        INT(encoder_slices, 1),
        INT(encoder_min_qp, 5),
        INT(encoder_max_qp, 51),
        INT(encoder_min_bitrate, 2),
};

#undef FIELD
#undef TEXT
#undef INT
#undef BOOL

// Parse a text only to collect its overrides.
constexpr uint32_t kLaunchFlags = kConfigFromText | kConfigSessionKeys | kConfigCollect;

// Space for a row name plus "_1" and its terminator.
constexpr size_t kNameBytes = 64;
// Longest "name=value" item the collector adds in one step; longer items are cut.
constexpr size_t kCollectItemMax = 255;

// The keys a link or hand-off may set; session_id only at start.
constexpr std::string_view kLinkKeys[] = {"peer_id", "host_secret", "connection_name", "app_silent"};
// Only a link handled at start may set session_id.
constexpr std::string_view kLinkStartKey = "session_id";

// A null text becomes empty, and text longer than size - 1 is cut.
void copy_text(char *out, size_t size, const char *text)
{
	snprintf(out, size, "%s", text ? text : "");
}

// For example, entry 1 of "encoder_bitrate" is named "encoder_bitrate_1".
void entry_name(const SettingDesc &row, uint32_t entry, char *out)
{
	if (entry == 0)
		snprintf(out, kNameBytes, "%s", row.name);
	else
		snprintf(out, kNameBytes, "%s_%u", row.name, entry);
	for (char *c = out; *c; c++)
		if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
}

// The entry's bytes inside the record: row offset plus entry times stride.
uint8_t *field(Settings *settings, const SettingDesc &row, uint32_t entry)
{
	return reinterpret_cast<uint8_t *>(settings) + row.offset + entry * row.stride;
}

// memcpy reads the field without relying on its alignment inside Settings.
int32_t get_int(const uint8_t *at)
{
	int32_t value;
	memcpy(&value, at, sizeof(value));
	return value;
}

void set_int(uint8_t *at, int32_t value)
{
	memcpy(at, &value, sizeof(value));
}

// The default is chosen by type: Int fields get a 4-byte value, Bool fields a 0 or 1 byte, and
// Text fields a copy cut to the field size.
void set_default(uint8_t *at, const SettingDesc &row)
{
	switch (row.type) {
	case SettingType::Int:
		set_int(at, row.int_default);
		break;
	case SettingType::Bool:
		*at = row.int_default ? 1 : 0;
		break;
	case SettingType::Text:
		copy_text(reinterpret_cast<char *>(at), row.size, row.text_default);
		break;
	}
}

// strtol in base 10, limited to 32 bits so that every platform stores the same number. False when
// no digit was consumed.
bool parse_int(const char *text, int32_t *out)
{
	// "12abc" gives 12, "abc" gives false, and on a platform with 64-bit long "99999999999" is
	// clamped to INT32_MAX.
	char *end = nullptr;
	errno = 0;
	long value = strtol(text, &end, 10);
	if (end == text) return false;
	if (value > INT32_MAX) value = INT32_MAX;
	if (value < INT32_MIN) value = INT32_MIN;
	*out = static_cast<int32_t>(value);
	return true;
}

// ---------------------------------------------------------------------------------------------
// Text normalisation: whitespace goes, separators become newlines, comments go.

std::string normalise(const char *text)
{
	// For example, "a = 1; b=2 # c\r\n" becomes "a=1\nb=2\n": spaces go, ';' ends a line, and the
	// comment drops everything up to the newline, even a '\r'.
	std::string out;
	if (!text) return out;
	out.reserve(strlen(text));
	bool comment = false;
	for (const char *c = text; *c; c++) {
		char ch = *c;
		if (ch == '\t' || ch == '\v' || ch == '\f' || ch == ' ') continue;
		if (ch == '\n') {
			out.push_back('\n');
			comment = false;
		} else if (ch == '#') {
			comment = true;
		} else if (!comment && (ch == '\r' || ch == '&' || ch == ':' || ch == ';')) {
			out.push_back('\n');
		} else if (!comment) {
			out.push_back(ch);
		}
	}
	return out;
}

// One line of the normalised text, split into key and value the way every reader sees it.
struct Item {
	std::string_view line;
	std::string_view key;
	std::string_view value;
	bool has_value;
};

// Leading '=' signs are skipped. The key runs to the next '=', and the value runs from after that
// run of '=' signs to the next '='. Examples: "a=1" gives a/1; "a" gives key a with no value; "a="
// has an empty value; "==a==b=c" gives a/b.
Item split_line(std::string_view line)
{
	Item item{line, {}, {}, false};
	size_t at = line.find_first_not_of('=');
	if (at == std::string_view::npos) return item;
	size_t eq = line.find('=', at);
	item.key = line.substr(at, eq == std::string_view::npos ? std::string_view::npos : eq - at);
	if (eq == std::string_view::npos) return item;
	size_t start = line.find_first_not_of('=', eq);
	if (start == std::string_view::npos) start = line.size();
	size_t end = line.find('=', start);
	item.value = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
	item.has_value = true;
	return item;
}

// Calls visit(item) for each non-empty line until it returns true.
template <typename Visit> void for_each_item(std::string_view text, Visit visit)
{
	size_t at = 0;
	while (at <= text.size()) {
		size_t nl = text.find('\n', at);
		std::string_view line =
		        text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
		if (!line.empty() && visit(split_line(line))) return;
		if (nl == std::string_view::npos) break;
		at = nl + 1;
	}
}

// The first line with the key wins. This is why merges put newer text in front of the older text.
bool find_item(std::string_view text, const char *name, Item *out)
{
	bool found = false;
	for_each_item(text, [&](const Item &item) {
		if (item.key != name) return false;
		*out = item;
		found = true;
		return true;
	});
	return found;
}

// A null text means nothing is collected. Items are joined with ':' and the whole is cut at
// kOverridesMax bytes.
struct Collector {
	char *text = nullptr;
	size_t length = 0;

	void add(const char *name, std::string_view value)
	{
		if (!text) return;
		char item[kCollectItemMax + 1];
		snprintf(item, sizeof item, "%s=%.*s", name, static_cast<int>(value.size()), value.data());
		if (length > 0 && length < kOverridesMax) text[length++] = ':';
		size_t room = kOverridesMax - length;
		size_t n = strnlen(item, sizeof item);
		if (n > room) n = room;
		memcpy(text + length, item, n);
		length += n;
		text[length] = '\0';
	}
};

// Reads one entry of a setting from the normalised text into at.
void read_entry(std::string_view text, const SettingDesc &row, const char *name, uint8_t *at, uint32_t flags,
                Collector *collect)
{
	Item item;
	if (!find_item(text, name, &item)) {
		if (flags & kConfigDefaults) set_default(at, row);
		return;
	}
	if (!item.has_value) {
		set_default(at, row);
		return;
	}
	std::string value(item.value);
	switch (row.type) {
	case SettingType::Int: {
		int32_t number;
		if (!parse_int(value.c_str(), &number)) {
			if (flags & kConfigDefaults) set_default(at, row);
			return;
		}
		set_int(at, number);
		break;
	}
	case SettingType::Bool: {
		int32_t number;
		// A Bool is true for any non-zero number. Text is lowercased first, so "yes" gives true
		// and "FALSE" gives false.
		if (parse_int(value.c_str(), &number)) {
			*at = number != 0 ? 1 : 0;
		} else {
			std::string lower(value);
			for (char &c : lower)
				if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
			*at = lower == "false" ? 0 : 1;
		}
		break;
	}
	case SettingType::Text:
		if (value.size() + 1 <= row.size) memcpy(at, value.c_str(), value.size() + 1);
		break;
	}
	collect->add(name, item.value);
}

// ---------------------------------------------------------------------------------------------
// Writing

// Writes data to dir/name through a private temporary file and a rename, so that the file is
// never seen half-written and is readable by its owner only.
bool write_private_file(const char *dir, const char *name, const std::string &data)
{
	return config_write_file(dir, name, data.data(), data.size());
}

} // namespace

// Writing goes to a mkstemp file in the same directory with mode 0600. Writes interrupted by a
// signal are retried, and the data is flushed with fsync before the rename over the target. On any
// failure the errno is logged and the temporary file is removed.
bool config_write_file(const char *dir, const char *name, const char *data, size_t size)
{
	if (!dir || !name) return false;
	std::string path = std::string(dir) + "/" + name;
	std::string temp = path + ".XXXXXX";
	int fd = mkstemp(temp.data());
	if (fd < 0) {
		log_line('d', "'mkstemp' failed for '%s' with errno %d", name, errno);
		return false;
	}
	fchmod(fd, 0600);
	size_t done = 0;
	while (done < size) {
		ssize_t n = write(fd, data + done, size - done);
		if (n < 0 && errno == EINTR) continue;
		if (n <= 0) break;
		done += static_cast<size_t>(n);
	}
	bool ok = done == size && fsync(fd) == 0;
	// errno is saved before close so that close cannot overwrite the write or fsync error.
	int error = errno;
	close(fd);
	if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
	if (ok) error = errno;
	log_line('d', "writing '%s' failed with errno %d", name, error);
	unlink(temp.c_str());
	return false;
}

namespace
{

// A file that exists with content but cannot be read is left alone rather than replaced.
bool missing_or_empty(const char *path)
{
	struct stat st;
	if (stat(path, &st) != 0) return errno == ENOENT;
	return S_ISREG(st.st_mode) && st.st_size == 0;
}

void append_line(std::string *out, const char *name, const char *value)
{
	out->append(name).append(" = ").append(value).append("\n");
}

// The header comes first, followed by one "name = value" line per changed entry. For example,
// encoder_bitrate 10 is the default and is left out, while 20 gives "encoder_bitrate = 20".
// Session and unstored rows are skipped.
std::string config_text(Settings *settings, uint32_t flags)
{
	std::string out(kConfigHeader);
	for (const SettingDesc &row : kTable) {
		if (row.session || !row.stored) continue;
		for (uint32_t entry = 0; entry <= row.twice; entry++) {
			char name[kNameBytes];
			entry_name(row, entry, name);
			uint8_t *at = field(settings, row, entry);
			switch (row.type) {
			case SettingType::Int: {
				int32_t value = get_int(at);
				if (value != row.int_default)
					append_line(&out, name, std::to_string(value).c_str());
				break;
			}
			case SettingType::Bool:
				if (*at && !row.int_default) append_line(&out, name, "true");
				if (!*at && row.int_default) append_line(&out, name, "false");
				break;
			case SettingType::Text: {
				char *text = reinterpret_cast<char *>(at);
				// The text is terminated inside its field before it is compared. With
				// kConfigResetTexts an empty or default text is reset to the default in the record
				// itself.
				text[row.size - 1] = '\0';
				if (text[0] && strcmp(text, row.text_default) != 0)
					append_line(&out, name, text);
				else if (flags & kConfigResetTexts)
					copy_text(text, row.size, row.text_default);
				break;
			}
			}
		}
	}
	return out;
}

bool is_link_key(std::string_view key, bool at_start)
{
	for (std::string_view allowed : kLinkKeys)
		if (key == allowed) return true;
	return at_start && key == kLinkStartKey;
}

} // namespace

// count may be null.
const SettingDesc *config_table(size_t *count)
{
	if (count) *count = sizeof(kTable) / sizeof(kTable[0]);
	return kTable;
}

// Zeroes the record, then sets every stored entry to its default.
void config_defaults(Settings *settings)
{
	memset(settings, 0, sizeof(*settings));
	for (const SettingDesc &row : kTable) {
		if (!row.stored) continue;
		for (uint32_t entry = 0; entry <= row.twice; entry++)
			set_default(field(settings, row, entry), row);
	}
}

// The values match the defaults of the host rows in the table; every other host field stays zero.
void config_host_defaults(TovrinHostConfig *host)
{
	memset(host, 0, sizeof(*host));
	for (TovrinHostVideoConfig &video : host->video) {
		copy_text(video.output, sizeof(video.output), "none");
		video.encoderMaxBitrate = 10;
	}
	host->gamepadType = 1;
	host->adminMute = 1;
	host->maxGuests = 20;
}

// kConfigWrite comes before everything else and returns null. Text takes precedence over the file.
// The return value is the collected overrides, allocated only with kConfigCollect, for the caller
// to free with VYR_Free.
char *config_load(const char *dir, const char *text, Settings *settings, uint32_t flags)
{
	if (flags & kConfigWrite) {
		if (dir) write_private_file(dir, kConfigFileName, config_text(settings, flags));
		return nullptr;
	}
	if (!(flags & (kConfigFromText | kConfigFromFile))) return nullptr;

	std::string source;
	if (flags & kConfigFromText) {
		source = normalise(text);
	} else {
		if (!dir) return nullptr;
		std::string path = std::string(dir) + "/" + kConfigFileName;
		size_t size = 0;
		char *data = static_cast<char *>(VYR_ReadFile(path.c_str(), &size));
		if (data) {
			source = normalise(data);
			VYR_Free(data);
		} else if (missing_or_empty(path.c_str())) {
			write_private_file(dir, kConfigFileName, kConfigHeader);
		}
	}

	Collector collect;
	if (flags & kConfigCollect) collect.text = static_cast<char *>(VYR_Alloc(kOverridesBytes, 1));
	// The record is zeroed first, so fields that are not in the table end up 0.
	if (flags & kConfigDefaults) memset(settings, 0, sizeof(*settings));

	int32_t decoder_software = 0;
	for (const SettingDesc &row : kTable) {
		if (row.session && !(flags & kConfigSessionKeys)) continue;
		for (uint32_t entry = 0; entry <= row.twice; entry++) {
			char name[kNameBytes];
			entry_name(row, entry, name);
			uint8_t *at = row.stored ? field(settings, row, entry)
			                         : reinterpret_cast<uint8_t *>(&decoder_software);
			read_entry(source, row, name, at, flags, &collect);
		}
	}
	if (decoder_software != 0)
		for (TovrinVideoConfig &video : settings->client.video)
			video.decoderIndex = 0;
	return collect.text;
}

// Writes only; settings may change when texts are reset.
void config_save(const char *dir, Settings *settings, bool reset_texts)
{
	config_load(dir, nullptr, settings,
	            kConfigWrite | (reset_texts ? static_cast<uint32_t>(kConfigResetTexts) : 0u));
}

namespace
{

// The first address of one family that host resolves to, as text.
bool stun_address(const char *host, int family, char *out, size_t size)
{
	addrinfo hints = {};
	hints.ai_family = family;
	hints.ai_socktype = SOCK_DGRAM;
	addrinfo *found = nullptr;
	if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
	const void *address =
	        family == AF_INET
	                ? static_cast<const void *>(
	                          &reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr)
	                : static_cast<const void *>(
	                          &reinterpret_cast<const sockaddr_in6 *>(found->ai_addr)->sin6_addr);
	const bool ok = inet_ntop(family, address, out, static_cast<socklen_t>(size)) != nullptr;
	freeaddrinfo(found);
	return ok;
}

} // namespace

// The STUN keys appear only when stun_host is set, and a family that does not resolve is left out.
// False means the JSON did not fit, and out is then left untouched.
bool config_instance_json(const Settings *settings, char *out, size_t size)
{
	VYR_JSON *root = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(root, "ssHost", VYR_JSONCreateString(settings->ws_host));
	VYR_JSONObjSetItem(root, "ssPort", VYR_JSONCreateInt(settings->ws_port));
	VYR_JSONObjSetItem(root, "hostMacOS", VYR_JSONCreateBool(settings->app_host_macos));
	if (settings->stun_host[0]) {
		char address[INET6_ADDRSTRLEN];
		if (stun_address(settings->stun_host, AF_INET, address, sizeof address))
			VYR_JSONObjSetItem(root, "stunHost4", VYR_JSONCreateString(address));
		if (stun_address(settings->stun_host, AF_INET6, address, sizeof address))
			VYR_JSONObjSetItem(root, "stunHost6", VYR_JSONCreateString(address));
		VYR_JSONObjSetItem(root, "stunPort", VYR_JSONCreateInt(settings->stun_port));
	}
	char *text = VYR_JSONSerialize(root);
	VYR_JSONDestroy(&root);
	size_t length = strlen(text);
	bool fits = length < size;
	if (fits) memcpy(out, text, length + 1);
	VYR_Free(text);
	return fits;
}

// ---------------------------------------------------------------------------------------------
// Overrides and links

void config_merge_overrides(char *overrides, const char *text)
{
	std::string joined = std::string(text ? text : "") + "::" + overrides;
	Settings scratch = {};
	char *collected = config_load(nullptr, joined.c_str(), &scratch, kLaunchFlags);
	copy_text(overrides, kOverridesBytes, collected);
	VYR_Free(collected);
}

bool config_is_link(const char *text)
{
	return text && strncmp(text, "tovrin:", 7) == 0;
}

size_t config_filter_link(const char *text, bool at_start, char *out, size_t size)
{
	if (size > 0) out[0] = '\0';
	if (!text) return 0;
	if (strncmp(text, "tovrin://", 9) == 0)
		text += 9;
	else if (strncmp(text, "tovrin:", 7) == 0)
		text += 7;
	std::string source = normalise(text);
	std::string kept;
	size_t count = 0;
	for_each_item(source, [&](const Item &item) {
		if (is_link_key(item.key, at_start)) {
			if (!kept.empty()) kept.push_back(':');
			kept.append(item.line);
			count++;
		} else {
			log_line('i', "link setting '%.*s' ignored",
			         static_cast<int>(item.key.size() > 64 ? 64 : item.key.size()),
			         item.key.data());
		}
		return false;
	});
	if (kept.size() >= size) return 0;
	memcpy(out, kept.c_str(), kept.size() + 1);
	return count;
}

void config_apply_link(const char *text, Settings *effective, bool at_start)
{
	// A buffer of strlen + 1 bytes is enough, since filtering never lengthens the text. Loading
	// without kConfigDefaults changes only the keys that the link carries.
	std::string filtered(text ? strlen(text) + 1 : 1, '\0');
	config_filter_link(text, at_start, filtered.data(), filtered.size());
	config_load(nullptr, filtered.c_str(), effective, kConfigFromText | kConfigSessionKeys);
}

// Arguments that form a link are first filtered as at start, so session_id may pass. The "::"
// prefix starts the parse on an empty line, which is skipped.
void config_launch_overrides(const char *args, char *overrides)
{
	std::string source = args ? args : "";
	if (config_is_link(args)) {
		std::string filtered(source.size() + 1, '\0');
		config_filter_link(args, true, filtered.data(), filtered.size());
		source = filtered.c_str();
	}
	std::string joined = "::" + source;
	Settings scratch = {};
	char *collected = config_load(nullptr, joined.c_str(), &scratch, kLaunchFlags);
	copy_text(overrides, kOverridesBytes, collected);
	VYR_Free(collected);
}

// Removes only the first item whose key starts the text or follows a ':', together with its
// trailing ':'. For example, removing "b" from "a=1:ab=2:b=3" skips "ab=2" and leaves "a=1:ab=2:".
void config_remove_key(char *text, const char *key)
{
	if (!text || !key || !key[0]) return;
	std::string item = std::string(key) + "=";
	char *at = text;
	while ((at = strstr(at, item.c_str())) != nullptr) {
		if (at == text || at[-1] == ':') {
			char *end = strchr(at, ':');
			end = end ? end + 1 : at + strlen(at);
			memmove(at, end, strlen(end) + 1);
			return;
		}
		at++;
	}
}

// Refuses the characters that normalise drops or treats as separators or comments, and '='. A null
// value counts as acceptable.
bool config_text_safe(const char *value)
{
	if (!value) return true;
	for (const char *c = value; *c; c++) {
		switch (*c) {
		case ':':
		case ';':
		case '&':
		case '#':
		case '=':
		case ' ':
		case '\t':
		case '\v':
		case '\f':
		case '\r':
		case '\n':
			return false;
		default:
			break;
		}
	}
	return true;
}

// The name is copied with a forced terminator so that an unterminated name cannot run past its
// field.
bool config_host_config_safe(const TovrinHostConfig *host)
{
	char text[sizeof(host->name)];
	for (const TovrinHostVideoConfig &video : host->video) {
		copy_text(text, sizeof(video.output), video.output);
		if (!config_text_safe(text)) return false;
	}
	memcpy(text, host->name, sizeof(text));
	text[sizeof(text) - 1] = '\0';
	return config_text_safe(text);
}

// Each member's "value" string becomes "name=value:", ending with a colon. The build stops at the
// first item that does not fit, and the output is cut back to the last whole item. Unsafe items
// are logged, with "?" in place of a name that is itself unsafe.
size_t config_pushed_text(const VYR_JSON *object, bool staff, char *out, size_t size)
{
	if (size == 0) return 0;
	out[0] = '\0';
	size_t length = 0;
	int32_t count = VYR_JSONLength(object);
	for (int32_t i = 0; i < count; i++) {
		const char *name = VYR_JSONObjGetKey(object, i);
		if (!name) continue;
		if (staff && strcmp(name, "ws_host") == 0) continue;
		char value[1024];
		if (!VYR_JSONGetString(VYR_JSONObjGetItem(VYR_JSONObjGetItem(object, name), "value"), value,
		                       sizeof value))
			continue;
		if (!name[0] || !config_text_safe(name) || !config_text_safe(value)) {
			log_line('i', "pushed setting '%.64s' refused", config_text_safe(name) ? name : "?");
			continue;
		}
		int n = snprintf(out + length, size - length, "%s=%s:", name, value);
		if (n < 0 || static_cast<size_t>(n) >= size - length) {
			out[length] = '\0';
			break;
		}
		length += static_cast<size_t>(n);
	}
	return length;
}

// ---------------------------------------------------------------------------------------------
// Applying

void config_apply(const ConfigApplyTarget *target, const Settings *settings, bool save)
{
	Settings saved = *settings;
	if (save && target->data_dir) config_save(target->data_dir, &saved, true);

	Settings effective = *settings;
	if (target->overrides && target->overrides[0])
		config_load(nullptr, target->overrides, &effective, kConfigFromText);
	{
		// The lock is taken only when a mutex is given.
		std::optional<vyr::LockGuard> guard;
		if (target->mutex) guard.emplace(target->mutex);
		*target->effective = effective;
		if (save && target->saved) *target->saved = saved;
	}

	if (!target->tovrin) return;
	// Hosting is configured when app_host is non-zero and stopped otherwise, and the client config
	// is always updated.
	if (effective.app_host != 0)
		TovrinHostSetConfig(target->tovrin, &effective.host, nullptr);
	else
		TovrinHostStop(target->tovrin);
	TovrinClientSetConfig(target->tovrin, &effective.client);
}

} // namespace tovrin::app
