// The host's sound: submitted PCM converted to 48 kHz stereo and buffered, the audio thread that
// encodes it with Opus and sends each packet to the guests that should hear it, raw or as a
// fragmented-MP4 fragment.
#include "host_media.h"

#include "control.h"
#include "host.h"
#include "log.h"

#include <opus.h>
#include <samplerate.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vyr/bytes.h>
#include <vyr/lock.h>
#include <vyr/memory.h>

namespace tovrin
{

// Shared by submitting threads and the audio thread. Each function below except create and destroy
// reads and writes it only while holding mutex. in keeps unconverted frames at its front; out
// receives each conversion's output before it is appended to buffer.
struct AudioSource {
	VYR_Mutex *mutex;
	SRC_STATE *converter;
	float *in;       // kAudioAreaFrames stereo frames
	float *out;      // kAudioAreaFrames stereo frames
	size_t leftover; // input frames the converter has not used yet
	uint8_t *buffer; // kAudioBufferBytes
	// Bytes of complete PCM at the front of buffer.
	size_t filled;
	// Can differ from submit_format, because resampled data is always buffered as float.
	int32_t format;        // of the buffered bytes
	int32_t submit_format; // of the last submission
	uint32_t rate;         // of the last submission
	// Set by the first submission; the audio thread stays idle until then.
	bool installed;
};

namespace
{

constexpr uint32_t kAudioChannel = 2;
// Raw-audio header size, matching the 15 bytes send_to_guest fills.
constexpr uint32_t kRawAudioHeader = 15;
// Capacity of an encoded packet, passed to the Opus encoder as its maximum output size.
constexpr uint32_t kPacketBytes = 1 << 20;
constexpr int32_t kConverterType = SRC_SINC_MEDIUM_QUALITY;
constexpr int32_t kOpusApplication = OPUS_APPLICATION_RESTRICTED_LOWDELAY;
// Samples per channel per Opus frame: 240 is 5 ms and 960 is 20 ms at 48 kHz.
constexpr uint32_t kFrameLowDelay = 240;
constexpr uint32_t kFrameNormal = 960;
constexpr uint32_t kCancelWindowMs = 50;
constexpr int32_t kAudioThreadTag = 1525;

// Process-wide, so only the first audio-thread failure is logged.
std::atomic<bool> g_audio_error_logged{false};

// Bytes per stereo frame: 4 for two 16-bit samples, 8 for two floats. Any other format counts as
// float.
size_t frame_bytes(int32_t format)
{
	return format == kFormatS16 ? 4 : 8;
}

// Appends converted (or passed-through) PCM; overflow drops the oldest bytes and this data.
void buffer_append(AudioSource *s, const void *data, size_t bytes, int32_t format)
{
	// Bytes of another format already in the buffer are discarded first, so one buffer never mixes
	// formats.
	if (s->filled > 0 && s->format != format) s->filled = 0;
	s->format = format;
	if (s->filled + bytes > kAudioBufferBytes) {
		size_t drop = std::min(kAudioOverflowDrop, s->filled);
		memmove(s->buffer, s->buffer + drop, s->filled - drop);
		s->filled -= drop;
		return;
	}
	memcpy(s->buffer + s->filled, data, bytes);
	s->filled += bytes;
}

// Caller holds the mutex. Converter history, pending input and buffered bytes are cleared; format
// and installed stay.
void reset_locked(AudioSource *s)
{
	src_reset(s->converter);
	s->leftover = 0;
	s->filled = 0;
}

// Conversion in chunks that always fit the input area, whatever the submission's size and rate.
bool convert(AudioSource *s, int32_t format, uint32_t rate, const void *samples, size_t frames)
{
	// Example: a 44100 Hz submission gives a ratio of 48000 / 44100 ≈ 1.088. A ratio libsamplerate
	// rejects returns false with nothing buffered.
	const double ratio = static_cast<double>(kAudioRate) / rate;
	if (!src_is_valid_ratio(ratio)) return false;
	size_t done = 0;
	while (done < frames) {
		// Each pass tops the input area up to kAudioAreaFrames, so leftover frames plus new frames
		// always fit.
		const size_t take = std::min(frames - done, kAudioAreaFrames - s->leftover);
		float *to = s->in + s->leftover * 2;
		if (format == kFormatS16) {
			const auto *from = static_cast<const int16_t *>(samples) + done * 2;
			for (size_t i = 0; i < take * 2; i++)
				to[i] = static_cast<float>(from[i]) / 32768.0f;
		} else {
			memcpy(to, static_cast<const float *>(samples) + done * 2, take * 2 * sizeof(float));
		}
		s->leftover += take;
		done += take;

		SRC_DATA data = {};
		data.data_in = s->in;
		data.data_out = s->out;
		data.input_frames = static_cast<long>(s->leftover);
		data.output_frames = static_cast<long>(kAudioAreaFrames);
		data.src_ratio = ratio;
		data.end_of_input = 0;
		int error = src_process(s->converter, &data);
		if (error != 0) {
			sdk_log_call("resample", "src_process", 91, error);
			sdk_log(kLogDebug, "%s", src_strerror(error));
			s->leftover = 0;
			return false;
		}
		// Clamped to leftover so the shift and subtraction below cannot underflow.
		const size_t used = std::min(static_cast<size_t>(data.input_frames_used), s->leftover);
		// Unused input moves to the front and is processed with the next chunk or submission.
		memmove(s->in, s->in + used * 2, (s->leftover - used) * 2 * sizeof(float));
		s->leftover -= used;
		const size_t made = static_cast<size_t>(data.output_frames_gen);
		if (made > 0) buffer_append(s, s->out, made * frame_bytes(kFormatFloat), kFormatFloat);
		if (take == 0 && used == 0 && made == 0) break; // the converter is stuck: drop the rest
	}
	return true;
}

// ---------------------------------------------------------------------------------------------
// Box writer for the fragmented MP4.

struct Boxes {
	uint8_t *p;
	size_t n;
	size_t starts[8];
	int depth;

	void u8(uint32_t v) { p[n++] = static_cast<uint8_t>(v); }
	void u16(uint32_t v)
	{
		vyr::put_be16(p + n, static_cast<uint16_t>(v));
		n += 2;
	}
	void u32(uint32_t v)
	{
		vyr::put_be32(p + n, v);
		n += 4;
	}
	void u64(uint64_t v)
	{
		vyr::put_be64(p + n, v);
		n += 8;
	}
	void zeros(size_t count)
	{
		memset(p + n, 0, count);
		n += count;
	}
	void text(const char *t, size_t count)
	{
		memcpy(p + n, t, count);
		n += count;
	}
	void open(const char *type)
	{
		starts[depth++] = n;
		u32(0);
		text(type, 4);
	}
	// A full box adds one word with the version in the top byte and the flags in the low 24 bits.
	void open_full(const char *type, uint32_t version, uint32_t flags)
	{
		open(type);
		u32(version << 24 | (flags & 0xFFFFFF));
	}
	void close()
	{
		size_t start = starts[--depth];
		vyr::put_be32(p + start, static_cast<uint32_t>(n - start));
	}
	void matrix()
	{
		// The identity matrix in the ISO BMFF fixed-point layout: 16.16 for most entries and 2.30
		// for the last.
		const uint32_t unity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
		for (uint32_t v : unity)
			u32(v);
	}
};

} // namespace

AudioSource *audio_source_create()
{
	// The format starts as S16 so frame_bytes has a value before the first submission.
	auto *s = static_cast<AudioSource *>(VYR_Alloc(1, sizeof(AudioSource)));
	s->mutex = VYR_MutexCreate();
	int error = 0;
	s->converter = src_new(kConverterType, 2, &error);
	s->in = static_cast<float *>(VYR_Alloc(kAudioAreaFrames * 2, sizeof(float)));
	s->out = static_cast<float *>(VYR_Alloc(kAudioAreaFrames * 2, sizeof(float)));
	s->buffer = static_cast<uint8_t *>(VYR_Alloc(1, kAudioBufferBytes));
	s->format = kFormatS16;
	return s;
}

void audio_source_destroy(AudioSource **handle)
{
	// Clears the caller's pointer before freeing, and accepts a null handle or null source.
	AudioSource *s = handle ? *handle : nullptr;
	if (!s) return;
	*handle = nullptr;
	if (s->converter) src_delete(s->converter);
	VYR_Free(s->in);
	VYR_Free(s->out);
	VYR_Free(s->buffer);
	VYR_MutexDestroy(&s->mutex);
	VYR_Free(s);
}

bool audio_source_submit(AudioSource *s, int32_t format, uint32_t rate, const void *samples, uint32_t frames)
{
	// Invalid arguments return false with nothing buffered. Any format other than S16 is treated
	// as float.
	if (!s || !s->converter || !samples || frames == 0 || rate == 0) return false;
	if (format != kFormatS16) format = kFormatFloat;
	vyr::LockGuard lock(s->mutex);
	// A new rate or sample format restarts conversion and buffering: old and new bytes never mix.
	if (s->installed && (rate != s->rate || format != s->submit_format)) reset_locked(s);
	s->installed = true;
	s->submit_format = format;
	s->rate = rate;
	// At kAudioRate the samples are buffered unchanged in their own format; other rates go through
	// the converter and come out as float.
	if (rate == kAudioRate) {
		buffer_append(s, samples, static_cast<size_t>(frames) * frame_bytes(format), format);
		return true;
	}
	return convert(s, format, rate, samples, frames);
}

void audio_source_reset(AudioSource *s)
{
	vyr::LockGuard lock(s->mutex);
	reset_locked(s);
}

// All or nothing: 960 S16 frames need 3840 bytes, so with 3000 bytes buffered it returns
// TOVRIN_NO_AUDIO and consumes nothing. The buffered format is reported so the caller picks the
// matching encoder.
int32_t audio_source_pull(AudioSource *s, int32_t *format, void *out, uint32_t frames)
{
	vyr::LockGuard lock(s->mutex);
	const size_t bytes = static_cast<size_t>(frames) * frame_bytes(s->format);
	if (s->filled < bytes) return TOVRIN_NO_AUDIO;
	*format = s->format;
	memcpy(out, s->buffer, bytes);
	memmove(s->buffer, s->buffer + bytes, s->filled - bytes);
	s->filled -= bytes;
	return TOVRIN_OK;
}

bool audio_source_installed(AudioSource *s)
{
	vyr::LockGuard lock(s->mutex);
	return s->installed;
}

size_t audio_source_filled(AudioSource *s)
{
	vyr::LockGuard lock(s->mutex);
	return s->filled;
}

// Writes the fMP4 initialisation segment: ftyp, then a moov describing one stereo Opus track at
// kAudioRate. Its sample tables are empty and trex supplies defaults, so every sample arrives in
// later fragments. Returns the bytes written.
size_t fmp4_write_init(uint8_t *out)
{
	Boxes b{out, 0, {}, 0};
	b.open("ftyp");
	b.text("isom", 4);
	b.u32(512);
	b.text("isomiso2iso6mp41", 16);
	b.close();
	b.open("moov");
	b.open_full("mvhd", 0, 0);
	b.zeros(8);
	b.u32(1000);
	b.u32(0);
	b.u32(0x00010000);
	b.u16(0x0100);
	b.zeros(10);
	b.matrix();
	b.zeros(24);
	b.u32(2);
	b.close();
	b.open("trak");
	b.open_full("tkhd", 0, 3);
	b.zeros(8);
	b.u32(1);
	b.zeros(4);
	b.u32(0);
	b.zeros(8);
	b.u16(0);
	b.u16(1);
	b.u16(0x0100);
	b.zeros(2);
	b.matrix();
	b.u32(0);
	b.u32(0);
	b.close();
	b.open("mdia");
	b.open_full("mdhd", 0, 0);
	b.zeros(8);
	b.u32(kAudioRate);
	b.u32(0);
	b.u16(0x55C4);
	b.zeros(2);
	b.close();
	b.open_full("hdlr", 0, 0);
	b.zeros(4);
	b.text("soun", 4);
	b.zeros(12);
	b.text("SoundHandler", 13);
	b.close();
	b.open("minf");
	b.open_full("smhd", 0, 0);
	b.zeros(4);
	b.close();
	b.open("dinf");
	b.open_full("dref", 0, 0);
	b.u32(1);
	b.open_full("url ", 0, 1);
	b.close();
	b.close();
	b.close();
	b.open("stbl");
	b.open_full("stsd", 0, 0);
	b.u32(1);
	// The Opus sample entry gives 2 channels of 16 bits with the rate in 16.16 fixed point. dOps
	// follows: version 0, 2 channels, pre-skip 0, input rate kAudioRate, gain 0 and mapping family
	// 0.
	b.open("Opus");
	b.zeros(6);
	b.u16(1);
	b.zeros(8);
	b.u16(2);
	b.u16(16);
	b.zeros(4);
	b.u32(kAudioRate << 16);
	b.open("dOps");
	b.u8(0);
	b.u8(2);
	b.u16(0);
	b.u32(kAudioRate);
	b.u16(0);
	b.u8(0);
	b.close();
	b.close();
	b.close();
	for (const char *type : {"stts", "stsc"}) {
		b.open_full(type, 0, 0);
		b.u32(0);
		b.close();
	}
	b.open_full("stsz", 0, 0);
	b.u32(0);
	b.u32(0);
	b.close();
	b.open_full("stco", 0, 0);
	b.u32(0);
	b.close();
	b.close(); // stbl
	b.close(); // minf
	b.close(); // mdia
	b.close(); // trak
	b.open("mvex");
	b.open_full("trex", 0, 0);
	b.u32(1);
	b.u32(1);
	b.zeros(12);
	b.close();
	b.close();
	b.open("udta");
	b.open_full("meta", 0, 0);
	b.open_full("hdlr", 0, 0);
	b.zeros(4);
	b.text("mdirappl", 8);
	b.zeros(8);
	b.u8(0);
	b.close();
	b.open("ilst");
	b.open("\xA9too");
	b.open_full("data", 0, 1);
	b.u32(0);
	b.text("Lavf58.27.103", 13);
	b.close();
	b.close();
	b.close();
	b.close(); // meta
	b.close(); // udta
	b.close(); // moov
	return b.n;
}

// Writes one fragment holding a single sample. tfhd flag 0x38 supplies default duration, size and
// flags for it, and tfdt version 1 carries a 64-bit decode time. The trun data offset counts from
// the start of moof, so kFmp4FragmentHeader must equal the bytes written before the packet.
size_t fmp4_write_fragment(uint8_t *out, uint32_t sequence, uint64_t decode_time, uint32_t samples,
                           const uint8_t *packet, uint32_t packet_size)
{
	Boxes b{out, 0, {}, 0};
	b.open("moof");
	b.open_full("mfhd", 0, 0);
	b.u32(sequence);
	b.close();
	b.open("traf");
	b.open_full("tfhd", 0, 0x38);
	b.u32(1);
	b.u32(samples);
	b.u32(packet_size);
	b.u32(0x02000000);
	b.close();
	b.open_full("tfdt", 1, 0);
	b.u64(decode_time);
	b.close();
	b.open_full("trun", 0, 0x000001);
	b.u32(1);
	b.u32(static_cast<uint32_t>(kFmp4FragmentHeader));
	b.close();
	b.close();
	b.close();
	b.open("mdat");
	b.text(reinterpret_cast<const char *>(packet), packet_size);
	b.close();
	return b.n;
}

namespace
{

bool audio_should_stop(HostSession *session)
{
	return session->stop.load();
}

// Sleeps ms in short steps so that a stopping session is not kept waiting.
void pause_ms(HostSession *session, uint32_t ms)
{
	// Example: 250 ms sleeps 100, 100 and 50; 0 ms does not sleep.
	const uint32_t step = std::max<uint32_t>(1, std::min<uint32_t>(ms, 100));
	for (uint32_t waited = 0; waited < ms && !audio_should_stop(session); waited += step)
		VYR_Sleep(std::min(step, ms - waited));
}

// (left - right) / d for each frame during the first 50 ms of an encoder run.
void cancel_echo(int16_t *pcm, uint32_t frames, float elapsed_ms)
{
	// The divisor is continuous: 2 up to 6.25 ms (1 + 43.75 / 43.75 = 2 there), 2.75 at 25 ms, and
	// growing toward the end of the window. Both channels get the same difference sample.
	const float d = elapsed_ms <= 6.25f ? 2.0f : 1.0f + 43.75f / (50.0f - elapsed_ms);
	for (uint32_t i = 0; i < frames; i++) {
		const auto v = static_cast<int16_t>(static_cast<float>(pcm[2 * i] - pcm[2 * i + 1]) / d);
		pcm[2 * i] = v;
		pcm[2 * i + 1] = v;
	}
}

// fMP4 guests get a lazily allocated buffer and the init segment in front of fragments until one
// send succeeds. A packet too large for the buffer is skipped without advancing sequence or time.
// decode_time is advanced before writing, so the first fragment's tfdt equals its sample count. A
// send error other than TOVRIN_NO_DATA sets a running guest's status, which ends that guest's
// message loop.
void send_to_guest(HostGuest *g, int32_t format, const uint8_t *packet, uint32_t size, uint32_t samples)
{
	int32_t r;
	if (g->config.mediaContainer == 2) {
		HostFmp4 &f = g->fmp4;
		if (!f.buffer) {
			f.buffer = static_cast<uint8_t *>(VYR_Alloc(1, kFmp4Buffer));
			f.init_pending = 1;
		}
		if (kFmp4InitBytes + kFmp4FragmentHeader + size > kFmp4Buffer) return;
		size_t n = f.init_pending ? fmp4_write_init(f.buffer) : 0;
		f.decode_time += samples;
		n += fmp4_write_fragment(f.buffer + n, f.sequence++, f.decode_time, samples, packet, size);
		r = host_send(g->transport, kAudioChannel, f.buffer, static_cast<uint32_t>(n), nullptr, 0);
		// Only a segment that went out counts: a full window sends it again with the next packet.
		if (r == TOVRIN_OK) f.init_pending = 0;
	} else {
		uint8_t header[kRawAudioHeader];
		vyr::put_le32(header, 0);
		vyr::put_le32(header + 4, samples);
		vyr::put_le32(header + 8, kAudioRate);
		header[12] = 1;
		header[13] = static_cast<uint8_t>(format == kFormatS16 ? kFormatS16 : kFormatFloat);
		header[14] = 2;
		r = host_send(g->transport, kAudioChannel, header, sizeof header, packet, size);
	}
	if (r != TOVRIN_OK && r != TOVRIN_NO_DATA) {
		int32_t running = 0;
		g->status.compare_exchange_strong(running, r);
	}
}

int32_t encoder_run(HostSession *session, uint8_t *pcm, uint8_t *packet)
{
	AudioSource *source = session->audio;
	// Resetting first drops audio buffered while no encoder was running.
	audio_source_reset(source);
	int error = 0;
	OpusEncoder *encoder =
	        opus_encoder_create(static_cast<opus_int32>(kAudioRate), 2, kOpusApplication, &error);
	if (!encoder || error != OPUS_OK) {
		sdk_log_call("audio_encode_init", "opus_encoder_create", 27, error);
		return TOVRIN_AUDIO_DECODER_INIT;
	}
	error = opus_encoder_ctl(encoder, OPUS_SET_BITRATE(session->active_options.audio_bitrate * 1000));
	if (error != OPUS_OK) {
		sdk_log_call("audio_encode_init", "opus_encoder_ctl", 30, error);
		opus_encoder_destroy(encoder);
		return TOVRIN_AUDIO_DECODER_INIT;
	}
	// The frame size is fixed for the whole run. A change of any_fmp4 takes effect only in a new
	// run, after guest_count drops to zero or encoding fails.
	const uint32_t frame = session->any_fmp4.load() ? kFrameLowDelay : kFrameNormal;
	const uint64_t start = VYR_Timestamp();
	int32_t status = 0;
	while (session->guest_count.load() > 0 && !audio_should_stop(session)) {
		int32_t format = kFormatS16;
		if (audio_source_pull(source, &format, pcm, frame) != TOVRIN_OK) {
			pause_ms(session, static_cast<uint32_t>(session->active_options.audio_poll_rate));
			continue;
		}
		int32_t mode;
		{
			vyr::LockGuard second(session->mutex[1]);
			// audio_cancel is copied from the pending options under the second mutex each frame,
			// so a change applies on the next frame.
			session->active_options.audio_cancel = session->pending_options.audio_cancel;
			mode = session->mode;
		}
		const float elapsed = VYR_TimeDiff(start, VYR_Timestamp());
		// Cancellation applies only to 16-bit PCM within the first kCancelWindowMs of the run.
		if (session->active_options.audio_cancel && format == kFormatS16 && elapsed < kCancelWindowMs)
			cancel_echo(reinterpret_cast<int16_t *>(pcm), frame, elapsed);
		const bool s16 = format == kFormatS16;
		opus_int32 size = s16 ? opus_encode(encoder, reinterpret_cast<const opus_int16 *>(pcm),
		                                    static_cast<int>(frame), packet, kPacketBytes)
		                      : opus_encode_float(encoder, reinterpret_cast<const float *>(pcm),
		                                          static_cast<int>(frame), packet, kPacketBytes);
		if (size <= 0) {
			sdk_log_call("audio_encode", s16 ? "opus_encode" : "opus_encode_float", 61, size);
			pause_ms(session, session->tuning.audio_retry_ms);
			status = TOVRIN_AUDIO_ENCODE;
			break;
		}
		// In game and keyboard-gamepad modes every guest hears the audio; in other modes only
		// guests whose record marks them as owner do.
		const bool everyone = mode == TOVRIN_HOST_MODE_GAME || mode == kModeKeyboardGamepad;
		// The second mutex is held while walking the guests and reading each one's container.
		vyr::LockGuard second(session->mutex[1]);
		for (VYR_ListNode *n = VYR_ListFirst(session->guests); n; n = n->next) {
			auto *g = static_cast<HostGuest *>(n->value);
			if (g->status.load() != 0 || g->audio_paused.load()) continue;
			if (!everyone && !g->record.owner) continue;
			send_to_guest(g, format, packet, static_cast<uint32_t>(size), frame);
		}
	}
	opus_encoder_destroy(encoder);
	audio_source_reset(source);
	return status;
}

int32_t host_audio_thread(void *opaque)
{
	auto *session = static_cast<HostSession *>(opaque);
	// Sized for the largest frame: 960 stereo float frames of 8 bytes each.
	auto *pcm = static_cast<uint8_t *>(VYR_Alloc(kFrameNormal, 8));
	auto *packet = static_cast<uint8_t *>(VYR_Alloc(1, kPacketBytes));
	while (!audio_should_stop(session)) {
		// Nobody to hear, or nothing submitted yet, means the thread idles in short sleeps.
		if (session->guest_count.load() == 0 || !audio_source_installed(session->audio)) {
			pause_ms(session, session->tuning.audio_idle_ms);
			continue;
		}
		int32_t status = encoder_run(session, pcm, packet);
		// Only a negative status is logged, and only once per process; the thread then idles
		// before trying a new run.
		if (status < 0) {
			if (!g_audio_error_logged.exchange(true))
				sdk_log_status("host_audio_thread", kAudioThreadTag, status);
			pause_ms(session, session->tuning.audio_idle_ms);
		}
	}
	VYR_Free(packet);
	VYR_Free(pcm);
	return 0;
}

} // namespace

void host_media_start(HostSession *session)
{
	// The source lives as long as the session: a submission never races its destruction.
	session->audio = audio_source_create();
	session->audio_thread = VYR_ThreadCreate(host_audio_thread, session);
}

void host_media_stop(HostSession *session)
{
	// The thread is destroyed before the source it reads is freed.
	VYR_ThreadDestroy(&session->audio_thread);
	audio_source_destroy(&session->audio);
}

} // namespace tovrin

using namespace tovrin;

extern "C" TovrinStatus TovrinHostSubmitAudio(Tovrin *tovrin, int32_t format, uint32_t rate,
                                              const void *samples, uint32_t frames)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	// host_lock is held for reading while tovrin->host is used. TOVRIN_OK is returned even when
	// the submission is rejected or conversion fails.
	vyr::ReadLock lock(tovrin->host_lock);
	if (!tovrin->host) return TOVRIN_NOT_RUNNING;
	audio_source_submit(tovrin->host->audio, format, rate, samples, frames);
	return TOVRIN_OK;
}
