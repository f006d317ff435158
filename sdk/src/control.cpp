// The control-message codec of channel 0 (see control.h).
#include "control.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stb_image.h>
#include <vyr/bytes.h>
#include <vyr/crypto.h>
#include <vyr/json.h>
#include <vyr/memory.h>

namespace tovrin
{
namespace
{

// Offsets inside the gamepad state and cursor messages (after the header's 3 zero bytes).
constexpr uint32_t kBodyOffset = 16;

// Header fields carry a boolean as 0 or 1; the decoders below treat any non-zero value as true.
uint32_t flag(bool value)
{
	return value ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Guest-list JSON helpers

const char *const kMetricInts[] = {"packetsSent", "fastRTs", "slowRTs"};
// metrics_json and metrics_parse index these key tables by position, so their order must match the
// ints and floats arrays built there: packetsSent, fastRTs and slowRTs at 0 to 2, then the four
// floats at 0 to 3.
const char *const kMetricFloats[] = {"encodeLatency", "decodeLatency", "networkLatency", "bitrate"};

// The runtime's integers are 32-bit signed; ids and counters are unsigned, so they travel as the
// decimal text of the number (a JSON number holds every 32-bit unsigned value exactly).
VYR_JSON *json_u32(uint32_t value)
{
	// The largest value, 4294967295, is 10 digits, so 16 bytes always hold it and its terminator.
	char text[16];
	snprintf(text, sizeof text, "%u", value);
	// Parsing the decimal text yields a number item holding the full unsigned value; the caller
	// hands ownership on to the object it is set into.
	return VYR_JSONParse(text);
}

// Read back from the number's text, since the runtime's getter clamps at the signed maximum.
// Fractions are cut and values past the top clamp as before; a negative number is the signed write
// of an unsigned value by an older writer and is taken back as that value.
bool number_u32(const VYR_JSON *item, uint32_t *out)
{
	// GetInt serves only as a type check here; its clamped result is not used.
	int32_t small = 0;
	if (!VYR_JSONGetInt(item, &small)) return false; // not a number at all
	char *text = VYR_JSONSerialize(item);
	// If serialization fails the value reads as 0.
	const double value = text ? strtod(text, nullptr) : 0.0;
	VYR_Free(text);
	// Examples: text 3000000000 gives 3000000000 (GetInt alone would have clamped it); 7.9 gives
	// 7; 5e9 gives UINT32_MAX; -1 gives 4294967295; anything at or below INT32_MIN gives
	// 2147483648.
	if (value >= 0)
		*out = value >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(value);
	else
		*out = static_cast<uint32_t>(value <= INT32_MIN ? INT32_MIN : static_cast<int32_t>(value));
	return true;
}

// A number the other side cannot write back (JSON has no infinity) counts as 0.
float finite(float value)
{
	return std::isfinite(value) ? value : 0.0f;
}

// Writes the three counters through json_u32 and the four latencies and bitrate as finite floats;
// queuedFrames is not written.
VYR_JSON *metrics_json(const TovrinMetrics &m)
{
	VYR_JSON *object = VYR_JSONCreateObject();
	const uint32_t ints[] = {m.packetsSent, m.fastRTs, m.slowRTs};
	const float floats[] = {m.encodeLatency, m.decodeLatency, m.networkLatency, m.bitrate};
	for (size_t i = 0; i < 3; i++)
		VYR_JSONObjSetItem(object, kMetricInts[i], json_u32(ints[i]));
	for (size_t i = 0; i < 4; i++)
		VYR_JSONObjSetItem(object, kMetricFloats[i], VYR_JSONCreateFloat(finite(floats[i])));
	return object;
}

// Every one of the seven keys must be present and of the right type. Values are gathered into
// locals first, so a failing key leaves *m untouched.
bool metrics_parse(const VYR_JSON *object, TovrinMetrics *m)
{
	uint32_t ints[3] = {};
	float floats[4] = {};
	for (size_t i = 0; i < 3; i++)
		if (!number_u32(VYR_JSONObjGetItem(object, kMetricInts[i]), &ints[i])) return false;
	for (size_t i = 0; i < 4; i++)
		if (!VYR_JSONGetFloat(VYR_JSONObjGetItem(object, kMetricFloats[i]), &floats[i])) return false;
	m->packetsSent = ints[0];
	m->fastRTs = ints[1];
	m->slowRTs = ints[2];
	// queuedFrames does not travel in the JSON, so a parsed record always has 0 here.
	m->queuedFrames = 0;
	m->encodeLatency = finite(floats[0]);
	m->decodeLatency = finite(floats[1]);
	m->networkLatency = finite(floats[2]);
	m->bitrate = finite(floats[3]);
	return true;
}

bool get_u32(const VYR_JSON *object, const char *key, uint32_t *out)
{
	return number_u32(VYR_JSONObjGetItem(object, key), out);
}

// The flag is read as a JSON boolean, not a number.
bool get_flag(const VYR_JSON *object, const char *key, uint8_t *out)
{
	return VYR_JSONGetBool(VYR_JSONObjGetItem(object, key), out);
}

// The runtime's JSON getters treat arrays and objects alike; an empty container is told apart by
// its text.
bool is_array(const VYR_JSON *value)
{
	// An item with a first key is an object. A keyless item with elements is an array. Only a
	// keyless, empty item needs its text: "[]" is an array, while "{}" is not.
	if (!value || VYR_JSONObjGetKey(value, 0) != nullptr) return false;
	if (VYR_JSONLength(value) > 0) return true;
	char *text = VYR_JSONSerialize(value);
	bool empty_array = text && strcmp(text, "[]") == 0;
	VYR_Free(text);
	return empty_array;
}

bool guest_parse(const VYR_JSON *element, TovrinGuest *guest)
{
	// Zeroing first means the metrics of streams the element does not describe stay 0.
	memset(guest, 0, sizeof(*guest));
	int32_t version = 0;
	// The version decides the shape of "metrics": 1 is a single object, 2 is an array; any other
	// value rejects the guest.
	if (!VYR_JSONGetInt(VYR_JSONObjGetItem(element, "_version"), &version)) return false;
	if (!get_u32(element, "id", &guest->id) || !get_u32(element, "userID", &guest->userID)) return false;
	if (!VYR_JSONGetString(VYR_JSONObjGetItem(element, "name"), guest->name, sizeof(guest->name)))
		return false;
	if (!VYR_JSONGetString(VYR_JSONObjGetItem(element, "externalID"), guest->externalID,
	                       sizeof(guest->externalID)))
		return false;
	if (!get_flag(element, "owner", &guest->owner)) return false;
	const VYR_JSON *perms = VYR_JSONObjGetItem(element, "perms");
	// All three permission flags must be present inside "perms"; a missing perms object fails too.
	if (!perms || !get_flag(perms, "gamepad", &guest->perms.gamepad) ||
	    !get_flag(perms, "keyboard", &guest->perms.keyboard) ||
	    !get_flag(perms, "mouse", &guest->perms.mouse))
		return false;
	const VYR_JSON *metrics = VYR_JSONObjGetItem(element, "metrics");
	if (!metrics) return false;
	// Version 1 describes stream 0 only; the other streams keep the zeroed metrics.
	if (version == 1) return metrics_parse(metrics, &guest->metrics[0]);
	if (version != 2) return false;
	if (!is_array(metrics)) return false;
	int32_t streams = VYR_JSONLength(metrics);
	// Array entries beyond kControlStreams are ignored. Fewer entries leave the remaining streams
	// at zero, and an empty array is accepted.
	for (int32_t i = 0; i < streams && i < static_cast<int32_t>(kControlStreams); i++)
		if (!metrics_parse(VYR_JSONArrayGetItem(metrics, i), &guest->metrics[i])) return false;
	return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Header

void control_put_header(uint8_t *out, uint8_t type, uint32_t a, uint32_t b, uint32_t c)
{
	// a, b and c go big-endian at offsets 0, 4 and 8, with the type byte at 12. Bytes after the
	// type are not touched, so callers with a body zero them themselves.
	vyr::put_be32(out, a);
	vyr::put_be32(out + 4, b);
	vyr::put_be32(out + 8, c);
	out[12] = type;
}

bool control_parse(const void *message, size_t length, ControlMessage *out)
{
	// out->length is 32-bit and counts the whole message including the header, so longer input is
	// refused; data points just past the header.
	if (!message || length < kControlHeaderBytes || length > UINT32_MAX) return false;
	const auto *bytes = static_cast<const uint8_t *>(message);
	out->a = vyr::get_be32(bytes);
	out->b = vyr::get_be32(bytes + 4);
	out->c = vyr::get_be32(bytes + 8);
	out->type = bytes[12];
	out->data = bytes + kControlHeaderBytes;
	out->length = static_cast<uint32_t>(length);
	return true;
}

// ---------------------------------------------------------------------------------------------
// Input

uint32_t control_encode_input(const TovrinMessage *msg, uint8_t out[kControlInputMaxBytes])
{
	// Returns the number of bytes to send, or 0 for a message type that has no wire form.
	switch (msg->type) {
	case TOVRIN_MSG_KEYBOARD:
		control_put_header(out, kMsgKeyboard, static_cast<uint32_t>(msg->keyboard.code),
		                   static_cast<uint32_t>(msg->keyboard.mod), flag(msg->keyboard.pressed));
		return kControlHeaderBytes;
	case TOVRIN_MSG_MOUSE_BUTTON:
		control_put_header(out, kMsgMouseButton, static_cast<uint32_t>(msg->mouseButton.button),
		                   flag(msg->mouseButton.pressed), 0);
		return kControlHeaderBytes;
	case TOVRIN_MSG_MOUSE_WHEEL:
		control_put_header(out, kMsgMouseWheel, static_cast<uint32_t>(msg->mouseWheel.x),
		                   static_cast<uint32_t>(msg->mouseWheel.y), 0);
		return kControlHeaderBytes;
	case TOVRIN_MSG_MOUSE_MOTION: {
		const auto &m = msg->mouseMotion;
		// Stream 0 uses the older form with full 32-bit x and y in b and c. Other streams pack
		// both coordinates into b, so they are limited to 16 bits each.
		if (m.stream == 0) {
			control_put_header(out, kMsgMouseMotion, flag(m.relative), static_cast<uint32_t>(m.x),
			                   static_cast<uint32_t>(m.y));
		} else {
			// Bit 0 is the relative flag and bits 1 to 3 hold the stream number. For example,
			// stream 3 with relative motion gives 1 + 2*3 = 7.
			uint32_t a = flag(m.relative) + 2u * (m.stream % 8u);
			// x takes the low half and y the high half, each cut to 16 bits. For example, x = -5
			// and y = 3 give 0x0003FFFB.
			uint32_t b =
			        (static_cast<uint32_t>(m.x) & 0xFFFFu) | (static_cast<uint32_t>(m.y) << 16);
			control_put_header(out, kMsgMouseMotionStream, a, b, 0);
		}
		return kControlHeaderBytes;
	}
	case TOVRIN_MSG_GAMEPAD_BUTTON:
		control_put_header(out, kMsgGamepadButton, static_cast<uint32_t>(msg->gamepadButton.button),
		                   flag(msg->gamepadButton.pressed),
		                   static_cast<uint32_t>(msg->gamepadButton.id));
		return kControlHeaderBytes;
	case TOVRIN_MSG_GAMEPAD_AXIS:
		// The value travels as its two's-complement 32-bit form; the host keeps the low 16 bits.
		control_put_header(out, kMsgGamepadAxis, static_cast<uint32_t>(msg->gamepadAxis.axis),
		                   static_cast<uint32_t>(static_cast<int32_t>(msg->gamepadAxis.value)),
		                   static_cast<uint32_t>(msg->gamepadAxis.id));
		return kControlHeaderBytes;
	case TOVRIN_MSG_GAMEPAD_UNPLUG:
		control_put_header(out, kMsgGamepadUnplug, 0, 0,
		                   static_cast<uint32_t>(msg->gamepadUnplug.id));
		return kControlHeaderBytes;
	case TOVRIN_MSG_GAMEPAD_STATE: {
		const auto &s = msg->gamepadState;
		control_put_header(out, kMsgGamepadState, static_cast<uint32_t>(s.id), 0, 0);
		// Zeroing bytes 13 to 15 makes the body start at kBodyOffset. The body holds four
		// big-endian thumb axes, the 16-bit button mask, and one byte per trigger.
		out[13] = out[14] = out[15] = 0;
		uint8_t *p = out + kBodyOffset;
		vyr::put_be16(p, static_cast<uint16_t>(s.thumbLX));
		vyr::put_be16(p + 2, static_cast<uint16_t>(s.thumbLY));
		vyr::put_be16(p + 4, static_cast<uint16_t>(s.thumbRX));
		vyr::put_be16(p + 6, static_cast<uint16_t>(s.thumbRY));
		vyr::put_be16(p + 8, s.buttons);
		p[10] = s.leftTrigger;
		p[11] = s.rightTrigger;
		return kGamepadStateBytes;
	}
	case TOVRIN_MSG_RELEASE:
		control_put_header(out, kMsgRelease, 0, 0, 0);
		return kControlHeaderBytes;
	default:
		return 0;
	}
}

bool control_decode_input(const ControlMessage &msg, TovrinMessage *out)
{
	// Zeroing first makes every field the wire form does not carry read as 0, mouseMotion.stream
	// included.
	memset(out, 0, sizeof(*out));
	switch (msg.type) {
	case kMsgKeyboard:
		out->type = TOVRIN_MSG_KEYBOARD;
		out->keyboard.code = static_cast<int32_t>(msg.a);
		out->keyboard.mod = static_cast<int32_t>(msg.b);
		out->keyboard.pressed = msg.c != 0;
		return true;
	case kMsgMouseButton:
		out->type = TOVRIN_MSG_MOUSE_BUTTON;
		out->mouseButton.button = static_cast<int32_t>(msg.a);
		out->mouseButton.pressed = msg.b != 0;
		return true;
	case kMsgMouseWheel:
		out->type = TOVRIN_MSG_MOUSE_WHEEL;
		out->mouseWheel.x = static_cast<int32_t>(msg.a);
		out->mouseWheel.y = static_cast<int32_t>(msg.b);
		return true;
	case kMsgMouseMotion:
		out->type = TOVRIN_MSG_MOUSE_MOTION;
		out->mouseMotion.x = static_cast<int32_t>(msg.b);
		out->mouseMotion.y = static_cast<int32_t>(msg.c);
		out->mouseMotion.relative = msg.a != 0;
		return true;
	case kMsgMouseMotionStream: {
		out->type = TOVRIN_MSG_MOUSE_MOTION;
		// Only bit 0 of a is read; the stream bits are not decoded here.
		bool relative = (msg.a & 1u) != 0;
		uint16_t x = static_cast<uint16_t>(msg.b & 0xFFFFu);
		uint16_t y = static_cast<uint16_t>(msg.b >> 16);
		// Relative steps may be negative: the 16-bit halves are signed then.
		out->mouseMotion.x = relative ? static_cast<int16_t>(x) : static_cast<int32_t>(x);
		out->mouseMotion.y = relative ? static_cast<int16_t>(y) : static_cast<int32_t>(y);
		out->mouseMotion.relative = relative;
		return true;
	}
	case kMsgGamepadButton:
		out->type = TOVRIN_MSG_GAMEPAD_BUTTON;
		out->gamepadButton.button = static_cast<int32_t>(msg.a);
		out->gamepadButton.id = static_cast<int32_t>(msg.c);
		out->gamepadButton.pressed = msg.b != 0;
		return true;
	case kMsgGamepadAxis:
		out->type = TOVRIN_MSG_GAMEPAD_AXIS;
		out->gamepadAxis.axis = static_cast<int32_t>(msg.a);
		out->gamepadAxis.id = static_cast<int32_t>(msg.c);
		// Only the low 16 bits are kept, read as signed. For example, b = 0xFFFF8000 gives -32768.
		out->gamepadAxis.value = static_cast<int16_t>(msg.b & 0xFFFFu);
		return true;
	case kMsgGamepadUnplug:
		out->type = TOVRIN_MSG_GAMEPAD_UNPLUG;
		out->gamepadUnplug.id = static_cast<int32_t>(msg.c);
		return true;
	case kMsgGamepadState: {
		out->type = TOVRIN_MSG_GAMEPAD_STATE;
		// A gamepad state message of the wrong length still decodes as a gamepad state, but with
		// every field zero.
		if (msg.length != kGamepadStateBytes) return true;
		auto &s = out->gamepadState;
		// msg.data sits just past the header, so stepping back by the header size and forward by
		// kBodyOffset reaches the body at byte 16 of the message.
		const uint8_t *p = msg.data - kControlHeaderBytes + kBodyOffset;
		s.id = static_cast<int32_t>(msg.a);
		s.thumbLX = static_cast<int16_t>(vyr::get_be16(p));
		s.thumbLY = static_cast<int16_t>(vyr::get_be16(p + 2));
		s.thumbRX = static_cast<int16_t>(vyr::get_be16(p + 4));
		s.thumbRY = static_cast<int16_t>(vyr::get_be16(p + 6));
		s.buttons = vyr::get_be16(p + 8);
		s.leftTrigger = p[10];
		s.rightTrigger = p[11];
		return true;
	}
	case kMsgRelease:
		out->type = TOVRIN_MSG_RELEASE;
		return true;
	// Non-input types such as the cursor or text messages return false, so the caller can route
	// them elsewhere.
	default:
		return false;
	}
}

// ---------------------------------------------------------------------------------------------
// Text messages

void control_put_text_header(uint8_t *out, uint8_t type, size_t text_length, uint32_t b, uint32_t c)
{
	// The length in a counts the terminating NUL. For example, a 5-character text declares 6,
	// which matches the length + 1 bytes that send_stream_config sends.
	control_put_header(out, type, static_cast<uint32_t>(text_length + 1), b, c);
}

char *control_copy_text(const ControlMessage &msg, uint32_t declared, uint32_t *text_size)
{
	if (text_size) *text_size = 0;
	// The declared bytes must fit after the header within the message. Summing in 64 bits keeps a
	// huge declared value from wrapping past the check.
	if (uint64_t(kControlHeaderBytes) + uint64_t(declared) > uint64_t(msg.length)) return nullptr;
	// One extra byte always NUL-terminates the copy. The caller frees it with VYR_Free, and
	// *text_size reports declared + 1.
	auto *text = static_cast<char *>(VYR_Alloc(uint64_t(declared) + 1, 1));
	memcpy(text, msg.data, declared);
	text[declared] = '\0';
	if (text_size) *text_size = declared + 1;
	return text;
}

// ---------------------------------------------------------------------------------------------
// Host to client notices

int32_t control_host_status(uint32_t a)
{
	// A zero code means the host stopped on its own; any other value passes through as the status.
	return a == 0 ? TOVRIN_WRN_HOST_STOPPED : static_cast<int32_t>(a);
}

void control_put_cursor(uint8_t out[kCursorHeaderBytes], uint32_t stream, const TovrinCursor *cursor)
{
	// The stream index travels in c. The body at offset 16 holds a 32-bit image size and then
	// seven 16-bit fields. The image bytes, when present, follow at kCursorHeaderBytes.
	control_put_header(out, kMsgCursor, 0, 0, stream);
	out[13] = out[14] = out[15] = 0;
	uint8_t *p = out + kBodyOffset;
	vyr::put_be32(p, cursor->imageSize);
	vyr::put_be16(p + 4, cursor->width);
	vyr::put_be16(p + 6, cursor->height);
	vyr::put_be16(p + 8, cursor->x);
	vyr::put_be16(p + 10, cursor->y);
	vyr::put_be16(p + 12, cursor->hotX);
	vyr::put_be16(p + 14, cursor->hotY);
	vyr::put_be16(p + 16, cursor->flags);
}

bool control_decode_cursor(const ControlMessage &msg, ControlCursor *out)
{
	memset(out, 0, sizeof(*out));
	// A wrong type, a message shorter than the fixed cursor header, or a stream index that
	// control_stream_valid rejects all fail.
	if (msg.type != kMsgCursor || msg.length < kCursorHeaderBytes || !control_stream_valid(msg.c))
		return false;
	const uint8_t *p = msg.data - kControlHeaderBytes + kBodyOffset;
	TovrinCursor &c = out->cursor;
	c.imageSize = vyr::get_be32(p);
	c.width = vyr::get_be16(p + 4);
	c.height = vyr::get_be16(p + 6);
	c.x = vyr::get_be16(p + 8);
	c.y = vyr::get_be16(p + 10);
	c.hotX = vyr::get_be16(p + 12);
	c.hotY = vyr::get_be16(p + 14);
	c.flags = vyr::get_be16(p + 16);
	out->stream = msg.c;
	// Without the image flag, image stays null from the memset. With it, the declared image must
	// fit within the message.
	if (c.flags & kCursorFlagImage) {
		if (uint64_t(kCursorHeaderBytes) + uint64_t(c.imageSize) > uint64_t(msg.length)) return false;
		// The image points into the message buffer itself and is not copied, so it is valid only
		// as long as that buffer is.
		out->image = p + (kCursorHeaderBytes - kBodyOffset);
		out->image_size = c.imageSize;
	}
	return true;
}

// The result is allocated and owned by the caller, who frees it with VYR_Free. It is either a
// byte-for-byte copy of the received image or its decoded RGBA pixels.
uint8_t *control_cursor_image(const ControlCursor &cursor, bool pass_through, uint32_t *size)
{
	*size = 0;
	if (!cursor.image || cursor.image_size == 0) return nullptr;
	if (pass_through) {
		auto *copy = static_cast<uint8_t *>(VYR_Alloc(cursor.image_size, 1));
		memcpy(copy, cursor.image, cursor.image_size);
		*size = cursor.image_size;
		return copy;
	}
	// stb_image takes the length as an int, so larger sizes cannot be probed.
	if (cursor.image_size > INT32_MAX) return nullptr;
	// Refuse an oversized picture from its header, before any decoding work.
	int w = 0, h = 0, channels = 0;
	if (!stbi_info_from_memory(cursor.image, static_cast<int>(cursor.image_size), &w, &h, &channels))
		return nullptr;
	// The limit is checked from the header alone, in 64 bits. For example, 256x256 needs 256*256*4
	// = 262144 bytes.
	if (w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) * 4 > kCursorImageMaxBytes) return nullptr;
	uint32_t width = 0, height = 0;
	uint8_t *rgba = VYR_DecompressImage(cursor.image, cursor.image_size, &width, &height);
	if (!rgba) return nullptr;
	// The size is checked again on what the decoder actually produced, since it need not match the
	// dimensions the probe reported.
	uint64_t bytes = uint64_t(width) * uint64_t(height) * 4;
	if (bytes > kCursorImageMaxBytes) {
		VYR_Free(rgba);
		return nullptr;
	}
	*size = static_cast<uint32_t>(bytes);
	return rgba;
}

// ---------------------------------------------------------------------------------------------
// Stream configuration

char *control_stream_config_json(const ControlStreamConfig *config)
{
	// All eight fields are written as integers. The serialized text belongs to the caller, who
	// frees it with VYR_Free as send_stream_config does.
	VYR_JSON *object = VYR_JSONCreateObject();
	const std::pair<const char *, int32_t> fields[] = {
	        {"_version", config->version},
	        {"_max_w", config->max_w},
	        {"_max_h", config->max_h},
	        {"_flags", config->flags},
	        {"resolutionX", config->resolution_x},
	        {"resolutionY", config->resolution_y},
	        {"mediaContainer", config->media_container},
	        {"refreshRate", config->refresh_rate},
	};
	for (const auto &field : fields)
		VYR_JSONObjSetItem(object, field.first, VYR_JSONCreateInt(field.second));
	char *text = VYR_JSONSerialize(object);
	VYR_JSONDestroy(&object);
	return text;
}

bool control_decode_stream_config(const ControlMessage &msg, ControlStreamConfig *out)
{
	memset(out, 0, sizeof(*out));
	char *text = nullptr;
	// a is the declared text length. A value above kStreamConfigMaxText, or text that does not fit
	// in the message, leaves text null, so an empty string is parsed and the decode fails.
	if (msg.a <= kStreamConfigMaxText) text = control_copy_text(msg, msg.a, nullptr);
	VYR_JSON *root = VYR_JSONParse(text ? text : "");
	VYR_Free(text);
	// Item look-ups fail on anything but an object.
	bool ok = VYR_JSONGetInt(VYR_JSONObjGetItem(root, "_version"), &out->version) &&
	          VYR_JSONGetInt(VYR_JSONObjGetItem(root, "_max_w"), &out->max_w) &&
	          VYR_JSONGetInt(VYR_JSONObjGetItem(root, "_max_h"), &out->max_h) &&
	          VYR_JSONGetInt(VYR_JSONObjGetItem(root, "_flags"), &out->flags);
	// Only the four underscore keys are required; the resolution, container and refresh rate are
	// read if present.
	if (ok) {
		VYR_JSONGetInt(VYR_JSONObjGetItem(root, "resolutionX"), &out->resolution_x);
		VYR_JSONGetInt(VYR_JSONObjGetItem(root, "resolutionY"), &out->resolution_y);
		VYR_JSONGetInt(VYR_JSONObjGetItem(root, "mediaContainer"), &out->media_container);
		VYR_JSONGetInt(VYR_JSONObjGetItem(root, "refreshRate"), &out->refresh_rate);
	} else {
		// On failure the output is zeroed again, so no partly read field survives.
		memset(out, 0, sizeof(*out));
	}
	VYR_JSONDestroy(&root);
	return ok;
}

// ---------------------------------------------------------------------------------------------
// Guest list

char *control_guest_list_json(const TovrinGuest *guests, uint32_t count)
{
	// Each guest is always written in version 2 form, with one metrics object for every entry of
	// g.metrics.
	VYR_JSON *array = VYR_JSONCreateArray();
	for (uint32_t i = 0; i < count; i++) {
		const TovrinGuest &g = guests[i];
		VYR_JSON *object = VYR_JSONCreateObject();
		// The buffers are one byte larger and zero-filled, so the strings end in NUL even when
		// name or externalID fills its whole array.
		char name[sizeof(g.name) + 1] = {};
		char external[sizeof(g.externalID) + 1] = {};
		memcpy(name, g.name, sizeof(g.name));
		memcpy(external, g.externalID, sizeof(g.externalID));
		VYR_JSONObjSetItem(object, "_version", VYR_JSONCreateInt(2));
		// ids go through json_u32 so values above INT32_MAX keep their full unsigned value.
		VYR_JSONObjSetItem(object, "id", json_u32(g.id));
		VYR_JSONObjSetItem(object, "userID", json_u32(g.userID));
		VYR_JSONObjSetItem(object, "name", VYR_JSONCreateString(name));
		VYR_JSONObjSetItem(object, "externalID", VYR_JSONCreateString(external));
		VYR_JSONObjSetItem(object, "owner", VYR_JSONCreateBool(g.owner));
		VYR_JSON *perms = VYR_JSONCreateObject();
		VYR_JSONObjSetItem(perms, "gamepad", VYR_JSONCreateBool(g.perms.gamepad));
		VYR_JSONObjSetItem(perms, "keyboard", VYR_JSONCreateBool(g.perms.keyboard));
		VYR_JSONObjSetItem(perms, "mouse", VYR_JSONCreateBool(g.perms.mouse));
		VYR_JSONObjSetItem(object, "perms", perms);
		VYR_JSON *metrics = VYR_JSONCreateArray();
		for (const TovrinMetrics &m : g.metrics)
			VYR_JSONArrayAppendItem(metrics, metrics_json(m));
		VYR_JSONObjSetItem(object, "metrics", metrics);
		VYR_JSONArrayAppendItem(array, object);
	}
	char *text = VYR_JSONSerialize(array);
	VYR_JSONDestroy(&array);
	return text;
}

uint32_t control_parse_guest_list(const char *json, TovrinGuest **guests)
{
	*guests = nullptr;
	// A null text, a parse failure, a non-array root and an empty array all end in the count <= 0
	// path, which returns 0 with *guests null.
	VYR_JSON *root = json ? VYR_JSONParse(json) : nullptr;
	int32_t count = is_array(root) ? VYR_JSONLength(root) : 0;
	if (count <= 0) {
		VYR_JSONDestroy(&root);
		return 0;
	}
	// On success the caller owns this array of count guests and frees it with VYR_Free.
	auto *list = static_cast<TovrinGuest *>(VYR_Alloc(static_cast<size_t>(count), sizeof(TovrinGuest)));
	for (int32_t i = 0; i < count; i++) {
		// A single malformed guest discards the whole list, so the result is either every guest or
		// none.
		if (!guest_parse(VYR_JSONArrayGetItem(root, i), &list[i])) {
			VYR_Free(list);
			VYR_JSONDestroy(&root);
			return 0;
		}
	}
	VYR_JSONDestroy(&root);
	*guests = list;
	return static_cast<uint32_t>(count);
}

// ---------------------------------------------------------------------------------------------
// Host video configuration

void control_default_host_video(TovrinHostVideoConfig *video)
{
	// The defaults are output "none", a maximum bitrate of 10, 60 fps, and zero for everything
	// else.
	memset(video, 0, sizeof(*video));
	snprintf(video->output, sizeof(video->output), "none");
	video->encoderMaxBitrate = 10;
	video->encoderFPS = 60;
}

void control_parse_host_video(const char *json, TovrinHostVideoConfig video[kControlStreams])
{
	// Every stream is defaulted first, so streams and keys that the JSON omits keep these values.
	for (uint32_t i = 0; i < kControlStreams; i++)
		control_default_host_video(&video[i]);
	VYR_JSON *root = json ? VYR_JSONParse(json) : nullptr;
	const VYR_JSON *list = VYR_JSONObjGetItem(root, "video");
	if (is_array(list)) {
		int32_t count = VYR_JSONLength(list);
		for (int32_t i = 0; i < count && i < static_cast<int32_t>(kControlStreams); i++) {
			const VYR_JSON *entry = VYR_JSONArrayGetItem(list, i);
			TovrinHostVideoConfig &v = video[i];
			// The output is read into a zeroed temporary, so only a successful read replaces the
			// default "none".
			char output[sizeof(v.output)] = {};
			if (VYR_JSONGetString(VYR_JSONObjGetItem(entry, "output"), output, sizeof(output)))
				memcpy(v.output, output, sizeof(output));
			VYR_JSONGetInt(VYR_JSONObjGetItem(entry, "encoderMaxBitrate"), &v.encoderMaxBitrate);
			VYR_JSONGetInt(VYR_JSONObjGetItem(entry, "encoderFPS"), &v.encoderFPS);
			VYR_JSONGetInt(VYR_JSONObjGetItem(entry, "resolutionX"), &v.resolutionX);
			VYR_JSONGetInt(VYR_JSONObjGetItem(entry, "resolutionY"), &v.resolutionY);
			// fullFPS is a JSON boolean, like the guest flags.
			get_flag(entry, "fullFPS", &v.fullFPS);
		}
	}
	VYR_JSONDestroy(&root);
}

} // namespace tovrin
