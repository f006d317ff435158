// The host's pictures: an H.264 encoder (libx264 through libavcodec) fed by TovrinHostSubmitFrame,
// the video messages sent to the guests viewing a stream, and the per-stream thread that forwards
// the submitted cursor.
#include "host_video.h"

#include "control.h"
#include "host.h"
#include "log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <vyr/bytes.h>
#include <vyr/crypto.h>
#include <vyr/lock.h>
#include <vyr/memory.h>

namespace tovrin
{

// One libx264 context with the frame and packet it reuses for every picture. source_width and
// source_height are the submitted size, which can be one larger in each dimension than the codec's
// even size; scaler converts from the pixel format held in scaler_format, and pts counts the
// pictures sent to the codec.
struct HostEncoder {
	AVCodecContext *codec;
	AVFrame *frame;
	AVPacket *packet;
	SwsContext *scaler;
	int32_t scaler_format;
	uint32_t source_width, source_height;
	int64_t pts;
};

namespace
{

// Wire channel for each stream index: stream 0 goes out on channel 1 and stream 1 on channel 3.
constexpr uint32_t kVideoChannels[2] = {1, 3};
// The cursor thread sleeps this long between polls, so a submitted cursor reaches guests roughly
// 20 ms plus send time later.
constexpr uint32_t kCursorPollMs = 20;
constexpr uint32_t kDefaultFps = 60;
constexpr uint32_t kDefaultBitrateKbps = 10000;
// The decoder on the other end takes messages of at most 512 KiB; the VBV keeps frames well below.
constexpr uint32_t kVbvBits = 2 * 1024 * 1024;

// Anything but BGRA is treated as RGBA; TovrinHostSubmitFrame admits only those two formats.
AVPixelFormat pixel_format(int32_t format)
{
	return format == TOVRIN_PIXEL_BGRA ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGBA;
}

} // namespace

HostEncoder *host_encoder_create(const HostEncoderConfig *config)
{
	// The limits are checked before anything is allocated; a size below 2 would become 0 under the
	// even mask below.
	if (config->width < 2 || config->height < 2 || config->width > kVideoMaxWidth ||
	    config->height > kVideoMaxHeight)
		return nullptr;
	const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
	if (!codec) {
		sdk_log_call("host_encoder_create", "avcodec_find_encoder_by_name", 1, TOVRIN_UNSUPPORTED);
		return nullptr;
	}
	auto *e = static_cast<HostEncoder *>(VYR_Alloc(1, sizeof(HostEncoder)));
	e->source_width = config->width;
	e->source_height = config->height;
	// A zero in the config selects the default, so fps 0 gives a 1/60 time base and a 600-frame
	// GOP.
	const uint32_t fps = config->fps ? config->fps : kDefaultFps;
	const uint32_t kbps = config->bitrate_kbps ? config->bitrate_kbps : kDefaultBitrateKbps;
	AVCodecContext *c = avcodec_alloc_context3(codec);
	e->codec = c;
	// 4:2:0 needs even sizes: an odd last row or column is scaled in.
	c->width = static_cast<int>(config->width & ~1u);
	// Example: a 1281 x 721 submission gives a 1280 x 720 codec, and the scaler squeezes the whole
	// source into it.
	c->height = static_cast<int>(config->height & ~1u);
	c->pix_fmt = AV_PIX_FMT_YUV420P;
	c->time_base = {1, static_cast<int>(fps)};
	c->framerate = {static_cast<int>(fps), 1};
	// A keyframe at least every ten seconds' worth of frames at the nominal rate: 60 fps gives
	// 600.
	c->gop_size = static_cast<int>(fps) * 10;
	c->max_b_frames = 0;
	c->bit_rate = static_cast<int64_t>(kbps) * 1000;
	c->rc_max_rate = c->bit_rate;
	// Example: 10000 kbps gives bit_rate and rc_max_rate 10,000,000 and a buffer of min(2,097,152,
	// 10,000,000) = 2,097,152 bits (256 KiB), half the 512 KiB message limit; at 1000 kbps the
	// buffer is 1,000,000 bits.
	c->rc_buffer_size = static_cast<int>(std::min<int64_t>(kVbvBits, c->bit_rate));
	c->thread_count = 1;
	av_opt_set(c->priv_data, "preset", "veryfast", 0);
	av_opt_set(c->priv_data, "tune", "zerolatency", 0);
	av_opt_set(c->priv_data, "forced-idr", "1", 0);
	// Parameter sets before every IDR, in the byte stream: a guest can start at any keyframe.
	av_opt_set(c->priv_data, "x264-params", "repeat-headers=1:annexb=1:bframes=0", 0);
	int r = avcodec_open2(c, codec, nullptr);
	if (r < 0) {
		sdk_log_call("host_encoder_create", "avcodec_open2", 2, r);
		host_encoder_destroy(&e);
		return nullptr;
	}
	e->frame = av_frame_alloc();
	e->frame->format = c->pix_fmt;
	e->frame->width = c->width;
	e->frame->height = c->height;
	e->packet = av_packet_alloc();
	if (av_frame_get_buffer(e->frame, 0) < 0) {
		host_encoder_destroy(&e);
		return nullptr;
	}
	// -1 matches no pixel format, so the first encode always builds the scaler.
	e->scaler_format = -1;
	return e;
}

// Takes the handle by address and nulls it, so a second destroy, a null handle or a null encoder
// does nothing.
void host_encoder_destroy(HostEncoder **handle)
{
	HostEncoder *e = handle ? *handle : nullptr;
	if (!e) return;
	*handle = nullptr;
	sws_freeContext(e->scaler);
	av_packet_free(&e->packet);
	av_frame_free(&e->frame);
	avcodec_free_context(&e->codec);
	VYR_Free(e);
}

// A null encoder never matches, so submit_frame creates one on the first picture.
bool host_encoder_matches(const HostEncoder *e, uint32_t width, uint32_t height)
{
	return e && e->source_width == width && e->source_height == height;
}

int32_t host_encoder_encode(HostEncoder *e, int32_t format, const uint8_t *pixels, uint32_t stride,
                            bool force_idr, uint8_t *out, uint32_t capacity, bool *idr)
{
	*idr = false;
	if (e->scaler_format != format) {
		sws_freeContext(e->scaler);
		e->scaler =
		        sws_getContext(static_cast<int>(e->source_width), static_cast<int>(e->source_height),
		                       pixel_format(format), e->codec->width, e->codec->height,
		                       AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
		e->scaler_format = format;
		if (!e->scaler) return TOVRIN_UNSUPPORTED;
	}
	// Copies the frame buffers if the codec still holds a reference to them from the previous
	// picture, so scaling never writes into data in use.
	if (av_frame_make_writable(e->frame) < 0) return TOVRIN_UNSUPPORTED;
	const uint8_t *planes[1] = {pixels};
	const int strides[1] = {static_cast<int>(stride)};
	// The input is one packed plane of source_height rows; the output fills the codec-sized YUV
	// planes.
	sws_scale(e->scaler, planes, strides, 0, static_cast<int>(e->source_height), e->frame->data,
	          e->frame->linesize);
	// pts advances by one per encoded picture, whatever the wall-clock timing, in the 1/fps time
	// base.
	e->frame->pts = e->pts++;
	// NONE lets x264 choose the type; I, together with forced-idr, asks for an IDR.
	e->frame->pict_type = force_idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
	int r = avcodec_send_frame(e->codec, e->frame);
	if (r < 0) {
		sdk_log_call("host_encoder_encode", "avcodec_send_frame", 1, r);
		return TOVRIN_UNSUPPORTED;
	}
	uint32_t written = 0;
	bool too_big = false;
	// Drains every packet the codec has ready; the loop ends when avcodec_receive_packet returns
	// nonzero.
	while ((r = avcodec_receive_packet(e->codec, e->packet)) == 0) {
		const auto size = static_cast<uint32_t>(e->packet->size);
		// A packet that does not fit is discarded, but draining continues so that no output is
		// left inside the codec. Example: capacity 524278 and a 600000-byte packet set too_big.
		if (written + size <= capacity) {
			memcpy(out + written, e->packet->data, size);
			written += size;
			if (e->packet->flags & AV_PKT_FLAG_KEY) *idr = true;
		} else {
			too_big = true;
		}
		av_packet_unref(e->packet);
	}
	// Once any packet overflows, the whole call fails, even when earlier packets were copied.
	if (too_big) {
		sdk_log_status("host_encoder_encode", 3, TOVRIN_DECODER_INPUT_SIZE);
		return TOVRIN_DECODER_INPUT_SIZE;
	}
	// 0 when no packet came out for this picture.
	return static_cast<int32_t>(written);
}

void host_video_header(uint8_t *out, uint32_t frame_number)
{
	// The 10-byte header: bytes 0 to 3 hold the frame number little-endian, bytes 4 to 9 stay
	// zero.
	memset(out, 0, kVideoHeader);
	vyr::put_le32(out, frame_number);
}

namespace
{

// Sends one picture to every guest viewing the stream; a guest that needs an IDR waits for one.
void send_picture(HostSession *session, uint32_t s, const uint8_t *header, const uint8_t *data, uint32_t size,
                  bool idr)
{
	// mutex[1] guards the guest list; submit_frame already holds stream.mutex, so that lock comes
	// first.
	vyr::LockGuard second(session->mutex[1]);
	for (VYR_ListNode *n = VYR_ListFirst(session->guests); n; n = n->next) {
		auto *g = static_cast<HostGuest *>(n->value);
		// Skips guests that have failed, are not viewing this stream, or are in video_wait.
		if (g->status.load() != 0 || !g->enabled[s] || g->video_wait.load()) continue;
		if (g->wants_idr[s].load() && !idr) continue;
		int32_t r = host_send(g->transport, kVideoChannels[s], header, kVideoHeader, data, size);
		if (r == TOVRIN_OK) {
			// Only a delivered IDR clears the wait; a delivered non-IDR picture leaves the flag
			// unchanged.
			if (idr) g->wants_idr[s].store(false);
		} else if (r == TOVRIN_NO_DATA) {
			// The picture is lost to this guest; nothing after it decodes until an IDR.
			g->wants_idr[s].store(true);
			session->streams[s].keyframe_request.store(true);
		} else {
			int32_t running = 0;
			// Records this error only while the status is still 0, so an earlier error is never
			// overwritten.
			g->status.compare_exchange_strong(running, r);
		}
	}
}

int32_t submit_frame(HostSession *session, uint32_t s, int32_t format, uint32_t width, uint32_t height,
                     uint32_t stride, const uint8_t *pixels)
{
	HostStream &stream = session->streams[s];
	vyr::LockGuard lock(stream.mutex);
	// Runs when there is no encoder yet or the submitted size changed; the new encoder takes the
	// stream's current active configuration.
	if (!host_encoder_matches(stream.encoder, width, height)) {
		host_encoder_destroy(&stream.encoder);
		TovrinHostVideoConfig video;
		{
			// mutex[0] guards the active configuration; it is taken briefly inside stream.mutex.
			vyr::LockGuard first(session->mutex[0]);
			video = session->active.video[s];
		}
		// Negative settings clamp to 0, which selects the defaults; encoderMaxBitrate is
		// multiplied by 1000 and passed as kbps, so 10 becomes 10000 kbps.
		HostEncoderConfig config{width, height, static_cast<uint32_t>(std::max(0, video.encoderFPS)),
		                         static_cast<uint32_t>(std::max(0, video.encoderMaxBitrate)) * 1000};
		stream.encoder = host_encoder_create(&config);
		if (!stream.encoder) {
			stream.available.store(false);
			return TOVRIN_UNSUPPORTED;
		}
		// The first picture from a new encoder is forced to be an IDR.
		stream.keyframe_request.store(true);
		stream.available.store(true);
	}
	// With no viewers the encoder exists but nothing is encoded, so pts and frame_number stay put.
	if (stream.viewers.load() == 0) return TOVRIN_OK;
	// Allocated on the first picture that has viewers; host_video_stop frees it.
	if (!stream.picture) stream.picture = static_cast<uint8_t *>(VYR_Alloc(1, kVideoMessageMax));
	bool force = stream.keyframe_request.exchange(false);
	// A reset restarts frame numbering at 0 and forces an IDR.
	if (stream.reset.exchange(false)) {
		stream.frame_number = 0;
		force = true;
	}
	bool idr = false;
	int32_t size = host_encoder_encode(stream.encoder, format, pixels, stride, force, stream.picture,
	                                   kVideoMessageMax - kVideoHeader, &idr);
	// Any negative status, not only an oversized picture, drops the picture and asks for an IDR
	// next.
	if (size < 0) {
		stream.keyframe_request.store(true);
		return TOVRIN_OK; // a picture too large for a message is dropped; the next one is an IDR
	}
	// 0 means the encoder kept the picture back: no message goes out and the frame number does not
	// advance.
	if (size == 0) return TOVRIN_OK;
	uint8_t header[kVideoHeader];
	host_video_header(header, stream.frame_number++);
	send_picture(session, s, header, stream.picture, static_cast<uint32_t>(size), idr);
	return TOVRIN_OK;
}

void send_cursor(HostSession *session, uint32_t s, const TovrinCursor &cursor, const uint8_t *png,
                 size_t png_size)
{
	TovrinCursor wire = cursor;
	wire.imageSize = png ? static_cast<uint32_t>(png_size) : 0;
	// Without a PNG the image size is 0 and the image flag is cleared, so guests never wait for
	// bytes that are not sent.
	if (!png) wire.flags = static_cast<uint16_t>(wire.flags & ~kCursorFlagImage);
	uint8_t header[kCursorHeaderBytes];
	control_put_cursor(header, s, &wire);
	vyr::LockGuard second(session->mutex[1]);
	for (VYR_ListNode *n = VYR_ListFirst(session->guests); n; n = n->next) {
		auto *g = static_cast<HostGuest *>(n->value);
		if (g->status.load() != 0) continue;
		// Goes on the control channel to every guest whose status is 0, whether or not it views
		// this stream; each send's result is ignored.
		host_send(g->transport, kControlChannel, header, sizeof header, png,
		          png ? wire.imageSize : 0);
	}
}

// Forwards the stream's cursor on every change, and again when viewers change (a new guest needs
// to see it too).
int32_t host_video_thread(void *opaque)
{
	// opaque is the two-slot array from host_video_start (session, then stream index as an
	// integer); the thread owns it and frees it at once.
	auto *session = static_cast<HostSession *>(static_cast<void **>(opaque)[0]);
	const auto s = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(static_cast<void **>(opaque)[1]));
	VYR_Free(opaque);
	HostStream &stream = session->streams[s];
	bool have_cursor = false;
	TovrinCursor cursor = {};
	uint8_t *png = nullptr;
	size_t png_size = 0;
	while (!session->stop.load()) {
		bool changed = false;
		{
			vyr::LockGuard lock(stream.mutex);
			// Takes the submitted cursor under stream.mutex; repeated submissions between polls
			// collapse into the last one.
			if (stream.cursor_changed) {
				stream.cursor_changed = false;
				changed = have_cursor = true;
				cursor = stream.cursor;
				VYR_Free(png);
				png = nullptr;
				png_size = 0;
				const size_t rgba = static_cast<size_t>(cursor.width) * cursor.height * 4;
				// A PNG is made only when width * height * 4 is nonzero and within imageSize.
				// Example: a 32 x 32 cursor needs 4096 bytes; with imageSize 4095 it goes out with
				// no image.
				if ((cursor.flags & kCursorFlagImage) && rgba > 0 && rgba <= cursor.imageSize)
					png = VYR_CompressImage(VYR_IMAGE_PNG, stream.cursor_image,
					                        cursor.width, cursor.height, &png_size);
			}
		}
		// A viewer change resends the cursor only when one has been received at least once.
		if (stream.viewers_changed.exchange(false)) changed = changed || have_cursor;
		// With no guests the change is consumed and nothing is sent.
		if (changed && session->guest_count.load() > 0)
			send_cursor(session, s, cursor, png, png_size);
		// The loop exits only after session->stop is set, so that must happen before
		// host_video_stop.
		VYR_Sleep(kCursorPollMs);
	}
	VYR_Free(png);
	return 0;
}

} // namespace

void host_video_start(HostSession *session)
{
	// One cursor thread per stream; the index travels as a pointer-sized integer.
	for (uint32_t s = 0; s < 2; s++) {
		auto **args = static_cast<void **>(VYR_Alloc(2, sizeof(void *)));
		args[0] = session;
		args[1] = reinterpret_cast<void *>(static_cast<uintptr_t>(s));
		session->video_threads[s] = VYR_ThreadCreate(host_video_thread, args);
	}
}

void host_video_stop(HostSession *session)
{
	for (uint32_t s = 0; s < 2; s++) {
		// The thread is handled before the encoder and picture buffer are freed.
		VYR_ThreadDestroy(&session->video_threads[s]);
		HostStream &stream = session->streams[s];
		host_encoder_destroy(&stream.encoder);
		VYR_Free(stream.picture);
		stream.picture = nullptr;
	}
}

} // namespace tovrin

using namespace tovrin;

extern "C" TovrinStatus TovrinHostGLSubmitFrame(Tovrin *, uint8_t, uint32_t)
{
	// The OpenGL path is not offered here.
	return TOVRIN_UNSUPPORTED;
}

extern "C" TovrinStatus TovrinHostSubmitFrame(Tovrin *tovrin, uint8_t stream, int32_t format, uint32_t width,
                                              uint32_t height, uint32_t stride, const void *pixels)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	// The read lock on host_lock keeps the session in place for the whole submission; with no
	// session the result is NOT_RUNNING even for invalid arguments.
	vyr::ReadLock lock(tovrin->host_lock);
	HostSession *session = tovrin->host;
	if (!session) return TOVRIN_NOT_RUNNING;
	if (stream > 1 || !pixels || (format != TOVRIN_PIXEL_RGBA && format != TOVRIN_PIXEL_BGRA) ||
	    width < 2 || height < 2 || width > kVideoMaxWidth || height > kVideoMaxHeight ||
	    stride < width * 4)
		return TOVRIN_UNSUPPORTED;
	return static_cast<TovrinStatus>(submit_frame(session, stream, format, width, height, stride,
	                                              static_cast<const uint8_t *>(pixels)));
}

extern "C" TovrinStatus TovrinHostSubmitCursor(Tovrin *tovrin, uint8_t stream, const TovrinCursor *cursor,
                                               const void *image)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	vyr::ReadLock lock(tovrin->host_lock);
	HostSession *session = tovrin->host;
	if (!session) return TOVRIN_NOT_RUNNING;
	// An invalid stream, a null cursor or an image of kCursorImageMax bytes or more is ignored and
	// still reports TOVRIN_OK.
	if (stream > 1 || !cursor || cursor->imageSize >= kCursorImageMax) return TOVRIN_OK;
	HostStream &s = session->streams[stream];
	vyr::LockGuard guard(s.mutex);
	s.cursor = *cursor;
	if ((cursor->flags & kCursorFlagImage) && image) memcpy(s.cursor_image, image, cursor->imageSize);
	// The stream's cursor thread picks this up on its next poll.
	s.cursor_changed = true;
	return TOVRIN_OK;
}
