// The render thread's side of a connection: starting one (with the GPU memory check) and draining
// the view's app events into the state the user interface reads.
#include "main/session.h"

#include "main/host_config.h"
#include "window/window.h"

#include "bcm_host.h"
#include "vyr/json.h"
#include "vyr/lock.h"
#include "vyr/memory.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tovrin::app
{

namespace
{

// Stick deflection from -32768 to 32767 must go past ±8000 before it counts as a gamepad input or
// holds a navigation direction. For example, 9000 holds the direction and 8000 does not.
constexpr int16_t kNavDeadZone = 8000;
// The first word of a user-data event picks how its text is handled. Chat, host configuration and
// outputs arrive from the host under these numbers. Any other number is dropped in client_event.
constexpr uint32_t kUserDataChat = 0, kUserDataHostConfig = 11, kUserDataOutputs = 12;
// Request numbers sent to the host once the connection comes up. The replies come back as the
// configuration and outputs user data above.
constexpr uint32_t kUserDataGetConfig = 9, kUserDataGetOutputs = 10;
constexpr int32_t kNoticeAlpha = 204;

// Replaces the view's single notice outright, so a newer notice always hides the one shown before.
void notice_set(ViewState *state, int32_t kind, int32_t level, uint32_t duration_ms, const char *title,
                const char *text)
{
	Notice &n = state->notice;
	// Zeroing first clears code and button left by an earlier notice; notice_error and
	// notice_confirm set those again after this call. The start time is read here, when the notice
	// is set.
	n = {};
	n.kind = kind;
	n.level = level;
	n.duration_ms = duration_ms;
	n.start = VYR_Timestamp();
	n.alpha = kNoticeAlpha;
	// A null title or text becomes empty, and longer text is cut to fit the fixed buffers.
	std::snprintf(n.title, sizeof n.title, "%s", title ? title : "");
	std::snprintf(n.text, sizeof n.text, "%s", text ? text : "");
}

// An error notice has level 4 and duration 0, and carries the failing status in code so the user
// interface can show it.
void notice_error(ViewState *state, const char *title, int32_t code, const char *text)
{
	notice_set(state, NOTICE_ERROR, 4, 0, title, text);
	state->notice.code = code;
}

// Same level and duration as an error. The only difference from one is the button text, which the
// user interface shows as a button.
void notice_confirm(ViewState *state)
{
	notice_set(state, NOTICE_CONFIRM, 4, 0,
	           "You must confirm your email address before making a connection.",
	           "Check your inbox for the confirmation email, or press Re-send to send it again.");
	std::snprintf(state->notice.button, sizeof state->notice.button, "%s", "Re-send");
}

// The firmware's GPU memory split in MB; 0 when the query fails.
int32_t gpu_memory_mb(void)
{
	char reply[512] = "";
	// vc_gencmd fills reply with the firmware's answer, and the number is then read from its "gpu"
	// property. Either step failing gives 0.
	if (vc_gencmd(reply, sizeof reply, "get_mem gpu") != 0) return 0;
	int value = 0;
	if (!vc_gencmd_number_property(reply, "gpu", &value)) return 0;
	return value;
}

void grabs(const ViewHandle *view, int32_t immersive)
{
	WindowContext *window = view->ctx->window;
	if (!window) return;
	// Immersive mode 1 grabs both the mouse and the keyboard, 2 only the keyboard, 3 only the
	// mouse, and any other value, 0 included, grabs neither.
	window->grab_mouse = immersive == 1 || immersive == 3;
	window->grab_keyboard = immersive == 1 || immersive == 2;
	// The window reads grab_changed to learn that the two grab flags need applying; they are only
	// set here.
	window->grab_changed = 1;
}

void nav_direction(ViewState *state, int32_t nav, bool held)
{
	// Digital navigation: a held direction reads 1.0 in nav and 1 in nav_held, and a release
	// resets both to 0.
	state->nav[nav] = held ? 1.0f : 0.0f;
	state->nav_held[nav] = held ? 1 : 0;
}

// Local events (hotkeys, typed text, back) are handled and return at once. Only INPUT_HOST falls
// through to the host-message switch; any other input type is dropped.
void input_event(const ViewHandle *view, ViewState *state, const InputEvent &event)
{
	switch (event.type) {
	case INPUT_HOTKEY:
		// Hotkey numbers 1 to 12 mark slots of the 13-entry array; 0 and anything above 12 are
		// ignored.
		if (event.value > 0 && event.value < 13) state->hotkey_pressed[event.value] = 1;
		return;
	case INPUT_TEXT: {
		// Typed text accumulates until the user interface takes it.
		size_t used = std::strlen(state->text_input);
		size_t add = strnlen(event.text, sizeof event.text);
		// A piece is appended whole, with its terminator, only if used + add still leaves room for
		// that terminator in text_input. Otherwise the whole piece is dropped rather than cut.
		if (used + add < sizeof state->text_input)
			std::memcpy(state->text_input + used, event.text, add + 1);
		return;
	}
	case INPUT_BACK:
		state->back = 1;
		return;
	case INPUT_HOST:
		break;
	default:
		return;
	}
	// A host message carries keyboard, mouse or gamepad input. Each kind also switches the active
	// input source, except motion and wheel.
	const TovrinMessage &msg = event.msg;
	switch (msg.type) {
	case TOVRIN_MSG_KEYBOARD: {
		state->source = SOURCE_KEYBOARD_MOUSE;
		int32_t code = msg.keyboard.code;
		int32_t mod = msg.keyboard.mod;
		state->mod = mod;
		// Key state follows both presses and releases, but only for codes 0 to 511; codes outside
		// that range still update mod.
		if (code >= 0 && code < 512) state->keys[code] = msg.keyboard.pressed ? 1 : 0;
		// The four modifier flags are only recomputed on a press, so a release leaves them as they
		// were.
		if (msg.keyboard.pressed && code >= 0 && code < 512) {
			// Each flag tests the left and right bits of SDL's modifier mask, for example 0x3 for
			// left or right shift.
			state->shift = (mod & 0x3) != 0;
			state->ctrl = (mod & 0xC0) != 0;
			state->alt = (mod & 0x300) != 0;
			state->super = (mod & 0xC00) != 0;
			// keypad_return is only ever set here; the user interface reads and clears it.
			if (code == SDL_SCANCODE_KP_ENTER) state->keypad_return = 1;
			// A non-modifier key pressed while any modifier is held becomes the captured hotkey.
			// Scancodes LCTRL to RGUI are the modifier keys themselves and never count.
			if ((mod & kModAny) && (code < SDL_SCANCODE_LCTRL || code > SDL_SCANCODE_RGUI))
				state->captured_scancode = code;
		}
		break;
	}
	case TOVRIN_MSG_MOUSE_BUTTON: {
		// SDL's buttons 1, 3, 2 are the user interface's first, second and third.
		int32_t index = msg.mouseButton.button == 1   ? 0
		                : msg.mouseButton.button == 3 ? 1
		                : msg.mouseButton.button == 2 ? 2
		                                              : -1;
		// Buttons other than SDL's 1, 2 and 3 are ignored.
		if (index < 0) break;
		state->mouse_down[index] = msg.mouseButton.pressed ? 1 : 0;
		// mouse_clicked latches a press until the user interface clears it, so a press and release
		// within one frame still registers.
		if (msg.mouseButton.pressed) state->mouse_clicked[index] = 1;
		break;
	}
	// Only the sign of the wheel counts; each event moves wheel by one step, whatever its size.
	case TOVRIN_MSG_MOUSE_WHEEL:
		if (msg.mouseWheel.y > 0)
			state->wheel++;
		else if (msg.mouseWheel.y < 0)
			state->wheel--;
		break;
	case TOVRIN_MSG_MOUSE_MOTION:
		// Relative motion, as sent while the mouse is grabbed, leaves the user interface's pointer
		// where it was.
		if (!msg.mouseMotion.relative) {
			// Host coordinates are multiplied by the view's scale. A scale of 0 or less is treated
			// as 1, so unpublished metrics still give usable positions.
			float scale = view->ctx->views[view->index].metrics.scale;
			if (scale <= 0.0f) scale = 1.0f;
			state->mouse_x = static_cast<float>(msg.mouseMotion.x) * scale;
			state->mouse_y = static_cast<float>(msg.mouseMotion.y) * scale;
		}
		break;
	case TOVRIN_MSG_GAMEPAD_BUTTON: {
		state->source = SOURCE_GAMEPAD;
		int32_t button = msg.gamepadButton.button;
		bool pressed = msg.gamepadButton.pressed;
		// Buttons 0 to 31 are stored; the navigation mapping below applies whatever the range.
		if (button >= 0 && button < 32) state->pad_buttons[button] = pressed ? 1 : 0;
		// Buttons 0 and 2 both activate and button 1 cancels; the d-pad holds the four directions.
		if (button == 0 || button == 2) nav_direction(state, NAV_ACTIVATE, pressed);
		if (button == 1) nav_direction(state, NAV_CANCEL, pressed);
		if (button == SDL_CONTROLLER_BUTTON_DPAD_UP) nav_direction(state, NAV_UP, pressed);
		if (button == SDL_CONTROLLER_BUTTON_DPAD_DOWN) nav_direction(state, NAV_DOWN, pressed);
		if (button == SDL_CONTROLLER_BUTTON_DPAD_LEFT) nav_direction(state, NAV_LEFT, pressed);
		if (button == SDL_CONTROLLER_BUTTON_DPAD_RIGHT) nav_direction(state, NAV_RIGHT, pressed);
		break;
	}
	case TOVRIN_MSG_GAMEPAD_AXIS: {
		int32_t axis = msg.gamepadAxis.axis;
		int16_t value = msg.gamepadAxis.value;
		// Only axes 0 to 5 are stored, and values from other axes are dropped.
		if (axis < 0 || axis >= 6) break;
		state->pad_axes[axis] = value;
		// Small stick noise inside the dead zone does not take the input source away from the
		// keyboard and mouse.
		if (value > kNavDeadZone || value < -kNavDeadZone) state->source = SOURCE_GAMEPAD;
		// Only the left stick navigates, and only along one axis at a time.
		if (axis == SDL_CONTROLLER_AXIS_LEFTX && std::abs(state->pad_axes[1]) <= kNavDeadZone) {
			// For example, LEFTX at -20000 with LEFTY at 3000 holds LEFT and releases RIGHT. With
			// LEFTY at 12000, the X move is ignored and the vertical direction stays.
			nav_direction(state, NAV_LEFT, value < -kNavDeadZone);
			nav_direction(state, NAV_RIGHT, value > kNavDeadZone);
		} else if (axis == SDL_CONTROLLER_AXIS_LEFTY &&
		           std::abs(state->pad_axes[0]) <= kNavDeadZone) {
			nav_direction(state, NAV_UP, value < -kNavDeadZone);
			nav_direction(state, NAV_DOWN, value > kNavDeadZone);
		}
		break;
	}
	default:
		break;
	}
}

// Chat is a ring of CHAT_LINES entries; each new line overwrites the oldest once the ring is full.
void chat_line(ViewState *state, const char *text)
{
	ChatLine &line = state->chat[state->chat_index];
	line = {};
	// A leading '!' or '@' sets the line's kind and is stripped from the stored text. Only lines
	// without either prefix are marked plain.
	if (text[0] == '!') {
		line.kind = CHAT_BANG;
		text++;
	} else if (text[0] == '@') {
		line.kind = CHAT_AT;
		text++;
	} else {
		line.kind = CHAT_NORMAL;
		line.plain = 1;
	}
	std::snprintf(line.text, sizeof line.text, "%s", text);
	// For example, with 32 lines, index 31 wraps to 0 after the write.
	state->chat_index = (state->chat_index + 1) % CHAT_LINES;
	state->chat_last = VYR_Timestamp();
	state->chat_new = 1;
}

// Reads a JSON array of objects with name, adapterName and id strings into the view's output
// table.
void host_outputs(AppView &view, const char *text)
{
	VYR_JSON *array = VYR_JSONParse(text);
	uint32_t count = 0;
	// A failed parse leaves count at 0. The loop also stops at HOST_OUTPUTS_MAX entries.
	for (; array && count < HOST_OUTPUTS_MAX; count++) {
		VYR_JSON *item = VYR_JSONArrayGetItem(array, static_cast<int32_t>(count));
		HostOutputEntry &entry = view.outputs[count];
		// The first item that is absent or lacks any of the three strings ends the list. count
		// then holds only the complete entries before it, although that entry's earlier fields may
		// already be written.
		if (!item ||
		    !VYR_JSONGetString(VYR_JSONObjGetItem(item, "name"), entry.name, sizeof entry.name) ||
		    !VYR_JSONGetString(VYR_JSONObjGetItem(item, "adapterName"), entry.adapter,
		                       sizeof entry.adapter) ||
		    !VYR_JSONGetString(VYR_JSONObjGetItem(item, "id"), entry.id, sizeof entry.id))
			break;
	}
	view.output_count = count;
	VYR_JSONDestroy(&array);
}

void client_event(const ViewHandle *view, ViewState *state, const ClientEventPayload &payload)
{
	const TovrinClientEvent &event = payload.event;
	AppView &v = view->ctx->views[view->index];
	// Host on and off events set host_state. User data is routed by its first word; other event
	// types are ignored.
	if (event.type == TOVRIN_EVENT_USER_DATA) {
		if (event.words[0] == kUserDataChat)
			chat_line(state, payload.text);
		else if (event.words[0] == kUserDataHostConfig)
			host_config_from_json(payload.text, &v.host_config);
		else if (event.words[0] == kUserDataOutputs)
			host_outputs(v, payload.text);
	} else if (event.type == TOVRIN_EVENT_HOST_STATE_ON) {
		state->host_state = 1;
	} else if (event.type == TOVRIN_EVENT_HOST_STATE_OFF) {
		state->host_state = 0;
	}
}

} // namespace

// Works on a heap copy of settings, so the caller's record is never changed. The copy is always
// deleted before returning.
int32_t client_connect(ViewState *state, Tovrin *tovrin, const Settings *settings, const char *peer_id,
                       const char *connection_name, const char *host_secret, ActionFunc action,
                       const ViewHandle *view)
{
	auto *copy = new Settings(*settings);
	// A split of 32 to 127 MB leaves the hardware decoder too little memory; a failed query passes.
	uint32_t gpu = static_cast<uint32_t>(gpu_memory_mb());
	// The subtraction is unsigned. A failed query gives 0 - 32, which wraps far above 95 and
	// passes. For example, 64 MB gives 32 and is refused, while 128 MB gives 96 and passes.
	if (gpu - 32 <= 95) {
		notice_error(state, "Client connection failure.", CONNECT_GPU_MEMORY, "");
		delete copy;
		return CONNECT_GPU_MEMORY;
	}
	if (peer_id) std::snprintf(copy->peer_id, sizeof copy->peer_id, "%s", peer_id);
	// With no peer, from the argument or the settings, nothing is connected and nothing is
	// applied, and the result is success.
	if (!copy->peer_id[0]) {
		delete copy;
		return TOVRIN_OK;
	}
	if (host_secret) std::snprintf(copy->client.secret, sizeof copy->client.secret, "%s", host_secret);
	// The signed-in session of the view takes precedence over the one in the settings.
	const char *session = state->session_id[0] ? state->session_id : copy->session_id;
	int32_t result = TovrinClientConnect(tovrin, &copy->client, session, copy->peer_id);
	// An unconfirmed account shows the confirm notice instead of an error. CONNECT_ALREADY and 0
	// show nothing.
	if (result == CONNECT_UNCONFIRMED)
		notice_confirm(state);
	else if (result != 0 && result != CONNECT_ALREADY)
		notice_error(state, "Client connection failure.", result, "");
	// The effective settings keep the connection's name, never the peer or its secret.
	if (connection_name)
		std::snprintf(copy->connection_name, sizeof copy->connection_name, "%s", connection_name);
	// Cleared before the apply call, so the applied settings never hold the peer or the secret.
	copy->peer_id[0] = '\0';
	std::memset(copy->client.secret, 0, sizeof copy->client.secret);
	// The apply happens whatever the connect result, so a failed attempt still records the
	// connection name.
	if (action) action(view, ACTION_APPLY, copy);
	delete copy;
	return result;
}

// Runs on the render thread each frame. It handles every queued event of this view, in order,
// until the queue is empty.
void view_drain_events(const ViewHandle *view)
{
	AppContext *ctx = view->ctx;
	AppView &v = ctx->views[view->index];
	// The view's state is created on first use here and only freed by session_view_free.
	if (!v.state) v.state = new ViewState();
	ViewState *state = v.state;
	// Each popped event is released only after it is handled, so its payload stays valid
	// throughout the switch.
	while (const AppEvent *event = app_event_pop(ctx, view->index)) {
		switch (event->type) {
		case APP_EVENT_INPUT:
			input_event(view, state, event->input);
			break;
		case APP_EVENT_CLIENT:
			client_event(view, state, event->client);
			break;
		case APP_EVENT_CONNECTED: {
			state->connected = 1;
			state->leave_menus = 1;
			// The immersive setting is read under the settings lock, since the record is shared
			// with the main thread, and the grab change is made after the lock is let go.
			int32_t immersive = 0;
			{
				vyr::LockGuard lock(ctx->settings_lock);
				immersive = ctx->settings->client_immersive;
			}
			grabs(view, immersive);
			// The screensaver user event gets 0 on connect and 1 when the connection ends.
			app_push_user_event(USER_SCREENSAVER, 0, 0);
			// Asks the host for its configuration and outputs. The answers come back as user data
			// and are stored by client_event.
			TovrinClientSendUserData(ctx->tovrin, kUserDataGetConfig, "");
			TovrinClientSendUserData(ctx->tovrin, kUserDataGetOutputs, "");
			break;
		}
		case APP_EVENT_ENDED: {
			state->connected = 0;
			// The notice is cleared even when the end shows no new one. A plain return to idle
			// therefore leaves no notice.
			state->notice = {};
			int32_t status = event->word;
			if (status == CONNECT_UNCONFIRMED)
				notice_confirm(state);
			else if (status != STATUS_IDLE)
				notice_error(state, "Client connection failure.", status, "");
			grabs(view, 0);
			app_push_user_event(USER_SCREENSAVER, 1, 0);
			// With has_session set, the end of the connection also ends the application, through
			// an SDL terminate event pushed for the main thread.
			if (ctx->has_session) {
				SDL_Event quit = {};
				quit.type = SDL_APP_TERMINATING;
				SDL_PushEvent(&quit);
			}
			break;
		}
		case APP_EVENT_LOG:
			// The console is a ring of CONSOLE_LINES lines. Each log line is cut to
			// CONSOLE_LINE_BYTES including its terminator.
			std::snprintf(state->console[state->console_index], CONSOLE_LINE_BYTES, "%s",
			              event->line);
			state->console_index = (state->console_index + 1) % CONSOLE_LINES;
			state->console_new = 1;
			break;
		case APP_EVENT_CONNECT: {
			// The shared settings are copied under the lock, and the connect runs on the copy
			// without holding it.
			Settings *settings = new Settings();
			{
				vyr::LockGuard lock(ctx->settings_lock);
				*settings = *ctx->settings;
			}
			// No peer, name or secret is given, so the copied settings supply them; app_action
			// applies the result.
			client_connect(state, ctx->tovrin, settings, nullptr, nullptr, nullptr, app_action,
			               view);
			delete settings;
			break;
		}
		case APP_EVENT_DETACHED:
			// Only shown while connected; the message lasts 2000 ms.
			if (state->connected)
				notice_set(state, NOTICE_MESSAGE, 2, 2000, "",
				           "Mouse cursor has been detached.");
			break;
		case APP_EVENT_HOST: {
			const TovrinHostEvent &host = event->host;
			// Only negative guest states are reported, and -13014 is passed over. The guest's name
			// and user number go into the notice text.
			if (host.type == TOVRIN_HOST_EVENT_GUEST_STATE && host.value < 0 &&
			    host.value != -13014) {
				char text[512];
				std::snprintf(text, sizeof text, "%s#%u had a problem with their connection",
				              host.guest.name, host.guest.userID);
				notice_error(state, "Guest connection failure.", host.value, text);
			}
			break;
		}
		case APP_EVENT_NOTIFY: {
			const Notification &n = event->notify;
			notice_set(state, NOTICE_MESSAGE, n.level, n.timeout_ms, n.title, n.text);
			break;
		}
		default:
			break;
		}
		// Releasing here, after each event, keeps the pop and release paired even for event types
		// the switch ignores.
		app_event_release(ctx, view->index);
	}
}

void session_view_free(AppView *view)
{
	// Clears the pointer, so a second call deletes nothing.
	delete view->state;
	view->state = nullptr;
}

// last is the previous status seen and status the new one. Status 0 means connected.
StatusChange client_status_change(int32_t last, int32_t status)
{
	// For example, last STATUS_CONNECTING and status 0 gives NOW_CONNECTED.
	if (status == 0 && last != 0) return STATUS_NOW_CONNECTED;
	// A failure while connecting ends the attempt; so does any status after being connected.
	if ((status != 0 && status != STATUS_IDLE && status != STATUS_CONNECTING && status != last) ||
	    (last == 0 && status != 0))
		return STATUS_NOW_ENDED;
	// A status equal to the last one while not connected, such as the same failure seen twice,
	// gives UNCHANGED, as do STATUS_IDLE and STATUS_CONNECTING while not connected.
	return STATUS_UNCHANGED;
}

} // namespace tovrin::app
