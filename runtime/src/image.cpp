// zlib inflation, image decoding and encoding (stb), and cropping to a box.
//
// The decoder is stb_image compiled here rather than the system library's copy, so that every
// block it takes is counted against a budget set from the picture's announced size: a header or
// chunk length from outside can then not make it reserve more than the picture needs.
#include "image.h"
#include "vyr/crypto.h"
#include "vyr/memory.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vyr
{
namespace
{

// Decoders keep several planes at once (coefficients, padded components, a 16-bit image and its
// 8-bit copy): the worst of them needs about 20 bytes a pixel, so allow 8 times the 4 channels.
constexpr size_t kBudgetPerPixel = 8 * 4;
// Compressed data is gathered into a buffer that doubles as it grows.
constexpr size_t kBudgetPerFileByte = 2;
// Decoder state and tables.
constexpr size_t kBudgetFixed = size_t(1) << 20;
// Blocks of 8 × 8 samples, up to 4 × 4 of them in one unit, pad each side.
constexpr size_t kUnitPixels = 32;

struct Budget {
	size_t limit = SIZE_MAX;
	size_t held = 0;
	size_t peak = 0;
};

thread_local Budget t_budget;

// Every block carries its size in front, so a free can give its bytes back.
constexpr size_t kHeader = alignof(std::max_align_t);

bool take(size_t bytes)
{
	Budget &b = t_budget;
	if (bytes > b.limit || b.held > b.limit - bytes) return false;
	b.held += bytes;
	if (b.held > b.peak) b.peak = b.held;
	return true;
}

void give_back(size_t bytes)
{
	Budget &b = t_budget;
	b.held = bytes < b.held ? b.held - bytes : 0;
}

void *budget_malloc(size_t bytes)
{
	if (bytes > SIZE_MAX - kHeader || !take(bytes)) return nullptr;
	// Zeroed, so that tables a damaged file never defines read as empty rather than as garbage.
	auto *block = static_cast<unsigned char *>(calloc(1, bytes + kHeader));
	if (!block) {
		give_back(bytes);
		return nullptr;
	}
	memcpy(block, &bytes, sizeof bytes);
	return block + kHeader;
}

void budget_free(void *user)
{
	if (!user) return;
	auto *block = static_cast<unsigned char *>(user) - kHeader;
	size_t bytes = 0;
	memcpy(&bytes, block, sizeof bytes);
	give_back(bytes);
	free(block);
}

void *budget_realloc(void *user, size_t bytes)
{
	if (!user) return budget_malloc(bytes);
	auto *block = static_cast<unsigned char *>(user) - kHeader;
	size_t old = 0;
	memcpy(&old, block, sizeof old);
	if (bytes > SIZE_MAX - kHeader) return nullptr;
	if (bytes > old && !take(bytes - old)) return nullptr;
	auto *grown = static_cast<unsigned char *>(realloc(block, bytes + kHeader));
	if (!grown) {
		if (bytes > old) give_back(bytes - old);
		return nullptr;
	}
	if (bytes < old) give_back(old - bytes);
	memcpy(grown, &bytes, sizeof bytes);
	return grown + kHeader;
}

// Bounds the decoder's allocations on this thread while it lives.
class BudgetScope
{
      public:
	explicit BudgetScope(size_t limit) { t_budget = Budget{limit, 0, 0}; }
	~BudgetScope() { t_budget.limit = SIZE_MAX; }
	BudgetScope(const BudgetScope &) = delete;
	BudgetScope &operator=(const BudgetScope &) = delete;
};

} // namespace
} // namespace vyr

#define STBI_MALLOC(size) vyr::budget_malloc(size)
#define STBI_REALLOC(block, size) vyr::budget_realloc(block, size)
#define STBI_FREE(block) vyr::budget_free(block)
#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image.h>
#pragma GCC diagnostic pop
#include <stb_image_write.h>

namespace vyr
{

size_t image_decode_budget(uint32_t width, uint32_t height, size_t file_size)
{
	auto padded = [](uint32_t side) {
		return (size_t(side) + kUnitPixels - 1) / kUnitPixels * kUnitPixels;
	};
	return padded(width) * padded(height) * kBudgetPerPixel + file_size * kBudgetPerFileByte +
	       kBudgetFixed;
}

// stb writes past its Huffman tables when one table defines more than 256 codes. It looks for
// markers byte by byte, so every table segment anywhere in a file it reads as JPEG is checked.
bool jpeg_tables_fit(const uint8_t *data, size_t size)
{
	size_t at = 0;
	while (at < size && data[at] == 0xFF)
		at++;
	if (at == 0 || at >= size || data[at] != 0xD8) return true;
	auto byte = [&](size_t i) -> unsigned { return i < size ? data[i] : 0; };
	for (size_t i = at; i + 1 < size; i++) {
		if (data[i] != 0xFF || data[i + 1] != 0xC4) continue;
		size_t table = i + 4;
		long left = static_cast<long>(byte(i + 2) << 8 | byte(i + 3)) - 2;
		while (left > 0 && table < size) {
			unsigned codes = 0;
			for (size_t k = 1; k <= 16; k++)
				codes += byte(table + k);
			if (codes > 256) return false;
			table += 17 + codes;
			left -= static_cast<long>(17 + codes);
		}
	}
	return true;
}

size_t image_decode_peak_bytes()
{
	return t_budget.peak;
}

} // namespace vyr

namespace
{

struct Growable {
	uint8_t *data;
	size_t size;
	size_t capacity;
};

void append_bytes(void *context, void *bytes, int size)
{
	auto *out = static_cast<Growable *>(context);
	if (size <= 0) return;
	size_t needed = out->size + static_cast<size_t>(size);
	if (needed > out->capacity) {
		size_t capacity = out->capacity ? out->capacity : 4096;
		while (capacity < needed)
			capacity *= 2;
		auto *grown = static_cast<uint8_t *>(VYR_Alloc(capacity, 1));
		if (out->size) memcpy(grown, out->data, out->size);
		VYR_Free(out->data);
		out->data = grown;
		out->capacity = capacity;
	}
	memcpy(out->data + out->size, bytes, static_cast<size_t>(size));
	out->size = needed;
}

long nearest(float value)
{
	return lrintf(value);
}

// Hands a block from stb's allocator over to ours, so every result is freed with VYR_Free.
uint8_t *adopt(void *stb_block, size_t size)
{
	auto *copy = static_cast<uint8_t *>(VYR_Alloc(size ? size : 1, 1));
	memcpy(copy, stb_block, size);
	vyr::budget_free(stb_block);
	return copy;
}

} // namespace

extern "C" {

void *VYR_Decompress(const void *data, size_t size, size_t *out_size)
{
	if (out_size) *out_size = 0;
	if (!data || size == 0 || size > INT_MAX) {
		VYR_Log("VYR_Decompress", "'stbi_zlib_decode_malloc' failed");
		return nullptr;
	}
	int length = 0;
	char *inflated =
	        stbi_zlib_decode_malloc(static_cast<const char *>(data), static_cast<int>(size), &length);
	if (!inflated) {
		if (const char *reason = stbi_failure_reason()) VYR_Log("VYR_Decompress", "%s", reason);
		VYR_Log("VYR_Decompress", "'stbi_zlib_decode_malloc' failed");
		return nullptr;
	}
	if (out_size) *out_size = static_cast<size_t>(length);
	return adopt(inflated, static_cast<size_t>(length));
}

uint8_t *VYR_DecompressImage(const void *data, size_t size, uint32_t *width, uint32_t *height)
{
	int w = 0, h = 0, channels = 0;
	stbi_uc *pixels = nullptr;
	if (data && size > 0 && size <= INT_MAX) {
		const auto *bytes = static_cast<const stbi_uc *>(data);
		const int length = static_cast<int>(size);
		if (!vyr::jpeg_tables_fit(bytes, size)) {
			stbi__err("bad DHT header", "Corrupt JPEG");
		} else if (!stbi_info_from_memory(bytes, length, &w, &h, &channels)) {
			// stb has named the reason
		} else if (static_cast<uint32_t>(w) > vyr::kImageMaxSide ||
		           static_cast<uint32_t>(h) > vyr::kImageMaxSide ||
		           uint64_t(w) * uint64_t(h) > vyr::kImageMaxPixels) {
			stbi__err("too large", "Very large image (corrupt?)");
		} else {
			vyr::BudgetScope budget(vyr::image_decode_budget(
			        static_cast<uint32_t>(w), static_cast<uint32_t>(h), size));
			pixels = stbi_load_from_memory(bytes, length, &w, &h, &channels, 4);
		}
	}
	if (pixels && (w <= 0 || h <= 0)) {
		// A header that announces no rows or columns is no picture.
		stbi_image_free(pixels);
		pixels = nullptr;
	}
	if (!pixels) {
		if (const char *reason = stbi_failure_reason()) VYR_Log("VYR_DecompressImage", "%s", reason);
		VYR_Log("VYR_DecompressImage", "'stbi_load_from_memory' failed");
		return nullptr;
	}
	*width = static_cast<uint32_t>(w);
	*height = static_cast<uint32_t>(h);
	return adopt(pixels, static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
}

uint8_t *VYR_CompressImage(int32_t method, const uint8_t *rgba, uint32_t width, uint32_t height,
                           size_t *out_size)
{
	if (out_size) *out_size = 0;
	Growable out{};
	int ok = 0;
	int w = static_cast<int>(width), h = static_cast<int>(height);
	bool sane = rgba && width > 0 && height > 0 && width <= INT_MAX / 4 && height <= INT_MAX / 4;
	if (sane) {
		if (method == VYR_IMAGE_PNG) {
			ok = stbi_write_png_to_func(append_bytes, &out, w, h, 4, rgba, w * 4);
		} else if (method == VYR_IMAGE_JPG || method == VYR_IMAGE_BMP) {
			// Both formats carry no alpha: hand the encoder RGB.
			size_t pixels = static_cast<size_t>(width) * height;
			auto *rgb = static_cast<uint8_t *>(VYR_Alloc(pixels, 3));
			for (size_t i = 0; i < pixels; i++)
				memcpy(rgb + i * 3, rgba + i * 4, 3);
			ok = method == VYR_IMAGE_JPG
			             ? stbi_write_jpg_to_func(append_bytes, &out, w, h, 3, rgb, 90)
			             : stbi_write_bmp_to_func(append_bytes, &out, w, h, 3, rgb);
			VYR_Free(rgb);
		}
	}
	if (!ok || out.size == 0) {
		VYR_Log("VYR_CompressImage", "'stbi_write_xxx_to_func' failed");
		VYR_Free(out.data);
		return nullptr;
	}
	if (out_size) *out_size = out.size;
	return out.data;
}

uint8_t *VYR_CropImage(const uint8_t *rgba, uint32_t box_width, uint32_t box_height, uint32_t *width,
                       uint32_t *height)
{
	const uint32_t W = *width, H = *height, BW = box_width, BH = box_height;
	if (!rgba || W == 0 || H == 0) return nullptr;
	float s = 1.0f;
	long Wp = W, Hp = H;
	if (W < BW) {
		s = static_cast<float>(BW) / static_cast<float>(W);
		Hp = nearest(s * static_cast<float>(H));
		Wp = BW;
	}
	long G = 0, R = 0;
	if (Hp > 0 && static_cast<long>(BH) > Hp) {
		long L = nearest(static_cast<float>(BH) / static_cast<float>(Hp) * static_cast<float>(Wp));
		if (BW == 0 || static_cast<long>(BW) >= L) return nullptr;
		G = nearest(static_cast<float>(L - static_cast<long>(BW)) * static_cast<float>(Hp) /
		            static_cast<float>(BH) / s);
	} else {
		if (BW != 0 && static_cast<long>(BW) < Wp)
			G = nearest(static_cast<float>(Wp - static_cast<long>(BW)) / s);
		if (BH > 0 && static_cast<long>(BH) < Hp)
			R = nearest(static_cast<float>(Hp - static_cast<long>(BH)) / s);
	}
	// Rounding must never cut more than the image holds.
	if (G < 0) G = 0;
	if (R < 0) R = 0;
	if (G >= static_cast<long>(W)) G = W - 1;
	if (R >= static_cast<long>(H)) R = H - 1;
	if (G == 0 && R == 0) return nullptr;
	const uint32_t out_w = W - static_cast<uint32_t>(G), out_h = H - static_cast<uint32_t>(R);
	const uint32_t left = static_cast<uint32_t>(G) / 2, top = static_cast<uint32_t>(R) / 2;
	auto *out = static_cast<uint8_t *>(VYR_Alloc(static_cast<size_t>(out_w) * out_h, 4));
	for (uint32_t y = 0; y < out_h; y++)
		memcpy(out + static_cast<size_t>(y) * out_w * 4,
		       rgba + (static_cast<size_t>(top + y) * W + left) * 4, static_cast<size_t>(out_w) * 4);
	*width = out_w;
	*height = out_h;
	return out;
}

} // extern "C"
