// config.txt and the key=value text: byte-exact files, the parser's rules as one table of cases,
// collected overrides, links filtered to the session keys, file modes and applying to the SDK.
#include "config.h"
#include "log.h"

#include "log_capture.h"
#include "temp_dir.h"

#include <vyr/json.h>
#include <vyr/memory.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace
{

using namespace tovrin::app;
using tovrin_test::TempDir;

// The header as a user reads it at the top of the file.
const std::string kHeaderLines[] = {
        "# All configuration settings must appear on a new line.",
        "# All whitespace, besides the newline character '\\n', is ignored.",
        "# All settings passed via the command line take precedence.",
        "# The configuration file will be overwritten by Tovrin when changing settings,",
        "#   so if you edit this file while Tovrin is running, make sure to save this file",
        "#   and restart Tovrin immediately so your changes are preserved.",
        "",
        "# Example:",
        "# encoder_bitrate = 10",
        "",
};

// Each line is ended with '\n', including the blank ones, giving the exact bytes the file starts
// with.
std::string header_text()
{
	std::string text;
	for (const std::string &line : kHeaderLines)
		text += line + "\n";
	return text;
}

std::string read_text(const std::string &path)
{
	// Binary mode, so the written bytes are compared exactly.
	std::ifstream in(path, std::ios::binary);
	std::stringstream data;
	data << in.rdbuf();
	return data.str();
}

void write_text(const std::string &path, const std::string &text)
{
	// The temporary stream closes at the end of the statement, so the file is complete before the
	// code under test reads it.
	std::ofstream(path, std::ios::binary) << text;
}

mode_t file_mode(const std::string &path)
{
	struct stat st = {};
	// 0 when the file is missing. 07777 keeps set-id and sticky bits, so a 0600 check also catches
	// those.
	if (stat(path.c_str(), &st) != 0) return 0;
	return st.st_mode & 07777;
}

// Every record here starts zeroed (config_defaults, or config_load with defaults), so padding
// compares equal and the records can be compared whole.
bool same_record(const Settings &a, const Settings &b)
{
	const auto *x = reinterpret_cast<const unsigned char *>(&a);
	const auto *y = reinterpret_cast<const unsigned char *>(&b);
	// Compares every byte of the two records, padding included.
	return std::equal(x, x + sizeof a, y);
}

Settings defaults()
{
	Settings settings;
	config_defaults(&settings);
	return settings;
}

std::string collect(const char *text, uint32_t flags = kConfigFromText | kConfigSessionKeys | kConfigCollect)
{
	Settings scratch = defaults();
	// Null data directory with text flags: only the text is parsed and no file is touched.
	char *collected = config_load(nullptr, text, &scratch, flags);
	std::string out = collected ? collected : "<none>";
	VYR_Free(collected);
	return out;
}

// Log lines of the application, captured through the console of a sink.
struct CapturedLog {
	tovrin_test::LogLines lines;
	LogSink sink = {};
	// Log lines go through the console callback of a sink installed in report_hook.
	CapturedLog()
	{
		sink.console = [](const char *line, void *opaque) {
			static_cast<tovrin_test::LogLines *>(opaque)->add(line);
		};
		sink.console_opaque = &lines;
		report_hook.context.store(&sink);
	}
	// The hook is cleared on destruction, so later tests never write to the lines freed with this
	// object.
	~CapturedLog() { report_hook.context.store(nullptr); }
};

TEST(ConfigFile, DefaultsGiveTheHeaderAloneAndMissingFilesAreCreatedPrivate)
{
	TempDir dir;
	const std::string path = dir.file("config.txt");

	// Reading a missing file creates it with the header and gives every default.
	Settings loaded;
	// The record is filled with 0x5A first; same_record then proves that the defaults set every
	// byte.
	memset(&loaded, 0x5A, sizeof loaded);
	// Without the collect flag, config_load returns null.
	EXPECT_EQ(config_load(dir.path.c_str(), nullptr, &loaded, kConfigFromFile | kConfigDefaults),
	          nullptr);
	EXPECT_EQ(read_text(path), header_text());
	EXPECT_EQ(file_mode(path), 0600u);
	Settings expected = defaults();
	EXPECT_TRUE(same_record(loaded, expected));
	EXPECT_STREQ(loaded.app_channel, "release");
	EXPECT_EQ(loaded.host.video[1].encoderMaxBitrate, 10);
	EXPECT_EQ(loaded.client.video[1].decoderIndex, 1);
	EXPECT_STREQ(loaded.host.video[1].output, "none");
	EXPECT_EQ(loaded.instance.upnp, 1);

	// An empty file counts as missing.
	write_text(path, "");
	config_load(dir.path.c_str(), nullptr, &loaded, kConfigFromFile | kConfigDefaults);
	EXPECT_EQ(read_text(path), header_text());

	// A file that someone else made readable by all becomes private on the next write.
	chmod(path.c_str(), 0644);
	config_save(dir.path.c_str(), &expected, false);
	EXPECT_EQ(read_text(path), header_text());
	EXPECT_EQ(file_mode(path), 0600u);
}

TEST(ConfigFile, WholeFileWritesReplaceAndLeaveNoTemporaries)
{
	TempDir dir;
	const std::string path = dir.file("hotkey.json");
	// Old content longer than the new text must not survive past the two new bytes.
	write_text(path, "old and longer than the new text");
	chmod(path.c_str(), 0644);
	ASSERT_TRUE(config_write_file(dir.path.c_str(), "hotkey.json", "{}", 2));
	EXPECT_EQ(read_text(path), "{}");
	EXPECT_EQ(file_mode(path), 0600u);

	size_t entries = 0;
	// Exactly one entry in the folder means no temporary file was left beside hotkey.json.
	for (const auto &entry : std::filesystem::directory_iterator(dir.path)) {
		EXPECT_EQ(entry.path().filename(), "hotkey.json");
		entries++;
	}
	EXPECT_EQ(entries, 1u);

	// A folder that does not exist: nothing is written anywhere.
	EXPECT_FALSE(config_write_file(dir.file("missing").c_str(), "config.txt", "x", 1));
	EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

TEST(ConfigFile, WritesOnlyNonDefaultsInTableOrderAndReadsThemBack)
{
	TempDir dir;
	Settings settings = defaults();
	// Set in an order unlike the table's: the file follows the table.
	settings.encoder_min_bitrate = 3;
	settings.host.video[1].encoderMaxBitrate = 20;
	settings.client.video[1].decoderIndex = 0;
	// Booleans are written as true or false, integers as numbers, and texts without quotes.
	settings.app_lumara = 0;
	settings.app_proxy = 1;
	snprintf(settings.host.name, sizeof settings.host.name, "MyPC");
	snprintf(settings.api_host, sizeof settings.api_host, "api.local.test");
	settings.api_port = 8443;
	settings.client_windowed = -1;
	settings.client.video[0].decoderH265 = 1;
	snprintf(settings.host.video[0].output, sizeof settings.host.video[0].output, "hdmi");
	// Session keys are never written.
	snprintf(settings.peer_id, sizeof settings.peer_id, "peer");
	snprintf(settings.session_id, sizeof settings.session_id, "session");
	snprintf(settings.client.secret, sizeof settings.client.secret, "secret");

	config_save(dir.path.c_str(), &settings, false);
	const std::string path = dir.file("config.txt");
	const std::string written = read_text(path);
	// Only non-default values appear, one "key = value" per line in table order. The three session
	// keys are absent.
	EXPECT_EQ(written, header_text() + "api_host = api.local.test\n"
	                                   "api_port = 8443\n"
	                                   "app_lumara = false\n"
	                                   "app_proxy = true\n"
	                                   "client_windowed = -1\n"
	                                   "client_decoder_index_1 = 0\n"
	                                   "client_decoder_h265 = true\n"
	                                   "host_output = hdmi\n"
	                                   "encoder_bitrate_1 = 20\n"
	                                   "host_name = MyPC\n"
	                                   "encoder_min_bitrate = 3\n");
	EXPECT_EQ(file_mode(path), 0600u);

	Settings loaded;
	// Loading into a record marked with 0x33 must give the saved record again, with empty session
	// keys.
	memset(&loaded, 0x33, sizeof loaded);
	config_load(dir.path.c_str(), nullptr, &loaded,
	            kConfigFromFile | kConfigDefaults | kConfigSessionKeys);
	Settings expected = settings;
	memset(expected.peer_id, 0, sizeof expected.peer_id);
	memset(expected.session_id, 0, sizeof expected.session_id);
	memset(expected.client.secret, 0, sizeof expected.client.secret);
	EXPECT_TRUE(same_record(loaded, expected));

	// Writing what was read gives the same bytes.
	config_save(dir.path.c_str(), &loaded, true);
	EXPECT_EQ(read_text(path), written);
}

TEST(ConfigFile, StunServerSettingsFollowTheServicePortsAndReadBack)
{
	TempDir dir;
	Settings settings = defaults();
	EXPECT_STREQ(settings.stun_host, "");
	EXPECT_EQ(settings.stun_port, 3478);
	settings.ws_port = 8443;
	snprintf(settings.stun_host, sizeof settings.stun_host, "localhost");
	settings.stun_port = 13478;
	config_save(dir.path.c_str(), &settings, false);
	const std::string written = read_text(dir.file("config.txt"));
	// The websocket port comes before the STUN host and port in the table.
	EXPECT_EQ(written, header_text() + "ws_port = 8443\nstun_host = localhost\nstun_port = 13478\n");

	Settings loaded;
	memset(&loaded, 0x33, sizeof loaded);
	config_load(dir.path.c_str(), nullptr, &loaded, kConfigFromFile | kConfigDefaults);
	EXPECT_TRUE(same_record(loaded, settings));

	// Back at their defaults they leave the file as it was before they existed.
	snprintf(loaded.stun_host, sizeof loaded.stun_host, "%s", "");
	loaded.stun_port = 3478;
	loaded.ws_port = 443;
	config_save(dir.path.c_str(), &loaded, true);
	// With all three back at their defaults, only the header is left.
	EXPECT_EQ(read_text(dir.file("config.txt")), header_text());

	// Launch arguments set them like any other setting.
	char overrides[kOverridesBytes] = "";
	// The two STUN keys pass through launch overrides unchanged and in the order given.
	config_launch_overrides("stun_host=127.0.0.1:stun_port=3479", overrides);
	EXPECT_STREQ(overrides, "stun_host=127.0.0.1:stun_port=3479");
}

TEST(ConfigFile, ResetFlagGivesEmptyOrDefaultTextsTheirDefault)
{
	TempDir dir;
	Settings settings = defaults();
	settings.app_channel[0] = '\0';
	settings.host.video[1].output[0] = '\0';
	snprintf(settings.ws_host, sizeof settings.ws_host, "%s", kDefaultWsHost);

	Settings kept = settings;
	// An empty text or a text equal to its default is not written either way. Without the reset
	// flag, the record keeps its empty channel.
	config_save(dir.path.c_str(), &kept, false);
	EXPECT_EQ(read_text(dir.file("config.txt")), header_text());
	EXPECT_STREQ(kept.app_channel, "");

	// With the reset flag, empty texts in the record are filled with their defaults: "release" and
	// "none".
	config_save(dir.path.c_str(), &settings, true);
	EXPECT_EQ(read_text(dir.file("config.txt")), header_text());
	EXPECT_STREQ(settings.app_channel, "release");
	EXPECT_STREQ(settings.host.video[1].output, "none");
	EXPECT_STREQ(settings.ws_host, kDefaultWsHost);
}

// The parser's rules as one table: each case starts from the defaults, or from a marked record
// for the cases that show what is left unchanged.
TEST(ConfigParse, RulesOfTheText)
{
	struct Case {
		const char *what;
		std::string text;
		uint32_t flags;
		// Marked values differ from the defaults (bitrate 10, lumara true), so a check can tell
		// kept from reset.
		bool marked; // start from a record whose bitrate is 55, lumara false, team "team"
		std::function<bool(const Settings &)> check;
	};
	const uint32_t kText = kConfigFromText;
	const uint32_t kFull = kConfigFromText | kConfigDefaults | kConfigSessionKeys;
	const Case cases[] = {
	        {"value ends at the next '='", "encoder_bitrate=20=30", kFull, false,
	         [](const Settings &s) { return s.host.video[0].encoderMaxBitrate == 20; }},
	        {"leading and repeated '=' are skipped", "==encoder_fps===12", kFull, false,
	         [](const Settings &s) { return s.host.video[0].encoderFPS == 12; }},
	        {"unparsable integer with defaults", "encoder_bitrate=abc", kFull, true,
	         [](const Settings &s) { return s.host.video[0].encoderMaxBitrate == 10; }},
	        {"unparsable integer without defaults", "encoder_bitrate=abc", kText, true,
	         [](const Settings &s) { return s.host.video[0].encoderMaxBitrate == 55; }},
	        {"missing key without defaults keeps the value", "encoder_fps=1", kText, true,
	         [](const Settings &s) {
		         // Without kConfigDefaults, keys absent from the text keep the marked 55 and
		         // false.
		         return s.host.video[0].encoderMaxBitrate == 55 && s.app_lumara == 0;
	         }},
	        {"missing key with defaults", "encoder_fps=1", kFull, true,
	         [](const Settings &s) {
		         // With kConfigDefaults, every key absent from the text is reset, so the bitrate
		         // goes back to 10 and lumara to true.
		         return s.host.video[0].encoderMaxBitrate == 10 && s.app_lumara == 1;
	         }},
	        {"key without value takes the default whatever the flags", "app_lumara:encoder_bitrate",
	         kText, true,
	         [](const Settings &s) {
		         // A bare key without '=' resets to its default even with kConfigFromText alone.
		         return s.app_lumara == 1 && s.host.video[0].encoderMaxBitrate == 10;
	         }},
	        {"keys are case-sensitive", "Client_Vsync=0", kFull, false,
	         [](const Settings &s) { return s.client_vsync == 1; }},
	        {"bool FALSE", "app_lumara=FALSE", kFull, false,
	         [](const Settings &s) { return s.app_lumara == 0; }},
	        {"bool 0", "app_lumara=0", kFull, false, [](const Settings &s) { return s.app_lumara == 0; }},
	        {"bool no is true", "app_lumara=no", kText, true,
	         [](const Settings &s) { return s.app_lumara == 1; }},
	        {"bool number", "app_proxy=2", kFull, false,
	         [](const Settings &s) { return s.app_proxy == 1; }},
	        {"spaces are removed everywhere", "host_name = My PC", kFull, false,
	         [](const Settings &s) { return strcmp(s.host.name, "MyPC") == 0; }},
	        {"tabs, vertical tabs and form feeds too", "encoder\t_fps=1\v2\f", kFull, false,
	         [](const Settings &s) { return s.host.video[0].encoderFPS == 12; }},
	        {"':' splits a text value", "connection_name=a:b", kFull, false,
	         [](const Settings &s) { return strcmp(s.connection_name, "a") == 0; }},
	        {"'&', ';' and carriage return separate items",
	         "encoder_fps=3&host_output=hdmi;server_max_clients=4\rclient_poll=7", kFull, false,
	         [](const Settings &s) {
		         // '&', ';' and carriage return separate items like ':' and newline;
		         // server_max_clients sets host.maxGuests.
		         return s.host.video[0].encoderFPS == 3 &&
		                strcmp(s.host.video[0].output, "hdmi") == 0 && s.host.maxGuests == 4 &&
		                s.client_poll == 7;
	         }},
	        {"first match wins", "encoder_fps=30\nencoder_fps=60", kFull, false,
	         [](const Settings &s) { return s.host.video[0].encoderFPS == 30; }},
	        {"comments run to the end of the line", "# encoder_fps=5\nencoder_fps=7 # 9", kFull, false,
	         [](const Settings &s) { return s.host.video[0].encoderFPS == 7; }},
	        {"separators inside a comment do not end it", "encoder_fps=1#:server_max_clients=3", kFull,
	         false,
	         [](const Settings &s) { return s.host.video[0].encoderFPS == 1 && s.host.maxGuests == 20; }},
	        {"second entry only", "client_decoder_index_1=0", kFull, false,
	         [](const Settings &s) {
		         // The _1 suffix addresses the second entry only; the first keeps its default
		         // index 1.
		         return s.client.video[0].decoderIndex == 1 && s.client.video[1].decoderIndex == 0;
	         }},
	        {"decoder_software clears both decoder indexes", "client_decoder_index=2:decoder_software=1",
	         kFull, false,
	         [](const Settings &s) {
		         // decoder_software=1 zeroes both indexes, even with a client_decoder_index of 2
		         // given earlier in the text.
		         return s.client.video[0].decoderIndex == 0 && s.client.video[1].decoderIndex == 0;
	         }},
	        {"decoder_software 0 leaves them", "client_decoder_index=2:decoder_software=0", kFull, false,
	         [](const Settings &s) {
		         // With decoder_software=0, the given index 2 stays, and the second entry keeps
		         // its default 1.
		         return s.client.video[0].decoderIndex == 2 && s.client.video[1].decoderIndex == 1;
	         }},
	        {"session keys only on request", "peer_id=abc:host_secret=xyz",
	         kConfigFromText | kConfigDefaults, false,
	         [](const Settings &s) { return s.peer_id[0] == '\0' && s.client.secret[0] == '\0'; }},
	        {"session keys on request", "peer_id=abc:host_secret=xyz:session_id=s1", kFull, false,
	         [](const Settings &s) {
		         // With kConfigSessionKeys, all three are read; host_secret goes to client.secret.
		         return strcmp(s.peer_id, "abc") == 0 && strcmp(s.client.secret, "xyz") == 0 &&
		                strcmp(s.session_id, "s1") == 0;
	         }},
	        {"over-long text is ignored", "app_saml_team_id=" + std::string(40, 't'), kText, true,
	         [](const Settings &s) { return strcmp(s.app_saml_team_id, "team") == 0; }},
	        {"text of exactly the field less one fits", "app_saml_team_id=" + std::string(31, 't'), kText,
	         true,
	         [](const Settings &s) { return std::string(s.app_saml_team_id) == std::string(31, 't'); }},
	        {"unknown keys are ignored", "no_such_key=5:encoder_fps=2", kFull, false,
	         [](const Settings &s) { return s.host.video[0].encoderFPS == 2; }},
	        {"integers are limited to 32 bits", "encoder_fps=99999999999:encoder_slices=-99999999999",
	         kFull, false,
	         [](const Settings &s) {
		         // Values outside 32 bits clamp to INT32_MAX and INT32_MIN rather than wrapping.
		         return s.host.video[0].encoderFPS == INT32_MAX && s.encoder_slices == INT32_MIN;
	         }},
	        {"integer with trailing text", "client_poll=5ms", kFull, false,
	         [](const Settings &s) { return s.client_poll == 5; }},
	        {"separate service ports", "ws_port=8443:api_port=1", kFull, false,
	         [](const Settings &s) { return s.ws_port == 8443 && s.api_port == 1 && s.cdn_port == 443; }},
	};
	for (const Case &c : cases) {
		// Each case starts from a fresh record, so no case depends on another.
		Settings settings = defaults();
		if (c.marked) {
			settings.host.video[0].encoderMaxBitrate = 55;
			settings.app_lumara = 0;
			snprintf(settings.app_saml_team_id, sizeof settings.app_saml_team_id, "team");
		}
		// No case passes kConfigCollect, so every load must return null.
		EXPECT_EQ(config_load(nullptr, c.text.c_str(), &settings, c.flags), nullptr) << c.what;
		EXPECT_TRUE(c.check(settings)) << c.what;
	}
}

TEST(ConfigParse, CollectedTextFollowsTheTable)
{
	const std::string long_value(300, 'v');
	struct Case {
		const char *what;
		std::string text;
		std::string collected;
	} cases[] = {
	        {"table order, not text order", "client_windowed=1:app_silent=1",
	         "app_silent=1:client_windowed=1"},
	        {"raw values, lower-cased names", "app_lumara=FALSE:encoder_bitrate_1=20=30",
	         "app_lumara=FALSE:encoder_bitrate_1=20"},
	        {"unparsable integers and keys without value are left out",
	         "client_poll=x:client_vsync:app_debug=3", "app_debug=3"},
	        {"over-long texts are still collected", "app_saml_team_id=" + std::string(40, 't'),
	         "app_saml_team_id=" + std::string(40, 't')},
	        {"session keys", "host_secret=s:peer_id=p", "peer_id=p:host_secret=s"},
	        {"decoder_software", "decoder_software=1", "decoder_software=1"},
	        {"each item is cut to 255 characters", "app_watermark=" + long_value,
	         ("app_watermark=" + long_value).substr(0, 255)},
	        {"nothing found", "unknown=1", ""},
	};
	// Collected items come out in table order with raw values, joined by ':'. Unparsable integers
	// and bare keys are left out, while over-long texts are kept even though the parse ignores
	// them.
	for (const Case &c : cases)
		EXPECT_EQ(collect(c.text.c_str()), c.collected) << c.what;

	// Without the collect flag nothing is returned.
	EXPECT_EQ(collect("app_debug=3", kConfigFromText), "<none>");

	// The whole text stops at 2047 characters.
	std::string many;
	// Nine keys, each with a 240-character value, come to well over the limit, so the collected
	// text has to be cut.
	for (const char *key : {"app_watermark", "connection_name", "host_name", "host_output",
	                        "host_output_1", "app_channel", "api_host", "cdn_host", "ws_host"})
		many += std::string(key) + "=" + std::string(240, 'x') + ":";
	std::string collected = collect(many.c_str());
	// The result is exactly kOverridesMax characters long.
	EXPECT_EQ(collected.size(), kOverridesMax);
	// rfind at position 0 checks that the text starts with app_channel, the first of these keys in
	// table order.
	EXPECT_EQ(collected.rfind("app_channel=", 0), 0u);
}

TEST(ConfigOverrides, LaunchArgumentsMergesAndLinks)
{
	CapturedLog log;
	char overrides[kOverridesBytes];

	// Plain arguments keep the whole syntax.
	config_launch_overrides("client_windowed=1:api_host=api.local.test:app_silent=1", overrides);
	// Plain launch arguments are stored sorted into table order. A null argument empties the
	// buffer.
	EXPECT_STREQ(overrides, "api_host=api.local.test:app_silent=1:client_windowed=1");
	config_launch_overrides(nullptr, overrides);
	EXPECT_STREQ(overrides, "");

	// A link at start may set the session keys only.
	config_launch_overrides("tovrin://peer_id=p1:api_host=evil.test:session_id=s1:ws_port=1", overrides);
	EXPECT_STREQ(overrides, "peer_id=p1:session_id=s1");
	// Each dropped key is logged by name, and its value never reaches the log.
	EXPECT_TRUE(log.lines.mentions("'api_host' ignored"));
	EXPECT_TRUE(log.lines.mentions("'ws_port' ignored"));
	EXPECT_FALSE(log.lines.mentions("evil.test"));

	// Newer keys win; the result stays in table order.
	snprintf(overrides, sizeof overrides, "client_windowed=1:encoder_fps=5");
	// encoder_fps=9 replaces 5, app_debug is added, and the result is re-sorted into table order.
	config_merge_overrides(overrides, "encoder_fps=9:app_debug=2");
	EXPECT_STREQ(overrides, "app_debug=2:client_windowed=1:encoder_fps=9");
	// Merging an empty text changes nothing.
	config_merge_overrides(overrides, "");
	EXPECT_STREQ(overrides, "app_debug=2:client_windowed=1:encoder_fps=9");
}

TEST(ConfigOverrides, LinksAndHandOffsSetOnlyTheSessionKeys)
{
	CapturedLog log;
	struct Case {
		const char *what;
		const char *text;
		bool at_start;
		const char *kept;
	} cases[] = {
	        {"prefix with slashes", "tovrin://peer_id=abc:host_secret=s", false,
	         "peer_id=abc:host_secret=s"},
	        {"prefix without slashes", "tovrin:peer_id=abc;ws_host=evil", false, "peer_id=abc"},
	        {"hand-off without prefix", "connection_name=Desk:app_silent=1:api_host=evil", false,
	         "connection_name=Desk:app_silent=1"},
	        {"session_id only at start", "peer_id=a:session_id=s", false, "peer_id=a"},
	        {"session_id at start", "peer_id=a:session_id=s", true, "peer_id=a:session_id=s"},
	        {"separators and comments cannot smuggle a key",
	         "peer_id=a&cdn_host=x#:api_host=y\rws_host=z", false, "peer_id=a"},
	        {"keys that only look alike", "peer_id_1=a:Peer_Id=b:=peer_id=c", false, "=peer_id=c"},
	};
	for (const Case &c : cases) {
		char kept[256];
		// Filtering keeps the allowed items in the order of the text. Without at_start, session_id
		// is dropped.
		config_filter_link(c.text, c.at_start, kept, sizeof kept);
		// "=peer_id=c" is kept because leading '=' is skipped before the key, while peer_id_1 and
		// Peer_Id are different keys.
		EXPECT_STREQ(kept, c.kept) << c.what;

		Settings effective = defaults();
		// Whatever the text, applying a link never changes the three service hosts.
		config_apply_link(c.text, &effective, c.at_start);
		EXPECT_STREQ(effective.api_host, kDefaultApiHost) << c.what;
		EXPECT_STREQ(effective.cdn_host, kDefaultCdnHost) << c.what;
		EXPECT_STREQ(effective.ws_host, kDefaultWsHost) << c.what;
	}
	EXPECT_TRUE(log.lines.mentions("'ws_host' ignored"));

	Settings effective = defaults();
	effective.app_silent = 0;
	// A hand-off may set connection_name and app_silent as well as the peer and secret.
	config_apply_link("tovrin://peer_id=host1:host_secret=abc:connection_name=Desk:app_silent=1",
	                  &effective, false);
	EXPECT_STREQ(effective.peer_id, "host1");
	EXPECT_STREQ(effective.client.secret, "abc");
	EXPECT_STREQ(effective.connection_name, "Desk");
	EXPECT_EQ(effective.app_silent, 1);
}

TEST(ConfigOverrides, RemoveKeyCutsOneItem)
{
	struct Case {
		const char *text;
		const char *left;
	} cases[] = {
	        {"a=1:app_silent=1:b=2", "a=1:b=2"},
	        {"app_silent=1", ""},
	        {"app_silent=1:b=2", "b=2"},
	        {"x=1:app_silent=0", "x=1:"},
	        {"xapp_silent=1:b=2", "xapp_silent=1:b=2"},
	        {"b=2", "b=2"},
	};
	for (const Case &c : cases) {
		char text[64];
		snprintf(text, sizeof text, "%s", c.text);
		// The named item is cut together with its following ':'. An item at the end leaves the ':'
		// before it, as in "x=1:". A key that only ends in the name, like xapp_silent, is not
		// touched.
		config_remove_key(text, "app_silent");
		EXPECT_STREQ(text, c.left) << c.text;
	}
}

TEST(ConfigOverrides, PushedSettingsRefuseTextsThatWouldNotRoundTrip)
{
	CapturedLog log;
	// Only members that are objects with a "value" are used. "bad" has none, and "odd key" has a
	// name with a space.
	VYR_JSON *pushed =
	        VYR_JSONParse(R"({"api_host":{"value":"api.local.test"},"ws_host":{"value":"ws.local.test"},)"
	                      R"("host_name":{"value":"My PC"},"app_channel":{"value":"beta:x=1"},)"
	                      R"("encoder_fps":{"value":"30"},"bad":{"other":"1"},"odd key":{"value":"1"}})");
	ASSERT_NE(pushed, nullptr);
	char text[kOverridesBytes];
	config_pushed_text(pushed, false, text, sizeof text);
	// Each accepted item ends with ':'. Values holding a space or separators, like "My PC" and
	// "beta:x=1", are refused and logged.
	EXPECT_STREQ(text, "api_host=api.local.test:ws_host=ws.local.test:encoder_fps=30:");
	// With the flag true, ws_host is left out as well.
	config_pushed_text(pushed, true, text, sizeof text);
	EXPECT_STREQ(text, "api_host=api.local.test:encoder_fps=30:");
	EXPECT_TRUE(log.lines.mentions("'host_name' refused"));
	EXPECT_TRUE(log.lines.mentions("'app_channel' refused"));

	// Items that do not fit are left out whole.
	char small[30];
	// The 24-character api_host item fits in 30 bytes; the next 22-character item would not, so it
	// is dropped whole. The return is the length written.
	EXPECT_EQ(config_pushed_text(pushed, false, small, sizeof small), strlen("api_host=api.local.test:"));
	EXPECT_STREQ(small, "api_host=api.local.test:");
	VYR_JSONDestroy(&pushed);

	struct Case {
		const char *value;
		bool safe;
	} cases[] = {{"host.example", true}, {"", true},     {"a:b", false}, {"a;b", false},
	             {"a&b", false},         {"a#b", false}, {"a=b", false}, {"a b", false},
	             {"a\tb", false},        {"a\nb", false}};
	// Empty text is accepted. Any separator, '=', '#', space, tab or newline makes a value unsafe.
	for (const Case &c : cases)
		EXPECT_EQ(config_text_safe(c.value), c.safe) << c.value;

	TovrinHostConfig host;
	config_host_defaults(&host);
	EXPECT_TRUE(config_host_config_safe(&host));
	snprintf(host.video[1].output, sizeof host.video[1].output, "HDMI 1");
	// A host configuration is unsafe when any of its texts is, whether an output or the name.
	EXPECT_FALSE(config_host_config_safe(&host));
	config_host_defaults(&host);
	snprintf(host.name, sizeof host.name, "den:pc");
	EXPECT_FALSE(config_host_config_safe(&host));
}

TEST(ConfigApply, OverridesStayOutOfTheFileAndReachTheSdk)
{
	TempDir dir;
	Settings effective = defaults(), saved = defaults();
	const char *overrides = "encoder_bitrate=33:client_decoder_index=0";
	VYR_Mutex *mutex = VYR_MutexCreate();

	TovrinConfig instance_config = {0, 0, 0};
	Tovrin *tovrin = nullptr;
	ASSERT_EQ(TovrinInit(TOVRIN_VERSION_VALUE, &instance_config, nullptr, &tovrin), TOVRIN_OK);
	// The target ties the SDK instance, the data directory, the overrides and both records to the
	// mutex that guards them.
	ConfigApplyTarget target = {tovrin, dir.path.c_str(), overrides, &effective, &saved, mutex};

	Settings edited = defaults();
	edited.client_overlay = 0;
	edited.host.video[0].encoderFPS = 30;
	// The edited values plus the overrides become the effective record. The saved record and the
	// file get only the edited values.
	config_apply(&target, &edited, true);

	EXPECT_EQ(effective.client_overlay, 0);
	EXPECT_EQ(effective.host.video[0].encoderMaxBitrate, 33);
	EXPECT_EQ(effective.client.video[0].decoderIndex, 0);
	EXPECT_EQ(saved.host.video[0].encoderMaxBitrate, 10);
	EXPECT_EQ(saved.client_overlay, 0);
	EXPECT_EQ(read_text(dir.file("config.txt")),
	          header_text() + "client_overlay = 0\nencoder_fps = 30\n");

	TovrinHostStatus status;
	TovrinHostGetStatus(tovrin, &status);
	// The SDK's host configuration receives the overridden bitrate 33 together with the edited 30
	// fps.
	EXPECT_EQ(status.cfg.video[0].encoderMaxBitrate, 33);
	EXPECT_EQ(status.cfg.video[0].encoderFPS, 30);

	// Without saving, the file and the saved record stay as they were.
	edited.client_vsync = 0;
	// Applying without saving changes only the effective record.
	config_apply(&target, &edited, false);
	EXPECT_EQ(effective.client_vsync, 0);
	EXPECT_EQ(saved.client_vsync, 1);
	EXPECT_EQ(read_text(dir.file("config.txt")),
	          header_text() + "client_overlay = 0\nencoder_fps = 30\n");

	TovrinDestroy(&tovrin);
	VYR_MutexDestroy(&mutex);
}

TEST(ConfigApply, InstanceJsonCarriesTheSignallingHostAndPort)
{
	Settings settings = defaults();
	snprintf(settings.ws_host, sizeof settings.ws_host, "ws.local.test");
	settings.ws_port = 8443;
	settings.app_host_macos = 1;
	char json[512];
	// The JSON names the signalling host and port ssHost and ssPort, and carries hostMacOS as a
	// boolean.
	ASSERT_TRUE(config_instance_json(&settings, json, sizeof json));
	VYR_JSON *root = VYR_JSONParse(json);
	char host[64] = "";
	int32_t port = 0;
	uint8_t mac = 0;
	EXPECT_TRUE(VYR_JSONGetString(VYR_JSONObjGetItem(root, "ssHost"), host, sizeof host));
	EXPECT_TRUE(VYR_JSONGetInt(VYR_JSONObjGetItem(root, "ssPort"), &port));
	EXPECT_TRUE(VYR_JSONGetBool(VYR_JSONObjGetItem(root, "hostMacOS"), &mac));
	EXPECT_STREQ(host, "ws.local.test");
	EXPECT_EQ(port, 8443);
	EXPECT_EQ(mac, 1);
	VYR_JSONDestroy(&root);
	char tiny[8];
	// A buffer too small for the JSON gives false.
	EXPECT_FALSE(config_instance_json(&settings, tiny, sizeof tiny));
}

TEST(ConfigApply, InstanceJsonCarriesTheStunServersOfTheStunHost)
{
	struct Case {
		const char *stun_host;
		const char *v4; // null: no member
		const char *v6;
	};
	const Case cases[] = {
	        {"", nullptr, nullptr},
	        {"127.0.0.1", "127.0.0.1", nullptr},
	        {"::1", nullptr, "::1"},
	};
	// An IPv4 literal fills stunHost4 and an IPv6 literal fills stunHost6. An empty host adds no
	// STUN member, and the port is present only when a host is set.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.stun_host);
		Settings settings = defaults();
		snprintf(settings.stun_host, sizeof settings.stun_host, "%s", c.stun_host);
		settings.stun_port = 13478;
		char json[512];
		ASSERT_TRUE(config_instance_json(&settings, json, sizeof json));
		VYR_JSON *root = VYR_JSONParse(json);
		ASSERT_NE(root, nullptr);
		char text[64] = "";
		const bool has4 = VYR_JSONGetString(VYR_JSONObjGetItem(root, "stunHost4"), text, sizeof text);
		EXPECT_EQ(has4, c.v4 != nullptr);
		if (c.v4 && has4) {
			EXPECT_STREQ(text, c.v4);
		}
		const bool has6 = VYR_JSONGetString(VYR_JSONObjGetItem(root, "stunHost6"), text, sizeof text);
		EXPECT_EQ(has6, c.v6 != nullptr);
		if (c.v6 && has6) {
			EXPECT_STREQ(text, c.v6);
		}
		int32_t port = 0;
		const bool has_port = VYR_JSONGetInt(VYR_JSONObjGetItem(root, "stunPort"), &port);
		EXPECT_EQ(has_port, c.stun_host[0] != 0);
		if (has_port) {
			EXPECT_EQ(port, 13478);
		}
		VYR_JSONDestroy(&root);
	}
}

} // namespace
