// URL parsing.
#include <cstring>
#include <string>
#include <tarsk/tarsk.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	tarsk_url url;
	// On success the URL must have a non-empty host, a path starting with '/', a nonzero port and
	// a known scheme; on failure no host or path may be left set.
	if (tarsk_parse_url(text.c_str(), &url) == TARSK_OK) {
		if (!url.host || !*url.host || !url.path || url.path[0] != '/' || url.port == 0)
			__builtin_trap();
		if (url.scheme < TARSK_HTTP || url.scheme > TARSK_WSS) __builtin_trap();
	} else if (url.host || url.path) {
		__builtin_trap();
	}
	tarsk_free_url(&url);
	return 0;
}
