// Reads and writes of fixed-width integers in network (big-endian) and little-endian byte order.
// Wire formats are encoded with these, never by copying a struct onto the wire.
#pragma once

#include <cstdint>

namespace vyr
{

inline uint16_t get_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get_be32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
	       static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t get_be64(const uint8_t *p) { return static_cast<uint64_t>(get_be32(p)) << 32 | get_be32(p + 4); }

inline void put_be16(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t *p, uint32_t v)
{
	put_be16(p, static_cast<uint16_t>(v >> 16));
	put_be16(p + 2, static_cast<uint16_t>(v));
}
inline void put_be64(uint8_t *p, uint64_t v)
{
	put_be32(p, static_cast<uint32_t>(v >> 32));
	put_be32(p + 4, static_cast<uint32_t>(v));
}

inline uint16_t get_le16(const uint8_t *p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
inline uint32_t get_le32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
	       static_cast<uint32_t>(p[1]) << 8 | p[0];
}
inline uint64_t get_le64(const uint8_t *p) { return static_cast<uint64_t>(get_le32(p + 4)) << 32 | get_le32(p); }

inline void put_le16(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t *p, uint32_t v)
{
	put_le16(p, static_cast<uint16_t>(v));
	put_le16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline void put_le64(uint8_t *p, uint64_t v)
{
	put_le32(p, static_cast<uint32_t>(v));
	put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Serial-number order (RFC 1982) for 32-bit sequence numbers: true when a comes before b, also
// across the wrap from 0xFFFFFFFF to 0.
inline bool seq_before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

} // namespace vyr
