// Notices (the banner every screen reports through, and the notices built from the service's
// error-code and downtime documents) and the Console page that shows the application's log lines.
//
// Threads: the render thread only, under the UI lock; other threads reach the user through app
// events.
#pragma once

#include "ui/ui.h"

#include <vyr/json.h>

#include <cstddef>
#include <cstdint>

namespace tovrin::app
{

// ---- notices --------------------------------------------------------------------------------------

// Where a notice's "Read More" leads; it must live as long as the notice can be clicked (the root
// keeps one).
struct UiErrorContext {
	char url[1024];
};

// The support site's article shown when the code document has nothing for a code.
constexpr const char *UI_SUPPORT_ARTICLE = "https://support.tovrin.net/hc/articles/connection-problems";
constexpr double UI_ERROR_NOTICE_MS = 10000.0;
constexpr double UI_DOWNTIME_NOTICE_MS = 2147483647.0;
// A "link" chain longer than this is the document's fault; the lookup stops there.
constexpr int32_t UI_ERROR_LINK_LIMIT = 16;

// Draws the shared notice when one is live (after the pages and the modal).
void ui_notice_banner(UiShared *shared);
// Raises a notice for a status code from the code document (null or not an object: none).
void ui_error_notice(UiErrorContext *context, UiShared *shared, const VYR_JSON *codes, int32_t code,
                     const char *default_message, const char *title);
// Raises the downtime notice for a notification object whose "display" is true. False when it
// has no "message" (nothing is raised).
bool ui_downtime_notice(UiErrorContext *context, UiShared *shared, const VYR_JSON *notification);
// The notice for a guest whose connection failed (negative codes other than -13014).
void ui_guest_failure(UiErrorContext *context, UiShared *shared, const VYR_JSON *codes, const char *name,
                      uint32_t id, int32_t code);

// ---- console --------------------------------------------------------------------------------------

constexpr uint32_t UI_CONSOLE_LINES = 1024;
constexpr size_t UI_CONSOLE_LINE_BYTES = 128;
// The copied text: every line with its newline, bounded (text that would not fit is left out).
constexpr size_t UI_CONSOLE_COPY_BYTES = 132097;

struct UiConsole {
	char lines[UI_CONSOLE_LINES][UI_CONSOLE_LINE_BYTES];
	uint32_t index; // the oldest line, where the next one goes
	bool new_line;
	bool scroll_to_bottom;
};

void ui_console_clear(UiConsole *console);
void ui_console_add(UiConsole *console, const char *line);
// Joins the lines, oldest first, each followed by "\n", into out (size bytes with its NUL). Lines
// that would not fit whole are left out. Returns the length.
size_t ui_console_join(const UiConsole *console, char *out, size_t size);
// The toolbar: the scroll switch and "Copy to Clipboard".
void ui_console_toolbar(UiConsole *console, UiShared *shared);
// The list, in a child frame filling the rest of the page.
void ui_console_list(UiConsole *console);

// ---- welcome tour -----------------------------------------------------------------------------------

constexpr int32_t UI_TOUR_SLIDES = 5;

struct UiTourSlide {
	const unsigned char *image; // a stored 600 x 600 PNG
	const unsigned int *image_size;
	const char *title;
	const char *headline;
	const char *line1, *line2;
	const char *button;
	int32_t dot_index, dot_count;
	int32_t next; // -1: the tour ends
};

extern const UiTourSlide ui_tour_slides[UI_TOUR_SLIDES];
// The slide on show; -1 while no tour runs. Process-wide: one tour at a time.
extern int32_t ui_tour_position;

struct UiSession;
// The modal's content while the tour runs; closes the modal once the position is -1.
void ui_tour(UiSession *session, void *argument, UiShared *shared);

} // namespace tovrin::app
