// Inflates outside bytes, and wherever zlib itself accepts the stream the output must match.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <vector>

#include "vyr/crypto.h"
#include "vyr/memory.h"

namespace
{

// Caps the reference output at 64 MiB; when the loop stops at this cap the status is still Z_OK,
// so the function returns false and no comparison is made.
constexpr size_t kMaxOutput = 64u << 20;

bool zlib_inflate(const uint8_t *data, size_t size, std::vector<uint8_t> &out)
{
	z_stream stream = {};
	if (inflateInit(&stream) != Z_OK) return false;
	stream.next_in = const_cast<uint8_t *>(data);
	stream.avail_in = static_cast<uInt>(size);
	int status = Z_OK;
	uint8_t chunk[16384];
	while (status == Z_OK && out.size() < kMaxOutput) {
		stream.next_out = chunk;
		stream.avail_out = sizeof chunk;
		status = inflate(&stream, Z_NO_FLUSH);
		out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
		// Z_BUF_ERROR with no input left means the stream is cut short and more calls cannot
		// progress, so the loop stops instead of spinning.
		if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
	}
	inflateEnd(&stream);
	// Only a stream that zlib inflates to its end counts as a reference.
	return status == Z_STREAM_END;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	size_t out_size = 0;
	auto *out = static_cast<uint8_t *>(VYR_Decompress(data, size, &out_size));
	std::vector<uint8_t> reference;
	// The outputs are compared only when both sides accept the input.
	if (out && zlib_inflate(data, size, reference)) {
		if (reference.size() != out_size || memcmp(reference.data(), out, out_size) != 0) abort();
	}
	VYR_Free(out);
	return 0;
}
