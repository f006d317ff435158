// The client connection object: creation on the found path, its stream threads, teardown, and the
// one send path of channel 0 that the application's sends and the stream threads share.
//
// The video and audio threads here carry the steps that the connection itself needs (the stream
// configuration that admits this client, draining the media channels); decoding and playback hang
// off these entry points.
#include "client.h"

#include "log.h"

#include <cstring>
#include <vyr/lock.h>
#include <vyr/memory.h>

namespace tovrin
{
namespace
{

void stream_init(ClientStream *stream)
{
	memset(stream, 0, sizeof(*stream));
	stream->scale = 1.0f;
	stream->frame_width = stream->view_width = kDefaultFrameWidth;
	stream->frame_height = stream->view_height = kDefaultFrameHeight;
	stream->decoder.frameWidth = kDefaultFrameWidth;
	stream->decoder.frameHeight = kDefaultFrameHeight;
	client_letterbox(stream);
	stream->frames = VYR_QueueCreate(kFrameQueueSlots, kFrameSlotBytes);
	stream->render_mutex = VYR_MutexCreate();
	stream->poll_mutex = VYR_MutexCreate();
}

void stream_free(ClientStream *stream)
{
	VYR_QueueDestroy(&stream->frames);
	VYR_MutexDestroy(&stream->render_mutex);
	VYR_MutexDestroy(&stream->poll_mutex);
}

bool running(ClientConnection *conn)
{
	return VYR_Atomic32Get(&conn->running) != 0;
}

// Negotiation of stream s against this system's decoders: the hardware decoder offers H.264 only
// and no function installs a 4:4:4 probe, so the flags stay 0; a stream that wants 4:4:4 still
// tells the host that its decoder restarts.
uint32_t negotiate(ClientConnection *conn, const TovrinClientConfig *config, uint32_t s)
{
	if (config->video[s].decoder444) client_send_header(conn, kMsgDecoderRestart, 1, 0, 0);
	return 0;
}

void applied_config(ClientConnection *conn, TovrinClientConfig *out)
{
	vyr::LockGuard lock(conn->config_mutex);
	*out = conn->negotiated;
}

// Reads and drops what arrives on a media channel until the connection stops; a failure other
// than a quiet channel is returned.
int32_t drain(ClientConnection *conn, uint32_t channel, uint32_t buffer_size)
{
	auto *buffer = static_cast<uint8_t *>(VYR_Alloc(1, buffer_size));
	int32_t status = 0;
	while (running(conn)) {
		uint32_t length = 0;
		status = conn->transport->read(conn->transport, channel, buffer, buffer_size, &length,
		                               kClientReadTimeoutMs);
		if (status == TOVRIN_NO_DATA) status = 0;
		if (status != 0) break;
		if (length && conn->media_tap)
			conn->media_tap(channel, buffer, length, conn->media_tap_opaque);
	}
	VYR_Free(buffer);
	return status;
}

int32_t video_thread(ClientConnection *conn, uint32_t s)
{
	ClientStream *stream = &conn->streams[s];
	TovrinClientConfig config;
	applied_config(conn, &config);
	stream->flags = negotiate(conn, &config, s);
	if (s == 0) {
		ControlStreamConfig stream_config;
		client_stream_config(&config, stream->flags, &stream_config);
		char *json = control_stream_config_json(&stream_config);
		const size_t length = strlen(json);
		uint8_t header[kControlHeaderBytes];
		control_put_text_header(header, kMsgStreamConfig, length, s, s);
		int32_t status =
		        client_send(conn, header, sizeof(header), json, static_cast<uint32_t>(length + 1));
		if (status != 0) sdk_log_status("client_video_thread", 11, status);
		VYR_Free(json);
	} else {
		client_send_header(conn, kMsgDecoderState, s, stream->flags, 0);
	}
	int32_t status = drain(conn, kVideoChannel[s], kVideoMessageBytes);
	if (status != 0) VYR_Atomic32CAS(&stream->error, 0, status);
	return status;
}

} // namespace

void client_stream_config(const TovrinClientConfig *config, uint32_t flags, ControlStreamConfig *out)
{
	memset(out, 0, sizeof(*out));
	out->version = 1;
	out->max_w = 0; // the hardware decoder states no limit
	out->max_h = 0;
	out->flags = static_cast<int32_t>(flags);
	out->resolution_x = config->video[0].resolutionX;
	out->resolution_y = config->video[0].resolutionY;
	out->media_container = config->mediaContainer;
	out->refresh_rate = 60;
}

ClientConnection *client_connection_create(Tovrin *tovrin, Transport *transport,
                                           const TovrinClientConfig *config)
{
	auto *conn = static_cast<ClientConnection *>(VYR_Alloc(1, sizeof(ClientConnection)));
	conn->tovrin = tovrin;
	conn->transport = transport;
	conn->config = *config;
	conn->negotiated = *config;
	conn->config_mutex = VYR_MutexCreate();
	conn->geometry_mutex = VYR_MutexCreate();
	conn->guests_mutex = VYR_MutexCreate();
	for (ClientStream &stream : conn->streams)
		stream_init(&stream);
	conn->audio = VYR_QueueCreate(kAudioQueueSlots, kAudioSlotBytes);
	conn->media_tap = tovrin->client->media_tap;
	conn->media_tap_opaque = tovrin->client->media_tap_opaque;
	return conn;
}

void client_connection_start(ClientConnection *conn)
{
	VYR_Atomic32Set(&conn->running, 1);
	conn->audio_thread = VYR_ThreadCreate(client_audio_thread, conn);
	conn->control_thread = VYR_ThreadCreate(client_control_thread, conn);
	conn->streams[0].thread = VYR_ThreadCreate(client_video_thread_0, conn);
	conn->streams[1].thread = VYR_ThreadCreate(client_video_thread_1, conn);
}

Transport *client_connection_stop(ClientConnection **handle)
{
	ClientConnection *conn = *handle;
	if (!VYR_Atomic32Get(&conn->closed_by_host)) client_send_header(conn, kMsgDisconnect, 0, 0, 0);
	VYR_Atomic32Set(&conn->running, 0);
	VYR_ThreadDestroy(&conn->streams[0].thread);
	VYR_ThreadDestroy(&conn->streams[1].thread);
	VYR_ThreadDestroy(&conn->audio_thread);
	VYR_ThreadDestroy(&conn->control_thread);
	for (ClientStream &stream : conn->streams)
		stream_free(&stream);
	VYR_QueueDestroy(&conn->audio);
	VYR_Free(conn->guests);
	VYR_MutexDestroy(&conn->config_mutex);
	VYR_MutexDestroy(&conn->geometry_mutex);
	VYR_MutexDestroy(&conn->guests_mutex);
	Transport *transport = conn->transport;
	VYR_Free(conn);
	*handle = nullptr;
	return transport;
}

int32_t client_send(ClientConnection *conn, const uint8_t *header, uint32_t header_size, const void *data,
                    uint32_t data_size)
{
	Transport *transport = conn->transport;
	vyr::LockGuard lock(transport->mutex);
	return transport->write(transport, kControlChannel, header, header_size, data, data_size, 0);
}

int32_t client_send_header(ClientConnection *conn, uint8_t type, uint32_t a, uint32_t b, uint32_t c)
{
	uint8_t header[kControlHeaderBytes];
	control_put_header(header, type, a, b, c);
	return client_send(conn, header, sizeof(header), nullptr, 0);
}

int32_t client_video_thread_0(void *opaque)
{
	return video_thread(static_cast<ClientConnection *>(opaque), 0);
}

int32_t client_video_thread_1(void *opaque)
{
	return video_thread(static_cast<ClientConnection *>(opaque), 1);
}

int32_t client_audio_thread(void *opaque)
{
	return drain(static_cast<ClientConnection *>(opaque), kAudioChannel, kAudioMessageBytes);
}

} // namespace tovrin
