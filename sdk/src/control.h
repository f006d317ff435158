// Control messages of channel 0, both directions: the 13-byte header {a, b, c, type}, the input
// messages, the text messages (user data, stream configuration, guest list), the cursor message and
// the guest-list JSON. Client and host share this codec; neither side copies a struct onto the wire.
//
// Every decoder takes the whole message as read from the transport and checks each declared length
// against it in 64-bit arithmetic; texts handed out are always NUL-terminated copies.
#pragma once

#include "tovrin.h"

#include <cstddef>
#include <cstdint>

namespace tovrin
{

constexpr uint32_t kControlChannel = 0;
constexpr uint32_t kControlHeaderBytes = 13;
constexpr uint32_t kGamepadStateBytes = 28;         // header, 3 zero bytes, 12 bytes of state
constexpr uint32_t kCursorHeaderBytes = 34;         // header, 3 zero bytes, the cursor record
constexpr uint32_t kCursorImageMaxBytes = 1u << 20; // decompressed RGBA
constexpr uint32_t kStreamConfigMaxText = 5120;     // message 11
constexpr uint32_t kControlReadBytes = 1u << 20;    // receive buffer of a control reader
constexpr uint32_t kControlInputMaxBytes = 28;      // largest encoded input message
constexpr uint32_t kControlStreams = 2;             // stream indices 0 and 1
constexpr uint16_t kCursorFlagImage = 0x0002;       // an image follows the record
constexpr uint32_t kGuestNameBytes = 32;
constexpr uint32_t kGuestExternalIDBytes = 64;

// Wire types. 27 means "enable stream" from client to host and "stream notice" back.
enum ControlType : uint8_t {
	kMsgKeyboard = 0,
	kMsgMouseButton = 1,
	kMsgMouseWheel = 2,
	kMsgMouseMotion = 3,
	kMsgGamepadButton = 4,
	kMsgGamepadAxis = 5,
	kMsgGamepadUnplug = 6,
	kMsgCursor = 9,
	kMsgDisconnect = 10,
	kMsgStreamConfig = 11,
	kMsgDecoderState = 13,
	kMsgHostState = 16,
	kMsgUserData = 17,
	kMsgDecoderRestart = 19,
	kMsgRumble = 20,
	kMsgLatency = 21,
	kMsgPause = 22,
	kMsgGamepadState = 23,
	kMsgRelease = 24,
	kMsgGuestList = 25,
	kMsgMouseMotionStream = 26,
	kMsgEnableStream = 27,
	kMsgStreamNotice = 27,
	kMsgHostMode = 28,
	kMsgRestartMark = 29,
};

// A received message: its header fields and the bytes after the header (pointing into the
// caller's buffer).
struct ControlMessage {
	uint8_t type;
	uint32_t a, b, c;
	const uint8_t *data; // after the 13-byte header
	uint32_t length;     // of the whole message
};

// ---------------------------------------------------------------------------------------------
// Header

void control_put_header(uint8_t *out, uint8_t type, uint32_t a, uint32_t b, uint32_t c);
// False for a message shorter than the header (it is ignored).
bool control_parse(const void *message, size_t length, ControlMessage *out);
// Stream indices that messages 9, 13, 21, 27 and 29 may name; others are ignored.
inline bool control_stream_valid(uint32_t stream)
{
	return stream < kControlStreams;
}

// ---------------------------------------------------------------------------------------------
// Input (client to host)

// Encodes an input record as it goes on the wire (coordinates already mapped); returns the message
// length (13 or 28), or 0 for a type outside 1 to 9.
uint32_t control_encode_input(const TovrinMessage *msg, uint8_t out[kControlInputMaxBytes]);
// The host's view of an input message: types 0 to 6, 23, 24 and 26 become a TovrinMessage; false
// for any other type. A gamepad state message of another length gives all members 0; relative
// motion in message 26 is sign-extended, absolute motion is not; the stream member stays 0.
bool control_decode_input(const ControlMessage &msg, TovrinMessage *out);

// ---------------------------------------------------------------------------------------------
// Text messages: {declared length, b, c} and the text. Senders declare the length with the NUL
// and send the NUL.

// Header of a text message whose text (without its NUL) is text_length bytes: a = text_length + 1.
void control_put_text_header(uint8_t *out, uint8_t type, size_t text_length, uint32_t b, uint32_t c);
// A NUL-terminated copy (VYR_Alloc; free with VYR_Free) of the declared bytes when the message
// holds 13 + declared bytes; null otherwise. The copy has declared + 1 bytes; *text_size, when
// given, receives declared + 1.
char *control_copy_text(const ControlMessage &msg, uint32_t declared, uint32_t *text_size);

// ---------------------------------------------------------------------------------------------
// Host to client notices

// The status of message 10: 0 means the host stopped (4), never success.
int32_t control_host_status(uint32_t a);

// Message 9: the cursor record and, when announced, the image bytes that follow.
struct ControlCursor {
	TovrinCursor cursor;
	uint32_t stream;
	const uint8_t *image; // null when no image is announced
	uint32_t image_size;
};
// Header and cursor record, kCursorHeaderBytes, for stream; the image (cursor->imageSize bytes when
// flagged) is sent after it.
void control_put_cursor(uint8_t out[kCursorHeaderBytes], uint32_t stream, const TovrinCursor *cursor);
// False for a message shorter than 34 bytes, a stream index of 2 or more, or an announced image
// that the message does not hold.
bool control_decode_cursor(const ControlMessage &msg, ControlCursor *out);
// The cursor image to store for the application: a copy of the compressed bytes (pass_through),
// or the RGBA decoding when its size (checked from the image header before decoding) is at most
// kCursorImageMaxBytes. Null when dropped. *size receives the buffer's size.
uint8_t *control_cursor_image(const ControlCursor &cursor, bool pass_through, uint32_t *size);

// ---------------------------------------------------------------------------------------------
// Stream configuration (message 11, client to host)

struct ControlStreamConfig {
	int32_t version, max_w, max_h, flags;
	int32_t resolution_x, resolution_y, media_container;
	int32_t refresh_rate;
};
// The JSON text of message 11 (VYR_Free): "_version" 1, "_max_w", "_max_h", "_flags",
// "resolutionX", "resolutionY", "mediaContainer", "refreshRate" 60, in this order.
char *control_stream_config_json(const ControlStreamConfig *config);
// Parses message 11: the declared text must be at most 5120 bytes and held by the message, and be
// an object with the integers "_version", "_max_w", "_max_h" and "_flags"; the resolution and
// container read 0 when absent. False when the message is to be ignored.
bool control_decode_stream_config(const ControlMessage &msg, ControlStreamConfig *out);

// ---------------------------------------------------------------------------------------------
// Guest list (message 25)

// The JSON array of the guests (version 2 form: "metrics" is an array of two objects); "[]" for
// none. Free with VYR_Free.
char *control_guest_list_json(const TovrinGuest *guests, uint32_t count);
// Parses a guest list text into a new array (VYR_Alloc) of guest records; returns the count. A text
// that does not parse, is not an array, or has an element that lacks a key gives 0 and no array.
uint32_t control_parse_guest_list(const char *json, TovrinGuest **guests);

// ---------------------------------------------------------------------------------------------
// Host video configuration (kept by the application for the host side)

// Defaults of one entry: output "none", bitrate 10, 60 frames a second, no resolution, not full.
void control_default_host_video(TovrinHostVideoConfig *video);
// Reads {"video": [up to 2 objects]} over the defaults: a missing or mistyped array or key keeps
// the default; a text that does not parse keeps them all.
void control_parse_host_video(const char *json, TovrinHostVideoConfig video[kControlStreams]);

} // namespace tovrin
