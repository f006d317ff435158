// The headless probe: what tovrin-probe and the pattern host are made of, for the end-to-end tests
// and the benchmarks as well (instance settings, a media dump on the SDK's client tap, scripted
// input, and child processes with their output read line by line).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <tovrin.h>
#include <vector>

namespace tovrin_probe
{

// Where the service lives, as every probe program takes it on its command line.
struct ServiceAddress {
	std::string host = "127.0.0.1";
	uint16_t port = 0;
	bool insecure = false;
	std::string ca; // trusted besides the built-in store (TOVRIN_EXTRA_CA_FILE)
	uint16_t stun_port = 0;
};

// The instance's JSON initialisation text: signalling and STUN on the service's loopback address.
std::string instance_json(const ServiceAddress &service);

// Reads one option of the shared service set (--service HOST:PORT, --insecure, --ca FILE,
// --stun-port N) at argv[*i]; advances *i past a value. False when argv[*i] is not one of them or
// its value is bad (*bad set).
bool parse_service_option(int argc, char **argv, int *i, ServiceAddress *service, bool *bad);

// The payloads of stream 0's video messages (their header stripped: an Annex B stream) and the
// audio channel's bytes as they arrive, written to files. Install before connecting.
class MediaDump
{
      public:
	MediaDump() = default;
	~MediaDump();
	MediaDump(const MediaDump &) = delete;
	MediaDump &operator=(const MediaDump &) = delete;
	// Empty names leave that stream out. False when a file cannot be opened.
	bool open(const std::string &video_path, const std::string &audio_path);
	void install(Tovrin *tovrin);
	uint64_t video_messages() const;
	uint64_t audio_messages() const;

      private:
	static void tap(uint32_t channel, const uint8_t *message, uint32_t length, void *opaque);
	FILE *video_ = nullptr;
	FILE *audio_ = nullptr;
	std::atomic<uint64_t> video_messages_{0};
	std::atomic<uint64_t> audio_messages_{0};
};

// One line of text per client event; buffers the event refers to are taken and freed.
std::string describe_event(Tovrin *tovrin, const TovrinClientEvent &event);

// True once the host's guest list has named this client (the host admitted it), within limit_ms.
bool wait_admitted(Tovrin *tovrin, int limit_ms);

// Scripted input: each key code pressed and released; the mouse moved over the picture, clicked
// and wheeled. Returns the first failing send status, or 0.
int32_t send_keys(Tovrin *tovrin, const std::vector<int32_t> &codes);
int32_t send_mouse(Tovrin *tovrin);

TovrinMessage key_message(int32_t code, bool pressed);
// The first three fields of the message's member as integers (-1 for types without them), so
// that messages of any type can be printed and compared alike.
void message_fields(const TovrinMessage &msg, int32_t out[3]);

// A STUN server on 127.0.0.1 and ::1 (one port) that answers every binding request with one fixed
// address, so that an end's only reflexive candidate is, say, a relay in front of it.
class MappingStun
{
      public:
	explicit MappingStun(const sockaddr_in6 &mapped);
	~MappingStun();
	MappingStun(const MappingStun &) = delete;
	MappingStun &operator=(const MappingStun &) = delete;
	bool ok() const { return fds_[0] >= 0 && fds_[1] >= 0; }
	uint16_t port() const { return port_; }
	uint64_t answered() const { return answered_.load(); }

      private:
	void run();
	sockaddr_in6 mapped_;
	int fds_[2] = {-1, -1};
	uint16_t port_ = 0;
	std::atomic<bool> stop_{false};
	std::atomic<uint64_t> answered_{0};
	std::thread thread_;
};

// A UDP port on loopback that nothing holds right now (0 when none could be had), and [::1]:port.
uint16_t free_udp_port();
sockaddr_in6 loopback_at(uint16_t port);

// What a child runs: a program of this build (through the emulator in a cross build) or one of
// the system's (ffprobe).
enum class Program { Built, System };

// A child process whose standard output is read line by line; terminated (SIGTERM, then waited
// for) when the holder goes unless it has ended.
class Child
{
      public:
	explicit Child(const std::vector<std::string> &argv, Program kind = Program::Built);
	~Child();
	Child(const Child &) = delete;
	Child &operator=(const Child &) = delete;
	bool started() const { return pid_ > 0; }
	// The process id while it runs (what the benchmarks read /proc by).
	pid_t pid() const { return pid_; }
	// The next line within limit_ms that contains text (earlier lines are kept in output());
	// empty when none came.
	std::string wait_line(const std::string &text, int limit_ms);
	// Exit status within limit_ms (-1 when it did not end, 128 + signal when killed).
	int wait_exit(int limit_ms);
	void terminate();
	const std::string &output() const { return output_; }

      private:
	bool read_some(int limit_ms);
	pid_t pid_ = -1;
	int out_ = -1;
	int exit_ = -1;
	std::string output_;
	size_t scanned_ = 0;
};

} // namespace tovrin_probe
