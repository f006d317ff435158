/*
 * Helpers shared by the probe programs: the SDK's instance JSON and the service options, a media
 * tap that writes a client's video and audio to files and counts messages, a text form of client
 * events, scripted keyboard and mouse input, a STUN responder on loopback, and a child process
 * whose standard output is searched line by line. MappingStun answers each binding request on its
 * thread with one fixed mapped address instead of the sender's. A Child's output is read only
 * inside read_some, which wait_line and wait_exit call; the destructor terminates a child still
 * running.
 */
#include "probe.h"

#include "client.h"
#include "host_video.h"
#include "loopback.h"
#include "program.h"
#include "stun.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tovrin_probe
{

std::string instance_json(const ServiceAddress &service)
{
	char json[512];
	// STUN on both families of the loopback interface, so that nothing leaves the machine.
	snprintf(json, sizeof json,
	         "{\"ssHost\":\"%s\",\"ssPort\":%u,\"ssInsecure\":%s,\"stunHost4\":\"127.0.0.1\","
	         "\"stunHost6\":\"::1\",\"stunPort\":%u}",
	         service.host.c_str(), service.port, service.insecure ? "true" : "false", service.stun_port);
	return json;
}

namespace
{

// Accepts only a whole decimal in 1..65535: "", "80x", "0" and "70000" all fail and leave *out
// unchanged.
bool parse_u16(const char *text, uint16_t *out)
{
	char *end = nullptr;
	long value = strtol(text, &end, 10);
	if (!*text || *end || value <= 0 || value > 65535) return false;
	*out = static_cast<uint16_t>(value);
	return true;
}

} // namespace

// Returns true when argv[*i] is a service option, moving *i onto its value; --insecure takes none,
// and a missing value sets bad.
bool parse_service_option(int argc, char **argv, int *i, ServiceAddress *service, bool *bad)
{
	const char *arg = argv[*i];
	const char *value = *i + 1 < argc ? argv[*i + 1] : nullptr;
	if (!strcmp(arg, "--insecure")) {
		service->insecure = true;
		return true;
	}
	// Any other argument returns false with *i untouched, so the caller parses it itself.
	if (strcmp(arg, "--service") != 0 && strcmp(arg, "--ca") != 0 && strcmp(arg, "--stun-port") != 0)
		return false;
	(*i)++;
	if (!value) {
		*bad = true;
		return true;
	}
	if (!strcmp(arg, "--ca")) {
		service->ca = value;
	} else if (!strcmp(arg, "--stun-port")) {
		*bad = *bad || !parse_u16(value, &service->stun_port);
	} else {
		// The last colon splits host from port, so "::1:9000" gives host "::1" and port 9000; an
		// empty host or a bad port sets bad.
		const char *colon = strrchr(value, ':');
		if (!colon || colon == value || !parse_u16(colon + 1, &service->port)) {
			*bad = true;
		} else {
			service->host.assign(value, colon);
		}
	}
	return true;
}

MediaDump::~MediaDump()
{
	if (video_) fclose(video_);
	if (audio_) fclose(audio_);
}

// An empty path leaves that stream unwritten. If the video file opens but the audio one fails,
// false is returned and the video file stays open until destruction.
bool MediaDump::open(const std::string &video_path, const std::string &audio_path)
{
	if (!video_path.empty() && !(video_ = fopen(video_path.c_str(), "wb"))) return false;
	if (!audio_path.empty() && !(audio_ = fopen(audio_path.c_str(), "wb"))) return false;
	return true;
}

// this is passed as the tap's opaque pointer, so the dump must stay alive while the tap can be
// called.
void MediaDump::install(Tovrin *tovrin)
{
	tovrin::client_set_media_tap(tovrin, tap, this);
}

uint64_t MediaDump::video_messages() const
{
	return video_messages_.load();
}

uint64_t MediaDump::audio_messages() const
{
	return audio_messages_.load();
}

void MediaDump::tap(uint32_t channel, const uint8_t *message, uint32_t length, void *opaque)
{
	auto *dump = static_cast<MediaDump *>(opaque);
	// Only the first video channel is recorded, with its header stripped, so the file holds
	// payload alone; messages no longer than the header are not counted. Other channels are
	// ignored.
	if (channel == tovrin::kVideoChannel[0] && length > tovrin::kVideoHeader) {
		if (dump->video_)
			fwrite(message + tovrin::kVideoHeader, 1, length - tovrin::kVideoHeader,
			       dump->video_);
		dump->video_messages_++;
	} else if (channel == tovrin::kAudioChannel) {
		if (dump->audio_) fwrite(message, 1, length, dump->audio_);
		dump->audio_messages_++;
	}
}

// The meaning of the words depends on the event type; an unknown type prints just its number.
std::string describe_event(Tovrin *tovrin, const TovrinClientEvent &event)
{
	const uint32_t *w = event.words;
	char line[512];
	switch (event.type) {
	case TOVRIN_EVENT_CURSOR: {
		// The cursor's buffer is fetched only to be released, so it is not left held.
		TovrinFree(TovrinGetBuffer(tovrin, w[6]));
		snprintf(line, sizeof line, "cursor size=%u x=%u y=%u wh=%08x hot=%08x flags=%08x", w[0],
		         w[1], w[2], w[3], w[4], w[5]);
		break;
	}
	case TOVRIN_EVENT_RUMBLE:
		snprintf(line, sizeof line, "rumble gamepad=%u motors=%04x", w[0], w[1]);
		break;
	case TOVRIN_EVENT_USER_DATA: {
		char *text = static_cast<char *>(TovrinGetBuffer(tovrin, w[1]));
		snprintf(line, sizeof line, "user_data id=%u text=%s", w[0], text ? text : "");
		TovrinFree(text);
		break;
	}
	case TOVRIN_EVENT_HOST_STATE_ON:
	case TOVRIN_EVENT_HOST_STATE_OFF:
		snprintf(line, sizeof line, "host_state %s",
		         event.type == TOVRIN_EVENT_HOST_STATE_ON ? "on" : "off");
		break;
	case TOVRIN_EVENT_STREAM_NOTICE:
		snprintf(line, sizeof line, "stream_notice c=%u a=%u", w[0], w[1]);
		break;
	default:
		snprintf(line, sizeof line, "event type=%d", event.type);
	}
	return line;
}

// Polls every 2 ms; a nonzero self id means admitted. False when the deadline passes or
// TovrinClientGetStatus fails.
bool wait_admitted(Tovrin *tovrin, int limit_ms)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
	TovrinClientStatus status;
	while (TovrinClientGetStatus(tovrin, &status) == TOVRIN_OK) {
		if (status.self.id != 0) return true;
		if (std::chrono::steady_clock::now() >= deadline) return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return false;
}

TovrinMessage key_message(int32_t code, bool pressed)
{
	TovrinMessage msg;
	// Zeroing leaves mod and every other field 0.
	memset(&msg, 0, sizeof msg);
	msg.type = TOVRIN_MSG_KEYBOARD;
	msg.keyboard.code = code;
	msg.keyboard.pressed = pressed;
	return msg;
}

void message_fields(const TovrinMessage &msg, int32_t out[3])
{
	switch (msg.type) {
	case TOVRIN_MSG_KEYBOARD:
		out[0] = msg.keyboard.code, out[1] = msg.keyboard.mod, out[2] = msg.keyboard.pressed;
		return;
	case TOVRIN_MSG_MOUSE_BUTTON:
		out[0] = msg.mouseButton.button, out[1] = msg.mouseButton.pressed, out[2] = 0;
		return;
	case TOVRIN_MSG_MOUSE_WHEEL:
		out[0] = msg.mouseWheel.x, out[1] = msg.mouseWheel.y, out[2] = 0;
		return;
	case TOVRIN_MSG_MOUSE_MOTION:
		out[0] = msg.mouseMotion.x, out[1] = msg.mouseMotion.y, out[2] = msg.mouseMotion.relative;
		return;
	default:
		out[0] = out[1] = out[2] = -1;
	}
}

// Each code is pressed and then released; the first nonzero status is returned at once, and 0 when
// all were sent or the list is empty.
int32_t send_keys(Tovrin *tovrin, const std::vector<int32_t> &codes)
{
	for (int32_t code : codes)
		for (bool pressed : {true, false}) {
			TovrinMessage msg = key_message(code, pressed);
			if (int32_t status = TovrinClientSendMessage(tovrin, &msg)) return status;
		}
	return 0;
}

int32_t send_mouse(Tovrin *tovrin)
{
	// Window and picture alike, so that positions go unchanged and the pointer is over the picture.
	if (int32_t status = TovrinClientSetDimensions(tovrin, 0, 1920, 1080, 1.0f)) return status;
	std::vector<TovrinMessage> script;
	TovrinMessage msg;
	memset(&msg, 0, sizeof msg);
	msg.type = TOVRIN_MSG_MOUSE_MOTION;
	msg.mouseMotion.x = 100;
	msg.mouseMotion.y = 200;
	script.push_back(msg);
	memset(&msg, 0, sizeof msg);
	msg.type = TOVRIN_MSG_MOUSE_BUTTON;
	msg.mouseButton.button = 1;
	msg.mouseButton.pressed = true;
	script.push_back(msg);
	msg.mouseButton.pressed = false;
	script.push_back(msg);
	memset(&msg, 0, sizeof msg);
	msg.type = TOVRIN_MSG_MOUSE_WHEEL;
	msg.mouseWheel.y = -1;
	script.push_back(msg);
	for (const TovrinMessage &m : script)
		if (int32_t status = TovrinClientSendMessage(tovrin, &m)) return status;
	return 0;
}

MappingStun::MappingStun(const sockaddr_in6 &mapped) : mapped_(mapped)
{
	sockaddr_in6 bound;
	fds_[0] = loopback_socket(&bound, /*v4=*/true);
	port_ = ntohs(bound.sin6_port);
	fds_[1] = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	sockaddr_in6 v6 = loopback_at(port_);
	if (fds_[0] < 0 ||
	    (fds_[1] >= 0 && bind(fds_[1], reinterpret_cast<sockaddr *>(&v6), sizeof v6) != 0)) {
		if (fds_[1] >= 0) close(fds_[1]);
		fds_[1] = -1;
	}
	thread_ = std::thread([this] { run(); });
}

MappingStun::~MappingStun()
{
	// run sees stop_ after its poll of at most 20 ms, so the join waits about that long.
	stop_ = true;
	thread_.join();
	for (int fd : fds_)
		if (fd >= 0) close(fd);
}

void MappingStun::run()
{
	while (!stop_) {
		// poll skips an entry whose descriptor is -1, so a missing IPv6 socket leaves only the
		// other one watched.
		pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
		if (poll(p, 2, 20) <= 0) continue;
		for (int i = 0; i < 2; i++) {
			if (!(p[i].revents & POLLIN)) continue;
			uint8_t in[1500], out[256];
			sockaddr_in6 from = {};
			socklen_t length = sizeof from;
			ssize_t n = recvfrom(fds_[i], in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from),
			                     &length);
			tovrin::StunMessage m;
			// Datagrams that do not parse as STUN, or are not binding requests, are dropped
			// without a reply.
			if (n <= 0 || !tovrin::stun_parse(in, static_cast<uint32_t>(n), &m) ||
			    m.type != tovrin::kStunBindingRequest)
				continue;
			tovrin::StunWriter w;
			tovrin::stun_begin(&w, out, sizeof out, tovrin::kStunBindingSuccess, m.transaction);
			// The reply carries mapped_ whatever the sender's address, so the client takes the
			// configured address as its own.
			tovrin::stun_add_xor_address(&w, &mapped_);
			// When the answer does not fit in out, nothing is sent.
			if (w.failed) continue;
			sendto(fds_[i], out, w.size, 0, reinterpret_cast<sockaddr *>(&from), length);
			answered_++;
		}
	}
}

// The port the system gave a loopback socket, which is closed at once; 0 when none could be bound.
uint16_t free_udp_port()
{
	sockaddr_in6 bound;
	int fd = loopback_socket(&bound);
	if (fd < 0) return 0;
	close(fd);
	return ntohs(bound.sin6_port);
}

sockaddr_in6 loopback_at(uint16_t port)
{
	sockaddr_in6 a = {};
	a.sin6_family = AF_INET6;
	a.sin6_addr = in6addr_loopback;
	a.sin6_port = htons(port);
	return a;
}

Child::Child(const std::vector<std::string> &argv, Program kind)
{
	int fds[2];
	if (argv.empty() || pipe(fds) != 0) return;
	// The build's programs go through the emulator in a cross build; the system's run as they are.
	const tovrin_test::BuiltProgram built(kind == Program::Built ? argv : std::vector<std::string>{});
	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	pid_ = fork();
	if (pid_ == 0) {
		// Only standard output goes into the pipe; standard error stays shared with the test.
		dup2(fds[1], 1);
		close(fds[0]);
		close(fds[1]);
		// If built.exec returns, argv[0] is run directly; when that fails too the child exits with
		// 127.
		if (kind == Program::Built) built.exec();
		execv(args[0], args.data());
		_exit(127);
	}
	// Closing the write end lets read report end of file once the child exits.
	close(fds[1]);
	if (pid_ < 0) {
		close(fds[0]);
		return;
	}
	out_ = fds[0];
}

Child::~Child()
{
	terminate();
	if (out_ >= 0) close(out_);
}

// One read of up to 4096 bytes; end of file or an error closes the pipe and sets out_ to -1, so
// later calls return false at once.
bool Child::read_some(int limit_ms)
{
	if (out_ < 0) return false;
	pollfd p = {out_, POLLIN, 0};
	if (poll(&p, 1, limit_ms) <= 0) return false;
	char chunk[4096];
	ssize_t n = read(out_, chunk, sizeof chunk);
	if (n <= 0) {
		close(out_);
		out_ = -1;
		return false;
	}
	output_.append(chunk, static_cast<size_t>(n));
	return true;
}

// scanned_ marks the consumed part of output_, so each line is returned once and lines without
// text are skipped for good; a final line without a newline is never matched. Empty when time runs
// out or the pipe closes.
std::string Child::wait_line(const std::string &text, int limit_ms)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
	for (;;) {
		size_t end;
		while ((end = output_.find('\n', scanned_)) != std::string::npos) {
			std::string line = output_.substr(scanned_, end - scanned_);
			scanned_ = end + 1;
			if (line.find(text) != std::string::npos) return line;
		}
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		                    deadline - std::chrono::steady_clock::now())
		                    .count();
		// A poll timeout with the pipe still open loops to recompute the time left.
		if (left <= 0 || (!read_some(static_cast<int>(left)) && out_ < 0)) return {};
	}
}

int Child::wait_exit(int limit_ms)
{
	// Once the child is reaped, the saved status is returned again.
	if (pid_ <= 0) return exit_;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
	for (;;) {
		int status = 0;
		pid_t r = waitpid(pid_, &status, WNOHANG);
		if (r == pid_) {
			pid_ = -1;
			// A child killed by a signal reports 128 + its number, e.g. 143 for SIGTERM; output
			// still in the pipe is read.
			exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
			while (read_some(0)) {
			}
			return exit_;
		}
		// -1 on timeout, with the child left running and pid_ kept.
		if (std::chrono::steady_clock::now() >= deadline) return -1;
		// Keep the pipe drained so that a chatty child never blocks on its output.
		if (!read_some(10)) usleep(10000);
	}
}

void Child::terminate()
{
	if (pid_ <= 0) return;
	kill(pid_, SIGTERM);
	// After 10 s without exit, SIGKILL and a blocking waitpid follow; exit_ is not updated on this
	// path.
	if (wait_exit(10000) < 0 && pid_ > 0) {
		kill(pid_, SIGKILL);
		int status = 0;
		waitpid(pid_, &status, 0);
		pid_ = -1;
	}
}

} // namespace tovrin_probe
