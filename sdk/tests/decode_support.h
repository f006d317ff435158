// Drives a decode session over a clip the way a stream's decode thread does, collecting every
// published frame record (and the MD5 of its pixels) from the frame queue.
#pragma once

#include "decode/decoder.h"
#include "decode_clips.h"

#include <vyr/containers.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <cstring>

namespace decode_test
{

struct Published {
	TovrinFrame frame;
	uint32_t size;
	std::string md5; // of the pixels after the record
};

struct Run {
	std::vector<int32_t> statuses;
	std::vector<Published> records;
};

inline std::string md5_hex(const uint8_t *data, size_t size)
{
	uint8_t digest[16];
	av_md5_sum(digest, data, static_cast<int>(size));
	char hex[33];
	for (int i = 0; i < 16; i++)
		snprintf(hex + 2 * i, 3, "%02x", digest[i]);
	return hex;
}

// Feeds messages [first, end) and drains the queue after each; stops at the first negative status.
inline Run feed(tovrin::DecodeSession *session, VYR_Queue *frames, uint32_t slot_bytes, const Clip &clip,
                size_t first = 0, void (*after_each)(tovrin::DecodeSession *) = nullptr)
{
	Run run;
	for (size_t i = first; i < clip.messages.size(); i++) {
		const auto &m = clip.messages[i];
		TovrinFrame published{};
		int32_t status = tovrin::decode_session_message(
		        session, m.data(), static_cast<uint32_t>(m.size()), frames, slot_bytes, &published);
		run.statuses.push_back(status);
		void *slot = nullptr;
		uint32_t size = 0;
		while (VYR_QueuePop(frames, 0, &slot, &size)) {
			Published p;
			memcpy(&p.frame, slot, sizeof(p.frame));
			p.size = size;
			if (size > tovrin::kFrameRecordBytes)
				p.md5 = md5_hex(static_cast<uint8_t *>(slot) + tovrin::kFrameRecordBytes,
				                size - tovrin::kFrameRecordBytes);
			run.records.push_back(p);
			VYR_QueueReleaseBuffer(frames);
		}
		if (after_each) after_each(session);
		if (status < 0) break;
	}
	return run;
}

} // namespace decode_test
