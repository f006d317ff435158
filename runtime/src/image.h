// Limits of the image decoder, shared with its tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vyr
{

// Pictures larger than this are refused from the header alone: nothing the interface shows comes
// close, and a forged header must not make us reserve memory for it.
constexpr uint32_t kImageMaxSide = 16384;
constexpr uint64_t kImageMaxPixels = uint64_t(1) << 24;

// Bytes the decoder may hold at once for a picture of the given size, decoded from a file of
// file_size bytes.
size_t image_decode_budget(uint32_t width, uint32_t height, size_t file_size);

// Most bytes the calling thread's last image decode held at once.
size_t image_decode_peak_bytes();

} // namespace vyr
