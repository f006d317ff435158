// The host's sound: the submitted-audio source (conversion to 48 kHz stereo and buffering) and
// the fragmented-MP4 boxes that carry Opus packets to guests that asked for them.
#pragma once

#include "tovrin.h"

#include <cstddef>
#include <cstdint>

namespace tovrin
{

constexpr uint32_t kAudioRate = 48000;
constexpr size_t kAudioAreaFrames = 48000;    // converter input and output areas
constexpr size_t kAudioBufferBytes = 384000;  // converted PCM waiting for the encoder
constexpr size_t kAudioOverflowDrop = 192000; // dropped from the front when it would overflow
constexpr int32_t kFormatS16 = TOVRIN_SAMPLE_S16;
constexpr int32_t kFormatFloat = TOVRIN_SAMPLE_FLOAT;
constexpr size_t kFmp4InitBytes = 678;
constexpr size_t kFmp4FragmentHeader = 108;
constexpr size_t kFmp4Buffer = 1 << 20;

struct AudioSource;

AudioSource *audio_source_create();
void audio_source_destroy(AudioSource **source);
// Converts and buffers one submission; false when it was dropped (converter error, bad input).
bool audio_source_submit(AudioSource *source, int32_t format, uint32_t rate, const void *samples,
                         uint32_t frames);
// Empties the buffer (the audio thread's start and stop).
void audio_source_reset(AudioSource *source);
// 0 with frames copied and removed; TOVRIN_NO_AUDIO when fewer are buffered.
int32_t audio_source_pull(AudioSource *source, int32_t *format, void *out, uint32_t frames);
// Whether anything was ever submitted.
bool audio_source_installed(AudioSource *source);
// Bytes buffered (tests).
size_t audio_source_filled(AudioSource *source);

// Writes the 678-byte initialisation segment; returns its size.
size_t fmp4_write_init(uint8_t *out);
// Writes one fragment (108 bytes and the packet); returns its size.
size_t fmp4_write_fragment(uint8_t *out, uint32_t sequence, uint64_t decode_time, uint32_t samples,
                           const uint8_t *packet, uint32_t packet_size);

} // namespace tovrin
