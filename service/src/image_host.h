// The image host's crop and resize: "/cdn-cgi/image/<options>/<source>" where the options are
// comma-separated "w=", "h=", "fit=crop", "background=white", "q=" and "f=jpeg".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace service
{

struct ImageOptions {
	uint32_t width = 0;             // 0: the source's
	uint32_t height = 0;            // 0: the source's
	bool crop = false;              // cut to the box's aspect ratio before scaling (else stretch)
	uint32_t background = 0xffffff; // RGB under transparent pixels
	int32_t quality = 85;
};

// false for an option it does not know or a value out of range; sizes above max_side are cut
// down to it.
bool image_options_parse(const std::string &text, size_t max_side, ImageOptions *out);

// Decodes the stored image (JPEG, PNG, BMP, GIF), applies the options and writes a JPEG.
bool image_render(const std::string &source, const ImageOptions &options, std::string *jpeg);

} // namespace service
