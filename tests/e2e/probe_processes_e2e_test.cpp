// test-labels: e2e
// Three processes on loopback: the service executable with its own certificate, the pattern host
// and tovrin-probe. What the probe writes is judged by ffprobe: the video is H.264 that decodes to
// pictures, the sound is fMP4 holding Opus at 48 kHz in stereo; the host prints the probe's input.
#include "probe.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

const char *kSeed = R"({"users":[
 {"name":"alice","user_id":1,"session_id":"sess-alice","peer_id":"alice-host"},
 {"name":"bob","user_id":2,"session_id":"sess-bob","peer_id":"bob-laptop"}]})";

std::string binary(const char *path)
{
	return std::string(TOVRIN_BINARY_DIR) + "/" + path;
}

// What ffprobe prints for the file, one "key=value" a line; empty when it fails.
std::string ffprobe(const std::vector<std::string> &args, const std::string &file)
{
	std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v", "error"};
	argv.insert(argv.end(), args.begin(), args.end());
	argv.insert(argv.end(), {"-of", "default=noprint_wrappers=1", file});
	tovrin_probe::Child child(argv, tovrin_probe::Program::System);
	if (!child.started() || child.wait_exit(30000) != 0) return {};
	return child.output();
}

std::string value_of(const std::string &text, const std::string &key)
{
	size_t at = text.find(key + "=");
	if (at == std::string::npos) return {};
	at += key.size() + 1;
	return text.substr(at, text.find('\n', at) - at);
}

uint16_t port_after(const std::string &line, const std::string &marker)
{
	size_t at = line.find(marker);
	return at == std::string::npos ? 0
	                               : static_cast<uint16_t>(std::stoi(line.substr(at + marker.size())));
}

TEST(ProbeProcesses, ProbeReceivesPlayableVideoAndOpusAndItsInputReachesTheHost)
{
	struct stat st;
	if (stat("/usr/bin/ffprobe", &st) != 0) GTEST_SKIP() << "ffprobe is not installed";
	tovrin_test::TempDir dir("tovrin-probe-e2e");
	std::ofstream(dir.file("seed.json")) << kSeed;

	tovrin_probe::Child service({binary("service/tovrin-service"), "--seed", dir.file("seed.json"),
	                             "--port", "0", "--stun-port", "0", "--stun-ip4", "127.0.0.1",
	                             "--stun-ip6", "::1"});
	ASSERT_TRUE(service.started());
	const uint16_t port = port_after(service.wait_line("signalling on", 10000), "127.0.0.1:");
	const uint16_t stun = port_after(service.wait_line("STUN on", 10000), "UDP port ");
	ASSERT_NE(0, port) << service.output();
	ASSERT_NE(0, stun) << service.output();
	// The service made its CA in the seed's folder on first start.
	const std::vector<std::string> common = {"--service",   "127.0.0.1:" + std::to_string(port),
	                                         "--ca",        dir.file("ca.pem"),
	                                         "--stun-port", std::to_string(stun)};

	std::vector<std::string> host_args = {binary("tests/support/probe/tovrin-probe-host"), "--session",
	                                      "sess-alice", "--seconds", "30"};
	host_args.insert(host_args.end(), common.begin(), common.end());
	tovrin_probe::Child host(host_args);
	ASSERT_FALSE(host.wait_line("host: start TOVRIN_OK", 10000).empty()) << host.output();
	// An offer to a host the service does not know yet is turned away: wait until it does.
	ASSERT_FALSE(service.wait_line("host alice-host is reachable", 10000).empty()) << service.output();

	std::vector<std::string> probe_args = {binary("tests/support/probe/tovrin-probe"),
	                                       "--session",
	                                       "sess-bob",
	                                       "--peer",
	                                       "alice-host",
	                                       "--seconds",
	                                       "2",
	                                       "--video",
	                                       dir.file("video.h264"),
	                                       "--audio",
	                                       dir.file("audio.mp4"),
	                                       "--events",
	                                       dir.file("events.txt"),
	                                       "--send-keys",
	                                       "30,31",
	                                       "--send-mouse"};
	probe_args.insert(probe_args.end(), common.begin(), common.end());
	tovrin_probe::Child probe(probe_args);
	ASSERT_EQ(0, probe.wait_exit(40000)) << probe.output();
	EXPECT_NE(std::string::npos, probe.output().find("probe: admitted")) << probe.output();

	// The host saw the keys pressed and released, and the guest leave.
	for (const char *line : {"type 1 words 30 0 1", "type 1 words 30 0 0", "type 1 words 31 0 1",
	                         "type 1 words 31 0 0", "type 2 words 1 1 0", "state 8 value -13014"})
		EXPECT_FALSE(host.wait_line(line, 10000).empty()) << line << "\n" << host.output();

	const std::string video = ffprobe({"-count_frames", "-select_streams", "v:0", "-show_entries",
	                                   "stream=codec_name,width,height,nb_read_frames"},
	                                  dir.file("video.h264"));
	EXPECT_EQ("h264", value_of(video, "codec_name")) << video;
	EXPECT_EQ("320", value_of(video, "width")) << video;
	EXPECT_EQ("180", value_of(video, "height")) << video;
	const std::string frames = value_of(video, "nb_read_frames");
	ASSERT_FALSE(frames.empty()) << video;
	EXPECT_GT(std::stoi(frames), 0) << video;

	const std::string audio =
	        ffprobe({"-show_entries", "stream=codec_name,sample_rate,channels:format=format_name"},
	                dir.file("audio.mp4"));
	EXPECT_EQ("opus", value_of(audio, "codec_name")) << audio;
	EXPECT_EQ("48000", value_of(audio, "sample_rate")) << audio;
	EXPECT_EQ("2", value_of(audio, "channels")) << audio;
	EXPECT_NE(std::string::npos, value_of(audio, "format_name").find("mp4")) << audio;

	host.terminate();
	EXPECT_EQ(0, host.wait_exit(0)) << host.output(); // a clean stop on SIGTERM
	EXPECT_FALSE(host.wait_line("host: stopped", 1000).empty()) << host.output();
}

} // namespace
