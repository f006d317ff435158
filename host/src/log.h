// The host program's log: one line per event on standard output, each with a local timestamp.
// The SDK's own lines arrive through its log callback and are written the same way.
#pragma once

namespace tovrin_host
{

// printf-style; the line is written whole, so lines of different threads never interleave.
void host_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Installs the SDK's log callback; debug lines of the SDK are shown only when verbose.
void host_log_sdk(bool verbose);

} // namespace tovrin_host
