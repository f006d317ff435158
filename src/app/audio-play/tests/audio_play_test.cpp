// test-labels: integration threads
// Audio playback: the queue limits on a stand-in device (a table of queued lengths), and the
// thread on SDL's disk driver, which writes to a file whatever would have been played.
#include "audio_play.h"

#include "temp_dir.h"
#include "wait.h"

#include <vyr/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

namespace
{

using tovrin::app::AudioDevice;
using tovrin::app::AudioPlayer;
using tovrin::app::kAudioUnitBytes;

// A device whose queued amount the test sets; it counts what playback asks of it.
struct FakeDevice {
	// Bytes that queued_bytes reports, set by each case before playback is asked to act.
	uint32_t queued = 0;
	// Counted per case: clear calls, pause calls with a nonzero flag, and pause calls with zero,
	// which are resumes.
	int clears = 0, pauses = 0, resumes = 0;
	// Sum of the byte counts handed to queue. One packet of 960 stereo frames of 16-bit samples
	// adds 3840.
	uint32_t queued_in = 0;
};
// Global because the device table holds captureless lambdas, which cannot reach per-test state.
// Each case resets it.
FakeDevice fake;

// Open always yields device 1 and close does nothing, so no SDL device exists. Only the counters
// show what playback did.
const AudioDevice kFakeDevice = {
        [](const SDL_AudioSpec *, SDL_AudioSpec *) -> SDL_AudioDeviceID { return 1; },
        [](SDL_AudioDeviceID) {},
        [](SDL_AudioDeviceID) { return fake.queued; },
        [](SDL_AudioDeviceID) { fake.clears++; },
        [](SDL_AudioDeviceID, int on) { on ? fake.pauses++ : fake.resumes++; },
        [](SDL_AudioDeviceID, const void *, uint32_t bytes) {
	        fake.queued_in += bytes;
	        return 0;
        },
};

// Traced from the table, with max 6 a queue of 7 units or more is cleared and paused and playing
// drops to 0, yet the new packet is still queued. A stopped player resumes once min units are
// queued (1 unit with min 1, 0 with min 0).
TEST(AudioPacket, KeepsTheQueueBetweenItsLimits)
{
	struct Case {
		const char *what;
		int32_t min, max;
		uint8_t playing;
		uint32_t queued_bytes;
		int32_t mute;
		uint8_t playing_after;
		int clears, pauses, resumes;
		// Whether the packet reaches the device at all. Mute drops it even while playing.
		bool queued;
	} cases[] = {
	        {"first packet waits", 1, 6, 0, 0, 0, 0, 0, 0, 0, true},
	        {"second packet starts playback", 1, 6, 0, kAudioUnitBytes, 0, 1, 0, 0, 1, true},
	        {"six units keep playing", 1, 6, 1, 6 * kAudioUnitBytes, 0, 1, 0, 0, 0, true},
	        {"just under seven units keep playing", 1, 6, 1, 7 * kAudioUnitBytes - 1, 0, 1, 0, 0, 0,
	         true},
	        {"seven units empty the queue", 1, 6, 1, 7 * kAudioUnitBytes, 0, 0, 1, 1, 0, true},
	        {"minimum 0 plays at once", 0, 6, 0, 0, 0, 1, 0, 0, 1, true},
	        {"muted packets are dropped", 1, 6, 1, kAudioUnitBytes, 1, 1, 0, 0, 0, false},
	};
	for (const Case &c : cases) {
		// Reset so counts from the previous case do not leak into this one.
		fake = FakeDevice{};
		fake.queued = c.queued_bytes;
		int32_t mute = c.mute;
		AudioPlayer player;
		player.min_buffer = c.min;
		player.max_buffer = c.max;
		player.playing = c.playing;
		player.sdl = &kFakeDevice;
		player.mute = &mute;
		// 960 stereo frames with every sample 1.
		std::vector<int16_t> pcm(960 * 2, 1);
		tovrin::app::audio_play_packet(pcm.data(), 960, &player);
		EXPECT_EQ(player.playing, c.playing_after) << c.what;
		EXPECT_EQ(fake.clears, c.clears) << c.what;
		EXPECT_EQ(fake.pauses, c.pauses) << c.what;
		EXPECT_EQ(fake.resumes, c.resumes) << c.what;
		// 960 frames times two channels times two bytes, or nothing when the packet was dropped.
		EXPECT_EQ(fake.queued_in, c.queued ? 960u * 4 : 0u) << c.what;
	}
}

// From the cases, min below 0 becomes 0, max below 1 becomes 1, and min above max is lowered to
// max. {2, -5} gives 1, 1, so max is raised before min is compared with it.
TEST(AudioPlayStart, ClampsTheQueueLimits)
{
	struct Case {
		int32_t min, max, min_after, max_after;
	} cases[] = {
	        {1, 6, 1, 6}, {-3, 6, 0, 6}, {8, 6, 6, 6}, {0, 0, 0, 1}, {2, -5, 1, 1}, {-1, -1, 0, 1},
	};
	for (const Case &c : cases) {
		int32_t running = 0; // the thread ends at once; only the player record is looked at
		tovrin::app::AudioPlayConfig config;
		config.running = &running;
		config.min_buffer = c.min;
		config.max_buffer = c.max;
		config.sdl = &kFakeDevice;
		tovrin::app::AudioPlay *play = tovrin::app::audio_play_start(config);
		ASSERT_NE(play, nullptr);
		const AudioPlayer *player = tovrin::app::audio_play_player(play);
		EXPECT_EQ(player->min_buffer, c.min_after) << c.min << " " << c.max;
		EXPECT_EQ(player->max_buffer, c.max_after) << c.min << " " << c.max;
		tovrin::app::audio_play_stop(&play);
	}
}

// The SDL device with its open and close calls counted and close timed.
std::atomic<int> opens{0}, closes{0};
// Time of the last close, compared with the stop time to bound how long stop takes to release the
// device.
std::atomic<uint64_t> closed_at{0};
// Wraps the real SDL table so the disk driver still does the work. Only open and close are
// counted.
const AudioDevice kCountedSdl = {
        [](const SDL_AudioSpec *want, SDL_AudioSpec *have) {
	        opens++;
	        return tovrin::app::kSdlAudioDevice.open(want, have);
        },
        [](SDL_AudioDeviceID device) {
	        tovrin::app::kSdlAudioDevice.close(device);
	        closed_at = VYR_Timestamp();
	        closes++;
        },
        tovrin::app::kSdlAudioDevice.queued_bytes,
        tovrin::app::kSdlAudioDevice.clear,
        tovrin::app::kSdlAudioDevice.pause,
        tovrin::app::kSdlAudioDevice.queue,
};

// Hands out 20 ms packets of a ramp that is never zero, keeping about five units queued, the way
// a stream arriving in real time would; `packets` of 0 means without end.
struct Source {
	uint32_t packets = 0;
	int32_t *connected = nullptr; // like the SDK, no packets without a connection
	std::atomic<uint32_t> sent{0};
	// Last queued size the poll saw, so a test can wait for the device to drain to 0.
	std::atomic<uint32_t> queued{0};
	std::vector<int16_t> pcm = std::vector<int16_t>(960 * 2);
	// n % 20000 + 1 lies in 1..20000, so a zero in the output file can only be silence, never a
	// sample.
	static int16_t sample(uint64_t n) { return static_cast<int16_t>(n % 20000 + 1); }
};
Source *source = nullptr;

// Refuses while disconnected. Otherwise it waits up to wait_ms for the queue to fall below five
// units and hands over one packet, or returns no audio on timeout.
TovrinStatus poll_source(Tovrin *, TovrinAudioCallback callback, uint32_t wait_ms, void *opaque)
{
	auto *player = static_cast<AudioPlayer *>(opaque);
	// Clearing the test's connected flag thus stops all packets at once.
	if (!VYR_Atomic32Get(source->connected)) return TOVRIN_NOT_RUNNING;
	uint64_t start = VYR_Timestamp();
	while (VYR_TimeDiff(start, VYR_Timestamp()) < static_cast<float>(wait_ms)) {
		// Reads the real queue of the device the player opened, through SDL directly.
		uint32_t queued = SDL_GetQueuedAudioSize(player->device);
		source->queued = queued;
		bool more = source->packets == 0 || source->sent < source->packets;
		if (more && queued < 5 * kAudioUnitBytes) {
			// The sample index continues from the packets already sent, so the ramp runs on across
			// packets. The third packet (sent = 2) starts at index 3840.
			uint64_t first = static_cast<uint64_t>(source->sent) * 960 * 2;
			for (size_t i = 0; i < source->pcm.size(); i++)
				source->pcm[i] = Source::sample(first + i);
			callback(source->pcm.data(), 960, opaque);
			source->sent++;
			return TOVRIN_OK;
		}
		// A short sleep so waiting for room does not spin.
		VYR_Sleep(2);
	}
	return TOVRIN_NO_AUDIO;
}

class DiskAudio : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// Set before start so SDL picks the disk driver when it opens audio and writes to the temp
		// file.
		setenv("SDL_AUDIODRIVER", "disk", 1);
		setenv("SDL_DISKAUDIOFILE", dir.file("out.raw").c_str(), 1);
		opens = 0;
		closes = 0;
		config.poll = poll_source;
		config.running = &running;
		config.result = &result;
		config.connected = &connected;
		config.mute = &mute;
		config.thread_flag = &thread_flag;
		config.min_buffer = 3; // the disk driver takes 2048 frames at a time: start with more queued
		config.max_buffer = 6;
		config.sdl = &kCountedSdl;
		src.connected = &connected;
		source = &src;
	}
	// SDL itself belongs to the application, which ends it when it exits.
	void TearDown() override { SDL_Quit(); }
	tovrin_test::TempDir dir;
	tovrin::app::AudioPlayConfig config;
	// Flags shared with the playback thread. The test changes them through VYR atomics while it
	// runs.
	int32_t running = 1, result = 0, connected = 1, mute = 0, thread_flag = 0;
	Source src;
};

TEST_F(DiskAudio, PlaysEverySampleInOrderWithoutGaps)
{
	// A finite stream: 40 packets, 76800 samples.
	src.packets = 40;
	tovrin::app::AudioPlay *play = tovrin::app::audio_play_start(config);
	// Waits, up to 20000 ms, for every packet to be sent and the queue to drain, so the file holds
	// all of it before shutdown.
	ASSERT_TRUE(
	        tovrin_test::wait_until([&] { return src.sent == src.packets && src.queued == 0; }, 20000));
	// Dropping the connection makes the poll refuse, and the device closes before stop is called.
	VYR_Atomic32Set(&connected, 0);
	ASSERT_TRUE(tovrin_test::wait_until([&] { return closes == 1; }));
	tovrin::app::audio_play_stop(&play);
	// The thread flag is back at 0 once stop returns.
	EXPECT_EQ(VYR_Atomic32Get(&thread_flag), 0);

	std::ifstream in(dir.file("out.raw"), std::ios::binary);
	std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	std::vector<int16_t> samples(bytes.size() / 2);
	memcpy(samples.data(), bytes.data(), samples.size() * 2);
	size_t first = 0;
	// Leading zeros are silence written before the first packet was queued. The ramp never holds
	// 0, so the first nonzero sample is the first one played.
	while (first < samples.size() && samples[first] == 0)
		first++;
	size_t expected = static_cast<size_t>(src.packets) * 960 * 2;
	ASSERT_GE(samples.size() - first, expected);
	size_t mismatches = 0;
	// Counts every mismatch rather than stopping at the first, so a gap or a repeat shows as a
	// count.
	for (size_t i = 0; i < expected; i++)
		mismatches += samples[first + i] != Source::sample(i);
	EXPECT_EQ(mismatches, 0u);
	// Only silence may follow the last packet. A repeated or stray sample fails here.
	for (size_t i = first + expected; i < samples.size(); i++)
		ASSERT_EQ(samples[i], 0) << "after the end, at " << i;
}

TEST_F(DiskAudio, DeviceFollowsTheConnectionAndClosesSoonAfterStop)
{
	tovrin::app::AudioPlay *play = tovrin::app::audio_play_start(config);
	// More than five packets show that audio flows before the connection drops.
	ASSERT_TRUE(tovrin_test::wait_until([&] { return src.sent > 5; }));
	VYR_Atomic32Set(&connected, 0);
	ASSERT_TRUE(tovrin_test::wait_until([&] { return closes == 1; }));
	VYR_Atomic32Set(&connected, 1);
	// A second open after reconnecting shows that the device follows the connection.
	ASSERT_TRUE(tovrin_test::wait_until([&] { return opens == 2; }));
	uint32_t sent = src.sent;
	// Packets flow again through the reopened device.
	ASSERT_TRUE(tovrin_test::wait_until([&] { return src.sent > sent + 5; }));

	uint64_t stop_at = VYR_Timestamp();
	tovrin::app::audio_play_stop(&play);
	EXPECT_EQ(closes, 2);
	// The close must come within 250 ms of the stop call.
	EXPECT_LT(VYR_TimeDiff(stop_at, closed_at), 250.0f);
}

TEST_F(DiskAudio, MutedPacketsNeverReachTheDevice)
{
	src.packets = 10;
	// Mute is set before start, so every packet is dropped from the first.
	mute = 1;
	tovrin::app::AudioPlay *play = tovrin::app::audio_play_start(config);
	ASSERT_TRUE(tovrin_test::wait_until([&] { return src.sent == src.packets; }));
	// Nothing was ever queued, so the poll always saw an empty queue.
	EXPECT_EQ(src.queued, 0u);
	tovrin::app::audio_play_stop(&play);
	std::ifstream in(dir.file("out.raw"), std::ios::binary);
	std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	// The file holds only zero bytes: the disk driver wrote silence and none of the ramp.
	for (char b : bytes)
		ASSERT_EQ(b, 0);
}

} // namespace
