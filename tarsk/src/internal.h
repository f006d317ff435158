// Internals shared by the tarsk sources: tuning, allocation and small text helpers.
#ifndef TARSK_INTERNAL_H
#define TARSK_INTERNAL_H

#include <cstdlib>
#include <cstring>
#include <tarsk/tarsk.h>

// Durations and sizes of one connection, copied from the defaults when its record is made. Sockets take
// their buffer sizes and backlog from the defaults, since they exist before any record can name them.
struct tarsk_tuning {
	int32_t write_wait_ms = 30000;   // longest wait for a full send buffer to drain
	int socket_buffer_bytes = 65536; // SO_RCVBUF and SO_SNDBUF
	int listen_backlog = 128;
	size_t header_buffer_bytes = 2097152; // a header block holds at most this minus 1 bytes
	size_t header_start_bytes = 4096;     // first size of the header buffer, doubled as needed
	size_t chunk_line_bytes = 64;         // chunk size line, terminator included
};

namespace tarsk
{

using Tuning = tarsk_tuning;
const Tuning &default_tuning();
// For tests: sets one connection's record, and its socket's write wait when it has a socket.
void set_tuning(tarsk_conn *conn, const Tuning &tuning);

// Allocation failure is fatal: the library has no status for it and callers could not recover.
void *xmalloc(size_t n);
void *xcalloc(size_t count, size_t n);
void *xrealloc(void *p, size_t n);
char *xstrdup(const char *s);

// Monotonic milliseconds, for deadlines.
int64_t now_ms();
// Time left until a deadline, or -1 (no limit) when the deadline is negative.
int32_t remaining_ms(int64_t deadline);

} // namespace tarsk

#endif
