// test-labels: unit threads
// Gamepad maps: entries read from gpmap.json (damaged and out-of-range ones give the identity),
// remapped buttons and reversed axes, the file round trip, and the per-instance table while the
// user interface installs new maps.
#include "hotkey.h"

#include "temp_dir.h"

#include <vyr/json.h>
#include <vyr/memory.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace
{

using namespace tovrin::app;
using tovrin_test::TempDir;

// The identity written out, for comparisons that do not use the code under test.
GamepadRemap identity()
{
	// Buttons 0..14 and axes 0..5 map to themselves, and reverse stays all zero because the whole
	// struct is value-initialised first.
	GamepadRemap entry = {};
	for (int32_t i = 0; i < 15; i++)
		entry.button[i] = i;
	for (int32_t i = 0; i < 6; i++)
		entry.axis[i] = i;
	return entry;
}

// The comparison is byte for byte over the whole struct, so button, axis and reverse must all
// match exactly.
bool same(const GamepadRemap &a, const GamepadRemap &b)
{
	return memcmp(&a, &b, sizeof a) == 0;
}

// Each entry breaks one rule of the format. The expectations in EntriesFromTheMap show that a
// damaged button or axis list, or a member that is not an object, turns the whole entry into the
// identity, while a short or interrupted reverse list is only cut short.
const char *kMap = R"({
  "Pad A": {"button": [1,0,3,2,4,5,6,7,8,9,10,11,12,14,13], "axis": [2,3,0,1,4,5],
            "reverse": [false,false,true,false,false,true]},
  "Short reverse": {"button": [0,1,2,3,4,5,6,7,8,9,10,11,12,13,14], "axis": [0,1,2,3,4,5],
                    "reverse": [true,true]},
  "Reverse stops at a non-boolean": {"button": [0,1,2,3,4,5,6,7,8,9,10,11,12,13,14],
                    "axis": [0,1,2,3,4,5], "reverse": [true,false,true,1,true,true]},
  "No reverse": {"button": [14,13,12,11,10,9,8,7,6,5,4,3,2,1,0], "axis": [5,4,3,2,1,0]},
  "Highest SDL button": {"button": [20,1,2,3,4,5,6,7,8,9,10,11,12,13,14], "axis": [0,1,2,3,4,5]},
  "Button past SDL": {"button": [21,1,2,3,4,5,6,7,8,9,10,11,12,13,14], "axis": [0,1,2,3,4,5]},
  "Negative button": {"button": [-1,1,2,3,4,5,6,7,8,9,10,11,12,13,14], "axis": [0,1,2,3,4,5]},
  "Axis past SDL": {"button": [0,1,2,3,4,5,6,7,8,9,10,11,12,13,14], "axis": [0,1,2,3,4,6]},
  "Fourteen buttons": {"button": [0,1,2,3,4,5,6,7,8,9,10,11,12,13], "axis": [0,1,2,3,4,5]},
  "Axis as text": {"button": [0,1,2,3,4,5,6,7,8,9,10,11,12,13,14], "axis": [0,1,"2",3,4,5]},
  "No axis": {"button": [1,0,2,3,4,5,6,7,8,9,10,11,12,13,14]},
  "Not an object": [1,2,3]
})";

TEST(GamepadMap, EntriesFromTheMap)
{
	VYR_JSON *map = VYR_JSONParse(kMap);
	ASSERT_NE(map, nullptr);

	// Pad A swaps button pairs 0/1, 2/3 and 13/14, swaps axis pairs 0/2 and 1/3, and reverses sent
	// axes 2 and 5.
	GamepadRemap pad_a = identity();
	const int32_t pad_a_buttons[15] = {1, 0, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 13};
	memcpy(pad_a.button, pad_a_buttons, sizeof pad_a_buttons);
	const int32_t pad_a_axes[6] = {2, 3, 0, 1, 4, 5};
	memcpy(pad_a.axis, pad_a_axes, sizeof pad_a_axes);
	pad_a.reverse[2] = pad_a.reverse[5] = 1;

	// "Short reverse" gives only two flags, so axes 2..5 keep false. "Reverse stops…" sets 0 and 2
	// only, because reading stops at the number 1 in position 3 and the later trues are ignored.
	GamepadRemap short_reverse = identity();
	short_reverse.reverse[0] = short_reverse.reverse[1] = 1;
	GamepadRemap stops = identity();
	stops.reverse[0] = stops.reverse[2] = 1;
	// "No reverse" has no reverse member at all, which is accepted: its buttons and axes are read
	// in full and every flag stays false.
	GamepadRemap backwards = identity();
	for (int32_t i = 0; i < 15; i++)
		backwards.button[i] = 14 - i;
	for (int32_t i = 0; i < 6; i++)
		backwards.axis[i] = 5 - i;
	// Button value 20 is accepted. The next entries, which use 21, -1, axis 6, 14 buttons, a text
	// axis or no axis list, all give the identity instead.
	GamepadRemap highest = identity();
	highest.button[0] = 20;

	struct Case {
		const char *name;
		GamepadRemap expected;
	} cases[] = {
	        {"Pad A", pad_a},
	        {"Short reverse", short_reverse},
	        {"Reverse stops at a non-boolean", stops},
	        {"No reverse", backwards},
	        {"Highest SDL button", highest},
	        {"Button past SDL", identity()},
	        {"Negative button", identity()},
	        {"Axis past SDL", identity()},
	        {"Fourteen buttons", identity()},
	        {"Axis as text", identity()},
	        {"No axis", identity()},
	        {"Not an object", identity()},
	        {"Unknown pad", identity()},
	};
	for (const Case &c : cases) {
		GamepadRemap entry;
		// Filling the entry with 0x66 means any byte that gpmap_remap_entry leaves unwritten makes
		// same() fail.
		memset(&entry, 0x66, sizeof entry);
		gpmap_remap_entry(map, c.name, &entry);
		EXPECT_TRUE(same(entry, c.expected)) << c.name;
	}
	// A null model name and a null map each give the identity rather than failing.
	GamepadRemap entry;
	gpmap_remap_entry(map, nullptr, &entry);
	EXPECT_TRUE(same(entry, identity()));
	gpmap_remap_entry(nullptr, "Pad A", &entry);
	EXPECT_TRUE(same(entry, identity()));
	VYR_JSONDestroy(&map);
}

// Only raw buttons 0 and 14 and raw axes 0 and 2 are remapped. Every other index, including ones
// outside 0..14 and 0..5, passes through unchanged.
TEST(GamepadMap, ButtonsAndAxesAsSent)
{
	GamepadRemap entry = identity();
	entry.button[0] = 1;
	entry.button[14] = 0;
	entry.axis[0] = 2;
	entry.axis[2] = 0;
	entry.reverse[2] = 1; // the sent axis 2, which raw axis 0 becomes

	struct ButtonCase {
		int32_t raw, sent;
	} buttons[] = {{0, 1}, {14, 0}, {5, 5}, {15, 15}, {20, 20}, {-1, -1}};
	for (const ButtonCase &c : buttons)
		EXPECT_EQ(gpmap_button(&entry, c.raw), c.sent) << c.raw;

	// Raw axis 0 is sent as axis 2, which is reversed: -32768 becomes 32767, 32767 becomes -32767,
	// and 0 stays 0. Raw axis 2 becomes axis 0 unreversed, and raw axis 7 passes through as it is.
	struct AxisCase {
		int32_t raw;
		int16_t value;
		int32_t axis;
		int16_t sent;
	} axes[] = {
	        {0, -32768, 2, 32767},  {0, 32767, 2, -32767}, {0, 100, 2, -100}, {0, 0, 2, 0},
	        {2, -32768, 0, -32768}, {1, 1234, 1, 1234},    {7, 55, 7, 55},
	};
	for (const AxisCase &c : axes) {
		// sent starts at 1 so that the 0 expected for raw value 0 proves the function wrote it.
		int16_t sent = 1;
		EXPECT_EQ(gpmap_axis(&entry, c.raw, c.value, &sent), c.axis) << c.raw << " " << c.value;
		EXPECT_EQ(sent, c.sent) << c.raw << " " << c.value;
	}
}

// An empty directory loads as an empty object, not as null, so gpmap_set_entry can be called on
// the result straight away.
TEST(GamepadMap, FileRoundTripAndDamagedFiles)
{
	TempDir dir;
	VYR_JSON *map = gpmap_load(dir.path.c_str());
	ASSERT_NE(map, nullptr);
	EXPECT_EQ(VYR_JSONLength(map), 0);

	GamepadRemap entry = identity();
	entry.button[3] = 12;
	entry.axis[4] = 5;
	entry.axis[5] = 4;
	entry.reverse[4] = 1;
	// "Pad B" is set twice and the second write replaces the first, which leaves two members.
	// After reloading, Pad B equals the last entry, with button[0] = 9.
	gpmap_set_entry(map, "Pad B", &entry);
	gpmap_set_entry(map, "Pad C", &entry);
	entry.button[0] = 9;
	gpmap_set_entry(map, "Pad B", &entry); // replaces
	ASSERT_TRUE(gpmap_save(dir.path.c_str(), map));
	VYR_JSONDestroy(&map);

	map = gpmap_load(dir.path.c_str());
	EXPECT_EQ(VYR_JSONLength(map), 2);
	GamepadRemap loaded;
	gpmap_remap_entry(map, "Pad B", &loaded);
	EXPECT_TRUE(same(loaded, entry));
	VYR_JSONDestroy(&map);

	// An array, truncated JSON, an empty file and a bare number each load as the empty object,
	// which serialises as "{}".
	for (const char *text : {"[1,2,3]", "{\"Pad\": [", "", "17"}) {
		std::ofstream(dir.file("gpmap.json"), std::ios::binary) << text;
		map = gpmap_load(dir.path.c_str());
		ASSERT_NE(map, nullptr) << text;
		char *serialized = VYR_JSONSerialize(map);
		EXPECT_STREQ(serialized, "{}") << text;
		VYR_Free(serialized);
		VYR_JSONDestroy(&map);
	}
}

// The state caches one entry per instance id. The cache is recomputed when a new map is installed
// or when gpmap_state_mark_changed is called.
TEST(GamepadState, EntriesPerInstanceFollowInstalledMaps)
{
	GamepadState state;
	gpmap_state_init(&state);

	// No map yet: the identity.
	EXPECT_TRUE(same(*gpmap_state_entry(&state, 0, "Pad A"), identity()));

	VYR_JSON *map = VYR_JSONParse(kMap);
	gpmap_state_install(&state, map);
	VYR_JSONDestroy(&map); // the state keeps its own copy
	// Instance 3 is first seen with "Pad A" and gets that model's entry, button 0 → 1 and axis 0 →
	// 2.
	EXPECT_EQ(gpmap_state_entry(&state, 3, "Pad A")->button[0], 1);
	EXPECT_EQ(gpmap_state_entry(&state, 3, "Pad A")->axis[0], 2);
	EXPECT_EQ(gpmap_state_entry(&state, 1, "No reverse")->button[0], 14);
	// A null name gives an identity entry. Instance ids -1 and 1<<20 also return the identity,
	// because the table does not hold them.
	EXPECT_EQ(gpmap_state_entry(&state, 2, nullptr)->button[0], 0);
	EXPECT_TRUE(same(*gpmap_state_entry(&state, -1, "Pad A"), identity()));
	EXPECT_TRUE(same(*gpmap_state_entry(&state, 1 << 20, "Pad A"), identity()));
	// A known instance keeps its entry until something changes.
	EXPECT_EQ(gpmap_state_entry(&state, 3, "No reverse")->button[0], 1);

	// A new map for the model reaches instances seen before.
	VYR_JSON *edited = VYR_JSONCreateObject();
	GamepadRemap entry = identity();
	entry.button[0] = 7;
	gpmap_set_entry(edited, "Pad A", &entry);
	gpmap_state_install(&state, edited);
	VYR_JSONDestroy(&edited);
	// After the install, instance 3 and instance 0 both see the new "Pad A" entry, even though
	// they were looked up before under other circumstances.
	EXPECT_EQ(gpmap_state_entry(&state, 3, "Pad A")->button[0], 7);
	EXPECT_EQ(gpmap_state_entry(&state, 0, "Pad A")->button[0], 7);

	// A controller coming or going recomputes as well.
	gpmap_state_mark_changed(&state);
	EXPECT_EQ(gpmap_state_entry(&state, 1, "Pad A")->button[0], 7);
	gpmap_state_destroy(&state);
	// gpmap_state_destroy leaves the mutex pointer null.
	EXPECT_EQ(state.mutex, nullptr);
}

// One thread installs maps while this thread keeps recomputing entries. The recomputed values must
// all come from some installed map and must never go back to an older one.
TEST(GamepadState, InstallingWhileRemappingFromAnotherThread)
{
	GamepadState state;
	gpmap_state_init(&state);
	std::atomic<bool> done{false};

	// The user interface installs maps whose "Pad" entry sends button 0 as 1 to 10.
	std::thread ui([&] {
		for (int32_t round = 1; round <= 10; round++) {
			VYR_JSON *map = VYR_JSONCreateObject();
			GamepadRemap entry = identity();
			entry.button[0] = round;
			gpmap_set_entry(map, "Pad", &entry);
			gpmap_state_install(&state, map);
			VYR_JSONDestroy(&map);
		}
		done = true;
	});
	// Every entry the main thread computes comes from some installed map, and a later one never
	// goes back to an older map.
	int32_t last = 0;
	bool in_range = true, monotonic = true;
	// Calling mark_changed every third turn forces recomputation while installs are in progress.
	// The loop stops early once the UI thread is done and 10 has been seen, and otherwise after
	// 200000 turns.
	for (int turn = 0; turn < 200000; turn++) {
		if (turn % 3 == 0) gpmap_state_mark_changed(&state);
		int32_t sent = gpmap_button(gpmap_state_entry(&state, 0, "Pad"), 0);
		// 0 is in range because, before the first install, the entry is the identity, which sends
		// button 0 as 0.
		in_range = in_range && sent >= 0 && sent <= 10;
		monotonic = monotonic && sent >= last;
		last = sent;
		if (done && last == 10) break;
	}
	ui.join();
	EXPECT_TRUE(in_range);
	EXPECT_TRUE(monotonic);
	// Once the UI thread has been joined, one more mark_changed forces a recomputation that has to
	// see the last install, round 10.
	gpmap_state_mark_changed(&state);
	EXPECT_EQ(gpmap_button(gpmap_state_entry(&state, 0, "Pad"), 0), 10);
	gpmap_state_destroy(&state);
}

} // namespace
