// Channel 0 on the client: the control thread that reads the host's messages and turns them into
// events and state, the application's sends, window geometry and the mapping of pointer and cursor
// positions between window and picture.
#include "client.h"

#include "log.h"

#include <cmath>
#include <cstring>
#include <vyr/lock.h>
#include <vyr/memory.h>

namespace tovrin
{
namespace
{

// The longest single wait TovrinClientPollEvents makes while it holds the client lock for reading.
constexpr int32_t kPollSliceMs = 20;

// The control thread ends once running is cleared or once any nonzero connection error is stored,
// for example by a host disconnect message or a failed read.
bool running(ClientConnection *conn)
{
	return VYR_Atomic32Get(&conn->running) != 0 && VYR_Atomic32Get(&conn->error) == 0;
}

// Hands the buffer to the instance's buffer store under a fresh key; the application fetches it
// with TovrinGetBuffer, and client_push_event or client_flush_events free it if the event never
// reaches the application.
uint32_t store_buffer(Tovrin *tovrin, void *buffer)
{
	uint32_t key = buffers_next_key(tovrin);
	buffers_store(tovrin, key, buffer);
	return key;
}

void free_buffer(Tovrin *tovrin, uint32_t key)
{
	if (key) VYR_Free(TovrinGetBuffer(tovrin, key));
}

// The buffer key an event refers to, 0 for none.
uint32_t event_key(const TovrinClientEvent &event)
{
	// These word indexes must match where on_cursor and on_user_data put their keys, or flushed
	// events would leak their buffers.
	if (event.type == TOVRIN_EVENT_CURSOR) return event.words[6];
	if (event.type == TOVRIN_EVENT_USER_DATA) return event.words[1];
	return 0;
}

// Zeroed, so every word an event does not set, key words included, reads 0.
TovrinClientEvent event_of(int32_t type)
{
	TovrinClientEvent event;
	memset(&event, 0, sizeof(event));
	event.type = type;
	return event;
}

// Decodes the cursor, builds its image (PNG or raw by config), maps the hotspot position back to
// window coordinates under the geometry mutex, then stores the image and queues the event.
void on_cursor(ClientConnection *conn, const ControlMessage &msg)
{
	ControlCursor cursor;
	if (!control_decode_cursor(msg, &cursor)) return;
	uint32_t size = 0;
	uint8_t *image = control_cursor_image(cursor, conn->config.pngCursor != 0, &size);
	int32_t x = 0, y = 0;
	{
		vyr::LockGuard lock(conn->geometry_mutex);
		client_map_cursor(&conn->streams[cursor.stream], cursor.cursor.x, cursor.cursor.y, &x, &y);
	}
	// A missing image gives key 0, so a dropped event frees nothing.
	uint32_t key = image ? store_buffer(conn->tovrin, image) : 0;
	const TovrinCursor &c = cursor.cursor;
	TovrinClientEvent event = event_of(TOVRIN_EVENT_CURSOR);
	event.words[0] = size;
	event.words[1] = static_cast<uint32_t>(x);
	event.words[2] = static_cast<uint32_t>(y);
	// Width in the low 16 bits, height in the high 16: a 32x48 cursor gives 32 + 48*65536 =
	// 3145760; word 4 packs the hotspot the same way.
	event.words[3] = c.width + c.height * 65536u;
	event.words[4] = c.hotX + c.hotY * 65536u;
	const uint8_t bytes[4] = {1, static_cast<uint8_t>(image ? 1 : 0),
	                          static_cast<uint8_t>((c.flags >> 8) & 3),
	                          static_cast<uint8_t>(cursor.stream)};
	// Four bytes in word 5: a constant 1, whether an image exists, two bits taken from bits 8 and
	// 9 of the cursor flags, and the stream index; their order inside the word follows the
	// machine's byte order.
	memcpy(&event.words[5], bytes, sizeof(bytes));
	event.words[6] = key;
	client_push_event(conn->tovrin, &event, key);
}

// Copies msg.a bytes of text, passes msg.b through as the id in word 0, and stores the text under
// the key in word 1.
void on_user_data(ClientConnection *conn, const ControlMessage &msg)
{
	char *text = control_copy_text(msg, msg.a, nullptr);
	if (!text) return;
	uint32_t key = store_buffer(conn->tovrin, text);
	TovrinClientEvent event = event_of(TOVRIN_EVENT_USER_DATA);
	event.words[0] = msg.b;
	event.words[1] = key;
	client_push_event(conn->tovrin, &event, key);
}

// Parsing happens outside guests_mutex; only the swap of the list is locked, so readers see either
// the old list or the new one.
void on_guest_list(ClientConnection *conn, const ControlMessage &msg)
{
	char *json = control_copy_text(msg, msg.a, nullptr);
	if (!json) return; // malformed: the old list stays
	TovrinGuest *guests = nullptr;
	uint32_t count = control_parse_guest_list(json, &guests);
	VYR_Free(json);
	vyr::LockGuard lock(conn->guests_mutex);
	VYR_Free(conn->guests);
	conn->guests = guests;
	conn->guest_count = count;
	// self is replaced only by an entry whose id equals msg.b; with no match it keeps its previous
	// value, and with duplicates the last match wins.
	for (uint32_t i = 0; i < count; i++)
		if (guests[i].id == msg.b) conn->self = guests[i];
}

} // namespace

void client_push_event(Tovrin *tovrin, const TovrinClientEvent *event, uint32_t key)
{
	void *slot = VYR_QueueAcquireBuffer(tovrin->client_events);
	if (!slot) {
		free_buffer(tovrin, key); // dropped: nobody could ever take it
		return;
	}
	memcpy(slot, event, sizeof(*event));
	VYR_QueuePush(tovrin->client_events, sizeof(*event));
}

// Each event is copied out before its slot is released, since the slot may be reused at once; the
// buffer its key refers to is then freed.
void client_flush_events(Tovrin *tovrin)
{
	void *slot = nullptr;
	while (VYR_QueuePop(tovrin->client_events, 0, &slot, nullptr)) {
		TovrinClientEvent event;
		memcpy(&event, slot, sizeof(event));
		VYR_QueueReleaseBuffer(tovrin->client_events);
		free_buffer(tovrin, event_key(event));
	}
}

// Fits the frame inside the view keeping its aspect. Example: frame 1920x1080, view 1280x1024
// gives s = min(0.667, 0.948) = 0.667, box 1280x720 at x 0, y 152. A non-positive frame size
// leaves the old rectangle.
void client_letterbox(ClientStream *stream)
{
	if (stream->frame_width <= 0 || stream->frame_height <= 0) return;
	const float fw = static_cast<float>(stream->frame_width);
	const float fh = static_cast<float>(stream->frame_height);
	const float vw = static_cast<float>(stream->view_width);
	const float vh = static_cast<float>(stream->view_height);
	const float s = std::fmin(vw / fw, vh / fh);
	stream->box_width = fw * s;
	stream->box_height = fh * s;
	stream->box_x = (vw - stream->box_width) * 0.5f;
	stream->box_y = (vh - stream->box_height) * 0.5f;
}

// x and y are window units; box values are view pixels, that is, window units times scale. Example
// with scale 1 and the box above: y 512 gives (512 - 152) * 1080 / 720 = 540. A zero-size box maps
// to 0, and results are kept within 0 and the frame size.
void client_map_pointer(ClientStream *stream, int32_t x, int32_t y, int32_t *remote_x, int32_t *remote_y)
{
	const float scale = stream->scale;
	const float px = static_cast<float>(x) * scale;
	const float py = static_cast<float>(y) * scale;
	stream->pointer_inside = px >= stream->box_x && px < stream->box_x + stream->box_width &&
	                         py >= stream->box_y && py < stream->box_y + stream->box_height;
	auto map = [scale](int32_t v, float offset, float box, int32_t frame) {
		if (box <= 0) return 0;
		const float f = static_cast<float>(frame);
		int64_t r =
		        std::llround(scale * (f / box) * (static_cast<float>(v) - std::fabs(offset / scale)));
		if (r >= frame - 1) return frame;
		if (r < 0) return 0;
		return static_cast<int32_t>(r);
	};
	*remote_x = map(x, stream->box_x, stream->box_width, stream->frame_width);
	*remote_y = map(y, stream->box_y, stream->box_height, stream->frame_height);
}

// The inverse of the pointer map without clamping: remote y 540 in the example above gives 152 +
// 540 * 720 / 1080 = 512.
void client_map_cursor(const ClientStream *stream, int32_t remote_x, int32_t remote_y, int32_t *x, int32_t *y)
{
	const float scale = stream->scale;
	auto map = [scale](int32_t v, float offset, float box, int32_t frame) {
		if (box <= 0 || frame <= 0) return 0;
		const float f = static_cast<float>(frame);
		return static_cast<int32_t>(
		        std::lround(std::fabs(offset / scale) + static_cast<float>(v) / (scale * (f / box))));
	};
	*x = map(remote_x, stream->box_x, stream->box_width, stream->frame_width);
	*y = map(remote_y, stream->box_y, stream->box_height, stream->frame_height);
}

// Messages that fail to parse and types not listed here are ignored.
void client_dispatch(ClientConnection *conn, const uint8_t *message, uint32_t length)
{
	ControlMessage msg;
	if (!control_parse(message, length, &msg)) return;
	switch (msg.type) {
	case kMsgCursor:
		on_cursor(conn, msg);
		break;
	case kMsgDisconnect:
		// closed_by_host stops client_connection_stop from sending its own disconnect; the CAS
		// keeps an earlier error, and a nonzero status ends the control thread.
		VYR_Atomic32Set(&conn->closed_by_host, 1);
		VYR_Atomic32CAS(&conn->error, 0, control_host_status(msg.a));
		break;
	case kMsgHostState: {
		TovrinClientEvent event =
		        event_of(msg.a != 0 ? TOVRIN_EVENT_HOST_STATE_ON : TOVRIN_EVENT_HOST_STATE_OFF);
		client_push_event(conn->tovrin, &event, 0);
		break;
	}
	case kMsgUserData:
		on_user_data(conn, msg);
		break;
	case kMsgRumble: {
		TovrinClientEvent event = event_of(TOVRIN_EVENT_RUMBLE);
		event.words[0] = msg.a;
		// Low bytes of b and c packed: b 0x12 and c 0x34 give 0x3412.
		event.words[1] = (msg.b & 0xFF) + (msg.c & 0xFF) * 256;
		client_push_event(conn->tovrin, &event, 0);
		break;
	}
	// Stored as msg.b divided by 1000, and only for a valid stream index, under guests_mutex
	// because self lives there.
	case kMsgLatency:
		if (control_stream_valid(msg.c)) {
			vyr::LockGuard lock(conn->guests_mutex);
			conn->self.metrics[msg.c].encodeLatency = static_cast<float>(msg.b) / 1000.0f;
		}
		break;
	case kMsgGuestList:
		on_guest_list(conn, msg);
		break;
	case kMsgStreamNotice: {
		TovrinClientEvent event = event_of(TOVRIN_EVENT_STREAM_NOTICE);
		event.words[0] = msg.c;
		event.words[1] = msg.a & 0xFF;
		client_push_event(conn->tovrin, &event, 0);
		break;
	}
	case kMsgHostMode:
		VYR_Atomic32Set(&conn->host_mode, static_cast<int32_t>(msg.a));
		break;
	case kMsgRestartMark:
		if (control_stream_valid(msg.a))
			VYR_Atomic32Set(&conn->streams[msg.a].restart_mark, static_cast<int32_t>(msg.b));
		break;
	default:
		break;
	}
}

// The 100 ms read timeout bounds how long the thread takes to notice running cleared; a read
// failure is kept as the connection error only if none was set yet, and the thread always returns
// 0.
int32_t client_control_thread(void *opaque)
{
	auto *conn = static_cast<ClientConnection *>(opaque);
	auto *buffer = static_cast<uint8_t *>(VYR_Alloc(1, kControlReadBytes));
	while (running(conn)) {
		uint32_t length = 0;
		int32_t status = conn->transport->read(conn->transport, kControlChannel, buffer,
		                                       kControlReadBytes, &length, kClientReadTimeoutMs);
		if (status == TOVRIN_NO_DATA) continue;
		if (status != 0) {
			VYR_Atomic32CAS(&conn->error, 0, status);
			break;
		}
		client_dispatch(conn, buffer, length);
	}
	VYR_Free(buffer);
	return 0;
}

} // namespace tovrin

using namespace tovrin;

namespace
{

// The connection for a public call (client lock held for reading), or null.
ClientConnection *connection_of(Tovrin *tovrin)
{
	return tovrin->client ? tovrin->client->connection : nullptr;
}

} // namespace

// Only types from keyboard to release are accepted. The message is copied, so the caller's
// absolute mouse coordinates are never overwritten; relative motion goes out unchanged.
extern "C" TovrinStatus TovrinClientSendMessage(Tovrin *tovrin, const TovrinMessage *msg)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	vyr::ReadLock lock(tovrin->client_lock);
	ClientConnection *conn = connection_of(tovrin);
	if (!conn) return TOVRIN_NOT_RUNNING;
	if (!msg || msg->type < TOVRIN_MSG_KEYBOARD || msg->type > TOVRIN_MSG_RELEASE)
		return TOVRIN_UNSUPPORTED;
	TovrinMessage wire = *msg;
	if (wire.type == TOVRIN_MSG_MOUSE_MOTION && !wire.mouseMotion.relative &&
	    control_stream_valid(wire.mouseMotion.stream)) {
		vyr::LockGuard geometry(conn->geometry_mutex);
		client_map_pointer(&conn->streams[wire.mouseMotion.stream], msg->mouseMotion.x,
		                   msg->mouseMotion.y, &wire.mouseMotion.x, &wire.mouseMotion.y);
	} else if (wire.type == TOVRIN_MSG_MOUSE_BUTTON) {
		// Buttons check stream 0's pointer_inside whatever stream the motion used, and a dropped
		// click still returns TOVRIN_OK.
		vyr::LockGuard geometry(conn->geometry_mutex);
		// A click over the black bars is not the host's.
		if (!conn->streams[0].pointer_inside) return TOVRIN_OK;
	}
	uint8_t bytes[kControlInputMaxBytes];
	uint32_t length = control_encode_input(&wire, bytes);
	return static_cast<TovrinStatus>(client_send(conn, bytes, length, nullptr, 0));
}

// A null text is sent as an empty one; the header carries the length while the terminating NUL is
// sent as well (length + 1 bytes).
extern "C" TovrinStatus TovrinClientSendUserData(Tovrin *tovrin, uint32_t id, const char *text)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	vyr::ReadLock lock(tovrin->client_lock);
	ClientConnection *conn = connection_of(tovrin);
	if (!conn) return TOVRIN_NOT_RUNNING;
	if (!text) text = "";
	const size_t length = strlen(text);
	if (length >= kControlReadBytes) return TOVRIN_UNSUPPORTED;
	uint8_t header[kControlHeaderBytes];
	control_put_text_header(header, kMsgUserData, length, id, 0);
	return static_cast<TovrinStatus>(
	        client_send(conn, header, sizeof(header), text, static_cast<uint32_t>(length + 1)));
}

extern "C" TovrinStatus TovrinClientPause(Tovrin *tovrin, int32_t first, int32_t second)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	vyr::ReadLock lock(tovrin->client_lock);
	ClientConnection *conn = connection_of(tovrin);
	if (!conn) return TOVRIN_NOT_RUNNING;
	// The signed values travel reinterpreted as unsigned: -1 becomes 0xFFFFFFFF.
	return static_cast<TovrinStatus>(client_send_header(conn, kMsgPause, static_cast<uint32_t>(first),
	                                                    static_cast<uint32_t>(second), 0));
}

extern "C" TovrinStatus TovrinClientEnableStream(Tovrin *tovrin, uint8_t stream, bool enabled)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	vyr::ReadLock lock(tovrin->client_lock);
	ClientConnection *conn = connection_of(tovrin);
	if (!conn) return TOVRIN_NOT_RUNNING;
	if (!control_stream_valid(stream)) return TOVRIN_UNSUPPORTED;
	// The frame queue is flushed under both the render and the poll mutex before the host is told;
	// enabling a stream leaves the queue alone.
	if (!enabled) {
		// Pictures of a stream going away must not be shown after it.
		ClientStream &s = conn->streams[stream];
		vyr::LockGuard render(s.render_mutex);
		vyr::LockGuard poll(s.poll_mutex);
		VYR_QueueFlush(s.frames, nullptr);
	}
	return static_cast<TovrinStatus>(
	        client_send_header(conn, kMsgEnableStream, stream, enabled ? 1 : 0, 0));
}

extern "C" TovrinStatus TovrinClientSetDimensions(Tovrin *tovrin, uint8_t stream, uint32_t width,
                                                  uint32_t height, float scale)
{
	if (!tovrin) return TOVRIN_NOT_RUNNING;
	vyr::ReadLock lock(tovrin->client_lock);
	ClientConnection *conn = connection_of(tovrin);
	if (!conn) return TOVRIN_NOT_RUNNING;
	// Mapping divides by the scale: a zero, negative, infinite or NaN one is refused.
	if (!control_stream_valid(stream) || !(scale > 0.0f) || !std::isfinite(scale))
		return TOVRIN_UNSUPPORTED;
	vyr::LockGuard geometry(conn->geometry_mutex);
	ClientStream &s = conn->streams[stream];
	// View size is the window size times scale, rounded: 1280x720 at 1.5 gives 1920x1080.
	s.view_width = static_cast<int32_t>(std::lround(scale * static_cast<float>(width)));
	s.view_height = static_cast<int32_t>(std::lround(scale * static_cast<float>(height)));
	s.view_set = 1;
	s.scale = scale;
	client_letterbox(&s);
	return TOVRIN_OK;
}

// Waits in slices of at most 20 ms, releasing the client lock between them. Example: timeout 50
// gives slices 20, 20 and 10; timeout 0 gives one pop that does not wait.
extern "C" bool TovrinClientPollEvents(Tovrin *tovrin, uint32_t timeout, TovrinClientEvent *event)
{
	if (!tovrin || !event) return false;
	const uint64_t start = VYR_Timestamp();
	for (;;) {
		// Short waits, so that a connect or disconnect (which empties the queue) is not held up
		// by a long poll.
		float waited = VYR_TimeDiff(start, VYR_Timestamp());
		float left = static_cast<float>(timeout) - waited;
		int32_t slice = left <= 0 ? 0
		                          : (left < kPollSliceMs ? static_cast<int32_t>(std::ceil(left))
		                                                 : kPollSliceMs);
		{
			vyr::ReadLock lock(tovrin->client_lock);
			void *slot = nullptr;
			if (VYR_QueuePop(tovrin->client_events, slice, &slot, nullptr)) {
				memcpy(event, slot, sizeof(*event));
				VYR_QueueReleaseBuffer(tovrin->client_events);
				return true;
			}
		}
		// Ends after a zero-length slice or once the whole timeout has passed, whichever comes
		// first.
		if (slice == 0 || VYR_TimeDiff(start, VYR_Timestamp()) >= static_cast<float>(timeout))
			return false;
	}
}
