// The client side of an instance: the connection attempt (offer, answer, path search), the client
// connection object that lives while a path is up, its stream threads and the application's sends.
//
// Lock order: signalling or NAT context mutex, then the client lock, then a connection mutex
// (configuration, geometry, guest list), then the transport mutex. Stream threads never take the
// client lock: the connection outlives them because disconnection joins them first.
#pragma once

#include "control.h"
#include "decode/decoder.h"
#include "instance.h"
#include "peer.h"
#include "transport.h"

#include <vyr/containers.h>
#include <vyr/thread.h>

namespace tovrin
{

constexpr uint32_t kClientStreams = 2;
constexpr uint32_t kFrameQueueSlots = kFrameSlots;
constexpr uint32_t kAudioQueueSlots = 200;
constexpr uint32_t kAudioSlotBytes = 8000;
constexpr int32_t kClientReadTimeoutMs = 100;
constexpr int32_t kDefaultFrameWidth = 1920;
constexpr int32_t kDefaultFrameHeight = 1080;
constexpr int32_t kAudioReadTimeoutMs = 10;
constexpr uint32_t kVideoMessageBytes = 512 * 1024;
constexpr uint32_t kVideoHeaderBytes = 10;
constexpr uint32_t kAudioMessageBytes = 51200;
constexpr uint32_t kAudioHeaderBytes = 15;

// Transport channels of the streams.
constexpr uint32_t kVideoChannel[kClientStreams] = {1, 3};
constexpr uint32_t kAudioChannel = 2;

// One video stream of a connection: the window geometry that mouse and cursor mapping use, the
// decoded picture size and what the host tells about the stream.
struct ClientStream {
	// guarded by the connection's geometry mutex
	float scale;
	float box_width, box_height, box_x, box_y; // letterbox rectangle in view pixels
	int32_t frame_width, frame_height;
	int32_t view_width, view_height;
	uint8_t view_set;
	uint8_t pointer_inside; // the pointer was last seen over the picture
	TovrinDecoderState decoder;

	uint32_t flags;          // negotiation flags; the video thread's
	int32_t restart_mark;    // atomic (message 29)
	int32_t error;           // atomic; 0 while the stream runs
	VYR_Queue *frames;       // frame records for presentation
	VYR_Mutex *render_mutex; // also guards renderer
	VYR_Mutex *poll_mutex;
	VYR_Thread *thread;
	void *renderer; // GL objects of TovrinClientGLRenderFrame (gl_render.cpp); null until first use
};

constexpr int32_t kNetworkSlowAfterS = 4;

// Durations of the media threads; tests may shorten them on a live connection.
struct ClientMediaTuning {
	// atomic: the network counts as slow once the transport was silent for more whole seconds
	int32_t slow_after_s;
};

// Test hook: told of every whole message the stream threads read from the video and audio
// channels, before anything else uses it; runs on those threads.
using ClientMediaTap = void (*)(uint32_t channel, const uint8_t *message, uint32_t length, void *opaque);

// Present from the found path until disconnection; see client.cpp for its life.
struct ClientConnection {
	Tovrin *tovrin;
	Transport *transport;
	TovrinClientConfig config;     // as given to TovrinClientConnect
	TovrinClientConfig negotiated; // what the application set last; under config_mutex
	VYR_Mutex *config_mutex;
	VYR_Mutex *geometry_mutex;
	ClientStream streams[kClientStreams];
	VYR_Queue *audio;

	VYR_Mutex *guests_mutex; // guards guests, guest_count and self
	TovrinGuest *guests;
	uint32_t guest_count;
	TovrinGuest self;

	VYR_Thread *control_thread;
	VYR_Thread *audio_thread;
	ClientMediaTuning tuning;
	int32_t audio_error;    // atomic: ends the audio thread only
	int32_t audio_dropped;  // atomic: packets dropped because the audio queue was full
	int32_t error;          // atomic: the connection's error status
	int32_t closed_by_host; // atomic
	int32_t running;        // atomic
	int32_t host_mode;      // atomic (message 28)
	int32_t network_slow;   // atomic

	ClientMediaTap media_tap; // fixed for the connection's life
	void *media_tap_opaque;
};

// Attempt state, guarded by the client lock (the status itself is Tovrin::client_status).
struct ClientState {
	uint32_t generation; // changes whenever an attempt is reserved or ended
	uint8_t live;        // the attempt's contexts are started and its callbacks count
	uint8_t waiting_answer;
	uint8_t version_step_done; // the data-version re-offer ran for this attempt
	char attempt_id[kAttemptIDBytes];
	char peer_id[kPeerIDBytes];
	TovrinClientConfig config;
	int32_t ver_data;
	PeerCredentials local;
	ClientConnection *connection;
	ClientMediaTap media_tap; // handed to the next connection
	void *media_tap_opaque;
};

ClientState *client_state_create();
void client_state_destroy(ClientState **state);

// Test hook: the media tap of connections made from now on (null: none). Takes the client lock.
void client_set_media_tap(Tovrin *tovrin, ClientMediaTap tap, void *opaque);

// The defaults of a null configuration.
void client_default_config(TovrinClientConfig *config);
// Attempt ids: 24 random bytes as six 8-digit hexadecimal words joined by '-'.
void client_attempt_id(char out[kAttemptIDBytes]);

// ---------------------------------------------------------------------------------------------
// Connection object (client_connection.cpp)

ClientConnection *client_connection_create(Tovrin *tovrin, Transport *transport,
                                           const TovrinClientConfig *config);
// Starts the audio, control and both video threads.
void client_connection_start(ClientConnection *conn);
// Sends the disconnect message unless the host closed, stops and joins the threads and frees
// everything but the transport, which is handed back for the caller to free outside the client
// lock (its close lingers).
Transport *client_connection_stop(ClientConnection **conn);

// Writes one control message on channel 0 without waiting (a full window gives TOVRIN_NO_DATA).
// Safe from any thread that keeps the connection alive; takes only the transport mutex.
int32_t client_send(ClientConnection *conn, const uint8_t *header, uint32_t header_size, const void *data,
                    uint32_t data_size);
int32_t client_send_header(ClientConnection *conn, uint8_t type, uint32_t a, uint32_t b, uint32_t c);

// ---------------------------------------------------------------------------------------------
// Stream threads. Each polls conn->running and ends within one read timeout once it is cleared.

int32_t client_control_thread(void *opaque); // channel 0
int32_t client_video_thread_0(void *opaque);
int32_t client_video_thread_1(void *opaque);
int32_t client_audio_thread(void *opaque);

// The stream configuration the video thread of stream 0 sends first (message 11).
void client_stream_config(const TovrinClientConfig *config, uint32_t flags, ControlStreamConfig *out);

// ---------------------------------------------------------------------------------------------
// Media messages (client_video.cpp, client_audio.cpp)

// A video message: the frame number, then the Annex B data after the 10-byte header.
struct VideoMessage {
	uint32_t frame;
	const uint8_t *nal;
	uint32_t nal_size;
};
// False when the message is shorter than its header.
bool client_video_message(const uint8_t *message, uint32_t length, VideoMessage *out);

// Counters of received video that the bitrate is measured over.
struct VideoCounters {
	uint64_t bits;
	uint32_t packets;
	uint64_t since; // VYR_Timestamp of the last measurement
};
// The statistics step of stream s's thread: network slow, latency, channel counters, queued
// messages and (every 60 messages) the bitrate.
void client_video_statistics(ClientConnection *conn, uint32_t s, VideoCounters *counters);

// The Opus packet of an audio message; false when nothing follows the 15-byte header.
bool client_audio_packet(const uint8_t *message, uint32_t length, const uint8_t **packet, uint32_t *size);
// Decodes one audio message into an audio-queue slot: the sample frames written, 0 for a message
// without a packet, or the Opus error (< 0; a packet longer than a slot is one).
int32_t client_audio_decode(void *opus_decoder, const uint8_t *message, uint32_t length, int16_t *slot);

// Frees a stream's GL objects (gl: with the stream's context current) and the renderer record.
void client_renderer_free(void **renderer, bool gl);

// ---------------------------------------------------------------------------------------------
// Events and geometry (client_control.cpp)

// Queues an event; when the queue is full the event is dropped and the buffer under key (if any)
// is freed.
void client_push_event(Tovrin *tovrin, const TovrinClientEvent *event, uint32_t key);
// Empties the event queue, freeing the buffers its events refer to.
void client_flush_events(Tovrin *tovrin);
// Recomputes the letterbox rectangle of a stream (geometry mutex held).
void client_letterbox(ClientStream *stream);
// Maps an absolute pointer position to the picture (geometry mutex held); records whether the
// pointer is over the picture.
void client_map_pointer(ClientStream *stream, int32_t x, int32_t y, int32_t *remote_x, int32_t *remote_y);
// Maps a cursor position of the picture back to window coordinates (geometry mutex held).
void client_map_cursor(const ClientStream *stream, int32_t remote_x, int32_t remote_y, int32_t *x,
                       int32_t *y);
// Handles one message of channel 0.
void client_dispatch(ClientConnection *conn, const uint8_t *message, uint32_t length);

} // namespace tovrin
