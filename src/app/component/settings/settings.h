// The body of the Settings page: client, network, staff, hotkey and gamepad sub-pages. Settings
// are edited on a copy of the record and handed back through the apply-and-save action; hotkeys
// and gamepad mappings are saved at once through their own actions.
//
// Threads: render thread only, under the global UI lock.
#pragma once

#include "main/app.h"
#include "main/config.h"
#include "main/session.h"
#include "ui/ui.h"
#include "window/hotkey.h"

#include <cstdint>

namespace tovrin::app
{

// Kept by the root; cleared when the login mode is entered.
struct SettingsState {
	bool restart_needed;
	bool hotkey_capturing[kHotkeyCount];
	int32_t remap_kind; // 0 none, 1 button, 2 axis
	int32_t remap_target;
	char port_text[16]; // the client port field as typed
	bool port_text_set;
};

// The game controllers as the Gamepad sub-page sees them: how many there are and the first one's
// name and unmapped states (the view's states are the mapped ones).
struct SettingsGamepad {
	int32_t controllers; // at most 4
	char name[128];
	uint8_t raw_buttons[kRemapButtons];
	int16_t raw_axes[kRemapAxes];
};

constexpr int32_t SETTINGS_REMAP_NONE = 0;
constexpr int32_t SETTINGS_REMAP_BUTTON = 1;
constexpr int32_t SETTINGS_REMAP_AXIS = 2;
// A raw axis must pass this to be captured; the page shows it as moved beyond the dead zone.
constexpr int32_t SETTINGS_AXIS_CAPTURE = 20000;
constexpr int32_t SETTINGS_AXIS_SHOWN = 8000;

// What the pages read and where their requests go. Any pointer may be null where the page that
// needs it is not shown.
struct SettingsContext {
	const Settings *settings; // the record the pages copy each frame
	Hotkey *hotkeys;          // kHotkeyCount records
	ViewState *view_state;    // captured key, gamepad state
	VYR_JSON *gpmap;          // the application's gamepad map, edited in place
	const char *overrides;    // the configuration overrides in force
	const char *data_dir;
	bool staff;
	int32_t current_client_port;    // the SDK's client port in use
	const SettingsGamepad *gamepad; // null: no controller
	ActionFunc action;
	const ViewHandle *view;
};

void ui_settings_body(SettingsState *state, const SettingsContext *context, float width);
void ui_section_title(bool show_overrides, bool restart_needed, const char *overrides, const char *title,
                      const SettingsContext *context);
void ui_hotkey_row(SettingsState *state, const SettingsContext *context, const char *caption,
                   const char *description, float column_width, int32_t hotkey);
void ui_settings_footer(const char *data_dir);
// One row of the Gamepad sub-page; true when the mapping changed (an unmap or a reverse switch).
bool ui_gamepad_button_row(SettingsState *state, const SettingsContext *context, GamepadRemap *mapping,
                           const char *label, int32_t button);
bool ui_gamepad_axis_row(SettingsState *state, const SettingsContext *context, GamepadRemap *mapping,
                         const char *label, int32_t axis);
// Sets the controller's entry in the lent gamepad map, clears the view's gamepad states and asks
// the application to take and write the map.
void ui_save_gamepad_mapping(VYR_JSON *gpmap, const char *name, const GamepadRemap *mapping,
                             const SettingsContext *context);

} // namespace tovrin::app
