// The builds host's appdata document: whatever it says, the parsed record holds only a plain build
// file name and a 64-digit lower-case hash, or the parse fails.
#include "update.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	tovrin::app::Appdata appdata;
	int32_t r = tovrin::app::update_parse_appdata(reinterpret_cast<const char *>(data), size, &appdata);
	if (r == 0) {
		if (!tovrin::app::update_valid_so_name(appdata.so_name)) abort();
		if (std::strchr(appdata.so_name, '/') || std::strlen(appdata.hash) != 64) abort();
		size_t signature = std::strlen(appdata.signature);
		if (signature != 0 && signature != 128) abort();
	} else if (r != tovrin::app::kUpdateNotJson && r != tovrin::app::kUpdateMissingMember) {
		abort();
	}
	return 0;
}
