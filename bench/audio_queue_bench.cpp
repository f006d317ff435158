// Audio playback's queue: the host's Opus packets through a DRU pair on loopback into the client's
// audio thread, TovrinClientPollAudio and the application's playback thread, onto SDL's disk audio
// driver (which plays in real time into a file). After each push the device's queue is read in
// milliseconds: mean and max against the configured maximum, for packets that arrive evenly and
// for packets that arrive in bursts, and against a bare SDL_QueueAudio loop at the same pace (the
// reference: what the device itself holds with nothing in front of it). Allocations are counted
// for the whole process while packets flow, per packet.
#include "audio_play.h"
#include "client.h"
#include "dru.h"
#include "loopback.h"
#include "temp_dir.h"

#include <opus.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <malloc.h>
#include <pthread.h>
#include <vector>

// Every allocation in the process is counted while counting is on (glibc's own entry points do
// the work).
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_memalign(size_t, size_t);
extern "C" void __libc_free(void *);

namespace
{
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> playback_allocations{0};
std::atomic<pthread_t> playback_thread{};
std::atomic<bool> playback_known{false};

void count()
{
	if (!counting.load(std::memory_order_relaxed)) return;
	allocations.fetch_add(1, std::memory_order_relaxed);
	if (playback_known.load(std::memory_order_relaxed) &&
	    pthread_equal(pthread_self(), playback_thread.load(std::memory_order_relaxed)))
		playback_allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" void *malloc(size_t size)
{
	count();
	return __libc_malloc(size);
}
extern "C" void *calloc(size_t n, size_t size)
{
	count();
	return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t size)
{
	count();
	return __libc_realloc(p, size);
}
extern "C" void free(void *p)
{
	__libc_free(p);
}
extern "C" void *memalign(size_t alignment, size_t size)
{
	count();
	return __libc_memalign(alignment, size);
}
extern "C" void *aligned_alloc(size_t alignment, size_t size)
{
	count();
	return __libc_memalign(alignment, size);
}
extern "C" int posix_memalign(void **out, size_t alignment, size_t size)
{
	count();
	*out = __libc_memalign(alignment, size);
	return *out ? 0 : ENOMEM;
}

using namespace tovrin;
using namespace tovrin::app;

namespace
{

const char *kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr int kPackets = 400; // 8 s of sound per run
constexpr int kSettlePackets = 50;
constexpr double kBytesPerMs = kAudioRate * 4 / 1000.0;

// Queued milliseconds before and after each push, written by the playback thread into room made
// beforehand, and how often playback cleared the device's queue.
struct QueueLog {
	std::vector<double> before = std::vector<double>(4 * kPackets),
	                    after = std::vector<double>(4 * kPackets);
	std::atomic<size_t> count{0};
	std::atomic<int> clears{0};
	void add(double before_ms, double after_ms)
	{
		size_t i = count.fetch_add(1);
		if (i >= after.size()) return;
		before[i] = before_ms;
		after[i] = after_ms;
	}
} *queue_log = nullptr;

// SDL itself, read around each push.
int queue_and_read(SDL_AudioDeviceID device, const void *data, uint32_t bytes)
{
	const double before = SDL_GetQueuedAudioSize(device) / kBytesPerMs;
	int r = SDL_QueueAudio(device, data, bytes);
	if (queue_log) queue_log->add(before, SDL_GetQueuedAudioSize(device) / kBytesPerMs);
	return r;
}
void clear_and_count(SDL_AudioDeviceID device)
{
	if (queue_log) queue_log->clears.fetch_add(1);
	SDL_ClearQueuedAudio(device);
}
SDL_AudioDeviceID open_and_note_thread(const SDL_AudioSpec *want, SDL_AudioSpec *have)
{
	playback_thread.store(pthread_self());
	playback_known.store(true);
	return kSdlAudioDevice.open(want, have);
}
const AudioDevice kReadingDevice = {open_and_note_thread, kSdlAudioDevice.close, kSdlAudioDevice.queued_bytes,
                                    clear_and_count,      kSdlAudioDevice.pause, queue_and_read};

std::vector<std::vector<uint8_t>> opus_packets(int count)
{
	int error = 0;
	OpusEncoder *encoder = opus_encoder_create(kAudioRate, 2, OPUS_APPLICATION_AUDIO, &error);
	opus_encoder_ctl(encoder, OPUS_SET_BITRATE(128000));
	std::vector<std::vector<uint8_t>> packets;
	std::vector<int16_t> pcm(960 * 2);
	for (int p = 0; p < count; p++) {
		for (int i = 0; i < 960; i++)
			pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(
			        8000 * std::sin(2 * 3.14159265 * 440.0 * (p * 960 + i) / kAudioRate));
		std::vector<uint8_t> packet(4000);
		int size = opus_encode(encoder, pcm.data(), 960, packet.data(), 4000);
		packet.resize(static_cast<size_t>(std::max(size, 0)));
		packets.push_back(packet);
	}
	opus_encoder_destroy(encoder);
	return packets;
}

void sleep_until(const timespec &at)
{
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
	}
}

timespec plus_ms(timespec t, int64_t ms)
{
	t.tv_nsec += ms * 1000000;
	t.tv_sec += t.tv_nsec / 1000000000;
	t.tv_nsec %= 1000000000;
	return t;
}

// Packet i leaves at this many ms after the start: every 20 ms, or three at a time every 60 ms.
int64_t departure_ms(int i, bool bursts)
{
	return bursts ? (i / 3) * 60 : i * 20;
}

struct Figures {
	double mean = 0, max = 0, max_before = 0;
	size_t pushes = 0;
	int clears = 0;
	double allocations_per_packet = 0, playback_allocations_per_packet = 0;
};

Figures summarise(const QueueLog &log, uint64_t counted, uint64_t counted_playback, int packets_counted)
{
	Figures f;
	const size_t n = std::min(log.count.load(), log.after.size());
	size_t used = 0;
	for (size_t i = kSettlePackets; i < n; i++) {
		f.mean += log.after[i];
		f.max = std::max(f.max, log.after[i]);
		f.max_before = std::max(f.max_before, log.before[i]);
		used++;
	}
	f.mean = used ? f.mean / static_cast<double>(used) : 0;
	f.pushes = n;
	f.clears = log.clears.load();
	f.allocations_per_packet = packets_counted ? static_cast<double>(counted) / packets_counted : 0;
	f.playback_allocations_per_packet =
	        packets_counted ? static_cast<double>(counted_playback) / packets_counted : 0;
	return f;
}

// The whole path: host DRU end -> client audio thread -> queue -> playback thread -> SDL.
Figures through_the_client(const std::vector<std::vector<uint8_t>> &packets, bool bursts, int32_t max_buffer)
{
	sockaddr_in6 a{}, b{};
	int fa = loopback_socket(&a), fb = loopback_socket(&b);
	DruContext *client_end = nullptr, *host_end = nullptr;
	dru_create(fa, &b, nullptr, kKey, "pw", nullptr, &client_end);
	dru_create(fb, &a, nullptr, kKey, "pw", nullptr, &host_end);

	Tovrin tovrin{};
	tovrin.client_lock = vyr_rwlock_create();
	tovrin.client = client_state_create();
	TovrinClientConfig config;
	client_default_config(&config);
	ClientConnection *conn = client_connection_create(&tovrin, transport_create_dru(client_end), &config);
	VYR_Atomic32Set(&conn->closed_by_host, 1); // no control traffic either way
	client_connection_start(conn);
	tovrin.client->connection = conn;

	QueueLog log;
	queue_log = &log;
	int32_t running = 1, result = 0, connected = 1, thread_flag = 0;
	AudioPlayConfig play_config;
	play_config.tovrin = &tovrin;
	play_config.poll = TovrinClientPollAudio;
	play_config.running = &running;
	play_config.result = &result;
	play_config.connected = &connected;
	play_config.thread_flag = &thread_flag;
	play_config.max_buffer = max_buffer;
	play_config.sdl = &kReadingDevice;
	AudioPlay *play = audio_play_start(play_config);

	uint8_t header[kAudioHeaderBytes] = {};
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	uint64_t allocations_at = 0, playback_at = 0;
	for (int i = 0; i < kPackets; i++) {
		if (i == kSettlePackets) {
			allocations_at = allocations.load();
			playback_at = playback_allocations.load();
			counting.store(true);
		}
		sleep_until(plus_ms(start, departure_ms(i, bursts)));
		const auto &p = packets[static_cast<size_t>(i) % packets.size()];
		dru_write(host_end, kAudioChannel, header, sizeof header, p.data(),
		          static_cast<uint32_t>(p.size()), 2000);
	}
	// The last packets reach the device within a poll wait or two.
	sleep_until(plus_ms(start, departure_ms(kPackets, bursts) + 200));
	counting.store(false);
	const Figures f = summarise(log, allocations.load() - allocations_at,
	                            playback_allocations.load() - playback_at, kPackets - kSettlePackets);

	audio_play_stop(&play);
	queue_log = nullptr;
	playback_known.store(false);
	tovrin.client->connection = nullptr;
	Transport *transport = client_connection_stop(&conn);
	dru_free(&transport->dru);
	transport->free(&transport);
	dru_free(&host_end);
	client_state_destroy(&tovrin.client);
	vyr_rwlock_destroy(&tovrin.client_lock);
	return f;
}

// The reference: decoded sound queued straight onto the device at the same pace, playing from the
// first push.
Figures bare_sdl(bool bursts)
{
	if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return {};
	SDL_AudioSpec want{}, have{};
	want.freq = kAudioRate;
	want.format = AUDIO_S16LSB;
	want.channels = 2;
	want.samples = kAudioDeviceFrames;
	SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
	if (!device) {
		SDL_QuitSubSystem(SDL_INIT_AUDIO);
		return {};
	}
	std::vector<int16_t> pcm(960 * 2);
	for (int i = 0; i < 960; i++)
		pcm[2 * i] = pcm[2 * i + 1] =
		        static_cast<int16_t>(8000 * std::sin(2 * 3.14159265 * 440.0 * i / kAudioRate));
	QueueLog log;
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	uint64_t allocations_at = 0;
	for (int i = 0; i < kPackets; i++) {
		if (i == kSettlePackets) {
			allocations_at = allocations.load();
			counting.store(true);
		}
		sleep_until(plus_ms(start, departure_ms(i, bursts)));
		const double before = SDL_GetQueuedAudioSize(device) / kBytesPerMs;
		SDL_QueueAudio(device, pcm.data(), static_cast<uint32_t>(pcm.size() * 2));
		log.add(before, SDL_GetQueuedAudioSize(device) / kBytesPerMs);
		if (i == 0) SDL_PauseAudioDevice(device, 0);
	}
	counting.store(false);
	const Figures f = summarise(log, allocations.load() - allocations_at, 0, kPackets - kSettlePackets);
	SDL_CloseAudioDevice(device);
	SDL_QuitSubSystem(SDL_INIT_AUDIO);
	return f;
}

} // namespace

int main()
{
	tovrin_test::TempDir dir("tovrin-bench");
	const std::string wav = dir.file("played.raw");
	setenv("SDL_AUDIODRIVER", "disk", 1);
	setenv("SDL_DISKAUDIOFILE", wav.c_str(), 1);
	const auto packets = opus_packets(50);
	const int32_t max_buffer = 6, min_buffer = 1; // the settings' defaults, in 20 ms units
	std::printf("SDL disk audio driver, 48 kHz stereo, device buffer %u frames; %d packets of 20 ms per "
	            "run, the first %d not counted\n",
	            kAudioDeviceFrames, kPackets, kSettlePackets);
	std::printf("configured queue: min %d, max %d units = %d ms\n", min_buffer, max_buffer,
	            max_buffer * 20);
	for (bool bursts : {false, true}) {
		const char *pace = bursts ? "bursts of 3 every 60 ms" : "one every 20 ms";
		const Figures client = through_the_client(packets, bursts, max_buffer);
		const Figures bare = bare_sdl(bursts);
		std::printf("%s:\n", pace);
		std::printf("  client path: queued after each push mean %6.1f ms, max %6.1f ms (before a "
		            "push at most "
		            "%.1f ms; %zu pushes, %d clears); max after / configured max %.2f\n",
		            client.mean, client.max, client.max_before, client.pushes, client.clears,
		            client.max / (max_buffer * 20.0));
		std::printf("  bare SDL_QueueAudio (reference): mean %6.1f ms, max %6.1f ms; client / "
		            "reference mean "
		            "%.2f\n",
		            bare.mean, bare.max, bare.mean > 0 ? client.mean / bare.mean : 0.0);
		std::printf("  allocations per packet: whole process %.2f (playback thread %.2f); bare SDL "
		            "loop %.2f\n",
		            client.allocations_per_packet, client.playback_allocations_per_packet,
		            bare.allocations_per_packet);
	}
	return 0;
}
