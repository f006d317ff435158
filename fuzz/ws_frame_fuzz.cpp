// WebSocket frame reading over an in-memory transport, and the header decoders on their own.
#include "fuzz_memory_transport.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size >= 14) {
		ws_header h;
		ws_parse_header0(&h, data);
		if (h.additional < 0 || h.additional > 12) __builtin_trap();
		ws_parse_header1(&h, data + 2);
	}
	MemoryTransport m{data, size};
	tarsk_conn *c = m.attach();
	std::vector<uint8_t> buffer(4096);
	for (int frames = 0; frames < 1000; frames++) {
		uint8_t op = 0;
		int32_t n = tarsk_ws_read(c, buffer.data(), buffer.size(), &op, 0);
		if (n > int32_t(buffer.size()) || op > 15) __builtin_trap();
		if (n < 0 && n != TARSK_E_FRAME_TOO_LARGE) break;
	}
	tarsk_close(c);
	return 0;
}
