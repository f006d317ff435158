// test-labels: unit threads
// The hardware decoder (decoder table entry 1) on the OpenMAX stand-in, driven through the decode
// session: what it sets on the platform, what it publishes, how it ends, and the keyframe rules.
#include "decode_support.h"
#include "log_capture.h"
#include "omx_standin.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{

using decode_test::Clip;
using tovrin_platform::standin_log;
using tovrin_platform::standin_snapshot;

std::shared_ptr<tovrin_platform::StandinLog> log_of(void *handle)
{
	return standin_log(static_cast<ILCLIENT_T *>(tovrin::omx_decoder_client(handle)));
}

// Every hardware decoder the session created, in order (a keyframe with parameter sets makes a
// new one).
std::vector<std::shared_ptr<tovrin_platform::StandinLog>> logs_seen;

// The stand-in decodes on its own thread; letting it finish each message makes the message at
// which a new size shows up fixed.
void settle(tovrin::DecodeSession *s)
{
	if (s->handle && s->in_use == tovrin::kDecoderHardware) {
		auto log = log_of(s->handle);
		if (logs_seen.empty() || logs_seen.back() != log) logs_seen.push_back(log);
		ASSERT_TRUE(standin_wait_idle(*log, 10000));
	}
}

// A create that reports kDecoderCreateFailed and leaves the handle null. It lets a test see the
// session mark the hardware entry failed and move on.
int32_t failing_create(void **handle, int32_t *)
{
	*handle = nullptr;
	return tovrin::kDecoderCreateFailed;
}

class HardwareDecode : public ::testing::Test
{
      protected:
	// logs_seen is a global, so it is cleared here; otherwise logs from an earlier test would be
	// merged into this one's picture hashes.
	void SetUp() override
	{
		frames = VYR_QueueCreate(tovrin::kFrameSlots, tovrin::kFrameSlotBytes);
		logs_seen.clear();
		use(table);
	}
	void TearDown() override
	{
		tovrin::decode_session_reset(&session);
		VYR_QueueDestroy(&frames);
	}
	// The session is reset before it is initialised, so a second use() in a test first releases
	// the decoder created under the previous table.
	void use(const tovrin::DecoderEntry *t, uint32_t index = tovrin::kDecoderHardware)
	{
		tovrin::decode_session_reset(&session);
		tovrin::decode_session_init(&session, t, index, &running);
	}
	decode_test::Run feed(const Clip &clip, size_t first = 0)
	{
		return decode_test::feed(&session, frames, tovrin::kFrameSlotBytes, clip, first, settle);
	}
	// The index is the decoder table entry: 0 is software and 1 is hardware. kDecoderHardware
	// picks entry 1 by default.
	const tovrin::DecoderEntry table[2] = {tovrin::kSoftwareDecoder, tovrin::kHardwareDecoder};
	tovrin_test::TempDir dir;
	VYR_Queue *frames = nullptr;
	tovrin::DecodeSession session;
	// Passed to the session and to create by pointer. Setting it to 0 is how a test stops a
	// blocked decode.
	int32_t running = 1;
};

TEST_F(HardwareDecode, SetsUpThePlatformAndPublishesTheSizeOnce)
{
	Clip clip = decode_test::make_clip(dir, "hd", 1280, 720, 10);
	ASSERT_TRUE(clip.ok);
	auto run = feed(clip);
	// Ten pictures of one size must give a single frame record. A record is published on a size
	// change, not per picture.
	ASSERT_EQ(run.records.size(), 1u);
	EXPECT_EQ(run.records[0].frame.format, tovrin::kFrameFormatLayer);
	EXPECT_EQ(run.records[0].frame.width, 1280);
	EXPECT_EQ(run.records[0].frame.height, 720);
	EXPECT_EQ(run.records[0].size, tovrin::kFrameRecordBytes);
	EXPECT_EQ(run.statuses.front(), TOVRIN_DECODE_ACCEPTED); // before the port settings are known
	EXPECT_STREQ(session.name, "Hardware");

	auto log = log_of(session.handle);
	// The snapshot is taken after the reset, so the counters of returned and lost buffers include
	// whatever destroy gave back.
	tovrin::decode_session_reset(&session);
	auto s = standin_snapshot(*log);
	EXPECT_EQ(s.frame_md5, clip.md5);
	EXPECT_EQ(s.display_mask, 0x16Au);
	EXPECT_EQ(s.display_layer, 200);
	EXPECT_EQ(s.display_mode, static_cast<uint32_t>(OMX_DISPLAY_MODE_LETTERBOX));
	EXPECT_EQ(s.display_fullscreen, 1u);
	EXPECT_EQ(s.input_buffer_size, 512u * 1024u);
	EXPECT_EQ(s.compression_format, static_cast<uint32_t>(OMX_VIDEO_CodingAVC));
	EXPECT_EQ(s.data_unit_type, static_cast<uint32_t>(OMX_DataUnitCodedPicture));
	EXPECT_EQ(s.latency_enabled, 1u);
	EXPECT_EQ(s.latency_speed_factor, -60);
	EXPECT_EQ(s.tunnels_set_up, 1u);
	EXPECT_EQ(s.render_executing, 1u);
	EXPECT_EQ(s.bad_structures, 0u);
	// Every message went in once; nothing was handed back twice or left behind.
	EXPECT_EQ(s.submitted, clip.messages.size());
	EXPECT_EQ(s.rejected_submits, 0u);
	EXPECT_EQ(s.buffers_lost, 0u);
}

TEST_F(HardwareDecode, SizeChangePublishesExactlyOneRecord)
{
	// The second clip begins with its own IDR and parameter sets. The session therefore builds a
	// second hardware decoder mid-stream, and the test expects two records and two entries in
	// logs_seen.
	Clip clip = decode_test::join(decode_test::make_clip(dir, "a", 1280, 720, 6),
	                              decode_test::make_clip(dir, "b", 1920, 1080, 6));
	ASSERT_TRUE(clip.ok);
	auto run = feed(clip);
	ASSERT_EQ(run.records.size(), 2u);
	EXPECT_EQ(run.records[0].frame.width, 1280);
	EXPECT_EQ(run.records[0].frame.height, 720);
	EXPECT_EQ(run.records[1].frame.width, 1920);
	EXPECT_EQ(run.records[1].frame.height, 1080);
	for (int32_t status : run.statuses)
		EXPECT_GE(status, 0);
	std::vector<std::string> md5;
	// Each decoder's log holds only the pictures it decoded. Concatenating them in creation order
	// must reproduce all twelve reference hashes, 6 + 6.
	for (auto &log : logs_seen) {
		auto s = standin_snapshot(*log);
		md5.insert(md5.end(), s.frame_md5.begin(), s.frame_md5.end());
	}
	EXPECT_EQ(md5, clip.md5);
}

TEST_F(HardwareDecode, PictureAbove1080pEndsTheStream)
{
	Clip clip = decode_test::make_clip(dir, "qhd", 2560, 1440, 4);
	ASSERT_TRUE(clip.ok);
	tovrin_test::LogLines lines;
	TovrinSetLogCallback(tovrin_test::LogLines::on_levelled_line, &lines);
	auto run = feed(clip);
	TovrinSetLogCallback(nullptr, nullptr);
	EXPECT_TRUE(lines.contains(
	        "e The remote resolution (2560x1440) exceeds the maximum supported by the Raspberry Pi."));
	// The resolution error is the status of the last message fed, and no record is published for a
	// picture that is refused.
	EXPECT_EQ(run.statuses.back(), TOVRIN_DECODER_RESOLUTION);
	EXPECT_TRUE(run.records.empty());
	auto log = log_of(session.handle);
	tovrin::decode_session_reset(&session);
	auto s = standin_snapshot(*log);
	EXPECT_EQ(s.rejected_submits, 0u);
	EXPECT_EQ(s.buffers_lost, 0u); // the refused message's buffer went back on destroy
}

TEST_F(HardwareDecode, MessageLargerThanTheInputBufferIsRefused)
{
	Clip clip = decode_test::make_clip(dir, "big", 640, 360, 2);
	ASSERT_TRUE(clip.ok);
	// Trailing zero bytes are allowed after a unit; they only make the message too large.
	clip.messages[1].resize(512 * 1024 + 1, 0);
	auto run = feed(clip);
	// Both messages get a status. The first is decoded and the second is refused with
	// TOVRIN_DECODER_INPUT_SIZE.
	ASSERT_EQ(run.statuses.size(), 2u);
	EXPECT_EQ(run.statuses[1], TOVRIN_DECODER_INPUT_SIZE);
	auto log = log_of(session.handle);
	tovrin::decode_session_reset(&session);
	EXPECT_EQ(standin_snapshot(*log).rejected_submits, 0u);
	EXPECT_EQ(standin_snapshot(*log).buffers_lost, 0u);
}

TEST_F(HardwareDecode, StreamStartingWithAPFrameDecodesNothing)
{
	Clip clip = decode_test::make_clip(dir, "late", 640, 360, 5);
	ASSERT_TRUE(clip.ok);
	// Feeding starts at message 1, so the IDR is never seen. Every message waits for a keyframe,
	// and no decoder is created, which leaves the handle null.
	auto run = feed(clip, 1);
	for (int32_t status : run.statuses)
		EXPECT_EQ(status, TOVRIN_DECODE_WAITING);
	EXPECT_TRUE(run.records.empty());
	EXPECT_EQ(session.handle, nullptr);
}

TEST_F(HardwareDecode, MessageWithoutNalUnitsEndsTheStream)
{
	Clip clip = decode_test::make_clip(dir, "aud", 320, 240, 1);
	ASSERT_TRUE(clip.ok);
	// The access unit delimiter alone: a unit of a kind the scanner does not know.
	tovrin::NalInfo info;
	// size 0 and codec H.264 make the scan stop at the first H.264 unit it knows. Its offset is
	// where the leading access unit delimiter ends.
	info.size = 0;
	info.codec = tovrin::kCodecH264;
	const auto &m = clip.messages[0];
	ASSERT_EQ(tovrin::nal_scan(m.data(), static_cast<uint32_t>(m.size()), &info), TOVRIN_OK);
	Clip aud;
	// Only the bytes before that offset are kept, a message holding the delimiter alone.
	aud.messages.emplace_back(m.begin(), m.begin() + info.offset);
	auto run = feed(aud);
	// A message with no known unit ends the stream at once, so exactly one status is produced.
	EXPECT_EQ(run.statuses, std::vector<int32_t>{TOVRIN_NAL_NOT_FOUND});
}

TEST_F(HardwareDecode, H265GoesToSoftwareNeverToHardware)
{
	Clip clip = decode_test::make_clip(dir, "hevc", 640, 360, 4, true);
	ASSERT_TRUE(clip.ok);
	auto run = feed(clip);
	// Entry 1 never takes H.265, so the session runs on entry 0, and each published picture must
	// hash like ffmpeg's decode.
	EXPECT_EQ(session.in_use, tovrin::kDecoderSoftware);
	EXPECT_STREQ(session.name, "Software");
	ASSERT_EQ(run.records.size(), clip.md5.size());
	for (size_t i = 0; i < run.records.size(); i++)
		EXPECT_EQ(run.records[i].md5, clip.md5[i]);

	// Without the software entry nothing can take H.265: the stream ends before any create.
	const tovrin::DecoderEntry hardware_only[2] = {{nullptr, nullptr, nullptr, nullptr, nullptr, 1},
	                                               tovrin::kHardwareDecoder};
	// A table whose entry 0 has no functions leaves only the hardware entry, which refuses H.265.
	// One TOVRIN_UNSUPPORTED status ends the stream, and no decoder is ever created.
	use(hardware_only);
	run = feed(clip);
	EXPECT_EQ(run.statuses, std::vector<int32_t>{TOVRIN_UNSUPPORTED});
	EXPECT_EQ(session.handle, nullptr);
}

TEST_F(HardwareDecode, HardwareThatCannotBeCreatedFallsBackToSoftware)
{
	tovrin::DecoderEntry broken = tovrin::kHardwareDecoder;
	broken.create = failing_create;
	const tovrin::DecoderEntry with_broken[2] = {tovrin::kSoftwareDecoder, broken};
	use(with_broken);
	Clip clip = decode_test::make_clip(dir, "fallback", 320, 240, 3);
	ASSERT_TRUE(clip.ok);
	auto run = feed(clip);
	EXPECT_EQ(session.in_use, tovrin::kDecoderSoftware);
	// The failed flag for entry 1 is how the session records that hardware creation failed. Every
	// picture must still be published, by software.
	EXPECT_TRUE(session.failed[tovrin::kDecoderHardware]);
	EXPECT_EQ(run.records.size(), clip.md5.size());
}

TEST_F(HardwareDecode, WaitForAnInputBufferEndsWhenTheStreamStops)
{
	Clip clip = decode_test::make_clip(dir, "stall", 320, 240, 8);
	ASSERT_TRUE(clip.ok);
	void *handle = nullptr;
	// This test calls the hardware entry directly, without a session, so the wait inside decode
	// can be reached without feed() and its settling.
	ASSERT_EQ(tovrin::kHardwareDecoder.create(&handle, &running), TOVRIN_OK);
	auto log = log_of(handle);
	tovrin_platform::standin_hold(*log, true);
	// With the platform holding every buffer, some message has to wait; stopping ends that wait.
	size_t i = 0;
	uint32_t pool = standin_snapshot(*log).pool_buffers;
	for (; i < pool; i++) {
		const auto &m = clip.messages[i];
		EXPECT_EQ(tovrin::kHardwareDecoder.decode(handle, m.data(), static_cast<uint32_t>(m.size()),
		                                          nullptr, nullptr, nullptr),
		          TOVRIN_DECODE_ACCEPTED);
	}
	int32_t status = 0;
	// This decode has no free buffer and blocks on its own thread. status is read only after join,
	// which orders the write before the read.
	std::thread blocked([&] {
		const auto &m = clip.messages[i];
		status = tovrin::kHardwareDecoder.decode(handle, m.data(), static_cast<uint32_t>(m.size()),
		                                         nullptr, nullptr, nullptr);
	});
	// Clearing the running flag is what lets the blocked decode return TOVRIN_DECODER_FAILED
	// instead of waiting forever.
	VYR_Atomic32Set(&running, 0);
	blocked.join();
	EXPECT_EQ(status, TOVRIN_DECODER_FAILED);
	tovrin::kHardwareDecoder.destroy(&handle);
	EXPECT_EQ(handle, nullptr);
	EXPECT_EQ(standin_snapshot(*log).buffers_lost, 0u);
}

TEST(HardwareRequest, SizesAbove1080pAreFittedInto1080p)
{
	struct {
		uint32_t w, h, want_w, want_h;
	} cases[] = {{1280, 720, 1280, 720},  {1920, 1080, 1920, 1080}, {2560, 1440, 1920, 1080},
	             {3840, 1600, 1920, 800}, {1080, 1920, 606, 1080},  {1920, 1200, 1728, 1080}};
	for (auto &c : cases) {
		uint32_t w = c.w, h = c.h;
		tovrin::kHardwareDecoder.cap_request(&w, &h);
		EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
		EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
	}
	// The software entry has no cap_request, so sizes requested from it are left as they are.
	EXPECT_EQ(tovrin::kSoftwareDecoder.cap_request, nullptr);
}

} // namespace
