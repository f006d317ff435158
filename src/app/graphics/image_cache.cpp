// The view's image texture cache: the UI adds entries and pending pixels, the render thread makes
// textures of them and releases entries that are no longer drawn.
#include "graphics/graphics.h"

#include "vyr/memory.h"

#include <vector>

namespace tovrin::app
{

namespace
{

void release_entry(ImageCache *cache, Graphics *graphics, UiImage *image)
{
	if (!image) return;
	if (image->job && cache->pool) VYR_ThreadPoolDetach(cache->pool, image->job, cache->job_release);
	if (image->texture && graphics) graphics->ops->texture_destroy(graphics->context, &image->texture);
	VYR_Free(image->pixels);
	VYR_Free(image);
}

} // namespace

ImageCache *image_cache_create(VYR_ThreadPool *pool, VYR_ReleaseFunc job_release)
{
	ImageCache *cache = static_cast<ImageCache *>(VYR_Alloc(1, sizeof(ImageCache)));
	cache->entries = VYR_HashCreate(IMAGE_CACHE_BUCKETS);
	cache->pool = pool;
	cache->job_release = job_release;
	return cache;
}

void image_cache_destroy(ImageCache **cache, Graphics *graphics)
{
	if (!cache || !*cache) return;
	ImageCache *c = *cache;
	VYR_HashCursor cursor{};
	const char *key = nullptr;
	std::vector<UiImage *> images;
	while (VYR_HashNextKey(c->entries, &cursor, &key))
		images.push_back(static_cast<UiImage *>(VYR_HashGet(c->entries, key)));
	for (UiImage *image : images)
		release_entry(c, graphics, image);
	VYR_HashDestroy(&c->entries, nullptr);
	VYR_Free(c);
	*cache = nullptr;
}

UiImage *image_cache_get(ImageCache *cache, const char *key)
{
	if (!cache || !key) return nullptr;
	return static_cast<UiImage *>(VYR_HashGet(cache->entries, key));
}

UiImage *image_cache_add(ImageCache *cache, const char *key)
{
	if (!cache || !key) return nullptr;
	UiImage *image = static_cast<UiImage *>(VYR_Alloc(1, sizeof(UiImage)));
	UiImage *replaced = static_cast<UiImage *>(VYR_HashSet(cache->entries, key, image));
	// A caller that did not look first gets the new entry; the old one is released whole.
	if (replaced && replaced != image) release_entry(cache, nullptr, replaced);
	return image;
}

uint32_t image_cache_count(ImageCache *cache)
{
	if (!cache) return 0;
	uint32_t count = 0;
	VYR_HashCursor cursor{};
	const char *key = nullptr;
	while (VYR_HashNextKey(cache->entries, &cursor, &key))
		count++;
	return count;
}

void image_cache_upkeep(ImageCache *cache, Graphics *graphics, uint64_t now)
{
	if (!cache) return;
	// Keys to drop are collected first: the table must not change under its cursor.
	char *doomed[64];
	uint32_t doomed_count = 0;
	VYR_HashCursor cursor{};
	const char *key = nullptr;
	while (VYR_HashNextKey(cache->entries, &cursor, &key)) {
		UiImage *image = static_cast<UiImage *>(VYR_HashGet(cache->entries, key));
		if (image->pixels && graphics) {
			if (image->texture)
				graphics->ops->texture_destroy(graphics->context, &image->texture);
			graphics->ops->texture_create(graphics->context, image->pixels, image->pixels_w,
			                              image->pixels_h, &image->texture);
			VYR_Free(image->pixels);
			image->pixels = nullptr;
		}
		// Whole microseconds: a float of milliseconds cannot tell a day from a day and a millisecond.
		const uint64_t idle_us = now > image->last_use ? now - image->last_use : 0;
		const bool loader = image->job != 0 || image->request != 0;
		const bool evict =
		        (loader && idle_us > static_cast<uint64_t>(IMAGE_CACHE_LOADER_IDLE_MS) * 1000) ||
		        idle_us > static_cast<uint64_t>(IMAGE_CACHE_IDLE_MS) * 1000;
		if (evict && doomed_count < std::size(doomed)) doomed[doomed_count++] = VYR_Strdup(key);
	}
	for (uint32_t i = 0; i < doomed_count; i++) {
		release_entry(cache, graphics,
		              static_cast<UiImage *>(VYR_HashPop(cache->entries, doomed[i])));
		VYR_Free(doomed[i]);
	}
}

} // namespace tovrin::app
