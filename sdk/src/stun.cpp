// STUN binding messages: header and attribute parsing, builders, MESSAGE-INTEGRITY and FINGERPRINT.
#include "stun.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vyr/bytes.h"
#include "vyr/crypto.h"

namespace tovrin
{

namespace
{

// Both integrity paths add this to the current size when rewriting the header length, so the
// hashed header already counts the attribute that follows.
constexpr uint32_t kIntegritySize = 24; // attribute header + HMAC-SHA1
// This is the upper bound on the prefix stun_check_integrity copies. A message whose integrity
// attribute starts later is rejected rather than hashed.
constexpr uint32_t kScratch = 4096;

bool is_v4_mapped(const in6_addr &a)
{
	return IN6_IS_ADDR_V4MAPPED(&a);
}

} // namespace

// Only the 20-byte header is checked here; attributes are walked later, within message->size.
// Bytes past 20 + length are ignored: a 60-byte datagram whose header length is 32 yields size 52.
bool stun_parse(const uint8_t *data, uint32_t size, StunMessage *message)
{
	if (!data || size < kStunHeader) return false;
	uint16_t type = vyr::get_be16(data);
	uint16_t length = vyr::get_be16(data + 2);
	if ((type & 0xC000) || vyr::get_be32(data + 4) != kStunMagic || (length & 3) ||
	    kStunHeader + length > size)
		return false;
	message->type = type;
	message->length = length;
	memcpy(message->transaction, data + 8, 12);
	// The message only points at the caller's datagram, so that buffer must outlive every
	// StunMessage and StunAttribute taken from it.
	message->data = data;
	message->size = kStunHeader + length;
	return true;
}

// Each call walks from the first attribute, so index n costs n steps. stun_find calls it with
// rising indexes until it fails.
bool stun_attribute_at(const StunMessage *message, uint32_t index, StunAttribute *attribute)
{
	uint32_t offset = kStunHeader;
	for (uint32_t i = 0;; i++) {
		if (offset + 4 > message->size) return false;
		uint16_t type = vyr::get_be16(message->data + offset);
		uint16_t length = vyr::get_be16(message->data + offset + 2);
		// Values are padded to 4 bytes. An attribute at offset 20 with length 5 takes 4 + 8 bytes,
		// so the next one starts at 32.
		uint32_t padded = (length + 3u) & ~3u;
		// The unpadded value must lie inside the message. Otherwise the walk ends as if there were
		// no more attributes.
		if (offset + 4 + length > message->size) return false;
		if (i == index) {
			attribute->type = type;
			attribute->length = length;
			attribute->value = message->data + offset + 4;
			attribute->offset = offset;
			return true;
		}
		offset += 4 + padded;
	}
}

bool stun_find(const StunMessage *message, uint16_t type, StunAttribute *attribute)
{
	for (uint32_t i = 0; stun_attribute_at(message, i, attribute); i++)
		if (attribute->type == type) return true;
	return false;
}

bool stun_decode_xor_address(const StunMessage *message, const StunAttribute *attribute,
                             sockaddr_in6 *address)
{
	const uint8_t *v = attribute->value;
	if (attribute->length < 8) return false;
	memset(address, 0, sizeof *address);
	address->sin6_family = AF_INET6;
	// The port is XORed with the top 16 bits of the magic cookie and stored back in network order.
	address->sin6_port = htons(static_cast<uint16_t>(vyr::get_be16(v + 2) ^ (kStunMagic >> 16)));
	uint8_t *out = address->sin6_addr.s6_addr;
	// Family byte 1 with an 8-byte value is IPv4. It is written IPv4-mapped, with the address
	// XORed with the cookie.
	if (v[1] == 1 && attribute->length == 8) {
		out[10] = out[11] = 0xFF;
		vyr::put_be32(out + 12, vyr::get_be32(v + 4) ^ kStunMagic);
		return true;
	}
	// Family byte 2 with a 20-byte value is IPv6, XORed with the cookie followed by the 12-byte
	// transaction id. Any other family or length is refused.
	if (v[1] == 2 && attribute->length == 20) {
		uint8_t mask[16];
		vyr::put_be32(mask, kStunMagic);
		memcpy(mask + 4, message->transaction, 12);
		for (int i = 0; i < 16; i++)
			out[i] = v[4 + i] ^ mask[i];
		return true;
	}
	return false;
}

// The bytes before the integrity attribute are hashed, so a FINGERPRINT behind it is left out. An
// integrity attribute at offset 60 gives header length 60 + 24 - 20 = 64.
bool stun_check_integrity(const StunMessage *message, const void *key, size_t key_size)
{
	StunAttribute mi;
	if (!stun_find(message, kStunMessageIntegrity, &mi) || mi.length != VYR_SHA1_SIZE ||
	    mi.offset > kScratch)
		return false;
	uint8_t scratch[kScratch];
	// A copy is edited so the caller's datagram is untouched. The offset check above keeps the
	// copy within scratch.
	memcpy(scratch, message->data, mi.offset);
	vyr::put_be16(scratch + 2, static_cast<uint16_t>(mi.offset + kIntegritySize - kStunHeader));
	uint8_t mac[VYR_SHA1_SIZE];
	crypto_hash(VYR_ALGORITHM_SHA1, scratch, mi.offset, key, key_size, mac, sizeof mac);
	// constant time: the peer must not learn how much of a guess was right
	uint8_t diff = 0;
	for (uint32_t i = 0; i < VYR_SHA1_SIZE; i++)
		diff |= static_cast<uint8_t>(mac[i] ^ mi.value[i]);
	return diff == 0;
}

bool stun_check_fingerprint(const StunMessage *message)
{
	StunAttribute fp;
	// FINGERPRINT must be exactly the last 8 bytes. The CRC covers everything before it, including
	// the header with its length as received.
	if (!stun_find(message, kStunFingerprint, &fp) || fp.length != 4 || fp.offset + 8 != message->size)
		return false;
	return (VYR_CRC32(message->data, fp.offset) ^ kStunFingerprintXor) == vyr::get_be32(fp.value);
}

// A writer that starts failed (capacity under 20) makes every later add fail. Builders therefore
// only need to check failed at the end.
void stun_begin(StunWriter *writer, uint8_t *buffer, uint32_t capacity, uint16_t type,
                const uint8_t transaction[12])
{
	writer->buffer = buffer;
	writer->capacity = capacity;
	writer->size = 0;
	writer->failed = capacity < kStunHeader;
	if (writer->failed) return;
	vyr::put_be16(buffer, type);
	// The length starts at 0 and each add rewrites it, so the buffer holds a well-formed message
	// after every step.
	vyr::put_be16(buffer + 2, 0);
	vyr::put_be32(buffer + 4, kStunMagic);
	memcpy(buffer + 8, transaction, 12);
	writer->size = kStunHeader;
}

bool stun_add(StunWriter *writer, uint16_t type, const void *value, uint16_t length)
{
	// For example, length 5 pads to 8, so the attribute uses 12 bytes with its pad bytes zeroed.
	uint32_t padded = (length + 3u) & ~3u;
	if (writer->failed || writer->size + 4 + padded > writer->capacity ||
	    writer->size + 4 + padded > 0xFFFF) {
		writer->failed = true;
		return false;
	}
	uint8_t *p = writer->buffer + writer->size;
	vyr::put_be16(p, type);
	vyr::put_be16(p + 2, length);
	if (length) memcpy(p + 4, value, length);
	memset(p + 4 + length, 0, padded - length);
	writer->size += 4 + padded;
	vyr::put_be16(writer->buffer + 2, static_cast<uint16_t>(writer->size - kStunHeader));
	return true;
}

bool stun_add_xor_address(StunWriter *writer, const sockaddr_in6 *address)
{
	uint8_t v[20] = {};
	uint16_t port = ntohs(address->sin6_port);
	vyr::put_be16(v + 2, static_cast<uint16_t>(port ^ (kStunMagic >> 16)));
	const uint8_t *a = address->sin6_addr.s6_addr;
	if (is_v4_mapped(address->sin6_addr)) {
		v[1] = 1;
		vyr::put_be32(v + 4, vyr::get_be32(a + 12) ^ kStunMagic);
		return stun_add(writer, kStunXorMappedAddress, v, 8);
	}
	v[1] = 2;
	uint8_t mask[16];
	vyr::put_be32(mask, kStunMagic);
	// The transaction id is read back from the header, so stun_begin must have run on this writer
	// first.
	memcpy(mask + 4, writer->buffer + 8, 12);
	for (int i = 0; i < 16; i++)
		v[4 + i] = a[i] ^ mask[i];
	return stun_add(writer, kStunXorMappedAddress, v, 20);
}

bool stun_add_integrity(StunWriter *writer, const void *key, size_t key_size)
{
	// Room for the whole attribute is checked before anything is written, so a failing call leaves
	// the header length as it was.
	if (writer->failed || writer->size + kIntegritySize > writer->capacity) {
		writer->failed = true;
		return false;
	}
	// the length must already count the integrity attribute when the HMAC is taken
	vyr::put_be16(writer->buffer + 2, static_cast<uint16_t>(writer->size + kIntegritySize - kStunHeader));
	uint8_t mac[VYR_SHA1_SIZE];
	crypto_hash(VYR_ALGORITHM_SHA1, writer->buffer, writer->size, key, key_size, mac, sizeof mac);
	return stun_add(writer, kStunMessageIntegrity, mac, sizeof mac);
}

bool stun_add_fingerprint(StunWriter *writer)
{
	if (writer->failed || writer->size + 8 > writer->capacity) {
		writer->failed = true;
		return false;
	}
	// As with integrity, the header length already includes the 8-byte fingerprint when the CRC is
	// taken over everything written so far.
	vyr::put_be16(writer->buffer + 2, static_cast<uint16_t>(writer->size + 8 - kStunHeader));
	uint8_t v[4];
	vyr::put_be32(v, VYR_CRC32(writer->buffer, writer->size) ^ kStunFingerprintXor);
	return stun_add(writer, kStunFingerprint, v, 4);
}

uint32_t stun_build_probe(uint8_t *buffer, uint32_t capacity, const uint8_t transaction[12],
                          const char *remote_ufrag, const char *local_ufrag, const char *remote_pwd)
{
	char username[520];
	int n = snprintf(username, sizeof username, "%s:%s", remote_ufrag, local_ufrag);
	// A username cut short by the 520-byte buffer makes the probe size 0 instead of sending a
	// wrong one.
	if (n < 0 || static_cast<size_t>(n) >= sizeof username) return 0;
	StunWriter w;
	stun_begin(&w, buffer, capacity, kStunBindingRequest, transaction);
	// The adds ignore their results because a failure sticks in w.failed. The size is returned
	// only when no add failed.
	stun_add(&w, kStunUsername, username, static_cast<uint16_t>(n));
	uint8_t c057[4];
	vyr::put_be32(c057, 0x00000032);
	stun_add(&w, kStunVendorC057, c057, 4);
	uint8_t tie[8];
	VYR_RandomBytes(tie, sizeof tie);
	stun_add(&w, kStunIceControlled, tie, 8);
	uint8_t priority[4];
	vyr::put_be32(priority, kStunProbePriority);
	stun_add(&w, kStunPriority, priority, 4);
	// Integrity is added before the fingerprint so the CRC covers it. remote_pwd must not be null
	// because of strlen.
	stun_add_integrity(&w, remote_pwd, strlen(remote_pwd));
	stun_add_fingerprint(&w);
	return w.failed ? 0 : w.size;
}

uint32_t stun_build_answer(uint8_t *buffer, uint32_t capacity, const uint8_t transaction[12],
                           const sockaddr_in6 *sender, const char *key, bool fingerprint)
{
	StunWriter w;
	stun_begin(&w, buffer, capacity, kStunBindingSuccess, transaction);
	stun_add_xor_address(&w, sender);
	// Here too integrity precedes the fingerprint, so when both are present the CRC covers the
	// integrity attribute.
	if (key) stun_add_integrity(&w, key, strlen(key));
	if (fingerprint) stun_add_fingerprint(&w);
	return w.failed ? 0 : w.size;
}

} // namespace tovrin
