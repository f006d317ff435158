// test-labels: integration threads
// The client's audio pipeline on a live connection: Opus packets made in the test travel from a
// scripted host over DRU to the client's audio thread and come out of TovrinClientPollAudio.
#include "client_media_support.h"

#include <opus.h>

#include <cmath>

using namespace tovrin;
using media_test::Bytes;
using tovrin_test::wait_until;

namespace
{

constexpr int kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

// A 1 kHz stereo tone at half scale, frames sample frames from start.
std::vector<int16_t> tone(int start, int frames)
{
	std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
	for (int i = 0; i < frames; i++) {
		auto v = static_cast<int16_t>(
		        std::lround(16000.0 * std::sin(2 * kPi * 1000.0 * (start + i) / kRate)));
		pcm[2 * i] = pcm[2 * i + 1] = v;
	}
	return pcm;
}

struct Encoder {
	OpusEncoder *opus = nullptr;
	Encoder()
	{
		int error = 0;
		opus = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &error);
		opus_encoder_ctl(opus, OPUS_SET_BITRATE(128000));
	}
	~Encoder() { opus_encoder_destroy(opus); }
	// One audio message: the 15-byte header, then the packet of frames sample frames.
	Bytes message(const std::vector<int16_t> &pcm, int frames)
	{
		uint8_t bytes[kAudioHeaderBytes + 4000] = {};
		int size = opus_encode(opus, pcm.data(), frames, bytes + kAudioHeaderBytes, 4000);
		EXPECT_GT(size, 0);
		return Bytes(bytes, bytes + kAudioHeaderBytes + (size > 0 ? size : 0));
	}
};

struct Received {
	std::vector<uint32_t> counts;
	std::vector<int16_t> pcm;
};

void on_audio(const int16_t *pcm, uint32_t frames, void *opaque)
{
	auto *r = static_cast<Received *>(opaque);
	r->counts.push_back(frames);
	r->pcm.insert(r->pcm.end(), pcm, pcm + 2 * frames);
}

class ClientAudioTest : public media_test::MediaTest
{
      protected:
	int32_t audio_error()
	{
		return with_connection([](ClientConnection *c) { return VYR_Atomic32Get(&c->audio_error); });
	}
	int32_t dropped()
	{
		return with_connection(
		        [](ClientConnection *c) { return VYR_Atomic32Get(&c->audio_dropped); });
	}
};

// A 1 kHz tone in 20 ms packets comes back as 960 sample frames a packet and, once aligned for the
// codec's delay, with a signal-to-noise ratio above 30 dB. Messages with no packet after the header
// are skipped without inventing sound for them.
TEST_F(ClientAudioTest, ToneDecodesToNineHundredSixtyFramesAPacketCleanly)
{
	ASSERT_NO_FATAL_FAILURE(connect());
	Encoder encoder;
	const int packets = 25;
	Received received;
	for (int p = 0; p < packets; p++) {
		if (p == 3) {
			for (uint32_t length : {0u, 1u, 14u, 15u})
				ASSERT_EQ(0, host_.write(kAudioChannel, Bytes(length, 0)));
		}
		ASSERT_EQ(0, host_.write(kAudioChannel, encoder.message(tone(p * 960, 960), 960)));
		ASSERT_EQ(TOVRIN_OK, TovrinClientPollAudio(client_, on_audio, 5000, &received)) << p;
	}
	EXPECT_EQ(TOVRIN_NO_AUDIO, TovrinClientPollAudio(client_, on_audio, 200, &received));
	ASSERT_EQ(received.counts.size(), static_cast<size_t>(packets));
	for (uint32_t count : received.counts)
		EXPECT_EQ(count, 960u);

	// The decoder's output lags by the codec's look-ahead: find the lag, then compare.
	const std::vector<int16_t> sent = tone(0, packets * 960);
	const int skip = 960 * 5; // past the start-up
	int best_lag = 0;
	double best = -1e300;
	for (int lag = 0; lag < 960; lag++) {
		double dot = 0;
		for (int i = skip; i < packets * 960 - 960; i++)
			dot += static_cast<double>(received.pcm[2 * (i + lag)]) * sent[2 * i];
		if (dot > best) {
			best = dot;
			best_lag = lag;
		}
	}
	double signal = 0, noise = 0;
	for (int i = skip; i < packets * 960 - 960; i++)
		for (int c = 0; c < 2; c++) {
			const double want = sent[2 * i + c];
			const double got = received.pcm[2 * (i + best_lag) + c];
			signal += want * want;
			noise += (got - want) * (got - want);
		}
	const double snr = 10 * std::log10(signal / std::max(noise, 1.0));
	EXPECT_GT(snr, 30.0) << "lag " << best_lag;
	EXPECT_EQ(audio_error(), 0);
}

// A 60 ms packet does not fit a slot: the audio stream ends with -10001, the connection does not.
TEST_F(ClientAudioTest, SixtyMillisecondPacketEndsTheAudioOnly)
{
	ASSERT_NO_FATAL_FAILURE(connect());
	Encoder encoder;
	ASSERT_EQ(0, host_.write(kAudioChannel, encoder.message(tone(0, 2880), 2880)));
	ASSERT_TRUE(wait_until([&] { return audio_error() == TOVRIN_AUDIO_DECODE; }));
	EXPECT_EQ(TOVRIN_NO_AUDIO, TovrinClientPollAudio(client_, on_audio, 0, nullptr));
	EXPECT_EQ(TOVRIN_OK, TovrinClientGetStatus(client_, nullptr));
}

// With nobody polling, 200 packets wait and the 201st is dropped; decoding goes on after.
TEST_F(ClientAudioTest, TwoHundredFirstPacketIsDroppedWhenNobodyPolls)
{
	ASSERT_NO_FATAL_FAILURE(connect());
	Encoder encoder;
	for (int p = 0; p < 201; p++)
		ASSERT_EQ(0, host_.write(kAudioChannel, encoder.message(tone(p * 960, 960), 960)));
	ASSERT_TRUE(wait_until([&] { return dropped() == 1; }));
	Received received;
	while (TovrinClientPollAudio(client_, on_audio, 0, &received) == TOVRIN_OK) {
	}
	EXPECT_EQ(received.counts.size(), 200u);
	ASSERT_EQ(0, host_.write(kAudioChannel, encoder.message(tone(0, 960), 960)));
	EXPECT_EQ(TOVRIN_OK, TovrinClientPollAudio(client_, on_audio, 5000, &received));
	EXPECT_EQ(audio_error(), 0);
}

TEST_F(ClientAudioTest, EmptyQueueAndNoConnection)
{
	EXPECT_EQ(TOVRIN_NOT_RUNNING, TovrinClientPollAudio(client_, on_audio, 0, nullptr));
	EXPECT_EQ(TOVRIN_NOT_RUNNING, TovrinClientPollAudio(nullptr, on_audio, 0, nullptr));
	ASSERT_NO_FATAL_FAILURE(connect());
	const uint64_t start = VYR_Timestamp();
	EXPECT_EQ(TOVRIN_NO_AUDIO, TovrinClientPollAudio(client_, on_audio, 0, nullptr));
	EXPECT_LT(VYR_TimeDiff(start, VYR_Timestamp()), 1000.0f); // at once, not after some wait
}

// Messages of any length reach the decoder only with a packet, and within their bounds.
TEST(AudioMessage, PacketFollowsTheHeader)
{
	for (uint32_t length = 0; length <= 20; length++) {
		std::unique_ptr<uint8_t[]> exact(new uint8_t[length + 1]);
		const uint8_t *packet = nullptr;
		uint32_t size = 0;
		const bool has = client_audio_packet(exact.get(), length, &packet, &size);
		EXPECT_EQ(has, length > kAudioHeaderBytes) << length;
		if (has) {
			EXPECT_EQ(packet, exact.get() + kAudioHeaderBytes);
			EXPECT_EQ(size, length - kAudioHeaderBytes);
		}
	}
}

} // namespace
