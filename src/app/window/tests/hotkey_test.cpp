// Hotkeys: hotkey.json defaults, round trip and damaged files; the lookup table and matching;
// descriptions for the user interface.
#include "hotkey.h"

#include "temp_dir.h"

#include <vyr/json.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace
{

using namespace tovrin::app;
using tovrin_test::TempDir;

// The default table as the user sees it: name, scancode, modifiers, global.
struct Expected {
	// name is the member key in hotkey.json, key is the scancode, mod is the modifier mask, and
	// global is written as a JSON boolean.
	const char *name;
	int32_t key;
	int32_t mod;
	uint8_t global;
};
// Entry i describes hotkey number i + 1, and the file lists its members in this same order. Only
// accept_all and kick_all are global, and ignore has key 0 and no modifiers.
const Expected kDefaults[] = {
        {"disconnect", 53, 0x140, 0}, {"window_mode", 26, 0x41, 0}, {"menu", 16, 0x41, 0},
        {"chat", 6, 0x41, 0},         {"immersive", 12, 0x41, 0},   {"ignore", 0, 0, 0},
        {"accept_all", 58, 0x40, 1},  {"kick_all", 60, 0x40, 1},    {"detach", 29, 0x140, 0},
        {"display", 7, 0x41, 0},      {"sas", 77, 0x140, 0},        {"screen", 22, 0x41, 0},
};

// Binary mode writes the text byte for byte, so the later check of whether the file changed
// compares exactly what was written.
void write_text(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
}

// Names are compared by content, so tables filled by separate calls can match.
bool equal(const Hotkey &a, const Hotkey &b)
{
	return strcmp(a.name, b.name) == 0 && a.key == b.key && a.mod == b.mod && a.global == b.global;
}

TEST(HotkeyFile, MissingFileGivesDefaultsAndWritesThem)
{
	TempDir dir;
	Hotkey table[kHotkeyCount];
	// Filling the table with 0x7F exposes any field that hotkeys_load leaves unset. Slot 0 must
	// come back with an empty name and key 0, and the named hotkeys occupy slots 1..12.
	memset(table, 0x7F, sizeof table);
	hotkeys_load(dir.path.c_str(), table);

	EXPECT_EQ(table[0].name[0], '\0');
	EXPECT_EQ(table[0].key, 0);
	for (int32_t h = 1; h <= 12; h++) {
		const Expected &e = kDefaults[h - 1];
		EXPECT_STREQ(table[h].name, e.name);
		EXPECT_EQ(table[h].key, e.key) << e.name;
		EXPECT_EQ(table[h].mod, e.mod) << e.name;
		EXPECT_EQ(table[h].global, e.global) << e.name;
	}

	// The missing file is created with 12 members in default order, each an object with integer
	// key and mod and a boolean global.
	VYR_JSON *root = VYR_JSONReadFile(dir.file("hotkey.json").c_str());
	ASSERT_NE(root, nullptr);
	EXPECT_EQ(VYR_JSONLength(root), 12);
	for (int32_t i = 0; i < 12; i++) {
		const Expected &e = kDefaults[i];
		EXPECT_STREQ(VYR_JSONObjGetKey(root, i), e.name);
		VYR_JSON *member = VYR_JSONObjGetItem(root, e.name);
		int32_t key = -1, mod = -1;
		// These sentinels make a member that is missing or unreadable fail the comparisons even if
		// the getters do not report it.
		uint8_t global = 9;
		EXPECT_TRUE(VYR_JSONGetInt(VYR_JSONObjGetItem(member, "key"), &key));
		EXPECT_TRUE(VYR_JSONGetInt(VYR_JSONObjGetItem(member, "mod"), &mod));
		EXPECT_TRUE(VYR_JSONGetBool(VYR_JSONObjGetItem(member, "global"), &global));
		EXPECT_EQ(key, e.key);
		EXPECT_EQ(mod, e.mod);
		EXPECT_EQ(global, e.global);
	}
	VYR_JSONDestroy(&root);
}

// The edits cover the key, the mask, and global in both directions, and the comparison runs over
// every slot including slot 0.
TEST(HotkeyFile, SavedTableReadsBack)
{
	TempDir dir;
	Hotkey table[kHotkeyCount];
	hotkeys_restore_defaults(table);
	table[kHotkeyChat].key = 9;
	table[kHotkeyChat].mod = 0x101;
	table[kHotkeyIgnore].key = 30;
	table[kHotkeyIgnore].global = 1;
	table[kHotkeyKickAll].global = 0;
	ASSERT_TRUE(hotkeys_save(dir.path.c_str(), table));

	Hotkey loaded[kHotkeyCount];
	memset(loaded, 0x7F, sizeof loaded);
	hotkeys_load(dir.path.c_str(), loaded);
	for (int32_t h = 0; h < kHotkeyCount; h++)
		EXPECT_TRUE(equal(loaded[h], table[h])) << h;
}

TEST(HotkeyFile, DamagedMembersFallBackOneByOne)
{
	// Every member of the file moves the hotkey to F5 with Ctrl, so a default stands out.
	auto file_with = [](const std::function<std::string(const Expected &)> &member) {
		std::string text = "{";
		for (const Expected &e : kDefaults) {
			if (text.size() > 1) text += ",";
			text += "\"" + std::string(e.name) + "\":" + member(e);
		}
		return text + "}";
	};
	// Every member starts as the same valid object. Each damaged case then replaces exactly one
	// hotkey's member with a broken one.
	auto good = [](const Expected &) { return std::string(R"({"key":62,"mod":64,"global":false})"); };
	struct Case {
		const char *what;
		std::string text;
		int32_t damaged; // hotkey that falls back, 0: none, -1: all
		// rewritten is whether the file on disk differs from the text written after hotkeys_load
		// runs.
		bool rewritten;
	} cases[] = {
	        {"all members good", file_with(good), 0, false},
	        {"chat lacks global", file_with([&](const Expected &e) {
		         return strcmp(e.name, "chat") ? good(e) : std::string(R"({"key":62,"mod":64})");
	         }),
	         kHotkeyChat, false},
	        {"menu key is a string", file_with([&](const Expected &e) {
		         return strcmp(e.name, "menu")
		                        ? good(e)
		                        : std::string(R"({"key":"62","mod":64,"global":false})");
	         }),
	         kHotkeyMenu, false},
	        {"sas global is a number", file_with([&](const Expected &e) {
		         return strcmp(e.name, "sas") ? good(e)
		                                      : std::string(R"({"key":62,"mod":64,"global":0})");
	         }),
	         kHotkeySas, false},
	        {"detach is not an object", file_with([&](const Expected &e) {
		         return strcmp(e.name, "detach") ? good(e) : std::string("[62,64]");
	         }),
	         kHotkeyDetach, false},
	        {"not JSON", "{\"disconnect\": {", -1, true},
	        {"empty file", "", -1, true},
	};
	for (const Case &c : cases) {
		TempDir dir;
		const std::string path = dir.file("hotkey.json");
		write_text(path, c.text);
		Hotkey table[kHotkeyCount];
		hotkeys_load(dir.path.c_str(), table);
		for (int32_t h = 1; h <= 12; h++) {
			// Names always follow the defaults. Key, mod and global must be the good member's 62,
			// 64 and false unless this hotkey falls back.
			bool fallback = c.damaged == -1 || c.damaged == h;
			EXPECT_STREQ(table[h].name, kDefaults[h - 1].name) << c.what;
			EXPECT_EQ(table[h].key, fallback ? kDefaults[h - 1].key : 62)
			        << c.what << " hotkey " << h;
			EXPECT_EQ(table[h].mod, fallback ? kDefaults[h - 1].mod : 64)
			        << c.what << " hotkey " << h;
			EXPECT_EQ(table[h].global, fallback ? kDefaults[h - 1].global : 0)
			        << c.what << " hotkey " << h;
		}
		std::ifstream in(path);
		std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		// The file is read back whole and compared with the text written, to see whether loading
		// rewrote it.
		EXPECT_EQ(now != c.text, c.rewritten) << c.what;
	}
}

TEST(HotkeyLookup, MatchesTheFirstHotkeyWhoseModifiersAreHeld)
{
	Hotkey defaults[kHotkeyCount];
	hotkeys_restore_defaults(defaults);

	// Hotkeys 3 and 4 on the same key and mask, 6 without modifiers, 11 on key 0.
	Hotkey custom[kHotkeyCount];
	hotkeys_restore_defaults(custom);
	custom[kHotkeyMenu].key = 30;
	custom[kHotkeyMenu].mod = 0x40;
	custom[kHotkeyChat].key = 30;
	custom[kHotkeyChat].mod = 0x40;
	custom[kHotkeyIgnore].key = 31;
	custom[kHotkeyIgnore].mod = 0;
	custom[kHotkeySas].key = 0;
	custom[kHotkeySas].mod = 0x40;

	// The rules these cases pin down: every bit of the mask must be held and extra bits are
	// allowed, so left Ctrl+Alt (0x140) matches but right Ctrl with right Alt (0x280) does not.
	// Caps Lock (0x2000) is ignored. Global hotkeys, scancodes outside 0..255, masks of 0 and key
	// 0 never match. When two hotkeys share a key and mask, the lower number wins.
	struct Case {
		const char *what;
		const Hotkey *table;
		int32_t scancode;
		int32_t mod;
		int32_t hotkey;
	} cases[] = {
	        {"left Ctrl+Alt+grave disconnects", defaults, 53, 0x140, kHotkeyDisconnect},
	        {"right Ctrl+Alt+grave does not", defaults, 53, 0x280, 0},
	        {"extra modifiers still match", defaults, 53, 0x141, kHotkeyDisconnect},
	        {"left Ctrl+Shift+D is display", defaults, 7, 0x41, kHotkeyDisplay},
	        {"Ctrl+Alt+D is not", defaults, 7, 0x140, 0},
	        {"D alone goes to the host", defaults, 7, 0, 0},
	        {"Caps Lock is not a modifier of hotkeys", defaults, 7, 0x2041, kHotkeyDisplay},
	        {"global hotkeys have no effect", defaults, 58, 0x40, 0},
	        {"scancodes from 256 up are never hotkeys", defaults, 256, 0x140, 0},
	        {"negative scancode", defaults, -1, 0x140, 0},
	        {"same key and mask: the lower number wins", custom, 30, 0x40, kHotkeyMenu},
	        {"no modifiers: never a hotkey", custom, 31, 0x40, 0},
	        {"no modifiers held", custom, 31, 0, 0},
	        {"key 0 is never a hotkey", custom, 0, 0x40, 0},
	};
	for (const Case &c : cases) {
		HotkeyLookup lookup;
		// The 0x55 fill means hotkeys_build must set every part of the lookup that the matching
		// reads.
		memset(&lookup, 0x55, sizeof lookup);
		hotkeys_build(c.table, &lookup, nullptr);
		EXPECT_EQ(hotkey_match(&lookup, c.scancode, c.mod), c.hotkey) << c.what;
	}

	// The table counts what sits on each key.
	HotkeyLookup lookup;
	hotkeys_build(custom, &lookup, nullptr);
	// Key 30 holds menu and chat. Key 31 counts nothing because ignore has mask 0, key 0 counts
	// nothing because sas was moved there, and key 58 counts nothing because accept_all is global.
	EXPECT_EQ(lookup.keys[30].present, 2);
	EXPECT_EQ(lookup.keys[31].present, 0);
	EXPECT_EQ(lookup.keys[0].present, 0);
	EXPECT_EQ(lookup.keys[58].present, 0);

	// With a directory the table is saved as well.
	TempDir dir;
	// With a directory, hotkeys_build also saves the table, so a load from the same directory sees
	// the custom keys, including a mask of 0.
	hotkeys_build(custom, &lookup, dir.path.c_str());
	Hotkey loaded[kHotkeyCount];
	hotkeys_load(dir.path.c_str(), loaded);
	EXPECT_EQ(loaded[kHotkeyChat].key, 30);
	EXPECT_EQ(loaded[kHotkeyIgnore].mod, 0);
}

TEST(HotkeyDescribe, NamesModifiersThenTheKey)
{
	// Left and right versions of a modifier share one name, so 0x80 is Ctrl and 0x200 is Alt, and
	// 0xC00 gives Win only once. Key 0 adds no key name. A size of 8 gives "Ctrl+`", with Alt left
	// out, and a size of 1 gives the empty string.
	struct Case {
		int32_t key;
		int32_t mod;
		size_t size;
		const char *text;
	} cases[] = {
	        {53, 0x140, 64, "Ctrl+Alt+`"},
	        {26, 0x41, 64, "Ctrl+Shift+W"},
	        {58, 0x80, 64, "Ctrl+F1"},
	        {77, 0x200, 64, "Alt+End"},
	        {4, 0xC00, 64, "Win+A"},
	        {0, 0x41, 64, "Ctrl+Shift+"},
	        {30, 0, 64, "1"},
	        {53, 0x140, 8, "Ctrl+`"},
	        {53, 0x140, 1, ""},
	};
	for (const Case &c : cases) {
		char text[64];
		// Filling the buffer with 'z' makes the comparison fail unless hotkey_describe writes a
		// terminator within the given size.
		memset(text, 'z', sizeof text);
		hotkey_describe(c.key, c.mod, text, c.size);
		EXPECT_STREQ(text, c.text) << c.key << " " << c.mod << " " << c.size;
	}
}

} // namespace
