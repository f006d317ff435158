// Images from the image and CDN hosts: fetched on a loader job, their size read from the header
// before any pixel is decoded.
#include "web.h"

#include <vyr/crypto.h>
#include <vyr/memory.h>

#include <cstdio>
#include <cstdlib>

#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace tovrin::app
{

// The header alone is read first, so dimensions over kWebImageMaxSide per side or
// kWebImageMaxPixels in total are refused before any pixel is decoded. The product is computed in
// 64 bits so it cannot overflow. On every failure the outputs stay 0, 0 and nullptr.
uint8_t *web_decode_image(const uint8_t *data, size_t length, int32_t *width, int32_t *height)
{
	*width = 0;
	*height = 0;
	if (!data || length == 0 || length > kWebMaxBody) return nullptr;
	int w = 0, h = 0, channels = 0;
	if (!stbi_info_from_memory(data, static_cast<int>(length), &w, &h, &channels)) return nullptr;
	if (w <= 0 || h <= 0 || w > kWebImageMaxSide || h > kWebImageMaxSide ||
	    static_cast<int64_t>(w) * h > kWebImageMaxPixels)
		return nullptr;
	uint32_t dw = 0, dh = 0;
	uint8_t *pixels = VYR_DecompressImage(data, length, &dw, &dh);
	// The decoder must agree with the header it was checked by.
	if (pixels && (dw != static_cast<uint32_t>(w) || dh != static_cast<uint32_t>(h))) {
		VYR_Free(pixels);
		pixels = nullptr;
	}
	if (!pixels) return nullptr;
	*width = w;
	*height = h;
	return pixels;
}

// Runs the request on the calling thread. Pixels are decoded only for a 200 with a body. The
// status is returned even when decoding fails, so the caller tells an HTTP failure from a bad
// image by *pixels being null.
int32_t web_fetch_image(tarsk_tls_ctx *tls, const WebHost &host, const char *path, uint8_t **pixels,
                        int32_t *width, int32_t *height)
{
	*pixels = nullptr;
	*width = 0;
	*height = 0;
	auto *request = static_cast<WebRequest *>(VYR_Alloc(1, sizeof(WebRequest)));
	web_fill_request(request, tls, "GET", host, path, nullptr, nullptr, 0);
	web_execute(request);
	int32_t status = request->status;
	if (request->result == 0 && status == 200 && request->response)
		*pixels = web_decode_image(reinterpret_cast<const uint8_t *>(request->response),
		                           static_cast<size_t>(request->response_length), width, height);
	std::free(request->response);
	VYR_Free(request);
	return status;
}

void web_avatar_path(char *out, size_t size, long width, long height, uint32_t user_id)
{
	// For example, 64, 64 and user 7 give
	// "/cdn-cgi/image/w=64,h=64,fit=crop,background=white,q=90,f=jpeg/avatars/7/avatar".
	std::snprintf(out, size,
	              "/cdn-cgi/image/w=%ld,h=%ld,fit=crop,background=white,q=90,f=jpeg/avatars/%u/avatar",
	              width, height, user_id);
}

} // namespace tovrin::app
