// The audio thread and its per-packet queue control.
#include "audio_play.h"

#include <vyr/thread.h>

#include <algorithm>
#include <cstring>

namespace tovrin::app
{

namespace
{

constexpr const char *kFile = "../src/app/audio-play";
constexpr const char *kMainFile = "../src/app/main";
constexpr int32_t kLevelError = 12;
constexpr int32_t kLevelWarning = 9;

SDL_AudioDeviceID sdl_open(const SDL_AudioSpec *want, SDL_AudioSpec *have)
{
	return SDL_OpenAudioDevice(nullptr, 0, want, have, 0);
}
uint32_t sdl_queued(SDL_AudioDeviceID device)
{
	return SDL_GetQueuedAudioSize(device);
}

int32_t get(int32_t *flag)
{
	return flag ? VYR_Atomic32Get(flag) : 0;
}

} // namespace

const AudioDevice kSdlAudioDevice = {
        sdl_open,      SDL_CloseAudioDevice, sdl_queued, SDL_ClearQueuedAudio, SDL_PauseAudioDevice,
        SDL_QueueAudio};

struct AudioPlay {
	AudioPlayConfig config;
	AudioPlayer player;
	int32_t stop = 0;
	VYR_Thread *thread = nullptr;
};

namespace
{

void report(const AudioPlay *p, const char *file, const char *function, int32_t line, const char *call,
            int32_t result, int32_t level)
{
	if (p->config.report)
		p->config.report(file, function, line, call, result, level, p->config.report_opaque);
}

bool keep_running(AudioPlay *p)
{
	return !get(&p->stop) && (!p->config.running || get(p->config.running)) && !get(p->config.result);
}

// Returns at once when nothing is open, so the thread can call it on every pass while
// disconnected. The queue is cleared before pausing so that queued sound is not played out, and
// the device id is zeroed only after the close and the retry wait.
void close_device(AudioPlayer *player)
{
	if (!player->open) return;
	player->sdl->clear(player->device);
	if (player->playing) {
		player->sdl->pause(player->device, 1);
		player->playing = 0;
		// SDL's thread takes the pause within one device buffer; waiting longer only delays the
		// close.
		VYR_Sleep(kAudioPauseSettleMs);
	}
	player->sdl->close(player->device);
	player->open = 0;
	VYR_Sleep(kAudioRetryMs);
	player->device = 0;
}

// Opens the device paused; false (after a report) when it cannot be opened as asked.
bool open_device(AudioPlay *p)
{
	AudioPlayer *player = &p->player;
	SDL_AudioSpec want, have;
	memset(&want, 0, sizeof(want));
	memset(&have, 0, sizeof(have));
	want.freq = kAudioRate;
	want.format = AUDIO_S16LSB;
	want.channels = 2;
	want.samples = kAudioDeviceFrames;
	SDL_AudioDeviceID device = player->sdl->open(&want, &have);
	if (device == 0) {
		report(p, kFile, "audio_play_open_device", 113, "SDL_OpenAudioDevice", 0, kLevelError);
		return false;
	}
	// A device that differs in rate, format or channel count is closed again and left unopened, so
	// the thread retries after kAudioRetryMs.
	if (have.freq != want.freq || have.format != want.format || have.channels != want.channels) {
		report(p, kFile, "audio_play_open_device", 116, "SDL_OpenAudioDevice", -1, kLevelWarning);
		player->sdl->close(device);
		return false;
	}
	player->device = device;
	player->open = 1;
	player->playing = 0;
	return true;
}

// Only the first driver in SDL's list named directsound or coreaudio is tried, once, whether or
// not it starts. When none is listed, the driver started by SDL_InitSubSystem stays.
bool audio_play_init(AudioPlay *p)
{
	int r = SDL_InitSubSystem(SDL_INIT_AUDIO);
	if (r != 0) {
		report(p, kFile, "audio_play_init", 44, "SDL_InitSubSystem", r, kLevelError);
		return false;
	}
	for (int i = 0; i < SDL_GetNumAudioDrivers(); i++) {
		const char *name = SDL_GetAudioDriver(i);
		if (!name || (strcmp(name, "directsound") != 0 && strcmp(name, "coreaudio") != 0)) continue;
		r = SDL_AudioInit(name);
		if (r != 0)
			report(p, kFile, "audio_play_init", 55, "SDL_AudioInit", r, kLevelWarning);
		else
			p->player.init_kind = 1;
		break;
	}
	// With no output device, initialisation is undone in reverse order and the thread skips its
	// loops.
	if (SDL_GetNumAudioDevices(0) <= 0) {
		report(p, kFile, "audio_play_init", 67, "SDL_GetNumAudioDevices", 0, kLevelError);
		if (p->player.init_kind == 1) SDL_AudioQuit();
		SDL_QuitSubSystem(SDL_INIT_AUDIO);
		report(p, kMainFile, "main_audio_thread", 203, "audio_play_init", -900, kLevelError);
		report(p, kMainFile, "main_audio_thread", 221, "main_audio_thread", -900, kLevelWarning);
		return false;
	}
	return true;
}

int32_t audio_thread(void *opaque)
{
	auto *p = static_cast<AudioPlay *>(opaque);
	AudioPlayer *player = &p->player;
	if (audio_play_init(p)) {
		while (keep_running(p)) {
			// Any value other than 1, including a null flag read as 0, closes the device and waits
			// before checking again.
			if (get(p->config.connected) != 1) {
				close_device(player);
				VYR_Sleep(kAudioRetryMs);
				continue;
			}
			if (!player->open && !open_device(p)) {
				VYR_Sleep(kAudioRetryMs);
				continue;
			}
			// The poll function receives the player as opaque and hands it to audio_play_packet.
			// Polling continues until it returns anything but TOVRIN_OK or the thread should end,
			// and then the outer loop reopens the device if needed.
			while (keep_running(p) && p->config.poll &&
			       p->config.poll(p->config.tovrin, audio_play_packet, kAudioPollWaitMs,
			                      player) == TOVRIN_OK) {
			}
		}
		close_device(player);
		if (player->init_kind == 1) SDL_AudioQuit();
		SDL_QuitSubSystem(SDL_INIT_AUDIO);
	}
	// SDL frees the per-thread data of its own threads only; this one is ours.
	SDL_TLSCleanup();
	// The flag is cleared last, after the SDL cleanup, so the application sees the thread as ended
	// only when nothing of SDL remains in use.
	if (p->config.thread_flag) VYR_Atomic32Set(p->config.thread_flag, 0);
	return 0;
}

} // namespace

// Example with min 1 and max 6: while paused, a queue of 3840 bytes is 1 unit, so playback starts.
// While playing, 7 units exceeds 6, so the queue is cleared and paused to fill again. A muted
// packet is dropped, not queued.
void audio_play_packet(const int16_t *pcm, uint32_t frames, void *opaque)
{
	auto *player = static_cast<AudioPlayer *>(opaque);
	if (player->mute && VYR_Atomic32Get(player->mute)) return;
	// Compared with what was queued before this packet.
	auto queued = static_cast<int32_t>(player->sdl->queued_bytes(player->device) / kAudioUnitBytes);
	if (player->playing && queued > player->max_buffer) {
		// Too far behind (or the clocks drifted): drop the backlog and fill again.
		player->sdl->clear(player->device);
		player->sdl->pause(player->device, 1);
		player->playing = 0;
	} else if (!player->playing && queued >= player->min_buffer) {
		player->sdl->pause(player->device, 0);
		player->playing = 1;
	}
	// Each frame is two 16-bit samples, hence 4 bytes.
	player->sdl->queue(player->device, pcm, frames * 4);
}

AudioPlay *audio_play_start(const AudioPlayConfig &config)
{
	auto *p = new AudioPlay;
	p->config = config;
	// Settings come from the user's file: keep 0 <= min <= max and max >= 1, or playback would
	// never start or never stop clearing.
	p->player.max_buffer = std::max(config.max_buffer, 1);
	// A max of 0 and a min of 8 become 1 and 1. A min of -2 becomes 0, so playback starts on the
	// first packet even with an empty queue.
	p->player.min_buffer = std::clamp(config.min_buffer, 0, p->player.max_buffer);
	p->player.sdl = config.sdl ? config.sdl : &kSdlAudioDevice;
	p->player.mute = config.mute;
	// The flag is set before the thread exists, so this write cannot overwrite the thread's
	// clearing of it.
	if (config.thread_flag) VYR_Atomic32Set(config.thread_flag, 1);
	p->thread = VYR_ThreadCreate(audio_thread, p);
	return p;
}

void audio_play_stop(AudioPlay **play)
{
	if (!play || !*play) return;
	// The thread sees the stop at its next keep_running check and closes the device before ending.
	VYR_Atomic32Set(&(*play)->stop, 1);
	VYR_ThreadDestroy(&(*play)->thread);
	delete *play;
	*play = nullptr;
}

const AudioPlayer *audio_play_player(const AudioPlay *play)
{
	return &play->player;
}

} // namespace tovrin::app
