// Audio messages as the client's audio thread reads them: header, then Opus decoding into a slot.
#include "client.h"

#include <opus.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static OpusDecoder *decoder = [] {
		int error = 0;
		return opus_decoder_create(48000, 2, &error);
	}();
	static int16_t slot[tovrin::kAudioSlotBytes / sizeof(int16_t)];
	if (size > tovrin::kAudioMessageBytes) return 0;
	tovrin::client_audio_decode(decoder, data, static_cast<uint32_t>(size), slot);
	return 0;
}
