// The host side: encoding, glass-to-glass latency and memory per guest, on loopback through the
// in-process service.
//   1. Encode: 1080p pictures of tovrin-host's test pattern through TovrinHostSubmitFrame (one
//      guest viewing, without decoding), frames per second and ms per picture; the reference is
//      the ffmpeg command encoding the same pictures from a pipe with libx264 at the same preset,
//      tune and thread count (its time for one picture, start-up, taken off).
//   2. Glass to glass: a 1080p picture carrying its number in luma blocks, from
//      TovrinHostSubmitFrame to the client's decoded picture (TovrinClientPollFrame), p50/p99;
//      the reference is the floor of the same work without a network: the SDK's encoder and
//      libavcodec's decoder on the same pictures in one thread.
//   3. Memory: VmRSS (and VmSize) of a tovrin-host process with 0, 1, 8 and 32 guests, and again
//      with 32 after all had left: each guest's transport reserves large rings, which must cost
//      memory only as they are used.
// Prints figures and ratios; never fails on them.
#include "host_video.h"
#include "media.h"
#include "probe.h"
#include "service.h"
#include "tovrin_service.h"
#include "wait.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <tovrin.h>
#include <vector>

using Clock = std::chrono::steady_clock;
using tovrin_test::wait_until;

namespace
{

constexpr uint32_t kWidth = 1920, kHeight = 1080;
// Number of timed submits; encode sends one more, untimed, before them, and the ffmpeg reference
// encodes the same total.
constexpr uint32_t kEncodeFrames = 120;
constexpr uint32_t kDistinct = 16; // pictures drawn once and cycled
// 150 pictures paced at 30 per second keep the latency run to about five seconds of submitting.
constexpr uint32_t kLatencyFrames = 150;
constexpr uint32_t kLatencyFps = 30;
const char *kPreset = "veryfast"; // the SDK encoder's preset (host_video.cpp)
// The seed registers this many guest users, and the tovrin-host process in the memory run is
// started with room for one more than this.
constexpr int kMaxGuests = 32;

double ms_since(Clock::time_point start)
{
	return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// v is taken by value, so sorting leaves the caller's samples as they were. The index is p times
// the count, truncated and clamped to the last element: with 150 samples, p 0.99 picks index 148
// and p 0.5 picks index 75. An empty set gives 0.
double percentile(std::vector<double> v, double p)
{
	if (v.empty()) return 0;
	std::sort(v.begin(), v.end());
	return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Builds the service's user list: alice (user_id 1, session sess-alice, peer alice-host), then
// guest i with user_id i + 1, session sess-guest<i> and peer guest-<i>. For example, guest 3 gets
// user_id 4 and sess-guest3. connect_pair and Guests::grow log in with these session names.
std::string seed()
{
	std::string s =
	        R"({"users":[{"name":"alice","user_id":1,"session_id":"sess-alice","peer_id":"alice-host"})";
	for (int i = 1; i <= kMaxGuests; i++)
		s += ",{\"name\":\"guest" + std::to_string(i) + "\",\"user_id\":" + std::to_string(i + 1) +
		     ",\"session_id\":\"sess-guest" + std::to_string(i) + "\",\"peer_id\":\"guest-" +
		     std::to_string(i) + "\"}";
	return s + "]}";
}

std::vector<std::vector<uint8_t>> pattern_pictures(uint32_t width, uint32_t height)
{
	// Each picture is RGBA, four bytes a pixel, so at 1920x1080 each one holds 8294400 bytes.
	// Picture i passes i to draw_pattern.
	std::vector<std::vector<uint8_t>> pictures(kDistinct);
	for (uint32_t i = 0; i < kDistinct; i++) {
		// The width is cast to size_t first, so the product is computed in size_t.
		pictures[i].resize(static_cast<size_t>(width) * height * 4);
		tovrin_host::draw_pattern(pictures[i].data(), width, height, i, -1, -1);
	}
	return pictures;
}

// Owns a host instance and a client instance. The destructor tears the client down before the
// host, disconnecting or stopping each only if it exists. A pair that failed halfway through
// connect_pair is therefore released too.
struct Pair {
	Tovrin *host = nullptr;
	Tovrin *client = nullptr;
	~Pair()
	{
		if (client) TovrinClientDisconnect(client);
		TovrinDestroy(&client);
		if (host) TovrinHostStop(host);
		TovrinDestroy(&host);
	}
};

// The instance configuration JSON passed to TovrinInit: the service's port and STUN port, with
// insecure set.
std::string instance_json(const tovrin_test::InProcessService &service)
{
	tovrin_probe::ServiceAddress address;
	address.port = service.port();
	address.insecure = true;
	address.stun_port = service.stun_port();
	return tovrin_probe::instance_json(address);
}

// A host instance and a client admitted to it; decoder 0 decodes in software, 1 (no hardware
// decoder here) leaves the pictures undecoded.
bool connect_pair(const tovrin_test::InProcessService &service, int32_t decoder, Pair *pair)
{
	const std::string json = instance_json(service);
	const TovrinConfig config{0, 0, 0};
	// Both instances are made from the same JSON. If either fails, the caller's Pair releases
	// whichever one exists.
	if (TovrinInit(TovrinVersion(), &config, json.c_str(), &pair->host) != TOVRIN_OK ||
	    TovrinInit(TovrinVersion(), &config, json.c_str(), &pair->client) != TOVRIN_OK)
		return false;
	TovrinHostConfig cfg;
	// Zeroing first leaves every field this code does not set at zero.
	memset(&cfg, 0, sizeof cfg);
	// Every entry of the host's video array gets the same 1080p size, encoder rate, bitrate cap
	// and output name.
	for (TovrinHostVideoConfig &v : cfg.video) {
		v.resolutionX = kWidth;
		v.resolutionY = kHeight;
		v.encoderFPS = 60;
		v.encoderMaxBitrate = 10;
		snprintf(v.output, sizeof v.output, "bench");
	}
	cfg.maxGuests = 4;
	// The client connects only after the service lists exactly one host.
	if (TovrinHostStart(pair->host, TOVRIN_HOST_MODE_GAME, &cfg, "sess-alice") != TOVRIN_OK ||
	    !wait_until([&] { return tovrin_service_hosts(service.get()) == 1; }))
		return false;
	TovrinClientConfig client;
	memset(&client, 0, sizeof client);
	client.video[0].decoderIndex = decoder;
	// The second video stream is always left undecoded, whatever the caller asked for the first.
	client.video[1].decoderIndex = 1;
	client.video[0].resolutionX = kWidth;
	client.video[0].resolutionY = kHeight;
	client.protocol = TOVRIN_PROTO_DRU;
	if (TovrinClientConnect(pair->client, &client, "sess-guest1", "alice-host") != TOVRIN_OK)
		return false;
	// The status must first leave TOVRIN_CONNECTING and then read TOVRIN_OK. A timeout or any
	// other status fails the pair. Even a connected client must still be admitted.
	if (!wait_until([&] { return TovrinClientGetStatus(pair->client, nullptr) != TOVRIN_CONNECTING; },
	                20000) ||
	    TovrinClientGetStatus(pair->client, nullptr) != TOVRIN_OK)
		return false;
	return tovrin_probe::wait_admitted(pair->client, 10000);
}

// ------------------------------------------------------------------------------------------------
// 1. Encode

// The ffmpeg command's wall time for the first `frames` pictures of the cycle, written to its pipe.
double ffmpeg_ms(const std::vector<std::vector<uint8_t>> &pictures, uint32_t frames)
{
	char command[512];
	// ffmpeg reads raw RGBA at 1920x1080 from stdin and encodes with libx264 at kPreset,
	// zerolatency, no B-frames and one thread. It throws the output away, with its stderr merged
	// into stdout.
	snprintf(command, sizeof command,
	         "ffmpeg -v error -f rawvideo -pix_fmt rgba -s %ux%u -r 60 -i - -c:v libx264 -preset %s "
	         "-tune zerolatency -bf 0 -threads 1 -f null - 2>&1",
	         kWidth, kHeight, kPreset);
	// The clock starts before popen, so the figure includes process start-up; encode subtracts
	// that using a one-picture run.
	const auto start = Clock::now();
	FILE *pipe = popen(command, "w");
	if (!pipe) return 0;
	// Pictures cycle through the kDistinct drawn ones. A short write, such as after ffmpeg has
	// exited, stops the writing; SIGPIPE is ignored in main, so the write returns instead of
	// ending the process.
	for (uint32_t i = 0; i < frames; i++)
		if (fwrite(pictures[i % kDistinct].data(), 1, pictures[i % kDistinct].size(), pipe) !=
		    pictures[i % kDistinct].size())
			break;
	const int status = pclose(pipe);
	// A nonzero exit or a failed pclose gives 0, which encode treats as failure.
	return status == 0 ? ms_since(start) : 0;
}

void encode(const tovrin_test::InProcessService &service, const std::vector<std::vector<uint8_t>> &pictures)
{
	Pair pair;
	// Decoder index 1 leaves the client's pictures undecoded, so only the host's encoding is
	// timed.
	if (!connect_pair(service, 1, &pair)) {
		printf("encode: the SDK pair did not connect\n");
		return;
	}
	std::vector<double> ms;
	// The first picture makes the encoder: kept out of the figures.
	TovrinHostSubmitFrame(pair.host, 0, TOVRIN_PIXEL_RGBA, kWidth, kHeight, kWidth * 4,
	                      pictures[0].data());
	// The reported ms per picture comes from this total, which spans the whole loop. The
	// per-submit samples feed only p50 and p99.
	const auto all = Clock::now();
	for (uint32_t i = 0; i < kEncodeFrames; i++) {
		const auto start = Clock::now();
		const TovrinStatus r =
		        TovrinHostSubmitFrame(pair.host, 0, TOVRIN_PIXEL_RGBA, kWidth, kHeight, kWidth * 4,
		                              pictures[(i + 1) % kDistinct].data());
		if (r != TOVRIN_OK) {
			printf("encode: submit failed with %s\n", TovrinStatusName(r));
			return;
		}
		ms.push_back(ms_since(start));
	}
	const double sdk_total = ms_since(all);
	// The one-picture run stands for ffmpeg's start-up, and the longer run minus it leaves the
	// encoding of kEncodeFrames pictures.
	const double one = ffmpeg_ms(pictures, 1);
	const double many = ffmpeg_ms(pictures, kEncodeFrames + 1);
	// If many is not above one, ref_per would be zero or negative.
	if (one <= 0 || many <= one) {
		printf("encode: the ffmpeg command failed\n");
		return;
	}
	const double sdk_per = sdk_total / kEncodeFrames;
	// For example, one = 300 ms and many = 2700 ms give (2400 / 120) = 20 ms per picture, which is
	// 50 fps.
	const double ref_per = (many - one) / kEncodeFrames;
	printf("Encode, %ux%u, %u pictures of the test pattern, preset %s, one thread\n", kWidth, kHeight,
	       kEncodeFrames, kPreset);
	printf("  %-44s %7.1f fps  %7.2f ms/picture  (p50 %.2f  p99 %.2f)\n", "TovrinHostSubmitFrame",
	       1000.0 / sdk_per, sdk_per, percentile(ms, 0.5), percentile(ms, 0.99));
	printf("  %-44s %7.1f fps  %7.2f ms/picture  (start-up %.0f ms taken off)\n",
	       "ffmpeg -c:v libx264 -tune zerolatency", 1000.0 / ref_per, ref_per, one);
	// A ratio above 1 means the SDK takes longer per picture than the ffmpeg command.
	printf("  %-44s x%.2f\n", "SDK ms/picture / ffmpeg ms/picture", sdk_per / ref_per);
}

// ------------------------------------------------------------------------------------------------
// 2. Glass to glass

constexpr uint32_t kMarkBits = 16, kMarkSide = 64;

// Writes the low 16 bits of n as a row of squares across the top-left 1024x64 pixels. Bit b fills
// columns b*64 to b*64+63, white for 1 and black for 0, with equal R, G and B and full alpha. For
// example, n = 5 makes squares 0 and 2 white. The row stride is fixed at kWidth * 4, so rgba must
// be a kWidth-wide picture.
void mark(uint8_t *rgba, uint32_t n)
{
	for (uint32_t bit = 0; bit < kMarkBits; bit++) {
		const uint8_t v = (n >> bit) & 1 ? 255 : 0;
		for (uint32_t y = 0; y < kMarkSide; y++)
			for (uint32_t x = bit * kMarkSide; x < (bit + 1) * kMarkSide; x++) {
				uint8_t *p = rgba + (static_cast<size_t>(y) * kWidth + x) * 4;
				p[0] = p[1] = p[2] = v;
				p[3] = 255;
			}
	}
}

// The number in the luma plane of an I420 picture (or of any plane laid out the same way).
uint32_t read_mark(const uint8_t *luma, uint32_t stride)
{
	uint32_t n = 0;
	for (uint32_t bit = 0; bit < kMarkBits; bit++)
		if (luma[(kMarkSide / 2) * stride + bit * kMarkSide + kMarkSide / 2] > 128) n |= 1u << bit;
	return n;
}

// main fills submitted, one time per picture number, as it submits. The poller thread appends to
// ms and counts decoded. submitted is sized before the poller starts and is never resized.
struct Arrivals {
	std::vector<Clock::time_point> submitted;
	std::vector<double> ms;
	std::atomic<uint32_t> decoded{0};
};

// Runs in the poller thread for each picture TovrinClientPollFrame returns. Pictures whose width
// is not 1920 are ignored. Every other picture counts as decoded, but a latency is recorded only
// when its mark is within range and that number has a submit time. A default time_point means it
// has not been submitted yet.
void on_frame(const TovrinFrame *frame, const uint8_t *pixels, void *opaque)
{
	auto *a = static_cast<Arrivals *>(opaque);
	if (frame->width != static_cast<int32_t>(kWidth)) return;
	// The pixels are read as a luma plane with a stride of kWidth.
	const uint32_t n = read_mark(pixels, kWidth);
	a->decoded++;
	if (n < a->submitted.size() && a->submitted[n] != Clock::time_point{})
		a->ms.push_back(ms_since(a->submitted[n]));
}

// The same pictures through the SDK's encoder and libavcodec's decoder in this thread.
std::vector<double> local_floor(const std::vector<std::vector<uint8_t>> &pictures)
{
	std::vector<double> ms;
	tovrin::HostEncoderConfig config{kWidth, kHeight, kLatencyFps, 10000};
	tovrin::HostEncoder *encoder = tovrin::host_encoder_create(&config);
	const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
	AVCodecContext *decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
	// One decoder thread, to match the single-threaded floor.
	if (decoder) decoder->thread_count = 1;
	AVPacket *packet = av_packet_alloc();
	AVFrame *frame = av_frame_alloc();
	// Short-circuiting means avcodec_open2 runs only when both the encoder and the decoder exist.
	if (!encoder || !decoder || avcodec_open2(decoder, codec, nullptr) != 0) {
		printf("glass to glass: no local encoder or decoder\n");
	} else {
		// libavcodec requires AV_INPUT_BUFFER_PADDING_SIZE spare bytes after packet data, so the
		// buffer is that much longer than the largest message the encoder may write.
		std::vector<uint8_t> out(tovrin::kVideoMessageMax + AV_INPUT_BUFFER_PADDING_SIZE);
		std::vector<uint8_t> rgba = pictures[0];
		// Sixty pictures, with picture i of the cycle marked with i, so a decoded picture can be
		// checked against the one just encoded.
		for (uint32_t i = 0; i < 60; i++) {
			rgba = pictures[i % kDistinct];
			mark(rgba.data(), i);
			const auto start = Clock::now();
			bool idr = false;
			const int32_t size = tovrin::host_encoder_encode(
			        encoder, TOVRIN_PIXEL_RGBA, rgba.data(), kWidth * 4, i == 0, out.data(),
			        tovrin::kVideoMessageMax, &idr);
			if (size <= 0) continue;
			packet->data = out.data();
			packet->size = size;
			if (avcodec_send_packet(decoder, packet) != 0) continue;
			// A sample counts only when the decoder returns a picture in the same step and that
			// picture's mark equals i. A picture the decoder holds back adds nothing.
			if (avcodec_receive_frame(decoder, frame) != 0) continue;
			if (read_mark(frame->data[0], static_cast<uint32_t>(frame->linesize[0])) == i)
				ms.push_back(ms_since(start));
			// The frame is unreferenced before the next avcodec_receive_frame reuses it.
			av_frame_unref(frame);
		}
	}
	// These frees run whether or not setup succeeded, and each one is given the pointer's address.
	av_frame_free(&frame);
	av_packet_free(&packet);
	avcodec_free_context(&decoder);
	tovrin::host_encoder_destroy(&encoder);
	return ms;
}

void glass_to_glass(const tovrin_test::InProcessService &service,
                    const std::vector<std::vector<uint8_t>> &pictures)
{
	// The floor is measured before the pair exists, so the pair's threads do not share the CPU
	// with it.
	const std::vector<double> floor = local_floor(pictures);
	Pair pair;
	// Decoder 0 decodes in software, so on_frame receives pixels from which to read the mark.
	if (!connect_pair(service, 0, &pair)) {
		printf("glass to glass: the SDK pair did not connect\n");
		return;
	}
	Arrivals arrivals;
	arrivals.submitted.resize(kLatencyFrames);
	arrivals.ms.reserve(kLatencyFrames);
	std::atomic<bool> done{false};
	// Polls video stream 0 with a timeout of 50 until done is set, so the join waits for at most
	// one more poll.
	std::thread poller([&] {
		while (!done.load())
			TovrinClientPollFrame(pair.client, 0, on_frame, &arrivals, 50);
	});
	std::vector<uint8_t> rgba;
	// Submits follow an absolute schedule: sleep_until the next slot, then advance it by 1000000 /
	// 30 = 33333 µs. Time lost in one round does not push later slots back.
	auto next = Clock::now();
	for (uint32_t i = 0; i < kLatencyFrames; i++) {
		rgba = pictures[i % kDistinct];
		// Marking happens before the sleep and before the submit time is taken, so drawing is not
		// counted in the latency.
		mark(rgba.data(), i);
		std::this_thread::sleep_until(next);
		next += std::chrono::microseconds(1000000 / kLatencyFps);
		arrivals.submitted[i] = Clock::now();
		TovrinHostSubmitFrame(pair.host, 0, TOVRIN_PIXEL_RGBA, kWidth, kHeight, kWidth * 4,
		                      rgba.data());
	}
	// Pictures still in flight get 500 ms to arrive. Anything later is not counted.
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	done = true;
	poller.join();
	printf("Glass to glass, %ux%u at %u fps, %u pictures: submit -> decoded at the client\n", kWidth,
	       kHeight, kLatencyFps, kLatencyFrames);
	// n counts pictures matched to a submit time, while decoded counts every 1080p picture the
	// client returned.
	printf("  %-44s n %4zu  p50 %7.2f ms  p99 %7.2f ms  (%u decoded)\n",
	       "TovrinHostSubmitFrame -> TovrinClientPollFrame", arrivals.ms.size(),
	       percentile(arrivals.ms, 0.5), percentile(arrivals.ms, 0.99), arrivals.decoded.load());
	printf("  %-44s n %4zu  p50 %7.2f ms  p99 %7.2f ms\n", "floor: encode + decode, one thread",
	       floor.size(), percentile(floor, 0.5), percentile(floor, 0.99));
	if (!floor.empty() && !arrivals.ms.empty())
		printf("  %-44s p50 x%.2f  p99 x%.2f\n", "glass to glass / floor",
		       percentile(arrivals.ms, 0.5) / percentile(floor, 0.5),
		       percentile(arrivals.ms, 0.99) / percentile(floor, 0.99));
}

// ------------------------------------------------------------------------------------------------
// 3. Memory per guest

long status_kib(pid_t pid, const char *field)
{
	const std::string path = "/proc/" + std::to_string(pid) + "/status";
	FILE *file = fopen(path.c_str(), "r");
	if (!file) return 0;
	char line[256];
	long kib = 0;
	const std::string format = std::string(field) + ": %ld kB";
	while (fgets(line, sizeof line, file))
		if (sscanf(line, format.c_str(), &kib) == 1) break;
	fclose(file);
	return kib;
}

// Client instances joined to the tovrin-host process. leave disconnects and destroys each one and
// empties the list, and the destructor calls it.
struct Guests {
	std::vector<Tovrin *> list;
	~Guests() { leave(); }
	void leave()
	{
		for (Tovrin *&t : list) {
			TovrinClientDisconnect(t);
			TovrinDestroy(&t);
		}
		list.clear();
	}
	// Adds guests until there are `count`; false when one did not get in.
	bool grow(const std::string &json, size_t count)
	{
		const TovrinConfig config{0, 0, 0};
		while (list.size() < count) {
			Tovrin *t = nullptr;
			if (TovrinInit(TovrinVersion(), &config, json.c_str(), &t) != TOVRIN_OK) return false;
			// The instance goes into the list before connecting, so a failed guest is still
			// released by leave.
			list.push_back(t);
			TovrinClientConfig cfg;
			memset(&cfg, 0, sizeof cfg);
			// Both video streams are left undecoded, and the guest asks for 320x180.
			cfg.video[0].decoderIndex = 1;
			cfg.video[1].decoderIndex = 1;
			cfg.video[0].resolutionX = 320;
			cfg.video[0].resolutionY = 180;
			cfg.protocol = TOVRIN_PROTO_DRU;
			// The session is numbered by the list size after the push, so the k-th guest in the
			// list logs in as sess-guest<k>. After leave empties the list, growing again reuses
			// sess-guest1 onward.
			const std::string session = "sess-guest" + std::to_string(list.size());
			if (TovrinClientConnect(t, &cfg, session.c_str(), "alice-host") != TOVRIN_OK)
				return false;
			if (!wait_until(
			            [&] { return TovrinClientGetStatus(t, nullptr) != TOVRIN_CONNECTING; },
			            20000) ||
			    TovrinClientGetStatus(t, nullptr) != TOVRIN_OK ||
			    !tovrin_probe::wait_admitted(t, 10000)) {
				printf("memory: %s ended with %s\n", session.c_str(),
				       TovrinStatusName(
				               static_cast<TovrinStatus>(TovrinClientGetStatus(t, nullptr))));
				return false;
			}
		}
		return true;
	}
};

void memory(const tovrin_test::InProcessService &service)
{
	const std::string host_binary = std::string(TOVRIN_BINARY_DIR) + "/host/tovrin-host";
	// Runs the tovrin-host binary from the build tree against the in-process service on loopback,
	// sharing a 320x180 test pattern. It approves guests automatically and has room for kMaxGuests
	// + 1 of them.
	tovrin_probe::Child host({host_binary, "--session", "sess-alice", "--service",
	                          "127.0.0.1:" + std::to_string(service.port()), "--insecure", "--stun-port",
	                          std::to_string(service.stun_port()), "--size", "320x180", "--approve",
	                          "auto", "--max-guests", std::to_string(kMaxGuests + 1)});
	// The host counts as started once its output shows the sharing line and the service lists one
	// host.
	if (host.wait_line("] sharing the test pattern", 10000).empty() ||
	    !wait_until([&] { return tovrin_service_hosts(service.get()) == 1; })) {
		printf("memory: tovrin-host did not start\n%s", host.output().c_str());
		return;
	}
	const pid_t pid = host.pid();
	const std::string json = instance_json(service);
	Guests guests;
	printf("Memory of a tovrin-host process (test pattern 320x180, tone) by guests\n");
	// Set by the first report, the "none" row, and used as the baseline for every later row.
	long base_rss = 0;
	// RSS per guest is (rss - base_rss) / count. For example, a base of 50000 KiB and 58000 KiB
	// with 8 guests give 1000 KiB per guest. Rows with a count of 0 print no per-guest figure.
	auto report = [&](const char *what, size_t count) {
		// Let the guests' streams run for a while: memory used by streaming counts too.
		std::this_thread::sleep_for(std::chrono::seconds(2));
		const long rss = status_kib(pid, "VmRSS"), size = status_kib(pid, "VmSize");
		if (base_rss == 0) base_rss = rss;
		printf("  %-26s guests %2zu  VmRSS %8ld KiB  VmSize %9ld KiB", what, count, rss, size);
		if (count > 0 && base_rss > 0)
			printf("  RSS per guest %6.0f KiB", static_cast<double>(rss - base_rss) / count);
		printf("\n");
	};
	report("none", 0);
	// grow adds only the missing guests: first 1, then 7 more, then 24 more.
	for (size_t count : {1, 8, 32}) {
		if (!guests.grow(json, count)) {
			printf("memory: guest %zu did not get in\n", guests.list.size());
			return;
		}
		report("joined", count);
	}
	guests.leave();
	// Waits until the service counts at most one connection. The wait's result is not checked, and
	// the row is reported either way.
	wait_until([&] { return tovrin_service_connections(service.get()) <= 1; }, 20000);
	report("all left", 0);
	if (!guests.grow(json, kMaxGuests)) {
		printf("memory: a returning guest did not get in\n");
		return;
	}
	report("32 again", kMaxGuests);
	host.terminate();
}

} // namespace

int main(int argc, char **argv)
{
	// An optional first argument, "encode", "latency" or "memory", runs only that part. Any other
	// value runs none of them.
	const std::string only = argc > 1 ? argv[1] : "";
	// Writing to an ffmpeg pipe whose process has exited then returns an error instead of ending
	// this process.
	signal(SIGPIPE, SIG_IGN);
	rlimit files{};
	// Raises the soft open-file limit to the hard one, since the memory run keeps up to 32 client
	// instances in this process. A failure leaves the limit as it was.
	if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
		files.rlim_cur = files.rlim_max;
		setrlimit(RLIMIT_NOFILE, &files);
	}
	tovrin_test::InProcessService service(seed(), /*insecure=*/true, /*stun=*/true);
	if (service.status() != 0) {
		printf("the in-process service did not start (%d)\n", service.status());
		return 1;
	}
	// The pictures are drawn once and shared by the encode run and both latency runs.
	const auto pictures = pattern_pictures(kWidth, kHeight);
	if (only.empty() || only == "encode") encode(service, pictures);
	if (only.empty() || only == "latency") glass_to_glass(service, pictures);
	if (only.empty() || only == "memory") memory(service);
	return 0;
}
