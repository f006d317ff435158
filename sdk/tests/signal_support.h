// Helpers of the signalling tests: a recorder of signalling callbacks and a scripted WebSocket
// server on loopback (folders, waits and certificates come from the shared test support).
#pragma once

#include "signalling.h"
#include "temp_dir.h"
#include "wait.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <tarsk/tarsk.h>
#include <thread>
#include <vector>
#include <vyr/json.h>
#include <vyr/memory.h>

namespace signal_test
{

using namespace std::chrono_literals;

using tovrin_test::TempDir;
using tovrin_test::wait_until;

// Everything the callbacks of one context saw.
struct Recorder {
	// Guards every field below: the callbacks write them on the signalling thread while tests read
	// them through wait or under this lock.
	std::mutex mutex;
	// Notified after each recorded callback, so that a waiting predicate is checked again.
	std::condition_variable changed;
	// Counts connected callbacks, so a reconnection raises it past one.
	int connected = 0;
	std::vector<int32_t> errors;
	std::vector<tovrin::SignalOffer> offers;
	std::vector<tovrin::SignalAnswer> answers;
	std::vector<tovrin::PeerCandidate> candidates;
	std::vector<tovrin::SignalCancel> cancels;
	int sdk_calls = 0;
	std::vector<std::string> sdk_payloads; // serialized; "" for a call without a value
	std::function<void()> on_connected;    // runs on the signalling thread

	// Builds a callback table whose opaque pointer is this recorder, so the recorder must outlive
	// any context that was given the table. Each entry copies what it receives into its list under
	// the mutex.
	tovrin::SignalCallbacks callbacks()
	{
		tovrin::SignalCallbacks cb{};
		cb.opaque = this;
		cb.connected = [](void *o) {
			auto *r = static_cast<Recorder *>(o);
			// The hook is copied under the lock and run after the lock is released. A hook that
			// sends on the context therefore does not hold the recorder's mutex, and waiters are
			// notified only after it returns.
			std::function<void()> hook;
			{
				std::lock_guard<std::mutex> lock(r->mutex);
				r->connected++;
				hook = r->on_connected;
			}
			if (hook) hook();
			r->changed.notify_all();
		};
		cb.error = [](int32_t status, void *o) {
			static_cast<Recorder *>(o)->add(&Recorder::errors, status);
		};
		cb.offer = [](const tovrin::SignalOffer *v, void *o) {
			// The pointed-to value is copied as a struct, so pointer fields inside it are kept as
			// they are.
			static_cast<Recorder *>(o)->add(&Recorder::offers, *v);
		};
		cb.answer = [](const tovrin::SignalAnswer *v, void *o) {
			static_cast<Recorder *>(o)->add(&Recorder::answers, *v);
		};
		cb.candidate = [](const tovrin::PeerCandidate *v, void *o) {
			static_cast<Recorder *>(o)->add(&Recorder::candidates, *v);
		};
		cb.offer_cancel = [](const tovrin::SignalCancel *v, void *o) {
			static_cast<Recorder *>(o)->add(&Recorder::cancels, *v);
		};
		cb.sdk = [](const VYR_JSON *message, void *o) {
			auto *r = static_cast<Recorder *>(o);
			// A null message is recorded as an empty string. The serialized text is freed with
			// VYR_Free once it has been copied into the vector.
			char *text = message ? VYR_JSONSerialize(message) : nullptr;
			std::lock_guard<std::mutex> lock(r->mutex);
			r->sdk_calls++;
			r->sdk_payloads.push_back(text ? text : "");
			VYR_Free(text);
		};
		return cb;
	}

	// Takes a pointer to one of the vector members, so the offer, answer, candidate, cancel and
	// error callbacks share one locked push. The lock is released before notify_all, so woken
	// waiters do not block on it at once.
	template <typename T> void add(std::vector<T> Recorder::*list, const T &value)
	{
		{
			std::lock_guard<std::mutex> lock(mutex);
			(this->*list).push_back(value);
		}
		changed.notify_all();
	}

	// Waits (bounded) until pred holds; pred runs under the recorder's mutex.
	bool wait(const std::function<bool()> &pred, std::chrono::milliseconds limit = 5000ms)
	{
		// wait_for with a predicate checks pred before sleeping and after every wake-up. It
		// returns false if the limit (5 s by default) passes while pred still fails.
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, limit, pred);
	}
};

// A plain WebSocket server on 127.0.0.1 that runs a script on each accepted connection.
class ScriptServer
{
      public:
	using Script = std::function<void(tarsk_conn *conn, int index)>;

	// Listens on port 0 so the system picks a free port, then reads that port back with
	// getsockname on the listener's socket. The accept thread starts last, after listener_ and
	// port_ are set.
	explicit ScriptServer(Script script) : script_(std::move(script))
	{
		listener_ = tarsk_new_conn();
		tarsk_listen(listener_, "127.0.0.1", 0);
		int32_t fd = -1;
		tarsk_get_socket(listener_, &fd);
		sockaddr_in address{};
		socklen_t length = sizeof(address);
		getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
		port_ = ntohs(address.sin_port);
		thread_ = std::thread([this] { run(); });
	}
	~ScriptServer()
	{
		// run checks stop_ only between accepts, which wait at most 50 ms each. The join therefore
		// returns once the current script returns, so a looping script must watch stop_ itself.
		stop_ = true;
		thread_.join();
		tarsk_close(listener_);
	}
	uint16_t port() const { return port_; }
	int accepted() const { return accepted_; }
	// Answers the upgrade with 101 (or the given refusal) and returns the request path.
	static std::string upgrade(tarsk_conn *conn, const char *refuse_code = nullptr)
	{
		// A request header not read within 2000 ms gives an empty path and no response.
		if (tarsk_read_header(conn, 2000) != 0) return "";
		std::string line = conn->in_header.first_line ? conn->in_header.first_line : "";
		const char *key = nullptr;
		tarsk_get_header(conn, "sec-websocket-key", nullptr, &key);
		tarsk_free_header(conn);
		// A refusal answers with the given status and an empty body instead of switching
		// protocols.
		if (refuse_code) {
			tarsk_set_header_str(conn, "Content-Length", "0");
			tarsk_write_header(conn, refuse_code, "Refused", 1);
			return line;
		}
		// A request without the key gets the accept value computed from an empty key.
		char *accept = ws_create_accept_key(key ? key : "");
		tarsk_set_header_str(conn, "Upgrade", "websocket");
		tarsk_set_header_str(conn, "Connection", "Upgrade");
		tarsk_set_header_str(conn, "Sec-WebSocket-Accept", accept);
		free(accept);
		tarsk_write_header(conn, "101", "Switching Protocols", 1);
		return line;
	}
	// Reads frames until one with the opcode arrives (others are dropped); "" after the limit.
	static std::string read_until(tarsk_conn *conn, uint8_t wanted, int limit_ms = 3000)
	{
		// Holds frames of up to 69999 bytes, since one byte of the buffer is kept back from each
		// read.
		std::vector<char> buffer(70000);
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
		while (std::chrono::steady_clock::now() < end) {
			// A nonzero poll result means nothing was ready within 20 ms, so the loop waits again
			// until the deadline.
			if (tarsk_poll(conn, 20) != 0) continue;
			uint8_t opcode = 0;
			int32_t n = tarsk_ws_read(conn, buffer.data(), buffer.size() - 1, &opcode, 1000);
			// A failed read returns "" like a timeout, so callers cannot tell the two apart.
			if (n < 0) return "";
			if (opcode == wanted) return std::string(buffer.data(), static_cast<size_t>(n));
		}
		return "";
	}
	// Public so that scripts can leave their own loops when the server is being stopped.
	std::atomic<bool> stop_{false};

      private:
	// Serves connections one at a time on the server thread: the next accept happens only after
	// the script returns and the connection is closed. index counts accepted connections from 0,
	// so a script can treat the first connection differently from reconnections.
	void run()
	{
		int index = 0;
		while (!stop_) {
			tarsk_conn *conn = nullptr;
			if (tarsk_accept(nullptr, listener_, &conn, TARSK_WS, 50) != 0) continue;
			accepted_++;
			script_(conn, index++);
			tarsk_close(conn);
		}
	}
	Script script_;
	tarsk_conn *listener_ = nullptr;
	uint16_t port_ = 0;
	std::atomic<int> accepted_{0};
	std::thread thread_;
};

} // namespace signal_test
