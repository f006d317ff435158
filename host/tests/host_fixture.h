// What the tovrin-host tests share: the program as a child process (standard input for commands,
// its log read back line by line), and a guest built from the SDK's own signalling, NAT traversal
// and transport that connects to it through the in-process service.
#pragma once

#include "command.h"
#include "control.h"
#include "host_video.h"
#include "instance.h"
#include "nat.h"
#include "service.h"
#include "signalling.h"
#include "tovrin_service.h"
#include "wait.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <vyr/bytes.h>
#include <vyr/lock.h>
#include <vyr/memory.h>

namespace host_test
{

using tovrin_test::wait_until;

inline const char *kSeed = R"({"users":[
 {"name":"alice","user_id":1,"session_id":"sess-alice","peer_id":"alice-host"},
 {"name":"bob","user_id":2,"session_id":"sess-bob","peer_id":"bob-laptop"}]})";

// tovrin-host in a child process; its standard output and error are collected.
class HostProcess
{
      public:
	explicit HostProcess(const std::vector<std::string> &args)
	{
		int in[2], out[2];
		if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
		pid_ = fork();
		if (pid_ == 0) {
			dup2(in[0], 0);
			dup2(out[1], 1);
			dup2(out[1], 2);
			std::vector<char *> argv{const_cast<char *>(TOVRIN_HOST_BINARY)};
			for (const std::string &a : args)
				argv.push_back(const_cast<char *>(a.c_str()));
			argv.push_back(nullptr);
			execv(TOVRIN_HOST_BINARY, argv.data());
			_exit(127);
		}
		close(in[0]);
		close(out[1]);
		stdin_ = in[1];
		stdout_ = out[0];
		reader_ = std::thread([this] {
			char chunk[4096];
			ssize_t n;
			while ((n = read(stdout_, chunk, sizeof chunk)) > 0) {
				std::lock_guard<std::mutex> guard(lock_);
				output_.append(chunk, static_cast<size_t>(n));
			}
		});
	}
	~HostProcess()
	{
		stop(SIGKILL);
		if (stdin_ >= 0) close(stdin_);
		if (reader_.joinable()) reader_.join();
		if (stdout_ >= 0) close(stdout_);
	}
	HostProcess(const HostProcess &) = delete;
	HostProcess &operator=(const HostProcess &) = delete;

	bool started() const { return pid_ > 0; }
	std::string output()
	{
		std::lock_guard<std::mutex> guard(lock_);
		return output_;
	}
	bool wait_for(const std::string &text, int limit_ms = 15000)
	{
		return wait_until([&] { return output().find(text) != std::string::npos; }, limit_ms);
	}
	// The rest of the line after the first occurrence of text, once it is complete.
	std::string line_after(const std::string &text, int limit_ms = 15000)
	{
		std::string rest;
		wait_until(
		        [&] {
			        const std::string all = output();
			        const size_t at = all.find(text);
			        if (at == std::string::npos) return false;
			        const size_t end = all.find('\n', at);
			        if (end == std::string::npos) return false;
			        rest = all.substr(at + text.size(), end - at - text.size());
			        return true;
		        },
		        limit_ms);
		return rest;
	}
	void send(const std::string &line)
	{
		const std::string text = line + "\n";
		if (write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
			ADD_FAILURE() << "could not write to tovrin-host";
	}
	// Signals the process (0: none, it is ending by itself) and waits for its end: the exit code,
	// 128 + signal for a process killed, -1 when it did not end in time.
	int stop(int signal_number = SIGTERM, int limit_ms = 15000)
	{
		if (pid_ <= 0) return status_;
		if (signal_number) kill(pid_, signal_number);
		int status = 0;
		bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit_ms);
		if (!ended) {
			kill(pid_, SIGKILL);
			waitpid(pid_, &status, 0);
		}
		pid_ = -1;
		status_ = !ended ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		return status_;
	}

      private:
	pid_t pid_ = -1;
	int status_ = -1;
	int stdin_ = -1, stdout_ = -1;
	std::thread reader_;
	std::mutex lock_;
	std::string output_;
};

// A guest of raw SDK pieces, wired the way a client connection wires them.
struct Guest {
	Tovrin *tovrin = nullptr;
	tovrin::PeerCredentials local{};
	std::mutex lock;
	tovrin::Transport *transport = nullptr;
	std::atomic<int32_t> failure{0};
	uint32_t id = 0; // from the guest list once admitted

	explicit Guest(const tovrin_test::InProcessService &service)
	{
		char json[256];
		snprintf(json, sizeof json,
		         "{\"ssHost\":\"127.0.0.1\",\"ssPort\":%u,\"ssInsecure\":true,\"stunHost4\":\"127.0."
		         "0.1\","
		         "\"stunHost6\":\"::1\",\"stunPort\":%u}",
		         service.port(), service.stun_port());
		const TovrinConfig no_upnp{0, 0, 0};
		if (TovrinInit(TovrinVersion(), &no_upnp, json, &tovrin) != TOVRIN_OK) tovrin = nullptr;
	}
	~Guest()
	{
		if (!tovrin) return;
		tovrin::signal_stop_and_join(signal());
		tovrin::nat_stop_and_join(nat());
		if (tovrin::Transport *t = path()) t->free(&t);
		TovrinDestroy(&tovrin);
	}
	Guest(const Guest &) = delete;
	Guest &operator=(const Guest &) = delete;

	tovrin::SignalContext *signal() { return tovrin->signal[tovrin::kRoleClient]; }
	tovrin::NatContext *nat() { return tovrin->nat[tovrin::kRoleClient]; }
	void send_signal(char *text)
	{
		tovrin::signal_send(signal(), text);
		VYR_Free(text);
	}
	static void answer(const tovrin::SignalAnswer *a, void *o)
	{
		auto *g = static_cast<Guest *>(o);
		if (!a->approved) {
			g->failure = TOVRIN_WRN_DECLINED;
			return;
		}
		tovrin::nat_begin_p2p(g->nat(), a->attempt_id, 0, &a->creds, 0);
	}
	static void candidate(const tovrin::PeerCandidate *c, void *o)
	{
		tovrin::nat_candidate_received(static_cast<Guest *>(o)->nat(), c);
	}
	static void send_candidate(const tovrin::PeerCandidate *c, void *o)
	{
		static_cast<Guest *>(o)->send_signal(tovrin::signal_build_candex(
		        c->from, c->attempt_id, 1, c->ip, c->port, c->lan, c->from_stun, c->sync));
	}
	static void success(tovrin::NatAttempt *, tovrin::Transport *t, void *o)
	{
		auto *g = static_cast<Guest *>(o);
		std::lock_guard<std::mutex> guard(g->lock);
		g->transport = t;
	}
	static void fail(tovrin::NatAttempt *, int32_t status, void *o)
	{
		static_cast<Guest *>(o)->failure = status;
	}

	// Sends the offer; the host's answer starts the path search.
	void offer(const char *host_peer, const char *attempt_id)
	{
		snprintf(local.ice_ufrag, sizeof local.ice_ufrag, "%s", "gUfrag01");
		snprintf(local.ice_pwd, sizeof local.ice_pwd, "%s", "guest-ice-password-0123456789abc");
		tovrin::SignalCallbacks cb{};
		cb.answer = answer;
		cb.candidate = candidate;
		cb.opaque = this;
		tovrin::NatCallbacks nat_cb = {send_candidate, success, fail};
		tovrin::nat_start(nat(), &nat_cb, this);
		tovrin::signal_start(signal(), "sess-bob", &cb);
		const tovrin::PeerVersions versions{1, 1, 1, 1, 1, 1, 1};
		tovrin::nat_add_attempt(
		        nat(), tovrin::nat_attempt_new(attempt_id, host_peer, tovrin::kTransportDru, &local));
		send_signal(tovrin::signal_build_offer(host_peer, attempt_id, "", &versions, &local,
		                                       tovrin::kTransportDru));
	}
	tovrin::Transport *path()
	{
		std::lock_guard<std::mutex> guard(lock);
		return transport;
	}
	bool wait_for_path(int limit_ms = 20000)
	{
		return wait_until([&] { return path() != nullptr || failure.load() != 0; }, limit_ms) &&
		       path() != nullptr;
	}
	int32_t control(uint8_t type, uint32_t a, uint32_t b, uint32_t c, const std::string &tail = "")
	{
		uint8_t header[tovrin::kControlHeaderBytes];
		tovrin::control_put_header(header, type, a, b, c);
		vyr::LockGuard guard(path()->mutex);
		return path()->write(path(), tovrin::kControlChannel, header, sizeof header, tail.data(),
		                     static_cast<uint32_t>(tail.size()), 0);
	}
	// Reads the channel until a message of the type arrives (channel 0) or any message (others).
	bool receive(uint32_t channel, uint8_t type, std::vector<uint8_t> *out, int tries = 100)
	{
		std::vector<uint8_t> buffer(tovrin::kControlReadBytes);
		for (int i = 0; i < tries; i++) {
			uint32_t length = 0;
			int32_t r = path()->read(path(), channel, buffer.data(),
			                         static_cast<uint32_t>(buffer.size()), &length, 100);
			if (r == TOVRIN_NO_DATA) continue;
			if (r != TOVRIN_OK) return false;
			if (channel == tovrin::kControlChannel &&
			    (length < tovrin::kControlHeaderBytes || buffer[12] != type))
				continue;
			out->assign(buffer.begin(), buffer.begin() + length);
			return true;
		}
		return false;
	}
	// Sends a stream configuration and waits for the host mode and the guest list, which carries
	// this guest's id.
	bool admit(uint32_t width, uint32_t height)
	{
		tovrin::ControlStreamConfig config{
		        1, 0, 0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height), 0, 60};
		char *json = tovrin::control_stream_config_json(&config);
		const std::string text(json);
		VYR_Free(json);
		if (control(tovrin::kMsgStreamConfig, static_cast<uint32_t>(text.size() + 1), 0, 0,
		            text + '\0') != TOVRIN_OK)
			return false;
		std::vector<uint8_t> m;
		if (!receive(tovrin::kControlChannel, tovrin::kMsgHostMode, &m) ||
		    !receive(tovrin::kControlChannel, tovrin::kMsgGuestList, &m))
			return false;
		id = vyr::get_be32(m.data() + 4);
		return true;
	}
	// Pictures of stream 0 in order: their Annex B bytes appended to annexb, their count returned.
	// The frame numbers must run on without a gap from the first one.
	uint32_t pictures(uint32_t count, std::string *annexb)
	{
		std::vector<uint8_t> video;
		uint32_t got = 0, first = 0;
		for (; got < count; got++) {
			if (!receive(1, 0, &video) || video.size() <= tovrin::kVideoHeader) break;
			const uint32_t number = vyr::get_le32(video.data());
			if (got == 0) first = number;
			if (number != first + got) break;
			annexb->append(reinterpret_cast<const char *>(video.data()) + tovrin::kVideoHeader,
			               video.size() - tovrin::kVideoHeader);
		}
		return got;
	}
};

using tovrin_test::command_output;

} // namespace host_test
