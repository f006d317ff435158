// Decoder table entry 0: H.264 and H.265 with libavcodec (low delay, two slice threads), writing
// every picture into the frame slot as an I420 frame record.
#include "decode/decoder.h"
#include "log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace tovrin
{

namespace
{

// Slice threads split the work within one picture, so threading adds no extra pictures of delay on
// top of the low-delay flag set in open_codec.
constexpr int kSliceThreads = 2;
// Largest picture the frame slot takes, and what the query reports.
constexpr uint32_t kMaxWidth = 3840;
constexpr uint32_t kMaxHeight = 2160;

// State behind the opaque handle that create returns and decode and destroy take back. The context
// is reopened whenever the stream's codec changes, and the scaler is cached across pictures for
// frames that are not already I420.
struct SoftwareDecoder {
	AVCodecContext *context = nullptr;
	uint8_t codec = 0;
	AVPacket *packet = nullptr;
	AVFrame *frame = nullptr;
	SwsContext *scaler = nullptr;
	// Input copy with libavcodec's padding; grows only, so steady streams allocate nothing here.
	uint8_t *input = nullptr;
	uint32_t input_capacity = 0;
};

// Frees every member and then the struct. The libav free calls accept members that were never
// allocated, so this also tears down the half-built decoder that create gives up on.
void release(SoftwareDecoder *d)
{
	avcodec_free_context(&d->context);
	av_packet_free(&d->packet);
	av_frame_free(&d->frame);
	sws_freeContext(d->scaler);
	av_free(d->input);
	delete d;
}

// Any earlier context is dropped first, so a switch between H.264 and H.265 starts from a fresh
// context. d->codec is set only after a successful open, so after a failure the context is null
// and the next decode call tries to open again.
int32_t open_codec(SoftwareDecoder *d, uint8_t codec)
{
	avcodec_free_context(&d->context);
	const AVCodec *c = avcodec_find_decoder(codec == kCodecH265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
	if (!c) return TOVRIN_DECODER_FAILED;
	d->context = avcodec_alloc_context3(c);
	if (!d->context) return TOVRIN_DECODER_FAILED;
	d->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
	d->context->thread_count = kSliceThreads;
	d->context->thread_type = FF_THREAD_SLICE;
	int r = avcodec_open2(d->context, c, nullptr);
	if (r < 0) {
		sdk_log_call("software_decode", "avcodec_open2", __LINE__, r);
		avcodec_free_context(&d->context);
		return TOVRIN_DECODER_FAILED;
	}
	d->codec = codec;
	return TOVRIN_OK;
}

// The running pointer is not used by this entry. The codec context is opened lazily by the first
// decode, not here.
int32_t create(void **handle, int32_t *)
{
	auto *d = new SoftwareDecoder;
	d->packet = av_packet_alloc();
	d->frame = av_frame_alloc();
	if (!d->packet || !d->frame) {
		release(d);
		*handle = nullptr;
		return kDecoderCreateFailed;
	}
	*handle = d;
	sdk_log_value("decoder      ", "software");
	return TOVRIN_OK;
}

// Packs the picture as I420 after the record; false when the slot is too small.
bool write_record(SoftwareDecoder *d, const AVFrame *f, FrameSlot *slot, uint32_t *record_size)
{
	int w = f->width, h = f->height;
	// Packed I420 size with alignment 1; for example, 1920x1080 gives 1920*1080*3/2 = 3110400
	// bytes. The sum with the record header is taken in 64 bits before it is compared with the
	// slot.
	int bytes = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, w, h, 1);
	if (bytes <= 0 || static_cast<uint64_t>(bytes) + kFrameRecordBytes > slot->capacity) return false;
	uint8_t *pixels = slot->data + kFrameRecordBytes;
	if (f->format == AV_PIX_FMT_YUV420P) {
		// Copies the planes into one packed buffer, dropping each line's stride padding.
		av_image_copy_to_buffer(pixels, bytes, f->data, f->linesize, AV_PIX_FMT_YUV420P, w, h, 1);
	} else {
		// Other pixel formats are converted at the same size. The cached context is rebuilt only
		// when the size or the source format changes.
		d->scaler = sws_getCachedContext(d->scaler, w, h, static_cast<AVPixelFormat>(f->format), w, h,
		                                 AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
		if (!d->scaler) return false;
		uint8_t *planes[4];
		int strides[4];
		av_image_fill_arrays(planes, strides, pixels, AV_PIX_FMT_YUV420P, w, h, 1);
		sws_scale(d->scaler, f->data, f->linesize, 0, h, planes, strides);
	}
	// The record header goes at the start of the slot, ahead of the pixels written above.
	TovrinFrame record{kFrameFormatI420, w, h};
	memcpy(slot->data, &record, sizeof(record));
	*record_size = kFrameRecordBytes + static_cast<uint32_t>(bytes);
	return true;
}

int32_t decode(void *handle, const uint8_t *data, uint32_t size, FrameSlot *slot, uint32_t *record_size,
               const NalInfo *info)
{
	auto *d = static_cast<SoftwareDecoder *>(handle);
	// Codec choice: the scanned NAL's codec when it has one, else the codec already open, else
	// H.264.
	uint8_t codec = info && info->codec ? info->codec : (d->codec ? d->codec : kCodecH264);
	if (!d->context || codec != d->codec) {
		int32_t r = open_codec(d, codec);
		if (r != TOVRIN_OK) return r;
	}
	// The copy must be followed by AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes. The buffer is
	// replaced only when a larger message arrives.
	uint32_t needed = size + AV_INPUT_BUFFER_PADDING_SIZE;
	if (needed > d->input_capacity) {
		av_free(d->input);
		d->input = static_cast<uint8_t *>(av_malloc(needed));
		d->input_capacity = d->input ? needed : 0;
		if (!d->input) return TOVRIN_DECODER_FAILED;
	}
	memcpy(d->input, data, size);
	memset(d->input + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
	d->packet->data = d->input;
	d->packet->size = static_cast<int>(size);
	// EAGAIN on send is let through, because the receive loop below drains output anyway. Invalid
	// data maps to TOVRIN_DECODE_RESET, which the session answers by destroying the decoder.
	int r = avcodec_send_packet(d->context, d->packet);
	if (r < 0 && r != AVERROR(EAGAIN))
		return r == AVERROR_INVALIDDATA ? TOVRIN_DECODE_RESET : TOVRIN_DECODER_FAILED;

	// The result stays ACCEPTED when no picture came out or no slot was given; it becomes OK only
	// once a record has been written.
	int32_t status = TOVRIN_DECODE_ACCEPTED;
	// Low delay gives one picture per message; should more come out, the newest wins the slot.
	while ((r = avcodec_receive_frame(d->context, d->frame)) == 0) {
		if (slot) {
			if (!write_record(d, d->frame, slot, record_size)) {
				sdk_log_call("software_decode", "frame_slot", __LINE__,
				             d->frame->width * d->frame->height);
				av_frame_unref(d->frame);
				return TOVRIN_DECODER_RESOLUTION;
			}
			status = TOVRIN_OK;
		}
		av_frame_unref(d->frame);
	}
	// Any receive error other than EAGAIN or end of stream is reported as a reset.
	if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) return TOVRIN_DECODE_RESET;
	return status;
}

void destroy(void **handle)
{
	if (!handle || !*handle) return;
	release(static_cast<SoftwareDecoder *>(*handle));
	*handle = nullptr;
}

// Both codecs are reported as supported, each up to kMaxWidth by kMaxHeight.
void query(DecoderCapability *h264, DecoderCapability *h265)
{
	*h264 = {1, kMaxWidth, kMaxHeight};
	*h265 = {1, kMaxWidth, kMaxHeight};
}

} // namespace

// The fields follow the table's layout; the final 0 leaves the entry enabled, unlike the
// placeholder entry built with 1.
const DecoderEntry kSoftwareDecoder = {create, decode, destroy, query, nullptr, 0};

} // namespace tovrin
