/*
 * Draws the test pattern into an RGBA buffer, makes a 440 Hz stereo tone, and reads WAV files into
 * a Sound. draw_pattern paints scrolling colour bars, a bouncing white square, the picture number
 * in a 3 x 5 digit font and a magenta cross at the pointer. It does all of this through
 * Canvas::fill, which clips each rectangle to the buffer. parse_wav walks the RIFF chunks, takes
 * the format from "fmt ", and turns the first "data" chunk into two-channel frames. read_wav loads
 * a whole file and puts its path in front of any error.
 */
#include "media.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vyr/bytes.h>

namespace tovrin_host
{

namespace
{

// Digits 0-9 in a 3 x 5 font, one row a byte, bit 2 the left column.
constexpr uint8_t kDigits[10][5] = {
        {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
        {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

// Eight RGB triples, one for each bar, picked in turn across the width.
constexpr uint8_t kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                 {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};

// Wraps a buffer owned by the caller that holds width * height * 4 bytes.
struct Canvas {
	uint8_t *rgba;
	uint32_t width, height;

	void fill(int64_t x0, int64_t y0, int64_t w, int64_t h, uint8_t r, uint8_t g, uint8_t b)
	{
		// Rectangles are clipped on all sides: on a canvas 10 wide, fill(-3, 0, 17, 1) writes x 0
		// to 9.
		const int64_t x1 = std::min<int64_t>(x0 + w, width), y1 = std::min<int64_t>(y0 + h, height);
		for (int64_t y = std::max<int64_t>(y0, 0); y < y1; y++)
			for (int64_t x = std::max<int64_t>(x0, 0); x < x1; x++) {
				uint8_t *p =
				        rgba + (static_cast<size_t>(y) * width + static_cast<size_t>(x)) * 4;
				p[0] = r;
				p[1] = g;
				p[2] = b;
				p[3] = 255;
			}
	}
};

} // namespace

void draw_pattern(uint8_t *rgba, uint32_t width, uint32_t height, uint32_t n, int32_t pointer_x,
                  int32_t pointer_y)
{
	Canvas c{rgba, width, height};
	// At least one pixel, so a canvas narrower than 8 still gives a nonzero divisor.
	const uint32_t bar = std::max(1u, width / 8);
	// The bars move 4 pixels per picture and wrap after a full cycle of 8 bars; at width 640 that
	// is every 160 pictures.
	const uint32_t shift = (n * 4) % (bar * 8);
	for (uint32_t x = 0; x < width; x++) {
		const uint8_t *colour = kBars[((x + shift) / bar) % 8];
		c.fill(x, 0, 1, height, colour[0], colour[1], colour[2]);
	}
	// A square that bounces between the edges, so that motion shows even in a still of two frames.
	const uint32_t side = std::max(4u, height / 6);
	// A span of at least 1 keeps the modulo below from dividing by zero when the square is as
	// large as the canvas.
	const uint32_t span_x = width > side ? width - side : 1, span_y = height > side ? height - side : 1;
	// tx runs from 0 to 2 * span_x - 1 and is folded back, so it forms a triangle wave; with
	// span_x 500, a tx of 600 puts the square at x 400.
	const uint32_t tx = (n * 7) % (2 * span_x), ty = (n * 5) % (2 * span_y);
	c.fill(tx < span_x ? tx : 2 * span_x - tx, ty < span_y ? ty : 2 * span_y - ty, side, side, 255, 255,
	       255);

	// The picture number, black on white, so that a viewer can tell dropped pictures.
	const uint32_t scale = std::max(2u, height / 60);
	char digits[16];
	const int count = snprintf(digits, sizeof digits, "%u", n);
	// Each digit takes 4 columns (3 plus a gap), with one more for the margin, and the box is 7
	// rows high; three digits at scale 2 give 26 x 14 pixels.
	c.fill(0, 0, (count * 4 + 1) * scale, 7 * scale, 255, 255, 255);
	for (int i = 0; i < count; i++) {
		const uint8_t *glyph = kDigits[digits[i] - '0'];
		for (uint32_t row = 0; row < 5; row++)
			for (uint32_t col = 0; col < 3; col++)
				if (glyph[row] & (4 >> col))
					c.fill((i * 4 + 1 + col) * scale, (row + 1) * scale, scale, scale, 0,
					       0, 0);
	}
	if (pointer_x >= 0 && pointer_y >= 0) {
		// Each arm of the cross is 17 pixels long and centred on the pointer, and fill clips it
		// near the edges.
		c.fill(pointer_x - 8, pointer_y, 17, 1, 255, 0, 255);
		c.fill(pointer_x, pointer_y - 8, 1, 17, 255, 0, 255);
	}
}

void Tone::fill(int16_t *stereo, uint32_t frames)
{
	constexpr double kStep = 2.0 * M_PI * 440.0 / 48000.0;
	for (uint32_t i = 0; i < frames; i++, position_++) {
		const auto v = static_cast<int16_t>(8000.0 *
		                                    std::sin(kStep * static_cast<double>(position_ % 48000)));
		stereo[2 * i] = v;
		stereo[2 * i + 1] = v;
	}
}

bool parse_wav(const uint8_t *data, size_t size, Sound *out, std::string *error)
{
	if (size < 12 || memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0) {
		*error = "not a RIFF WAVE file";
		return false;
	}
	uint16_t format = 0, channels = 0, bits = 0;
	uint32_t rate = 0;
	bool have_format = false;
	size_t at = 12;
	while (at + 8 <= size) {
		const uint8_t *chunk = data + at;
		const size_t length = vyr::get_le32(chunk + 4);
		const size_t body = at + 8;
		// The test is written as length > size - body so that it cannot overflow; body never
		// exceeds size, because of the loop condition.
		if (length > size - body) {
			*error = "a chunk runs past the end of the file";
			return false;
		}
		if (!memcmp(chunk, "fmt ", 4)) {
			if (length < 16) {
				*error = "short format chunk";
				return false;
			}
			format = vyr::get_le16(data + body);
			channels = vyr::get_le16(data + body + 2);
			rate = vyr::get_le32(data + body + 4);
			bits = vyr::get_le16(data + body + 14);
			// WAVE_FORMAT_EXTENSIBLE names the real format in the first word of its sub-format.
			if (format == 0xFFFE && length >= 26) format = vyr::get_le16(data + body + 24);
			have_format = true;
		} else if (!memcmp(chunk, "data", 4)) {
			if (!have_format) {
				*error = "sound data before the format chunk";
				return false;
			}
			const bool pcm16 = format == 1 && bits == 16, float32 = format == 3 && bits == 32;
			if ((!pcm16 && !float32) || (channels != 1 && channels != 2) || rate < 8000 ||
			    rate > 192000) {
				*error = "only 16-bit integer or 32-bit float, mono or stereo, 8 to 192 kHz";
				return false;
			}
			// count drops a partial frame at the end of the chunk.
			const size_t sample = bits / 8, in_frame = sample * channels;
			const size_t count = length / in_frame;
			if (count == 0) {
				*error = "no sound in the data chunk";
				return false;
			}
			out->is_float = float32;
			out->rate = rate;
			// The output always has two channels of sample bytes each, whatever the input has.
			out->frames.resize(count * sample * 2);
			for (size_t i = 0; i < count; i++) {
				const uint8_t *src = data + body + i * in_frame;
				uint8_t *dst = out->frames.data() + i * sample * 2;
				memcpy(dst, src, sample);
				// Mono input copies its one sample into both channels.
				memcpy(dst + sample, channels == 2 ? src + sample : src, sample);
			}
			// Only the first data chunk is read; any chunks after it are ignored.
			return true;
		}
		at = body + length + (length & 1); // chunks are padded to even sizes
	}
	*error = "no data chunk";
	return false;
}

bool read_wav(const std::string &path, Sound *out, std::string *error)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		*error = path + ": cannot open";
		return false;
	}
	// Reads the whole file into memory before parsing it.
	std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	if (!parse_wav(bytes.data(), bytes.size(), out, error)) {
		*error = path + ": " + *error;
		return false;
	}
	return true;
}

} // namespace tovrin_host
