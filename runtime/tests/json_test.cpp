/*
 * Tests the VYR JSON API: parsing, serializing, typed getters, object and array builders, deep
 * duplication and file round trips. Every handle a test creates is either wrapped in Json, which
 * destroys it at scope end, or destroyed by hand with VYR_JSONDestroy. The serialize helper turns
 * a handle into a std::string so that whole trees can be compared in one assertion. Several tests
 * pass null handles on purpose, checking that lookups return null, getters return false and
 * mutators do nothing. JsonFiles gives each file test its own temporary directory and removes it
 * afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <memory>
#include <string>

#include "vyr/json.h"
#include "vyr/memory.h"

namespace
{

// Owns a parsed or built value for the test's duration.
struct Json {
	// Public so tests can compare the raw handle against nullptr; a null handle is legal here and
	// is passed through to the API unchanged.
	VYR_JSON *value;
	explicit Json(VYR_JSON *v) : value(v) {}
	explicit Json(const char *text) : value(VYR_JSONParse(text)) {}
	// Takes the address of the handle; SetItemReplacesInPlace shows that destroying through the
	// address nulls the caller's pointer.
	~Json() { VYR_JSONDestroy(&value); }
	// Copying is deleted so that two wrappers never destroy the same handle.
	Json(const Json &) = delete;
	Json &operator=(const Json &) = delete;
	// The implicit conversion lets a Json be passed directly to any function that takes a VYR_JSON
	// pointer.
	operator VYR_JSON *() const { return value; }
};

std::string serialize(const VYR_JSON *value)
{
	// The returned text is heap memory released with VYR_Free; a null result maps to "<null>" so a
	// failed serialization never compares equal to the text "null".
	char *text = VYR_JSONSerialize(value);
	std::string out = text ? text : "<null>";
	VYR_Free(text);
	return out;
}

TEST(JsonParse, AcceptsWhatTheWireSends)
{
	struct Case {
		const char *input;
		const char *serialized; // nullptr: parse fails
	} cases[] = {
	        {"{\"a\":1,\"b\":[true,false,null],\"c\":\"x\"}",
	         "{\"a\":1,\"b\":[true,false,null],\"c\":\"x\"}"},
	        {" \n\t{ \"a\" : [ 1 , 2.5 ] }", "{\"a\":[1,2.5]}"},
	        {"\xEF\xBB\xBF{\"bom\":true}", "{\"bom\":true}"},
	        {"\x01\x02\x1f {\"ctl\":1}", "{\"ctl\":1}"},
	        {"{\"a\":1} trailing garbage", "{\"a\":1}"},
	        {"[1,2]]]", "[1,2]"},
	        {"\"text\\u00e9\\n\"", "\"text\xC3\xA9\\n\""},
	        {"-0.5", "-0.5"},
	        {"", nullptr},
	        {"{\"a\":", nullptr},
	        {"{a:1}", nullptr},
	        {"nul", nullptr},
	};
	for (const auto &c : cases) {
		Json value(c.input);
		if (!c.serialized) {
			EXPECT_EQ(value.value, nullptr) << c.input;
			continue;
		}
		// ASSERT stops the test here so serialize is never reached after an unexpected parse
		// failure.
		ASSERT_NE(value.value, nullptr) << c.input;
		EXPECT_EQ(serialize(value), c.serialized) << c.input;
	}
	EXPECT_EQ(VYR_JSONParse(nullptr), nullptr);
}

TEST(JsonSerialize, NullHandleGivesNullTextAndDuplicateGivesJsonNull)
{
	// A null handle serializes as "null", and duplicating null yields a real JSON null, which is
	// not a bool.
	EXPECT_EQ(serialize(nullptr), "null");
	Json dup(VYR_JSONDuplicate(nullptr));
	ASSERT_NE(dup.value, nullptr);
	EXPECT_EQ(serialize(dup), "null");
	uint8_t flag = 9;
	EXPECT_FALSE(VYR_JSONGetBool(dup, &flag));
}

TEST(JsonGetters, SucceedOnlyOnTheMatchingType)
{
	Json doc("{\"s\":\"hello\",\"i\":42,\"f\":2.9,\"nf\":-2.9,\"big\":3e9,\"small\":-3e9,"
	         "\"t\":true,\"F\":false,\"n\":null,\"five\":\"5\",\"one\":1,\"arr\":[1],\"obj\":{}}");
	ASSERT_NE(doc.value, nullptr);
	struct IntCase {
		const char *key;
		bool ok;
		int32_t value;
	} ints[] = {
	        {"i", true, 42},          {"f", true, 2},     {"nf", true, -2},      {"big", true, INT_MAX},
	        {"small", true, INT_MIN}, {"five", false, 0}, {"t", false, 0},       {"n", false, 0},
	        {"arr", false, 0},        {"obj", false, 0},  {"missing", false, 0},
	};
	// Only numbers succeed. 2.9 becomes 2 and -2.9 becomes -2 (truncation toward zero), while 3e9
	// and -3e9 saturate to INT_MAX and INT_MIN. On failure out keeps 12345, showing that a failing
	// getter writes nothing.
	for (const auto &c : ints) {
		int32_t out = 12345;
		EXPECT_EQ(VYR_JSONGetInt(VYR_JSONObjGetItem(doc, c.key), &out), c.ok) << c.key;
		EXPECT_EQ(out, c.ok ? c.value : 12345) << c.key;
	}

	float f = -1.0f;
	EXPECT_TRUE(VYR_JSONGetFloat(VYR_JSONObjGetItem(doc, "f"), &f));
	EXPECT_FLOAT_EQ(f, 2.9f);
	// The float getter keeps the magnitude that the int getter saturated.
	EXPECT_TRUE(VYR_JSONGetFloat(VYR_JSONObjGetItem(doc, "big"), &f));
	EXPECT_FLOAT_EQ(f, 3e9f);
	f = -1.0f;
	EXPECT_FALSE(VYR_JSONGetFloat(VYR_JSONObjGetItem(doc, "five"), &f));
	EXPECT_FALSE(VYR_JSONGetFloat(VYR_JSONObjGetItem(doc, "t"), &f));
	EXPECT_EQ(f, -1.0f);

	struct BoolCase {
		const char *key;
		bool ok;
		uint8_t value;
	} bools[] = {{"t", true, 1}, {"F", true, 0}, {"one", false, 0}, {"s", false, 0}, {"n", false, 0}};
	// Only true and false are accepted; the number 1 and the string are refused and leave out at
	// 7.
	for (const auto &c : bools) {
		uint8_t out = 7;
		EXPECT_EQ(VYR_JSONGetBool(VYR_JSONObjGetItem(doc, c.key), &out), c.ok) << c.key;
		EXPECT_EQ(out, c.ok ? c.value : 7) << c.key;
	}

	char buffer[4] = {'z', 'z', 'z', 'z'};
	// "hello" does not fit in 4 bytes, so it is cut to "hel" plus the terminator, yet the call
	// still reports success.
	EXPECT_TRUE(VYR_JSONGetString(VYR_JSONObjGetItem(doc, "s"), buffer, sizeof buffer));
	EXPECT_STREQ(buffer, "hel");
	char untouched[8] = "same";
	EXPECT_FALSE(VYR_JSONGetString(VYR_JSONObjGetItem(doc, "i"), untouched, sizeof untouched));
	EXPECT_FALSE(VYR_JSONGetString(VYR_JSONObjGetItem(doc, "n"), untouched, sizeof untouched));
	// Both refused calls left the buffer exactly as it was.
	EXPECT_STREQ(untouched, "same");
	char whole[16];
	EXPECT_TRUE(VYR_JSONGetString(VYR_JSONObjGetItem(doc, "five"), whole, sizeof whole));
	EXPECT_STREQ(whole, "5");
}

TEST(JsonGetters, NullHandlesChainWithoutChecks)
{
	int32_t i = 5;
	uint8_t b = 5;
	float f = 5;
	char s[4] = "abc";
	// Lookups on a null handle return null, so callers can chain them and check only the final
	// result.
	VYR_JSON *missing = VYR_JSONObjGetItem(VYR_JSONObjGetItem(nullptr, "a"), "b");
	EXPECT_EQ(missing, nullptr);
	EXPECT_FALSE(VYR_JSONGetInt(missing, &i));
	EXPECT_FALSE(VYR_JSONGetBool(missing, &b));
	EXPECT_FALSE(VYR_JSONGetFloat(missing, &f));
	EXPECT_FALSE(VYR_JSONGetString(missing, s, sizeof s));
	EXPECT_EQ(i, 5);
	EXPECT_STREQ(s, "abc");
	EXPECT_EQ(VYR_JSONArrayGetItem(nullptr, 0), nullptr);
	EXPECT_EQ(VYR_JSONObjGetKey(nullptr, 0), nullptr);
	EXPECT_EQ(VYR_JSONLength(nullptr), 0);
	// With a null receiver these mutators do nothing; Destroy accepts both a null
	// pointer-to-handle and a pointer to a null handle.
	VYR_JSONObjSetItem(nullptr, "k", nullptr);
	VYR_JSONArrayAppendItem(nullptr, nullptr);
	VYR_JSONArrayInsertItem(nullptr, 0, nullptr);
	VYR_JSONDestroy(nullptr);
	VYR_JSON *none = nullptr;
	VYR_JSONDestroy(&none);
}

TEST(JsonObject, KeysAreCaseSensitiveAndTheFirstMatchWins)
{
	// The duplicate "a" is kept as a third member: length is 3 and lookup returns the first match,
	// 1.
	Json doc("{\"a\":1,\"A\":2,\"a\":3}");
	int32_t v = 0;
	EXPECT_TRUE(VYR_JSONGetInt(VYR_JSONObjGetItem(doc, "a"), &v));
	EXPECT_EQ(v, 1);
	EXPECT_TRUE(VYR_JSONGetInt(VYR_JSONObjGetItem(doc, "A"), &v));
	EXPECT_EQ(v, 2);
	EXPECT_EQ(VYR_JSONLength(doc), 3);
	EXPECT_STREQ(VYR_JSONObjGetKey(doc, 1), "A");
	EXPECT_EQ(VYR_JSONObjGetKey(doc, 3), nullptr);
	EXPECT_EQ(VYR_JSONObjGetKey(doc, -1), nullptr);
	// Arrays have no keys, objects can be walked by index.
	Json arr("[1,2]");
	EXPECT_EQ(VYR_JSONObjGetKey(arr, 0), nullptr);
	EXPECT_EQ(VYR_JSONObjGetItem(arr, "a"), nullptr);
	// On an object, ArrayGetItem walks members by position: index 1 is "A":2.
	EXPECT_TRUE(VYR_JSONGetInt(VYR_JSONArrayGetItem(doc, 1), &v));
	EXPECT_EQ(v, 2);
	EXPECT_EQ(VYR_JSONArrayGetItem(doc, 3), nullptr);
	EXPECT_EQ(VYR_JSONArrayGetItem(doc, -1), nullptr);
	Json scalar("7");
	EXPECT_EQ(VYR_JSONLength(scalar), 0);
	EXPECT_EQ(VYR_JSONArrayGetItem(scalar, 0), nullptr);
}

TEST(JsonObject, SetItemReplacesInPlace)
{
	Json obj(VYR_JSONCreateObject());
	VYR_JSONObjSetItem(obj, "a", VYR_JSONCreateInt(1));
	VYR_JSONObjSetItem(obj, "b", VYR_JSONCreateInt(2));
	// An existing key is replaced in its original slot, so the length stays 2 and "a" stays first.
	VYR_JSONObjSetItem(obj, "a", VYR_JSONCreateString("new"));
	EXPECT_EQ(VYR_JSONLength(obj), 2);
	EXPECT_EQ(serialize(obj), "{\"a\":\"new\",\"b\":2}");

	// The key is copied: the caller's text may go away.
	std::string key = "temporary";
	// Any nonzero argument makes true, here 5.
	VYR_JSONObjSetItem(obj, key.c_str(), VYR_JSONCreateBool(5));
	key.assign("overwritten");
	EXPECT_EQ(serialize(obj), "{\"a\":\"new\",\"b\":2,\"temporary\":true}");

	// Refused: the value stays the caller's.
	VYR_JSON *value = VYR_JSONCreateInt(9);
	Json arr(VYR_JSONCreateArray());
	// Both calls are refused: the receiver is an array, then the key is null. Ownership stays with
	// the caller, hence the Destroy below.
	VYR_JSONObjSetItem(arr, "k", value);
	VYR_JSONObjSetItem(obj, nullptr, value);
	EXPECT_EQ(VYR_JSONLength(arr), 0);
	EXPECT_EQ(VYR_JSONLength(obj), 3);
	// A null value is ignored rather than stored.
	VYR_JSONObjSetItem(obj, "nothing", nullptr);
	EXPECT_EQ(VYR_JSONLength(obj), 3);
	VYR_JSONDestroy(&value);
	EXPECT_EQ(value, nullptr);
}

TEST(JsonArray, InsertAndAppend)
{
	Json arr(VYR_JSONCreateArray());
	// Inserting at an index equal to the current length appends.
	for (int32_t i = 0; i < 3; i++)
		VYR_JSONArrayInsertItem(arr, i, VYR_JSONCreateInt(i)); // how builders fill arrays
	EXPECT_EQ(serialize(arr), "[0,1,2]");
	VYR_JSONArrayInsertItem(arr, 0, VYR_JSONCreateString("first"));
	VYR_JSONArrayInsertItem(arr, 2, VYR_JSONCreateString("mid"));
	VYR_JSONArrayInsertItem(arr, 100, VYR_JSONCreateString("end"));
	VYR_JSONArrayAppendItem(arr, VYR_JSONCreateBool(0));
	// Trace: [0,1,2], then "first" at 0 gives ["first",0,1,2], and "mid" at 2 lands before 1.
	// Index 100 is past the end and appends, as does AppendItem.
	EXPECT_EQ(serialize(arr), "[\"first\",0,\"mid\",1,2,\"end\",false]");
	EXPECT_EQ(VYR_JSONLength(arr), 7);

	Json obj(VYR_JSONCreateObject());
	VYR_JSON *refused = VYR_JSONCreateInt(1);
	// Array operations on an object are refused and the handle stays the caller's.
	VYR_JSONArrayAppendItem(obj, refused);
	VYR_JSONArrayInsertItem(obj, 0, refused);
	EXPECT_EQ(VYR_JSONLength(obj), 0);
	VYR_JSONDestroy(&refused);
}

TEST(JsonConstructors, NumbersKeepASaturatedIntegerCopy)
{
	struct Case {
		VYR_JSON *value;
		const char *serialized;
		int32_t as_int;
	} cases[] = {
	        {VYR_JSONCreateInt(INT_MAX), "2147483647", INT_MAX},
	        {VYR_JSONCreateInt(INT_MIN), "-2147483648", INT_MIN},
	        {VYR_JSONCreateFloat(1.5f), "1.5", 1},
	        {VYR_JSONCreateFloat(-1.5f), "-1.5", -1},
	        {VYR_JSONCreateFloat(3e9f), "3000000000", INT_MAX},
	        {VYR_JSONCreateFloat(-3e9f), "-3000000000", INT_MIN},
	};
	// These handles are not wrapped, so each one is destroyed inside the loop. Floats serialize
	// with their fraction, while GetInt truncates and saturates, e.g. 3e9 gives INT_MAX.
	for (auto &c : cases) {
		EXPECT_EQ(serialize(c.value), c.serialized);
		int32_t out = 0;
		EXPECT_TRUE(VYR_JSONGetInt(c.value, &out));
		EXPECT_EQ(out, c.as_int) << c.serialized;
		VYR_JSONDestroy(&c.value);
	}
	// A null source string gives no handle at all.
	EXPECT_EQ(VYR_JSONCreateString(nullptr), nullptr);
	Json s(VYR_JSONCreateString("quote\" and \\"));
	// Both the quote and the backslash gain an escaping backslash.
	EXPECT_EQ(serialize(s), "\"quote\\\" and \\\\\"");
	Json t(VYR_JSONCreateBool(-3)), f(VYR_JSONCreateBool(0));
	EXPECT_EQ(serialize(t), "true");
	EXPECT_EQ(serialize(f), "false");
}

TEST(JsonDuplicate, IsDeepAndIndependent)
{
	Json doc("{\"list\":[1,{\"x\":\"y\"}],\"n\":null}");
	Json copy(VYR_JSONDuplicate(doc));
	ASSERT_NE(copy.value, nullptr);
	EXPECT_NE(copy.value, doc.value);
	// Editing the original's nested object leaves the copy unchanged, proving the duplicate shares
	// no nodes.
	VYR_JSONObjSetItem(VYR_JSONArrayGetItem(VYR_JSONObjGetItem(doc, "list"), 1), "x",
	                   VYR_JSONCreateInt(0));
	EXPECT_EQ(serialize(copy), "{\"list\":[1,{\"x\":\"y\"}],\"n\":null}");
	// A member's copy keeps its key: placed into an array the key is harmless, into an object
	// it is replaced by the new one.
	Json member(VYR_JSONDuplicate(VYR_JSONObjGetItem(doc, "list")));
	// The member is copied after the edit above, so it carries "x":0.
	EXPECT_EQ(serialize(member), "[1,{\"x\":0}]");
	Json holder(VYR_JSONCreateObject());
	VYR_JSONObjSetItem(holder, "renamed", VYR_JSONDuplicate(member));
	// The duplicate carried the key "list"; setting it under a new key renames it.
	EXPECT_STREQ(VYR_JSONObjGetKey(holder, 0), "renamed");
}

class JsonFiles : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		char pattern[] = "/tmp/vyr-json-XXXXXX";
		// mkdtemp rewrites the XXXXXX in place, which is why pattern is a writable array.
		ASSERT_NE(mkdtemp(pattern), nullptr);
		dir = pattern;
	}
	// The path is single-quoted for the shell; a failing rm fails the test.
	void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
	std::string read(const std::string &p)
	{
		std::ifstream in(p, std::ios::binary);
		// The extra parentheses keep the declaration from parsing as a function.
		return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	}
	std::string dir;
};

TEST_F(JsonFiles, WriteThenReadBack)
{
	std::string p = dir + "/doc.json";
	Json doc("{\"name\":\"tovrin\",\"list\":[1,2,3]}");
	EXPECT_TRUE(VYR_JSONWriteFile(p.c_str(), doc));
	EXPECT_EQ(read(p), "{\"name\":\"tovrin\",\"list\":[1,2,3]}"); // no terminator written
	Json back(VYR_JSONReadFile(p.c_str()));
	EXPECT_EQ(serialize(back), serialize(doc));

	// A null handle writes the text "null", matching serialize.
	EXPECT_TRUE(VYR_JSONWriteFile(p.c_str(), nullptr));
	EXPECT_EQ(read(p), "null");
	// A missing parent directory makes the write fail instead of the directory being created.
	EXPECT_FALSE(VYR_JSONWriteFile((dir + "/missing/doc.json").c_str(), doc));

	EXPECT_EQ(VYR_JSONReadFile((dir + "/missing.json").c_str()), nullptr);
	std::ofstream(dir + "/empty.json").close();
	// An empty file fails to parse just as an empty string does.
	EXPECT_EQ(VYR_JSONReadFile((dir + "/empty.json").c_str()), nullptr);
	std::ofstream(dir + "/bad.json") << "{\"unfinished\":";
	EXPECT_EQ(VYR_JSONReadFile((dir + "/bad.json").c_str()), nullptr);
}

} // namespace
