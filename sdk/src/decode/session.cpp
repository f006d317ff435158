// The decode session: what a stream's decode thread does with one message once it has it.
#include "decode/decoder.h"
#include "log.h"

#include <cstring>

namespace tovrin
{

namespace
{

bool supports(const DecoderEntry &e, uint8_t codec)
{
	if (!e.query) return false;
	DecoderCapability h264, h265;
	e.query(&h264, &h265);
	return codec == kCodecH265 ? h265.supported : h264.supported;
}

// (Re)creates the decoder for a parameter set: the entry in use first, then the other one. An
// entry that is disabled or fails to create is not tried again; one that cannot decode this codec
// (the hardware decoder and H.265) is only passed over.
int32_t create_decoder(DecodeSession *s, const NalInfo &info)
{
	decode_session_reset(s);
	int32_t status = TOVRIN_UNSUPPORTED;
	uint32_t first = s->in_use;
	for (uint32_t n = 0; n < kDecoderEntries; n++) {
		uint32_t i = (first + n) % kDecoderEntries;
		const DecoderEntry &e = s->table[i];
		if (s->failed[i]) continue;
		if (e.disabled || !e.create) {
			s->failed[i] = true;
			continue;
		}
		if (!supports(e, info.codec)) continue;
		status = e.create(&s->handle, s->running);
		if (status != TOVRIN_OK) {
			s->failed[i] = true;
			s->handle = nullptr;
			continue;
		}
		s->in_use = i;
		s->codec = info.codec;
		s->h265 = info.codec == kCodecH265;
		strncpy(s->name, decoder_name(i), sizeof(s->name) - 1);
		return TOVRIN_OK;
	}
	sdk_log_status("decode_frame", 316, status);
	return status;
}

} // namespace

void decode_session_init(DecodeSession *s, const DecoderEntry *table, uint32_t index, int32_t *running)
{
	*s = DecodeSession{};
	s->table = table;
	s->index = index;
	s->in_use = index;
	s->running = running;
}

void decode_session_reset(DecodeSession *s)
{
	if (s->handle) s->table[s->in_use].destroy(&s->handle);
	s->handle = nullptr;
}

int32_t decode_session_message(DecodeSession *s, const uint8_t *data, uint32_t size, VYR_Queue *frames,
                               uint32_t slot_bytes, TovrinFrame *published)
{
	if (s->index >= kDecoderEntries) return TOVRIN_DECODER_INDEX;
	NalInfo info;
	int32_t status = nal_scan(data, size, &info);
	if (status != TOVRIN_OK) {
		sdk_log_status("decode_frame", 278, status);
		return status;
	}
	if ((info.codec == kCodecH264 && info.type == kNalH264Sps) ||
	    (info.codec == kCodecH265 && info.type == kNalH265Vps)) {
		status = create_decoder(s, info);
		if (status != TOVRIN_OK) return status;
	}
	if (!s->handle) return TOVRIN_DECODE_WAITING;

	// The slot is taken only around the decode: none free means this picture is not published.
	auto *slot_data = frames ? static_cast<uint8_t *>(VYR_QueueAcquireBuffer(frames)) : nullptr;
	FrameSlot slot{slot_data, slot_bytes};
	uint32_t record_size = 0;
	status = s->table[s->in_use].decode(s->handle, data, size, slot_data ? &slot : nullptr, &record_size,
	                                    &info);
	if (status == TOVRIN_OK && slot_data) {
		TovrinFrame record;
		memcpy(&record, slot_data, sizeof(record));
		if (!s->publish || s->publish(&record, s->publish_opaque)) {
			if (published) *published = record;
			VYR_QueuePush(frames, record_size);
			return TOVRIN_OK;
		}
		status = TOVRIN_DECODE_ACCEPTED;
	}
	if (slot_data) VYR_QueuePush(frames, 0);
	if (status == TOVRIN_OK) status = TOVRIN_DECODE_ACCEPTED;
	if (status == TOVRIN_DECODE_RESET) decode_session_reset(s);
	return status;
}

} // namespace tovrin
