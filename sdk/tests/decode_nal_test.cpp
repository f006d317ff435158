// The NAL scanner: which unit it finds, where, and that start codes at the very end of a message
// are handled without reading past it (each case runs on a buffer of exactly its own size).
#include "decode/decoder.h"
#include "decode_clips.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{

using tovrin::NalInfo;

// One scanner case: the input bytes, the NalInfo handed in as the filter, the expected status, and
// the codec, type, offset, start code length and size that must come back. The result fields are
// compared only when the status is TOVRIN_OK.
struct Case {
	const char *what;
	std::vector<uint8_t> bytes;
	NalInfo filter;
	int32_t status;
	uint8_t codec, type;
	uint32_t offset;
	uint8_t start_code;
	// Every case expects -1 here except the two whose filter comes from sized(). Those expect 6,
	// counted from the offset with the start code included: bytes 0 to 5 before the next start
	// code at byte 6, or the whole 6-byte buffer when no start code follows.
	int32_t size;
};

// A filter with size set to 0. In these cases that is what makes the scanner report a measured
// size instead of -1.
NalInfo sized()
{
	NalInfo f;
	f.size = 0;
	return f;
}
// A filter limiting codec to H.264. The H.265 VPS header byte 0x40 then reads as H.264 type 0 (its
// low five bits), which is no known unit, so the scan ends with TOVRIN_NAL_NOT_FOUND.
NalInfo h264_only()
{
	NalInfo f;
	f.codec = tovrin::kCodecH264;
	return f;
}

TEST(NalScan, FindsTheFirstKnownUnit)
{
	const Case cases[] = {
	        {"4-byte start code, H.264 SPS",
	         {0, 0, 0, 1, 0x67, 0x42, 0, 0x1f},
	         {},
	         TOVRIN_OK,
	         1,
	         7,
	         0,
	         4,
	         -1},
	        {"3-byte start code, IDR slice", {9, 0, 0, 1, 0x65, 0x88}, {}, TOVRIN_OK, 1, 5, 1, 3, -1},
	        {"H.265 VPS", {0, 0, 0, 1, 0x40, 0x01, 0x0c}, {}, TOVRIN_OK, 2, 32, 0, 4, -1},
	        {"H.265 filtered out, read as H.264",
	         {0, 0, 1, 0x40, 0x01, 0x0c},
	         h264_only(),
	         TOVRIN_NAL_NOT_FOUND,
	         0,
	         0,
	         0,
	         0,
	         -1},
	        {"unknown kinds skipped",
	         {0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x41, 0x9a},
	         {},
	         TOVRIN_OK,
	         1,
	         1,
	         5,
	         3,
	         -1},
	        {"size to the next start code",
	         {0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3},
	         sized(),
	         TOVRIN_OK,
	         1,
	         7,
	         0,
	         3,
	         6},
	        {"size to the end", {0, 0, 1, 0x68, 1, 2}, sized(), TOVRIN_OK, 1, 8, 0, 3, 6},
	        {"header is the last byte", {7, 7, 0, 0, 1, 0x67}, {}, TOVRIN_OK, 1, 7, 2, 3, -1},
	        {"4-byte code, header last", {0, 0, 0, 1, 0x65}, {}, TOVRIN_OK, 1, 5, 0, 4, -1},
	        {"start code without header", {1, 0, 0, 1}, {}, TOVRIN_NAL_NOT_FOUND, 0, 0, 0, 0, -1},
	        {"4-byte code without header", {1, 0, 0, 0, 1}, {}, TOVRIN_NAL_NOT_FOUND, 0, 0, 0, 0, -1},
	        {"trailing zeros", {0, 0, 0}, {}, TOVRIN_NAL_NOT_FOUND, 0, 0, 0, 0, -1},
	        {"empty", {}, {}, TOVRIN_NAL_NOT_FOUND, 0, 0, 0, 0, -1},
	};
	for (const Case &c : cases) {
		// Exactly sized heap copy, so that a read past the end shows under the address sanitizer.
		std::unique_ptr<uint8_t[]> copy(new uint8_t[c.bytes.size() ? c.bytes.size() : 1]);
		std::copy(c.bytes.begin(), c.bytes.end(), copy.get());
		NalInfo info = c.filter;
		int32_t status = tovrin::nal_scan(copy.get(), static_cast<uint32_t>(c.bytes.size()), &info);
		EXPECT_EQ(status, c.status) << c.what;
		// After a failed scan the other fields carry no expectation, so they are not compared.
		if (status != TOVRIN_OK) continue;
		EXPECT_EQ(info.codec, c.codec) << c.what;
		EXPECT_EQ(info.type, c.type) << c.what;
		EXPECT_EQ(info.offset, c.offset) << c.what;
		EXPECT_EQ(info.start_code, c.start_code) << c.what;
		EXPECT_EQ(info.size, c.size) << c.what;
	}
}

// Every message of an encoded clip starts with an access unit delimiter, which the scanner skips
// as an unknown kind. The first message must then show the parameter set that opens the single
// IDR, and each later message must show a slice.
TEST(NalScan, EncoderOutputStartsWithParameterSetsThenSlices)
{
	tovrin_test::TempDir dir;
	struct {
		bool h265;
		uint8_t parameter_set;
		uint8_t codec;
	} kinds[] = {{false, tovrin::kNalH264Sps, tovrin::kCodecH264},
	             {true, tovrin::kNalH265Vps, tovrin::kCodecH265}};
	for (auto &k : kinds) {
		auto clip = decode_test::make_clip(dir, k.h265 ? "hevc" : "avc", 320, 240, 3, k.h265);
		ASSERT_TRUE(clip.ok);
		for (size_t i = 0; i < clip.messages.size(); i++) {
			NalInfo info;
			const auto &m = clip.messages[i];
			ASSERT_EQ(tovrin::nal_scan(m.data(), static_cast<uint32_t>(m.size()), &info),
			          TOVRIN_OK);
			EXPECT_EQ(info.codec, k.codec);
			if (i == 0)
				EXPECT_EQ(info.type, k.parameter_set);
			else
				EXPECT_EQ(info.nal_class, tovrin::kNalClassSlice);
		}
	}
}

} // namespace
