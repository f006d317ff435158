// The controller database: the built-in copy is the data file's text and every line of it reaches
// SDL; a damaged line is reported by number and skipped while its neighbours load; a virtual pad
// whose GUID a line names is a game controller with that line's mapping.
#include "window/window.h"

#include "vyr/crypto.h"
#include "vyr/memory.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace tovrin::app;

namespace
{

// Collects the message text of every report, in order, for the current test.
std::vector<std::string> reports;
void capture_report(const char *, const char *, int32_t, const char *call, int32_t, int32_t, void *)
{
	reports.push_back(call);
}

class ControllerDb : public testing::Test
{
      protected:
	// The dummy video driver lets video initialisation succeed without a display. Reports are
	// cleared and the hook set on every test, so each test sees only its own reports.
	void SetUp() override
	{
		SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
		SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
		ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
		reports.clear();
		report_hook.func = capture_report;
	}
	// The hook is removed before SDL_Quit, so nothing is captured after the test body.
	void TearDown() override
	{
		report_hook.func = nullptr;
		SDL_Quit();
	}
};

// Binary mode keeps any CR bytes, so the comparison with the built-in copy is byte for byte. A
// missing file gives an empty string, which the first test asserts against.
std::string data_file()
{
	std::ifstream in(std::string(TOVRIN_SOURCE_DIR) + "/data/gamecontrollerdb.txt", std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

// Blank lines and lines starting with # are left out; a CRLF line keeps its trailing CR.
std::vector<std::string> mapping_lines(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		if (!line.empty() && line[0] != '#') lines.push_back(line);
	return lines;
}

TEST_F(ControllerDb, BuiltInCopyIsTheDataFileAndEveryLineReachesSdl)
{
	size_t size = 0;
	const uint8_t *packed = window_controller_db(&size);
	ASSERT_NE(nullptr, packed);
	size_t text_size = 0;
	char *text = static_cast<char *>(VYR_Decompress(packed, size, &text_size));
	ASSERT_NE(nullptr, text);
	const std::string file = data_file();
	ASSERT_FALSE(file.empty());
	// The packed copy must be smaller than the text it unpacks to.
	EXPECT_LT(size, text_size);
	EXPECT_EQ(file, std::string(text, text_size));

	const std::vector<std::string> lines = mapping_lines(file);
	ASSERT_GE(lines.size(), 10u);
	EXPECT_GE(window_controller_db_add(text, text_size), 0);
	VYR_Free(text);
	// The streamed message is built only on failure, so front() is read only when a report exists.
	EXPECT_TRUE(reports.empty()) << reports.front();
	for (const std::string &line : lines) {
		SCOPED_TRACE(line);
		EXPECT_EQ(nullptr, controller_db_line_fault(line));
		// The first 32 characters of a mapping line are its GUID in hex.
		const std::string guid_text = line.substr(0, 32);
		char *known =
		        SDL_GameControllerMappingForGUID(SDL_JoystickGetGUIDFromString(guid_text.c_str()));
		ASSERT_NE(nullptr, known);
		// SDL gives the line back as it stored it: GUID, name, the mapping and the platform.
		EXPECT_EQ(line, std::string(known));
		SDL_free(known);
	}
}

TEST_F(ControllerDb, DamagedLinesAreReportedAndSkipped)
{
	// The first two lines are usable: half axes with a trailing ~ and hat masks are valid inputs.
	// Each of the others has exactly one fault.
	struct Case {
		const char *line;
		const char *fault; // null: usable
	} cases[] = {
	        {"000000005e0400008e02000000007600,Pad,a:b0,platform:Linux,", nullptr},
	        {"000000005e0400008e02000000007600,Pad,+leftx:a0,-leftx:a0~,dpup:h0.1,platform:Linux,",
	         nullptr},
	        {"5e0400008e02000000007600,Pad,a:b0,platform:Linux,", "not a GUID"},
	        {"000000005e0400008e0200000000760g,Pad,a:b0,platform:Linux,", "not a GUID"},
	        {"000000005e0400008e02000000007600", "no fields"},
	        {"000000005e0400008e02000000007600,,a:b0,platform:Linux,", "no name"},
	        {"000000005e0400008e02000000007600,Pad,jump:b0,platform:Linux,", "an unknown element"},
	        {"000000005e0400008e02000000007600,Pad,a:q0,platform:Linux,",
	         "an input that is not a button, axis or hat"},
	        {"000000005e0400008e02000000007600,Pad,a:b,platform:Linux,",
	         "an input that is not a button, axis or hat"},
	        {"000000005e0400008e02000000007600,Pad,dpup:h0,platform:Linux,",
	         "an input that is not a button, axis or hat"},
	        {"000000005e0400008e02000000007600,Pad,a:,platform:Linux,", "a field without a value"},
	        {"000000005e0400008e02000000007600,Pad,a,platform:Linux,", "a field without a value"},
	        {"000000005e0400008e02000000007600,Pad,a:b0,", "no platform"},
	        {"000000005e0400008e02000000007600,Pad,platform:Linux,", "no mapping"},
	};
	// Each line is checked on its own, without SDL.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		const char *fault = controller_db_line_fault(c.line);
		if (c.fault)
			EXPECT_STREQ(c.fault, fault);
		else
			EXPECT_EQ(nullptr, fault);
	}

	// Damaged lines between good ones: each is named by its line number, and both good ones load.
	const std::string text = "# pads\n"
	                         "03000000ac0500000300000000000000,First Pad,a:b0,b:b1,platform:Linux,\n"
	                         "030000005e0400008e020000,Cut Short,a:b0,platform:Linux,\n"
	                         "\n"
	                         "03000000ac0500000100000000000000,Odd Pad,a:b0,fly:b9,platform:Linux,\r\n"
	                         "03000000ac0500000200000000000000,Second Pad,a:b2,b:b3,platform:Linux,";
	EXPECT_EQ(2, window_controller_db_add(text.data(), text.size()));
	ASSERT_EQ(2u, reports.size());
	EXPECT_EQ("Controller mapping on line 3 skipped: not a GUID", reports[0]);
	EXPECT_EQ("Controller mapping on line 5 skipped: an unknown element", reports[1]);
	for (const char *guid : {"03000000ac0500000300000000000000", "03000000ac0500000200000000000000"}) {
		char *known = SDL_GameControllerMappingForGUID(SDL_JoystickGetGUIDFromString(guid));
		ASSERT_NE(nullptr, known) << guid;
		SDL_free(known);
	}
	char *skipped = SDL_GameControllerMappingForGUID(
	        SDL_JoystickGetGUIDFromString("03000000ac0500000100000000000000"));
	// The line with the unknown element must leave no mapping behind for its GUID.
	EXPECT_EQ(nullptr, skipped);
	SDL_free(skipped);
}

TEST_F(ControllerDb, AVirtualPadWhoseGuidIsListedTakesTheListedMapping)
{
	// SDL's virtual pads carry the virtual bus (0xff), the driver mark 'v' and the pad's type; the
	// name's checksum is not part of a listed GUID, so the line matches whatever the pad is called.
	const std::string guid = "ff0000005e0400008e02000000007601";
	// The platform field uses the running platform, so SDL applies the line on this system.
	const std::string line = guid +
	                         ",Listed Loopback Pad,a:b5,b:b6,x:b7,y:b8,start:b2,leftx:a1,lefty:a0,"
	                         "platform:" +
	                         SDL_GetPlatform() + ",";
	EXPECT_EQ(1, window_controller_db_add(line.data(), line.size()));

	// The description's vendor and product must produce the listed GUID, which is checked below.
	SDL_VirtualJoystickDesc desc = {};
	desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
	desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
	desc.naxes = 2;
	// Ten buttons and two axes cover every index the listed mapping uses (buttons up to 8, axes 0
	// and 1).
	desc.nbuttons = 10;
	desc.vendor_id = 0x045e;
	desc.product_id = 0x028e;
	desc.name = "Loopback";
	const int device = SDL_JoystickAttachVirtualEx(&desc);
	ASSERT_GE(device, 0) << SDL_GetError();
	SDL_JoystickGUID device_guid = SDL_JoystickGetDeviceGUID(device);
	device_guid.data[2] = device_guid.data[3] = 0; // the name's checksum
	char text[33];
	SDL_JoystickGetGUIDString(device_guid, text, sizeof text);
	EXPECT_EQ(guid, text);

	// The listed mapping is what makes the pad a game controller, and the controller takes the
	// name from the line.
	ASSERT_TRUE(SDL_IsGameController(device));
	SDL_GameController *controller = SDL_GameControllerOpen(device);
	ASSERT_NE(nullptr, controller) << SDL_GetError();
	EXPECT_STREQ("Listed Loopback Pad", SDL_GameControllerName(controller));
	SDL_Joystick *joystick = SDL_GameControllerGetJoystick(controller);
	struct Press {
		int button;
		SDL_GameControllerButton as;
	} presses[] = {{5, SDL_CONTROLLER_BUTTON_A},
	               {6, SDL_CONTROLLER_BUTTON_B},
	               {8, SDL_CONTROLLER_BUTTON_Y},
	               {2, SDL_CONTROLLER_BUTTON_START}};
	// Each raw button is pressed and then released, with an update between, so the mapped
	// controller button follows both edges.
	for (const Press &p : presses) {
		ASSERT_EQ(0, SDL_JoystickSetVirtualButton(joystick, p.button, SDL_PRESSED));
		SDL_GameControllerUpdate();
		EXPECT_EQ(1, SDL_GameControllerGetButton(controller, p.as)) << p.button;
		ASSERT_EQ(0, SDL_JoystickSetVirtualButton(joystick, p.button, SDL_RELEASED));
		SDL_GameControllerUpdate();
		EXPECT_EQ(0, SDL_GameControllerGetButton(controller, p.as)) << p.button;
	}
	// The listed mapping swaps the stick's axes.
	ASSERT_EQ(0, SDL_JoystickSetVirtualAxis(joystick, 0, 12000));
	// Raw axis 0 reads back as the left stick's Y and raw axis 1 as its X.
	ASSERT_EQ(0, SDL_JoystickSetVirtualAxis(joystick, 1, -7000));
	SDL_GameControllerUpdate();
	EXPECT_EQ(12000, SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_LEFTY));
	EXPECT_EQ(-7000, SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_LEFTX));
	SDL_GameControllerClose(controller);
	// The controller is closed before the virtual device is detached.
	SDL_JoystickDetachVirtual(device);
}

} // namespace
