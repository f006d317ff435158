// Image sources: avatars from the CDN host, images from any URL and images stored in the program.
// Downloads run as loader jobs on the UI thread pool; the UI only polls a job and copies its
// decoded pixels into the entry, and the render thread turns pending pixels into textures.
#include "ui/assets.h"
#include "ui/ui.h"

#include "tarsk/http.h"
#include "vyr/crypto.h"
#include "vyr/memory.h"
#include "vyr/thread.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace tovrin::app
{

UiFetchFunc ui_fetch = nullptr;
VYR_ThreadPool *ui_image_pool = nullptr;

const uint8_t *ui_default_avatar(size_t *size)
{
	*size = assets::default_avatar_size;
	return assets::default_avatar;
}

namespace
{

constexpr uint32_t kLoaderTimeoutMs = 10000;

struct LoaderJob {
	char host[256];
	char path[1024];
	int32_t transport; // 0 or the request function's transport error
	int32_t status;
	uint8_t *pixels; // decoded RGBA (VYR_Alloc'd) or null
	uint32_t width, height;
};

int32_t loader_run(void *opaque)
{
	LoaderJob *job = static_cast<LoaderJob *>(opaque);
	uint8_t *body = nullptr;
	size_t size = 0;
	job->transport =
	        ui_fetch ? ui_fetch(job->host, job->path, kLoaderTimeoutMs, &job->status, &body, &size) : -1;
	if (job->transport == 0 && job->status == 200 && body && size > 0)
		job->pixels = VYR_DecompressImage(body, size, &job->width, &job->height);
	VYR_Free(body);
	return 0;
}

// Splits an http(s) URL into the host text (with the port when it is not the scheme's default) and
// the path. False when it does not parse.
bool split_url(const char *url, char *host, size_t host_size, char *path, size_t path_size)
{
	tarsk_url parsed{};
	if (tarsk_parse_url(url, &parsed) != 0) return false;
	const bool secure = parsed.scheme == TARSK_HTTPS || parsed.scheme == TARSK_WSS;
	const uint16_t standard = secure ? 443 : 80;
	// An IPv6 address keeps its brackets when a port follows, or the port would read as part of it.
	const bool v6 = strchr(parsed.host, ':') != nullptr;
	if (parsed.port && parsed.port != standard)
		snprintf(host, host_size, v6 ? "[%s]:%u" : "%s:%u", parsed.host, parsed.port);
	else
		snprintf(host, host_size, "%s", parsed.host);
	snprintf(path, path_size, "%s", parsed.path ? parsed.path : "/");
	tarsk_free_url(&parsed);
	return true;
}

// A new entry whose loader job fetches the URL; null (no entry) when the URL does not parse.
UiImage *start_loader(ImageCache *cache, const char *key, const char *url)
{
	char host[256], path[1024];
	if (!split_url(url, host, sizeof(host), path, sizeof(path))) return nullptr;
	UiImage *image = image_cache_add(cache, key);
	if (!image) return nullptr;
	LoaderJob *job = static_cast<LoaderJob *>(VYR_Alloc(1, sizeof(LoaderJob)));
	snprintf(job->host, sizeof(job->host), "%s", host);
	snprintf(job->path, sizeof(job->path), "%s", path);
	image->job = cache->pool ? VYR_ThreadPoolStart(cache->pool, loader_run, job) : 0;
	// The request mark stays after the job is taken, so that a downloaded image that is no longer
	// drawn is released soon; without a job the entry stays empty until then.
	image->request = 1;
	if (!image->job) ui_image_job_release(job);
	return image;
}

// Takes a finished job's result into the entry.
void poll_loader(ImageCache *cache, UiImage *image)
{
	if (!image->job || !cache->pool) return;
	void *opaque = nullptr;
	if (VYR_ThreadPoolState(cache->pool, image->job, &opaque) != VYR_POOL_FINISHED) return;
	LoaderJob *job = static_cast<LoaderJob *>(opaque);
	if (job && job->pixels && job->width > 0 && job->height > 0) {
		VYR_Free(image->pixels);
		image->pixels = job->pixels;
		image->pixels_w = job->width;
		image->pixels_h = job->height;
		job->pixels = nullptr;
	} else {
		image->failed = true;
	}
	VYR_ThreadPoolDetach(cache->pool, image->job, ui_image_job_release);
	image->job = 0;
}

ImageCache *published_cache(void)
{
	return ui_view ? ui_view->images : nullptr;
}

} // namespace

void ui_image_job_release(void *opaque)
{
	LoaderJob *job = static_cast<LoaderJob *>(opaque);
	if (!job) return;
	VYR_Free(job->pixels);
	VYR_Free(job);
}

ImTextureID ui_url_texture(const char *url)
{
	ImageCache *cache = published_cache();
	if (!cache || !url || !url[0]) return nullptr;
	UiImage *image = image_cache_get(cache, url);
	if (!image) image = start_loader(cache, url, url);
	if (!image) return nullptr;
	image->last_use = VYR_Timestamp();
	poll_loader(cache, image);
	return image->texture ? ui_texture_id(image->texture) : nullptr;
}

ImTextureID ui_avatar_texture(uint32_t user_id, float size)
{
	const long pixels = lrintf(size);
	char url[512];
	snprintf(url, sizeof(url),
	         "https://%s/cdn-cgi/image/w=%ld,h=%ld,fit=crop,background=white,q=90,f=jpeg/avatars/%u/"
	         "avatar",
	         ui_view && ui_view->cdn_host ? ui_view->cdn_host : "", pixels, pixels, user_id);
	ImTextureID texture = ui_url_texture(url);
	if (texture) return texture;
	ImTextureID fallback = ui_stored_texture(assets::default_avatar, assets::default_avatar_size, 0, 0);
	return fallback;
}

ImTextureID ui_stored_texture(const uint8_t *bytes, size_t size, int32_t width, int32_t height)
{
	ImageCache *cache = published_cache();
	if (!cache || !bytes || size == 0) return nullptr;
	char key[64];
	snprintf(key, sizeof(key), "static-%p", static_cast<const void *>(bytes));
	UiImage *image = image_cache_get(cache, key);
	if (!image) image = image_cache_add(cache, key);
	if (!image) return nullptr;
	image->last_use = VYR_Timestamp();
	const bool resized = image->want_w != width || image->want_h != height;
	if ((!image->texture && !image->pixels && !image->failed) || resized) {
		image->want_w = width;
		image->want_h = height;
		VYR_Free(image->pixels);
		image->pixels = nullptr;
		uint32_t w = 0, h = 0;
		uint8_t *rgba = VYR_DecompressImage(bytes, size, &w, &h);
		if (rgba && width > 0 && height > 0) {
			uint32_t cut_w = w, cut_h = h;
			uint8_t *cut = VYR_CropImage(rgba, static_cast<uint32_t>(width),
			                             static_cast<uint32_t>(height), &cut_w, &cut_h);
			if (cut) {
				VYR_Free(rgba);
				rgba = cut;
				w = cut_w;
				h = cut_h;
			}
		}
		image->failed = rgba == nullptr;
		image->pixels = rgba;
		image->pixels_w = w;
		image->pixels_h = h;
	}
	return image->texture ? ui_texture_id(image->texture) : nullptr;
}

} // namespace tovrin::app
