#include "log.h"

#include "tovrin.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

namespace tovrin_host
{

namespace
{

void write_line(const char *tag, const char *text)
{
	timeval now{};
	gettimeofday(&now, nullptr);
	tm local{};
	localtime_r(&now.tv_sec, &local);
	char stamp[32];
	strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
	// One call per line: stdio locks the stream around it.
	fprintf(stdout, "%s.%03ld [%s] %s\n", stamp, static_cast<long>(now.tv_usec / 1000), tag, text);
	fflush(stdout);
}

void sdk_line(char level, const char *message, void *opaque)
{
	const bool verbose = opaque != nullptr;
	if (level == 'd' && !verbose) return;
	const char tag[] = {'s', 'd', 'k', ' ', level, '\0'};
	write_line(tag, message);
}

} // namespace

namespace
{

void host_log_va(const char *format, va_list args)
{
	char text[2048];
	vsnprintf(text, sizeof text, format, args);
	write_line("host", text);
}

} // namespace

void host_log(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	host_log_va(format, args);
	va_end(args);
}

void host_log_sdk(bool verbose)
{
	// Any non-null opaque marks verbose; the callback keeps no other state.
	static char verbose_mark;
	TovrinSetLogCallback(sdk_line, verbose ? &verbose_mark : nullptr);
}

} // namespace tovrin_host
