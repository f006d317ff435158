// The software decoder (decoder table entry 0): every picture of a real H.264 or H.265 clip is
// published as an I420 frame record whose pixels hash like ffmpeg's own decode of the same clip.
#include "decode_support.h"

#include <gtest/gtest.h>

namespace
{

using decode_test::Clip;

class SoftwareDecode : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		frames = VYR_QueueCreate(tovrin::kFrameSlots, tovrin::kFrameSlotBytes);
		// Unlike the hardware fixture, this session starts on entry 0. The same session is then
		// fed all three clips in turn.
		tovrin::decode_session_init(&session, tovrin_table, tovrin::kDecoderSoftware, &running);
	}
	void TearDown() override
	{
		tovrin::decode_session_reset(&session);
		VYR_QueueDestroy(&frames);
	}
	const tovrin::DecoderEntry tovrin_table[2] = {tovrin::kSoftwareDecoder, tovrin::kHardwareDecoder};
	tovrin_test::TempDir dir;
	VYR_Queue *frames = nullptr;
	tovrin::DecodeSession session;
	int32_t running = 1;
};

TEST_F(SoftwareDecode, PicturesMatchFfmpegFrameMd5)
{
	struct {
		const char *name;
		int w, h;
		bool h265;
	} clips[] = {
	        {"avc720", 1280, 720, false}, {"avc1080", 1920, 1080, false}, {"hevc720", 1280, 720, true}};
	for (auto &c : clips) {
		SCOPED_TRACE(c.name);
		Clip clip = decode_test::make_clip(dir, c.name, c.w, c.h, 8, c.h265);
		ASSERT_TRUE(clip.ok);
		auto run = decode_test::feed(&session, frames, tovrin::kFrameSlotBytes, clip);
		ASSERT_EQ(run.records.size(), clip.md5.size());
		for (size_t i = 0; i < run.records.size(); i++) {
			EXPECT_EQ(run.records[i].frame.format, tovrin::kFrameFormatI420);
			EXPECT_EQ(run.records[i].frame.width, c.w);
			EXPECT_EQ(run.records[i].frame.height, c.h);
			// An I420 picture takes w * h * 3 / 2 bytes after the record header. For 1280x720 that
			// is 921600 luma plus 460800 chroma, 1382400 bytes.
			EXPECT_EQ(run.records[i].size, tovrin::kFrameRecordBytes + c.w * c.h * 3 / 2);
			EXPECT_EQ(run.records[i].md5, clip.md5[i]) << "picture " << i;
		}
		EXPECT_STREQ(session.name, "Software");
		// The session's h265 flag must follow the codec of the clip just fed, switching between
		// clips on the same session.
		EXPECT_EQ(session.h265, c.h265);
	}
}

TEST_F(SoftwareDecode, SlotTooSmallForThePictureEndsTheStream)
{
	Clip clip = decode_test::make_clip(dir, "small", 320, 240, 2);
	ASSERT_TRUE(clip.ok);
	// 320 * 240 = 76800 bytes fit only the Y plane. A full I420 picture needs 115200 bytes, so the
	// first picture cannot be written.
	uint32_t too_small = tovrin::kFrameRecordBytes + 320 * 240; // the Y plane alone
	VYR_Queue *small = VYR_QueueCreate(tovrin::kFrameSlots, too_small);
	// This feed uses its own queue, whose slots are too small. The decoder must end the stream
	// with a resolution error instead of publishing a partial picture.
	auto run = decode_test::feed(&session, small, too_small, clip);
	EXPECT_EQ(run.statuses.back(), TOVRIN_DECODER_RESOLUTION);
	EXPECT_TRUE(run.records.empty());
	VYR_QueueDestroy(&small);
}

TEST_F(SoftwareDecode, WithoutASlotPicturesAreAcceptedButNotPublished)
{
	Clip clip = decode_test::make_clip(dir, "noslot", 320, 240, 3);
	ASSERT_TRUE(clip.ok);
	// With a null slot and zero length, each message must still be decoded and accepted. There is
	// simply nowhere to publish the picture.
	for (const auto &m : clip.messages)
		EXPECT_EQ(tovrin::decode_session_message(&session, m.data(), static_cast<uint32_t>(m.size()),
		                                         nullptr, 0, nullptr),
		          TOVRIN_DECODE_ACCEPTED);
}

} // namespace
