/*
 * Checks the encoding helpers against fixed expected values: hex encoding and decoding, base64,
 * CRC-32, and the random number and byte sources. Each buffer test allocates one guard byte past
 * the size it passes and prefills it with a marker, so any write beyond that size shows up. It
 * wraps each call in a LogCapture to check that exactly the truncation line was logged. Sizes
 * passed to the encoders count the terminating NUL.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "vyr/crypto.h"

using vyr_test::LogCapture;

namespace
{

const std::string kHexTruncated = "VYR_BytesToHex: 'hex' not large enough, truncated";
const std::string kBytesTruncated = "VYR_HexToBytes: 'bytes' not large enough, truncated";
const std::string kB64Truncated = "VYR_BytesToBase64: 'b64' not large enough, truncated";

TEST(Hex, EncodesWhatFitsAndAlwaysTerminates)
{
	const uint8_t bytes[12] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff, 0x10, 0x20, 0x30, 0x40};
	const std::string full = "00017f80abcdefff10203040";
	// text_size counts the NUL, so the 24 hex digits of 12 bytes need 25. At 24 only 11 whole
	// bytes fit (22 digits plus the NUL); half a byte is never written, so sizes 2 and 1 give an
	// empty string.
	struct Case {
		size_t count;
		size_t text_size;
		std::string expected;
		bool truncated;
	} cases[] = {
	        {12, 25, full, false}, {12, 100, full, false}, {12, 24, full.substr(0, 22), true},
	        {12, 2, "", true},     {12, 1, "", true},      {0, 10, "", false},
	        {1, 3, "00", false},
	};
	for (const auto &c : cases) {
		LogCapture log;
		std::vector<char> text(c.text_size + 1, '#'); // one guard byte past the size
		VYR_BytesToHex(bytes, c.count, text.data(), c.text_size);
		EXPECT_STREQ(text.data(), c.expected.c_str()) << c.count << " into " << c.text_size;
		EXPECT_EQ(text[c.text_size], '#') << "wrote past the size";
		EXPECT_EQ(log.contains(kHexTruncated), c.truncated) << c.count << " into " << c.text_size;
		EXPECT_EQ(log.count(), c.truncated ? 1u : 0u);
	}
	char untouched[4] = "xyz";
	// With size 0 not even the terminator is written, so the buffer keeps its old text.
	VYR_BytesToHex(bytes, 12, untouched, 0);
	EXPECT_STREQ(untouched, "xyz");
}

TEST(Hex, DecodesCharacterByCharacter)
{
	// Each text character takes one nibble position in turn, high then low. An ASCII character
	// that is not a hex digit counts as 0, so "0g" and "zz" both give 0x00. A byte with its top
	// bit set writes nothing but still takes its position: two such bytes leave 0x55 in place, and
	// "a\x80" gives 0xa0, which shows the high digit sets the whole byte. An odd last digit fills
	// a high nibble over a zero low one. Capacity 0 logs truncation for any text.
	struct Case {
		std::string text;
		size_t capacity;
		std::vector<uint8_t> expected; // the whole output buffer afterwards
		bool truncated;
	} cases[] = {
	        {"0g", 1, {0x00}, false},
	        {"abc", 1, {0xab}, true},
	        {"abc", 2, {0xab, 0xc0}, false},
	        {"abcd", 2, {0xab, 0xcd}, false},
	        {"ABcd09", 3, {0xab, 0xcd, 0x09}, false},
	        {"zz", 1, {0x00}, false},
	        {"a\x80"
	         "b1",
	         2,
	         {0xa0, 0xb1},
	         false}, // skipped but still counted
	        {"\xc3\xa9"
	         "12",
	         2,
	         {0x55, 0x12},
	         false},
	        {"", 2, {0x55, 0x55}, false},
	        {"1234", 0, {}, true},
	};
	for (const auto &c : cases) {
		LogCapture log;
		std::vector<uint8_t> out(c.capacity + 1, 0x55);
		VYR_HexToBytes(c.text.c_str(), out.data(), c.capacity);
		EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.capacity), c.expected) << c.text;
		EXPECT_EQ(out[c.capacity], 0x55) << "wrote past the capacity: " << c.text;
		EXPECT_EQ(log.contains(kBytesTruncated), c.truncated) << c.text;
	}
}

TEST(Base64, Rfc4648Vectors)
{
	struct Case {
		const char *in;
		const char *out;
	} cases[] = {{"", ""},
	             {"f", "Zg=="},
	             {"fo", "Zm8="},
	             {"foo", "Zm9v"},
	             {"foob", "Zm9vYg=="},
	             {"fooba", "Zm9vYmE="},
	             {"foobar", "Zm9vYmFy"}};
	for (const auto &c : cases) {
		char text[16];
		// Prefilled without any NUL, so the comparison passes only if the encoder terminates the
		// string.
		memset(text, '#', sizeof text);
		VYR_BytesToBase64(c.in, strlen(c.in), text, sizeof text);
		EXPECT_STREQ(text, c.out) << c.in;
	}
	// These bytes produce the two non-alphanumeric letters of the alphabet, '+' and '/', and end
	// on a one-byte group padded with '=='.
	const uint8_t binary[] = {0xfb, 0xff, 0xbf, 0x00};
	char text[16];
	VYR_BytesToBase64(binary, 4, text, sizeof text);
	EXPECT_STREQ(text, "+/+/AA==");
}

TEST(Base64, StopsAtTheFirstGroupThatDoesNotFit)
{
	// "foobar" encodes to 8 characters and needs 9 with the NUL. Output goes in whole 4-character
	// groups, so sizes 8 and 5 hold only the first group and its NUL, and sizes 4 and 1 hold none.
	struct Case {
		size_t text_size;
		std::string expected;
		bool truncated;
	} cases[] = {
	        {9, "Zm9vYmFy", false}, {8, "Zm9v", true}, {5, "Zm9v", true}, {4, "", true}, {1, "", true},
	};
	for (const auto &c : cases) {
		LogCapture log;
		std::vector<char> text(c.text_size + 1, '#');
		VYR_BytesToBase64("foobar", 6, text.data(), c.text_size);
		EXPECT_STREQ(text.data(), c.expected.c_str()) << c.text_size;
		EXPECT_EQ(text[c.text_size], '#');
		EXPECT_EQ(log.contains(kB64Truncated), c.truncated) << c.text_size;
	}
	char untouched[4] = "xyz";
	VYR_BytesToBase64("foobar", 6, untouched, 0);
	EXPECT_STREQ(untouched, "xyz");
}

TEST(CRC32, StandardCheckValues)
{
	struct Case {
		std::string data;
		uint32_t crc;
	} cases[] = {
	        {"123456789", 0xCBF43926u},
	        {"", 0x00000000u},
	        {"a", 0xE8B7BE43u},
	        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
	        {std::string(32, '\0'), 0x190A55ADu},
	};
	for (const auto &c : cases)
		EXPECT_EQ(VYR_CRC32(c.data.data(), c.data.size()), c.crc) << c.data;
}

TEST(Random, UIntStaysInRangeAndCoversIt)
{
	LogCapture log;
	std::set<uint32_t> seen;
	for (int i = 0; i < 300; i++) {
		// The upper bound is exclusive, so each of 10, 11 and 12 must turn up in 300 draws; the
		// chance of missing one is about 3 × (2/3)^300.
		uint32_t v = VYR_RandomUInt(10, 13);
		EXPECT_GE(v, 10u);
		EXPECT_LT(v, 13u);
		seen.insert(v);
	}
	EXPECT_EQ(seen.size(), 3u);
	EXPECT_EQ(VYR_RandomUInt(7, 8), 7u);
	EXPECT_EQ(log.count(), 0u);

	// When minVal >= maxVal the call returns minVal and logs one line per call.
	EXPECT_EQ(VYR_RandomUInt(5, 5), 5u);
	EXPECT_EQ(VYR_RandomUInt(9, 2), 9u);
	EXPECT_EQ(log.lines(), (std::vector<std::string>{"VYR_RandomUInt: 'minVal' can not be >= maxVal",
	                                                 "VYR_RandomUInt: 'minVal' can not be >= maxVal"}));
}

TEST(Random, BytesFillTheWholeBuffer)
{
	// 64 random bytes are all non-zero in some draw long before this bound.
	uint8_t seen_nonzero[64] = {};
	// A given index stays zero in all 16 rounds with probability 256^-16, so a position the
	// function never writes would be caught.
	for (int round = 0; round < 16; round++) {
		uint8_t buffer[64] = {};
		VYR_RandomBytes(buffer, sizeof buffer);
		for (size_t i = 0; i < sizeof buffer; i++)
			seen_nonzero[i] |= buffer[i] != 0;
	}
	for (size_t i = 0; i < sizeof seen_nonzero; i++)
		EXPECT_TRUE(seen_nonzero[i]) << i;
	uint8_t a[32], b[32];
	VYR_RandomBytes(a, sizeof a);
	VYR_RandomBytes(b, sizeof b);
	EXPECT_NE(memcmp(a, b, sizeof a), 0);
	VYR_RandomBytes(a, 0);
}

} // namespace
