// SDL events into input events, one per window_poll_event call, and what happens between events:
// the touch emulation's queue and long press, the X11 cover, keyboard and mouse grabs and relative
// mouse mode. Main thread only.
#include "window/window.h"

#include "main/log.h"

#include "vyr/memory.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

// posix_spawnp in open_url passes this as the child's environment, so xdg-open runs with the same
// environment variables as this process.
extern char **environ;

namespace tovrin::app
{

// Called from window_poll_event only when both the SDL queue and the touch queue are empty.
void window_cover_service(WindowContext *window);

namespace
{

// Finger travel is in SDL's normalised touch units (0 to 1 across the window) and is summed per
// axis over a gesture. At 0.02, a finger that moves 2% of the window's width or height turns a
// pending tap into a held press.
constexpr float kTouchTravel = 0.02f;
// Time since the gesture's start that must pass before a finger event moves the pointer: the down
// delay applies to a finger down, the motion delay (20) to a finger motion.
constexpr uint32_t kTouchDelayDownMs = 150;
constexpr uint32_t kTouchDelayMotionMs = 20;
// A single finger held still for longer than this becomes a right click in long_press.
constexpr uint32_t kLongPressMs = 800;
// Window units of two-finger vertical travel per wheel step, carried between events in
// scroll_remainder.
constexpr int32_t kScrollStep = 96;
// A device with this vendor and product pair is skipped both when it arrives as a plain joystick
// and when it arrives as a game controller.
constexpr uint16_t kIgnoredVendor = 0x045E, kIgnoredProduct = 0x0867;

// Gives 1 only when the id is the second slot's and not the open main window's. Any unknown id,
// and the id of a closed second window, falls to view 0.
uint8_t view_of(const WindowContext *window, uint32_t window_id)
{
	const WindowSlot &main = window->slots[0];
	const WindowSlot &second = window->slots[1];
	if ((!main.window || window_id != main.id) && second.window && second.id == window_id) return 1;
	return 0;
}

// Sets only the header of a host message; the caller fills the body for the message type.
void host_event(InputEvent *event, uint8_t view, int32_t message)
{
	event->type = INPUT_HOST;
	event->view = view;
	event->msg.type = message;
}

// Appends to the ring buffer that window_poll_event drains. When TOUCH_QUEUE_MAX events are
// waiting, the new one is dropped rather than overwriting an unread one. With head on the last
// slot and one event waiting, the next event goes to slot 0.
void touch_queue(WindowContext *window, const InputEvent &event)
{
	if (window->touch_count >= TOUCH_QUEUE_MAX) return;
	window->touch_queue[(window->touch_head + window->touch_count) % TOUCH_QUEUE_MAX] = event;
	window->touch_count++;
}

// Touch-generated buttons always go to view 0, whatever window the finger touched.
void touch_button(WindowContext *window, int32_t button, bool pressed)
{
	InputEvent event = {};
	host_event(&event, 0, TOVRIN_MSG_MOUSE_BUTTON);
	event.msg.mouseButton.button = button;
	event.msg.mouseButton.pressed = pressed;
	touch_queue(window, event);
}

void touch_three(WindowContext *window)
{
	InputEvent event = {};
	event.type = INPUT_THREE_FINGER;
	touch_queue(window, event);
}

// A press (or release) for the number of fingers: one is the left button, two the right, three
// the three-finger tap.
void touch_press(WindowContext *window, int32_t fingers, bool pressed)
{
	if (fingers == 1)
		touch_button(window, SDL_BUTTON_LEFT, pressed);
	else if (fingers == 2)
		touch_button(window, SDL_BUTTON_RIGHT, pressed);
	else if (fingers == 3)
		touch_three(window);
}

// The main window's size in SDL window coordinates, or 0 by 0 without a main window. A 0 by 0 size
// makes every touch-derived position and scroll amount 0.
void window_size(const WindowContext *window, int32_t *w, int32_t *h)
{
	*w = *h = 0;
	if (window->slots[0].window) SDL_GetWindowSize(window->slots[0].window, w, h);
}

// SDL's count of fingers on the device. Events that reach the queue from elsewhere than SDL's own
// touch drivers (another library, an input bridge) name a device SDL does not know, which it counts
// as none; for such a device the fingers are counted from the events themselves.
int32_t fingers_on(const WindowContext *window, SDL_TouchID device)
{
	for (int i = 0, n = SDL_GetNumTouchDevices(); i < n; i++)
		if (SDL_GetTouchDevice(i) == device) return SDL_GetNumTouchFingers(device);
	return window->touch_down;
}

// touch_mode is 0 with no gesture, 1 with fingers down and nothing sent yet, and 2 once a press
// has been sent and is held as a drag. A down starts a gesture, and motion past kTouchTravel sends
// the press. An up either releases the press or sends a whole tap, then ends the gesture.
void touch_event(WindowContext *window, const SDL_TouchFingerEvent &finger, uint32_t type)
{
	// touch_down backs fingers_on for devices SDL does not list; an up without a matching down
	// never takes it below 0.
	if (type == SDL_FINGERDOWN)
		window->touch_down++;
	else if (type == SDL_FINGERUP && window->touch_down > 0)
		window->touch_down--;
	int32_t width = 0, height = 0;
	window_size(window, &width, &height);
	uint32_t delay = kTouchDelayDownMs;
	// Every new finger restarts the gesture: travel and clock are reset and the finger count is
	// read again. A second finger landing therefore turns a pending one-finger tap into a
	// two-finger one.
	if (type == SDL_FINGERDOWN) {
		window->travel_x = window->travel_y = 0.0f;
		window->touch_start = VYR_Timestamp();
		window->touch_fingers = fingers_on(window, finger.touchId);
		window->touch_mode = 1;
	} else if (type == SDL_FINGERMOTION) {
		window->travel_x += std::fabs(finger.dx);
		window->travel_y += std::fabs(finger.dy);
		// The press is sent once, on the first motion that brings either axis's summed travel to
		// the threshold; later motion only adds travel.
		if (window->touch_mode == 1 &&
		    (window->travel_x >= kTouchTravel || window->travel_y >= kTouchTravel)) {
			touch_press(window, window->touch_fingers, true);
			window->touch_mode = 2;
		}
		// Two fingers scroll: dy is scaled to window height and accumulated. With height 1000 and
		// dy 0.05 per event, each event adds 50, so the second event reaches 100 and gives one
		// step.
		if (fingers_on(window, finger.touchId) == 2) {
			window->scroll_remainder +=
			        static_cast<int32_t>(finger.dy * static_cast<float>(height));
			while (std::abs(window->scroll_remainder) >= kScrollStep) {
				InputEvent wheel = {};
				host_event(&wheel, 0, TOVRIN_MSG_MOUSE_WHEEL);
				// Integer division truncates toward zero: 200 gives step 2 and leaves 8, and -100
				// gives -1 and leaves -4. The carry therefore always stays smaller than one step.
				int32_t step = window->scroll_remainder / kScrollStep;
				wheel.msg.mouseWheel.x = 0;
				wheel.msg.mouseWheel.y = step;
				touch_queue(window, wheel);
				window->scroll_remainder -= step * kScrollStep;
			}
		}
		delay = kTouchDelayMotionMs;
	} else { // finger up
		// Mode 2 releases the held press and mode 1 sends press and release together as a tap.
		// Mode 0, when a long press or an earlier lifted finger has ended the gesture, sends
		// nothing.
		if (window->touch_mode == 2) {
			touch_press(window, window->touch_fingers, false);
		} else if (window->touch_mode == 1) {
			touch_press(window, window->touch_fingers, true);
			touch_press(window, window->touch_fingers, false);
		}
		// The first finger lifted ends the gesture: the others lifting after it would otherwise
		// click again with a finger fewer (a two-finger tap would right-click, then left-click).
		window->touch_mode = 0;
		// Keeps the count falling as fingers lift, so the motion test below no longer sees exactly
		// one finger.
		if (window->touch_fingers > 0) window->touch_fingers--;
		return;
	}
	// Pointer motion comes only from finger id 0, with exactly one finger in the gesture and after
	// the delay. A finger down has just restarted the clock, so in practice motion comes from
	// finger motion events once 20 ms have passed.
	if (finger.fingerId == 0 &&
	    VYR_TimeDiff(window->touch_start, VYR_Timestamp()) > static_cast<float>(delay) &&
	    window->touch_fingers == 1) {
		InputEvent motion = {};
		host_event(&motion, 0, TOVRIN_MSG_MOUSE_MOTION);
		bool relative = SDL_GetRelativeMouseMode();
		motion.msg.mouseMotion.relative = relative;
		// Relative mode sends the finger's movement and absolute mode its position, both scaled by
		// the window size: x 0.5 in a 1280-wide window gives 640.
		float x = relative ? finger.dx : finger.x;
		float y = relative ? finger.dy : finger.y;
		motion.msg.mouseMotion.x = static_cast<int32_t>(x * static_cast<float>(width));
		motion.msg.mouseMotion.y = static_cast<int32_t>(y * static_cast<float>(height));
		touch_queue(window, motion);
	}
}

// Runs while idle. It fires only for one still finger in mode 1 held past kLongPressMs. Setting
// mode 0 makes the later finger up send nothing, so no left click follows the right click.
void long_press(WindowContext *window)
{
	if (window->touch_mode != 1 || window->touch_fingers != 1) return;
	if (VYR_TimeDiff(window->touch_start, VYR_Timestamp()) <= static_cast<float>(kLongPressMs)) return;
	if (window->travel_x >= kTouchTravel || window->travel_y >= kTouchTravel) return;
	touch_button(window, SDL_BUTTON_RIGHT, true);
	touch_button(window, SDL_BUTTON_RIGHT, false);
	window->touch_mode = 0;
}

// Vendor and product are read from the GUID alone, so the device need not be open.
bool ignored_device(SDL_JoystickGUID guid)
{
	uint16_t vendor = 0, product = 0;
	SDL_GetJoystickGUIDInfo(guid, &vendor, &product, nullptr, nullptr);
	return vendor == kIgnoredVendor && product == kIgnoredProduct;
}

// A joystick that SDL does not know as a game controller gets a generated mapping under its own
// GUID and is then opened as a controller, so its input arrives through the controller cases of
// translate. An open failure is reported and the device is left alone.
void joystick_added(int32_t index)
{
	SDL_Joystick *joystick = SDL_JoystickOpen(index);
	if (!joystick) {
		char text[256];
		const char *name = SDL_JoystickNameForIndex(index);
		std::snprintf(text, sizeof text, "Error opening joystick %s: %s", name ? name : "Unnamed",
		              SDL_GetError());
		report("../src/app/window", "window_poll_event", 1441, text, 0, 9);
		return;
	}
	SDL_JoystickGUID guid = SDL_JoystickGetGUID(joystick);
	// Known controllers and the ignored device are handled by SDL_CONTROLLERDEVICEADDED, or not at
	// all; the joystick opened above stays open.
	if (SDL_IsGameController(index) || ignored_device(guid)) return;
	char guid_text[64];
	SDL_JoystickGetGUIDString(guid, guid_text, sizeof guid_text);
	const char *name = SDL_JoystickName(joystick);
	if (!name || !name[0]) name = "Unnamed";
	static const char *const few_axes =
	        "%s,%s,a:b1,b:b2,back:b8,dpdown:h0.4,dpleft:h0.8,dpright:h0.2,dpup:h0.1,guide:b12,"
	        "leftshoulder:b4,leftstick:b10,lefttrigger:b6,leftx:a0,lefty:a1,rightshoulder:b5,rightstick:"
	        "b11,"
	        "righttrigger:b7,rightx:a2,righty:a3,start:b9,x:b0,y:b3,";
	static const char *const many_axes =
	        "%s,%s,a:b1,b:b2,back:b8,dpdown:h0.4,dpleft:h0.8,dpright:h0.2,dpup:h0.1,guide:b12,"
	        "leftshoulder:b4,leftstick:b10,lefttrigger:a3,leftx:a0,lefty:a1,rightshoulder:b5,rightstick:"
	        "b11,"
	        "righttrigger:a4,rightx:a2,righty:a6,start:b9,x:b0,y:b3,";
	char mapping[1024];
	// The two %s take the GUID text and then the name, the order of an SDL mapping line. With
	// fewer than 6 axes the triggers are buttons 6 and 7. Otherwise the triggers are axes 3 and 4,
	// and the right stick is axes 2 and 6.
	std::snprintf(mapping, sizeof mapping, SDL_JoystickNumAxes(joystick) < 6 ? few_axes : many_axes,
	              guid_text, name);
	SDL_GameControllerAddMapping(mapping);
	SDL_GameControllerOpen(index);
}

// Controller events of an instance that is not open or is no longer attached are dropped, leaving
// the event cleared.
bool controller_attached(int32_t instance)
{
	SDL_GameController *controller = SDL_GameControllerFromInstanceID(instance);
	return controller && SDL_GameControllerGetAttached(controller);
}

const char *controller_name(int32_t instance)
{
	SDL_GameController *controller = SDL_GameControllerFromInstanceID(instance);
	return controller ? SDL_GameControllerName(controller) : nullptr;
}

void open_url(char *url)
{
	if (!url) return;
	// No shell: the URL is one argument of xdg-open, whatever characters it holds.
	if (std::strncmp(url, "https://", 8) == 0 || std::strncmp(url, "http://", 7) == 0) {
		char program[] = "xdg-open";
		char *argv[] = {program, url, nullptr};
		pid_t pid = 0;
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		// The child's error output goes to /dev/null, so xdg-open's messages do not mix into this
		// process's output.
		posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
		if (posix_spawnp(&pid, program, &actions, nullptr, argv, environ) == 0) {
			// Reaped without waiting: xdg-open hands the URL to the browser and returns quickly.
			waitpid(pid, nullptr, WNOHANG);
		}
		posix_spawn_file_actions_destroy(&actions);
	}
	VYR_Free(url);
}

// The USER_OPEN_URL and USER_CLIPBOARD codes carry a heap string in data1, and it is freed here.
// Only the restart and second-screen codes produce an event; the others act directly and leave the
// event cleared.
void user_event(WindowContext *window, const SDL_UserEvent &user, InputEvent *event)
{
	intptr_t data1 = reinterpret_cast<intptr_t>(user.data1);
	intptr_t data2 = reinterpret_cast<intptr_t>(user.data2);
	switch (user.code) {
	case USER_FULLSCREEN: {
		// data2 of 1 selects the second window and any other value the main one; a nonzero data1
		// turns fullscreen on.
		SDL_Window *target = window->slots[data2 == 1 ? 1 : 0].window;
		if (target) window_set_fullscreen(target, data1 != 0);
		break;
	}
	case USER_SCREENSAVER:
		if (data1)
			SDL_EnableScreenSaver();
		else
			SDL_DisableScreenSaver();
		break;
	case USER_RESTART:
		event->type = INPUT_RESTART;
		break;
	case USER_SECOND_SCREEN:
		event->type = INPUT_SECOND_SCREEN;
		event->view = 1;
		// data1 is reduced to 0 or 1 for the event's value.
		event->value = data1 ? 1 : 0;
		break;
	case USER_TEXT_INPUT:
		if (data1)
			SDL_StartTextInput();
		else
			SDL_StopTextInput();
		break;
	case USER_OPEN_URL:
		open_url(static_cast<char *>(user.data1));
		break;
	case USER_CLIPBOARD:
		if (user.data1) {
			SDL_SetClipboardText(static_cast<char *>(user.data1));
			VYR_Free(user.data1);
		}
		break;
	default:
		break;
	}
}

// Keys, clicks, resizes and controller input count as activity; pointer motion, wheel and text do
// not.
void touch_activity(WindowContext *window, uint8_t view)
{
	window->slots[view].activity = VYR_Timestamp();
}

// Fills the event from one SDL event. Cases that set nothing leave it as window_poll_event cleared
// it, and that call still returns true.
void translate(WindowContext *window, const SDL_Event &sdl, InputEvent *event)
{
	switch (sdl.type) {
	case SDL_QUIT:
		event->type = INPUT_CLOSE;
		break;
	case SDL_APP_TERMINATING:
		event->type = INPUT_QUIT_NOW;
		break;
	case SDL_WINDOWEVENT: {
		uint8_t view = view_of(window, sdl.window.windowID);
		if (sdl.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
			window->slots[view].resized = 1;
			touch_activity(window, view);
		} else if (sdl.window.event == SDL_WINDOWEVENT_CLOSE) {
			event->view = view;
			if (view == 0) {
				event->type = INPUT_CLOSE;
			} else {
				event->type = INPUT_SECOND_SCREEN;
				event->value = 0;
			}
		}
		break;
	}
	case SDL_KEYDOWN:
	case SDL_KEYUP: {
		uint8_t view = view_of(window, sdl.key.windowID);
		touch_activity(window, view);
		int32_t scancode = sdl.key.keysym.scancode;
		int32_t mod = sdl.key.keysym.mod;
		// Only the release of the back key becomes INPUT_BACK; its press passes on as an ordinary
		// key.
		if (sdl.type == SDL_KEYUP && scancode == SDL_SCANCODE_AC_BACK) {
			event->type = INPUT_BACK;
			event->view = view;
			break;
		}
		// Only a key down carrying a modifier from kModAny is looked up. A matched hotkey's key
		// down never reaches the host, while its key up still does.
		if (sdl.type == SDL_KEYDOWN && (mod & kModAny)) {
			int32_t hotkey = hotkey_match(&window->hotkeys, scancode, mod);
			if (hotkey > 0) {
				event->type = INPUT_HOTKEY;
				event->view = view;
				event->value = hotkey;
				break;
			}
		}
		host_event(event, view, TOVRIN_MSG_KEYBOARD);
		event->msg.keyboard.code = scancode;
		event->msg.keyboard.mod = static_cast<uint16_t>(mod);
		event->msg.keyboard.pressed = sdl.type == SDL_KEYDOWN;
		break;
	}
	case SDL_TEXTINPUT:
		event->type = INPUT_TEXT;
		event->view = view_of(window, sdl.text.windowID);
		// snprintf cuts overlong text to the buffer and always terminates it.
		std::snprintf(event->text, sizeof event->text, "%s", sdl.text.text);
		break;
	case SDL_MOUSEMOTION: {
		uint8_t view = view_of(window, sdl.motion.windowID);
		host_event(event, view, TOVRIN_MSG_MOUSE_MOTION);
		bool relative = SDL_GetRelativeMouseMode();
		event->msg.mouseMotion.relative = relative;
		event->msg.mouseMotion.x = relative ? sdl.motion.xrel : sdl.motion.x;
		event->msg.mouseMotion.y = relative ? sdl.motion.yrel : sdl.motion.y;
		event->msg.mouseMotion.stream = view;
		break;
	}
	case SDL_MOUSEBUTTONDOWN:
	case SDL_MOUSEBUTTONUP: {
		uint8_t view = view_of(window, sdl.button.windowID);
		touch_activity(window, view);
		host_event(event, view, TOVRIN_MSG_MOUSE_BUTTON);
		event->msg.mouseButton.button = sdl.button.button;
		event->msg.mouseButton.pressed = sdl.type == SDL_MOUSEBUTTONDOWN;
		break;
	}
	case SDL_MOUSEWHEEL:
		host_event(event, view_of(window, sdl.wheel.windowID), TOVRIN_MSG_MOUSE_WHEEL);
		// One wheel notch becomes 120.
		event->msg.mouseWheel.x = sdl.wheel.x * 120;
		event->msg.mouseWheel.y = sdl.wheel.y * 120;
		break;
	case SDL_JOYDEVICEADDED:
		// For device events SDL gives the device index here, not an instance id.
		joystick_added(sdl.jdevice.which);
		break;
	case SDL_JOYDEVICEREMOVED: {
		// On removal, which is the instance id.
		SDL_Joystick *joystick = SDL_JoystickFromInstanceID(sdl.jdevice.which);
		if (joystick) SDL_JoystickClose(joystick);
		break;
	}
	case SDL_CONTROLLERAXISMOTION: {
		int32_t instance = sdl.caxis.which;
		if (!controller_attached(instance)) break;
		touch_activity(window, 0);
		touch_activity(window, 1);
		// The remap is computed from the gamepad map the first time an instance is seen after a
		// change. The pointer is read before the next gpmap_state_entry call.
		const GamepadRemap *remap =
		        gpmap_state_entry(&window->gamepad, instance, controller_name(instance));
		host_event(event, 0, TOVRIN_MSG_GAMEPAD_AXIS);
		int16_t value = sdl.caxis.value;
		// word1 keeps SDL's raw axis, while the message carries the axis after remapping and the
		// value after any reversal.
		event->word1 = sdl.caxis.axis;
		event->msg.gamepadAxis.axis = gpmap_axis(remap, sdl.caxis.axis, sdl.caxis.value, &value);
		event->msg.gamepadAxis.id = instance;
		event->msg.gamepadAxis.value = value;
		break;
	}
	case SDL_CONTROLLERBUTTONDOWN:
	case SDL_CONTROLLERBUTTONUP: {
		int32_t instance = sdl.cbutton.which;
		if (!controller_attached(instance)) break;
		touch_activity(window, 0);
		touch_activity(window, 1);
		const GamepadRemap *remap =
		        gpmap_state_entry(&window->gamepad, instance, controller_name(instance));
		host_event(event, 0, TOVRIN_MSG_GAMEPAD_BUTTON);
		event->word1 = sdl.cbutton.button;
		event->msg.gamepadButton.button = gpmap_button(remap, sdl.cbutton.button);
		event->msg.gamepadButton.id = instance;
		event->msg.gamepadButton.pressed = sdl.type == SDL_CONTROLLERBUTTONDOWN;
		break;
	}
	case SDL_CONTROLLERDEVICEADDED: {
		int32_t index = sdl.cdevice.which;
		// An ignored device is neither marked nor opened. For any other device, the changed mark
		// makes later controller events recompute their remap entries.
		if (ignored_device(SDL_JoystickGetDeviceGUID(index))) break;
		gpmap_state_mark_changed(&window->gamepad);
		SDL_GameControllerOpen(index);
		break;
	}
	case SDL_CONTROLLERDEVICEREMOVED: {
		int32_t instance = sdl.cdevice.which;
		gpmap_state_mark_changed(&window->gamepad);
		// The unplug message is built from the instance id before the controller is closed.
		host_event(event, 0, TOVRIN_MSG_GAMEPAD_UNPLUG);
		event->msg.gamepadUnplug.id = instance;
		SDL_GameController *controller = SDL_GameControllerFromInstanceID(instance);
		if (controller) SDL_GameControllerClose(controller);
		break;
	}
	case SDL_FINGERDOWN:
	case SDL_FINGERMOTION:
	case SDL_FINGERUP:
		touch_event(window, sdl.tfinger, sdl.type);
		break;
	case SDL_CLIPBOARDUPDATE: {
		// The clipboard copy is attached to the event through input_event_set_pointer.
		char *copy = window_get_clipboard();
		if (copy) {
			event->type = INPUT_CLIPBOARD;
			input_event_set_pointer(event, copy);
		}
		break;
	}
	case SDL_USEREVENT:
		user_event(window, sdl.user, event);
		break;
	default:
		break;
	}
}

// Grabs apply only while capture is on and some window has both input and mouse focus.
void service_grabs(WindowContext *window)
{
	bool focused = false;
	for (const WindowSlot &slot : window->slots) {
		if (!slot.window) continue;
		uint32_t flags = SDL_GetWindowFlags(slot.window);
		if ((flags & SDL_WINDOW_INPUT_FOCUS) && (flags & SDL_WINDOW_MOUSE_FOCUS)) focused = true;
	}
	if (window->capture.load() == CAPTURE_ON && focused) {
		// Grabs are applied once when capture starts, and again only when grab_changed reports new
		// settings. The mouse is grabbed only on windows that hold input focus.
		if (!window->grab_active || window->grab_changed.load()) {
			for (const WindowSlot &slot : window->slots) {
				if (!slot.window) continue;
				bool input = SDL_GetWindowFlags(slot.window) & SDL_WINDOW_INPUT_FOCUS;
				SDL_SetWindowGrab(slot.window,
				                  window->grab_mouse.load() && input ? SDL_TRUE : SDL_FALSE);
			}
			SDL_SetHint(SDL_HINT_GRAB_KEYBOARD, window->grab_keyboard.load() ? "1" : "0");
			window->grab_active = 1;
			window->grab_changed = 0;
		}
		if (window->relative_wanted.load() && !SDL_GetRelativeMouseMode())
			SDL_SetRelativeMouseMode(SDL_TRUE);
	} else {
		// Relative mode stays on while any mouse button is held (a nonzero button mask), so a drag
		// in progress is not cut.
		if (SDL_GetRelativeMouseMode() && SDL_GetMouseState(nullptr, nullptr) == 0)
			SDL_SetRelativeMouseMode(SDL_FALSE);
		if (window->grab_active) {
			for (const WindowSlot &slot : window->slots)
				if (slot.window) SDL_SetWindowGrab(slot.window, SDL_FALSE);
			SDL_SetHint(SDL_HINT_GRAB_KEYBOARD, "0");
			window->grab_active = 0;
		}
	}
}

} // namespace

// SDL events come first, then queued touch events. Only when both are empty does the idle work run
// (long press, cover, grabs) and the call return false. The event is cleared on every call.
bool window_poll_event(WindowContext *window, InputEvent *event)
{
	std::memset(event, 0, sizeof *event);
	SDL_Event sdl;
	if (SDL_PollEvent(&sdl)) {
		translate(window, sdl, event);
		return true;
	}
	if (window->touch_count > 0) {
		*event = window->touch_queue[window->touch_head];
		window->touch_head = (window->touch_head + 1) % TOUCH_QUEUE_MAX;
		window->touch_count--;
		return true;
	}
	long_press(window);
	window_cover_service(window);
	service_grabs(window);
	return false;
}

} // namespace tovrin::app
