// The client's video pipeline: one decode thread per stream takes whole video messages from the
// stream's channel, hands their Annex B data to the decode session, publishes the picture size to
// the presentation and reports configuration, decoder state and decode latency to the host.
//
// Locks: the connection's settings mutex, then the transport mutex (sends); the geometry mutex and
// the guests mutex are each taken alone. The frame queue needs none (one producer, one consumer).
#include "client.h"

#include "dru.h"
#include "log.h"

#include <cmath>
#include <cstring>
#include <vyr/bytes.h>
#include <vyr/lock.h>
#include <vyr/memory.h>

namespace tovrin
{
namespace
{

// A latency report goes out with the first decoded message and every 30th after it.
constexpr uint32_t kLatencyEvery = 30;
// The bitrate is measured over this many received messages.
constexpr uint32_t kBitratePackets = 60;
// Largest message the transport can deliver at all: what an oversized one is read into to drop it.
constexpr uint32_t kDiscardBytes = kDruRingSlots * kDruFragmentData;

bool running(ClientConnection *conn)
{
	return VYR_Atomic32Get(&conn->running) != 0;
}

struct VideoThread {
	ClientConnection *conn;
	uint32_t s;
	ClientStream *stream;
	TovrinVideoConfig applied; // this stream's settings as last negotiated
	int32_t index;             // decoder index chosen by the negotiation
	DecoderCapability capability;
	DecodeSession session;
	uint8_t *buffer;
	float average_ms;
	uint32_t decoded;
	VideoCounters counters;
};

bool index_valid(int32_t index)
{
	return index >= 0 && static_cast<uint32_t>(index) < kDecoderEntries;
}

// Capabilities of a table entry; false when the index or the entry cannot be asked.
bool query(int32_t index, DecoderCapability *h264, DecoderCapability *h265)
{
	if (!index_valid(index)) return false;
	const DecoderEntry &entry = decoder_table()[index];
	if (!entry.query) return false;
	entry.query(h264, h265);
	return true;
}

// Chooses codec and decoder for the stream's settings. No function of the system installs a 4:4:4
// probe, so 4:4:4 is never selected; a stream that wants it still tells the host its decoder
// restarts.
void negotiate(VideoThread *t)
{
	uint32_t flags = 0;
	int32_t index = t->applied.decoderIndex;
	if (t->applied.decoder444) client_send_header(t->conn, kMsgDecoderRestart, 1, 0, 0);
	if (t->applied.decoderH265 && index != 0) {
		DecoderCapability h264, h265;
		if (query(index, &h264, &h265) && h265.supported) {
			t->capability = h265;
			flags |= 1;
		} else if (query(static_cast<int32_t>(kDecoderHardware), &h264, &h265) && h265.supported) {
			index = static_cast<int32_t>(kDecoderHardware);
			t->capability = h265;
			flags |= 1;
		}
	}
	t->index = index;
	t->stream->flags = flags;
}

// Points the session at the negotiated entry; a negative or too large index stays as it is so that
// decoding reports it.
void session_use_index(VideoThread *t)
{
	t->session.index = static_cast<uint32_t>(t->index);
	if (index_valid(t->index)) t->session.in_use = static_cast<uint32_t>(t->index);
}

void send_stream_config(VideoThread *t)
{
	ControlStreamConfig config;
	TovrinClientConfig whole;
	{
		vyr::LockGuard lock(t->conn->config_mutex);
		whole = t->conn->negotiated;
	}
	whole.video[0] = t->applied;
	client_stream_config(&whole, t->stream->flags, &config);
	config.max_w = static_cast<int32_t>(t->capability.max_width);
	config.max_h = static_cast<int32_t>(t->capability.max_height);
	char *json = control_stream_config_json(&config);
	const size_t length = strlen(json);
	uint8_t header[kControlHeaderBytes];
	control_put_text_header(header, kMsgStreamConfig, length, t->s, t->s);
	int32_t status =
	        client_send(t->conn, header, sizeof(header), json, static_cast<uint32_t>(length + 1));
	if (status != 0) sdk_log_status("client_video_thread", 11, status);
	VYR_Free(json);
}

// Runs before a record reaches the frame queue, so that the presentation never sees a picture
// before its letterbox. A record without a size is not published.
bool publish(const TovrinFrame *record, void *opaque)
{
	auto *t = static_cast<VideoThread *>(opaque);
	if (record->width <= 0 || record->height <= 0) return false;
	ClientStream *stream = t->stream;
	vyr::LockGuard lock(t->conn->geometry_mutex);
	stream->frame_width = record->width;
	stream->frame_height = record->height;
	stream->decoder.frameWidth = record->width;
	stream->decoder.frameHeight = record->height;
	stream->decoder.color444 = record->format == kFrameFormat444 ? 1 : 0;
	if (!stream->view_set) {
		stream->view_width = record->width;
		stream->view_height = record->height;
	}
	client_letterbox(stream);
	return true;
}

// Settings the application changed since the last negotiation (the requested size only matters to
// the host's admission and is not compared).
void follow_settings(VideoThread *t)
{
	{
		vyr::LockGuard lock(t->conn->config_mutex);
		const TovrinVideoConfig &want = t->conn->negotiated.video[t->s];
		TovrinVideoConfig &have = t->applied;
		if (want.decoder444 == have.decoder444 && want.decoderH265 == have.decoderH265 &&
		    want.decoderIndex == have.decoderIndex &&
		    want.decoderCompatibility == have.decoderCompatibility)
			return;
		have.decoder444 = want.decoder444;
		have.decoderH265 = want.decoderH265;
		have.decoderIndex = want.decoderIndex;
		have.decoderCompatibility = want.decoderCompatibility;
	}
	negotiate(t);
	client_send_header(t->conn, kMsgDecoderState, t->s, t->stream->flags, 1);
	decode_session_reset(&t->session);
	session_use_index(t);
}

void note_decoder(VideoThread *t)
{
	const DecodeSession &session = t->session;
	if (!session.handle) return;
	ClientStream *stream = t->stream;
	vyr::LockGuard lock(t->conn->geometry_mutex);
	TovrinDecoderState &state = stream->decoder;
	state.index = static_cast<int32_t>(session.in_use);
	memcpy(state.name, session.name, sizeof(state.name));
	state.name[sizeof(state.name) - 1] = 0;
	state.h265 = session.h265 ? 1 : 0;
}

void count_decode(VideoThread *t, uint64_t start)
{
	const float elapsed = VYR_TimeDiff(start, VYR_Timestamp());
	t->average_ms = 0.9f * t->average_ms + 0.1f * elapsed;
	{
		vyr::LockGuard lock(t->conn->guests_mutex);
		t->conn->self.metrics[t->s].decodeLatency = t->average_ms;
	}
	if (t->decoded % kLatencyEvery == 0) {
		const auto micros = static_cast<uint32_t>(std::lround(t->average_ms * 1000.0f));
		client_send_header(t->conn, kMsgLatency, micros, 0, t->s);
	}
	t->decoded++;
}

// One received message; a non-zero result ends the stream.
int32_t handle_message(VideoThread *t, const uint8_t *message, uint32_t length)
{
	VideoMessage video;
	if (!client_video_message(message, length, &video)) {
		sdk_log(kLogDebug, "video message of %u bytes skipped", length);
		return 0;
	}
	const auto mark = static_cast<uint32_t>(VYR_Atomic32Get(&t->stream->restart_mark));
	if (mark != 0 && vyr::seq_before(video.frame, mark)) decode_session_reset(&t->session);
	const uint64_t start = VYR_Timestamp();
	int32_t status = decode_session_message(&t->session, video.nal, video.nal_size, t->stream->frames,
	                                        kFrameSlotBytes, nullptr);
	switch (status) {
	case TOVRIN_OK:
	case TOVRIN_DECODE_ACCEPTED:
		note_decoder(t);
		count_decode(t, start);
		return 0;
	case TOVRIN_DECODE_WAITING:
		return 0;
	case TOVRIN_DECODE_RESET:
		client_send_header(t->conn, kMsgDecoderState, t->s, t->stream->flags, 0);
		return 0;
	default:
		return status;
	}
}

// The next message is larger than the buffer: read it into a scratch buffer and drop it, then ask
// for a keyframe, since the pictures after it refer to what was lost.
int32_t discard_oversized(VideoThread *t, uint32_t channel)
{
	auto *scratch = static_cast<uint8_t *>(VYR_Alloc(1, kDiscardBytes));
	Transport *transport = t->conn->transport;
	int32_t status = TOVRIN_NO_DATA;
	uint32_t length = 0;
	while (status == TOVRIN_NO_DATA && running(t->conn))
		status = transport->read(transport, channel, scratch, kDiscardBytes, &length,
		                         kClientReadTimeoutMs);
	VYR_Free(scratch);
	if (status == TOVRIN_NO_DATA) return 0; // stopping
	if (status != 0) return status;
	sdk_log(kLogInfo, "video message of %u bytes on stream %u dropped", length, t->s);
	decode_session_reset(&t->session);
	client_send_header(t->conn, kMsgDecoderState, t->s, t->stream->flags, 1);
	return 0;
}

int32_t video_thread(ClientConnection *conn, uint32_t s)
{
	VideoThread t{};
	t.conn = conn;
	t.s = s;
	t.stream = &conn->streams[s];
	t.buffer = static_cast<uint8_t *>(VYR_Alloc(1, kVideoMessageBytes));
	{
		vyr::LockGuard lock(conn->config_mutex);
		t.applied = conn->negotiated.video[s];
	}
	DecoderCapability h265;
	query(t.applied.decoderIndex, &t.capability, &h265);
	negotiate(&t);
	decode_session_init(&t.session, decoder_table(), 0, &conn->running);
	t.session.publish = publish;
	t.session.publish_opaque = &t;
	session_use_index(&t);
	if (s == 0)
		send_stream_config(&t);
	else
		client_send_header(conn, kMsgDecoderState, s, t.stream->flags, 0);

	Transport *transport = conn->transport;
	const uint32_t channel = kVideoChannel[s];
	t.counters.since = VYR_Timestamp();
	int32_t error = 0;
	while (running(conn) && error == 0 && VYR_Atomic32Get(&t.stream->error) == 0) {
		uint32_t length = 0;
		int32_t status = transport->read(transport, channel, t.buffer, kVideoMessageBytes, &length,
		                                 kClientReadTimeoutMs);
		if (status == TOVRIN_DRU_TOO_BIG) {
			error = discard_oversized(&t, channel);
		} else if (status == 0) {
			if (conn->media_tap) conn->media_tap(channel, t.buffer, length, conn->media_tap_opaque);
			t.counters.bits += static_cast<uint64_t>(length) * 8;
			t.counters.packets++;
			follow_settings(&t);
			error = handle_message(&t, t.buffer, length);
		} else if (status != TOVRIN_NO_DATA) {
			error = status;
		} else {
			follow_settings(&t);
		}
		client_video_statistics(conn, s, &t.counters);
	}
	if (error != 0) VYR_Atomic32CAS(&t.stream->error, 0, error);
	decode_session_reset(&t.session);
	VYR_Free(t.buffer);
	return error;
}

} // namespace

bool client_video_message(const uint8_t *message, uint32_t length, VideoMessage *out)
{
	if (!message || length < kVideoHeaderBytes) return false;
	out->frame = vyr::get_le32(message);
	out->nal = message + kVideoHeaderBytes;
	out->nal_size = length - kVideoHeaderBytes;
	return true;
}

void client_video_statistics(ClientConnection *conn, uint32_t s, VideoCounters *counters)
{
	Transport *transport = conn->transport;
	const uint32_t channel = kVideoChannel[s];
	const bool connected = running(conn) && VYR_Atomic32Get(&conn->error) == 0;
	DruCounters dru{};
	float latency = 0;
	int32_t slow = 0;
	if (connected) {
		const uint32_t silent_s = transport->ms_since_receive(transport) / 1000;
		slow = silent_s > static_cast<uint32_t>(VYR_Atomic32Get(&conn->tuning.slow_after_s)) ? 1 : 0;
		if (transport->dru) {
			dru_get_counters(transport->dru, channel, &dru);
			latency = static_cast<float>(dru_rtt_us(transport->dru)) / 1000.0f;
		}
	}
	VYR_Atomic32Set(&conn->network_slow, slow);
	const uint32_t queued = transport->messages_waiting(transport, channel);

	bool measured = false;
	float bitrate = 0;
	if (counters->packets > kBitratePackets) {
		const uint64_t now = VYR_Timestamp();
		const float seconds = VYR_TimeDiff(counters->since, now) / 1000.0f;
		if (seconds > 0) bitrate = static_cast<float>(counters->bits) / 1e6f / seconds;
		measured = true;
		counters->bits = 0;
		counters->packets = 0;
		counters->since = now;
	}

	vyr::LockGuard lock(conn->guests_mutex);
	TovrinMetrics &m = conn->self.metrics[s];
	m.packetsSent = static_cast<uint32_t>(dru.packets_sent);
	m.fastRTs = static_cast<uint32_t>(dru.fast_retransmits);
	m.slowRTs = static_cast<uint32_t>(dru.slow_retransmits);
	m.queuedFrames = queued;
	m.networkLatency = latency;
	if (measured) m.bitrate = bitrate;
}

int32_t client_video_thread_0(void *opaque)
{
	return video_thread(static_cast<ClientConnection *>(opaque), 0);
}

int32_t client_video_thread_1(void *opaque)
{
	return video_thread(static_cast<ClientConnection *>(opaque), 1);
}

} // namespace tovrin
