// The SDK's log: one process-wide callback that receives (level, line, opaque).
#pragma once

#include "tovrin.h"

#include <vyr/base.h>

#include <cstdarg>

namespace tovrin
{

constexpr char kLogInfo = 'i';  // errors and notable events
constexpr char kLogDebug = 'd'; // details
constexpr char kLogUser = 'e';  // problems the user should see

constexpr size_t kLogLineBytes = 16384;

// Formats into a 16384-byte buffer and hands the line to the callback; without a callback nothing
// is formatted.
void sdk_log(char level, const char *format, ...) VYR_PRINTF(2, 3);
void sdk_log_va(char level, const char *format, va_list args);
// "* function[tag] = status" at level 'i'.
void sdk_log_status(const char *function, int32_t tag, int32_t status);
// "* function/call[tag] = status" at level 'i'.
void sdk_log_call(const char *function, const char *call, int32_t tag, int32_t status);
// "key = value" at level 'd'.
void sdk_log_value(const char *key, const char *value);

bool sdk_log_enabled();

} // namespace tovrin
