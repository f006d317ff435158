// Video decoders: the NAL scanner, the decoder table (entry 0 software, entry 1 hardware) and the
// decode session that a stream's decode thread drives with one message at a time.
//
// Frame record: what a decoder writes at the start of a frame-queue slot is the 12-byte TovrinFrame
// {format, width, height}; pixels, when the format has any, follow it directly. A record without
// pixels is pushed with kFrameRecordBytes, one with pixels with kFrameRecordBytes + pixel bytes.
#pragma once

#include "tovrin.h"

#include <vyr/containers.h>

#include <cstdint>

namespace tovrin
{

constexpr uint32_t kFrameRecordBytes = sizeof(TovrinFrame);
static_assert(kFrameRecordBytes == 12, "the frame record is three 32-bit words");

// Frame record formats.
constexpr int32_t kFrameFormatLayer = 0; // shown on the decoder's own display layer; no pixels
constexpr int32_t kFrameFormatI420 = 1;  // Y plane, then U, then V, rows packed
constexpr int32_t kFrameFormat444 = 7;

// The stream's frame queue: two slots, each large enough for a 3840 x 2160 RGBA picture.
constexpr uint32_t kFrameSlots = 2;
constexpr uint32_t kFrameSlotBytes = 3840 * 2160 * 4;

constexpr uint8_t kCodecH264 = 1;
constexpr uint8_t kCodecH265 = 2;

constexpr uint8_t kNalClassSlice = 2;
constexpr uint8_t kNalClassParameterSet = 1;
constexpr uint8_t kNalH264Sps = 7;
constexpr uint8_t kNalH265Vps = 32;

// Filled by nal_scan; codec, type and class are filters on the way in (0 = any).
struct NalInfo {
	uint8_t codec = 0;
	uint8_t type = 0;
	uint8_t nal_class = 0;
	uint32_t offset = 0;    // of the unit's start code
	uint8_t start_code = 0; // 3 or 4
	int32_t size = -1;      // -1 on the way in: stop at the first match
};

// Finds the first H.264/H.265 unit that passes the filters. TOVRIN_OK, or TOVRIN_NAL_NOT_FOUND.
// Never reads outside data[0, size).
int32_t nal_scan(const uint8_t *data, uint32_t size, NalInfo *info);

struct DecoderCapability {
	uint8_t supported = 0;
	uint32_t max_width = 0; // 0: no stated limit
	uint32_t max_height = 0;
};

// Where a decoder may write a frame record (and pixels).
struct FrameSlot {
	uint8_t *data;
	uint32_t capacity;
};

// Statuses a decoder-table entry returns beyond the named ones: create failed (logged).
constexpr int32_t kDecoderCreateFailed = TOVRIN_DECODER_CREATE;

struct DecoderEntry {
	// running (may be null) is read while the decoder waits on the platform; 0 ends the wait.
	int32_t (*create)(void **handle, int32_t *running);
	// TOVRIN_OK with a record written (record_size set), TOVRIN_DECODE_ACCEPTED, TOVRIN_DECODE_RESET
	// or a negative status. slot may be null.
	int32_t (*decode)(void *handle, const uint8_t *data, uint32_t size, FrameSlot *slot,
	                  uint32_t *record_size, const NalInfo *info);
	void (*destroy)(void **handle);
	void (*query)(DecoderCapability *h264, DecoderCapability *h265);
	// Fits a requested picture size (sent to the host) into what the decoder can show; null: any.
	void (*cap_request)(uint32_t *width, uint32_t *height);
	uint8_t disabled;
};

constexpr uint32_t kDecoderEntries = 2;
constexpr uint32_t kDecoderSoftware = 0;
constexpr uint32_t kDecoderHardware = 1;

extern const DecoderEntry kSoftwareDecoder;
extern const DecoderEntry kHardwareDecoder;

// The table that TovrinGetDecoders lists; entry 0 is empty and disabled when the software decoder is
// built out.
const DecoderEntry *decoder_table();
extern const bool kSoftwareDecoderBuilt;
// Writes the descriptors of table's usable entries (at most capacity); returns how many.
uint32_t list_decoders(const DecoderEntry *table, TovrinDecoder *out, uint32_t capacity);
const char *decoder_name(uint32_t index);

// Hardware decoder internals the tests look at.
// The ilclient client handle behind a hardware decoder handle.
void *omx_decoder_client(void *handle);

// One stream's decoder, from keyframe to keyframe: creates the decoder on a parameter set (with
// fallback to the other table entry), decodes into a frame-queue slot and publishes the record.
struct DecodeSession {
	const DecoderEntry *table = nullptr;
	uint32_t index = 0; // configured entry
	int32_t *running = nullptr;
	void *handle = nullptr;
	uint32_t in_use = 0; // entry of the live decoder
	uint8_t codec = 0;
	bool failed[kDecoderEntries] = {};
	char name[16] = {};
	bool h265 = false;
	// Asked before a record is pushed, so that whoever shows it learns its size first; false
	// abandons the record (the message then counts as accepted). Null: every record is pushed.
	bool (*publish)(const TovrinFrame *record, void *opaque) = nullptr;
	void *publish_opaque = nullptr;
};

void decode_session_init(DecodeSession *session, const DecoderEntry *table, uint32_t index, int32_t *running);
// Destroys the live decoder; the next parameter set creates a new one.
void decode_session_reset(DecodeSession *session);
// One message's Annex B data. Acquires a slot of frames (slot_bytes each) and pushes the record when
// the decoder wrote one (published then holds it): TOVRIN_OK. Otherwise TOVRIN_DECODE_ACCEPTED,
// TOVRIN_DECODE_WAITING (no decoder until a parameter set), TOVRIN_DECODE_RESET (decoder destroyed),
// or a negative status that ends the stream.
int32_t decode_session_message(DecodeSession *session, const uint8_t *data, uint32_t size, VYR_Queue *frames,
                               uint32_t slot_bytes, TovrinFrame *published);

} // namespace tovrin
