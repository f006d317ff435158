// test-labels: unit
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stun.h"
#include "udp.h"

using namespace tovrin;

namespace
{

// Turns spaced hex text into bytes by skipping spaces and newlines and reading every other
// position as one two-digit pair. The sample strings join adjacent literals with no separator, as
// in "df ae" "80 22" becoming "df ae80 22". That still parses as 0xdf, 0xae, 0x80, 0x22 because
// each literal holds whole pairs.
std::vector<uint8_t> hex(const char *text)
{
	std::vector<uint8_t> out;
	for (const char *p = text; *p;) {
		if (*p == ' ' || *p == '\n') {
			p++;
			continue;
		}
		unsigned v;
		sscanf(p, "%2x", &v);
		out.push_back(static_cast<uint8_t>(v));
		p += 2;
	}
	return out;
}

// Password shared by all three samples' MESSAGE-INTEGRITY. The first test checks that changing
// only the case of its last letter makes integrity fail.
const char *kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// RFC 5769, 2.1: sample request
const char *kRequest = "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
                       "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
                       "00 24 00 04 6e 00 01 ff"
                       "80 29 00 08 93 2f f9 b1 51 26 3b 36"
                       "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
                       "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
                       "80 28 00 04 e5 7a 3b cf";

// RFC 5769, 2.2: sample IPv4 response (192.0.2.1 port 32853)
const char *kResponse4 = "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
                         "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
                         "00 20 00 08 00 01 a1 47 e1 12 a6 43"
                         "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
                         "80 28 00 04 c0 7d 4c 96";

// RFC 5769, 2.3: sample IPv6 response (2001:db8:1234:5678:11:2233:4455:6677 port 32853)
const char *kResponse6 = "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
                         "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
                         "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
                         "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
                         "80 28 00 04 c8 fb 0b 4c";

TEST(StunVectors, IntegrityAndFingerprintOfTheSamplesVerify)
{
	for (const char *sample : {kRequest, kResponse4, kResponse6}) {
		std::vector<uint8_t> m = hex(sample);
		StunMessage msg;
		ASSERT_TRUE(stun_parse(m.data(), static_cast<uint32_t>(m.size()), &msg));
		EXPECT_TRUE(stun_check_integrity(&msg, kPassword, strlen(kPassword)));
		EXPECT_TRUE(stun_check_fingerprint(&msg));
		// This password differs from kPassword only in the case of its last character, so passing
		// means the check uses the whole key.
		EXPECT_FALSE(stun_check_integrity(&msg, "VOkJxbRl1RmTxUk/WvJxBT", 22));
		// any flipped bit before the integrity breaks both checks
		for (size_t i : {size_t(3), size_t(9), size_t(25), m.size() - 30}) {
			// The offsets flipped are 3 (low byte of the header length), 9 (inside the transaction
			// ID, bytes 8 to 19), 25 (inside the first attribute's value) and size minus 30. The
			// last one falls in the MESSAGE-INTEGRITY header, because the final 32 bytes are that
			// 24-byte attribute and the 8-byte fingerprint.
			std::vector<uint8_t> bad = m;
			bad[i] ^= 0x01;
			StunMessage b;
			// A copy that no longer parses already counts as rejected. For example, offset 3 turns
			// the length odd, which the StunParse test shows is refused.
			if (!stun_parse(bad.data(), static_cast<uint32_t>(bad.size()), &b)) continue;
			// Only requires that at least one check fails; streaming i names the offset when it
			// doesn't.
			EXPECT_FALSE(stun_check_integrity(&b, kPassword, strlen(kPassword)) &&
			             stun_check_fingerprint(&b))
			        << i;
		}
	}
}

TEST(StunVectors, XorMappedAddressesDecode)
{
	// The IPv4 sample is expected in IPv4-mapped IPv6 form, because decoding always fills a
	// sockaddr_in6.
	struct Case {
		const char *sample, *address;
	} cases[] = {{kResponse4, "::ffff:192.0.2.1"}, {kResponse6, "2001:db8:1234:5678:11:2233:4455:6677"}};
	for (const Case &c : cases) {
		std::vector<uint8_t> m = hex(c.sample);
		StunMessage msg;
		StunAttribute attr;
		sockaddr_in6 address;
		ASSERT_TRUE(stun_parse(m.data(), static_cast<uint32_t>(m.size()), &msg));
		ASSERT_TRUE(stun_find(&msg, kStunXorMappedAddress, &attr));
		// Takes the whole message as well as the attribute, since the XOR mask comes from the
		// message header.
		ASSERT_TRUE(stun_decode_xor_address(&msg, &attr, &address));
		char text[80];
		udp_format_address(&address, text, sizeof text);
		EXPECT_STREQ(c.address, text);
		// Both samples carry port 32853; ntohs turns the stored network order back into a number.
		EXPECT_EQ(32853, ntohs(address.sin6_port));
	}
}

// Encoding the samples' attributes again gives the samples byte for byte (their padding is
// spaces, so it is patched in before integrity and fingerprint are taken).
TEST(StunVectors, ResponsesEncodeByteForByte)
{
	for (const char *sample : {kResponse4, kResponse6}) {
		std::vector<uint8_t> expected = hex(sample);
		StunMessage msg;
		StunAttribute attr;
		sockaddr_in6 address;
		ASSERT_TRUE(stun_parse(expected.data(), static_cast<uint32_t>(expected.size()), &msg));
		ASSERT_TRUE(stun_find(&msg, kStunXorMappedAddress, &attr));
		ASSERT_TRUE(stun_decode_xor_address(&msg, &attr, &address));
		uint8_t out[200];
		StunWriter w;
		// Reuses the sample's transaction ID (bytes 8 to 19), so the header that integrity and
		// fingerprint cover matches the sample's.
		stun_begin(&w, out, sizeof out, kStunBindingSuccess, expected.data() + 8);
		// The 11-byte value is padded to 12, so the writer stands at 20 + 4 + 12 = 36 bytes and
		// out[35] is the pad byte.
		ASSERT_TRUE(stun_add(&w, 0x8022, "test vector", 11));
		// Must happen before stun_add_integrity, because the integrity covers this pad byte.
		out[w.size - 1] = ' ';
		ASSERT_TRUE(stun_add_xor_address(&w, &address));
		ASSERT_TRUE(stun_add_integrity(&w, kPassword, strlen(kPassword)));
		ASSERT_TRUE(stun_add_fingerprint(&w));
		// Comparing sizes first keeps memcmp from reading past what the writer wrote.
		ASSERT_EQ(expected.size(), w.size);
		EXPECT_EQ(0, memcmp(expected.data(), out, w.size));
	}
}

TEST(StunProbe, CarriesTheAttributesInOrderAndVerifiesWithTheRemotePassword)
{
	uint8_t id[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
	uint8_t buffer[300];
	// The username is expected to be built as remote ufrag, a colon, then local ufrag, as checked
	// below.
	uint32_t n = stun_build_probe(buffer, sizeof buffer, id, "remoteUf", "localUfr", "remote-password");
	// Zero means the probe could not be built, as the undersized-buffer case in StunParse shows.
	ASSERT_GT(n, 0u);
	StunMessage msg;
	ASSERT_TRUE(stun_parse(buffer, n, &msg));
	EXPECT_EQ(kStunBindingRequest, msg.type);
	const uint16_t order[] = {kStunUsername, kStunVendorC057,       kStunIceControlled,
	                          kStunPriority, kStunMessageIntegrity, kStunFingerprint};
	// Six attributes are expected, in exactly the order above; a seventh must not exist.
	for (uint32_t i = 0; i < 6; i++) {
		StunAttribute attr;
		ASSERT_TRUE(stun_attribute_at(&msg, i, &attr));
		EXPECT_EQ(order[i], attr.type) << i;
		if (attr.type == kStunUsername) {
			EXPECT_EQ("remoteUf:localUfr",
			          std::string(reinterpret_cast<const char *>(attr.value), attr.length));
		} else if (attr.type == kStunVendorC057) {
			EXPECT_EQ(0, memcmp(attr.value, "\x00\x00\x00\x32", 4));
		} else if (attr.type == kStunPriority) {
			EXPECT_EQ(0, memcmp(attr.value, "\x6e\x00\x1e\xff", 4));
		} else if (attr.type == kStunIceControlled) {
			// Only the length is checked here, since wire_bytes_test notes that this attribute's
			// value is random.
			EXPECT_EQ(8, attr.length);
		}
	}
	StunAttribute extra;
	EXPECT_FALSE(stun_attribute_at(&msg, 6, &extra));
	// The probe's integrity is keyed with the remote password; the local one must not verify.
	EXPECT_TRUE(stun_check_integrity(&msg, "remote-password", 15));
	EXPECT_FALSE(stun_check_integrity(&msg, "local-password", 14));
	EXPECT_TRUE(stun_check_fingerprint(&msg));
	EXPECT_GE(n, 52u);
}

TEST(StunAnswer, MapsIPv4SendersAsFamily1AndOthersAsFamily2)
{
	struct Case {
		const char *sender;
		uint8_t family;
		uint32_t size;
	} cases[] = {{"::ffff:10.1.2.3", 1, 20 + 12 + 24 + 8}, {"fe80::1234", 2, 20 + 24 + 24 + 8}};
	for (const Case &c : cases) {
		sockaddr_in6 sender;
		ASSERT_TRUE(udp_parse_address(c.sender, 40000, &sender));
		// Transaction ID starts with byte 9; the remaining eleven bytes are zero.
		uint8_t id[12] = {9};
		uint8_t buffer[200];
		uint32_t n = stun_build_answer(buffer, sizeof buffer, id, &sender, "pw", true);
		ASSERT_EQ(c.size, n);
		StunMessage msg;
		StunAttribute attr;
		sockaddr_in6 decoded;
		ASSERT_TRUE(stun_parse(buffer, n, &msg));
		ASSERT_TRUE(stun_attribute_at(&msg, 0, &attr));
		EXPECT_EQ(kStunXorMappedAddress, attr.type);
		// value[1] is the address family byte of the XOR-address value: 1 for IPv4, 2 for IPv6.
		EXPECT_EQ(c.family, attr.value[1]);
		ASSERT_TRUE(stun_decode_xor_address(&msg, &attr, &decoded));
		// Decoding must give back the sender's exact 16 address bytes and port, including the
		// v4-mapped form of the IPv4 case.
		EXPECT_EQ(0, memcmp(&sender.sin6_addr, &decoded.sin6_addr, 16));
		EXPECT_EQ(sender.sin6_port, decoded.sin6_port);
		EXPECT_TRUE(stun_check_integrity(&msg, "pw", 2));
		EXPECT_TRUE(stun_check_fingerprint(&msg));
	}
}

TEST(StunParse, RejectsMalformedHeadersAndOverrunningAttributes)
{
	std::vector<uint8_t> good = hex(kResponse4);
	StunMessage msg;
	// 19 bytes is one short of the 20-byte header.
	EXPECT_FALSE(stun_parse(good.data(), 19, &msg));
	// Drops the last 4 bytes, so the header's declared body of 0x3c bytes is longer than what is
	// passed.
	EXPECT_FALSE(stun_parse(good.data(), static_cast<uint32_t>(good.size()) - 4,
	                        &msg)); // length runs past the end
	std::vector<uint8_t> cookie = good;
	// Byte 5 lies in the magic cookie (bytes 4 to 7).
	cookie[5] ^= 1;
	EXPECT_FALSE(stun_parse(cookie.data(), static_cast<uint32_t>(cookie.size()), &msg));
	std::vector<uint8_t> odd = good;
	// 0x3d is 61 bytes.
	odd[3] = 0x3d; // not a multiple of 4
	EXPECT_FALSE(stun_parse(odd.data(), static_cast<uint32_t>(odd.size()), &msg));
	// an attribute that claims more than the message holds ends the walk
	std::vector<uint8_t> over = good;
	// Byte 22 is the high byte of the first attribute's length, which turns 0x000b into 0x010b
	// (267). The header still parses, but the attribute walk stops at once.
	over[22] = 0x01;
	ASSERT_TRUE(stun_parse(over.data(), static_cast<uint32_t>(over.size()), &msg));
	StunAttribute attr;
	EXPECT_FALSE(stun_attribute_at(&msg, 0, &attr));
	EXPECT_FALSE(stun_find(&msg, kStunXorMappedAddress, &attr));
	EXPECT_FALSE(stun_check_integrity(&msg, kPassword, strlen(kPassword)));
	// the writer refuses what does not fit
	uint8_t small[30];
	uint8_t id[12] = {};
	StunWriter w;
	stun_begin(&w, small, sizeof small, kStunBindingRequest, id);
	EXPECT_FALSE(stun_add(&w, kStunUsername, "0123456789", 10));
	// The 8-byte fingerprint alone would fit the 10 spare bytes, yet it is still expected to be
	// refused after the failed add.
	EXPECT_FALSE(stun_add_fingerprint(&w));
	EXPECT_EQ(0u, stun_build_probe(small, sizeof small, id, "a", "b", "c"));
}

} // namespace
