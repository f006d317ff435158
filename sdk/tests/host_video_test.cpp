// test-labels: unit
// The host's H.264 encoder: an Annex B stream that ffprobe decodes with every picture, parameter
// sets in front of every IDR, no B-frames, IDRs on request, and sizes beyond 1920 x 1080 refused.
#include "command.h"
#include "host_video.h"
#include "temp_dir.h"
#include "tovrin.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include <vyr/bytes.h>

using namespace tovrin;

namespace
{

// Checks the host H.264 encoder from outside. Changing RGBA or BGRA test patterns are encoded one
// by one into a buffer that leaves room for the video header. NAL types are read back from the
// Annex B start codes, and the joined stream is written to a temporary file for ffprobe to decode
// and describe. run returns a command's output for those ffprobe calls. Further tests cover the
// size limits at encoder creation, the frame-number header layout and the refused GL submission.
std::string run(const std::string &command)
{
	return tovrin_test::command_output(command);
}

// NAL unit types in the order they appear (start codes 00 00 01 and 00 00 00 01).
std::vector<int> nal_types(const uint8_t *p, size_t n)
{
	std::vector<int> types;
	// A four-byte start code is found through its last three bytes, because the leading zero is
	// simply passed over. i += 3 plus the loop step moves past the start code and the NAL header
	// byte, whose low five bits are the type (7 SPS, 8 PPS, 5 IDR slice).
	for (size_t i = 0; i + 3 < n; i++)
		if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
			types.push_back(p[i + 3] & 0x1F);
			i += 3;
		}
	return types;
}

std::vector<uint8_t> picture(uint32_t w, uint32_t h, uint32_t t)
{
	// Every channel depends on t, so successive pictures differ. Values wrap in uint8_t, and alpha
	// is opaque.
	std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
	for (uint32_t y = 0; y < h; y++)
		for (uint32_t x = 0; x < w; x++) {
			uint8_t *p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
			p[0] = static_cast<uint8_t>(x + t * 4);
			p[1] = static_cast<uint8_t>(y * 2);
			p[2] = static_cast<uint8_t>((x ^ y) + t);
			p[3] = 255;
		}
	return rgba;
}

TEST(HostVideo, EncodedStreamDecodesWithEveryPicture)
{
	ASSERT_NE(std::string::npos, run("ffprobe -version 2>&1").find("ffprobe version"))
	        << "ffprobe is missing";
	struct Case {
		uint32_t w, h;
		int32_t format;
	};
	// The second case has odd width and height in BGRA order; ffprobe is then expected to report
	// 320 x 180.
	for (const Case &c : {Case{320, 240, TOVRIN_PIXEL_RGBA}, Case{321, 181, TOVRIN_PIXEL_BGRA}}) {
		SCOPED_TRACE(c.w);
		HostEncoderConfig config{c.w, c.h, 30, 2000};
		HostEncoder *encoder = host_encoder_create(&config);
		ASSERT_NE(nullptr, encoder);
		const uint32_t frames = 30;
		std::vector<uint8_t> stream, out(kVideoMessageMax);
		uint32_t idrs = 0;
		for (uint32_t i = 0; i < frames; i++) {
			auto rgba = picture(c.w, c.h, i);
			// IDRs are requested only for pictures 0 and 17, and idr must match the request
			// exactly. So 30 pictures yield exactly two IDRs, with none added by the encoder.
			const bool force = i == 0 || i == 17;
			bool idr = false;
			int32_t n = host_encoder_encode(encoder, c.format, rgba.data(), c.w * 4, force,
			                                out.data(), kVideoMessageMax - kVideoHeader, &idr);
			// Every call must return bytes; a picture the encoder held back would leave n at zero
			// or below.
			ASSERT_GT(n, 0) << "picture " << i << " was held back";
			EXPECT_EQ(force, idr) << "picture " << i;
			auto types = nal_types(out.data(), static_cast<size_t>(n));
			if (idr) {
				idrs++;
				// SPS and PPS come before the IDR slice
				auto sps = std::find(types.begin(), types.end(), 7);
				auto pps = std::find(types.begin(), types.end(), 8);
				auto slice = std::find(types.begin(), types.end(), 5);
				ASSERT_NE(types.end(), slice);
				// Comparing iterators also checks presence: a missing SPS or PPS gives end(),
				// which is not before the slice.
				EXPECT_LT(sps, slice);
				EXPECT_LT(pps, slice);
			}
			stream.insert(stream.end(), out.begin(), out.begin() + n);
		}
		host_encoder_destroy(&encoder);
		EXPECT_EQ(nullptr, encoder);
		EXPECT_EQ(2u, idrs);

		tovrin_test::TempDir dir("host-video");
		const std::string path = dir.file("out.h264");
		std::ofstream(path, std::ios::binary)
		        .write(reinterpret_cast<const char *>(stream.data()),
		               static_cast<std::streamsize>(stream.size()));
		const std::string probe =
		        run("ffprobe -v error -count_frames -show_entries "
		            "stream=codec_name,width,height,nb_read_frames,has_b_frames -of "
		            "default=noprint_wrappers=1 '" +
		            path + "' 2>&1");
		EXPECT_NE(std::string::npos, probe.find("codec_name=h264")) << probe;
		// c.w & ~1u clears the lowest bit, so 321 becomes 320 and 181 becomes 180, while even
		// sizes stay as they are.
		EXPECT_NE(std::string::npos, probe.find("width=" + std::to_string(c.w & ~1u))) << probe;
		EXPECT_NE(std::string::npos, probe.find("height=" + std::to_string(c.h & ~1u))) << probe;
		// All 30 pictures must decode. Neither the stream flag nor any frame's picture type may
		// show B-frames.
		EXPECT_NE(std::string::npos, probe.find("nb_read_frames=" + std::to_string(frames))) << probe;
		EXPECT_NE(std::string::npos, probe.find("has_b_frames=0")) << probe;
		const std::string types =
		        run("ffprobe -v error -show_entries frame=pict_type -of csv=p=0 '" + path + "'");
		EXPECT_EQ(std::string::npos, types.find('B')) << types;
	}
}

TEST(HostVideo, SizesOutsideTheLimitsAreRefused)
{
	// Widths above 1920, heights above 1080, zero size and width 1 all give nullptr; 1920 x 1080
	// itself is accepted.
	const HostEncoderConfig refused[] = {
	        {1921, 1080, 60, 0}, {1920, 1081, 60, 0}, {0, 0, 60, 0}, {1, 100, 60, 0}};
	for (const HostEncoderConfig &c : refused)
		EXPECT_EQ(nullptr, host_encoder_create(&c)) << c.width << "x" << c.height;
	const HostEncoderConfig largest{1920, 1080, 60, 0};
	HostEncoder *encoder = host_encoder_create(&largest);
	EXPECT_NE(nullptr, encoder);
	host_encoder_destroy(&encoder);
}

TEST(HostVideo, HeaderCarriesTheFrameNumberLittleEndian)
{
	uint8_t header[kVideoHeader];
	// Filling with 0xAA first shows that host_video_header writes zero to every byte after the
	// frame number.
	memset(header, 0xAA, sizeof header);
	host_video_header(header, 0x01020304);
	EXPECT_EQ(0x01020304u, vyr::get_le32(header));
	for (uint32_t i = 4; i < kVideoHeader; i++)
		EXPECT_EQ(0, header[i]);
}

TEST(HostVideo, GlSubmissionIsUnsupported)
{
	EXPECT_EQ(TOVRIN_UNSUPPORTED, TovrinHostGLSubmitFrame(nullptr, 0, 1));
}

} // namespace
