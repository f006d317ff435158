#include "image_fetch.h"

#include "config.h"
#include "ui/ui.h"
#include "web/web.h"

#include "vyr/memory.h"
#include "vyr/thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tovrin::app
{

namespace
{

std::atomic<tarsk_tls_ctx *> fetch_tls{nullptr};
VYR_ThreadPool *loader_threads = nullptr;

// As many loaders at once as the web pool runs requests.
constexpr uint32_t kLoaderSlots = kWebPoolSlots;

// Splits "name", "name:port" or "[v6]:port"; false when the port is not a number from 1 to 65535.
bool split_host(const char *text, char *name, size_t name_size, uint16_t *port)
{
	*port = 0;
	const char *colon = strrchr(text, ':');
	const bool bracketed = text[0] == '[';
	// A bare IPv6 address has several colons and no port.
	if (colon && !bracketed && strchr(text, ':') != colon) colon = nullptr;
	if (bracketed) {
		const char *close = strchr(text, ']');
		if (!close) return false;
		colon = close[1] == ':' ? close + 1 : nullptr;
		if (!colon && close[1]) return false;
	}
	size_t length = colon ? static_cast<size_t>(colon - text) : strlen(text);
	const char *start = text;
	if (bracketed) {
		start++;
		length = static_cast<size_t>(strchr(text, ']') - start);
	}
	if (length == 0 || length >= name_size) return false;
	memcpy(name, start, length);
	name[length] = 0;
	if (!colon) return true;
	char *end = nullptr;
	const long value = strtol(colon + 1, &end, 10);
	if (end == colon + 1 || *end || value < 1 || value > 65535) return false;
	*port = static_cast<uint16_t>(value);
	return true;
}

} // namespace

// Loader jobs get their own threads: the web pool's shut-down releases what is left on its slots
// as request records, and a loader job still running then is no such record.
void app_images_attach(WebPool *pool)
{
	VYR_ThreadPoolDestroy(&loader_threads, ui_image_job_release);
	fetch_tls.store(pool ? pool->tls : nullptr);
	ui_fetch = nullptr;
	ui_image_pool = nullptr;
	if (!pool) return;
	loader_threads = VYR_ThreadPoolCreate(kLoaderSlots);
	ui_image_pool = loader_threads;
	ui_fetch = app_image_fetch;
}

int32_t app_image_fetch(const char *host, const char *path, uint32_t timeout_ms, int32_t *status,
                        uint8_t **body, size_t *size)
{
	*status = kWebNoResponse;
	*body = nullptr;
	*size = 0;
	char name[256];
	uint16_t port = 0;
	tarsk_tls_ctx *tls = fetch_tls.load();
	if (!tls || !split_host(host, name, sizeof name, &port)) return -1;
	auto *request = static_cast<WebRequest *>(VYR_Alloc(1, sizeof(WebRequest)));
	web_fill_request(request, tls, "GET", WebHost{name, port}, path, nullptr, nullptr, 0);
	request->timeout = static_cast<int32_t>(timeout_ms);
	web_execute(request);
	*status = request->status;
	const bool answered = request->status != kWebNoResponse;
	if (request->result == 0 && request->response && request->response_length > 0) {
		*size = static_cast<size_t>(request->response_length);
		*body = static_cast<uint8_t *>(VYR_Alloc(1, *size));
		memcpy(*body, request->response, *size);
	}
	std::free(request->response);
	VYR_Free(request);
	return answered ? 0 : -1;
}

void app_image_host(const Settings *settings, char *out, size_t size)
{
	const int32_t port = settings->cdn_port;
	const bool v6 = strchr(settings->cdn_host, ':') != nullptr;
	if (port > 0 && port != 443)
		snprintf(out, size, v6 ? "[%s]:%d" : "%s:%d", settings->cdn_host, port);
	else
		snprintf(out, size, "%s", settings->cdn_host);
}

} // namespace tovrin::app
