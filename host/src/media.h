// What tovrin-host shares when no display is given: a moving test pattern with its frame number
// drawn in, a sine tone, and sound read from WAV files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovrin_host
{

// Draws picture n of the pattern into rgba (width x height, 4 bytes a pixel, no padding): colour
// bars that scroll, a bouncing square, the number n in the top-left corner, and a cross at the
// guests' pointer when pointer_x is not negative.
void draw_pattern(uint8_t *rgba, uint32_t width, uint32_t height, uint32_t n, int32_t pointer_x,
                  int32_t pointer_y);

// A 440 Hz sine, 48 kHz, signed 16-bit stereo, continuing from call to call.
class Tone
{
      public:
	void fill(int16_t *stereo, uint32_t frames);

      private:
	uint64_t position_ = 0;
};

// Interleaved stereo sound, 16-bit or float, at its file's rate.
struct Sound {
	bool is_float = false;
	uint32_t rate = 0;
	std::vector<uint8_t> frames; // 4 bytes a frame for 16-bit, 8 for float
	uint32_t frame_bytes() const { return is_float ? 8 : 4; }
	uint32_t frame_count() const { return static_cast<uint32_t>(frames.size() / frame_bytes()); }
};

// A RIFF WAVE of 16-bit integer or 32-bit float samples, mono or stereo (mono is doubled into
// both channels). False with a message in *error for anything else or a truncated file.
bool parse_wav(const uint8_t *data, size_t size, Sound *out, std::string *error);
bool read_wav(const std::string &path, Sound *out, std::string *error);

} // namespace tovrin_host
