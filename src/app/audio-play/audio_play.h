// The application's audio thread: plays the host's sound through an SDL queued-audio device while
// a connection is established, keeping the device's queue between two limits.
//
// The thread reads the application's flags (running, result, connected, mute) with atomic loads;
// the main loop writes them. PCM comes from a poll function with the TovrinClientPollAudio
// signature, so that tests can drive the thread without a connection.
#pragma once

#include "tovrin.h"

#include <SDL.h>

#include <cstdint>

namespace tovrin::app
{

// 20 ms of 48 kHz stereo signed 16-bit audio: the unit of the queue limits.
constexpr uint32_t kAudioUnitBytes = 3840;
constexpr int32_t kAudioRate = 48000;
constexpr uint16_t kAudioDeviceFrames = 2048;
constexpr uint32_t kAudioPollWaitMs = 100;
constexpr uint32_t kAudioRetryMs = 100; // between device attempts, and after closing
// One device buffer (2048 frames at 48 kHz is 42.7 ms), rounded up: the wait between pausing and
// closing, so that a stop closes the device within 250 ms even after a full poll wait.
constexpr uint32_t kAudioPauseSettleMs = (kAudioDeviceFrames * 1000 + kAudioRate - 1) / kAudioRate + 1;

// The SDL calls that playback makes, so that a test can stand in for the device.
struct AudioDevice {
	SDL_AudioDeviceID (*open)(const SDL_AudioSpec *want, SDL_AudioSpec *have);
	void (*close)(SDL_AudioDeviceID device);
	uint32_t (*queued_bytes)(SDL_AudioDeviceID device);
	void (*clear)(SDL_AudioDeviceID device);
	void (*pause)(SDL_AudioDeviceID device, int pause_on);
	int (*queue)(SDL_AudioDeviceID device, const void *data, uint32_t bytes);
};
extern const AudioDevice kSdlAudioDevice;

using PollAudioFunc = TovrinStatus (*)(Tovrin *tovrin, TovrinAudioCallback callback, uint32_t wait_ms,
                                       void *opaque);
// The application's log hook: file, function, line, call, result, level.
using ReportFunc = void (*)(const char *file, const char *function, int32_t line, const char *call,
                            int32_t result, int32_t level, void *opaque);

// Player record.
struct AudioPlayer {
	uint8_t init_kind = 0; // 1: a named driver was started with SDL_AudioInit
	uint8_t playing = 0;
	uint8_t open = 0;
	int32_t min_buffer = 1;
	int32_t max_buffer = 6;
	SDL_AudioDeviceID device = 0;
	const AudioDevice *sdl = &kSdlAudioDevice;
	int32_t *mute = nullptr; // the application's mute flag; null: never muted
};

// The per-packet callback given to the poll function (opaque: the AudioPlayer).
void audio_play_packet(const int16_t *pcm, uint32_t frames, void *player);

struct AudioPlayConfig {
	Tovrin *tovrin = nullptr;
	PollAudioFunc poll = nullptr; // the application passes TovrinClientPollAudio
	int32_t *running = nullptr;   // the application runs while non-zero
	int32_t *result = nullptr;    // the application's result code; non-zero ends the thread
	int32_t *connected = nullptr; // 1 while the last connection status is "connected"
	int32_t *mute = nullptr;
	int32_t *thread_flag = nullptr; // cleared when the thread ends
	int32_t min_buffer = 1;         // "client_audio_min_buffer", in 20 ms units
	int32_t max_buffer = 6;         // "client_audio_max_buffer"
	const AudioDevice *sdl = &kSdlAudioDevice;
	ReportFunc report = nullptr;
	void *report_opaque = nullptr;
};

struct AudioPlay;

// Starts the thread; null when it could not be started.
AudioPlay *audio_play_start(const AudioPlayConfig &config);
// Asks the thread to end, waits for it and frees it; the device is closed by then.
void audio_play_stop(AudioPlay **play);
// The thread's player record, for tests (valid until audio_play_stop).
const AudioPlayer *audio_play_player(const AudioPlay *play);

} // namespace tovrin::app
