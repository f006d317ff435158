// Decodes outside image files and crops the result to a box taken from the input.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <stb/stb_image.h>

#include "vyr/crypto.h"
#include "vyr/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4) return 0;
	// Headers may claim any size; a few million pixels are plenty for finding decoder faults.
	int w = 0, h = 0, channels = 0;
	if (stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &channels) &&
	    int64_t(w) * int64_t(h) > (int64_t(1) << 22))
		return 0;
	uint32_t box_w = data[size - 1] | (data[size - 2] & 3) << 8;
	uint32_t box_h = data[size - 3] | (data[size - 4] & 3) << 8;

	uint32_t width = 0, height = 0;
	uint8_t *pixels = VYR_DecompressImage(data, size, &width, &height);
	if (!pixels) return 0;
	if (width == 0 || height == 0) abort();
	uint32_t sum = 0;
	for (size_t i = 0; i < size_t(width) * height * 4; i += 61)
		sum += pixels[i];
	uint32_t cut_w = width, cut_h = height;
	uint8_t *cut = VYR_CropImage(pixels, box_w, box_h, &cut_w, &cut_h);
	if (cut) {
		if (cut_w > width || cut_h > height) abort();
		for (size_t i = 0; i < size_t(cut_w) * cut_h * 4; i += 61)
			sum += cut[i];
		VYR_Free(cut);
	} else if (cut_w != width || cut_h != height) {
		abort();
	}
	VYR_Free(pixels);
	static volatile uint32_t sink;
	sink = sum; // keeps the reads
	return 0;
}
