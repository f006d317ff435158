// Allocation and the runtime error log.
#include "vyr/memory.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{

void ignore_line(const char *, void *) {}

VYR_LogCallback g_callback = ignore_line;
void *g_opaque = nullptr;
std::atomic<int32_t> g_muted{0};

constexpr size_t kLineBytes = 256;

struct LogState {
	bool inside_callback;
	char format[kLineBytes];
	char message[kLineBytes];
};

thread_local LogState t_log;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void deliver(const char *tag, const char *format, va_list args)
{
	if (g_muted.load(std::memory_order_seq_cst) != 0 || t_log.inside_callback) return;
	// The tag becomes part of the format, so a '%' in a tag would be read as a conversion;
	// tags are function names of this library and never carry one.
	snprintf(t_log.format, sizeof t_log.format, "%s: %s", tag ? tag : "", format ? format : "");
	vsnprintf(t_log.message, sizeof t_log.message, t_log.format, args);
	t_log.inside_callback = true;
	g_callback(t_log.message, g_opaque);
	t_log.inside_callback = false;
}
#pragma GCC diagnostic pop

} // namespace

extern "C" {

void *VYR_Alloc(size_t count, size_t size)
{
	void *block = calloc(count, size);
	if (!block) VYR_LogFatal("VYR_Alloc", "'calloc' failed with errno %d", errno);
	return block;
}

void *VYR_Realloc(void *block, uint32_t count, uint32_t size)
{
	uint32_t bytes = count * size;
	// A product that wraps would hand back a block smaller than asked for; treat it as the
	// allocation failure it is.
	if (count != 0 && bytes / count != size) {
		errno = ENOMEM;
		VYR_LogFatal("VYR_Realloc", "'realloc' failed with errno %d", errno);
	}
	void *result = realloc(block, bytes);
	if (!result && bytes != 0) VYR_LogFatal("VYR_Realloc", "'realloc' failed with errno %d", errno);
	return result;
}

char *VYR_Strdup(const char *text)
{
	size_t length = strlen(text);
	char *copy = static_cast<char *>(calloc(length + 1, 1));
	if (!copy) VYR_LogFatal("VYR_Alloc", "'calloc' failed with errno %d", errno);
	memcpy(copy, text, length);
	return copy;
}

void VYR_Free(void *block)
{
	free(block);
}

void VYR_SetLogCallback(VYR_LogCallback callback, void *opaque)
{
	g_callback = callback ? callback : ignore_line;
	g_opaque = callback ? opaque : nullptr;
}

void VYR_SetLogMuted(int32_t muted)
{
	g_muted.store(muted, std::memory_order_seq_cst);
}

void VYR_Log(const char *tag, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	deliver(tag, format, args);
	va_end(args);
}

void VYR_LogFatal(const char *tag, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	deliver(tag, format, args);
	va_end(args);
	_exit(1);
}

} // extern "C"
