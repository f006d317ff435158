// The screens' image loaders in the running application: their jobs fetch through the web request
// pool's TLS context, and the view names the image host from the settings.
//
// Threads: attach and detach on the main thread while no render thread runs; the fetch function
// runs on a pool thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovrin::app
{

struct WebPool;
struct Settings;

// Gives the UI's image loaders threads of their own and the pool's TLS context; null withdraws
// both, waiting for running loaders (call it before the pool is destroyed).
void app_images_attach(WebPool *pool);
// GET host[:port] + path over HTTPS with the attached pool's TLS context (the UI's request
// function). Fills status and a VYR_Alloc'd body; 0, or -1 when no answer arrived.
int32_t app_image_fetch(const char *host, const char *path, uint32_t timeout_ms, int32_t *status,
                        uint8_t **body, size_t *size);
// The image host as the view's avatar URLs write it: the CDN host, with ":port" unless it is 443.
void app_image_host(const Settings *settings, char *out, size_t size);

} // namespace tovrin::app
