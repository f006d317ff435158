// Crop, resize and JPEG encoding for the image host. Decoding goes through the runtime (which
// bounds what a hostile file may allocate); scaling and writing use Debian's stb library.
#include "image_host.h"

#include <cstdlib>
#include <cstring>
#include <vector>
#include <vyr/crypto.h>
#include <vyr/memory.h>

#include <stb_image_resize.h>
#include <stb_image_write.h>

namespace service
{
namespace
{

// At most six digits, so value stays below 1,000,000 and cannot overflow. Values above max are
// refused rather than clamped.
bool parse_number(const std::string &text, uint32_t max, uint32_t *out)
{
	if (text.empty() || text.size() > 6) return false;
	uint32_t value = 0;
	for (char c : text) {
		if (c < '0' || c > '9') return false;
		value = value * 10 + static_cast<uint32_t>(c - '0');
	}
	if (value > max) return false;
	*out = value;
	return true;
}

// The only background names accepted, with their 0xRRGGBB values.
const struct {
	const char *name;
	uint32_t rgb;
} kColours[] = {{"white", 0xffffff}, {"black", 0x000000}};

// stb's writer calls this for each chunk of output, and each chunk is appended to the std::string
// passed as context.
void append_bytes(void *context, void *data, int size)
{
	static_cast<std::string *>(context)->append(static_cast<const char *>(data),
	                                            static_cast<size_t>(size));
}

} // namespace

// Options are comma-separated name=value items. An empty text, an item without '=', an unknown
// name or a trailing comma all fail. For example, "w=5," fails on the empty item after the comma.
bool image_options_parse(const std::string &text, size_t max_side, ImageOptions *out)
{
	*out = ImageOptions{};
	size_t start = 0;
	while (start <= text.size()) {
		size_t comma = text.find(',', start);
		if (comma == std::string::npos) comma = text.size();
		std::string item = text.substr(start, comma - start);
		start = comma + 1;
		size_t equals = item.find('=');
		if (equals == std::string::npos) return false;
		std::string name = item.substr(0, equals), value = item.substr(equals + 1);
		uint32_t number = 0;
		if (name == "w" || name == "width" || name == "h" || name == "height") {
			// Zero is refused. Larger sides are cut to max_side: with max_side 2000, "w=5000"
			// stores 2000.
			if (!parse_number(value, 100000, &number) || number == 0) return false;
			number = number > max_side ? static_cast<uint32_t>(max_side) : number;
			(name[0] == 'w' ? out->width : out->height) = number;
		} else if (name == "q" || name == "quality") {
			if (!parse_number(value, 100, &number) || number == 0) return false;
			out->quality = static_cast<int32_t>(number);
		} else if (name == "fit") {
			if (value != "crop" && value != "cover" && value != "scale-down" &&
			    value != "contain")
				return false;
			// crop and cover crop; scale-down and contain do not.
			out->crop = value == "crop" || value == "cover";
		} else if (name == "background") {
			bool known = false;
			for (const auto &colour : kColours)
				if (value == colour.name) {
					out->background = colour.rgb;
					known = true;
				}
			if (!known) return false;
		} else if (name == "f" || name == "format") {
			// The format value is only checked, since the output is always JPEG.
			if (value != "jpeg" && value != "jpg" && value != "auto") return false;
		} else {
			return false;
		}
		if (comma == text.size()) break;
	}
	return true;
}

bool image_render(const std::string &source, const ImageOptions &options, std::string *jpeg)
{
	uint32_t width = 0, height = 0;
	uint8_t *rgba = VYR_DecompressImage(source.data(), source.size(), &width, &height);
	if (!rgba || width == 0 || height == 0) {
		VYR_Free(rgba);
		return false;
	}
	// A missing side follows the source's aspect, rounded. For example, an 800x600 source with
	// w=400 gives (600 * 400 + 400) / 800 = 300.5, truncated to 300.
	uint32_t box_w = options.width ? options.width : width;
	uint32_t box_h = options.height ? options.height : height;
	if (!options.width && options.height)
		box_w = static_cast<uint32_t>((uint64_t{width} * box_h + height / 2) / height);
	if (options.width && !options.height)
		box_h = static_cast<uint32_t>((uint64_t{height} * box_w + width / 2) / width);
	// A rounded side of 0 is raised to 1.
	box_w = box_w ? box_w : 1;
	box_h = box_h ? box_h : 1;
	const uint8_t *pixels = rgba;
	uint8_t *cropped = nullptr;
	uint32_t crop_w = width, crop_h = height;
	if (options.crop) {
		// When VYR_CropImage returns null, the full image is used at its own size.
		cropped = VYR_CropImage(rgba, box_w, box_h, &crop_w, &crop_h);
		if (cropped)
			pixels = cropped;
		else {
			crop_w = width;
			crop_h = height;
		}
	}
	// Without crop the whole image is resized to exactly box_w by box_h, so giving both sides can
	// change the aspect.
	std::vector<uint8_t> scaled(static_cast<size_t>(box_w) * box_h * 4);
	bool ok = stbir_resize_uint8(pixels, static_cast<int>(crop_w), static_cast<int>(crop_h), 0,
	                             scaled.data(), static_cast<int>(box_w), static_cast<int>(box_h), 0,
	                             4) != 0;
	VYR_Free(cropped);
	VYR_Free(rgba);
	if (!ok) return false;
	// JPEG has no alpha: what shows through is the background.
	std::vector<uint8_t> rgb(static_cast<size_t>(box_w) * box_h * 3);
	const uint32_t bg[3] = {(options.background >> 16) & 0xff, (options.background >> 8) & 0xff,
	                        options.background & 0xff};
	for (size_t i = 0, n = static_cast<size_t>(box_w) * box_h; i < n; i++) {
		uint32_t alpha = scaled[i * 4 + 3];
		// Blends each channel over the background by alpha, rounded. For example, a pixel of 255
		// at alpha 128 over black gives (32640 + 127) / 255 = 128.
		for (int c = 0; c < 3; c++)
			rgb[i * 3 + static_cast<size_t>(c)] =
			        static_cast<uint8_t>((scaled[i * 4 + static_cast<size_t>(c)] * alpha +
			                              bg[c] * (255 - alpha) + 127) /
			                             255);
	}
	jpeg->clear();
	// Success needs both a nonzero return from the writer and at least one output byte.
	return stbi_write_jpg_to_func(append_bytes, jpeg, static_cast<int>(box_w), static_cast<int>(box_h), 3,
	                              rgb.data(), options.quality) != 0 &&
	       !jpeg->empty();
}

} // namespace service
