// The host's H.264 encoder: libx264 through libavcodec, tuned for latency (no B-frames, parameter
// sets before every IDR), fed with RGBA or BGRA pictures of at most 1920 x 1080.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovrin
{

constexpr uint32_t kVideoMaxWidth = 1920;
constexpr uint32_t kVideoMaxHeight = 1080;
constexpr uint32_t kVideoMessageMax = 512 * 1024;
constexpr uint32_t kVideoHeader = 10;

struct HostEncoder;

struct HostEncoderConfig {
	uint32_t width, height;
	uint32_t fps;          // 0: 60
	uint32_t bitrate_kbps; // 0: 10000
};

// Null when libx264 is missing or the size is out of range.
HostEncoder *host_encoder_create(const HostEncoderConfig *config);
void host_encoder_destroy(HostEncoder **encoder);
bool host_encoder_matches(const HostEncoder *encoder, uint32_t width, uint32_t height);
// Encodes one picture (format TOVRIN_PIXEL_*, stride in bytes). Returns the Annex B size written
// to out (at most capacity), 0 when the encoder kept the picture back, or a negative status.
// *idr tells whether the output starts an IDR.
int32_t host_encoder_encode(HostEncoder *encoder, int32_t format, const uint8_t *pixels, uint32_t stride,
                            bool force_idr, uint8_t *out, uint32_t capacity, bool *idr);

// The video message header: frame number little-endian, then zeros.
void host_video_header(uint8_t *out, uint32_t frame_number);

} // namespace tovrin
