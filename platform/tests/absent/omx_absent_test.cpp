// Without VideoCore and without the stand-in (what the product links off the Pi): the hardware
// decoder cannot be created and says why, and a stream falls back to the software decoder.
#include "bcm_host.h"
#include "decode/decoder.h"
#include "decode_clips.h"
#include "log_capture.h"

#include <vyr/containers.h>

#include <gtest/gtest.h>

namespace
{

TEST(NoVideoCore, HardwareCreateFailsAndSaysWhere)
{
	tovrin_test::LogLines log;
	TovrinSetLogCallback(tovrin_test::LogLines::on_levelled_line, &log);
	void *handle = reinterpret_cast<void *>(1);
	EXPECT_EQ(tovrin::kHardwareDecoder.create(&handle, nullptr), tovrin::kDecoderCreateFailed);
	TovrinSetLogCallback(nullptr, nullptr);
	EXPECT_EQ(handle, nullptr);
	EXPECT_TRUE(log.contains("i * omx_init/ilclient_init[86] = 0"));
	char answer[64] = "x";
	EXPECT_NE(vc_gencmd(answer, sizeof(answer), "get_mem gpu"), 0);
	EXPECT_STREQ(answer, "");
}

// With the software decoder built out nothing is left to fall back to: the stream ends at once.
TEST(NoVideoCore, StreamFallsBackToSoftwareWhenBuiltIn)
{
	tovrin_test::TempDir dir;
	auto clip = decode_test::make_clip(dir, "fallback", 320, 240, 3);
	ASSERT_TRUE(clip.ok);
	int32_t running = 1;
	tovrin::DecodeSession session;
	tovrin::decode_session_init(&session, tovrin::decoder_table(), tovrin::kDecoderHardware, &running);
	VYR_Queue *frames = VYR_QueueCreate(tovrin::kFrameSlots, tovrin::kFrameSlotBytes);
	tovrin_test::LogLines log;
	TovrinSetLogCallback(tovrin_test::LogLines::on_levelled_line, &log);
	std::vector<int32_t> statuses;
	size_t published = 0;
	for (const auto &m : clip.messages) {
		statuses.push_back(tovrin::decode_session_message(&session, m.data(),
		                                                  static_cast<uint32_t>(m.size()), frames,
		                                                  tovrin::kFrameSlotBytes, nullptr));
		void *slot;
		uint32_t size;
		while (VYR_QueuePop(frames, 0, &slot, &size)) {
			published++;
			VYR_QueueReleaseBuffer(frames);
		}
		if (statuses.back() < 0) break;
	}
	TovrinSetLogCallback(nullptr, nullptr);
	EXPECT_TRUE(session.failed[tovrin::kDecoderHardware]);
	if (tovrin::kSoftwareDecoderBuilt) {
		EXPECT_EQ(statuses, std::vector<int32_t>(clip.messages.size(), TOVRIN_OK));
		EXPECT_EQ(published, clip.md5.size());
		EXPECT_STREQ(session.name, "Software");
	} else {
		EXPECT_EQ(statuses, std::vector<int32_t>{tovrin::kDecoderCreateFailed});
		EXPECT_TRUE(log.contains("i * decode_frame[316] = -10"));
		EXPECT_EQ(published, 0u);
	}
	tovrin::decode_session_reset(&session);
	VYR_QueueDestroy(&frames);
}

} // namespace
