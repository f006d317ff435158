// Helpers of the runtime tests: the runtime log captured through the shared log capture, the
// shared bounded wait, and a way to run a piece of code in a child process and collect its exit
// status and log lines.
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

#include "log_capture.h"
#include "vyr/memory.h"
#include "wait.h"

namespace vyr_test
{

// Captures the runtime's log lines for its lifetime.
class LogCapture : public tovrin_test::LogLines
{
      public:
	LogCapture()
	{
		VYR_SetLogMuted(0);
		VYR_SetLogCallback(&LogLines::on_line, static_cast<LogLines *>(this));
	}
	~LogCapture() { VYR_SetLogCallback(nullptr, nullptr); }
};

using tovrin_test::wait_until;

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
