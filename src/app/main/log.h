// The application's log sinks: every diagnostic line is formatted once as "[L yyyy-mm-dd hh:mm:ss]
// message" (at most 127 characters) and goes to standard output, to log.txt in the data directory
// (one pool job per line) and to the console of the user interface.
//
// Threads: the sinks may be called from any thread. The LogSink is read, never written, by them;
// its owner fills it before installing a sink and keeps it alive until the sink is removed.
#pragma once

#include <vyr/thread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tovrin::app
{

constexpr size_t kLogLineBytes = 128;
constexpr size_t kLogTimeBytes = 32;
constexpr uint32_t kLogPoolSlots = 16;
constexpr size_t kLogDirBytes = 1280;
constexpr size_t kLogJobLineBytes = 1024;
constexpr const char *kLogFileName = "log.txt";

// Hands one formatted line to the console (the main view's app-event queue); the receiver drops
// the line when it has no room.
using ConsoleLineFunc = void (*)(const char *line, void *opaque);

// Where the sinks send a line besides standard output. Passed as the sinks' context.
struct LogSink {
	char data_dir[kLogDirBytes]; // empty: no file
	VYR_ThreadPool *pool;        // the log-file pool, or null: no file
	ConsoleLineFunc console;     // or null
	void *console_opaque;
};

// Formats "[%c %s] %s" of (level letter, local time, message) into out (kLogLineBytes); the level
// letter is the level upper-cased; control characters in the message become '?'. Returns the
// line's length.
size_t log_format_line(char level, const char *message, char *out);

// The SDK's log callback (TovrinLogCallback); context: a LogSink or null (standard output only).
void log_sdk_line(char level, const char *message, void *context);

// The runtime's log callback (VYR_LogCallback); level D.
void log_runtime_line(const char *message, void *context);

// The report hook's function: with flags containing 8, "%s=%d" of (call, code) at level 'd';
// otherwise the call text alone. Source path, function and line are not printed.
void log_report(const char *file, const char *function, int32_t line, const char *call, int32_t code,
                int32_t flags, void *context);

// The process-wide report hook: the function is set before anything can report and cleared on
// the way out; the context is a LogSink while the application runs, else null.
using ReportFunc = void (*)(const char *file, const char *function, int32_t line, const char *call,
                            int32_t code, int32_t flags, void *context);
struct ReportHook {
	std::atomic<ReportFunc> func;
	std::atomic<void *> context;
};
extern ReportHook report_hook;

// The application's own log lines: formatted (cut to the line size) and sent through
// log_sdk_line with the report hook's context.
void log_line(char level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Calls the report hook's function with its context while one is set.
void report(const char *file, const char *function, int32_t line, const char *call, int32_t code,
            int32_t flags);

// The pool that writes log.txt, one job per line (kLogPoolSlots slots).
VYR_ThreadPool *log_pool_create();
// Waits for the pending writes and frees the pool; accepts null, nulls the handle.
void log_pool_destroy(VYR_ThreadPool **pool);

// Test hook: takes (true) or releases (false) the lock that serialises the writes to log.txt, so
// that a test can keep every pool job waiting. Call both from the same thread.
void log_hold_file_writes(bool hold);

// Deletes log.txt of the data directory (once per start, after taking the lock).
void log_delete_file(const char *dir);

} // namespace tovrin::app
