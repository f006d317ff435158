// Encoded messages against bytes stored in sdk/tests/data/wire_bytes.txt: every build, the 32-bit
// ARM one included, must put the same bytes on the wire. A deliberate change of an encoding
// rewrites the file with TOVRIN_WRITE_WIRE_BYTES=1 (the test then fails once, naming the file).
#include "control.h"
#include "dru.h"
#include "peer.h"
#include "signalling.h"
#include "stun.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <tovrin.h>
#include <vector>
#include <vyr/memory.h>

using namespace tovrin;

namespace
{

// Built from the source tree path, so the test reads and rewrites the checked-in file.
const std::string kStored = std::string(TOVRIN_SOURCE_DIR) + "/sdk/tests/data/wire_bytes.txt";
// Fixed key and transaction ID make every run encode the same bytes.
const char *kKey = "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef";
const uint8_t kTransaction[12] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x29, 0x3A, 0x4B, 0x5C};

// Lower-case, two digits per byte; {0xA1, 0x05} gives "a105".
std::string hex(const uint8_t *data, size_t size)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (size_t i = 0; i < size; i++) {
		out.push_back(digits[data[i] >> 4]);
		out.push_back(digits[data[i] & 15]);
	}
	return out;
}

// A text from the encoders (VYR_Free'd here), as hex of its bytes without the NUL.
std::string text_hex(char *text)
{
	// A null result is stored as "null" so that it is pinned too; VYR_Free is called either way.
	std::string out = text ? hex(reinterpret_cast<const uint8_t *>(text), strlen(text)) : "null";
	VYR_Free(text);
	return out;
}

sockaddr_in6 address(const char *ip, uint16_t port)
{
	sockaddr_in6 a{};
	a.sin6_family = AF_INET6;
	a.sin6_port = htons(port);
	if (inet_pton(AF_INET6, ip, &a.sin6_addr) != 1) {
		in_addr v4{};
		inet_pton(AF_INET, ip, &v4);
		a.sin6_addr.s6_addr[10] = 0xFF;
		a.sin6_addr.s6_addr[11] = 0xFF;
		memcpy(&a.sin6_addr.s6_addr[12], &v4, 4);
	}
	return a;
}

TovrinMessage input(int32_t type)
{
	// Zeroes every other field so that nothing unset leaks into the encoding.
	TovrinMessage m{};
	m.type = type;
	return m;
}

// Every message this test pins, by name.
std::map<std::string, std::string> encode_all()
{
	std::map<std::string, std::string> out;
	uint8_t buffer[1500];

	// STUN
	uint32_t n = stun_build_probe(buffer, sizeof(buffer), kTransaction, "remoteUfrag", "localUfrag",
	                              "remotePassword-0123");
	// the ICE-CONTROLLED value is random: the bytes before it, and the same attributes with a
	// fixed value through the writer
	StunMessage probe{};
	StunAttribute tie{};
	// If parsing or the lookup fails, this key is missing and the test reports that it is stored
	// but no longer encoded.
	if (stun_parse(buffer, n, &probe) && stun_find(&probe, kStunIceControlled, &tie))
		out["stun.probe.head"] = hex(buffer, tie.offset + 4);
	// Writes the probe's attributes again, in the same order, with a fixed tie-breaker so the
	// whole request can be pinned.
	StunWriter w;
	stun_begin(&w, buffer, sizeof(buffer), kStunBindingRequest, kTransaction);
	stun_add(&w, kStunUsername, "remoteUfrag:localUfrag", 22);
	const uint8_t c057[4] = {0, 0, 0, 0x32};
	const uint8_t tie_breaker[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	const uint8_t priority[4] = {0x6E, 0x00, 0x1E, 0xFF};
	stun_add(&w, kStunVendorC057, c057, 4);
	stun_add(&w, kStunIceControlled, tie_breaker, 8);
	stun_add(&w, kStunPriority, priority, 4);
	stun_add_integrity(&w, "remotePassword-0123", 19);
	stun_add_fingerprint(&w);
	// A writer that refused any attribute is recorded as "failed" instead of as partial bytes.
	out["stun.request"] = w.failed ? "failed" : hex(buffer, w.size);
	sockaddr_in6 v4 = address("192.0.2.33", 40123);
	sockaddr_in6 v6 = address("2001:db8::1:2", 3478);
	// Pins both answer variants: IPv4 with a key and true, IPv6 with no key and false.
	n = stun_build_answer(buffer, sizeof(buffer), kTransaction, &v4, "answer-key", true);
	out["stun.answer.ipv4"] = hex(buffer, n);
	n = stun_build_answer(buffer, sizeof(buffer), kTransaction, &v6, nullptr, false);
	out["stun.answer.ipv6"] = hex(buffer, n);

	// DRU records with a fixed key and counter
	const uint8_t plain[] = "control message on channel 0";
	int32_t sealed = dru_seal(kKey, 0x0102030405ull, plain, sizeof(plain), buffer, sizeof(buffer));
	// A negative result is stored as its decimal value, so an error is compared like any encoding.
	out["dru.record"] = sealed > 0 ? hex(buffer, static_cast<size_t>(sealed)) : std::to_string(sealed);
	// Zero-length plaintext under a different counter.
	sealed = dru_seal(kKey, 0xFFFFFFFF01ull, plain, 0, buffer, sizeof(buffer));
	out["dru.record.empty"] =
	        sealed > 0 ? hex(buffer, static_cast<size_t>(sealed)) : std::to_string(sealed);

	// Signalling
	PeerVersions versions{1, 2, 3, 4, 5, 6, 7};
	PeerCredentials creds{};
	snprintf(creds.ice_ufrag, sizeof(creds.ice_ufrag), "ufrag01");
	snprintf(creds.ice_pwd, sizeof(creds.ice_pwd), "pwd-0123456789");
	snprintf(creds.fingerprint, sizeof(creds.fingerprint), "AB:CD:EF");
	out["signal.offer"] =
	        text_hex(signal_build_offer("host-1", "attempt-7", "secret", &versions, &creds, 2));
	out["signal.answer"] =
	        text_hex(signal_build_answer("client-2", "attempt-7", true, &versions, &creds));
	out["signal.candex"] = text_hex(
	        signal_build_candex("host-1", "attempt-7", 1, "192.0.2.33", 40123, false, true, true));
	out["signal.offer_cancel"] = text_hex(signal_build_offer_cancel("host-1", "attempt-7"));
	// The second guest uses the largest uint32 value.
	SignalConnGuest guests[] = {{11, 1001, 1, 1, 0}, {12, 4294967295u, 0, 0, 1}};
	// The escaped quotes in the description pin how the builder escapes them in its text.
	SignalConnUpdate update{1, "Desk", "A desk \"quoted\"", "game-9", "s3cret", 4, 2, true, guests, 2};
	out["signal.conn_update"] = text_hex(signal_build_conn_update(&update));

	// Control messages
	uint8_t header[kControlHeaderBytes];
	// Uses all-ones in the third argument to pin how the full 32-bit range is encoded.
	control_put_header(header, kMsgLatency, 0x01020304u, 0xFFFFFFFFu, 7);
	out["control.header"] = hex(header, sizeof(header));
	TovrinMessage keyboard = input(TOVRIN_MSG_KEYBOARD);
	keyboard.keyboard = {0x52, 0x4001, true};
	TovrinMessage motion = input(TOVRIN_MSG_MOUSE_MOTION);
	motion.mouseMotion = {-5, 70000, true, 1};
	TovrinMessage pad = input(TOVRIN_MSG_GAMEPAD_STATE);
	pad.gamepadState = {3, -32768, 32767, -1, 1, 0xF00F, 255, 1};
	for (auto [name, message] : {std::pair<const char *, TovrinMessage *>{"control.keyboard", &keyboard},
	                             {"control.mouse_motion", &motion},
	                             {"control.gamepad_state", &pad}}) {
		uint8_t encoded[kControlInputMaxBytes];
		// control_encode_input returns the encoded length, and only that many bytes are hexed.
		out[name] = hex(encoded, control_encode_input(message, encoded));
	}
	// The flags combine kCursorFlagImage with an extra bit, 0x0100.
	TovrinCursor cursor{4096, 32, 48, 65535, 17, 3, 4, kCursorFlagImage | 0x0100};
	uint8_t cursor_bytes[kCursorHeaderBytes];
	control_put_cursor(cursor_bytes, 1, &cursor);
	out["control.cursor"] = hex(cursor_bytes, sizeof(cursor_bytes));
	ControlStreamConfig config{1, 1920, 1080, 0x15, 1280, 720, 2, 60};
	out["control.stream_config"] = text_hex(control_stream_config_json(&config));
	TovrinGuest guest{};
	guest.perms = {1, 0, 1, 0};
	guest.metrics[0].bitrate = 1.5f;
	guest.metrics[0].networkLatency = 12.25f;
	guest.metrics[1].fastRTs = 3;
	guest.state = TOVRIN_GUEST_CONNECTED;
	guest.id = 42;
	guest.userID = 4000000000u;
	snprintf(guest.name, sizeof(guest.name), "guest");
	snprintf(guest.externalID, sizeof(guest.externalID), "ext-1");
	guest.owner = 1;
	out["control.guest_list"] = text_hex(control_guest_list_json(&guest, 1));
	return out;
}

std::map<std::string, std::string> read_stored()
{
	std::map<std::string, std::string> stored;
	// A missing file yields an empty map, which the test reports by naming the path.
	std::ifstream file(kStored);
	std::string line;
	while (std::getline(file, line)) {
		std::istringstream fields(line);
		std::string name, bytes;
		// Skips empty lines, '#' comments and lines without two whitespace-separated fields; a
		// repeated name keeps its last value.
		if (line.empty() || line[0] == '#' || !(fields >> name >> bytes)) continue;
		stored[name] = bytes;
	}
	return stored;
}

} // namespace

TEST(WireBytes, EveryEncoderMatchesTheStoredBytes)
{
	std::map<std::string, std::string> encoded = encode_all();
	// Any value of the variable, even an empty one, triggers a rewrite; the run then fails so a
	// rewrite is never mistaken for a pass.
	if (getenv("TOVRIN_WRITE_WIRE_BYTES")) {
		std::ofstream file(kStored);
		file << "# name, then the encoded bytes in hex (sdk/tests/wire_bytes_test.cpp)\n";
		for (const auto &[name, bytes] : encoded)
			file << name << ' ' << bytes << '\n';
		FAIL() << "rewrote " << kStored;
	}
	std::map<std::string, std::string> stored = read_stored();
	ASSERT_FALSE(stored.empty()) << kStored;
	for (const auto &[name, bytes] : encoded) {
		// ASSERT stops at the first encoder whose name is missing from the file.
		ASSERT_TRUE(stored.count(name)) << name << " is not stored";
		EXPECT_EQ(bytes, stored[name]) << name;
	}
	// The reverse check catches stored entries whose encoder was removed or renamed.
	for (const auto &[name, bytes] : stored)
		EXPECT_TRUE(encoded.count(name)) << name << " is stored but no longer encoded";
}
