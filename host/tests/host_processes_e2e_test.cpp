// test-labels: e2e
// tovrin-host as one of three processes on loopback: the service executable with its own
// certificate, tovrin-host and the probe client. What the probe dumps is judged by ffprobe and
// ffmpeg (pictures that decode; Opus at 48 kHz in stereo that plays the host's sound at its
// frequency), and the host's log names the probe's keys, clicks and departure. With --pulse the
// sound comes from a private PulseAudio server that the test starts, where paplay plays a tone.
#include "probe.h"
#include "temp_dir.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using tovrin_probe::Child;
using tovrin_probe::Program;

const char *kSeed = R"({"users":[
 {"name":"alice","user_id":1,"session_id":"sess-alice","peer_id":"alice-host"},
 {"name":"bob","user_id":2,"session_id":"sess-bob","peer_id":"bob-laptop"}]})";

bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

std::string binary(const char *path)
{
	return std::string(TOVRIN_BINARY_DIR) + "/" + path;
}

uint16_t port_after(const std::string &line, const std::string &marker)
{
	const size_t at = line.find(marker);
	return at == std::string::npos ? 0
	                               : static_cast<uint16_t>(std::stoi(line.substr(at + marker.size())));
}

std::string value_of(const std::string &text, const std::string &key)
{
	size_t at = text.find(key + "=");
	if (at == std::string::npos) return {};
	at += key.size() + 1;
	return text.substr(at, text.find('\n', at) - at);
}

// What a system program prints on standard output; empty when it fails.
std::string run(std::vector<std::string> argv)
{
	Child child(argv, Program::System);
	if (!child.started() || child.wait_exit(60000) != 0) return {};
	return child.output();
}

std::string ffprobe(const std::vector<std::string> &args, const std::string &file)
{
	std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v", "error"};
	argv.insert(argv.end(), args.begin(), args.end());
	argv.insert(argv.end(), {"-of", "default=noprint_wrappers=1", file});
	return run(argv);
}

// The frequency of the sound in an audio file, from ffmpeg's 48 kHz mono decoding: rising zero
// crossings over its middle half. 0 when it does not decode.
double frequency_of(const std::string &file, const std::string &raw)
{
	if (run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", file, "-f", "s16le", "-ac", "1", "-ar",
	         "48000", raw})
	                    .size() != 0 ||
	    !exists(raw))
		return 0;
	std::ifstream in(raw, std::ios::binary);
	const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::vector<int16_t> pcm(bytes.size() / 2);
	if (pcm.size() < 9600) return 0; // less than 0.2 s
	memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
	const size_t begin = pcm.size() / 4, end = pcm.size() * 3 / 4;
	int crossings = 0;
	for (size_t i = begin + 1; i < end; i++)
		if (pcm[i - 1] < 0 && pcm[i] >= 0) crossings++;
	return crossings * 48000.0 / static_cast<double>(end - begin);
}

// A stereo 16-bit WAV of a sine, for paplay.
void write_tone_wav(const std::string &path, double hz, uint32_t seconds)
{
	const uint32_t frames = 48000 * seconds;
	std::vector<int16_t> samples(static_cast<size_t>(frames) * 2);
	for (uint32_t i = 0; i < frames; i++)
		samples[2 * i] = samples[2 * i + 1] =
		        static_cast<int16_t>(9000 * std::sin(2 * M_PI * hz * i / 48000.0));
	auto le32 = [](uint32_t v) {
		return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
	};
	auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
	const uint32_t data = frames * 4;
	std::ofstream out(path, std::ios::binary);
	out << "RIFF" << le32(36 + data) << "WAVEfmt " << le32(16) << le16(1) << le16(2) << le32(48000)
	    << le32(48000 * 4) << le16(4) << le16(16) << "data" << le32(data);
	out.write(reinterpret_cast<const char *>(samples.data()), static_cast<std::streamsize>(data));
}

class HostProcesses : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		if (!exists("/usr/bin/ffprobe") || !exists("/usr/bin/ffmpeg"))
			GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
		std::ofstream(dir.file("seed.json")) << kSeed;
		service = std::make_unique<Child>(std::vector<std::string>{
		        binary("service/tovrin-service"), "--seed", dir.file("seed.json"), "--port", "0",
		        "--stun-port", "0", "--stun-ip4", "127.0.0.1", "--stun-ip6", "::1"});
		ASSERT_TRUE(service->started());
		const uint16_t port = port_after(service->wait_line("signalling on", 10000), "127.0.0.1:");
		const uint16_t stun = port_after(service->wait_line("STUN on", 10000), "UDP port ");
		ASSERT_NE(0, port) << service->output();
		ASSERT_NE(0, stun) << service->output();
		// The service made its CA in the seed's folder on first start.
		common = {"--service",   "127.0.0.1:" + std::to_string(port),
		          "--ca",        dir.file("ca.pem"),
		          "--stun-port", std::to_string(stun)};
	}
	std::unique_ptr<Child> start_host(const std::vector<std::string> &extra)
	{
		std::vector<std::string> argv = {TOVRIN_HOST_BINARY, "--session", "sess-alice", "--size",
		                                 "320x180",          "--approve", "auto"};
		argv.insert(argv.end(), common.begin(), common.end());
		argv.insert(argv.end(), extra.begin(), extra.end());
		auto host = std::make_unique<Child>(argv);
		EXPECT_TRUE(host->started());
		EXPECT_FALSE(host->wait_line("] sharing the test pattern", 10000).empty()) << host->output();
		// An offer to a host the service does not know yet is turned away: wait until it does.
		EXPECT_FALSE(service->wait_line("host alice-host is reachable", 10000).empty())
		        << service->output();
		return host;
	}
	// The probe's run; its exit code.
	int probe(const std::vector<std::string> &extra, std::string *output)
	{
		std::vector<std::string> argv = {binary("tests/support/probe/tovrin-probe"),
		                                 "--session",
		                                 "sess-bob",
		                                 "--peer",
		                                 "alice-host",
		                                 "--audio",
		                                 dir.file("audio.mp4")};
		argv.insert(argv.end(), common.begin(), common.end());
		argv.insert(argv.end(), extra.begin(), extra.end());
		Child child(argv);
		const int code = child.wait_exit(40000);
		*output = child.output();
		return code;
	}
	void expect_tone(double hz)
	{
		const std::string audio = ffprobe(
		        {"-show_entries", "stream=codec_name,sample_rate,channels:format=format_name"},
		        dir.file("audio.mp4"));
		EXPECT_EQ("opus", value_of(audio, "codec_name")) << audio;
		EXPECT_EQ("48000", value_of(audio, "sample_rate")) << audio;
		EXPECT_EQ("2", value_of(audio, "channels")) << audio;
		EXPECT_NE(std::string::npos, value_of(audio, "format_name").find("mp4")) << audio;
		EXPECT_NEAR(hz, frequency_of(dir.file("audio.mp4"), dir.file("audio.raw")), hz * 0.02);
	}

	tovrin_test::TempDir dir{"tovrin-host-processes"};
	std::unique_ptr<Child> service;
	std::vector<std::string> common;
};

TEST_F(HostProcesses, ProbeGetsPicturesAndTheToneAndTheHostLogsItsInputAndDeparture)
{
	auto host = start_host({});
	std::string out;
	ASSERT_EQ(0, probe({"--seconds", "3", "--video", dir.file("video.h264"), "--send-keys", "30,31",
	                    "--send-mouse"},
	                   &out))
	        << out << "\n"
	        << host->output();
	EXPECT_NE(std::string::npos, out.find("probe: admitted")) << out;

	// The host names the probe's arrival, keys and clicks, then its leaving.
	ASSERT_FALSE(host->wait_line("(bob) left: TOVRIN_HOST_GUEST_LEFT", 10000).empty()) << host->output();
	const std::string log = host->output();
	size_t at = 0;
	for (const char *line :
	     {"(bob) joined", "(bob) key 30 down", "(bob) key 30 up", "(bob) key 31 down", "(bob) key 31 up",
	      "(bob) button 1 down", "(bob) button 1 up", "(bob) left: "}) {
		const size_t found = log.find(line, at);
		EXPECT_NE(std::string::npos, found) << line << " in order\n" << log;
		if (found != std::string::npos) at = found;
	}

	const std::string video = ffprobe({"-count_frames", "-select_streams", "v:0", "-show_entries",
	                                   "stream=codec_name,width,height,nb_read_frames"},
	                                  dir.file("video.h264"));
	EXPECT_EQ("h264", value_of(video, "codec_name")) << video;
	EXPECT_EQ("320", value_of(video, "width")) << video;
	EXPECT_EQ("180", value_of(video, "height")) << video;
	// Every picture the probe took in decodes: at least as many pictures as the video messages it
	// counted (a few more may land between its count and its disconnect).
	const std::string frames = value_of(video, "nb_read_frames");
	ASSERT_FALSE(frames.empty()) << video;
	const size_t counted = out.find(" video messages");
	ASSERT_NE(std::string::npos, counted) << out;
	const size_t from = out.rfind("probe: ", counted) + 7;
	const int messages = std::stoi(out.substr(from, counted - from));
	EXPECT_GT(messages, 0) << out;
	EXPECT_GE(std::stoi(frames), messages) << out << video;
	EXPECT_LE(std::stoi(frames), messages + 30) << out << video;

	expect_tone(440); // the pattern's tone

	host->terminate();
	EXPECT_EQ(0, host->wait_exit(0)) << host->output();
	EXPECT_FALSE(host->wait_line("] stopped", 1000).empty()) << host->output();
}

TEST_F(HostProcesses, PulseSoundReachesTheProbeOnceAServerAnswers)
{
	if (!exists("/usr/bin/pulseaudio") || !exists("/usr/bin/paplay"))
		GTEST_SKIP() << "pulseaudio and paplay are not installed";
	// A private server: its own folders, a null sink and a socket in the test's folder; clients
	// find it through PULSE_SERVER and never start one of their own.
	const std::string socket = dir.file("native");
	std::ofstream(dir.file("server.pa"))
	        << "load-module module-null-sink sink_name=tovrin_test rate=48000 channels=2\n"
	        << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n";
	std::ofstream(dir.file("client.conf")) << "autospawn = no\n";
	setenv("PULSE_CLIENTCONFIG", dir.file("client.conf").c_str(), 1);
	setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);

	// No server yet: the host says so and sends silence.
	auto host = start_host({"--pulse", "tovrin_test.monitor"});
	EXPECT_FALSE(host->wait_line("no PulseAudio sound (tovrin_test.monitor: ", 10000).empty())
	        << host->output();

	const std::string d = dir.path;
	Child server({"/bin/sh", "-c",
	              "exec env HOME='" + d + "' XDG_RUNTIME_DIR='" + d + "' PULSE_RUNTIME_PATH='" + d +
	                      "' PULSE_STATE_PATH='" + d +
	                      "' /usr/bin/pulseaudio --daemonize=no --exit-idle-time=-1 -n -F '" +
	                      dir.file("server.pa") + "' --use-pid-file=no --disable-shm=yes 2>&1"},
	             Program::System);
	if (!tovrin_test::wait_until([&] { return exists(socket); }, 10000)) {
		server.terminate();
		GTEST_SKIP() << "pulseaudio did not start:\n" << server.output();
	}
	write_tone_wav(dir.file("tone.wav"), 1200, 30);
	Child player({"/usr/bin/paplay", "-d", "tovrin_test", dir.file("tone.wav")}, Program::System);
	ASSERT_TRUE(player.started());
	// The host asks again within a few seconds and takes the monitor's sound.
	EXPECT_FALSE(host->wait_line("sound from PulseAudio source tovrin_test.monitor", 15000).empty())
	        << host->output();

	std::string out;
	ASSERT_EQ(0, probe({"--seconds", "3"}, &out)) << out << "\n" << host->output();
	expect_tone(1200);

	host->terminate();
	EXPECT_EQ(0, host->wait_exit(0)) << host->output();
	player.terminate();
	server.terminate();
	unsetenv("PULSE_SERVER");
	unsetenv("PULSE_CLIENTCONFIG");
}

} // namespace
