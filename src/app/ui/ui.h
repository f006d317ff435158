// The application's layer over Dear ImGui: the scale rule, the palette, the font slots, the
// navigation words, the shared notice record, the widgets every screen draws with, the image
// sources, and the UI frame that the render thread runs.
//
// Threads: everything here runs on a view's render thread under the global UI lock (ui_lock).
// Only one UI frame runs at a time, so the frame's publication (scale, fonts, words, shared
// record, view) lives in process-wide variables that the widgets read.
#pragma once

#include "graphics/graphics.h"

#include <imgui.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tovrin::app
{

// ------------------------------------------------------------------------------------------------
// Global UI lock: taken by the UI frame and by font rebuilds.

void ui_lock(void);
void ui_unlock(void);

struct UiLockGuard {
	UiLockGuard() { ui_lock(); }
	~UiLockGuard() { ui_unlock(); }
	UiLockGuard(const UiLockGuard &) = delete;
	UiLockGuard &operator=(const UiLockGuard &) = delete;
};

// ------------------------------------------------------------------------------------------------
// Scale: every size of N pixels is roundf(ui_scale * N).

extern float ui_scale;
inline float ui_px(float n)
{
	return roundf(ui_scale * n);
}
inline ImVec2 ui_px2(float x, float y)
{
	return ImVec2(ui_px(x), ui_px(y));
}
// A border of 1 px that never vanishes.
inline float ui_border(void)
{
	return fmaxf(1.0f, roundf(ui_scale));
}

// ------------------------------------------------------------------------------------------------
// Palette, in Dear ImGui's packed 0xAABBGGRR order.

namespace colour
{
constexpr ImU32 white = 0xfffcfaf9;
constexpr ImU32 blue = 0xffffab25;
constexpr ImU32 blue_hover = 0xffffba4d;
constexpr ImU32 blue_active = 0xffd08d20;
constexpr ImU32 grey_text = 0xff7e7d7d;
constexpr ImU32 grey_face = 0xff5e5a5a;
constexpr ImU32 white15 = 0x26fcfaf9;
constexpr ImU32 white30 = 0x4dfcfaf9;
constexpr ImU32 white45 = 0x73fcfaf9;
constexpr ImU32 white65 = 0xa6fcfaf9;
constexpr ImU32 panel = 0xff1a1818;
constexpr ImU32 field = 0xff242221;
constexpr ImU32 header = 0xff2a2929;
constexpr ImU32 line = 0xff3a3838;
constexpr ImU32 hover = 0xff3b3a38;
constexpr ImU32 pressed = 0xff2e2c2c;
constexpr ImU32 modal = 0xff2e2b2b;
constexpr ImU32 red = 0xff313dee;
constexpr ImU32 label = 0xffb0a7a4;
constexpr ImU32 secondary = 0xffb7b4b4;
constexpr ImU32 green = 0xff48bf7b;
constexpr ImU32 transparent = 0x00000000;
} // namespace colour

// ------------------------------------------------------------------------------------------------
// Fonts: fifteen slots, in this order.

enum UiFont : int32_t {
	UI_FONT_ICON_12 = 0,
	UI_FONT_ICON_16,
	UI_FONT_ICON_20,
	UI_FONT_ICON_24,
	UI_FONT_ICON_32,
	UI_FONT_REGULAR_16,
	UI_FONT_REGULAR_20,
	UI_FONT_REGULAR_24,
	UI_FONT_REGULAR_28,
	UI_FONT_BOLD_16,
	UI_FONT_BOLD_20,
	UI_FONT_BOLD_24,
	UI_FONT_LIGHT_68,
	UI_FONT_REGULAR_18_ICONS,
	UI_FONT_MONO_16,
	UI_FONT_COUNT
};

struct UiFonts {
	ImFont *slot[UI_FONT_COUNT];
	float scale; // the scale the atlas was built at; 0 before the first build
};

// Scale changes smaller than this keep the fonts.
constexpr float UI_FONT_REBUILD_DELTA = 0.01f;
// True when fonts built at `built` must be rebuilt for `scale`.
bool ui_fonts_stale(const UiFonts *fonts, float scale);
// Clears the atlas, adds the fifteen slots at the scale and builds it (RGBA). False when a face
// could not be added or the atlas could not be built.
bool ui_fonts_build(ImFontAtlas *atlas, float scale, UiFonts *fonts);

// Icon glyphs (their UTF-8 bytes), by code point.
constexpr uint32_t UI_ICON_FIRST = 0xEA02;
constexpr uint32_t UI_ICON_LAST = 0xEA5D;
#define UI_ICON_LOCK "\xee\xa8\x82"
#define UI_ICON_COMPUTER "\xee\xa8\x83"
#define UI_ICON_HELP "\xee\xa8\x84"
#define UI_ICON_LAW "\xee\xa8\x85"
#define UI_ICON_SETTINGS "\xee\xa8\x87"
#define UI_ICON_LUMARA "\xee\xa8\x89"
#define UI_ICON_LEAVE "\xee\xa8\x8a"
#define UI_ICON_WARNING "\xee\xa8\x8c"
#define UI_ICON_BAN "\xee\xa8\x8d"
#define UI_ICON_INFO "\xee\xa8\x8e"
#define UI_ICON_APP "\xee\xa8\x92"
#define UI_ICON_HIDE "\xee\xa8\x93"
#define UI_ICON_CHAT "\xee\xa8\x94"
#define UI_ICON_GAMEPAD "\xee\xa8\x96"
#define UI_ICON_CHECK "\xee\xa8\x97"
#define UI_ICON_CLOSE "\xee\xa8\x98"
#define UI_ICON_SEAT "\xee\xa8\x9a"
#define UI_ICON_MENU "\xee\xa8\x9b"
#define UI_ICON_USERS "\xee\xa8\x9d"
#define UI_ICON_OWNER "\xee\xa8\xa1"
#define UI_ICON_OFFLINE "\xee\xa8\xa3"
#define UI_ICON_PRIVACY "\xee\xa8\xaa"
#define UI_ICON_WIFI "\xee\xa9\x87"
#define UI_ICON_SOUND_ON "\xee\xa9\x88"
#define UI_ICON_SOUND_OFF "\xee\xa9\x89"
#define UI_ICON_DASHBOARD "\xee\xa9\x8e"

// ------------------------------------------------------------------------------------------------
// Navigation words

constexpr uint32_t UI_MODE_LOGIN = 0x01000000;
constexpr uint32_t UI_MODE_MENU = 0x02000000;
constexpr uint32_t UI_MODE_SESSION = 0x04000000; // or-ed in while a client session runs
constexpr uint32_t UI_PAGE_COMPUTERS = 0x10000000;
constexpr uint32_t UI_PAGE_LUMARA = 0x20000000;
constexpr uint32_t UI_PAGE_SETTINGS = 0x40000000;
constexpr uint32_t UI_PAGE_CONSOLE = 0x80000000;
constexpr uint32_t UI_SETTINGS_CLIENT = 0x01;
constexpr uint32_t UI_SETTINGS_NETWORK = 0x08;
constexpr uint32_t UI_SETTINGS_STAFF = 0x10;
constexpr uint32_t UI_SETTINGS_HOTKEYS = 0x20;
constexpr uint32_t UI_SETTINGS_GAMEPAD = 0x40;
constexpr uint32_t UI_SETTINGS_ACCOUNT_WEB = 0x80; // a link, never stored

struct UiNav {
	uint32_t page;
	uint32_t mode;
};

// The frame's words (published); pages change them to navigate.
extern UiNav ui_nav;
extern UiNav ui_nav_previous;
// A page is shown in menu mode when the page word has its bit (a settings sub-page: both bits).
bool ui_nav_shows(const UiNav *nav, uint32_t page);

// ------------------------------------------------------------------------------------------------
// Shared notice-and-modal record, one per UI root.

enum UiNoticeKind : int32_t {
	UI_NOTICE_NONE = 0,
	UI_NOTICE_SUCCESS = 1,
	UI_NOTICE_INFO = 2,
	UI_NOTICE_WARNING = 3,
	UI_NOTICE_ERROR = 4
};

struct UiSession;
struct UiShared;
using UiNoticeAction = void (*)(void *argument);
using UiModalDraw = void (*)(UiSession *session, void *argument, UiShared *shared);

struct UiShared {
	uint64_t shown_at; // ms
	double duration_ms;
	int32_t kind;
	char action_label[32];
	char message[512];
	char title[128];
	UiNoticeAction action;
	void *action_arg;
	int32_t alpha;
	bool modal_open;
	float modal_width, modal_height;
	UiModalDraw modal_draw;
	void *modal_arg;
	float edit_menu_offset[2];
};

// The frame's shared record (published), or null outside a frame.
extern UiShared *ui_shared;

// Raises a notice (bounded copies; null texts are empty). now_ms is the VYR_Timestamp in ms.
void ui_notice(UiShared *shared, int32_t kind, double duration_ms, int32_t alpha, const char *title,
               const char *message, const char *action_label, UiNoticeAction action, void *action_arg);

// ------------------------------------------------------------------------------------------------
// The view record as the UI reads it: input for the frame, scale and size, and the platform
// services. The render thread fills it from the view's app events.

// Navigation inputs of the view, by meaning. Dear ImGui 1.86 has 20 of its own: the menu-layer
// and tab keys below have no slot there (it reads Alt and Tab from the keyboard itself), so they
// are not passed on.
enum UiNavInput : int32_t {
	UI_NAV_ACTIVATE = 0,
	UI_NAV_CANCEL,
	UI_NAV_INPUT,
	UI_NAV_MENU,
	UI_NAV_DPAD_LEFT,
	UI_NAV_DPAD_RIGHT,
	UI_NAV_DPAD_UP,
	UI_NAV_DPAD_DOWN,
	UI_NAV_LSTICK_LEFT,
	UI_NAV_LSTICK_RIGHT,
	UI_NAV_LSTICK_UP,
	UI_NAV_LSTICK_DOWN,
	UI_NAV_FOCUS_PREV,
	UI_NAV_FOCUS_NEXT,
	UI_NAV_TWEAK_SLOW,
	UI_NAV_TWEAK_FAST,
	UI_NAV_KEY_MENU,
	UI_NAV_KEY_TAB,
	UI_NAV_KEY_LEFT,
	UI_NAV_KEY_RIGHT,
	UI_NAV_KEY_UP,
	UI_NAV_KEY_DOWN,
	UI_NAV_COUNT
};
static_assert(UI_NAV_COUNT == 22, "the view carries 22 navigation inputs");

// Dear ImGui's slot for each of the view's navigation inputs, or -1 when it has none.
extern const int32_t ui_nav_imgui_map[UI_NAV_COUNT];

constexpr int32_t UI_STICK_DEAD_ZONE = 8000;
constexpr float UI_NAV_REPEAT_FIRST_MS = 400.0f;
constexpr float UI_NAV_REPEAT_MS = 50.0f;

struct UiView {
	// Metrics
	float scale;              // ui_scale: the view's pixel scale
	float window_w, window_h; // window size (the display is window × scale)
	// Input for the frame
	float mouse_x, mouse_y; // window coordinates
	bool mouse_down[5];
	float wheel_x, wheel_y;
	uint8_t keys[512]; // by SDL scancode
	bool key_ctrl, key_shift, key_alt, key_super;
	char chars[512];  // typed UTF-8 text
	bool nav_enabled; // gamepad navigation switch
	float nav[UI_NAV_COUNT];
	int16_t left_x, left_y; // left stick
	int16_t right_y;        // right stick, vertical
	float pending_scroll;   // for ui_apply_scroll
	bool back;              // the back key was released
	bool redraw;            // report a change on the next frame that asks
	// Left-stick repetition
	int32_t repeat_dir; // UI_NAV_DPAD_* being repeated, or -1
	uint64_t repeat_at; // when the last press was made
	int32_t repeat_count;
	uint64_t last_frame; // VYR_Timestamp of the previous frame, 0 before the first
	// Platform services (any may be null)
	void *opaque;
	void (*open_url)(void *opaque, const char *url);
	void (*describe_hotkey)(void *opaque, int32_t hotkey, char *out, size_t size);
	char *(*get_clipboard)(void *opaque); // a VYR_Alloc'd copy, or null
	void (*set_clipboard)(void *opaque, const char *text);
	// Images
	ImageCache *images;
	const char *cdn_host; // host[:port] of the avatar CDN, https
};

// The frame's view (published), or null outside a frame.
extern UiView *ui_view;

// ------------------------------------------------------------------------------------------------
// The Dear ImGui context of a view

// A new context with keyboard and gamepad navigation on, the SDL scancode key map and the
// clipboard hooks (which read the published view). Call under the UI lock.
ImGuiContext *ui_context_create(void);
void ui_context_destroy(ImGuiContext **context);

// Feeds the view's input into the current context's IO for one frame (display size, delta time,
// mouse, keys, modifiers, characters, navigation inputs with the left-stick repetition and the
// right-stick scroll). now is a VYR_Timestamp.
void ui_feed_input(UiView *view, uint64_t now);
// Clears the per-frame inputs of the view after a frame.
void ui_clear_frame_input(UiView *view);

// The copy of the previous frame's draw data that a frame compares with (see ui_frame_run).
struct UiDrawCopy;
UiDrawCopy *ui_draw_copy_create(void);
void ui_draw_copy_destroy(UiDrawCopy **copy);
// Compares the draw data with the kept copy and keeps the new one; true when anything differs.
bool ui_draw_copy_update(UiDrawCopy *copy, const ImDrawData *draw_data);

// One UI frame of a view around a root-window function: takes the UI lock, makes the context
// current, feeds the view's input, publishes (scale, fonts, words, shared record, view), runs
// root(argument) between NewFrame and Render, compares the draw data, clears the frame's input,
// withdraws and unlocks. `nav` goes in and comes back as the frame left it. When changed is given
// it receives whether the draw data differs (or the view asked for a redraw) and the redraw mark is
// cleared; without it the mark is set. Returns root's result.
using UiRootFunc = bool (*)(void *argument);
bool ui_frame_run(UiView *view, ImGuiContext *context, const UiFonts *fonts, UiNav *nav, UiNav *previous,
                  UiShared *shared, UiDrawCopy *copy, UiRootFunc root, void *argument, bool *changed);

// Publication of a frame: ui_scale, fonts, words, shared record, view.
void ui_publish(UiView *view, const UiFonts *fonts, UiNav nav, UiNav previous, UiShared *shared);
// Withdraws it and gives back the words as the frame left them.
UiNav ui_withdraw(void);
// The published font of a slot (null outside a frame).
ImFont *ui_font(UiFont slot);

// ------------------------------------------------------------------------------------------------
// Labels

// Copies outside text (names from the service, host names) so that Dear ImGui shows all of it and
// takes no part of it for an id: a zero-width space (U+200B, in the text faces) goes between two
// '#' in a row, so "##" shows as written and never starts a hidden id. Cut to the buffer on a
// whole character. Returns out.
const char *ui_escape_label(const char *text, char *out, size_t size);

// ------------------------------------------------------------------------------------------------
// Widgets (each restores every style value, colour, font and id it pushes)

struct UiMenuItem {
	UiFont font;
	ImTextureID texture; // avatar before the label, or null
	const char *icon;    // UTF-8 glyph, or null
	const char *label;
	int32_t id; // 0: a static line
	ImU32 colour;
	bool close_on_choose;
};

struct UiOption {
	char label[64];
	int32_t value;
};

struct UiUser {
	uint32_t id;
	const char *name;
};

enum UiButtonStyle : int32_t { UI_BUTTON_OUTLINE = 0, UI_BUTTON_PRIMARY = 1, UI_BUTTON_TRANSLUCENT = 2 };

bool ui_button(const char *label, int32_t style, bool disabled, float width);
bool ui_primary_button(const char *label, bool disabled, float width);
bool ui_text_button(const char *label, float padding_x, float padding_y);
bool ui_checkbox(const char *label, bool *value, bool disabled);
// size 1: icon 16, 2: icon 20
bool ui_link(const char *label, ImU32 colour, ImU32 hover_colour, int32_t size);
void ui_tooltip(const char *text, bool force, float x, float y);
int32_t ui_popup_menu(const char *popup_id, const UiMenuItem *items, int32_t count, float width,
                      float list_height, float offset_x, float offset_y, float spacing_y, float padding);
bool ui_text_field(const char *id, const char *caption, const char *hint, char *buffer, size_t size,
                   ImGuiInputTextFlags flags, bool take_focus, bool highlight);
bool ui_side_button(ImU32 colour, const char *tooltip, const char *glyph, bool selected, ImVec2 align);
void ui_settings_tab(const char *label, const char *tooltip, uint32_t page, uint32_t mode, float x_offset);
// Writes the committed text into out (out_size bytes, cut to fit).
bool ui_setting_text(const char *caption, const char *description, const char *current, char *out,
                     size_t out_size, float column_width, bool *changed);
bool ui_setting_choice(const char *caption, const char *description, const UiOption *options, int32_t count,
                       float column_width, int32_t current, int32_t *out, bool *changed);
void ui_user_label(const UiUser *user);
void ui_apply_scroll(void);

// The web host whose "/settings/account" page the "Account (Web)" tab opens.
extern const char *ui_web_host;

// ------------------------------------------------------------------------------------------------
// Image sources (entries live in the published view's image cache)

// The request function loader jobs use: GET host/path with a time-out; fills status and a
// VYR_Alloc'd body. Returns 0 or a transport error (negative).
using UiFetchFunc = int32_t (*)(const char *host, const char *path, uint32_t timeout_ms, int32_t *status,
                                uint8_t **body, size_t *size);
// Set once by the application; tests point it at a loopback server.
extern UiFetchFunc ui_fetch;
// The pool loader jobs run on (set by the application), and the release function the image
// cache detaches jobs with.
extern VYR_ThreadPool *ui_image_pool;
void ui_image_job_release(void *job);

ImTextureID ui_avatar_texture(uint32_t user_id, float size);
ImTextureID ui_url_texture(const char *url);
ImTextureID ui_stored_texture(const uint8_t *bytes, size_t size, int32_t width, int32_t height);
// The stored default avatar (64 × 64 PNG).
const uint8_t *ui_default_avatar(size_t *size);

// Texture ids are the graphics api's texture names.
inline ImTextureID ui_texture_id(GraphicsTexture texture)
{
	return reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(texture));
}

} // namespace tovrin::app

// Rounded variants of Dear ImGui's image widgets.
namespace ImGui
{
void Image(ImTextureID texture, const ImVec2 &size, const ImVec2 &uv0, const ImVec2 &uv1, float rounding,
           const ImVec4 &tint, const ImVec4 &border);
bool ImageButton(ImTextureID texture, const ImVec2 &size, const ImVec2 &uv0, const ImVec2 &uv1,
                 float rounding, int frame_padding, const ImVec4 &background, const ImVec4 &tint);
} // namespace ImGui
