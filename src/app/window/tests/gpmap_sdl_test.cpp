// Gamepad remapping against SDL itself: a virtual controller on SDL's dummy video driver sends
// button and axis events, and the remap of its model turns them into what the host receives.
#include "hotkey.h"

#include <vyr/json.h>

#include <SDL.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace tovrin::app;

// The model name is given to SDL twice, as the virtual joystick's name and inside the mapping
// line, and the test asserts that SDL_GameControllerName reports it. The remap entries installed
// below are keyed by this same string.
constexpr const char *kPadName = "Loopback Pad";
// SDL's controller numbering laid straight onto the virtual joystick's buttons and axes.
constexpr const char *kMapping =
        "a:b0,b:b1,x:b2,y:b3,back:b4,guide:b5,start:b6,leftstick:b7,rightstick:b8,leftshoulder:b9,"
        "rightshoulder:b10,dpup:b11,dpdown:b12,dpleft:b13,dpright:b14,leftx:a0,lefty:a1,rightx:a2,righty:a3,"
        "lefttrigger:a4,righttrigger:a5,";

class VirtualPad : public testing::Test
{
      protected:
	// SDL reads these hints during SDL_Init, so both are set first. The dummy video driver lets
	// SDL's video and controller subsystems start without a display.
	void SetUp() override
	{
		SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
		SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
		ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();

		// Zeroing the descriptor leaves every field that is not set here null or zero, and SDL
		// checks the version field before it accepts the struct. The 6 axes and 15 buttons match
		// a0..a5 and b0..b14 in kMapping, so every mapped element exists.
		SDL_VirtualJoystickDesc desc = {};
		desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
		desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
		desc.naxes = 6;
		desc.nbuttons = 15;
		desc.name = kPadName;
		device = SDL_JoystickAttachVirtualEx(&desc);
		ASSERT_GE(device, 0) << SDL_GetError();

		// The mapping line is "GUID,name,mappings". Because it is built from this device's own
		// GUID, SDL applies kMapping to the virtual pad. It has to be added before
		// SDL_GameControllerOpen so that the controller opens with these bindings.
		char guid[64];
		SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(device), guid, sizeof guid);
		std::string mapping = std::string(guid) + "," + kPadName + "," + kMapping;
		ASSERT_GE(SDL_GameControllerAddMapping(mapping.c_str()), 0) << SDL_GetError();

		controller = SDL_GameControllerOpen(device);
		ASSERT_NE(controller, nullptr) << SDL_GetError();
		// Controller events report the joystick instance id, not the device index, so the instance
		// id is kept for comparing against event.cbutton.which.
		joystick = SDL_GameControllerGetJoystick(controller);
		instance = SDL_JoystickInstanceID(joystick);
		// drain() throws away the events queued by attaching and opening the pad. Otherwise
		// next_event could return a stale event instead of the one a case triggers.
		gpmap_state_init(&state);
		drain();
	}

	// If SetUp stops at an early ASSERT, controller is still null or device is still -1, and these
	// guards skip the close and the detach.
	void TearDown() override
	{
		gpmap_state_destroy(&state);
		if (controller) SDL_GameControllerClose(controller);
		if (device >= 0) SDL_JoystickDetachVirtual(device);
		SDL_Quit();
	}

	// SDL_GameControllerUpdate first turns pending virtual input into queued events. The poll loop
	// then discards everything, whatever its type.
	void drain()
	{
		SDL_GameControllerUpdate();
		SDL_Event event;
		while (SDL_PollEvent(&event)) {
		}
	}

	// The next controller event of the given type from this pad (bounded number of pumps).
	bool next_event(uint32_t type, SDL_Event *out)
	{
		// The loop pumps at most 100 times, so a missing event fails the ASSERT instead of
		// hanging. Events of other types polled along the way are lost, and anything queued after
		// the match stays for the next call.
		for (int pump = 0; pump < 100; pump++) {
			SDL_GameControllerUpdate();
			SDL_Event event;
			while (SDL_PollEvent(&event))
				if (event.type == type) {
					*out = event;
					return true;
				}
		}
		return false;
	}

	int device = -1;
	SDL_GameController *controller = nullptr;
	SDL_Joystick *joystick = nullptr;
	SDL_JoystickID instance = -1;
	GamepadState state;
};

// Each case drives raw SDL input and then checks two things: that SDL reports the raw number
// unchanged, and that the remap looked up by instance and model name turns it into the expected
// number.
TEST_F(VirtualPad, ButtonsAreRenumberedAndAxesReversedForTheModel)
{
	ASSERT_STREQ(SDL_GameControllerName(controller), kPadName);

	// The model's map: A and B swapped, left x sent as right x and reversed there, and a second
	// model with its own map that this pad must not pick up.
	VYR_JSON *map = VYR_JSONCreateObject();
	// Starting from gpmap_identity means only the swapped buttons and axes differ from a
	// pass-through entry. "Other Pad" maps X to Y, so the X case below, which expects X, shows
	// that the lookup goes by this pad's name.
	GamepadRemap entry;
	gpmap_identity(&entry);
	entry.button[SDL_CONTROLLER_BUTTON_A] = SDL_CONTROLLER_BUTTON_B;
	entry.button[SDL_CONTROLLER_BUTTON_B] = SDL_CONTROLLER_BUTTON_A;
	entry.axis[SDL_CONTROLLER_AXIS_LEFTX] = SDL_CONTROLLER_AXIS_RIGHTX;
	entry.axis[SDL_CONTROLLER_AXIS_RIGHTX] = SDL_CONTROLLER_AXIS_LEFTX;
	entry.reverse[SDL_CONTROLLER_AXIS_RIGHTX] = 1;
	gpmap_set_entry(map, kPadName, &entry);
	GamepadRemap other;
	gpmap_identity(&other);
	other.button[SDL_CONTROLLER_BUTTON_X] = SDL_CONTROLLER_BUTTON_Y;
	gpmap_set_entry(map, "Other Pad", &other);
	// The JSON is destroyed right after installing, and every later lookup still works. The state
	// therefore cannot depend on this map object.
	gpmap_state_install(&state, map);
	VYR_JSONDestroy(&map);

	struct ButtonCase {
		int raw;
		int32_t sent;
	} buttons[] = {
	        {SDL_CONTROLLER_BUTTON_A, SDL_CONTROLLER_BUTTON_B},
	        {SDL_CONTROLLER_BUTTON_B, SDL_CONTROLLER_BUTTON_A},
	        {SDL_CONTROLLER_BUTTON_X, SDL_CONTROLLER_BUTTON_X},
	        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, SDL_CONTROLLER_BUTTON_DPAD_RIGHT},
	};
	// Each button is released and its up event awaited before the next case, so the next press
	// produces a fresh down event. Without this, a leftover up event could remain in the queue.
	for (const ButtonCase &c : buttons) {
		ASSERT_EQ(SDL_JoystickSetVirtualButton(joystick, c.raw, SDL_PRESSED), 0);
		SDL_Event event;
		ASSERT_TRUE(next_event(SDL_CONTROLLERBUTTONDOWN, &event)) << c.raw;
		EXPECT_EQ(event.cbutton.which, instance);
		EXPECT_EQ(event.cbutton.button, c.raw);
		// The name comes from the event's instance id, the way a receiver of the event would find
		// it, rather than from kPadName.
		const char *name =
		        SDL_GameControllerName(SDL_GameControllerFromInstanceID(event.cbutton.which));
		const GamepadRemap *remap = gpmap_state_entry(&state, event.cbutton.which, name);
		EXPECT_EQ(gpmap_button(remap, event.cbutton.button), c.sent) << c.raw;
		SDL_JoystickSetVirtualButton(joystick, c.raw, SDL_RELEASED);
		ASSERT_TRUE(next_event(SDL_CONTROLLERBUTTONUP, &event));
	}

	// Worked cases: raw LEFTX goes out as RIGHTX, and because reverse is set for RIGHTX, 12000
	// becomes -12000 and -32768 becomes 32767, since plain negation would overflow int16. Raw
	// RIGHTX goes out as LEFTX unreversed, which shows that reverse is indexed by the axis sent,
	// not the raw one.
	struct AxisCase {
		int raw;
		int16_t value;
		int32_t axis;
		int16_t sent;
	} axes[] = {
	        {SDL_CONTROLLER_AXIS_LEFTX, -32768, SDL_CONTROLLER_AXIS_RIGHTX, 32767},
	        {SDL_CONTROLLER_AXIS_LEFTX, 12000, SDL_CONTROLLER_AXIS_RIGHTX, -12000},
	        {SDL_CONTROLLER_AXIS_RIGHTX, -20000, SDL_CONTROLLER_AXIS_LEFTX, -20000},
	        {SDL_CONTROLLER_AXIS_LEFTY, 30000, SDL_CONTROLLER_AXIS_LEFTY, 30000},
	};
	// Every case sets a value different from the axis's previous one, so SDL has a change to
	// report as a motion event.
	for (const AxisCase &c : axes) {
		ASSERT_EQ(SDL_JoystickSetVirtualAxis(joystick, c.raw, c.value), 0);
		SDL_Event event;
		ASSERT_TRUE(next_event(SDL_CONTROLLERAXISMOTION, &event)) << c.raw;
		EXPECT_EQ(event.caxis.axis, c.raw);
		EXPECT_EQ(event.caxis.value, c.value);
		const char *name =
		        SDL_GameControllerName(SDL_GameControllerFromInstanceID(event.caxis.which));
		// The value starts at zero; each case expects a nonzero output, which gpmap_axis must have
		// written.
		int16_t sent = 0;
		EXPECT_EQ(gpmap_axis(gpmap_state_entry(&state, event.caxis.which, name), event.caxis.axis,
		                     event.caxis.value, &sent),
		          c.axis)
		        << c.raw;
		EXPECT_EQ(sent, c.sent) << c.raw << " " << c.value;
	}
}

// Only the virtual pad is attached, so the list holds one entry whose device_index equals the
// index from SDL_JoystickAttachVirtualEx. A capacity of 0 returns 0.
TEST_F(VirtualPad, ControllerListNamesThePad)
{
	ControllerListEntry entries[4];
	ASSERT_EQ(gpmap_list_controllers(entries, 4), 1);
	EXPECT_STREQ(entries[0].name, kPadName);
	EXPECT_EQ(entries[0].device_index, device);
	EXPECT_EQ(gpmap_list_controllers(entries, 0), 0);
}

} // namespace
