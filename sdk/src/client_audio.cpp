// The client's audio pipeline: one thread per connection decodes the host's Opus packets into 48 kHz
// stereo PCM straight into the audio queue's slots; the application pulls them with
// TovrinClientPollAudio.
#include "client.h"

#include "log.h"

#include <opus.h>

#include <vyr/lock.h>
#include <vyr/memory.h>

namespace tovrin
{
namespace
{

constexpr opus_int32 kAudioRate = 48000;
constexpr int kAudioChannels = 2;
constexpr uint32_t kSampleFrameBytes = 4;
// What one slot holds, per channel.
constexpr int kSlotFrames = static_cast<int>(kAudioSlotBytes / kSampleFrameBytes);

bool running(ClientConnection *conn)
{
	return VYR_Atomic32Get(&conn->running) != 0 && VYR_Atomic32Get(&conn->audio_error) == 0;
}

// Decoder record.
struct AudioDecoder {
	int32_t channels;
	OpusDecoder *opus;
};

} // namespace

bool client_audio_packet(const uint8_t *message, uint32_t length, const uint8_t **packet, uint32_t *size)
{
	// opus_decode takes a missing packet for a lost one and conceals it: a message with nothing
	// after its header must not get that far.
	if (!message || length <= kAudioHeaderBytes) return false;
	*packet = message + kAudioHeaderBytes;
	*size = length - kAudioHeaderBytes;
	return true;
}

int32_t client_audio_decode(void *opus_decoder, const uint8_t *message, uint32_t length, int16_t *slot)
{
	const uint8_t *packet = nullptr;
	uint32_t size = 0;
	if (!client_audio_packet(message, length, &packet, &size)) return 0;
	return opus_decode(static_cast<OpusDecoder *>(opus_decoder), packet, static_cast<opus_int32>(size),
	                   slot, kSlotFrames, 0);
}

int32_t client_audio_thread(void *opaque)
{
	auto *conn = static_cast<ClientConnection *>(opaque);
	int error = 0;
	AudioDecoder decoder{kAudioChannels, opus_decoder_create(kAudioRate, kAudioChannels, &error)};
	if (!decoder.opus || error != OPUS_OK) {
		sdk_log_call("audio_decode_init", "opus_decoder_create", 104, error);
		if (decoder.opus) opus_decoder_destroy(decoder.opus);
		VYR_Atomic32Set(&conn->audio_error, TOVRIN_AUDIO_DECODER_INIT);
		return TOVRIN_AUDIO_DECODER_INIT;
	}
	auto *buffer = static_cast<uint8_t *>(VYR_Alloc(1, kAudioMessageBytes));
	Transport *transport = conn->transport;
	while (running(conn)) {
		uint32_t length = 0;
		int32_t status = transport->read(transport, kAudioChannel, buffer, kAudioMessageBytes,
		                                 &length, kAudioReadTimeoutMs);
		if (status == TOVRIN_NO_DATA) continue;
		if (status != 0) {
			VYR_Atomic32CAS(&conn->audio_error, 0, status);
			break;
		}
		if (conn->media_tap && length) conn->media_tap(kAudioChannel, buffer, length, conn->media_tap_opaque);
		if (length <= kAudioHeaderBytes) continue;
		auto *slot = static_cast<int16_t *>(VYR_QueueAcquireBuffer(conn->audio));
		if (!slot) { // nobody is playing: drop until the application catches up
			VYR_Atomic32Add(&conn->audio_dropped, 1);
			continue;
		}
		const int32_t frames = client_audio_decode(decoder.opus, buffer, length, slot);
		if (frames >= 1) {
			VYR_QueuePush(conn->audio, static_cast<uint32_t>(frames) * kSampleFrameBytes);
			continue;
		}
		sdk_log_call("audio_decode", "opus_decode", 118, frames);
		VYR_QueuePush(conn->audio, 0);
		VYR_Atomic32CAS(&conn->audio_error, 0, TOVRIN_AUDIO_DECODE);
	}
	VYR_Free(buffer);
	opus_decoder_destroy(decoder.opus);
	return VYR_Atomic32Get(&conn->audio_error);
}

} // namespace tovrin

using namespace tovrin;

extern "C" TovrinStatus TovrinClientPollAudio(Tovrin *tovrin, TovrinAudioCallback callback, uint32_t waitMs,
                                              void *opaque)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	vyr::ReadLock lock(tovrin->client_lock);
	ClientConnection *conn = tovrin->client ? tovrin->client->connection : nullptr;
	if (!conn) return TOVRIN_NOT_RUNNING;
	void *slot = nullptr;
	uint32_t size = 0;
	const auto wait = static_cast<int32_t>(waitMs > INT32_MAX ? INT32_MAX : waitMs);
	if (!VYR_QueuePop(conn->audio, wait, &slot, &size)) return TOVRIN_NO_AUDIO;
	if (callback) callback(static_cast<const int16_t *>(slot), size / kSampleFrameBytes, opaque);
	VYR_QueueReleaseBuffer(conn->audio);
	return TOVRIN_OK;
}
