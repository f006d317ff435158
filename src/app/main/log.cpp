// The application's log sinks: one formatted line to standard output, log.txt and the console.
#include "log.h"

#include <vyr/files.h>
#include <vyr/memory.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace tovrin::app
{

ReportHook report_hook = {};

namespace
{

// Serialises the writers of log.txt across the pool's threads.
int32_t log_file_lock = 0;

struct LogFileJob {
	char dir[kLogDirBytes];
	char name[kLogDirBytes];
	char line[kLogJobLineBytes];
};

// Appends one line; log.txt is created readable by its owner only.
void append_private(const char *path, const char *line)
{
	int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0) return;
	std::string text = std::string(line) + "\n";
	size_t done = 0;
	while (done < text.size()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR) continue;
		if (n <= 0) break;
		done += static_cast<size_t>(n);
	}
	close(fd);
}

int32_t log_file_writer(void *opaque)
{
	const LogFileJob *job = static_cast<const LogFileJob *>(opaque);
	std::string path = std::string(job->dir) + "/" + job->name;
	VYR_GlobalLock(&log_file_lock);
	// A failure inside the write must not produce another line aimed at the same file.
	VYR_SetLogMuted(1);
	append_private(path.c_str(), job->line);
	VYR_SetLogMuted(0);
	VYR_GlobalUnlock(&log_file_lock);
	return 0;
}

void release_job(void *opaque)
{
	VYR_Free(opaque);
}

void emit(char level, const char *message, void *context)
{
	char line[kLogLineBytes];
	log_format_line(level, message, line);
	puts(line);

	const LogSink *sink = static_cast<const LogSink *>(context);
	if (!sink) return;
	if (sink->pool && sink->data_dir[0]) {
		LogFileJob *job = static_cast<LogFileJob *>(VYR_Alloc(1, sizeof(LogFileJob)));
		snprintf(job->dir, sizeof job->dir, "%s", sink->data_dir);
		snprintf(job->name, sizeof job->name, "%s", kLogFileName);
		snprintf(job->line, sizeof job->line, "%s", line);
		uint32_t index = VYR_ThreadPoolStart(sink->pool, log_file_writer, job);
		if (index == 0)
			VYR_Free(job);
		else
			VYR_ThreadPoolDetach(sink->pool, index, release_job);
	}
	if (sink->console) sink->console(line, sink->console_opaque);
}

void log_linev(char level, const char *format, va_list args)
{
	char message[kLogLineBytes];
	// The analyzer loses track of va_start in the caller; log_line always starts the list.
	vsnprintf(message, sizeof message, format, args); // NOLINT(clang-analyzer-valist.Uninitialized)
	log_sdk_line(level, message, report_hook.context.load());
}

} // namespace

size_t log_format_line(char level, const char *message, char *out)
{
	time_t now = time(nullptr);
	struct tm local;
	char when[kLogTimeBytes] = "";
	if (localtime_r(&now, &local)) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
	char letter = (level >= 'a' && level <= 'z') ? static_cast<char>(level - 'a' + 'A') : level;
	int n = snprintf(out, kLogLineBytes, "[%c %s] %s", letter, when, message ? message : "");
	if (n < 0) {
		out[0] = '\0';
		return 0;
	}
	size_t length = static_cast<size_t>(n) < kLogLineBytes ? static_cast<size_t>(n) : kLogLineBytes - 1;
	// Messages carry text from peers and links: a newline would forge a second line in log.txt and
	// escape sequences would drive the terminal.
	for (size_t i = 0; i < length; i++) {
		unsigned char c = static_cast<unsigned char>(out[i]);
		if (c < 0x20 || c == 0x7F) out[i] = '?';
	}
	return length;
}

void log_sdk_line(char level, const char *message, void *context)
{
	emit(level, message, context);
}

void log_runtime_line(const char *message, void *context)
{
	emit('D', message, context);
}

void log_report(const char *file, const char *function, int32_t line, const char *call, int32_t code,
                int32_t flags, void *context)
{
	if (flags & 8) {
		char text[kLogLineBytes];
		snprintf(text, sizeof text, "%s=%d", call ? call : "", code);
		log_sdk_line('d', text, context);
	} else {
		emit('D', call ? call : "", context);
	}
}

void log_line(char level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	log_linev(level, format, args);
	va_end(args);
}

void report(const char *file, const char *function, int32_t line, const char *call, int32_t code,
            int32_t flags)
{
	ReportFunc func = report_hook.func.load();
	if (func) func(file, function, line, call, code, flags, report_hook.context.load());
}

VYR_ThreadPool *log_pool_create()
{
	return VYR_ThreadPoolCreate(kLogPoolSlots);
}

void log_pool_destroy(VYR_ThreadPool **pool)
{
	if (!pool || !*pool) return;
	VYR_ThreadPoolDestroy(pool, release_job);
}

void log_delete_file(const char *dir)
{
	if (!dir) return;
	std::string path = std::string(dir) + "/" + kLogFileName;
	if (unlink(path.c_str()) != 0 && errno != ENOENT)
		log_line('d', "'unlink' failed for '%s' with errno %d", kLogFileName, errno);
}

void log_hold_file_writes(bool hold)
{
	if (hold)
		VYR_GlobalLock(&log_file_lock);
	else
		VYR_GlobalUnlock(&log_file_lock);
}

} // namespace tovrin::app
