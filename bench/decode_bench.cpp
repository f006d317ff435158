// The software decode path (Annex B message in, I420 frame record ready in the frame queue)
// against bare libavcodec with the same settings on the same 1080p clip, made with ffmpeg at the
// start. Prints time per message for each, their ratio, and heap allocations per message in the
// steady state (counted by wrapping the allocator of this process).
#include "decode/decoder.h"
#include "decode_clips.h"

#include <vyr/containers.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

extern "C" {
// These are glibc's internal allocator entry points. The wrappers below call them, so counted
// calls still reach the real allocator without recursing into themselves.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace
{
// Every malloc-family call in the process is counted, from any thread, libavcodec's workers
// included. free is not counted. Relaxed order is enough because only the total is read.
std::atomic<uint64_t> allocations{0};
}

extern "C" {
void *malloc(size_t n)
{
	allocations.fetch_add(1, std::memory_order_relaxed);
	return __libc_malloc(n);
}
void *calloc(size_t a, size_t b)
{
	allocations.fetch_add(1, std::memory_order_relaxed);
	return __libc_calloc(a, b);
}
void *realloc(void *p, size_t n)
{
	allocations.fetch_add(1, std::memory_order_relaxed);
	return __libc_realloc(p, n);
}
int posix_memalign(void **out, size_t align, size_t n)
{
	// Both aligned paths go through __libc_memalign. On a null result, posix_memalign returns a
	// nonzero code and leaves *out null.
	allocations.fetch_add(1, std::memory_order_relaxed);
	*out = __libc_memalign(align, n);
	return *out ? 0 : 12;
}
void *aligned_alloc(size_t align, size_t n)
{
	allocations.fetch_add(1, std::memory_order_relaxed);
	return __libc_memalign(align, n);
}
void free(void *p)
{
	__libc_free(p);
}
}

namespace
{

constexpr int kFrames = 120;
constexpr int kRounds = 3;
// The count is reset at this index in every round, so 120 messages count 115 each.
constexpr int kWarmup = 5; // messages before allocations are counted

using Clock = std::chrono::steady_clock;

struct Result {
	double ms_per_message;
	double allocations_per_message;
};

Result run_session(const decode_test::Clip &clip, VYR_Queue *frames)
{
	// The table holds the software decoder and a second entry with null functions.
	const tovrin::DecoderEntry table[2] = {tovrin::kSoftwareDecoder,
	                                       {nullptr, nullptr, nullptr, nullptr, nullptr, 1}};
	// The running flag stays 1 for the whole benchmark.
	int32_t running = 1;
	double best = 1e9;
	uint64_t counted = 0, messages = 0;
	for (int round = 0; round < kRounds; round++) {
		tovrin::DecodeSession session;
		tovrin::decode_session_init(&session, table, tovrin::kDecoderSoftware, &running);
		auto start = Clock::now();
		for (size_t i = 0; i < clip.messages.size(); i++) {
			// Resetting the counter mid-round drops the allocations made while the decoder starts
			// up. Over 3 rounds, messages adds up to 345.
			if (static_cast<int>(i) == kWarmup) allocations = 0;
			const auto &m = clip.messages[i];
			tovrin::decode_session_message(&session, m.data(), static_cast<uint32_t>(m.size()),
			                               frames, tovrin::kFrameSlotBytes, nullptr);
			void *slot;
			uint32_t size;
			// The record is popped with a zero timeout and released at once, so the queue never
			// fills. A message that produced no frame leaves nothing to pop.
			if (VYR_QueuePop(frames, 0, &slot, &size)) VYR_QueueReleaseBuffer(frames);
		}
		counted += allocations;
		messages += clip.messages.size() - kWarmup;
		double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
		// The time per message covers all 120 messages, warm-up included, and the best of the
		// rounds is kept.
		best = std::min(best, ms / static_cast<double>(clip.messages.size()));
		// Each round resets the session and starts with a fresh one, just as run_bare builds a new
		// codec context each round.
		tovrin::decode_session_reset(&session);
	}
	return {best, static_cast<double>(counted) / static_cast<double>(messages)};
}

Result run_bare(const decode_test::Clip &clip)
{
	double best = 1e9;
	uint64_t counted = 0, messages = 0;
	std::vector<uint8_t> input;
	for (int round = 0; round < kRounds; round++) {
		const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
		AVCodecContext *c = avcodec_alloc_context3(codec);
		// The codec is set to low delay with two slice threads, so a frame comes out for each
		// packet rather than being held back by frame threading.
		c->flags |= AV_CODEC_FLAG_LOW_DELAY;
		c->thread_count = 2;
		c->thread_type = FF_THREAD_SLICE;
		avcodec_open2(c, codec, nullptr);
		AVPacket *packet = av_packet_alloc();
		AVFrame *frame = av_frame_alloc();
		auto start = Clock::now();
		for (size_t i = 0; i < clip.messages.size(); i++) {
			if (static_cast<int>(i) == kWarmup) allocations = 0;
			const auto &m = clip.messages[i];
			// libavcodec needs AV_INPUT_BUFFER_PADDING_SIZE bytes readable past the packet.
			// Reusing the vector means resize stops allocating once it has held the largest
			// message.
			input.resize(m.size() + AV_INPUT_BUFFER_PADDING_SIZE);
			memcpy(input.data(), m.data(), m.size());
			packet->data = input.data();
			packet->size = static_cast<int>(m.size());
			avcodec_send_packet(c, packet);
			// Every frame the packet yields is drained and unreferenced, so the codec's buffers
			// return to its pools.
			while (avcodec_receive_frame(c, frame) == 0)
				av_frame_unref(frame);
		}
		counted += allocations;
		messages += clip.messages.size() - kWarmup;
		double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
		best = std::min(best, ms / static_cast<double>(clip.messages.size()));
		av_frame_free(&frame);
		av_packet_free(&packet);
		avcodec_free_context(&c);
	}
	return {best, static_cast<double>(counted) / static_cast<double>(messages)};
}

} // namespace

int main()
{
	tovrin_test::TempDir dir("tovrin-bench");
	decode_test::Clip clip = decode_test::make_clip(dir, "bench1080", 1920, 1080, kFrames);
	if (!clip.ok) {
		fprintf(stderr, "decode_bench: could not make the clip with ffmpeg\n");
		return 1;
	}
	// The queue has kFrameSlots slots of kFrameSlotBytes each, the slot size passed to every
	// decode_session_message call.
	VYR_Queue *frames = VYR_QueueCreate(tovrin::kFrameSlots, tovrin::kFrameSlotBytes);
	Result bare = run_bare(clip);
	Result path = run_session(clip, frames);
	VYR_QueueDestroy(&frames);
	printf("decode 1080p H.264, %d messages, best of %d\n", kFrames, kRounds);
	printf("  bare libavcodec:              %7.3f ms/message  %6.2f allocations/message\n",
	       bare.ms_per_message, bare.allocations_per_message);
	printf("  decode path (record + I420):  %7.3f ms/message  %6.2f allocations/message\n",
	       path.ms_per_message, path.allocations_per_message);
	// A ratio above 1 means the path is slower than bare libavcodec. The difference in allocations
	// shows the path's own per-message allocations.
	printf("  ratio path/bare: %.3f; allocations beyond libavcodec's: %.2f per message\n",
	       path.ms_per_message / bare.ms_per_message,
	       path.allocations_per_message - bare.allocations_per_message);
	return 0;
}
