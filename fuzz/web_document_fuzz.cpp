// CDN documents and bodies: gzip inflation stays within its cap, a notification's link is only
// ever a safe http(s) address, and an image is decoded only within its size caps.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vyr/memory.h"
#include "web.h"

using namespace tovrin::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string text(reinterpret_cast<const char *>(data), size);
	VYR_JSON *value = VYR_JSONParse(text.c_str());
	WebNotification notice{};
	if (web_parse_notification(value, &notice) == 0 && notice.link_url[0] &&
	    !web_browser_url_ok(notice.link_url))
		abort();
	// Each element of a list of notices, as the downtime document may hold.
	for (int32_t i = 0; i < VYR_JSONLength(value) && i < 64; i++)
		web_parse_notification(VYR_JSONArrayGetItem(value, i), &notice);
	VYR_JSONDestroy(&value);

	char *inflated = nullptr;
	size_t inflated_length = 0;
	const size_t cap = 1u << 16;
	if (web_gunzip(data, size, cap, &inflated, &inflated_length)) {
		if (inflated_length > cap || inflated[inflated_length] != 0) abort();
		free(inflated);
	} else if (inflated) {
		abort();
	}

	int32_t width = 0, height = 0;
	uint8_t *pixels = web_decode_image(data, size, &width, &height);
	if (pixels && (width <= 0 || height <= 0 || width > kWebImageMaxSide || height > kWebImageMaxSide))
		abort();
	VYR_Free(pixels);
	return 0;
}
