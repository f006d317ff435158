// test-labels: unit
#include "control.h"

#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <tovrin.h>
#include <vector>
#include <vyr/bytes.h>
#include <vyr/crypto.h>
#include <vyr/memory.h>

using namespace tovrin;

namespace
{

// Parses a whole byte vector as one control message. A failed parse is recorded as a test failure,
// but the zero-initialised message is still returned, so callers keep running on zeros.
ControlMessage parsed(const std::vector<uint8_t> &bytes)
{
	ControlMessage msg{};
	EXPECT_TRUE(control_parse(bytes.data(), bytes.size(), &msg));
	return msg;
}

std::vector<uint8_t> encoded(const TovrinMessage &msg)
{
	// The buffer is sized for the longest input message. The encoder's return value is the only
	// length used, so a return of 0 gives an empty vector, which
	// TypesOutsideOneToNineEncodeNothing depends on.
	uint8_t out[kControlInputMaxBytes] = {};
	uint32_t length = control_encode_input(&msg, out);
	return std::vector<uint8_t>(out, out + length);
}

std::vector<uint8_t> header(uint8_t type, uint32_t a, uint32_t b, uint32_t c)
{
	// Builds a header with no body and any declared a, b and c. This lets tests forge lengths that
	// the message does not actually contain.
	std::vector<uint8_t> bytes(kControlHeaderBytes);
	control_put_header(bytes.data(), type, a, b, c);
	return bytes;
}

TovrinMessage make(int32_t type)
{
	// Zeroing the whole struct makes padding and unused union members zero. The memcmp against
	// make() in the gamepad-state test relies on this.
	TovrinMessage msg;
	memset(&msg, 0, sizeof(msg));
	msg.type = type;
	return msg;
}

std::string free_text(char *text)
{
	// A null result becomes the empty string, so copied and refused texts can be compared the same
	// way. The buffer is freed either way.
	std::string copy = text ? text : "";
	VYR_Free(text);
	return copy;
}

} // namespace

TEST(ControlHeader, ShortMessagesAreIgnored)
{
	uint8_t bytes[kControlHeaderBytes] = {};
	ControlMessage msg{};
	// Every length from 0 up to one byte short of a header is refused.
	for (size_t length = 0; length < kControlHeaderBytes; length++)
		EXPECT_FALSE(control_parse(bytes, length, &msg)) << length;
	// A null buffer is refused even when the claimed length is long enough.
	EXPECT_FALSE(control_parse(nullptr, 20, &msg));
	ASSERT_TRUE(control_parse(bytes, kControlHeaderBytes, &msg));
	// A bare header is a complete message, and its recorded length is just the header size.
	EXPECT_EQ(msg.length, kControlHeaderBytes);
}

TEST(ControlInput, KeyboardKeyFourPressedIsTheDocumentedBytes)
{
	TovrinMessage msg = make(TOVRIN_MSG_KEYBOARD);
	msg.keyboard.code = 4;
	msg.keyboard.pressed = true;
	// Thirteen bytes with no body: a bare header. The bytes are spelled out so that any change to
	// field order or byte order fails here.
	const std::vector<uint8_t> expected = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 0};
	EXPECT_EQ(encoded(msg), expected);
}

// Shows, for each input type, how the message's fields land in the header's a, b and c. Negative
// values appear as their 32-bit two's complement, so wheel -2 becomes 0xFFFFFFFE and axis -32768
// becomes 0xFFFF8000.
TEST(ControlInput, WireFieldsOfEveryType)
{
	struct Case {
		TovrinMessage msg;
		uint8_t type;
		uint32_t a, b, c;
	};
	std::vector<Case> cases;
	TovrinMessage m = make(TOVRIN_MSG_MOUSE_BUTTON);
	m.mouseButton = {3, true};
	cases.push_back({m, kMsgMouseButton, 3, 1, 0});
	m = make(TOVRIN_MSG_MOUSE_WHEEL);
	m.mouseWheel = {-2, 5};
	cases.push_back({m, kMsgMouseWheel, 0xFFFFFFFEu, 5, 0});
	m = make(TOVRIN_MSG_MOUSE_MOTION);
	m.mouseMotion = {100, 200, false, 0};
	cases.push_back({m, kMsgMouseMotion, 0, 100, 200});
	m.mouseMotion = {-3, 7, true, 0};
	// Relative motion on stream 0 sets a to 1 and keeps the plain message type; absolute motion
	// uses 0.
	cases.push_back({m, kMsgMouseMotion, 1, 0xFFFFFFFDu, 7});
	m.mouseMotion = {100, 200, false, 1};
	// On stream 1, x and y are packed into b with x in the low 16 bits and y in the high 16: 100 +
	// 200 * 65536. Here a is 2, and relative motion makes it 3.
	cases.push_back({m, kMsgMouseMotionStream, 2, 100u + 200u * 65536u, 0});
	m.mouseMotion = {-1, -2, true, 9}; // 9 mod 8 = 1
	// -1 and -2 pack as 0xFFFF low and 0xFFFE high, giving 0xFFFEFFFF.
	cases.push_back({m, kMsgMouseMotionStream, 3, 0xFFFEFFFFu, 0});
	m = make(TOVRIN_MSG_GAMEPAD_BUTTON);
	m.gamepadButton = {6, 2, true};
	cases.push_back({m, kMsgGamepadButton, 6, 1, 2});
	m = make(TOVRIN_MSG_GAMEPAD_AXIS);
	m.gamepadAxis = {1, 3, -32768};
	cases.push_back({m, kMsgGamepadAxis, 1, 0xFFFF8000u, 3});
	m = make(TOVRIN_MSG_GAMEPAD_UNPLUG);
	m.gamepadUnplug = {4};
	cases.push_back({m, kMsgGamepadUnplug, 0, 0, 4});
	m = make(TOVRIN_MSG_RELEASE);
	cases.push_back({m, kMsgRelease, 0, 0, 0});
	for (const Case &c : cases) {
		std::vector<uint8_t> bytes = encoded(c.msg);
		// Every type here is a bare header; only the gamepad state carries a body.
		ASSERT_EQ(bytes.size(), kControlHeaderBytes) << c.msg.type;
		ControlMessage wire = parsed(bytes);
		EXPECT_EQ(wire.type, c.type) << c.msg.type;
		EXPECT_EQ(wire.a, c.a) << c.msg.type;
		EXPECT_EQ(wire.b, c.b) << c.msg.type;
		EXPECT_EQ(wire.c, c.c) << c.msg.type;
	}
}

TEST(ControlInput, TypesOutsideOneToNineEncodeNothing)
{
	// Type 0 and types above nine, including negatives, make the encoder return length 0.
	for (int32_t type : {0, 10, -1, 1000}) {
		TovrinMessage msg = make(type);
		EXPECT_TRUE(encoded(msg).empty()) << type;
	}
}

// Checks encode, then parse, then host decode, then re-encode, for each input type. Gamepad state
// is the only case with a body, so it also checks the body's layout both ways.
TEST(ControlInput, HostDecodesWhatTheClientEncodes)
{
	std::vector<TovrinMessage> cases;
	TovrinMessage m = make(TOVRIN_MSG_KEYBOARD);
	m.keyboard = {44, 0x3, true};
	cases.push_back(m);
	m = make(TOVRIN_MSG_MOUSE_BUTTON);
	m.mouseButton = {1, false};
	cases.push_back(m);
	m = make(TOVRIN_MSG_MOUSE_WHEEL);
	m.mouseWheel = {-120, 120};
	cases.push_back(m);
	m = make(TOVRIN_MSG_MOUSE_MOTION);
	m.mouseMotion = {1919, 1079, false, 0};
	cases.push_back(m);
	m.mouseMotion = {-40, 25, true, 0};
	cases.push_back(m);
	m = make(TOVRIN_MSG_GAMEPAD_BUTTON);
	m.gamepadButton = {11, 3, true};
	cases.push_back(m);
	m = make(TOVRIN_MSG_GAMEPAD_AXIS);
	m.gamepadAxis = {2, 1, -12345};
	cases.push_back(m);
	m = make(TOVRIN_MSG_GAMEPAD_UNPLUG);
	m.gamepadUnplug = {2};
	cases.push_back(m);
	m = make(TOVRIN_MSG_GAMEPAD_STATE);
	m.gamepadState = {1, -32768, 32767, -1, 5, 0xF00F, 255, 17};
	cases.push_back(m);
	m = make(TOVRIN_MSG_RELEASE);
	cases.push_back(m);
	for (const TovrinMessage &sent : cases) {
		TovrinMessage got;
		ASSERT_TRUE(control_decode_input(parsed(encoded(sent)), &got)) << sent.type;
		// Member assignment leaves padding undefined: compare what the members say, on the wire.
		EXPECT_EQ(got.type, sent.type);
		EXPECT_EQ(encoded(got), encoded(sent)) << sent.type;
	}
}

// When decoding stream motion, the host reads the 16-bit halves of b as signed only for relative
// motion. So -5 comes back as -5, while an absolute 65535 stays 65535 and is not read as -1.
TEST(ControlInput, StreamMotionIsSignExtendedOnlyWhenRelative)
{
	struct Case {
		int32_t x, y;
		bool relative;
		int32_t want_x, want_y;
	} cases[] = {
	        {-5, -300, true, -5, -300},
	        {32767, -32768, true, 32767, -32768},
	        {40000, 50000, false, 40000, 50000},
	        {0, 65535, false, 0, 65535},
	};
	for (const Case &c : cases) {
		TovrinMessage sent = make(TOVRIN_MSG_MOUSE_MOTION);
		sent.mouseMotion = {c.x, c.y, c.relative, 1};
		TovrinMessage got;
		ASSERT_TRUE(control_decode_input(parsed(encoded(sent)), &got));
		EXPECT_EQ(got.mouseMotion.x, c.want_x);
		EXPECT_EQ(got.mouseMotion.y, c.want_y);
		EXPECT_EQ(got.mouseMotion.relative, c.relative);
		EXPECT_EQ(got.mouseMotion.stream, 0); // the host does not fill it
	}
}

// A gamepad state is 13 header bytes plus a 15-byte body. The body's first three bytes are zero,
// and the sent values 1 through 5 follow as big-endian 16-bit fields from offset 16. For example,
// offset 24 holds the fifth value, 5.
TEST(ControlInput, GamepadStateIsTwentyEightBytesAndOtherLengthsGiveZeros)
{
	TovrinMessage sent = make(TOVRIN_MSG_GAMEPAD_STATE);
	sent.gamepadState = {7, 1, 2, 3, 4, 5, 6, 7};
	std::vector<uint8_t> bytes = encoded(sent);
	ASSERT_EQ(bytes.size(), 28u);
	EXPECT_EQ(bytes[13] | bytes[14] | bytes[15], 0);
	EXPECT_EQ(vyr::get_be16(&bytes[16]), 1);
	EXPECT_EQ(vyr::get_be16(&bytes[24]), 5);
	// The lengths 13, 27 and 29 are still accepted, but the result is a gamepad-state message with
	// every field zero. The memcmp against make() checks this.
	for (size_t length : {size_t(13), size_t(27), size_t(29)}) {
		std::vector<uint8_t> other = bytes;
		other.resize(length, 0xAA);
		TovrinMessage got;
		ASSERT_TRUE(control_decode_input(parsed(other), &got));
		TovrinMessage zero = make(TOVRIN_MSG_GAMEPAD_STATE);
		EXPECT_EQ(memcmp(&got, &zero, sizeof(got)), 0) << length;
	}
}

TEST(ControlInput, NonInputTypesAreNotInput)
{
	// These types are refused even with nonzero a, b and c in the header, so a control message is
	// never misread as input.
	for (uint8_t type : {7, 8, 9, 10, 11, 13, 17, 19, 21, 22, 25, 27, 255}) {
		TovrinMessage got;
		EXPECT_FALSE(control_decode_input(parsed(header(type, 1, 2, 3)), &got)) << int(type);
	}
}

TEST(ControlText, UserDataOfFiveCharactersIsNineteenBytes)
{
	const char *text = "hello";
	uint8_t head[kControlHeaderBytes];
	// The text header is given strlen 5, but the parse reads a as 6, so the declared length counts
	// the terminating NUL. That gives 13 + 6 = 19 bytes in all, and b carries the third argument,
	// 77.
	control_put_text_header(head, kMsgUserData, strlen(text), 77, 0);
	std::vector<uint8_t> bytes(head, head + sizeof(head));
	bytes.insert(bytes.end(), text, text + strlen(text) + 1);
	ASSERT_EQ(bytes.size(), 19u);
	ControlMessage msg = parsed(bytes);
	EXPECT_EQ(msg.type, kMsgUserData);
	EXPECT_EQ(msg.a, 6u);
	EXPECT_EQ(msg.b, 77u);
	uint32_t size = 0;
	EXPECT_EQ(free_text(control_copy_text(msg, msg.a, &size)), "hello");
	EXPECT_EQ(size, 7u); // the declared bytes and one more NUL
}

TEST(ControlText, DeclaredLengthsAreCheckedAgainstTheMessage)
{
	struct Case {
		uint32_t declared;
		std::string body;
		bool copied;
		std::string text;
	} cases[] = {
	        {3, "abc", true, "abc"},         // no NUL on the wire: one is added
	        {4, "abc", false, ""},           // one byte beyond the message
	        {0xFFFFFFFFu, "abc", false, ""}, // 13 + L wraps in 32 bits
	        {0xFFFFFFF3u, "abc", false, ""}, // exactly 2^32 in 32 bits
	        {0, "", true, ""},
	        {2, "abcdef", true, "ab"},
	        {6, std::string("a\0bcde", 6), true, "a"},
	};
	// A copy is made only when the header plus the declared length fits in the message, and that
	// sum is checked without 32-bit wrap. 0xFFFFFFF3 + 13 would wrap to 0.
	for (const Case &c : cases) {
		std::vector<uint8_t> bytes = header(kMsgUserData, c.declared, 1, 0);
		bytes.insert(bytes.end(), c.body.begin(), c.body.end());
		ControlMessage msg = parsed(bytes);
		// Starting at 99 shows that a refused copy writes 0 to size rather than leaving it alone.
		uint32_t size = 99;
		char *text = control_copy_text(msg, msg.a, &size);
		EXPECT_EQ(text != nullptr, c.copied) << c.declared;
		if (text) {
			// The returned buffer always ends with a NUL at the declared length, whether or not
			// the body had one. An embedded NUL still cuts the text short (as in "a"), while size
			// stays declared + 1.
			EXPECT_EQ(text[c.declared], '\0');
			EXPECT_EQ(size, c.declared + 1);
		} else {
			EXPECT_EQ(size, 0u);
		}
		EXPECT_EQ(free_text(text), c.text) << c.declared;
	}
}

TEST(ControlNotice, HostStatusZeroMeansTheHostStopped)
{
	struct Case {
		uint32_t a;
		int32_t status;
	} cases[] = {
	        {0, TOVRIN_WRN_HOST_STOPPED},
	        {4, 4},
	        {5, 5},
	        {11, 11},
	        {static_cast<uint32_t>(-13015), -13015},
	};
	// a == 0 becomes the host-stopped warning. Any other a is reinterpreted as a signed 32-bit
	// status, so the unsigned form of -13015 comes back as -13015.
	for (const Case &c : cases)
		EXPECT_EQ(control_host_status(c.a), c.status) << c.a;
}

namespace
{

std::vector<uint8_t> cursor_message(uint32_t stream, const TovrinCursor &cursor,
                                    const std::vector<uint8_t> &image)
{
	// A cursor message is a fixed cursor header followed by the image bytes exactly as given, so
	// image lengths can disagree with the header's imageSize.
	std::vector<uint8_t> bytes(kCursorHeaderBytes);
	control_put_cursor(bytes.data(), stream, &cursor);
	bytes.insert(bytes.end(), image.begin(), image.end());
	return bytes;
}

std::vector<uint8_t> png(uint32_t width, uint32_t height)
{
	std::vector<uint8_t> rgba(size_t(width) * height * 4);
	// Each RGBA byte is i * 7 mod 256, so a decoded pixel can be checked by its index; byte 5
	// should be 35.
	for (size_t i = 0; i < rgba.size(); i++)
		rgba[i] = static_cast<uint8_t>(i * 7);
	size_t size = 0;
	uint8_t *data = VYR_CompressImage(VYR_IMAGE_PNG, rgba.data(), width, height, &size);
	// The compressed image is copied out and the library buffer is freed, so callers own only the
	// vector.
	std::vector<uint8_t> out(data, data + size);
	VYR_Free(data);
	return out;
}

} // namespace

TEST(ControlCursor, RoundTripWithImage)
{
	std::vector<uint8_t> image = png(16, 8);
	TovrinCursor cursor{static_cast<uint32_t>(image.size()), 16, 8, 300, 400, 2, 3, 0x0102};
	std::vector<uint8_t> bytes = cursor_message(1, cursor, image);
	ControlCursor got;
	ASSERT_TRUE(control_decode_cursor(parsed(bytes), &got));
	const TovrinCursor &c = got.cursor;
	EXPECT_EQ(std::vector<uint32_t>({c.imageSize, c.width, c.height, c.x, c.y, c.hotX, c.hotY, c.flags}),
	          std::vector<uint32_t>({cursor.imageSize, cursor.width, cursor.height, cursor.x, cursor.y,
	                                 cursor.hotX, cursor.hotY, cursor.flags}));
	EXPECT_EQ(got.stream, 1u);
	ASSERT_EQ(got.image_size, image.size());
	EXPECT_EQ(memcmp(got.image, image.data(), image.size()), 0);

	uint32_t size = 0;
	// false asks for the image decoded to RGBA: 16 * 8 * 4 = 512 bytes, with the i * 7 pattern
	// intact. true returns the stored bytes unchanged. The caller frees both results.
	uint8_t *rgba = control_cursor_image(got, false, &size);
	ASSERT_NE(rgba, nullptr);
	EXPECT_EQ(size, 16u * 8u * 4u);
	EXPECT_EQ(rgba[5], static_cast<uint8_t>(5 * 7));
	VYR_Free(rgba);

	uint8_t *raw = control_cursor_image(got, true, &size);
	ASSERT_NE(raw, nullptr);
	EXPECT_EQ(size, image.size());
	EXPECT_EQ(memcmp(raw, image.data(), size), 0);
	VYR_Free(raw);
}

TEST(ControlCursor, HostileMessagesAreIgnored)
{
	// Only the cursor with kCursorFlagImage and a nonzero imageSize expects image bytes after the
	// header.
	TovrinCursor plain{0, 16, 16, 1, 1, 0, 0, 0};
	TovrinCursor announced{100, 16, 16, 1, 1, 0, 0, kCursorFlagImage};
	TovrinCursor huge{0xFFFFFFFFu, 16, 16, 1, 1, 0, 0, kCursorFlagImage};
	struct Case {
		const char *name;
		std::vector<uint8_t> bytes;
		bool accepted;
	} cases[] = {
	        {"34 bytes", cursor_message(0, plain, {}), true},
	        {"33 bytes",
	         [&] {
		         auto b = cursor_message(0, plain, {});
		         b.pop_back();
		         return b;
	         }(),
	         false},
	        {"stream 2", cursor_message(2, plain, {}), false},
	        {"stream 0xFFFFFFFF", cursor_message(0xFFFFFFFFu, plain, {}), false},
	        {"image shorter than announced", cursor_message(0, announced, std::vector<uint8_t>(99)),
	         false},
	        {"image as announced", cursor_message(0, announced, std::vector<uint8_t>(100)), true},
	        {"size that wraps", cursor_message(0, huge, std::vector<uint8_t>(10)), false},
	};
	for (const Case &c : cases) {
		ControlCursor got;
		ControlMessage msg{};
		// Every case parses as a control message; the acceptance check happens only in
		// control_decode_cursor.
		ASSERT_TRUE(control_parse(c.bytes.data(), c.bytes.size(), &msg)) << c.name;
		EXPECT_EQ(control_decode_cursor(msg, &got), c.accepted) << c.name;
	}
}

TEST(ControlCursor, ImagesThatCannotBeStoredAreDropped)
{
	struct Case {
		const char *name;
		std::vector<uint8_t> image;
		bool kept;
	} cases[] = {
	        {"512 x 512 RGBA is exactly 1 MiB", png(512, 512), true},
	        {"513 x 512 is too large", png(513, 512), false},
	        {"not a picture", std::vector<uint8_t>(64, 0x5A), false},
	        {"truncated picture",
	         [] {
		         auto p = png(8, 8);
		         p.resize(20);
		         return p;
	         }(),
	         false},
	};
	for (const Case &c : cases) {
		// The header claims a 1 x 1 cursor, so the size limit is judged by the picture itself. 512
		// * 512 * 4 is 1,048,576 bytes and is kept, while 513 * 512 * 4 is 1,050,624 and is
		// refused.
		TovrinCursor cursor{
		        static_cast<uint32_t>(c.image.size()), 1, 1, 0, 0, 0, 0, kCursorFlagImage};
		std::vector<uint8_t> bytes = cursor_message(0, cursor, c.image);
		ControlCursor got;
		ASSERT_TRUE(control_decode_cursor(parsed(bytes), &got)) << c.name;
		// Starting at 7 shows that a dropped image reports size 0.
		uint32_t size = 7;
		uint8_t *rgba = control_cursor_image(got, false, &size);
		EXPECT_EQ(rgba != nullptr, c.kept) << c.name;
		EXPECT_EQ(size != 0, c.kept) << c.name;
		VYR_Free(rgba);
	}
}

TEST(ControlStreamConfig, TextHasTheFieldsInOrderAndRoundTrips)
{
	ControlStreamConfig config{1, 0, 0, 2, 1280, 720, 2, 60};
	char *json = control_stream_config_json(&config);
	ASSERT_NE(json, nullptr);
	// The keys must appear in exactly this order, and the text is sent with its NUL included in
	// the declared length.
	EXPECT_STREQ(json, "{\"_version\":1,\"_max_w\":0,\"_max_h\":0,\"_flags\":2,\"resolutionX\":1280,"
	                   "\"resolutionY\":720,\"mediaContainer\":2,\"refreshRate\":60}");
	uint8_t head[kControlHeaderBytes];
	control_put_text_header(head, kMsgStreamConfig, strlen(json), 0, 0);
	std::vector<uint8_t> bytes(head, head + sizeof(head));
	bytes.insert(bytes.end(), json, json + strlen(json) + 1);
	VYR_Free(json);
	ControlStreamConfig got;
	ASSERT_TRUE(control_decode_stream_config(parsed(bytes), &got));
	// Every field, from _version through refreshRate, survives the trip.
	EXPECT_EQ(memcmp(&got, &config, sizeof(got)), 0);
}

TEST(ControlStreamConfig, HostileOrIncompleteTextsAreIgnored)
{
	auto message = [](const std::string &text, uint32_t declared) {
		std::vector<uint8_t> bytes = header(kMsgStreamConfig, declared, 0, 0);
		bytes.insert(bytes.end(), text.begin(), text.end());
		return bytes;
	};
	// Only the four underscore keys are required here; any other key that is absent decodes as 0.
	const std::string good = "{\"_version\":1,\"_max_w\":0,\"_max_h\":0,\"_flags\":0}";
	// 5200 spaces push the text past the 5120-byte limit, even though it is still valid JSON.
	std::string padded = good + std::string(5200, ' ');
	struct Case {
		const char *name;
		std::vector<uint8_t> bytes;
		bool accepted;
	} cases[] = {
	        {"minimal", message(good, static_cast<uint32_t>(good.size())), true},
	        {"declared beyond the message", message(good, static_cast<uint32_t>(good.size() + 1)), false},
	        {"declared length that wraps", message(good, 0xFFFFFFFFu), false},
	        {"text over 5120 bytes", message(padded, static_cast<uint32_t>(padded.size())), false},
	        {"without _flags", message("{\"_version\":1,\"_max_w\":0,\"_max_h\":0}", 36), false},
	        {"_flags not an integer",
	         message("{\"_version\":1,\"_max_w\":0,\"_max_h\":0,\"_flags\":\"0\"}", 50), false},
	        {"an array", message("[1,2]", 5), false},
	        {"not JSON", message("{{{", 3), false},
	};
	for (const Case &c : cases) {
		ControlStreamConfig got;
		EXPECT_EQ(control_decode_stream_config(parsed(c.bytes), &got), c.accepted) << c.name;
		if (c.accepted) {
			EXPECT_EQ(got.resolution_x, 0); // absent keys read 0
			EXPECT_EQ(got.media_container, 0);
		}
	}
}

namespace
{

TovrinGuest guest(uint32_t id, const char *name)
{
	// Zeroing the struct first lets whole-struct memcmp work after a JSON round trip. The floats
	// (1.5, 2.25, 12.5, ...) are exact in binary, so they come back bit for bit.
	TovrinGuest g;
	memset(&g, 0, sizeof(g));
	g.id = id;
	g.userID = id * 10;
	snprintf(g.name, sizeof(g.name), "%s", name);
	snprintf(g.externalID, sizeof(g.externalID), "ext-%u", id);
	// Only guest 1 is the owner; each guest's userID is ten times its id.
	g.owner = id == 1;
	g.perms = {1, 0, 1, 0};
	g.metrics[0] = {10, 2, 1, 0, 1.5f, 2.25f, 30.0f, 12.5f};
	g.metrics[1] = {20, 4, 2, 0, 0.5f, 0.25f, 3.0f, 1.5f};
	return g;
}

} // namespace

TEST(ControlGuestList, RoundTripKeepsEveryCarriedField)
{
	const TovrinGuest sent[] = {guest(1, "owner"), guest(77, "second guest")};
	char *json = control_guest_list_json(sent, 2);
	TovrinGuest *got = nullptr;
	ASSERT_EQ(control_parse_guest_list(json, &got), 2u);
	VYR_Free(json);
	for (int i = 0; i < 2; i++)
		EXPECT_EQ(memcmp(&got[i], &sent[i], sizeof(TovrinGuest)), 0) << i;
	VYR_Free(got);

	// An empty list writes "[]". Parsing it returns 0 and sets the output to null instead of an
	// empty allocation.
	json = control_guest_list_json(nullptr, 0);
	EXPECT_STREQ(json, "[]");
	EXPECT_EQ(control_parse_guest_list(json, &got), 0u);
	EXPECT_EQ(got, nullptr);
	VYR_Free(json);
}

// Ids and counters are unsigned: the top of their range is written as the number itself and comes
// back whole (a signed write once put 4000000000 on the wire as -294967296).
TEST(ControlGuestList, UnsignedIdsAndCountersAboveTheSignedRangeRoundTrip)
{
	const struct {
		uint32_t id, user, packets;
		const char *user_text;
	} cases[] = {{1, 4000000000u, 3000000000u, "\"userID\":4000000000,"},
	             {UINT32_MAX, UINT32_MAX, UINT32_MAX, "\"userID\":4294967295,"},
	             {2147483648u, 2147483648u, 0, "\"userID\":2147483648,"},
	             {0, 0, 2147483647u, "\"userID\":0,"}};
	for (const auto &c : cases) {
		TovrinGuest g = guest(7, "big");
		g.id = c.id;
		g.userID = c.user;
		g.metrics[1].packetsSent = c.packets;
		char *json = control_guest_list_json(&g, 1);
		const std::string text = json;
		VYR_Free(json);
		EXPECT_NE(text.find(c.user_text), std::string::npos) << text;
		// No field may be written as a negative number.
		EXPECT_EQ(text.find(":-"), std::string::npos) << text;
		TovrinGuest *got = nullptr;
		ASSERT_EQ(control_parse_guest_list(text.c_str(), &got), 1u) << text;
		EXPECT_EQ(got->id, c.id);
		EXPECT_EQ(got->userID, c.user);
		EXPECT_EQ(got->metrics[1].packetsSent, c.packets);
		EXPECT_EQ(memcmp(got, &g, sizeof g), 0) << text;
		VYR_Free(got);
	}
	// The signed form an older writer sent still names the same user; past the top clamps.
	const std::string older =
	        "[{\"_version\":2,\"id\":5,\"userID\":-294967296,\"name\":\"n\",\"externalID\":\"e\","
	        "\"owner\":true,\"perms\":{\"gamepad\":false,\"keyboard\":true,\"mouse\":false},"
	        "\"metrics\":[{\"packetsSent\":5000000000,\"fastRTs\":2,\"slowRTs\":3,\"encodeLatency\":4,"
	        "\"decodeLatency\":5,\"networkLatency\":6,\"bitrate\":7}]}]";
	TovrinGuest *got = nullptr;
	ASSERT_EQ(control_parse_guest_list(older.c_str(), &got), 1u);
	// -294967296 + 2^32 = 4000000000, so the signed reading maps back to the unsigned id.
	// packetsSent 5000000000 does not fit in 32 bits and is clamped to UINT32_MAX.
	EXPECT_EQ(got->userID, 4000000000u);
	EXPECT_EQ(got->metrics[0].packetsSent, UINT32_MAX);
	VYR_Free(got);
}

TEST(ControlGuestList, VersionOneCarriesOneMetricsObjectAndTextsAreCut)
{
	std::string name(40, 'n');
	std::string external(80, 'e');
	// Version 1 carries metrics as a single object rather than an array. It fills only metrics[0],
	// and metrics[1] stays zero.
	std::string json =
	        "[{\"_version\":1,\"id\":5,\"userID\":6,\"name\":\"" + name + "\",\"externalID\":\"" +
	        external +
	        "\",\"owner\":true,\"perms\":{\"gamepad\":false,\"keyboard\":true,\"mouse\":false},"
	        "\"metrics\":{\"packetsSent\":1,\"fastRTs\":2,\"slowRTs\":3,\"encodeLatency\":4,"
	        "\"decodeLatency\":5,\"networkLatency\":6,\"bitrate\":7}}]";
	TovrinGuest *got = nullptr;
	ASSERT_EQ(control_parse_guest_list(json.c_str(), &got), 1u);
	EXPECT_EQ(got->id, 5u);
	EXPECT_EQ(got->userID, 6u);
	// Texts are cut to fit their buffers with a NUL: 31 characters of name and 63 of externalID.
	EXPECT_EQ(std::string(got->name), name.substr(0, 31));
	EXPECT_EQ(std::string(got->externalID), external.substr(0, 63));
	EXPECT_EQ(got->owner, 1);
	EXPECT_EQ(got->perms.keyboard, 1);
	EXPECT_EQ(got->perms.gamepad, 0);
	EXPECT_EQ(got->metrics[0].slowRTs, 3u);
	EXPECT_FLOAT_EQ(got->metrics[0].bitrate, 7.0f);
	EXPECT_EQ(got->metrics[1].packetsSent, 0u);
	VYR_Free(got);
}

TEST(ControlGuestList, NumbersBeyondFloatReadAsZeroAndWriteBack)
{
	TovrinGuest g = guest(3, "c");
	g.metrics[1].bitrate = std::numeric_limits<float>::infinity();
	char *json = control_guest_list_json(&g, 1);
	std::string text = json;
	VYR_Free(json);
	// An infinite bitrate is written as something other than null, so the text stays parseable.
	EXPECT_EQ(text.find("null"), std::string::npos) << text;
	// 14 characters is the length of "bitrate":12.5, metrics[0]'s value from guest(). 1e300 is
	// valid JSON but beyond float range, so it reads as 0.
	text.replace(text.find("\"bitrate\":12.5"), 14, "\"bitrate\":1e300");
	TovrinGuest *got = nullptr;
	ASSERT_EQ(control_parse_guest_list(text.c_str(), &got), 1u) << text;
	EXPECT_EQ(got->metrics[0].bitrate, 0.0f);
	EXPECT_EQ(got->metrics[1].bitrate, 0.0f);
	VYR_Free(got);
}

TEST(ControlGuestList, AnElementLackingAKeyEmptiesTheList)
{
	const TovrinGuest two[] = {guest(1, "a"), guest(2, "b")};
	char *text = control_guest_list_json(two, 2);
	const std::string good = text;
	VYR_Free(text);
	// Empty text, non-JSON, objects, scalars and arrays whose elements are not guest objects all
	// give an empty list.
	std::vector<std::string> hostile = {"", "not json", "{}", "{\"a\":1}", "5", "[1]", "[{}]", "[[]]"};
	// Drop each key of the second element in turn (and each perms key, each metrics key).
	for (const char *key : {"\"_version\":2,", "\"id\":2,", "\"userID\":20,", "\"name\":\"b\",",
	                        "\"externalID\":\"ext-2\",", "\"owner\":false,", "\"gamepad\":true,",
	                        "\"keyboard\":false,", "\"packetsSent\":20,", "\"fastRTs\":4,"}) {
		size_t second = good.find("{\"_version\"", 1);
		size_t at = good.find(key, second);
		ASSERT_NE(at, std::string::npos) << key;
		hostile.push_back(good.substr(0, at) + good.substr(at + strlen(key)));
	}
	// Cuts the text at the perms key and closes it, leaving an element with neither perms nor
	// metrics.
	hostile.push_back(good.substr(0, good.find(",\"perms\"", good.find("{\"_version\"", 1))) + "}]");
	// Metrics of the other version's form, an unknown version.
	std::string v1array = good;
	v1array.replace(v1array.find("\"_version\":2"), 12, "\"_version\":1");
	hostile.push_back(v1array);
	hostile.push_back(
	        "[{\"_version\":2,\"id\":5,\"userID\":6,\"name\":\"n\",\"externalID\":\"e\",\"owner\":true,"
	        "\"perms\":{\"gamepad\":false,\"keyboard\":true,\"mouse\":false},\"metrics\":{"
	        "\"packetsSent\":1,"
	        "\"fastRTs\":2,\"slowRTs\":3,\"encodeLatency\":4,\"decodeLatency\":5,\"networkLatency\":6,"
	        "\"bitrate\":7}}]");
	std::string v3 = good;
	v3.replace(v3.find("\"_version\":2"), 12, "\"_version\":3");
	hostile.push_back(v3);
	for (const std::string &json : hostile) {
		// A non-null starting value shows that a failed parse resets the output to null. A single
		// bad element empties the whole list, not just that entry.
		TovrinGuest *got = reinterpret_cast<TovrinGuest *>(1);
		EXPECT_EQ(control_parse_guest_list(json.c_str(), &got), 0u) << json;
		EXPECT_EQ(got, nullptr) << json;
	}
	TovrinGuest *none = nullptr;
	EXPECT_EQ(control_parse_guest_list(nullptr, &none), 0u);
}

TEST(ControlHostVideo, KeysOverDefaults)
{
	struct Case {
		const char *json;
		TovrinHostVideoConfig first;
		TovrinHostVideoConfig second;
	};
	TovrinHostVideoConfig defaults;
	// Defaults are output "none", a maximum bitrate of 10 and 60 FPS.
	control_default_host_video(&defaults);
	EXPECT_STREQ(defaults.output, "none");
	EXPECT_EQ(defaults.encoderMaxBitrate, 10);
	EXPECT_EQ(defaults.encoderFPS, 60);
	TovrinHostVideoConfig full = defaults;
	// Clearing the whole output array keeps the bytes after ":0" equal to the parser's copy for
	// the memcmp.
	memset(full.output, 0, sizeof full.output);
	snprintf(full.output, sizeof full.output, ":0");
	full.encoderMaxBitrate = 20;
	full.encoderFPS = 30;
	full.resolutionX = 1280;
	full.resolutionY = 720;
	full.fullFPS = 1;
	TovrinHostVideoConfig only_size = defaults;
	only_size.resolutionX = 640;
	only_size.resolutionY = 480;
	// Only an array under "video" is read; an object under "video" leaves both entries at
	// defaults. The second entry takes its resolution but keeps the default FPS, because "x" is
	// not a number. A third array element is ignored because only two entries are filled.
	const Case cases[] = {
	        {nullptr, defaults, defaults},
	        {"not json", defaults, defaults},
	        {"{}", defaults, defaults},
	        {"{\"video\":{\"output\":\":0\"}}", defaults, defaults},
	        {"{\"video\":[{\"output\":\":0\",\"encoderMaxBitrate\":20,\"encoderFPS\":30,\"resolutionX\":"
	         "1280,"
	         "\"resolutionY\":720,\"fullFPS\":true},{\"resolutionX\":640,\"resolutionY\":480,"
	         "\"encoderFPS\":\"x\"},"
	         "{\"resolutionX\":1}]}",
	         full, only_size},
	};
	for (const Case &c : cases) {
		TovrinHostVideoConfig got[2];
		// got starts uninitialised, so the parser must write both entries even for null or bad
		// JSON.
		control_parse_host_video(c.json, got);
		EXPECT_EQ(memcmp(&got[0], &c.first, sizeof(got[0])), 0) << (c.json ? c.json : "null");
		EXPECT_EQ(memcmp(&got[1], &c.second, sizeof(got[1])), 0) << (c.json ? c.json : "null");
	}
}
