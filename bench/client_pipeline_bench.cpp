// The client's media pipelines end to end: send-to-decoded latency of video messages through a DRU
// pair (clean, and 1% loss through the lossy relay) into the software decoder's frame queue, and the
// cost of the audio thread's decode step per 20 ms Opus packet against bare opus_decode.
#include "client.h"
#include "decode_clips.h"
#include "dru.h"
#include "loopback.h"
#include "udp_relay.h"

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>
#include <vyr/bytes.h>

using namespace tovrin;

namespace
{

// The same key string and the password "pw" are given to both DRU ends below, so each end can read
// what the other sends.
const char *kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The vector is taken by value, so sorting leaves the caller's copy alone. The result is the
// element at index floor(p * n) of the sorted copy, capped at the last element: 120 samples give
// index 60 at p = 0.5 and index 118 at p = 0.99. An empty vector gives 0.
double percentile(std::vector<double> v, double p)
{
	if (v.empty()) return 0;
	std::sort(v.begin(), v.end());
	return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Latency in ms from the host's write to the record in the client's frame queue, per message.
std::vector<double> video_latency(const decode_test::Clip &clip, const RelayConfig *relay_config)
{
	// With a relay, each end sends to the relay's address for its peer, so every datagram crosses
	// the relay. Without one, the two sockets address each other directly.
	sockaddr_in6 a{}, b{};
	int fa = loopback_socket(&a), fb = loopback_socket(&b);
	sockaddr_in6 to_b = b, to_a = a;
	UdpRelay *relay = nullptr;
	if (relay_config) {
		relay = relay_start(&a, &b, relay_config);
		to_b = relay_address_for_a(relay);
		to_a = relay_address_for_b(relay);
	}
	DruContext *client_end = nullptr, *host_end = nullptr;
	// client_end goes into the client connection. host_end is driven directly by the loop below,
	// which plays the host.
	dru_create(fa, &to_b, nullptr, kKey, "pw", nullptr, &client_end);
	dru_create(fb, &to_a, nullptr, kKey, "pw", nullptr, &host_end);
	TovrinClientConfig config;
	client_default_config(&config);
	config.video[0].decoderIndex = 0;
	ClientConnection *conn = client_connection_create(nullptr, transport_create_dru(client_end), &config);
	VYR_Atomic32Set(&conn->closed_by_host, 1); // no control traffic expected either way
	client_connection_start(conn);
	std::vector<double> ms;
	uint8_t header[kVideoHeaderBytes] = {};
	for (size_t i = 0; i < clip.messages.size(); i++) {
		// Only the first four bytes of the header are set, to the 1-based message index in
		// little-endian order. The rest stays zero.
		vyr::put_le32(header, static_cast<uint32_t>(i + 1));
		const uint64_t start = VYR_Timestamp();
		dru_write(host_end, kVideoChannel[0], header, sizeof header, clip.messages[i].data(),
		          static_cast<uint32_t>(clip.messages[i].size()), 2000);
		void *slot = nullptr;
		uint32_t size = 0;
		// Each message is sent only after the previous one's record has been taken, so the
		// latencies do not overlap. A 2000 ms timeout ends the whole series, and main then reports
		// fewer frames than the clip holds.
		if (!VYR_QueuePopLast(conn->streams[0].frames, 2000, &slot, &size)) break;
		ms.push_back(VYR_TimeDiff(start, VYR_Timestamp()));
		// The queue buffer is released before the next message is sent, so the decoder always
		// finds a slot free.
		VYR_QueueReleaseBuffer(conn->streams[0].frames);
	}
	// The stop hands back the transport. Its DRU context is freed before the transport itself, and
	// the host end and the relay are freed last.
	Transport *transport = client_connection_stop(&conn);
	dru_free(&transport->dru);
	transport->free(&transport);
	dru_free(&host_end);
	relay_stop(&relay);
	return ms;
}

void opus_figures()
{
	int error = 0;
	OpusEncoder *encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
	opus_encoder_ctl(encoder, OPUS_SET_BITRATE(128000));
	std::vector<std::vector<uint8_t>> messages;
	// This is 960 samples per channel, interleaved stereo: 20 ms at 48 kHz.
	std::vector<int16_t> pcm(960 * 2);
	for (int p = 0; p < 1000; p++) {
		// The sine is 1 kHz at amplitude 12000 on both channels. Its phase runs on across packets
		// because the sample index is p * 960 + i.
		for (int i = 0; i < 960; i++)
			pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(
			        12000 * std::sin(2 * 3.14159265 * 1000.0 * (p * 960 + i) / 48000));
		// The first kAudioHeaderBytes bytes of each message are left zero in front of the Opus
		// payload, which matches what client_audio_decode is handed. The payload may take up to
		// 4000 bytes.
		std::vector<uint8_t> m(kAudioHeaderBytes + 4000);
		int size = opus_encode(encoder, pcm.data(), 960, m.data() + kAudioHeaderBytes, 4000);
		// A negative opus_encode result leaves a message with only its header.
		m.resize(kAudioHeaderBytes + static_cast<size_t>(std::max(size, 0)));
		messages.push_back(m);
	}
	opus_encoder_destroy(encoder);
	std::vector<int16_t> slot(kAudioSlotBytes / 2);
	auto run = [&](bool pipeline) {
		OpusDecoder *decoder = opus_decoder_create(48000, 2, &error);
		const uint64_t start = VYR_Timestamp();
		int64_t frames = 0;
		for (const auto &m : messages) {
			// The pipeline gets the whole message, header included. The bare path skips the header
			// and lets opus_decode write at most 2000 frames per channel, with FEC off.
			if (pipeline)
				frames += client_audio_decode(decoder, m.data(),
				                              static_cast<uint32_t>(m.size()), slot.data());
			else
				frames += opus_decode(decoder, m.data() + kAudioHeaderBytes,
				                      static_cast<opus_int32>(m.size() - kAudioHeaderBytes),
				                      slot.data(), 2000, 0);
		}
		// The run time is turned into microseconds per packet: 1000 packets in 25 ms give 25 us.
		const double us =
		        VYR_TimeDiff(start, VYR_Timestamp()) * 1000.0 / static_cast<double>(messages.size());
		opus_decoder_destroy(decoder);
		// Each packet should yield 960 frames, 960000 in total for 1000 packets. A negative or
		// short return shows up as a smaller sum.
		if (frames != 960 * static_cast<int64_t>(messages.size()))
			printf("decode failures: %lld frames\n", static_cast<long long>(frames));
		return us;
	};
	// This first run is thrown away, so the timed runs start with the code and the data warm.
	run(true); // warm up
	const double bare = run(false), pipeline = run(true);
	printf("opus decode per 20 ms packet: pipeline %.1f us, bare opus_decode %.1f us, ratio %.2f\n",
	       pipeline, bare, bare > 0 ? pipeline / bare : 0.0);
}

} // namespace

int main()
{
	tovrin_test::TempDir dir("tovrin-bench");
	decode_test::Clip clip = decode_test::make_clip(dir, "bench", 640, 360, 120);
	if (!clip.ok) {
		printf("ffmpeg could not make the clip\n");
		return 1;
	}
	RelayConfig lossy;
	lossy.loss = 0.01;
	// A null config gives the direct path, with no relay.
	const std::pair<const char *, const RelayConfig *> links[] = {{"clean", nullptr},
	                                                              {"1% loss", &lossy}};
	for (const auto &[name, config] : links) {
		std::vector<double> ms = video_latency(clip, config);
		printf("video send-to-decoded, %s: %zu of %zu frames, p50 %.2f ms, p99 %.2f ms\n", name,
		       ms.size(), clip.messages.size(), percentile(ms, 0.5), percentile(ms, 0.99));
	}
	opus_figures();
	return 0;
}
