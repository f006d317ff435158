// test-labels: integration threads
// The client's video pipeline on a live connection: real H.264 clips made with the ffmpeg command
// travel from a scripted host over DRU to the client's decode threads, and what comes out of the
// frame queue, the status and the control channel is checked.
#include "client_media_support.h"
#include "decode_support.h"
#include "dru.h"
#include "loopback.h"
#include "temp_dir.h"

#include <vyr/bytes.h>

using namespace tovrin;
using media_test::Bytes;
using tovrin_test::wait_until;

namespace
{

Bytes video_header(uint32_t frame)
{
	Bytes header(kVideoHeaderBytes, 0);
	vyr::put_le32(header.data(), frame);
	return header;
}

TovrinClientConfig config_with_decoder(int32_t index)
{
	TovrinClientConfig config;
	client_default_config(&config);
	config.video[0].decoderIndex = index;
	return config;
}

struct Polled {
	TovrinFrame frame{};
	std::string md5;
	bool called = false;
};

void on_frame(const TovrinFrame *frame, const uint8_t *pixels, void *opaque)
{
	auto *p = static_cast<Polled *>(opaque);
	p->frame = *frame;
	p->called = true;
	if (frame->format == kFrameFormatI420)
		p->md5 = decode_test::md5_hex(pixels,
		                              static_cast<size_t>(frame->width) * frame->height * 3 / 2);
}

class ClientVideoTest : public media_test::MediaTest
{
      protected:
	// Records still waiting in stream 0's frame queue, oldest first (taken out).
	std::vector<TovrinFrame> drain_frames()
	{
		return with_connection([](ClientConnection *conn) {
			std::vector<TovrinFrame> frames;
			void *slot = nullptr;
			uint32_t size = 0;
			while (VYR_QueuePop(conn->streams[0].frames, 0, &slot, &size)) {
				TovrinFrame f;
				memcpy(&f, slot, sizeof f);
				frames.push_back(f);
				VYR_QueueReleaseBuffer(conn->streams[0].frames);
			}
			return frames;
		});
	}
	TovrinClientStatus status()
	{
		TovrinClientStatus s;
		TovrinClientGetStatus(client_, &s);
		return s;
	}
	tovrin_test::TempDir dir_;
};

// Every picture decoded in software matches ffmpeg's own decode; latency reports go out with the
// 1st, 31st and 61st decoded message only; the status names the decoder.
TEST_F(ClientVideoTest, SoftwarePicturesMatchAndLatencyIsReportedEveryThirtyMessages)
{
	decode_test::Clip clip = decode_test::make_clip(dir_, "sw", 160, 96, 61);
	ASSERT_TRUE(clip.ok) << "ffmpeg could not make the clip";
	TovrinClientConfig config = config_with_decoder(0);
	ASSERT_NO_FATAL_FAILURE(connect(&config));
	ASSERT_FALSE(host_.read(kMsgStreamConfig).empty());
	uint32_t latency_messages = 0;
	for (size_t i = 0; i < clip.messages.size(); i++) {
		ASSERT_EQ(0, host_.write(kVideoChannel[0], video_header(static_cast<uint32_t>(i + 1)),
		                         clip.messages[i]));
		Polled polled;
		ASSERT_EQ(TOVRIN_OK, TovrinClientPollFrame(client_, 0, on_frame, &polled, 5000)) << i;
		ASSERT_TRUE(polled.called);
		EXPECT_EQ(polled.frame.width, 160);
		EXPECT_EQ(polled.frame.height, 96);
		EXPECT_EQ(polled.md5, clip.md5[i]) << "picture " << i;
		const uint32_t decoded = static_cast<uint32_t>(i + 1);
		if (decoded % 30 == 1) {
			Bytes latency = host_.read(kMsgLatency);
			ASSERT_FALSE(latency.empty()) << "no latency report after message " << decoded;
			ControlMessage m;
			ASSERT_TRUE(control_parse(latency.data(), static_cast<uint32_t>(latency.size()), &m));
			EXPECT_EQ(m.b, 0u);
			EXPECT_EQ(m.c, 0u);
			latency_messages++;
			// Nothing else between two reports: the next one must not be there yet.
			if (decoded > 1) {
				EXPECT_TRUE(host_.read(kMsgLatency, 200).empty());
			}
		}
	}
	EXPECT_EQ(latency_messages, 3u);
	TovrinClientStatus s = status();
	EXPECT_EQ(s.decoder[0].index, 0);
	EXPECT_STREQ(s.decoder[0].name, "Software");
	EXPECT_EQ(s.decoder[0].frameWidth, 160);
	EXPECT_EQ(s.decoder[0].frameHeight, 96);
	EXPECT_EQ(s.decoder[0].h265, 0);
	EXPECT_GT(s.self.metrics[0].decodeLatency, 0.0f);
}

// The hardware decoder publishes a record only when the picture size changes; a stream that begins
// without a keyframe waits quietly; a message without NAL units ends the stream with -23000.
TEST_F(ClientVideoTest, OneRecordPerSizeChangeThenNoNalUnitsEndsTheStream)
{
	decode_test::Clip small = decode_test::make_clip(dir_, "small", 1280, 720, 30);
	decode_test::Clip large = decode_test::make_clip(dir_, "large", 1920, 1080, 30);
	ASSERT_TRUE(small.ok && large.ok) << "ffmpeg could not make the clips";
	ASSERT_NO_FATAL_FAILURE(connect());
	uint32_t frame = 1;
	// A picture that refers to a keyframe never seen.
	ASSERT_EQ(0, host_.write(kVideoChannel[0], video_header(frame++), small.messages[1]));
	// The platform reports the size a little after the keyframe; the decoder tells it with the
	// picture that follows. Feeds pictures of a clip until the status shows its size.
	auto feed_until_size = [&](const decode_test::Clip &clip, int32_t width) {
		for (const Bytes &m : clip.messages) {
			EXPECT_EQ(0, host_.write(kVideoChannel[0], video_header(frame++), m));
			if (wait_until([&] { return status().decoder[0].frameWidth == width; }, 50))
				return true;
		}
		return false;
	};
	ASSERT_TRUE(feed_until_size(small, 1280));
	Polled first;
	ASSERT_EQ(TOVRIN_OK, TovrinClientPollFrame(client_, 0, on_frame, &first, 5000));
	EXPECT_EQ(first.frame.format, kFrameFormatLayer);
	EXPECT_EQ(first.frame.width, 1280);
	EXPECT_EQ(first.frame.height, 720);
	EXPECT_EQ(TOVRIN_OK, TovrinClientGetStatus(client_, nullptr));
	// More pictures of the same size, then the larger clip.
	for (size_t i = 1; i < small.messages.size(); i++)
		ASSERT_EQ(0, host_.write(kVideoChannel[0], video_header(frame++), small.messages[i]));
	ASSERT_TRUE(feed_until_size(large, 1920));
	for (size_t i = 1; i < large.messages.size(); i++)
		ASSERT_EQ(0, host_.write(kVideoChannel[0], video_header(frame++), large.messages[i]));
	// Neither H.264 nor H.265: a start code and an access unit delimiter only.
	ASSERT_EQ(0, host_.write(kVideoChannel[0], video_header(frame++), Bytes{0, 0, 0, 1, 9, 0xF0}));
	ASSERT_TRUE(status_is(TOVRIN_NAL_NOT_FOUND));
	std::vector<TovrinFrame> rest = drain_frames();
	ASSERT_EQ(rest.size(), 1u);
	EXPECT_EQ(rest[0].width, 1920);
	EXPECT_EQ(rest[0].height, 1080);
	TovrinClientStatus s = status();
	EXPECT_EQ(s.decoder[0].index, 1);
	EXPECT_STREQ(s.decoder[0].name, "Hardware");
	EXPECT_EQ(s.decoder[0].frameWidth, 1920);
}

// A message larger than the receive buffer is dropped with a keyframe request; the stream goes on.
// Messages shorter than the header are skipped.
TEST_F(ClientVideoTest, OversizedAndRuntMessagesDoNotEndTheStream)
{
	decode_test::Clip clip = decode_test::make_clip(dir_, "after", 320, 240, 2);
	ASSERT_TRUE(clip.ok) << "ffmpeg could not make the clip";
	TovrinClientConfig config = config_with_decoder(0);
	ASSERT_NO_FATAL_FAILURE(connect(&config));
	ASSERT_FALSE(host_.read(kMsgStreamConfig).empty());
	Bytes huge(kVideoMessageBytes + 4096, 0x55);
	ASSERT_EQ(0, host_.write(kVideoChannel[0], video_header(1), huge));
	// Stream 1 announces itself with {1, 0, 0} at start; the request is stream 0's.
	const Bytes wanted = media_test::control_header(kMsgDecoderState, 0, 0, 1);
	Bytes request;
	for (int i = 0; i < 3 && request != wanted; i++)
		request = host_.read(kMsgDecoderState);
	EXPECT_EQ(request, wanted);
	for (uint32_t length = 0; length < kVideoHeaderBytes; length++)
		ASSERT_EQ(0, host_.write(kVideoChannel[0], Bytes(length, 0x01)));
	ASSERT_EQ(0, host_.write(kVideoChannel[0], video_header(2), clip.messages[0]));
	Polled polled;
	ASSERT_EQ(TOVRIN_OK, TovrinClientPollFrame(client_, 0, on_frame, &polled, 5000));
	EXPECT_EQ(polled.frame.width, 320);
	EXPECT_EQ(TOVRIN_OK, TovrinClientGetStatus(client_, nullptr));
}

// A decoder index outside the table ends the stream with -21 at its first message.
TEST_F(ClientVideoTest, DecoderIndexOutsideTheTable)
{
	for (int32_t index : {2, 7, -1}) {
		TovrinClientConfig config = config_with_decoder(index);
		ASSERT_NO_FATAL_FAILURE(connect(&config));
		ASSERT_EQ(0, host_.write(kVideoChannel[0], video_header(1), Bytes{0, 0, 0, 1, 0x67, 0x42}));
		EXPECT_TRUE(status_is(TOVRIN_DECODER_INDEX)) << index;
		TovrinClientDisconnect(client_);
		host_.drop_transport();
	}
}

TEST_F(ClientVideoTest, StreamIndexAndConnectionChecks)
{
	auto render = [](Tovrin *t, uint8_t s) {
		return TovrinClientGLRenderFrame(t, s, nullptr, nullptr, 0);
	};
	auto poll = [](Tovrin *t, uint8_t s) { return TovrinClientPollFrame(t, s, on_frame, nullptr, 0); };
	auto dims = [](Tovrin *t, uint8_t s) { return TovrinClientSetDimensions(t, s, 640, 480, 1.0f); };
	auto enable = [](Tovrin *t, uint8_t s) { return TovrinClientEnableStream(t, s, true); };
	using Call = TovrinStatus (*)(Tovrin *, uint8_t);
	const Call calls[] = {render, poll, dims, enable};
	for (Call call : calls)
		EXPECT_EQ(TOVRIN_NOT_RUNNING, call(client_, 0));
	ASSERT_NO_FATAL_FAILURE(connect());
	for (Call call : calls) {
		EXPECT_EQ(TOVRIN_UNSUPPORTED, call(client_, 2));
		EXPECT_EQ(TOVRIN_UNSUPPORTED, call(client_, 255));
	}
	EXPECT_EQ(TOVRIN_NO_DATA, poll(client_, 1));
	TovrinClientGLDestroy(client_, 2); // ignored
}

// Start codes in the last bytes and messages cut anywhere are read within their bounds (each
// buffer is exactly as long as the message, so a sanitizer build catches any read past it).
TEST(VideoMessage, ParsesWithinItsBounds)
{
	struct Case {
		Bytes nal;
		int32_t status;
		uint8_t codec, type;
	} cases[] = {
	        {{}, TOVRIN_NAL_NOT_FOUND, 0, 0},
	        {{0, 0, 1}, TOVRIN_NAL_NOT_FOUND, 0, 0},
	        {{0, 0, 0, 1}, TOVRIN_NAL_NOT_FOUND, 0, 0},
	        {{0, 0, 1, 0x67}, TOVRIN_OK, kCodecH264, 7},
	        {{0, 0, 0, 1, 0x65}, TOVRIN_OK, kCodecH264, 5},
	        {{0x65, 0, 0, 1}, TOVRIN_NAL_NOT_FOUND, 0, 0},
	        {{0, 0, 0, 1, 0x65, 0}, TOVRIN_OK, kCodecH264, 5},
	        {{0, 0, 0, 1, 0x40, 0x01}, TOVRIN_OK, kCodecH265, 32},
	        {{9, 9, 9, 0, 0, 1, 0x68}, TOVRIN_OK, kCodecH264, 8},
	        {{0, 0, 2, 0, 0}, TOVRIN_NAL_NOT_FOUND, 0, 0},
	};
	for (const Case &c : cases) {
		Bytes message = video_header(77);
		message.insert(message.end(), c.nal.begin(), c.nal.end());
		std::unique_ptr<uint8_t[]> exact(new uint8_t[message.size()]);
		memcpy(exact.get(), message.data(), message.size());
		VideoMessage video;
		ASSERT_TRUE(client_video_message(exact.get(), static_cast<uint32_t>(message.size()), &video));
		EXPECT_EQ(video.frame, 77u);
		EXPECT_EQ(video.nal_size, c.nal.size());
		NalInfo info;
		EXPECT_EQ(nal_scan(video.nal, video.nal_size, &info), c.status) << c.nal.size();
		if (c.status == TOVRIN_OK) {
			EXPECT_EQ(info.codec, c.codec);
			EXPECT_EQ(info.type, c.type);
		}
	}
	for (uint32_t length = 0; length < kVideoHeaderBytes; length++) {
		std::unique_ptr<uint8_t[]> runt(new uint8_t[length + 1]);
		VideoMessage video;
		EXPECT_FALSE(client_video_message(runt.get(), length, &video)) << length;
	}
}

// The statistics step over a real DRU pair, without the decode threads: queued messages come from
// the transport's ring, the channel counters and round trip from DRU, network slow from its silence.
TEST(VideoStatistics, QueuedMessagesCountersBitrateAndSilence)
{
	const char *key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
	sockaddr_in6 a{}, b{};
	int fa = loopback_socket(&a), fb = loopback_socket(&b);
	ASSERT_GE(fa, 0);
	ASSERT_GE(fb, 0);
	DruContext *client_end = nullptr, *host_end = nullptr;
	ASSERT_EQ(0, dru_create(fa, &b, nullptr, key, "pw", nullptr, &client_end));
	ASSERT_EQ(0, dru_create(fb, &a, nullptr, key, "pw", nullptr, &host_end));
	Transport *transport = transport_create_dru(client_end);
	TovrinClientConfig config;
	client_default_config(&config);
	ClientConnection *conn = client_connection_create(nullptr, transport, &config);
	VYR_Atomic32Set(&conn->running, 1);

	const Bytes message(3000, 1);
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(0, dru_write(host_end, kVideoChannel[0], message.data(),
		                       static_cast<uint32_t>(message.size()), nullptr, 0, 1000));
	ASSERT_TRUE(
	        wait_until([&] { return transport->messages_waiting(transport, kVideoChannel[0]) == 3; }));
	// Something to count on the client's own side of the channel.
	{
		vyr::LockGuard lock(transport->mutex);
		ASSERT_EQ(0, transport->write(transport, kVideoChannel[0], message.data(), 100, nullptr, 0,
		                              1000));
	}
	const uint64_t since = VYR_Timestamp() - 500000; // 61 messages over at least 0.5 s
	VideoCounters counters{61 * 8000ull, 61, since};
	client_video_statistics(conn, 0, &counters);
	DruCounters dru;
	dru_get_counters(client_end, kVideoChannel[0], &dru);
	TovrinMetrics m = conn->self.metrics[0];
	EXPECT_EQ(m.queuedFrames, 3u);
	// DRU keeps counting and measuring after the step: the step's copy is never ahead of it.
	EXPECT_GE(m.packetsSent, 1u);
	EXPECT_LE(m.packetsSent, static_cast<uint32_t>(dru.packets_sent));
	EXPECT_GT(m.networkLatency, 0.0f);
	EXPECT_LT(m.networkLatency, 1000.0f);
	const double most = 61 * 8000 / 1e6 / 0.5;
	const double least = 61 * 8000 / 1e6 / (VYR_TimeDiff(since, VYR_Timestamp()) / 1000.0);
	EXPECT_LE(m.bitrate, most + 1e-3);
	EXPECT_GE(m.bitrate, least - 1e-3);
	EXPECT_EQ(counters.packets, 0u);
	EXPECT_EQ(VYR_Atomic32Get(&conn->network_slow), 0);

	// The host goes silent: after more whole seconds than the threshold the network is slow.
	dru_free(&host_end);
	VYR_Atomic32Set(&conn->tuning.slow_after_s, 0);
	EXPECT_TRUE(wait_until(
	        [&] {
		        client_video_statistics(conn, 0, &counters);
		        return VYR_Atomic32Get(&conn->network_slow) == 1;
	        },
	        5000));
	EXPECT_GE(transport->ms_since_receive(transport), 1000u);
	// Not connected: everything but the queue reads 0.
	VYR_Atomic32Set(&conn->running, 0);
	client_video_statistics(conn, 0, &counters);
	EXPECT_EQ(VYR_Atomic32Get(&conn->network_slow), 0);
	EXPECT_EQ(conn->self.metrics[0].packetsSent, 0u);
	EXPECT_EQ(conn->self.metrics[0].networkLatency, 0.0f);
	VYR_Atomic32Set(&conn->closed_by_host, 1); // nothing to say on the way out
	Transport *back = client_connection_stop(&conn);
	dru_free(&back->dru);
	back->free(&back);
}

} // namespace
