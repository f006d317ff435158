// test-labels: unit threads
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "image.h"
#include "test_support.h"
#include "vyr/bytes.h"
#include "vyr/crypto.h"
#include "vyr/memory.h"

using vyr_test::LogCapture;

namespace
{

// True if any captured line ends with tail; the failure line need not be the only or the last one.
bool has_line_ending(const LogCapture &log, const std::string &tail)
{
	for (const auto &line : log.lines())
		if (line.size() >= tail.size() &&
		    line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
			return true;
	return false;
}

std::vector<uint8_t> zlib_compress(const std::vector<uint8_t> &data, int level = Z_DEFAULT_COMPRESSION)
{
	// compressBound gives the worst-case size, and the vector is then trimmed to what compress2
	// actually wrote.
	uLongf size = compressBound(data.size());
	std::vector<uint8_t> out(size);
	EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), level), Z_OK);
	out.resize(size);
	return out;
}

TEST(Decompress, InflatesAZlibStream)
{
	std::vector<uint8_t> data(100000);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = static_cast<uint8_t>("gamecontrollerdb "[i % 17] ^ (i / 1000));
	auto packed = zlib_compress(data);
	// Confirms the stream really is compressed rather than stored.
	ASSERT_LT(packed.size(), data.size());
	size_t size = 0;
	auto *out = static_cast<uint8_t *>(VYR_Decompress(packed.data(), packed.size(), &size));
	ASSERT_NE(out, nullptr);
	ASSERT_EQ(size, data.size());
	EXPECT_EQ(memcmp(out, data.data(), size), 0);
	VYR_Free(out);
}

TEST(Decompress, RejectsBrokenStreams)
{
	std::vector<uint8_t> data(5000, 'q');
	for (size_t i = 0; i < data.size(); i += 7)
		data[i] = static_cast<uint8_t>(i);
	auto packed = zlib_compress(data);
	std::vector<uint8_t> bad_header = packed;
	bad_header[1] ^= 0x01; // header check bits no longer add up
	struct Case {
		const char *what;
		std::vector<uint8_t> input;
	} cases[] = {
	        {"not zlib", {'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'}},
	        {"bad header", bad_header},
	        {"cut short", std::vector<uint8_t>(packed.begin(), packed.begin() + packed.size() / 2)},
	        {"header only", std::vector<uint8_t>(packed.begin(), packed.begin() + 2)},
	};
	for (const auto &c : cases) {
		LogCapture log;
		size_t size = 77;
		void *out = VYR_Decompress(c.input.data(), c.input.size(), &size);
		EXPECT_EQ(out, nullptr) << c.what;
		VYR_Free(out);
		// A decode failure is reported under the name of the library call it wraps.
		EXPECT_TRUE(has_line_ending(log, "'stbi_zlib_decode_malloc' failed")) << c.what;
	}
}

// Pixel (x, y) carries its own coordinates, so any window can be checked exactly.
std::vector<uint8_t> coordinate_image(uint32_t w, uint32_t h)
{
	// R and G hold the low 8 bits of x and y, and B holds their higher bits (x in the low nibble,
	// y in the high). A runs from 255 down to 128. For example, (300, 5) gives 44, 5, 1, 206.
	// Every pixel is distinct while both coordinates are under 4096.
	std::vector<uint8_t> rgba(size_t(w) * h * 4);
	for (uint32_t y = 0; y < h; y++)
		for (uint32_t x = 0; x < w; x++) {
			uint8_t *p = &rgba[(size_t(y) * w + x) * 4];
			p[0] = x & 0xFF;
			p[1] = y & 0xFF;
			p[2] = static_cast<uint8_t>((x >> 8) | ((y >> 8) << 4));
			p[3] = static_cast<uint8_t>(255 - ((x + y) & 0x7F));
		}
	return rgba;
}

void put32be(std::vector<uint8_t> &out, uint32_t v)
{
	out.resize(out.size() + 4);
	vyr::put_be32(out.data() + out.size() - 4, v);
}

void png_chunk(std::vector<uint8_t> &out, const char *type, const std::vector<uint8_t> &data)
{
	// A chunk is its length, type, data and a CRC-32 over type and data, with length and CRC
	// stored big-endian.
	put32be(out, static_cast<uint32_t>(data.size()));
	std::vector<uint8_t> body(type, type + 4);
	body.insert(body.end(), data.begin(), data.end());
	out.insert(out.end(), body.begin(), body.end());
	put32be(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// A PNG of the given colour type and depth whose IDAT holds the given zlib stream.
std::vector<uint8_t> png_file(uint32_t w, uint32_t h, uint8_t color_type, uint8_t depth,
                              const std::vector<uint8_t> &zlib_stream)
{
	std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
	std::vector<uint8_t> ihdr;
	put32be(ihdr, w);
	put32be(ihdr, h);
	// Bit depth and colour type are followed by the compression, filter and interlace methods, all
	// 0, making IHDR 13 bytes.
	ihdr.insert(ihdr.end(), {depth, color_type, 0, 0, 0});
	png_chunk(out, "IHDR", ihdr);
	png_chunk(out, "IDAT", zlib_stream);
	png_chunk(out, "IEND", {});
	return out;
}

// A minimal 8-bit RGBA PNG made here, independently of the encoder under test.
std::vector<uint8_t> make_png(const std::vector<uint8_t> &rgba, uint32_t w, uint32_t h)
{
	std::vector<uint8_t> raw;
	for (uint32_t y = 0; y < h; y++) {
		// Filter byte 0 (none) precedes each row, so the compressed data is just the raw pixels.
		raw.push_back(0);
		raw.insert(raw.end(), rgba.begin() + size_t(y) * w * 4, rgba.begin() + size_t(y + 1) * w * 4);
	}
	return png_file(w, h, 6, 8, zlib_compress(raw));
}

// An 8-bit grey PNG whose row y is all of shade y mod 256: cheap to make at any size.
std::vector<uint8_t> make_striped_png(uint32_t w, uint32_t h)
{
	std::vector<uint8_t> raw;
	raw.reserve((size_t(w) + 1) * h);
	for (uint32_t y = 0; y < h; y++) {
		raw.push_back(0);
		raw.insert(raw.end(), w, static_cast<uint8_t>(y));
	}
	// The fastest level keeps the very large pictures of the size-cap test cheap to build.
	return png_file(w, h, 0, 8, zlib_compress(raw, Z_BEST_SPEED));
}

// A 16-bit RGBA PNG of the picture, each 8-bit value v widened to v * 257.
std::vector<uint8_t> make_png16(const std::vector<uint8_t> &rgba, uint32_t w, uint32_t h)
{
	std::vector<uint8_t> raw;
	for (uint32_t y = 0; y < h; y++) {
		raw.push_back(0);
		for (size_t i = size_t(y) * w * 4; i < size_t(y + 1) * w * 4; i++)
			raw.insert(raw.end(), {rgba[i], rgba[i]});
	}
	return png_file(w, h, 6, 16, zlib_compress(raw));
}

// A 24-bit bottom-up BMP made here.
std::vector<uint8_t> make_bmp(const std::vector<uint8_t> &rgba, uint32_t w, uint32_t h)
{
	// Rows are padded to a multiple of 4 bytes: 37 pixels take 111 bytes, padded to 112. The
	// 54-byte header is the 14-byte file header plus the 40-byte info header.
	uint32_t row = (w * 3 + 3) & ~3u, size = 54 + row * h;
	std::vector<uint8_t> out(size, 0);
	auto put32 = [&](size_t at, uint32_t v) { vyr::put_le32(out.data() + at, v); };
	out[0] = 'B';
	out[1] = 'M';
	put32(2, size);
	put32(10, 54);
	put32(14, 40);
	put32(18, w);
	put32(22, h);
	// One plane and 24 bits per pixel; the zeroed remainder selects no compression.
	out[26] = 1;
	out[28] = 24;
	put32(34, row * h);
	for (uint32_t y = 0; y < h; y++)
		for (uint32_t x = 0; x < w; x++) {
			const uint8_t *p = &rgba[(size_t(y) * w + x) * 4];
			// A positive height means rows are stored bottom-up, and each pixel is written blue,
			// green, red.
			uint8_t *q = &out[54 + size_t(h - 1 - y) * row + x * 3];
			q[0] = p[2];
			q[1] = p[1];
			q[2] = p[0];
		}
	return out;
}

TEST(DecompressImage, DecodesFilesMadeElsewhere)
{
	const uint32_t w = 37, h = 19;
	auto rgba = coordinate_image(w, h);
	auto png = make_png(rgba, w, h);
	uint32_t dw = 0, dh = 0;
	uint8_t *pixels = VYR_DecompressImage(png.data(), png.size(), &dw, &dh);
	ASSERT_NE(pixels, nullptr);
	EXPECT_EQ(dw, w);
	EXPECT_EQ(dh, h);
	EXPECT_EQ(memcmp(pixels, rgba.data(), rgba.size()), 0);
	VYR_Free(pixels);

	auto bmp = make_bmp(rgba, w, h);
	pixels = VYR_DecompressImage(bmp.data(), bmp.size(), &dw, &dh);
	ASSERT_NE(pixels, nullptr);
	ASSERT_EQ(dw * dh, w * h);
	for (size_t i = 0; i < size_t(w) * h; i++) {
		ASSERT_EQ(memcmp(pixels + i * 4, &rgba[i * 4], 3), 0) << i; // RGB as drawn
		ASSERT_EQ(pixels[i * 4 + 3], 255) << i;                     // always four channels
	}
	VYR_Free(pixels);
}

TEST(DecompressImage, RejectsGarbage)
{
	auto png = make_png(coordinate_image(8, 8), 8, 8);
	// 40 bytes keep the signature and the whole IHDR chunk (33 bytes in all) but end inside the
	// IDAT chunk's header.
	struct Case {
		const char *what;
		std::vector<uint8_t> input;
	} cases[] = {
	        {"text", {'h', 'e', 'l', 'l', 'o'}},
	        {"png cut short", std::vector<uint8_t>(png.begin(), png.begin() + 40)},
	        {"png signature only", std::vector<uint8_t>(png.begin(), png.begin() + 8)},
	        {"bmp without rows", make_bmp({}, 3, 0)}, // no picture is not a picture of size 3 x 0
	};
	for (const auto &c : cases) {
		LogCapture log;
		uint32_t w = 5, h = 5;
		uint8_t *pixels = VYR_DecompressImage(c.input.data(), c.input.size(), &w, &h);
		EXPECT_EQ(pixels, nullptr) << c.what;
		VYR_Free(pixels);
		EXPECT_TRUE(has_line_ending(log, "'stbi_load_from_memory' failed")) << c.what;
	}
}

TEST(CompressImage, EachFormatDecodesBack)
{
	const uint32_t w = 48, h = 32;
	auto rgba = coordinate_image(w, h);
	// A smooth picture for JPEG, which is lossy.
	std::vector<uint8_t> smooth(size_t(w) * h * 4);
	// Gentle ramps: R rises by 5 per column and G by 7 per row, so the lossy round trip stays
	// within the tolerance below.
	for (size_t i = 0; i < size_t(w) * h; i++) {
		smooth[i * 4 + 0] = static_cast<uint8_t>((i % w) * 5);
		smooth[i * 4 + 1] = static_cast<uint8_t>((i / w) * 7);
		smooth[i * 4 + 2] = 128;
		smooth[i * 4 + 3] = 10; // dropped by JPEG and BMP
	}
	// When keeps_alpha is false, alpha is expected back as 255; tolerance is the largest allowed
	// difference in any single channel.
	struct Case {
		int32_t method;
		const std::vector<uint8_t> *input;
		std::string magic;
		bool keeps_alpha;
		int tolerance;
	} cases[] = {
	        {VYR_IMAGE_PNG, &rgba, "\x89PNG", true, 0},
	        {VYR_IMAGE_BMP, &rgba, "BM", false, 0},
	        {VYR_IMAGE_JPG, &smooth, "\xFF\xD8", false, 12},
	};
	for (const auto &c : cases) {
		size_t size = 0;
		uint8_t *file = VYR_CompressImage(c.method, c.input->data(), w, h, &size);
		ASSERT_NE(file, nullptr) << c.method;
		ASSERT_GT(size, c.magic.size());
		// The first bytes of the output identify the format written.
		EXPECT_EQ(std::string(reinterpret_cast<char *>(file), c.magic.size()), c.magic) << c.method;
		uint32_t dw = 0, dh = 0;
		uint8_t *pixels = VYR_DecompressImage(file, size, &dw, &dh);
		VYR_Free(file);
		ASSERT_NE(pixels, nullptr) << c.method;
		EXPECT_EQ(dw, w);
		EXPECT_EQ(dh, h);
		int worst = 0;
		for (size_t i = 0; i < size_t(w) * h * 4; i++) {
			int expected = (i % 4 == 3 && !c.keeps_alpha) ? 255 : (*c.input)[i];
			worst = std::max(worst, std::abs(int(pixels[i]) - expected));
		}
		EXPECT_LE(worst, c.tolerance) << "method " << c.method;
		VYR_Free(pixels);
	}
}

TEST(CompressImage, UnknownMethodIsRefused)
{
	auto rgba = coordinate_image(4, 4);
	for (int32_t method : {0, 4, -1}) {
		LogCapture log;
		size_t size = 9;
		EXPECT_EQ(VYR_CompressImage(method, rgba.data(), 4, 4, &size), nullptr);
		EXPECT_TRUE(has_line_ending(log, "'stbi_write_xxx_to_func' failed")) << method;
	}
}

TEST(CropImage, CutsToTheBoxAspectRatioWithoutScaling)
{
	// The window keeps the box's aspect ratio. It is as large as the image allows but never larger
	// than the box, and it is centred, with an odd leftover going right or down. 64x48 into
	// 128x128 gives 48x48 from column (64 - 48) / 2 = 8. 300x300 into 100x50 is capped at the box,
	// starting at column 100 and row 125. 100x100 into 300x200 gives 100x67 from row 16. A zero
	// box side limits only the other side. When nothing changes, the result is null and the sizes
	// stay as they were.
	struct Case {
		uint32_t w, h, box_w, box_h;
		bool cut;
		uint32_t out_w, out_h, first_col, first_row;
	} cases[] = {
	        {200, 100, 100, 100, true, 100, 100, 50, 0}, // centre of a wide image
	        {64, 48, 128, 128, true, 48, 48, 8, 0},      // small image, cut to a square
	        {100, 100, 100, 100, false, 0, 0, 0, 0},     // already the box
	        {100, 200, 100, 100, true, 100, 100, 0, 50}, // tall image: rows
	        {201, 100, 100, 100, true, 100, 100, 50, 0}, // odd cut: the extra column goes right
	        {300, 300, 100, 50, true, 100, 50, 100, 125},
	        {400, 100, 200, 200, true, 100, 100, 150, 0}, // flatter than the box
	        {100, 100, 100, 200, true, 50, 100, 25, 0},
	        {50, 100, 100, 400, true, 25, 100, 12, 0},
	        {100, 100, 300, 200, true, 100, 67, 0, 16},
	        {100, 200, 0, 100, true, 100, 100, 0, 50}, // no box width: rows only
	        {10, 10, 0, 100, false, 0, 0, 0, 0},
	        {10, 10, 0, 0, false, 0, 0, 0, 0},
	        {50, 50, 20, 0, true, 20, 50, 15, 0},
	};
	for (const auto &c : cases) {
		auto rgba = coordinate_image(c.w, c.h);
		uint32_t w = c.w, h = c.h;
		uint8_t *out = VYR_CropImage(rgba.data(), c.box_w, c.box_h, &w, &h);
		std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " into " +
		                   std::to_string(c.box_w) + "x" + std::to_string(c.box_h);
		if (!c.cut) {
			EXPECT_EQ(out, nullptr) << what;
			EXPECT_EQ(w, c.w) << what;
			EXPECT_EQ(h, c.h) << what;
			VYR_Free(out);
			continue;
		}
		ASSERT_NE(out, nullptr) << what;
		EXPECT_EQ(w, c.out_w) << what;
		EXPECT_EQ(h, c.out_h) << what;
		// The window is compared only when the sizes came out right, so a wrong size cannot read
		// past either buffer.
		if (w == c.out_w && h == c.out_h) {
			bool same = true;
			for (uint32_t y = 0; y < h && same; y++)
				same = memcmp(out + size_t(y) * w * 4,
				              &rgba[(size_t(y + c.first_row) * c.w + c.first_col) * 4],
				              size_t(w) * 4) == 0;
			EXPECT_TRUE(same) << what << ": window does not start at column " << c.first_col
			                  << ", row " << c.first_row;
		}
		VYR_Free(out);
	}
}

std::vector<uint8_t> read_corpus_file(const char *name)
{
	// Reads the sample inputs kept in the source tree for the image-decoding fuzz target.
	std::ifstream in(std::string(TOVRIN_SOURCE_DIR) + "/fuzz/corpus/image_decode_fuzz/" + name,
	                 std::ios::binary);
	EXPECT_TRUE(in.good()) << name;
	// A missing file gives an empty vector after the recorded failure; the null-reference assert
	// below then ends the test.
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The decoder is built in with its own allocation; the system's copy of the same library stays the
// reference for what each file decodes to.
TEST(DecompressImage, DecodesAsTheSystemLibraryDoes)
{
	const uint32_t w = 61, h = 43;
	auto rgba = coordinate_image(w, h);
	// Every channel is 200 except R, which rises by 4 per column, so the JPEG has both flat and
	// changing channels.
	std::vector<uint8_t> smooth(size_t(w) * h * 4, 200);
	for (size_t i = 0; i < smooth.size(); i += 4)
		smooth[i] = static_cast<uint8_t>(i / 4 % w * 4);
	size_t jpg_size = 0;
	uint8_t *jpg = VYR_CompressImage(VYR_IMAGE_JPG, smooth.data(), w, h, &jpg_size);
	ASSERT_NE(jpg, nullptr);
	struct Case {
		std::string what;
		std::vector<uint8_t> input;
	} cases[] = {
	        {"png rgba", make_png(rgba, w, h)},
	        {"png 16-bit", make_png16(rgba, w, h)},
	        {"png grey", make_striped_png(w, h)},
	        {"bmp", make_bmp(rgba, w, h)},
	        {"jpeg", std::vector<uint8_t>(jpg, jpg + jpg_size)},
	        {"grad.jpg", read_corpus_file("grad.jpg")},
	        {"gray.png", read_corpus_file("gray.png")},
	        {"rgb.bmp", read_corpus_file("rgb.bmp")},
	        {"rgb.png", read_corpus_file("rgb.png")},
	        {"rgba.png", read_corpus_file("rgba.png")},
	        {"tiny.gif", read_corpus_file("tiny.gif")},
	};
	// The cases already hold their own copy of the JPEG bytes, so the encoder's buffer can be
	// freed here.
	VYR_Free(jpg);
	for (const auto &c : cases) {
		int rw = 0, rh = 0, channels = 0;
		// The system library decodes the same bytes to 4 channels; width, height and every byte
		// must match exactly.
		stbi_uc *reference = stbi_load_from_memory(c.input.data(), static_cast<int>(c.input.size()),
		                                           &rw, &rh, &channels, 4);
		ASSERT_NE(reference, nullptr) << c.what;
		uint32_t dw = 0, dh = 0;
		uint8_t *pixels = VYR_DecompressImage(c.input.data(), c.input.size(), &dw, &dh);
		ASSERT_NE(pixels, nullptr) << c.what;
		EXPECT_EQ(dw, uint32_t(rw)) << c.what;
		EXPECT_EQ(dh, uint32_t(rh)) << c.what;
		if (dw == uint32_t(rw) && dh == uint32_t(rh)) {
			EXPECT_EQ(memcmp(pixels, reference, size_t(dw) * dh * 4), 0) << c.what;
		}
		VYR_Free(pixels);
		stbi_image_free(reference);
	}
}

// A valid 4 x 3 PNG whose first chunk after the header says how long it is at byte 33.
std::vector<uint8_t> png_with_idat_length(uint32_t length)
{
	auto png = make_png(coordinate_image(4, 3), 4, 3);
	// Byte 33 follows the 8-byte signature and the 25-byte IHDR chunk (4 length, 4 type, 13 data,
	// 4 CRC), so it starts IDAT's big-endian length. The CRC covers only type and data, so it
	// stays valid.
	png[33] = static_cast<uint8_t>(length >> 24);
	png[34] = static_cast<uint8_t>(length >> 16);
	png[35] = static_cast<uint8_t>(length >> 8);
	png[36] = static_cast<uint8_t>(length);
	return png;
}

// A JPEG of the smooth test picture whose first Huffman table claims 16 x 17 codes, more than
// the 256 a table holds.
std::vector<uint8_t> jpeg_with_oversized_table()
{
	std::vector<uint8_t> smooth(32 * 32 * 4, 90);
	size_t size = 0;
	uint8_t *jpg = VYR_CompressImage(VYR_IMAGE_JPG, smooth.data(), 32, 32, &size);
	std::vector<uint8_t> out(jpg, jpg + size);
	VYR_Free(jpg);
	// FF C4 starts a DHT segment: two length bytes, a class-and-id byte, then 16 code counts per
	// length at offsets 5 to 20. Setting each count to 17 claims 272 codes. The loop bound keeps
	// offset 20 inside the file.
	for (size_t i = 0; i + 21 < out.size(); i++)
		if (out[i] == 0xFF && out[i + 1] == 0xC4) {
			std::fill(out.begin() + long(i) + 5, out.begin() + long(i) + 21, 17);
			return out;
		}
	// With no table found, the failure is recorded and the file is returned unchanged.
	ADD_FAILURE() << "the encoder wrote no Huffman table";
	return out;
}

TEST(DecompressImage, HostileFilesFailWithoutLargeAllocations)
{
	// A 4 x 3 RGBA picture needs 3 rows of 1 filter byte plus 16 pixel bytes, 51 bytes in all, so
	// 8 MiB of inflated data is far more than it can use.
	struct Case {
		const char *what;
		std::vector<uint8_t> input;
		const char *reason;
	} cases[] = {
	        // One flipped bit in a 116-byte file: the decoder sized its data buffer by the claim.
	        {"chunk claims 1 GiB", png_with_idat_length(0x4000003B), "outofmem"},
	        {"chunk claims 2 GiB", png_with_idat_length(0x7FFFFFF0), "outofmem"},
	        // 8 MiB of zeros behind a 4 x 3 header: the inflater grows its output to hold them all.
	        {"data inflates past the picture",
	         png_file(4, 3, 6, 8, zlib_compress(std::vector<uint8_t>(8 << 20))), "outofmem"},
	        // The decoder would write the extra code lengths past its table.
	        {"huffman table too large", jpeg_with_oversized_table(), "bad DHT header"},
	};
	for (const auto &c : cases) {
		// Every input is under 64 KiB, so any large allocation could only come from sizes the file
		// claims.
		ASSERT_LT(c.input.size(), size_t(64) << 10) << c.what;
		LogCapture log;
		uint32_t w = 5, h = 5;
		uint8_t *pixels = VYR_DecompressImage(c.input.data(), c.input.size(), &w, &h);
		EXPECT_EQ(pixels, nullptr) << c.what;
		VYR_Free(pixels);
		// Each refusal logs two lines: the decoder's own reason and the failure of the wrapping
		// call.
		EXPECT_TRUE(has_line_ending(log, std::string("VYR_DecompressImage: ") + c.reason)) << c.what;
		EXPECT_TRUE(has_line_ending(log, "'stbi_load_from_memory' failed")) << c.what;
		// A 4 x 3 picture needs a few KiB; the files ask for up to 2 GiB.
		EXPECT_LT(vyr::image_decode_peak_bytes(), size_t(4) << 20) << c.what;
	}
}

TEST(DecompressImage, RefusesPicturesPastTheSizeCap)
{
	const uint32_t side = vyr::kImageMaxSide;
	// This is the largest square within the pixel cap. The assert requires the cap to be a perfect
	// square, so that square x square lands exactly on it.
	const auto square = static_cast<uint32_t>(std::lround(std::sqrt(double(vyr::kImageMaxPixels))));
	ASSERT_EQ(uint64_t(square) * square, vyr::kImageMaxPixels);
	// The cases sit on both sides of each limit: one side may reach kImageMaxSide and the area may
	// reach kImageMaxPixels, but one more in either is refused, as is a picture at the side limit
	// in both directions.
	struct Case {
		uint32_t w, h;
		bool decodes;
	} cases[] = {
	        {side, 1, true},
	        {1, side, true},
	        {square, square, true},
	        {side + 1, 1, false},
	        {1, side + 1, false},
	        {square + 1, square, false},
	        {square, square + 1, false},
	        {side, side, false},
	};
	for (const auto &c : cases) {
		const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h);
		auto png = make_striped_png(c.w, c.h);
		LogCapture log;
		uint32_t w = 0, h = 0;
		uint8_t *pixels = VYR_DecompressImage(png.data(), png.size(), &w, &h);
		if (!c.decodes) {
			EXPECT_EQ(pixels, nullptr) << what;
			EXPECT_TRUE(has_line_ending(log, "VYR_DecompressImage: too large")) << what;
			EXPECT_TRUE(has_line_ending(log, "'stbi_load_from_memory' failed")) << what;
			VYR_Free(pixels);
			continue;
		}
		ASSERT_NE(pixels, nullptr) << what;
		ASSERT_EQ(w, c.w);
		ASSERT_EQ(h, c.h);
		// Nine sample points, the corners and middles, are enough: each row is a single shade, y
		// mod 256, expanded to grey RGB with opaque alpha.
		for (uint32_t y : {0u, h / 2, h - 1})
			for (uint32_t x : {0u, w / 2, w - 1}) {
				const uint8_t *p = pixels + (size_t(y) * w + x) * 4;
				const uint8_t shade = static_cast<uint8_t>(y);
				EXPECT_TRUE(p[0] == shade && p[1] == shade && p[2] == shade && p[3] == 255)
				        << what << " at " << x << "," << y;
			}
		VYR_Free(pixels);
	}
}

// Each thread decodes under its own budget: a large picture on one thread is not refused because
// another holds memory, and a hostile file on one does not disturb the others.
TEST(DecompressImage, DecodesOnSeveralThreadsAtOnce)
{
	const uint32_t w = 300, h = 200;
	auto rgba = coordinate_image(w, h);
	const auto png = make_png(rgba, w, h);
	const auto hostile = png_with_idat_length(0x4000003B);
	constexpr int kThreads = 4, kRounds = 5;
	// Each thread writes only its own slots of decoded and refused, and they are read only after
	// join, so no locking is needed.
	int decoded[kThreads] = {}, refused[kThreads] = {};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&, t] {
			// Each round decodes the valid file and then the hostile one, so successes and
			// refusals alternate on every thread.
			for (int round = 0; round < kRounds; round++) {
				uint32_t dw = 0, dh = 0;
				uint8_t *pixels = VYR_DecompressImage(png.data(), png.size(), &dw, &dh);
				if (pixels && dw == w && dh == h &&
				    memcmp(pixels, rgba.data(), rgba.size()) == 0)
					decoded[t]++;
				VYR_Free(pixels);
				pixels = VYR_DecompressImage(hostile.data(), hostile.size(), &dw, &dh);
				// The peak is read right after this thread's own decode; the test requires that
				// the other threads' 300 x 200 decodes do not count toward it.
				if (!pixels && vyr::image_decode_peak_bytes() < (size_t(4) << 20))
					refused[t]++;
				VYR_Free(pixels);
			}
		});
	for (auto &thread : threads)
		thread.join();
	for (int t = 0; t < kThreads; t++) {
		EXPECT_EQ(decoded[t], kRounds) << "thread " << t;
		EXPECT_EQ(refused[t], kRounds) << "thread " << t;
	}
}

} // namespace
