// STUN messages (binding requests and responses): building, parsing, MESSAGE-INTEGRITY and
// FINGERPRINT. Addresses are IPv6 socket addresses; IPv4 ones travel as IPv4-mapped.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace tovrin
{

constexpr uint32_t kStunMagic = 0x2112A442;
constexpr uint32_t kStunHeader = 20;
constexpr uint16_t kStunBindingRequest = 0x0001;
constexpr uint16_t kStunBindingSuccess = 0x0101;

constexpr uint16_t kStunMappedAddress = 0x0001;
constexpr uint16_t kStunUsername = 0x0006;
constexpr uint16_t kStunMessageIntegrity = 0x0008;
constexpr uint16_t kStunXorMappedAddress = 0x0020;
constexpr uint16_t kStunPriority = 0x0024;
constexpr uint16_t kStunFingerprint = 0x8028;
constexpr uint16_t kStunIceControlled = 0x8029;
constexpr uint16_t kStunVendorC057 = 0xC057;

constexpr uint32_t kStunFingerprintXor = 0x5354554E;
constexpr uint32_t kStunProbePriority = 0x6E001EFF;

// A view of one parsed message; attribute values point into the datagram.
struct StunMessage {
	uint16_t type;
	uint16_t length; // from the header
	uint8_t transaction[12];
	const uint8_t *data;
	uint32_t size; // 20 + length, never more than the datagram
};

struct StunAttribute {
	uint16_t type;
	uint16_t length;
	const uint8_t *value;
	uint32_t offset; // of the attribute header within the message
};

// Checks the header (size >= 20, top two bits zero, magic cookie, length a multiple of 4 that fits).
bool stun_parse(const uint8_t *data, uint32_t size, StunMessage *message);
// The index-th attribute; false past the last one or when an attribute overruns the message.
bool stun_attribute_at(const StunMessage *message, uint32_t index, StunAttribute *attribute);
bool stun_find(const StunMessage *message, uint16_t type, StunAttribute *attribute);
// Decodes an XOR-MAPPED-ADDRESS value into address (IPv4 becomes IPv4-mapped).
bool stun_decode_xor_address(const StunMessage *message, const StunAttribute *attribute,
                             sockaddr_in6 *address);
// True when MESSAGE-INTEGRITY is present and matches HMAC-SHA1 with key (the header length taken
// as running to the end of the integrity attribute).
bool stun_check_integrity(const StunMessage *message, const void *key, size_t key_size);
// True when FINGERPRINT is the last attribute and matches.
bool stun_check_fingerprint(const StunMessage *message);

// Builds a message into a caller buffer; every add fails (returns false) once it would overflow.
struct StunWriter {
	uint8_t *buffer;
	uint32_t capacity;
	uint32_t size;
	bool failed;
};
void stun_begin(StunWriter *writer, uint8_t *buffer, uint32_t capacity, uint16_t type,
                const uint8_t transaction[12]);
bool stun_add(StunWriter *writer, uint16_t type, const void *value, uint16_t length);
bool stun_add_xor_address(StunWriter *writer, const sockaddr_in6 *address);
bool stun_add_integrity(StunWriter *writer, const void *key, size_t key_size);
bool stun_add_fingerprint(StunWriter *writer);

// Whether a datagram looks like STUN rather than a DRU record.
inline bool stun_looks_like(const uint8_t *data, uint32_t size)
{
	return size >= 2 && data[0] < 2 && data[1] == 1;
}

// A connectivity probe: USERNAME "remote_ufrag:local_ufrag", 0xC057, ICE-CONTROLLED, PRIORITY,
// MESSAGE-INTEGRITY (remote ice_pwd), FINGERPRINT. Returns its size, 0 when it does not fit.
uint32_t stun_build_probe(uint8_t *buffer, uint32_t capacity, const uint8_t transaction[12],
                          const char *remote_ufrag, const char *local_ufrag, const char *remote_pwd);
// The answer to a binding request: XOR-MAPPED-ADDRESS of the sender, MESSAGE-INTEGRITY keyed with
// key (omitted when key is null), FINGERPRINT (omitted when fingerprint is false).
uint32_t stun_build_answer(uint8_t *buffer, uint32_t capacity, const uint8_t transaction[12],
                           const sockaddr_in6 *sender, const char *key, bool fingerprint);

} // namespace tovrin
