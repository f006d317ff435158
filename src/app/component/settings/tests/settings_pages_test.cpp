// The settings pages, headless: rows are changed through the real widgets, the apply-and-save
// action runs the real configuration writer into a temporary data directory, and the written
// config.txt is compared with what the writer makes of the expected record.
#include "settings.h"

#include "main/config.h"
#include "temp_dir.h"
#include "ui/testing/ui_harness.h"

#include <SDL2/SDL_scancode.h>
#include <gtest/gtest.h>
#include <vyr/memory.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace tovrin::app;

namespace
{

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream bytes;
	bytes << in.rdbuf();
	return bytes.str();
}

Settings defaults(void)
{
	Settings settings{};
	char *collected = config_load(nullptr, "", &settings, kConfigFromText | kConfigDefaults);
	if (collected) VYR_Free(collected);
	return settings;
}

// The action interface of the application, as far as the pages use it: apply-and-save writes
// config.txt into the test's data directory.
struct Actions {
	std::vector<int32_t> sent;
	std::vector<Settings> saved;
	std::string dir;
	static Actions *current;
	static void call(const ViewHandle *, int32_t action, const void *argument)
	{
		current->sent.push_back(action);
		if (action == ACTION_APPLY_SAVE && argument) {
			Settings copy;
			memcpy(&copy, argument, sizeof(copy));
			config_save(current->dir.c_str(), &copy, false);
			current->saved.push_back(copy);
		}
	}
	int32_t count(int32_t action) const
	{
		int32_t n = 0;
		for (int32_t a : sent)
			n += a == action;
		return n;
	}
};
Actions *Actions::current = nullptr;

class SettingsPages : public testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(ui.fonts_ok);
		ASSERT_FALSE(data.path.empty());
		actions.dir = data.path;
		Actions::current = &actions;
		settings = defaults();
		memcpy(hotkeys, kDefaultHotkeys, sizeof(hotkeys));
		view_state = std::make_unique<ViewState>();
		memset(view_state.get(), 0, sizeof(ViewState));
		context.settings = &settings;
		context.hotkeys = hotkeys;
		context.view_state = view_state.get();
		context.data_dir = data.path.c_str();
		context.action = Actions::call;
		root = [this] {
			ImGui::SetNextWindowPos(ImVec2(0, 0));
			ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
			ImGui::Begin("settings", nullptr, ImGuiWindowFlags_NoDecoration);
			ui_settings_body(&state, &context, ImGui::GetContentRegionAvail().x);
			ImGui::End();
			// The application applies what was saved before the next frame.
			if (!actions.saved.empty()) settings = actions.saved.back();
			return false;
		};
	}
	void TearDown() override { Actions::current = nullptr; }

	void show(uint32_t sub)
	{
		ui.nav = {UI_PAGE_SETTINGS | sub, UI_MODE_MENU};
		ui.frame(root);
	}
	void press(SDL_Scancode key)
	{
		ui.view.keys[key] = 1;
		ui.frame(root);
		ui.view.keys[key] = 0;
		ui.frame(root);
	}
	// What the writer makes of a record, in a directory of its own.
	static std::string written(const Settings &record)
	{
		tovrin_test::TempDir other("tovrin-settings-expect");
		Settings copy = record;
		config_save(other.path.c_str(), &copy, false);
		return read_file(other.file("config.txt"));
	}

	tovrin_test::TempDir data{"tovrin-settings"};
	// Tall enough that every hotkey row is on screen.
	UiHarness ui{1.0f, 1280.0f, 1600.0f};
	Actions actions;
	Settings settings{};
	Hotkey hotkeys[kHotkeyCount]{};
	std::unique_ptr<ViewState> view_state;
	SettingsState state{};
	SettingsContext context{};
	UiHarness::Root root;
};

// Each client row, changed through its drop-down, is applied once and lands in config.txt.
TEST_F(SettingsPages, ClientRowsApplyOnceAndWriteTheConfigurationFile)
{
	struct Case {
		const char *caption;
		SDL_Scancode move;
		std::function<void(Settings *)> expect;
	};
	const Case cases[] = {
	        {"Overlay", SDL_SCANCODE_DOWN, [](Settings *s) { s->client_overlay = 0; }},
	        {"H.265 (HEVC)", SDL_SCANCODE_UP, [](Settings *s) { s->client.video[0].decoderH265 = 1; }},
	        {"Immersive Mode", SDL_SCANCODE_DOWN, [](Settings *s) { s->client_immersive = 2; }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.caption);
		settings = defaults();
		actions.sent.clear();
		actions.saved.clear();
		std::remove(data.file("config.txt").c_str());
		Settings expected = settings;
		c.expect(&expected);
		ASSERT_NE(memcmp(&expected, &settings, sizeof(Settings)), 0);

		show(UI_SETTINGS_CLIENT);
		ASSERT_NE(ui.find("edit the configuration file directly"), nullptr);
		ASSERT_TRUE(ui.click(c.caption, root));
		press(c.move);
		press(SDL_SCANCODE_SPACE);
		ui.frame(root);

		EXPECT_EQ(actions.count(ACTION_APPLY_SAVE), 1);
		ASSERT_EQ(actions.saved.size(), 1u);
		EXPECT_EQ(memcmp(&actions.saved[0], &expected, sizeof(Settings)), 0);
		EXPECT_EQ(read_file(data.file("config.txt")), written(expected));
	}
}

// The client port is taken only as 0 or from 1025 to 65534; leaving the field after an edit
// applies the record either way and asks for a restart.
TEST_F(SettingsPages, ClientPortAcceptsOnlyTheAllowedRange)
{
	const struct {
		const char *typed;
		bool taken;
	} cases[] = {{"1024", false}, {"65535", false}, {"1025", true}, {"65534", true}, {"0", true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.typed);
		settings = defaults();
		settings.instance.clientPort = 4000;
		state = SettingsState{};
		actions.sent.clear();
		actions.saved.clear();

		show(UI_SETTINGS_NETWORK);
		EXPECT_EQ(ui.find("Restart"), nullptr);
		ASSERT_TRUE(ui.click("Client Port", root));
		for (int i = 0; i < 4; i++)
			press(SDL_SCANCODE_BACKSPACE);
		ui.type(c.typed, root);
		press(SDL_SCANCODE_RETURN);

		ASSERT_EQ(actions.count(ACTION_APPLY_SAVE), 1);
		const int32_t want = c.taken ? atoi(c.typed) : 4000;
		EXPECT_EQ(actions.saved.back().instance.clientPort, want);
		Settings expected = defaults();
		expected.instance.clientPort = want;
		EXPECT_EQ(read_file(data.file("config.txt")), written(expected));
		EXPECT_TRUE(state.restart_needed);
		ASSERT_NE(ui.find("Restart"), nullptr);
	}
	ASSERT_TRUE(ui.click("Restart", root));
	EXPECT_EQ(actions.count(ACTION_RESTART), 1);
}

// Enter in a hotkey field clears that hotkey and saves the table; the others stay.
TEST_F(SettingsPages, EnterClearsTheHotkeyOfItsRow)
{
	const struct {
		const char *caption;
		int32_t hotkey;
	} rows[] = {
	        {"Disconnect", kHotkeyDisconnect}, {"Chat", kHotkeyChat}, {"Detach Mouse", kHotkeyDetach}};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.caption);
		memcpy(hotkeys, kDefaultHotkeys, sizeof(hotkeys));
		hotkeys[row.hotkey].key = 30;
		hotkeys[row.hotkey].mod = 0x0040;
		actions.sent.clear();
		show(UI_SETTINGS_HOTKEYS);
		ASSERT_TRUE(ui.click(row.caption, root));
		press(SDL_SCANCODE_RETURN);
		EXPECT_GE(actions.count(ACTION_HOTKEYS_SAVE), 1);
		EXPECT_EQ(hotkeys[row.hotkey].key, 0);
		EXPECT_EQ(hotkeys[row.hotkey].mod, 0);
		for (int32_t h = kHotkeyFirst; h <= kHotkeyLast; h++) {
			if (h == row.hotkey) continue;
			EXPECT_EQ(hotkeys[h].key, kDefaultHotkeys[h].key) << h;
		}
		press(SDL_SCANCODE_ESCAPE);
	}
}

// A capture takes the view's last captured key; a global hotkey takes only F1 to F12 and keeps
// capturing otherwise.
TEST_F(SettingsPages, CapturedKeysBecomeTheHotkey)
{
	const struct {
		bool global;
		int32_t key;
		bool taken;
	} cases[] = {
	        {false, 4, true}, {false, 62, true}, {true, 4, false}, {true, 62, true}, {true, 70, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "global " << c.global << " key " << c.key);
		memcpy(hotkeys, kDefaultHotkeys, sizeof(hotkeys));
		hotkeys[kHotkeyChat].global = c.global;
		const int32_t before = hotkeys[kHotkeyChat].key;
		actions.sent.clear();
		show(UI_SETTINGS_HOTKEYS);
		ASSERT_TRUE(ui.click("Chat", root));
		view_state->captured_scancode = c.key;
		view_state->mod = 0x0001;
		ui.frame(root);
		ui.frame(root);
		EXPECT_EQ(actions.count(ACTION_HOTKEYS_SAVE), c.taken ? 1 : 0);
		EXPECT_EQ(hotkeys[kHotkeyChat].key, c.taken ? c.key : before);
		EXPECT_EQ(state.hotkey_capturing[kHotkeyChat], true);
		press(SDL_SCANCODE_ESCAPE);
		view_state->captured_scancode = 0;
	}
	show(UI_SETTINGS_HOTKEYS);
	ASSERT_TRUE(ui.click("Reset to Default", root));
	EXPECT_EQ(actions.count(ACTION_HOTKEYS_DEFAULT), 1);
}

// Staff rows write their text into the record and config.txt; the channel and signalling host
// ask for a restart, the other hosts do not. Non-staff users get no staff rows.
TEST_F(SettingsPages, StaffRowsWriteHostsAndAskForRestartWhereNeeded)
{
	const struct {
		const char *caption;
		size_t offset;
		bool restart;
	} cases[] = {
	        {"Channel", offsetof(Settings, app_channel), true},
	        {"API Host", offsetof(Settings, api_host), false},
	        {"CDN Host", offsetof(Settings, cdn_host), false},
	        {"WebSocket Host", offsetof(Settings, ws_host), true},
	};
	show(UI_SETTINGS_STAFF);
	EXPECT_EQ(ui.find("Channel"), nullptr);
	context.staff = true;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.caption);
		settings = defaults();
		state = SettingsState{};
		actions.sent.clear();
		actions.saved.clear();
		show(UI_SETTINGS_STAFF);
		ASSERT_TRUE(ui.click(c.caption, root));
		ui.view.key_ctrl = true;
		press(SDL_SCANCODE_A);
		ui.view.key_ctrl = false;
		press(SDL_SCANCODE_DELETE);
		ui.type("staging.test", root);
		press(SDL_SCANCODE_RETURN);
		ASSERT_EQ(actions.count(ACTION_APPLY_SAVE), 1);
		Settings expected = defaults();
		snprintf(reinterpret_cast<char *>(&expected) + c.offset, 128, "%s", "staging.test");
		EXPECT_STREQ(reinterpret_cast<const char *>(&actions.saved.back()) + c.offset,
		             "staging.test");
		EXPECT_EQ(read_file(data.file("config.txt")), written(expected));
		EXPECT_EQ(state.restart_needed, c.restart);
	}
}

} // namespace

namespace
{

struct JsonDeleter {
	void operator()(VYR_JSON *value) const { VYR_JSONDestroy(&value); }
};

// The Gamepad sub-page with one controller whose unmapped states the test sets, and an application
// stand-in that writes the lent map to gpmap.json when asked, as the main loop does.
class GamepadPage : public SettingsPages
{
      protected:
	void SetUp() override
	{
		SettingsPages::SetUp();
		map.reset(VYR_JSONCreateObject());
		context.gpmap = map.get();
		snprintf(pad.name, sizeof(pad.name), "%s", "Test Pad ## Pro");
		pad.controllers = 1;
		context.gamepad = &pad;
		writer.dir = data.path;
		writer.map = map.get();
		Writer::current = &writer;
		context.action = Writer::call;
		show(UI_SETTINGS_GAMEPAD);
	}
	void TearDown() override
	{
		Writer::current = nullptr;
		SettingsPages::TearDown();
	}
	// The controller's entry as gpmap.json holds it now.
	GamepadRemap saved() const
	{
		std::unique_ptr<VYR_JSON, JsonDeleter> file(gpmap_load(data.path.c_str()));
		GamepadRemap entry;
		gpmap_remap_entry(file.get(), pad.name, &entry);
		return entry;
	}
	static GamepadRemap identity()
	{
		GamepadRemap entry;
		gpmap_identity(&entry);
		return entry;
	}

	struct Writer {
		std::string dir;
		VYR_JSON *map = nullptr;
		int32_t saves = 0;
		static Writer *current;
		static void call(const ViewHandle *, int32_t action, const void *)
		{
			if (action != ACTION_GPMAP_CHANGED) return;
			current->saves++;
			gpmap_save(current->dir.c_str(), current->map);
		}
	};
	std::unique_ptr<VYR_JSON, JsonDeleter> map;
	SettingsGamepad pad{};
	Writer writer;
};
GamepadPage::Writer *GamepadPage::Writer::current = nullptr;

} // namespace

// Without a controller the page says so and forgets the view's gamepad states.
TEST_F(GamepadPage, WithoutAControllerShowsTheNoticeAndClearsTheStates)
{
	ASSERT_EQ(ui.find("No gamepad detected."), nullptr);
	pad.controllers = 0;
	view_state->pad_buttons[0] = 1;
	view_state->pad_axes[2] = 12000;
	show(UI_SETTINGS_GAMEPAD);
	EXPECT_NE(ui.find("No gamepad detected."), nullptr);
	EXPECT_EQ(ui.find("Remap A Button"), nullptr);
	EXPECT_EQ(view_state->pad_buttons[0], 0);
	EXPECT_EQ(view_state->pad_axes[2], 0);
}

// The controller's name is shown as written ("##" hides nothing), with one row per input and no
// row for the guide button; the mapped states show as pressed or not.
TEST_F(GamepadPage, ListsEveryRowAndTheMappedButtonStates)
{
	EXPECT_NE(ui.find("Test Pad #\xe2\x80\x8b# Pro"), nullptr);
	const char *rows[] = {
	        "A Button",           "B Button",           "X Button",          "Y Button",
	        "Back Button",        "Start Button",       "Left Stick",        "Right Stick",
	        "Left Shoulder",      "Right Shoulder",     "Dpad Up",           "Dpad Down",
	        "Dpad Left",          "Dpad Right",         "Left Stick X Axis", "Left Stick Y Axis",
	        "Right Stick X Axis", "Right Stick Y Axis", "Left Trigger",      "Right Trigger"};
	for (const char *row : rows)
		EXPECT_NE(ui.find(std::string("Remap ") + row), nullptr) << row;
	EXPECT_EQ(ui.find("Remap Guide Button"), nullptr);
	EXPECT_EQ(ui.find("Unmap A Button"), nullptr);
	EXPECT_NE(ui.find("A Button: Unpressed"), nullptr);
	view_state->pad_buttons[0] = 1;
	ui.frame(root);
	EXPECT_NE(ui.find("A Button: Pressed"), nullptr);
	EXPECT_NE(ui.find("B Button: Unpressed"), nullptr);
	const UiWidgetRecord *clear = ui.find("Clear All Mappings");
	ASSERT_NE(clear, nullptr);
	EXPECT_FALSE(clear->enabled);
}

// A remap waits for a raw button; the first one pressed takes the row's number, gpmap.json is
// written, the capture ends and the raw button's row offers its cross, which restores it.
TEST_F(GamepadPage, ARemappedButtonIsSavedAndItsCrossRestoresIt)
{
	const struct {
		const char *row;
		int32_t target;
		int32_t raw;
		const char *raw_row;
	} cases[] = {{"B Button", 1, 3, "Y Button"},
	             {"Dpad Up", 11, 0, "A Button"},
	             {"Start Button", 6, 14, "Dpad Right"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.row);
		writer.saves = 0;
		const UiWidgetRecord *remap = ui.find(std::string("Remap ") + c.row);
		ASSERT_NE(remap, nullptr);
		ASSERT_LT(remap->max.y, ui.view.window_h);
		ASSERT_TRUE(ui.click(std::string("Remap ") + c.row, root));
		ui.frame(root);
		EXPECT_NE(ui.find(std::string(c.row) + ": Press Gamepad Button..."), nullptr);
		EXPECT_EQ(ui.find(std::string("Remap ") + c.row), nullptr);
		ui.frame(root);
		EXPECT_EQ(writer.saves, 0);
		pad.raw_buttons[c.raw] = 1;
		ui.frame(root);
		pad.raw_buttons[c.raw] = 0;
		EXPECT_EQ(writer.saves, 1);
		GamepadRemap want = identity();
		want.button[c.raw] = c.target;
		const GamepadRemap got = saved();
		EXPECT_EQ(memcmp(&got, &want, sizeof(want)), 0);
		ui.frame(root);
		EXPECT_NE(ui.find(std::string("Remap ") + c.row), nullptr);
		const UiWidgetRecord *clear = ui.find("Clear All Mappings");
		ASSERT_NE(clear, nullptr);
		EXPECT_TRUE(clear->enabled);

		ASSERT_TRUE(ui.click(std::string("Unmap ") + c.raw_row, root));
		ui.frame(root);
		EXPECT_EQ(writer.saves, 2);
		const GamepadRemap back = saved();
		const GamepadRemap plain = identity();
		EXPECT_EQ(memcmp(&back, &plain, sizeof(plain)), 0);
		EXPECT_EQ(ui.find(std::string("Unmap ") + c.raw_row), nullptr);
	}
}

// An axis is captured only beyond +-20000 and shown green only beyond +-8000.
TEST_F(GamepadPage, AxesAreCapturedBeyondTheirThreshold)
{
	const struct {
		int16_t value;
		bool captured;
		bool green;
	} cases[] = {{8000, false, false}, {8001, false, true},  {20000, false, true},
	             {20001, true, true},  {-20001, true, true}, {-8000, false, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		map.reset(VYR_JSONCreateObject());
		context.gpmap = map.get();
		writer.map = map.get();
		writer.saves = 0;
		state.remap_kind = SETTINGS_REMAP_NONE;
		pad.raw_axes[2] = c.value;
		show(UI_SETTINGS_GAMEPAD);
		char text[48];
		snprintf(text, sizeof(text), "Right Stick X Axis: %d", c.value);
		const UiWidgetRecord *shown = ui.find(text);
		ASSERT_NE(shown, nullptr);
		const std::vector<ImU32> colours = ui.colours_in(shown->min, shown->max);
		EXPECT_EQ(std::count(colours.begin(), colours.end(), colour::green) > 0, c.green);

		pad.raw_axes[2] = 0;
		ui.frame(root);
		ASSERT_TRUE(ui.click("Remap Left Trigger", root));
		pad.raw_axes[2] = c.value;
		ui.frame(root);
		EXPECT_EQ(writer.saves, c.captured ? 1 : 0);
		EXPECT_EQ(state.remap_kind, c.captured ? SETTINGS_REMAP_NONE : SETTINGS_REMAP_AXIS);
		if (c.captured) {
			EXPECT_EQ(saved().axis[2], 4);
		}
		pad.raw_axes[2] = 0;
	}
}

// "Reverse" flips the axis's reverse flag in gpmap.json; "Clear All Mappings" gives the identity back.
TEST_F(GamepadPage, ReverseIsSavedAndClearAllRestoresTheIdentity)
{
	ASSERT_TRUE(ui.click("Reverse Left Stick Y Axis", root));
	EXPECT_EQ(writer.saves, 1);
	EXPECT_EQ(saved().reverse[1], 1);
	EXPECT_EQ(saved().reverse[0], 0);
	ASSERT_TRUE(ui.click("Remap A Button", root));
	pad.raw_buttons[5] = 1;
	ui.frame(root);
	pad.raw_buttons[5] = 0;
	EXPECT_EQ(saved().button[5], 0);
	view_state->pad_buttons[0] = 1;
	ui.frame(root);
	ASSERT_TRUE(ui.click("Clear All Mappings", root));
	ui.frame(root);
	const GamepadRemap got = saved();
	const GamepadRemap plain = identity();
	EXPECT_EQ(memcmp(&got, &plain, sizeof(plain)), 0);
	// Saving clears the view's states, which the application refills from the new map.
	EXPECT_EQ(view_state->pad_buttons[0], 0);
	const UiWidgetRecord *clear = ui.find("Clear All Mappings");
	ASSERT_NE(clear, nullptr);
	EXPECT_FALSE(clear->enabled);
}
