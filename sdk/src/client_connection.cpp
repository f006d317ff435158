// The client connection object: creation on the found path, its stream threads, teardown, and the
// one send path of channel 0 that the application's sends and the stream threads share.
//
// The video threads live in client_video.cpp, the audio thread in client_audio.cpp.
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
	// Frame and view are both 1920x1080 here, so the letterbox scale is 1 and the box covers the
	// whole view at (0,0), which makes pointer mapping the identity until
	// TovrinClientSetDimensions or a decoded picture changes a size.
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
	// No GL context here: whatever the application did not destroy is only forgotten.
	client_renderer_free(&stream->renderer, false);
}

} // namespace

// Only stream 0's requested resolution goes into the message; the refresh rate is always 60 and
// the flags are passed through as a signed value.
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

// The connection starts with negotiated equal to config; later application changes touch only
// negotiated, under config_mutex.
ClientConnection *client_connection_create(Tovrin *tovrin, Transport *transport,
                                           const TovrinClientConfig *config)
{
	auto *conn = static_cast<ClientConnection *>(VYR_Alloc(1, sizeof(ClientConnection)));
	conn->tovrin = tovrin;
	conn->transport = transport;
	conn->config = *config;
	conn->negotiated = *config;
	conn->tuning.slow_after_s = kNetworkSlowAfterS;
	conn->config_mutex = VYR_MutexCreate();
	conn->geometry_mutex = VYR_MutexCreate();
	conn->guests_mutex = VYR_MutexCreate();
	for (ClientStream &stream : conn->streams)
		stream_init(&stream);
	conn->audio = VYR_QueueCreate(kAudioQueueSlots, kAudioSlotBytes);
	if (tovrin && tovrin->client) { // tests build connections without an instance
		conn->media_tap = tovrin->client->media_tap;
		conn->media_tap_opaque = tovrin->client->media_tap_opaque;
	}
	return conn;
}

// running is set before any thread is created: each thread loops only while it is nonzero, so a
// thread started first would see 0 and end at once.
void client_connection_start(ClientConnection *conn)
{
	VYR_Atomic32Set(&conn->running, 1);
	conn->audio_thread = VYR_ThreadCreate(client_audio_thread, conn);
	conn->control_thread = VYR_ThreadCreate(client_control_thread, conn);
	conn->streams[0].thread = VYR_ThreadCreate(client_video_thread_0, conn);
	conn->streams[1].thread = VYR_ThreadCreate(client_video_thread_1, conn);
}

// Order matters: the disconnect message goes out while the transport is still in use, then running
// is cleared and all four threads are joined before the streams, queues, guest list and mutexes
// they touch are freed.
Transport *client_connection_stop(ClientConnection **handle)
{
	ClientConnection *conn = *handle;
	// When the host closed the connection, nothing is sent back.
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

// The transport mutex serialises writes from the application's calls and the stream threads on
// channel 0; the final 0 is the no-wait write.
int32_t client_send(ClientConnection *conn, const uint8_t *header, uint32_t header_size, const void *data,
                    uint32_t data_size)
{
	Transport *transport = conn->transport;
	vyr::LockGuard lock(transport->mutex);
	return transport->write(transport, kControlChannel, header, header_size, data, data_size, 0);
}

// Header-only message: the body pointer is null and its size 0.
int32_t client_send_header(ClientConnection *conn, uint8_t type, uint32_t a, uint32_t b, uint32_t c)
{
	uint8_t header[kControlHeaderBytes];
	control_put_header(header, type, a, b, c);
	return client_send(conn, header, sizeof(header), nullptr, 0);
}

} // namespace tovrin
