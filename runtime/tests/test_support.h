// Helpers shared by the runtime tests: a capturing log callback, bounded waits and a way to run a
// piece of code in a child process and collect its exit status and log lines.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyr/memory.h"

namespace vyr_test
{

// Installs itself as the runtime's log callback for its lifetime.
class LogCapture
{
      public:
	LogCapture()
	{
		VYR_SetLogMuted(0);
		VYR_SetLogCallback(&LogCapture::on_line, this);
	}
	~LogCapture() { VYR_SetLogCallback(nullptr, nullptr); }
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	std::vector<std::string> lines() const
	{
		std::lock_guard<std::mutex> guard(mutex_);
		return lines_;
	}
	bool contains(const std::string &line) const
	{
		std::lock_guard<std::mutex> guard(mutex_);
		return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
	}
	// True when some line starts with `prefix` (for messages that carry an errno we cannot predict).
	bool has_prefix(const std::string &prefix) const
	{
		std::lock_guard<std::mutex> guard(mutex_);
		return std::any_of(lines_.begin(), lines_.end(),
		                   [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
	}
	size_t count() const
	{
		std::lock_guard<std::mutex> guard(mutex_);
		return lines_.size();
	}
	void clear()
	{
		std::lock_guard<std::mutex> guard(mutex_);
		lines_.clear();
	}

      private:
	static void on_line(const char *message, void *opaque)
	{
		auto *self = static_cast<LogCapture *>(opaque);
		std::lock_guard<std::mutex> guard(self->mutex_);
		self->lines_.emplace_back(message);
	}
	mutable std::mutex mutex_;
	std::vector<std::string> lines_;
};

// Polls `done` until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()> &done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10))
{
	auto deadline = std::chrono::steady_clock::now() + limit;
	while (!done()) {
		if (std::chrono::steady_clock::now() > deadline) return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

struct ChildResult {
	bool exited = false; // ended through exit/_exit (not a signal)
	int status = -1;     // exit status when exited
	std::string output;  // log lines, one per line, then anything the child wrote to `fd`
};

// Runs `body` in a forked child whose runtime log lines go to a pipe. `body` gets the pipe's
// descriptor for extra output. If `body` returns, the child exits with status 99.
inline ChildResult run_in_child(const std::function<void(int fd)> &body)
{
	ChildResult result;
	int fds[2];
	if (pipe(fds) != 0) return result;
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		static int out_fd;
		out_fd = fds[1];
		VYR_SetLogMuted(0);
		VYR_SetLogCallback(
		        [](const char *message, void *) {
			        std::string line = std::string(message) + "\n";
			        ssize_t ignored = write(out_fd, line.data(), line.size());
			        (void)ignored;
		        },
		        nullptr);
		body(fds[1]);
		_exit(99);
	}
	close(fds[1]);
	char buffer[4096];
	ssize_t n;
	while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
		result.output.append(buffer, static_cast<size_t>(n));
	close(fds[0]);
	int status = 0;
	if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
		result.exited = true;
		result.status = WEXITSTATUS(status);
	}
	return result;
}

} // namespace vyr_test
