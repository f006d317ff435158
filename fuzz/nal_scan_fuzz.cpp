// The NAL scanner over arbitrary bytes: the first byte picks the filters, the rest is the message.
// Whatever it finds must lie inside the message.
#include "decode/decoder.h"

#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1) return 0;
	uint8_t mode = data[0];
	// An exactly sized copy, so that a read past the end is caught.
	size_t n = size - 1;
	std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
	if (n) memcpy(copy.get(), data + 1, n);
	tovrin::NalInfo info;
	info.codec = mode & 3;
	info.nal_class = (mode >> 2) & 3;
	if (mode & 0x10) info.size = 0;
	if (tovrin::nal_scan(copy.get(), static_cast<uint32_t>(n), &info) != TOVRIN_OK) return 0;
	if (info.start_code != 3 && info.start_code != 4) abort();
	if (static_cast<size_t>(info.offset) + info.start_code >= n) abort();
	if (info.size != -1 &&
	    (info.size < info.start_code + 1 || info.offset + static_cast<size_t>(info.size) > n))
		abort();
	return 0;
}
