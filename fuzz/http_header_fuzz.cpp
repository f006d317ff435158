// Header block parsing, status line and header lookups.
#include <cstdlib>
#include <cstring>
#include <string>
#include <tarsk/tarsk.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	http_header h{};
	// Parsing any text, however malformed, must succeed; only the lookups below may find nothing.
	if (http_parse_header(text.c_str(), &h) != TARSK_OK) __builtin_trap();
	int32_t code = 0;
	http_get_status_code(&h, &code);
	int64_t number = 0;
	const char *value = nullptr;
	// Mixed-case and empty names exercise the lookup, and whenever a lookup reports success it
	// must hand back a value.
	for (const char *name : {"Content-Length", "transfer-encoding", "Origin", "SEC-WEBSOCKET-KEY", ""}) {
		http_get_header(&h, name, &number, nullptr);
		if (http_get_header(&h, name, nullptr, &value) == TARSK_OK && !value) __builtin_trap();
	}
	for (int32_t i = 0; i < h.count; i++) {
		// A copy is lower-cased so that the stored name itself is left untouched for the
		// comparison.
		std::string lower = h.pairs[i].name;
		if (std::strcmp(http_lc(lower.data()), h.pairs[i].name) != 0)
			__builtin_trap(); // names are stored lower-case
	}
	http_free_header(&h);
	return 0;
}
