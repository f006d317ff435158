/*
 * Tests the container helpers: the djb2 string hash, the hash table with string and integer keys,
 * the doubly linked list, and the stable sort. Table iteration order serves as a probe of its
 * layout. Keys come out bucket by bucket, and within a bucket in slot order, which shows how
 * removed slots are reused. Destroy functions are checked through a shared counter that the free
 * callback increments.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vyr/containers.h"
#include "vyr/memory.h"

namespace
{

TEST(DJB2, KnownValues)
{
	// Each step computes h * 33 + byte, starting from 5381. "a" gives 5381 × 33 + 97 = 177670, and
	// "\xff" gives 177573 + 255 = 177828.
	struct Case {
		const char *text;
		uint32_t hash;
	} cases[] = {
	        {"", 5381u},
	        {"a", 177670u},
	        {"abc", 193485963u},
	        {"\xff", 177828u}, // bytes are read unsigned
	        {"hello world, this wraps around 32 bits", 0u},
	};
	// The last value is computed the long way, wrapping modulo 2^32.
	uint64_t h = 5381;
	// Computes the last case's expected value in 64 bits, masking to 32 after each step.
	for (const char *p = cases[4].text; *p; p++)
		h = (h * 33 + static_cast<unsigned char>(*p)) & 0xFFFFFFFFu;
	cases[4].hash = static_cast<uint32_t>(h);
	for (const auto &c : cases)
		EXPECT_EQ(VYR_DJB2(c.text), c.hash) << c.text;
}

std::vector<std::string> all_keys(VYR_Hash *table)
{
	std::vector<std::string> keys;
	VYR_HashCursor cursor = {0, 0};
	// Reset to a non-null marker before each call, so a key left over from an earlier call cannot
	// pass for a new one.
	const char *key = reinterpret_cast<const char *>(1);
	while (VYR_HashNextKey(table, &cursor, &key)) {
		EXPECT_NE(key, nullptr);
		keys.emplace_back(key);
		key = reinterpret_cast<const char *>(1);
	}
	EXPECT_EQ(key, nullptr); // cleared before the search
	return keys;
}

TEST(Hash, SetReplacesAndReturnsThePreviousValue)
{
	VYR_Hash *table = VYR_HashCreate(20);
	int one = 1, two = 2;
	// VYR_HashSet returns the value it replaced, or null for a new key.
	EXPECT_EQ(VYR_HashSet(table, "key", &one), nullptr);
	EXPECT_EQ(VYR_HashSet(table, "key", &two), &one);
	EXPECT_EQ(VYR_HashGet(table, "key"), &two);
	EXPECT_EQ(all_keys(table), std::vector<std::string>{"key"});
	EXPECT_EQ(VYR_HashGet(table, "Key"), nullptr); // case-sensitive
	EXPECT_EQ(VYR_HashGet(table, "missing"), nullptr);
	EXPECT_EQ(VYR_HashPop(table, "missing"), nullptr);
	EXPECT_EQ(VYR_HashPop(table, "key"), &two);
	EXPECT_EQ(VYR_HashGet(table, "key"), nullptr);
	EXPECT_TRUE(all_keys(table).empty());
	VYR_HashDestroy(&table, nullptr);
}

TEST(Hash, IntegerKeysShareTheStringKeySpace)
{
	VYR_Hash *table = VYR_HashCreate(0);
	int a = 0, b = 0, c = 0;
	// Integer keys are stored as "#" plus lowercase hex without leading zeros. So 255 is "#ff" and
	// can be read, replaced or removed through either interface.
	struct Case {
		uint64_t key;
		const char *text;
		int *value;
	} cases[] = {{255, "#ff", &a}, {0, "#0", &b}, {0xFFFFFFFFFFFFFFFFull, "#ffffffffffffffff", &c}};
	for (const auto &k : cases) {
		EXPECT_EQ(VYR_HashSetInt(table, k.key, k.value), nullptr);
		EXPECT_EQ(VYR_HashGet(table, k.text), k.value) << k.text;
		EXPECT_EQ(VYR_HashGetInt(table, k.key), k.value) << k.text;
	}
	int d = 0;
	EXPECT_EQ(VYR_HashSet(table, "#ff", &d), &a); // same entry
	EXPECT_EQ(VYR_HashPopInt(table, 255), &d);
	EXPECT_EQ(VYR_HashGet(table, "#ff"), nullptr);
	// 255 has been removed, so only 0 and the all-ones key remain.
	EXPECT_EQ(all_keys(table).size(), 2u);
	VYR_HashDestroy(&table, nullptr);
}

// With one bucket, key order is slot order: a removed key's slot is reused (the last free one
// first) instead of growing the bucket.
TEST(Hash, FreedSlotsAreReusedLastFreeFirst)
{
	VYR_Hash *table = VYR_HashCreate(1);
	int v = 0;
	for (const char *k : {"a", "b", "c"})
		VYR_HashSet(table, k, &v);
	VYR_HashPop(table, "b");
	EXPECT_EQ(all_keys(table), (std::vector<std::string>{"a", "c"}));
	VYR_HashSet(table, "d", &v);
	EXPECT_EQ(all_keys(table), (std::vector<std::string>{"a", "d", "c"}));
	VYR_HashPop(table, "a");
	VYR_HashPop(table, "d");
	VYR_HashSet(table, "e", &v); // slots 0 and 1 free: takes 1
	EXPECT_EQ(all_keys(table), (std::vector<std::string>{"e", "c"}));
	// f takes slot 0, the only free slot; g then finds none and goes into slot 3.
	VYR_HashSet(table, "f", &v);
	VYR_HashSet(table, "g", &v); // no free slot left: appended
	EXPECT_EQ(all_keys(table), (std::vector<std::string>{"f", "e", "c", "g"}));
	VYR_HashDestroy(&table, nullptr);
}

// A table made with 0 buckets has 100: keys come in ascending order of djb2 modulo 100.
TEST(Hash, ZeroBucketsMeansOneHundredAndKeysComeInBucketOrder)
{
	VYR_Hash *table = VYR_HashCreate(0);
	std::vector<std::string> keys;
	for (int i = 0; i < 40; i++)
		keys.push_back("key" + std::to_string(i));
	int v = 0;
	for (const auto &k : keys)
		VYR_HashSet(table, k.c_str(), &v);
	for (int i = 0; i < 40; i += 3)
		VYR_HashPop(table, keys[i].c_str());
	// Nothing is re-inserted, so keys within one bucket stay in insertion order. A stable sort on
	// the bucket number therefore gives the expected order of the 26 keys left after 14 pops.
	std::vector<std::string> expected;
	for (int i = 0; i < 40; i++)
		if (i % 3 != 0) expected.push_back(keys[i]);
	std::stable_sort(expected.begin(), expected.end(), [](const std::string &x, const std::string &y) {
		return VYR_DJB2(x.c_str()) % 100 < VYR_DJB2(y.c_str()) % 100;
	});
	EXPECT_EQ(all_keys(table), expected);
	VYR_HashDestroy(&table, nullptr);
}

// Counts free-callback calls; each test resets it before use.
int destroyed = 0;
void count_and_free(void *p)
{
	destroyed++;
	VYR_Free(p);
}

TEST(Hash, DestroyFreesEveryStoredValue)
{
	VYR_Hash *table = VYR_HashCreate(3);
	destroyed = 0;
	for (int i = 0; i < 10; i++)
		VYR_HashSetInt(table, i, VYR_Alloc(1, 8));
	VYR_HashSet(table, "null value", nullptr);
	VYR_Free(VYR_HashPopInt(table, 4));
	VYR_HashDestroy(&table, count_and_free);
	// 11 entries were set and one was popped, so 9 calls means the null value is never passed to
	// the callback.
	EXPECT_EQ(destroyed, 9);
	// A null handle pointer, or one that points at null, is ignored.
	VYR_HashDestroy(nullptr, nullptr);
	VYR_Hash *none = nullptr;
	VYR_HashDestroy(&none, count_and_free);
}

std::vector<int> list_values(VYR_List *list)
{
	std::vector<int> values;
	// Walks forward, checking that each node's prev is the node before it and that last is the
	// final node.
	const VYR_ListNode *prev = nullptr;
	for (VYR_ListNode *n = VYR_ListFirst(list); n; n = n->next) {
		EXPECT_EQ(n->prev, prev);
		prev = n;
		values.push_back(*static_cast<int *>(n->value));
	}
	EXPECT_EQ(list->last, prev);
	return values;
}

TEST(List, AppendRemoveKeepBothEndsRight)
{
	VYR_List *list = VYR_ListCreate();
	EXPECT_EQ(VYR_ListFirst(list), nullptr);
	int v[5] = {0, 1, 2, 3, 4};
	VYR_ListNode *nodes[5];
	for (int i = 0; i < 5; i++)
		nodes[i] = VYR_ListAppend(list, &v[i]);
	EXPECT_EQ(list_values(list), (std::vector<int>{0, 1, 2, 3, 4}));
	EXPECT_EQ(VYR_ListRemove(list, nodes[2]), &v[2]); // middle
	EXPECT_EQ(VYR_ListRemove(list, nodes[0]), &v[0]); // first
	EXPECT_EQ(VYR_ListRemove(list, nodes[4]), &v[4]); // last
	EXPECT_EQ(list_values(list), (std::vector<int>{1, 3}));
	VYR_ListRemove(list, nodes[1]);
	VYR_ListRemove(list, nodes[3]);
	// Removing the last two nodes must clear both first and last.
	EXPECT_EQ(VYR_ListFirst(list), nullptr);
	EXPECT_EQ(list->last, nullptr);
	VYR_ListAppend(list, &v[4]); // usable again after emptying
	EXPECT_EQ(list_values(list), std::vector<int>{4});
	VYR_ListDestroy(&list, nullptr);
	EXPECT_EQ(list, nullptr);
}

TEST(List, DestroyCallsTheFreeFunctionOnEachValue)
{
	VYR_List *list = VYR_ListCreate();
	destroyed = 0;
	for (int i = 0; i < 4; i++)
		VYR_ListAppend(list, VYR_Alloc(1, 4));
	VYR_ListDestroy(&list, count_and_free);
	EXPECT_EQ(destroyed, 4);
	EXPECT_EQ(list, nullptr);
	VYR_ListDestroy(&list, count_and_free);
	VYR_ListDestroy(nullptr, nullptr);
}

struct Item {
	int key;
	int original;
};

int by_key(const void *a, const void *b)
{
	// Subtraction works as a comparator here because keys only range from 0 to 9.
	return static_cast<const Item *>(a)->key - static_cast<const Item *>(b)->key;
}

TEST(Sort, IsStableAndMatchesStdStableSort)
{
	// The fixed seed gives the same input on every run. Keys 0 to 9 produce many ties, and
	// original records each input position so stability can be checked.
	std::mt19937 rng(12345);
	for (size_t count : {0, 1, 2, 7, 1000}) {
		std::vector<Item> items(count);
		for (size_t i = 0; i < count; i++)
			items[i] = {static_cast<int>(rng() % 10), static_cast<int>(i)};
		std::vector<Item> expected = items;
		std::stable_sort(expected.begin(), expected.end(),
		                 [](const Item &a, const Item &b) { return a.key < b.key; });
		VYR_Sort(items.data(), count, sizeof(Item), by_key);
		for (size_t i = 0; i < count; i++) {
			ASSERT_EQ(items[i].key, expected[i].key) << i;
			ASSERT_EQ(items[i].original, expected[i].original) << i;
		}
	}
}

// Elements wider than a pointer are moved whole.
TEST(Sort, MovesWideElements)
{
	struct Wide {
		char name[40];
		int rank;
	};
	// Tied ranks must keep input order: alpha before echo, and charlie before delta.
	std::vector<Wide> items = {{"charlie", 2}, {"alpha", 0}, {"delta", 2}, {"bravo", 1}, {"echo", 0}};
	VYR_Sort(items.data(), items.size(), sizeof(Wide), [](const void *a, const void *b) {
		return static_cast<const Wide *>(a)->rank - static_cast<const Wide *>(b)->rank;
	});
	std::vector<std::string> names;
	for (auto &w : items)
		names.emplace_back(w.name);
	EXPECT_EQ(names, (std::vector<std::string>{"alpha", "echo", "bravo", "charlie", "delta"}));
}

} // namespace
