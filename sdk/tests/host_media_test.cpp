// test-labels: unit
// The host's sound: conversion and buffering of submitted PCM at any size and rate, the
// fragmented-MP4 boxes (checked box by box and by ffprobe/ffmpeg, which must hear the tone that
// went in).
#include "command.h"
#include "host_media.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <vyr/bytes.h>

using namespace tovrin;

namespace
{

// Creates the source when declared and destroys it at scope exit, so each loop case starts with an
// empty buffer.
struct Source {
	AudioSource *s = audio_source_create();
	~Source() { audio_source_destroy(&s); }
};

// Interleaved stereo with both channels equal, at amplitude 12000; 440 Hz at 48000 frames per
// second repeats about every 109 frames.
std::vector<int16_t> tone_s16(size_t frames, double hz, uint32_t rate)
{
	std::vector<int16_t> pcm(frames * 2);
	for (size_t i = 0; i < frames; i++)
		pcm[2 * i] = pcm[2 * i + 1] =
		        static_cast<int16_t>(12000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
	return pcm;
}

// The float version of the same tone, at amplitude 0.4.
std::vector<float> tone_float(size_t frames, double hz, uint32_t rate)
{
	std::vector<float> pcm(frames * 2);
	for (size_t i = 0; i < frames; i++)
		pcm[2 * i] = pcm[2 * i + 1] =
		        static_cast<float>(0.4 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
	return pcm;
}

std::string run(const std::string &command)
{
	return tovrin_test::command_output(command);
}

// Any size at any rate: the areas of 48,000 frames are never overrun (the sanitizer build
// watches), the buffer never exceeds its size, and what fits comes out at 48 kHz.
TEST(HostAudio, ConversionAtOddSizesAndRates)
{
	// 2 formats by 7 rates by 7 sizes give 98 submissions, each into a new source.
	const uint32_t rates[] = {8000, 11025, 22050, 44100, 48000, 88200, 192000};
	const uint32_t sizes[] = {1, 7, 441, 47999, 48000, 48001, 100003};
	for (int32_t format : {kFormatS16, kFormatFloat}) {
		for (uint32_t rate : rates) {
			for (uint32_t frames : sizes) {
				SCOPED_TRACE(testing::Message() << "format " << format << " rate " << rate
				                                << " frames " << frames);
				Source src;
				auto s16 = tone_s16(frames, 440, rate);
				auto f32 = tone_float(frames, 440, rate);
				const void *samples = format == kFormatS16
				                              ? static_cast<const void *>(s16.data())
				                              : static_cast<const void *>(f32.data());
				ASSERT_TRUE(audio_source_submit(src.s, format, rate, samples, frames));
				const size_t filled = audio_source_filled(src.s);
				EXPECT_LE(filled, kAudioBufferBytes);
				// Only 16-bit input at kAudioRate is stored as it came, at 4 bytes per stereo
				// frame; everything else is buffered as stereo float at 8 bytes per frame.
				const size_t bytes_per_frame =
				        rate == kAudioRate && format == kFormatS16 ? 4 : 8;
				EXPECT_EQ(0u, filled % bytes_per_frame);
				const double expected = static_cast<double>(frames) * kAudioRate / rate;
				// The frame bounds are checked only below half the buffer, where no overflow drop
				// can have struck. For 441 frames at 44.1 kHz, expected is 480 frames, 3840 bytes,
				// so the output must hold between 80 and 481 frames.
				if (expected * bytes_per_frame < kAudioBufferBytes / 2) {
					// the sinc converter holds back at most a few hundred frames
					EXPECT_LE(filled / bytes_per_frame,
					          static_cast<size_t>(expected) + 1);
					EXPECT_GE(static_cast<double>(filled / bytes_per_frame),
					          expected - 400);
				}
			}
		}
	}
}

TEST(HostAudio, OverflowDropsTheOldestHalfAndTheNewData)
{
	struct Case {
		uint32_t first, second; // frames of 16-bit 48 kHz (4 bytes each)
		size_t filled;
	};
	// Four-byte frames: 90,000 frames make 360,000 bytes, and adding 40,000 would overflow, so the
	// oldest 192,000 go along with the new block, leaving 168,000. In the second case only 400
	// bytes are buffered, so all of it goes along with the block; 96,000 frames fill exactly
	// 384,000 bytes.
	const Case cases[] = {
	        {90000, 10000, 90000 * 4 - kAudioOverflowDrop}, // full: the oldest 192,000 bytes go
	        {100, 100000, 0},                               // less than 192,000 buffered: all of it
	        {1000, 1000, 8000},                             // fits
	        {96000, 0, 384000},                             // exactly full
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.first);
		Source src;
		auto a = tone_s16(c.first, 300, kAudioRate);
		// Holds at least one frame so data() is usable even when no second submission is made.
		auto b = tone_s16(c.second ? c.second : 1, 300, kAudioRate);
		audio_source_submit(src.s, kFormatS16, kAudioRate, a.data(), c.first);
		if (c.second) audio_source_submit(src.s, kFormatS16, kAudioRate, b.data(), c.second);
		EXPECT_EQ(c.filled, audio_source_filled(src.s));
	}
}

TEST(HostAudio, FormatOrRateChangeResetsTheBuffer)
{
	Source src;
	auto s16 = tone_s16(1000, 300, kAudioRate);
	auto f32 = tone_float(500, 300, kAudioRate);
	audio_source_submit(src.s, kFormatS16, kAudioRate, s16.data(), 1000);
	EXPECT_EQ(4000u, audio_source_filled(src.s));
	audio_source_submit(src.s, kFormatFloat, kAudioRate, f32.data(), 500);
	// 500 float frames at 8 bytes equal the 4000 bytes of the 1000 discarded 16-bit frames, so the
	// size alone cannot distinguish them; the memcmp below shows the float data came through
	// unchanged.
	EXPECT_EQ(4000u, audio_source_filled(src.s)); // 500 float frames, nothing of the 16-bit ones
	int32_t format = 0;
	std::vector<float> out(1000);
	ASSERT_EQ(TOVRIN_OK, audio_source_pull(src.s, &format, out.data(), 500));
	EXPECT_EQ(kFormatFloat, format);
	EXPECT_EQ(0, memcmp(out.data(), f32.data(), 4000));
	audio_source_submit(src.s, kFormatFloat, kAudioRate, f32.data(), 500);
	auto other = tone_float(4410, 300, 44100);
	// The rate change discards the 500 float frames just buffered; 4410 frames at 44.1 kHz become
	// about 4800 at 48 kHz, so at most 4800 float frames can remain.
	audio_source_submit(src.s, kFormatFloat, 44100, other.data(), 4410);
	EXPECT_LT(audio_source_filled(src.s), 4800u * 8 + 1); // only converted frames remain
	// Asking for more frames than are buffered returns TOVRIN_NO_AUDIO.
	EXPECT_EQ(TOVRIN_NO_AUDIO, audio_source_pull(src.s, &format, out.data(), 48000));
}

TEST(HostAudio, SixteenBitAt48kPassesThroughUnchanged)
{
	Source src;
	auto pcm = tone_s16(960, 1000, kAudioRate);
	audio_source_submit(src.s, kFormatS16, kAudioRate, pcm.data(), 960);
	std::vector<int16_t> out(960 * 2);
	int32_t format = 0;
	ASSERT_EQ(TOVRIN_OK, audio_source_pull(src.s, &format, out.data(), 960));
	EXPECT_EQ(kFormatS16, format);
	EXPECT_EQ(pcm, out);
	EXPECT_EQ(0u, audio_source_filled(src.s));
}

// A box walk: every box's size must add up to its parent's.
struct Box {
	std::string type;
	size_t offset, size;
};
// Reads each sibling's 32-bit size and four-letter type between begin and end; a size under 8 or
// past end empties the result, so a broken layout fails the count assertions. Fewer than 8
// trailing bytes are ignored.
std::vector<Box> children(const uint8_t *data, size_t begin, size_t end)
{
	std::vector<Box> out;
	for (size_t at = begin; at + 8 <= end;) {
		size_t size = vyr::get_be32(data + at);
		if (size < 8 || at + size > end) return {};
		out.push_back({std::string(reinterpret_cast<const char *>(data + at + 4), 4), at, size});
		at += size;
	}
	return out;
}

TEST(HostAudio, InitialisationSegmentAndFragmentBoxes)
{
	std::vector<uint8_t> init(kFmp4InitBytes + 64);
	ASSERT_EQ(kFmp4InitBytes, fmp4_write_init(init.data()));
	auto top = children(init.data(), 0, kFmp4InitBytes);
	ASSERT_EQ(2u, top.size());
	EXPECT_EQ("ftyp", top[0].type);
	EXPECT_EQ(32u, top[0].size);
	EXPECT_EQ("moov", top[1].type);
	// moov holds its 8-byte header plus mvhd 108, trak 392, mvex 40 and udta 98, which adds up to
	// 646; with ftyp's 32 the whole segment is 678 bytes.
	EXPECT_EQ(646u, top[1].size);
	auto moov = children(init.data(), top[1].offset + 8, top[1].offset + top[1].size);
	ASSERT_EQ(4u, moov.size());
	const std::pair<const char *, size_t> expected[] = {
	        {"mvhd", 108}, {"trak", 392}, {"mvex", 40}, {"udta", 98}};
	for (size_t i = 0; i < 4; i++) {
		EXPECT_EQ(expected[i].first, moov[i].type);
		EXPECT_EQ(expected[i].second, moov[i].size);
	}
	const std::string bytes(reinterpret_cast<const char *>(init.data()), kFmp4InitBytes);
	const size_t dops = bytes.find("dOps");
	ASSERT_NE(std::string::npos, dops);
	// The size field sits in the 4 bytes before the type; after the type come a version byte at
	// +4, the channel count at +5, two bytes at +6 and the rate at +8.
	EXPECT_EQ(19u, vyr::get_be32(init.data() + dops - 4));
	EXPECT_EQ(2, init[dops + 5]);                             // output channels
	EXPECT_EQ(48000u, vyr::get_be32(init.data() + dops + 8)); // input sample rate
	EXPECT_NE(std::string::npos, bytes.find("Lavf58.27.103"));

	const uint8_t packet[5] = {1, 2, 3, 4, 5};
	std::vector<uint8_t> frag(kFmp4FragmentHeader + sizeof packet);
	ASSERT_EQ(frag.size(), fmp4_write_fragment(frag.data(), 3, 960, 240, packet, sizeof packet));
	auto parts = children(frag.data(), 0, frag.size());
	ASSERT_EQ(2u, parts.size());
	EXPECT_EQ("moof", parts[0].type);
	EXPECT_EQ(100u, parts[0].size);
	EXPECT_EQ("mdat", parts[1].type);
	// 8 bytes of moof header, 8 of mfhd header and 4 of version and flags put the sequence number
	// at byte 20.
	EXPECT_EQ(3u, vyr::get_be32(frag.data() + 20)); // mfhd sequence
	const std::string f(reinterpret_cast<const char *>(frag.data()), frag.size());
	EXPECT_EQ(960u, vyr::get_be64(frag.data() + f.find("tfdt") + 8));  // version 1: 64-bit time
	// A moof of 100 bytes plus the 8-byte mdat header puts the payload at 108, which is where the
	// trun offset points and where the packet bytes are compared.
	EXPECT_EQ(108u, vyr::get_be32(frag.data() + f.find("trun") + 12)); // data offset
	EXPECT_EQ(0, memcmp(frag.data() + 108, packet, sizeof packet));
}

// A 44.1 kHz tone goes through the source, Opus at 240 samples and the fragmented MP4; ffprobe
// must see 48 kHz stereo Opus and ffmpeg must hear the tone at its frequency.
TEST(HostAudio, FragmentedMp4OfAToneDecodesAtItsFrequency)
{
	ASSERT_NE(std::string::npos, run("ffprobe -version 2>&1").find("ffprobe version"))
	        << "ffprobe is missing";
	const double hz = 750;
	Source src;
	auto pcm = tone_s16(44100, hz, 44100);
	// Ten blocks of 4410 frames make one second at 44.1 kHz, about 48,000 frames after conversion,
	// or roughly 200 fragments of 240; the bound of 150 allows for held-back frames.
	for (size_t at = 0; at < 44100; at += 4410)
		ASSERT_TRUE(audio_source_submit(src.s, kFormatS16, 44100, pcm.data() + at * 2, 4410));
	int error = 0;
	OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
	ASSERT_EQ(OPUS_OK, error);
	opus_encoder_ctl(enc, OPUS_SET_BITRATE(128000));
	std::vector<uint8_t> file(kFmp4InitBytes);
	fmp4_write_init(file.data());
	std::vector<float> frame(240 * 2);
	std::vector<uint8_t> packet(4000), frag(kFmp4FragmentHeader + 4000);
	int32_t format = 0;
	uint32_t sequence = 0;
	uint64_t time = 0;
	int fragments = 0;
	while (audio_source_pull(src.s, &format, frame.data(), 240) == TOVRIN_OK) {
		ASSERT_EQ(kFormatFloat, format); // converted audio is float
		int n = opus_encode_float(enc, frame.data(), 240, packet.data(),
		                          static_cast<int>(packet.size()));
		ASSERT_GT(n, 0);
		// time is advanced before the fragment is written, so the first fragment carries 240.
		time += 240;
		size_t size = fmp4_write_fragment(frag.data(), sequence++, time, 240, packet.data(),
		                                  static_cast<uint32_t>(n));
		file.insert(file.end(), frag.begin(), frag.begin() + static_cast<long>(size));
		fragments++;
	}
	opus_encoder_destroy(enc);
	ASSERT_GT(fragments, 150);
	tovrin_test::TempDir dir("host-audio");
	const std::string path = dir.file("tone.mp4");
	std::ofstream(path, std::ios::binary)
	        .write(reinterpret_cast<const char *>(file.data()),
	               static_cast<std::streamsize>(file.size()));
	const std::string probe =
	        run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of "
	            "default=noprint_wrappers=1 '" +
	            path + "' 2>&1");
	EXPECT_NE(std::string::npos, probe.find("codec_name=opus")) << probe;
	EXPECT_NE(std::string::npos, probe.find("sample_rate=48000")) << probe;
	EXPECT_NE(std::string::npos, probe.find("channels=2")) << probe;

	const std::string raw =
	        run("ffmpeg -v error -i '" + path + "' -f s16le -ac 1 -ar 48000 - 2>/dev/null");
	ASSERT_GT(raw.size(), 48000u);
	std::vector<int16_t> decoded(raw.size() / 2);
	memcpy(decoded.data(), raw.data(), decoded.size() * 2);
	// Count rising zero crossings over the middle of the decoded sound.
	const size_t begin = decoded.size() / 4, end = decoded.size() * 3 / 4;
	int crossings = 0;
	for (size_t i = begin + 1; i < end; i++)
		if (decoded[i - 1] < 0 && decoded[i] >= 0) crossings++;
	// Rising crossings are counted over the middle half, away from the start and the end. For
	// example, 375 crossings over 24,000 samples give 375 × 48000 / 24000 = 750 Hz, with a
	// tolerance of 15 Hz.
	const double measured = crossings * 48000.0 / static_cast<double>(end - begin);
	EXPECT_NEAR(hz, measured, hz * 0.02);
}

} // namespace
