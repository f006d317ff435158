// A small HTTPS server on 127.0.0.1 for the web layer's tests: the test's certificates, one thread
// per connection, the raw request bytes recorded, and the answer chosen by the test.
#pragma once

#include "certs.h"

#include <tarsk/tarsk.h>
#include <vyr/json.h>
#include <vyr/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

namespace web_test
{

struct Request {
	std::string head; // request line and header lines as they arrived, up to the empty line
	std::string method, path, body;
	// Value of a header (first match, name compared without case), "" when absent.
	std::string header(const std::string &name) const
	{
		std::istringstream lines(head);
		std::string line;
		while (std::getline(lines, line)) {
			size_t colon = line.find(':');
			if (colon == std::string::npos || colon != name.size()) continue;
			if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
			std::string value = line.substr(colon + 1);
			while (!value.empty() && (value.back() == '\r'))
				value.pop_back();
			while (!value.empty() && value.front() == ' ')
				value.erase(0, 1);
			return value;
		}
		return "";
	}
};

inline std::string read_text(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

// "HTTP/1.1 <code> X" with a Content-Length body and extra header lines.
inline std::string response(int code, const std::string &body, const std::string &headers = "")
{
	return "HTTP/1.1 " + std::to_string(code) + " X\r\n" + headers +
	       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string gzip(const std::string &plain)
{
	z_stream z{};
	deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
	std::string out(deflateBound(&z, plain.size()) + 64, '\0');
	z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
	z.avail_in = static_cast<uInt>(plain.size());
	z.next_out = reinterpret_cast<Bytef *>(out.data());
	z.avail_out = static_cast<uInt>(out.size());
	deflate(&z, Z_FINISH);
	out.resize(z.total_out);
	deflateEnd(&z);
	return out;
}

class Server
{
      public:
	// Answer: the raw bytes to send back for a request; empty closes without answering.
	using Answer = std::function<std::string(const Request &)>;

	explicit Server(Answer answer, bool other_name = false) : answer_(std::move(answer))
	{
		std::signal(SIGPIPE, SIG_IGN);
		const tovrin_test::Certs &c = tovrin_test::certs();
		EXPECT_TRUE(c.ok);
		EXPECT_EQ(tarsk_new_tls_ctx(&tls_), TARSK_OK);
		EXPECT_EQ(tarsk_set_cert_and_key_files(
		                  tls_, other_name ? c.other_cert.c_str() : c.localhost_cert.c_str(),
		                  other_name ? c.other_key.c_str() : c.localhost_key.c_str()),
		          TARSK_OK);
		listener_ = tarsk_new_conn();
		EXPECT_EQ(tarsk_listen(listener_, "127.0.0.1", 0), TARSK_OK);
		port_ = listener_->port;
		accept_thread_ = std::thread([this] { accept_loop(); });
	}
	~Server()
	{
		stop_ = true;
		accept_thread_.join();
		for (auto &t : workers_)
			t.join();
		tarsk_close(listener_);
		tarsk_free_tls_ctx(tls_);
	}
	Server(const Server &) = delete;
	Server &operator=(const Server &) = delete;

	uint16_t port() const { return port_; }
	std::vector<Request> requests()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return requests_;
	}
	size_t count()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return requests_.size();
	}
	// Answers that wait on this are let go when it is set (and always when the server ends).
	std::atomic<bool> release{false};
	// Waits, bounded, until the answer may go: for holding requests open in a test.
	bool wait_release(int ms = 15000)
	{
		for (int i = 0; i < ms / 5 && !release && !stop_; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		return release;
	}
	// How many requests have arrived and are waiting in wait_release (callers count them).
	std::atomic<int> holding{0};

      private:
	void accept_loop()
	{
		// Bounded: ends with the server, and after 30 s in any case.
		auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (!stop_ && std::chrono::steady_clock::now() < end) {
			tarsk_conn *conn = nullptr;
			if (tarsk_accept_plain(listener_, &conn, 50) != TARSK_OK) continue;
			workers_.emplace_back([this, conn] { serve(conn); });
		}
	}

	void serve(tarsk_conn *conn)
	{
		if (tarsk_start_tls(tls_, conn, 5000) != TARSK_OK) {
			tarsk_close(conn);
			return;
		}
		Request request;
		char byte = 0;
		while (request.head.find("\r\n\r\n") == std::string::npos && request.head.size() < 65536 &&
		       conn->read(conn->transport, &byte, 1, 5000) == TARSK_OK)
			request.head.push_back(byte);
		std::istringstream first(request.head);
		first >> request.method >> request.path;
		size_t length = static_cast<size_t>(std::atoll(request.header("Content-Length").c_str()));
		if (length > 0 && length < (1u << 20)) {
			request.body.resize(length);
			if (conn->read(conn->transport, request.body.data(), length, 5000) != TARSK_OK)
				request.body.clear();
		}
		{
			std::lock_guard<std::mutex> lock(mutex_);
			requests_.push_back(request);
		}
		std::string out = answer_(request);
		if (!out.empty()) conn->write(conn->transport, out.data(), out.size());
		tarsk_close(conn);
	}

	Answer answer_;
	tarsk_tls_ctx *tls_ = nullptr;
	tarsk_conn *listener_ = nullptr;
	uint16_t port_ = 0;
	std::atomic<bool> stop_{false};
	std::thread accept_thread_;
	std::vector<std::thread> workers_;
	std::mutex mutex_;
	std::vector<Request> requests_;
};

// Polls a handle (once a millisecond, as a UI frame would, but faster) until it is no longer
// running; bounded.
template <typename Poll> int32_t poll_until_done(Poll poll, int ms = 20000)
{
	int32_t state = poll();
	for (int i = 0; i < ms && state == 2; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
		state = poll();
	}
	return state;
}

} // namespace web_test
