// Video messages as the client's decode thread reads them: header, then the NAL scan of what follows.
#include "client.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	tovrin::VideoMessage video;
	if (!tovrin::client_video_message(data, static_cast<uint32_t>(size), &video)) return 0;
	tovrin::NalInfo first;
	tovrin::nal_scan(video.nal, video.nal_size, &first);
	tovrin::NalInfo sized;
	sized.size = 0; // measure the unit too
	tovrin::nal_scan(video.nal, video.nal_size, &sized);
	return 0;
}
