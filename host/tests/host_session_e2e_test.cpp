// test-labels: e2e threads
// tovrin-host sharing its test pattern, as a process against the in-process service: a guest
// connects, is admitted, and gets pictures that ffprobe decodes and sound; commands on standard
// input list, restrict, kick and refuse guests; SIGTERM ends the program cleanly.
#include "host_fixture.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace host_test;

namespace
{

// Every test asks for a 320x180 picture; the admission and the ffprobe check both use these
// numbers.
constexpr uint32_t kWidth = 320, kHeight = 180;

class HostPatternTest : public ::testing::Test
{
      protected:
	void SetUp() override { ASSERT_EQ(0, service.status()); }
	// Builds the command line for the service's ports; approve is "auto" to admit guests at once
	// or "ask" to hold them until an allow or deny command.
	std::vector<std::string> args(const char *approve)
	{
		return {"--session",
		        "sess-alice",
		        "--service",
		        "127.0.0.1:" + std::to_string(service.port()),
		        "--insecure",
		        "--stun-port",
		        std::to_string(service.stun_port()),
		        "--size",
		        std::to_string(kWidth) + "x" + std::to_string(kHeight),
		        "--approve",
		        approve};
	}
	// Starts the program and waits until the service knows the host.
	void start(HostProcess *host)
	{
		ASSERT_TRUE(host->started());
		ASSERT_TRUE(host->wait_for("] sharing the test pattern")) << host->output();
		// The log line alone does not prove registration, so the test polls until the service
		// counts exactly one host.
		ASSERT_TRUE(wait_until([&] { return tovrin_service_hosts(service.get()) == 1; }))
		        << host->output();
	}
	// Offers, waits for a connection path, admits at the test size, then waits until the host logs
	// the join under the guest's id.
	void join(HostProcess *host, Guest *guest, const char *attempt)
	{
		ASSERT_NE(nullptr, guest->tovrin);
		guest->offer("alice-host", attempt);
		ASSERT_TRUE(guest->wait_for_path()) << "path search ended with " << guest->failure << "\n"
		                                    << host->output();
		ASSERT_TRUE(guest->admit(kWidth, kHeight)) << host->output();
		ASSERT_TRUE(host->wait_for("guest " + std::to_string(guest->id) + " (bob) joined"))
		        << host->output();
	}

	// Each test gets its own insecure service with STUN, so host counts start at zero.
	tovrin_test::InProcessService service{kSeed, /*insecure=*/true, /*stun=*/true};
	tovrin_test::TempDir dir{"tovrin-host-test"};
};

TEST_F(HostPatternTest, GuestGetsDecodablePicturesAndSoundAndHearsOfTheStop)
{
	HostProcess host(args("auto"));
	start(&host);
	Guest guest(service);
	join(&host, &guest, "att-bob-1");

	constexpr uint32_t kPictures = 20;
	std::string annexb;
	// pictures() returns how many pictures arrived and appends them as an Annex B stream, which
	// ffprobe reads with -f h264.
	ASSERT_EQ(kPictures, guest.pictures(kPictures, &annexb));
	const std::string file = dir.file("pattern.h264");
	// The temporary ofstream is closed at the end of this statement, so the file is complete
	// before ffprobe opens it.
	std::ofstream(file, std::ios::binary) << annexb;
	const std::string probe =
	        command_output("ffprobe -v error -f h264 -count_frames -select_streams v:0 "
	                       "-show_entries stream=width,height,nb_read_frames -of csv=p=0 '" +
	                       file + "'");
	// With csv=p=0 ffprobe prints width,height,frames, here "320,180,20" and a newline.
	EXPECT_EQ(std::to_string(kWidth) + "," + std::to_string(kHeight) + "," + std::to_string(kPictures) +
	                  "\n",
	          probe);

	// The tone: 20 ms Opus packets of 48 kHz 16-bit stereo.
	std::vector<uint8_t> audio;
	ASSERT_TRUE(guest.receive(2, 0, &audio));
	ASSERT_GT(audio.size(), 15u);
	// 960 is one 20 ms packet at 48 kHz: 48000 x 0.020.
	EXPECT_EQ(960u, vyr::get_le32(audio.data() + 4));
	EXPECT_EQ(48000u, vyr::get_le32(audio.data() + 8));
	EXPECT_EQ(TOVRIN_SAMPLE_S16, audio[13]);
	EXPECT_EQ(2, audio[14]);

	EXPECT_EQ(0, host.stop(SIGTERM)) << host.output();
	std::vector<uint8_t> ended;
	// The disconnect message carries its reason as a big-endian 32-bit code in its first four
	// bytes.
	ASSERT_TRUE(guest.receive(tovrin::kControlChannel, tovrin::kMsgDisconnect, &ended));
	EXPECT_EQ(static_cast<uint32_t>(TOVRIN_WRN_HOST_STOPPED), vyr::get_be32(ended.data()));
	const std::string log = host.output();
	EXPECT_NE(std::string::npos, log.find("SIGTERM: stopping")) << log;
	EXPECT_NE(std::string::npos, log.find("] stopped")) << log;
	// The session id was passed on the command line and must not show up anywhere in the log.
	EXPECT_EQ(std::string::npos, log.find("sess-alice")) << "the session id must not be logged";
}

TEST_F(HostPatternTest, SoundOfAWavFileIsConvertedAndSent)
{
	// A second of 44.1 kHz mono: the SDK converts it to 48 kHz float before encoding.
	std::vector<uint8_t> wav(44 + 44100 * 2);
	memcpy(wav.data(), "RIFF\0\0\0\0WAVEfmt ", 16);
	// The RIFF size counts everything after its own field: 88244 - 8 = 88236.
	vyr::put_le32(&wav[4], static_cast<uint32_t>(wav.size() - 8));
	vyr::put_le32(&wav[16], 16);
	vyr::put_le16(&wav[20], 1);
	vyr::put_le16(&wav[22], 1);
	vyr::put_le32(&wav[24], 44100);
	// The byte rate is 44100 samples x 1 channel x 2 bytes = 88200, which is also the data chunk
	// size.
	vyr::put_le32(&wav[28], 44100 * 2);
	vyr::put_le16(&wav[32], 2);
	vyr::put_le16(&wav[34], 16);
	memcpy(&wav[36], "data", 4);
	vyr::put_le32(&wav[40], 44100 * 2);
	for (uint32_t i = 0; i < 44100; i++)
		vyr::put_le16(&wav[44 + 2 * i], static_cast<uint16_t>((i % 100) * 200));
	const std::string file = dir.file("sound.wav");
	std::ofstream(file, std::ios::binary)
	        .write(reinterpret_cast<const char *>(wav.data()), static_cast<std::streamsize>(wav.size()));
	std::vector<std::string> with_wav = args("auto");
	with_wav.insert(with_wav.end(), {"--wav", file});
	HostProcess host(with_wav);
	start(&host);
	// The host names the wav file in its log, so this shows the option was taken up.
	EXPECT_TRUE(host.wait_for("sound: " + file)) << host.output();
	Guest guest(service);
	join(&host, &guest, "att-bob-1");
	std::vector<uint8_t> audio;
	ASSERT_TRUE(guest.receive(2, 0, &audio));
	ASSERT_GT(audio.size(), 15u);
	EXPECT_EQ(48000u, vyr::get_le32(audio.data() + 8));
	EXPECT_EQ(TOVRIN_SAMPLE_FLOAT, audio[13]);
	EXPECT_EQ(0, host.stop(SIGTERM)) << host.output();
}

TEST_F(HostPatternTest, CommandsListRestrictAndKickAGuest)
{
	HostProcess host(args("auto"));
	start(&host);
	Guest guest(service);
	join(&host, &guest, "att-bob-1");
	const std::string id = std::to_string(guest.id);

	host.send("guests");
	// line_after returns the rest of the line after the prefix; new guests start with all three
	// devices allowed.
	EXPECT_EQ(" (bob, user 2) connected gamepad=1 keyboard=1 mouse=1", host.line_after("  guest " + id))
	        << host.output();
	// The flags go in the order gamepad, keyboard, mouse, so "0 1 0" keeps only the keyboard.
	host.send("perms " + id + " 0 1 0");
	ASSERT_TRUE(host.wait_for("guest " + id + " permissions: gamepad=0 keyboard=1 mouse=0"))
	        << host.output();
	host.send("guests");
	EXPECT_TRUE(host.wait_for("  guest " + id + " (bob, user 2) connected gamepad=0 keyboard=1 mouse=0"))
	        << host.output();

	// Mistakes are answered and change nothing.
	const struct {
		const char *line;
		const char *answer;
	} kMistakes[] = {
	        {"kick 999999", "guest 999999: TOVRIN_HOST_GUEST_NOT_FOUND"},
	        {"perms 999999 1 1 1", "guest 999999: TOVRIN_HOST_GUEST_NOT_FOUND"},
	        {"allow 999999", "no guest 999999 is waiting"},
	        {"perms 1 2 0 0", "usage: perms ID GAMEPAD KEYBOARD MOUSE"},
	        {"dance", "unknown command: dance"},
	};
	// Each bad line gets its own answer; the "perms 1 2 0 0" case shows a flag of 2 is refused
	// with the usage text.
	for (const auto &m : kMistakes) {
		host.send(m.line);
		EXPECT_TRUE(host.wait_for(m.answer)) << m.line << "\n" << host.output();
	}

	host.send("kick " + id);
	std::vector<uint8_t> ended;
	ASSERT_TRUE(guest.receive(tovrin::kControlChannel, tovrin::kMsgDisconnect, &ended));
	EXPECT_EQ(static_cast<uint32_t>(TOVRIN_WRN_KICKED), vyr::get_be32(ended.data()));
	EXPECT_TRUE(host.wait_for("guest " + id + " (bob) left: TOVRIN_WRN_KICKED")) << host.output();

	host.send("quit");
	// After quit the program must exit with status 0, and the service must then count no hosts.
	EXPECT_EQ(0, host.stop(0)) << host.output();
	EXPECT_TRUE(wait_until([&] { return tovrin_service_hosts(service.get()) == 0; }));
}

TEST_F(HostPatternTest, AskModeWaitsForAllowOrDeny)
{
	HostProcess host(args("ask"));
	start(&host);
	{
		Guest refused(service);
		ASSERT_NE(nullptr, refused.tovrin);
		refused.offer("alice-host", "att-bob-1");
		const std::string rest = host.line_after("] guest ");
		// The id is the text after "] guest " up to the first space.
		const std::string id = rest.substr(0, rest.find(' '));
		ASSERT_NE(std::string::npos,
		          rest.find("(bob, user 2) asks to join: answer 'allow " + id + "'"))
		        << host.output();
		host.send("guests");
		EXPECT_TRUE(host.wait_for("  guest " + id + " (bob, user 2) waiting")) << host.output();
		host.send("deny " + id);
		EXPECT_TRUE(wait_until([&] { return refused.failure.load() == TOVRIN_WRN_DECLINED; }));
		EXPECT_TRUE(host.wait_for("guest " + id + " (bob) could not connect: TOVRIN_WRN_DECLINED"))
		        << host.output();
	}
	Guest allowed(service);
	ASSERT_NE(nullptr, allowed.tovrin);
	allowed.offer("alice-host", "att-bob-2");
	ASSERT_TRUE(wait_until([&] {
		const std::string log = host.output();
		// find and rfind differ only when "asks to join" occurs at least twice, that is, once the
		// second guest's request is logged.
		return log.find("asks to join") != log.rfind("asks to join");
	})) << host.output();
	const std::string log = host.output();
	const size_t at = log.rfind("] guest ", log.rfind("asks to join"));
	// at + 8 skips the eight characters of "] guest " so that only the id is left.
	const std::string id = log.substr(at + 8, log.find(' ', at + 8) - at - 8);
	host.send("allow " + id);
	ASSERT_TRUE(allowed.wait_for_path()) << host.output();
	ASSERT_TRUE(allowed.admit(kWidth, kHeight));
	// The id the host printed in its request is the id the admitted guest ends up with.
	EXPECT_EQ(id, std::to_string(allowed.id));
	EXPECT_TRUE(host.wait_for("guest " + id + " (bob) joined")) << host.output();
	// SIGINT must end the program as cleanly as SIGTERM, with exit status 0.
	EXPECT_EQ(0, host.stop(SIGINT)) << host.output();
}

} // namespace
