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

} // namespace
