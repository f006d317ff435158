// The SDK's log callback and its line formats.
#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <vyr/memory.h>

namespace tovrin
{
namespace
{

// Set from the caller's thread only while no SDK thread runs; the atomics keep the reads of
// running threads well-defined anyway.
std::atomic<TovrinLogCallback> g_callback{nullptr};
std::atomic<void *> g_opaque{nullptr};

void deliver_va(char level, const char *format, va_list args)
{
	TovrinLogCallback callback = g_callback.load(std::memory_order_acquire);
	if (!callback) return;
	char *line = static_cast<char *>(VYR_Alloc(1, kLogLineBytes));
	vsnprintf(line, kLogLineBytes, format, args);
	callback(level, line, g_opaque.load(std::memory_order_acquire));
	VYR_Free(line);
}

} // namespace

void sdk_log_va(char level, const char *format, va_list args)
{
	deliver_va(level, format, args);
}

bool sdk_log_enabled()
{
	return g_callback.load(std::memory_order_acquire) != nullptr;
}

void sdk_log(char level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	deliver_va(level, format, args);
	va_end(args);
}

void sdk_log_status(const char *function, int32_t tag, int32_t status)
{
	sdk_log(kLogInfo, "* %s[%d] = %d", function, tag, status);
}

void sdk_log_call(const char *function, const char *call, int32_t tag, int32_t status)
{
	sdk_log(kLogInfo, "* %s/%s[%d] = %d", function, call, tag, status);
}

void sdk_log_value(const char *key, const char *value)
{
	sdk_log(kLogDebug, "%s = %s", key, value);
}

} // namespace tovrin

extern "C" void TovrinSetLogCallback(TovrinLogCallback callback, void *opaque)
{
	tovrin::g_opaque.store(opaque, std::memory_order_release);
	tovrin::g_callback.store(callback, std::memory_order_release);
}
