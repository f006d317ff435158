// What tovrin-host reads from outside: its command line, its standard-input commands, WAV files
// and the service's seed file.
#include "commands.h"
#include "media.h"
#include "options.h"
#include "seed.h"
#include "temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <vector>
#include <vyr/bytes.h>

using namespace tovrin_host;

namespace
{

// Puts a program name in front as argv[0], so parse_options sees a real command line. The list is
// taken by value, so the caller's list stays unchanged.
bool parse(std::vector<const char *> args, Options *o, std::string *error)
{
	args.insert(args.begin(), "tovrin-host");
	return parse_options(static_cast<int>(args.size()), args.data(), o, error);
}

TEST(HostOptions, SessionSourceSizesAndApproval)
{
	Options o;
	std::string error;
	ASSERT_TRUE(parse({"--seed", "s.json", "--user", "alice", "--display", ":3", "--fps", "15",
	                   "--service", "example.org:9443", "--stun-port", "4000", "--max-guests", "2"},
	                  &o, &error))
	        << error;
	EXPECT_EQ(":3", o.display);
	EXPECT_EQ(15u, o.fps);
	EXPECT_EQ("example.org", o.service_host);
	EXPECT_EQ(9443, o.service_port);
	EXPECT_EQ(4000, o.stun_port);
	EXPECT_EQ(2, o.max_guests);
	EXPECT_EQ(Approve::Ask, effective_approve(o)); // a real desktop asks unless told

	// With no --display given, effective_approve returns Auto, unlike the Ask above. Without
	// --service the port falls back to 8443.
	Options pattern;
	ASSERT_TRUE(parse({"--session", "id", "--size", "320x180"}, &pattern, &error)) << error;
	EXPECT_EQ(320u, pattern.width);
	EXPECT_EQ(180u, pattern.height);
	EXPECT_EQ(Approve::Auto, effective_approve(pattern));
	EXPECT_EQ(8443, pattern.service_port);

	// --pulse names its source or leaves it to the default monitor when an option follows.
	const struct {
		std::vector<const char *> args;
		const char *source;
	} kPulse[] = {{{"--pulse", "--session", "id"}, ""},
	              {{"--session", "id", "--pulse"}, ""},
	              {{"--pulse", "sink.monitor", "--session", "id"}, "sink.monitor"}};
	for (const auto &c : kPulse) {
		Options sound;
		ASSERT_TRUE(parse(c.args, &sound, &error)) << error;
		EXPECT_TRUE(sound.pulse);
		EXPECT_EQ(c.source, sound.pulse_source);
		EXPECT_EQ("id", sound.session);
	}

	// Each reason only has to appear somewhere in the error text. So "give either" covers both no
	// session source and two of them, and "--session: unknown option or missing value" covers an
	// option left without its value at the end.
	const struct {
		std::vector<const char *> args;
		const char *error;
	} kBad[] = {
	        {{}, "give either --seed FILE --user NAME or --session ID"},
	        {{"--session", "a", "--seed", "s", "--user", "u"}, "give either"},
	        {{"--seed", "s"}, "--seed and --user go together"},
	        {{"--session", "a", "--size", "4000x10"}, "--size: WxH"},
	        {{"--session", "a", "--size", "320x180x"}, "--size: WxH"},
	        {{"--session", "a", "--fps", "0"}, "--fps: a frame rate"},
	        {{"--session", "a", "--service", "nohost"}, "--service: HOST:PORT"},
	        {{"--session", "a", "--service", "h:70000"}, "--service: HOST:PORT"},
	        {{"--session", "a", "--approve", "maybe"}, "--approve: auto or ask"},
	        {{"--session", "a", "--wav", "x.wav", "--pulse"}, "two sound sources"},
	        {{"--session", "a", "--frobnicate", "1"}, "--frobnicate: unknown option"},
	        {{"--session"}, "--session: unknown option or missing value"},
	};
	for (const auto &c : kBad) {
		Options bad;
		std::string why;
		EXPECT_FALSE(parse(c.args, &bad, &why)) << c.error;
		EXPECT_NE(std::string::npos, why.find(c.error)) << why;
	}
}

// Guest ids are unsigned 32-bit: 4294967295 is accepted and 4294967296 is refused. Words are
// case-sensitive ("ALLOW" is invalid), and perms needs exactly three flags after the id.
TEST(HostCommands, LinesBecomeCommandsOrSayWhatIsWrong)
{
	const struct {
		const char *line;
		CommandKind kind;
		uint32_t guest;
	} kCases[] = {
	        {"", CommandKind::None, 0},
	        {"   ", CommandKind::None, 0},
	        {"allow 7", CommandKind::Allow, 7},
	        {"  deny   4294967295 ", CommandKind::Deny, 4294967295u},
	        {"kick 3", CommandKind::Kick, 3},
	        {"guests", CommandKind::Guests, 0},
	        {"quit", CommandKind::Quit, 0},
	        {"allow", CommandKind::Invalid, 0},
	        {"allow 4294967296", CommandKind::Invalid, 0},
	        {"kick -1", CommandKind::Invalid, 0},
	        {"kick 3x", CommandKind::Invalid, 0},
	        {"guests 3", CommandKind::Invalid, 0},
	        {"perms 3 1 1", CommandKind::Invalid, 0},
	        {"perms 3 1 1 2", CommandKind::Invalid, 0},
	        {"ALLOW 3", CommandKind::Invalid, 0},
	};
	for (const auto &c : kCases) {
		const Command command = parse_command(c.line);
		EXPECT_EQ(c.kind, command.kind) << '"' << c.line << '"';
		// Guest ids are only compared for lines that parse; an Invalid command's guest is not
		// checked.
		if (c.kind != CommandKind::Invalid) {
			EXPECT_EQ(c.guest, command.guest) << c.line;
		}
		// An error text is present exactly when the kind is Invalid, and empty otherwise,
		// including None for blank lines.
		EXPECT_EQ(c.kind == CommandKind::Invalid, !command.error.empty()) << c.line;
	}
	const Command perms = parse_command("perms 12 0 1 0");
	ASSERT_EQ(CommandKind::Perms, perms.kind);
	EXPECT_EQ(12u, perms.guest);
	// Perms flags follow the id in the order gamepad, keyboard, mouse: "0 1 0" gives keyboard
	// only.
	EXPECT_EQ(0, perms.perms.gamepad);
	EXPECT_EQ(1, perms.perms.keyboard);
	EXPECT_EQ(0, perms.perms.mouse);
}

// A WAV file made of chunks; the RIFF size is filled in.
struct Wav {
	std::vector<uint8_t> bytes;
	Wav()
	{
		// The literal has embedded NUL bytes, so exactly 12 bytes are copied: "RIFF", a zeroed
		// size field and "WAVE".
		static const char kHead[] = "RIFF\0\0\0\0WAVE";
		bytes.assign(kHead, kHead + 12);
	}
	Wav &chunk(const char *id, const std::vector<uint8_t> &body)
	{
		bytes.insert(bytes.end(), id, id + 4);
		uint8_t size[4];
		vyr::put_le32(size, static_cast<uint32_t>(body.size()));
		bytes.insert(bytes.end(), size, size + 4);
		bytes.insert(bytes.end(), body.begin(), body.end());
		// An odd-sized body gets one zero pad byte after it, and the chunk's size field does not
		// count the pad.
		if (body.size() & 1) bytes.push_back(0);
		// The RIFF size is the whole file minus its first 8 bytes, rewritten after every chunk.
		// For example, one 16-byte fmt chunk gives 12 + 8 + 16 = 36 bytes and a size of 28.
		vyr::put_le32(bytes.data() + 4, static_cast<uint32_t>(bytes.size() - 8));
		return *this;
	}
	Wav &format(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t sub = 0)
	{
		// Builds a 16-byte body, or a 40-byte extensible body when sub is set, with the subformat
		// tag at offset 24. Byte rate and block align are left zero.
		std::vector<uint8_t> f(sub ? 40 : 16, 0);
		vyr::put_le16(&f[0], tag);
		vyr::put_le16(&f[2], channels);
		vyr::put_le32(&f[4], rate);
		vyr::put_le16(&f[14], bits);
		if (sub) vyr::put_le16(&f[24], sub);
		return chunk("fmt ", f);
	}
};

TEST(HostWav, SixteenBitAndFloatMonoOrStereoAreRead)
{
	// Mono is doubled; an odd-sized chunk before the format is skipped with its padding byte.
	Wav mono;
	// The 3-byte LIST body is padded to 4 before "fmt ". The 4 data bytes are two mono samples,
	// which become two stereo frames.
	mono.chunk("LIST", {1, 2, 3}).format(1, 1, 44100, 16).chunk("data", {0x01, 0x02, 0x03, 0x04});
	Sound sound;
	std::string error;
	ASSERT_TRUE(parse_wav(mono.bytes.data(), mono.bytes.size(), &sound, &error)) << error;
	EXPECT_FALSE(sound.is_float);
	EXPECT_EQ(44100u, sound.rate);
	EXPECT_EQ((std::vector<uint8_t>{1, 2, 1, 2, 3, 4, 3, 4}), sound.frames);

	Wav extensible;
	std::vector<uint8_t> two_floats(16);
	for (size_t i = 0; i < two_floats.size(); i++)
		two_floats[i] = static_cast<uint8_t>(i);
	// Tag 0xFFFE with subformat 3 is float. 16 bytes of 32-bit stereo make 2 frames of 8 bytes,
	// kept byte for byte.
	extensible.format(0xFFFE, 2, 48000, 32, 3).chunk("data", two_floats);
	ASSERT_TRUE(parse_wav(extensible.bytes.data(), extensible.bytes.size(), &sound, &error)) << error;
	EXPECT_TRUE(sound.is_float);
	EXPECT_EQ(2u, sound.frame_count());
	EXPECT_EQ(two_floats, sound.frames);
}

TEST(HostWav, OtherFilesAreRefusedWithAReason)
{
	const std::vector<uint8_t> pcm(8, 0);
	Wav not_wave;
	// Overwrites the 'W' of "WAVE", leaving the RIFF id intact.
	not_wave.bytes[8] = 'X';
	Wav eight_bit, three_channels, no_data, data_first, empty_data, truncated;
	// Both eight_bit and three_channels are expected to give a message containing "only 16-bit".
	eight_bit.format(1, 1, 8000, 8).chunk("data", pcm);
	three_channels.format(1, 3, 48000, 16).chunk("data", pcm);
	no_data.format(1, 2, 48000, 16);
	data_first.chunk("data", pcm).format(1, 2, 48000, 16);
	// Two bytes are less than one 4-byte frame of 16-bit stereo, so the data holds no whole frame.
	empty_data.format(1, 2, 48000, 16).chunk("data", {1, 2});
	truncated.format(1, 2, 48000, 16).chunk("data", pcm);
	// Dropping the last byte leaves the data chunk claiming 8 bytes while only 7 remain.
	truncated.bytes.resize(truncated.bytes.size() - 1);
	const struct {
		const Wav &wav;
		const char *reason;
	} kCases[] = {
	        {not_wave, "not a RIFF WAVE"},     {eight_bit, "only 16-bit"},
	        {three_channels, "only 16-bit"},   {no_data, "no data chunk"},
	        {data_first, "before the format"}, {empty_data, "no sound"},
	        {truncated, "past the end"},
	};
	for (const auto &c : kCases) {
		Sound sound;
		std::string error;
		EXPECT_FALSE(parse_wav(c.wav.bytes.data(), c.wav.bytes.size(), &sound, &error)) << c.reason;
		EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
	}
}

TEST(HostSeed, SessionOfTheNamedUser)
{
	tovrin_test::TempDir dir;
	const std::string seed = dir.file("seed.json");
	std::ofstream(seed)
	        << R"({"users":[{"name":"alice","session_id":"sess-a"},{"name":"bob","peer_id":"bob-pc"},
	                                    {"name":"carol","session_id":"sess-c"},{"name":"erin","peer_id":"erin-pc"}]})";
	// the service keeps the ids it made for users without one in its state folder
	tovrin_test::TempDir state;
	// sessions.json maps a peer_id to a session id, for users whose seed entry has no session_id.
	std::ofstream(state.file("sessions.json")) << R"({"erin-pc":"sess-e"})";
	std::string session, error;
	// carol's id comes straight from the seed, so no state folder is passed.
	ASSERT_TRUE(session_from_seed(seed, "carol", "", &session, &error)) << error;
	EXPECT_EQ("sess-c", session);
	// erin has only a peer_id, so her id is found through erin-pc in the state folder.
	ASSERT_TRUE(session_from_seed(seed, "erin", state.path, &session, &error)) << error;
	EXPECT_EQ("sess-e", session);
	const struct {
		std::string path, user, reason;
	} kCases[] = {
	        {seed, "bob", "has no session_id, nor one in"},
	        {seed, "dave", "no user \"dave\""},
	        {dir.file("missing.json"), "alice", "not readable"},
	};
	for (const auto &c : kCases) {
		EXPECT_FALSE(session_from_seed(c.path, c.user, state.path, &session, &error)) << c.user;
		EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
		// No failure message may contain any text starting "sess-", whichever user or file failed.
		EXPECT_EQ(std::string::npos, error.find("sess-")) << "no session id in messages";
	}
}

} // namespace
