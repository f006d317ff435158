// Our own input feeding: the view record's mouse, keys, text and gamepad navigation go into Dear
// ImGui's IO once per frame (no SDL backend: the render thread only sees the view's app events).
#include "ui/ui.h"

#include "vyr/thread.h"

#include <cstdlib>
#include <cstring>

namespace tovrin::app
{

// Dear ImGui 1.86 reads the menu-layer and tab keys from the keyboard itself, so the view's two
// inputs for them have no slot.
const int32_t ui_nav_imgui_map[UI_NAV_COUNT] = {
        ImGuiNavInput_Activate,
        ImGuiNavInput_Cancel,
        ImGuiNavInput_Input,
        ImGuiNavInput_Menu,
        ImGuiNavInput_DpadLeft,
        ImGuiNavInput_DpadRight,
        ImGuiNavInput_DpadUp,
        ImGuiNavInput_DpadDown,
        ImGuiNavInput_LStickLeft,
        ImGuiNavInput_LStickRight,
        ImGuiNavInput_LStickUp,
        ImGuiNavInput_LStickDown,
        ImGuiNavInput_FocusPrev,
        ImGuiNavInput_FocusNext,
        ImGuiNavInput_TweakSlow,
        ImGuiNavInput_TweakFast,
        -1,
        -1,
        ImGuiNavInput_KeyLeft_,
        ImGuiNavInput_KeyRight_,
        ImGuiNavInput_KeyUp_,
        ImGuiNavInput_KeyDown_,
};

namespace
{

// The direction a held left stick points at (a d-pad input), or -1 inside the dead zone.
int32_t stick_direction(const UiView *view)
{
	const int32_t x = view->left_x, y = view->left_y;
	if (abs(x) <= UI_STICK_DEAD_ZONE && abs(y) <= UI_STICK_DEAD_ZONE) return -1;
	if (abs(x) >= abs(y)) return x < 0 ? UI_NAV_DPAD_LEFT : UI_NAV_DPAD_RIGHT;
	return y < 0 ? UI_NAV_DPAD_UP : UI_NAV_DPAD_DOWN;
}

bool direction_button_held(const UiView *view)
{
	for (int32_t i = UI_NAV_DPAD_LEFT; i <= UI_NAV_DPAD_DOWN; i++)
		if (view->nav[i] > 0.0f) return true;
	return false;
}

// A held stick direction becomes single presses: one at once, the next 400 ms later, then one
// every 50 ms. Returns the direction to press this frame, or -1.
int32_t stick_repeat(UiView *view, uint64_t now)
{
	const int32_t direction = stick_direction(view);
	if (direction < 0) {
		if (!direction_button_held(view)) view->repeat_dir = -1;
		return -1;
	}
	if (direction != view->repeat_dir) {
		view->repeat_dir = direction;
		view->repeat_at = now;
		view->repeat_count = 0;
		return direction;
	}
	const float wait = view->repeat_count == 0 ? UI_NAV_REPEAT_FIRST_MS : UI_NAV_REPEAT_MS;
	if (VYR_TimeDiff(view->repeat_at, now) < wait) return -1;
	view->repeat_at = now;
	view->repeat_count++;
	return direction;
}

} // namespace

void ui_feed_input(UiView *view, uint64_t now)
{
	ImGuiIO &io = ImGui::GetIO();
	const float scale = view->scale > 0.0f ? view->scale : 1.0f;
	io.DisplaySize = ImVec2(view->window_w * scale, view->window_h * scale);
	io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
	if (view->last_frame != 0) {
		// Two frames in the same microsecond still move time forward.
		const float seconds = VYR_TimeDiff(view->last_frame, now) / 1000.0f;
		io.DeltaTime = seconds > 0.0f ? seconds : 1.0f / 10000.0f;
	}
	view->last_frame = now;

	io.MousePos = ImVec2(view->mouse_x * scale, view->mouse_y * scale);
	for (int32_t i = 0; i < 5; i++)
		io.MouseDown[i] = view->mouse_down[i];
	io.MouseWheel = view->wheel_y;
	io.MouseWheelH = view->wheel_x;
	static_assert(sizeof(view->keys) <= sizeof(io.KeysDown) / sizeof(io.KeysDown[0]), "key states");
	for (size_t i = 0; i < sizeof(view->keys); i++)
		io.KeysDown[i] = view->keys[i] != 0;
	io.KeyCtrl = view->key_ctrl;
	io.KeyShift = view->key_shift;
	io.KeyAlt = view->key_alt;
	io.KeySuper = view->key_super;
	view->chars[sizeof(view->chars) - 1] = 0;
	if (view->chars[0]) io.AddInputCharactersUTF8(view->chars);

	memset(io.NavInputs, 0, sizeof(io.NavInputs));
	if (!view->nav_enabled) return;
	for (int32_t i = 0; i < UI_NAV_COUNT; i++)
		if (ui_nav_imgui_map[i] >= 0) io.NavInputs[ui_nav_imgui_map[i]] = view->nav[i];
	if (abs(view->right_y) > UI_STICK_DEAD_ZONE) view->pending_scroll = view->right_y / 32767.0f * 50.0f;
	const int32_t press = stick_repeat(view, now);
	if (press >= 0) io.NavInputs[ui_nav_imgui_map[press]] = 1.0f;
}

void ui_clear_frame_input(UiView *view)
{
	view->wheel_x = 0.0f;
	view->wheel_y = 0.0f;
	view->chars[0] = 0;
	view->pending_scroll = 0.0f;
	memset(view->nav, 0, sizeof(view->nav));
}

} // namespace tovrin::app
