// Header and body reading (chunked or Content-Length) over an in-memory transport.
#include "fuzz_memory_transport.h"
#include "internal.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// A 2 MiB header buffer per input makes each run slow; the limit logic is the same at 64 KiB.
	MemoryTransport m{data, size};
	tarsk_conn *c = m.attach();
	tarsk::Tuning tuning = tarsk::default_tuning();
	tuning.header_buffer_bytes = 65536;
	tarsk::set_tuning(c, tuning);
	// Without a header block in the input, read the input as a chunked body.
	if (tarsk_read_header(c, 0) != TARSK_OK) {
		m.pos = 0;
		http_free_header(&c->in_header);
		http_parse_header("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", &c->in_header);
	}
	uint8_t *body = nullptr;
	size_t length = 0;
	const size_t max = 1 << 20;
	tarsk_status st = tarsk_read_body(c, &body, &length, 0, max);
	if (st == TARSK_OK && (!body || length > max || body[length] != 0)) __builtin_trap();
	if (st != TARSK_OK && (body || length)) __builtin_trap();
	std::free(body);
	tarsk_close(c);
	return 0;
}
