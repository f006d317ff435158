// The per-view app-event queues and the message box. The queue itself drops when full; the fill
// count kept beside it lets log lines give way before the queue is full, so that a burst of lines
// cannot crowd out the events the user interface must see (connected, failed, notifications).
#include "main/app.h"

#include <SDL.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tovrin::app
{

// Copies the pointer's bytes out of the event's byte field with memcpy, so the field needs no
// pointer alignment.
char *input_event_pointer(const InputEvent *event)
{
	char *pointer = nullptr;
	std::memcpy(&pointer, event->pointer, sizeof pointer);
	return pointer;
}

void input_event_set_pointer(InputEvent *event, char *pointer)
{
	static_assert(sizeof pointer <= sizeof event->pointer, "pointer fits the event");
	// Zeroes the field first so any bytes beyond a pointer's size hold a defined value.
	std::memset(event->pointer, 0, sizeof event->pointer);
	std::memcpy(event->pointer, &pointer, sizeof pointer);
}

// Returns false, and nothing is queued, for a null context, a view other than 0 or 1, a view
// without a queue, or a full queue. The payload is cut to APP_EVENT_BYTES - 4 because the slot's
// first 4 bytes hold the type. A yielding push is refused once APP_EVENT_RESERVED slots are all
// that remain, leaving them for other events.
static bool push(AppContext *ctx, uint8_t view, uint32_t type, const void *payload, uint32_t size,
                 bool yields)
{
	if (!ctx || view > 1) return false;
	AppView &v = ctx->views[view];
	if (!v.events) return false;
	if (size > APP_EVENT_BYTES - 4) size = APP_EVENT_BYTES - 4;
	if (yields && v.queued.load() + APP_EVENT_RESERVED >= APP_EVENT_SLOTS) return false;
	auto *slot = static_cast<uint8_t *>(VYR_QueueAcquireBuffer(v.events));
	if (!slot) return false;
	std::memcpy(slot, &type, sizeof type);
	if (size) std::memcpy(slot + 4, payload, size);
	// The count rises before the push so that a consumer's pop and release, which lowers it,
	// cannot run before the rise.
	v.queued.fetch_add(1);
	VYR_QueuePush(v.events, 4 + size);
	return true;
}

bool app_event_push(AppContext *ctx, uint8_t view, uint32_t type, const void *payload, uint32_t size)
{
	// Only APP_EVENT_LOG yields, whichever caller pushes it.
	return push(ctx, view, type, payload, size, type == APP_EVENT_LOG);
}

bool app_event_push_word(AppContext *ctx, uint8_t view, uint32_t type, int32_t word)
{
	return push(ctx, view, type, &word, sizeof word, false);
}

bool app_event_push_log(AppContext *ctx, const char *line)
{
	char text[128];
	std::snprintf(text, sizeof text, "%s", line ? line : "");
	// Sends the whole 128-byte buffer, so the line always arrives NUL-terminated and cut to 127
	// characters, and always on view 0.
	return push(ctx, 0, APP_EVENT_LOG, text, sizeof text, true);
}

void app_notify(AppContext *ctx, uint8_t view, int32_t level, uint32_t timeout_ms, const char *title,
                const char *format, ...)
{
	Notification n = {};
	n.level = level;
	n.timeout_ms = timeout_ms;
	std::snprintf(n.title, sizeof n.title, "%s", title ? title : "");
	va_list args;
	va_start(args, format);
	std::vsnprintf(n.text, sizeof n.text, format, args);
	va_end(args);
	// A notification never yields; on a full queue it is dropped silently.
	push(ctx, view, APP_EVENT_NOTIFY, &n, sizeof n, false);
}

// The event points into the queue's buffer and stays valid until app_event_release, which must
// follow each successful pop on the same view, since it lowers the fill count.
const AppEvent *app_event_pop(AppContext *ctx, uint8_t view)
{
	if (!ctx || view > 1 || !ctx->views[view].events) return nullptr;
	void *buffer = nullptr;
	uint32_t size = 0;
	if (!VYR_QueuePop(ctx->views[view].events, 0, &buffer, &size)) return nullptr;
	return static_cast<const AppEvent *>(buffer);
}

void app_event_release(AppContext *ctx, uint8_t view)
{
	AppView &v = ctx->views[view];
	VYR_QueueReleaseBuffer(v.events);
	v.queued.fetch_sub(1);
}

void app_push_user_event(int32_t code, intptr_t data1, intptr_t data2)
{
	SDL_Event event = {};
	event.type = SDL_USEREVENT;
	event.user.code = code;
	event.user.data1 = reinterpret_cast<void *>(data1);
	event.user.data2 = reinterpret_cast<void *>(data2);
	SDL_PushEvent(&event);
}

// Prints to standard output instead of opening a window; text longer than 4999 characters is cut.
void main_message_box(const char *title, const char *format, ...)
{
	char text[5000];
	va_list args;
	va_start(args, format);
	std::vsnprintf(text, sizeof text, format, args);
	va_end(args);
	std::printf("\n[%s]\n--------------------\n%s\n\n", title, text);
	std::fflush(stdout);
}

} // namespace tovrin::app
