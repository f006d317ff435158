// The NAL scanner: finds the first H.264 or H.265 unit of a known kind in an Annex B byte stream.
#include "decode/decoder.h"

namespace tovrin
{

namespace
{

// Offset of the next start code at or after pos, with its length; false at the end of the data.
// A start code needs its header byte inside the data to count.
bool next_start_code(const uint8_t *d, uint32_t size, uint32_t pos, uint32_t *at, uint8_t *length)
{
	uint32_t i = pos;
	while (size >= 4 && i <= size - 4) {
		if (d[i] != 0) {
			i += 1;
		} else if (d[i + 1] != 0) {
			i += 2;
		} else if (d[i + 2] == 1) {
			*at = i;
			*length = 3;
			return true;
		} else if (d[i + 2] == 0 && i + 4 < size && d[i + 3] == 1) {
			*at = i;
			*length = 4;
			return true;
		} else {
			i += 3;
		}
	}
	return false;
}

bool filters_pass(const NalInfo &f, uint8_t codec, uint8_t type, uint8_t nal_class)
{
	return (f.codec == 0 || f.codec == codec) && (f.type == 0 || f.type == type) &&
	       (f.nal_class == 0 || f.nal_class == nal_class);
}

// The unit whose header starts at h: its codec, type and class, when it is one of the known kinds
// and passes the filters.
bool classify(const uint8_t *d, uint32_t size, uint32_t h, const NalInfo &f, uint8_t *codec, uint8_t *type)
{
	uint8_t b = d[h];
	if (h + 1 < size && (b & 0x81) == 0 && (d[h + 1] & 0xF8) == 0) {
		uint8_t t = static_cast<uint8_t>((b & 0x7E) >> 1);
		uint8_t c = (t == 1 || (t >= 19 && t <= 21)) ? kNalClassSlice
		            : (t >= 32 && t <= 34)           ? kNalClassParameterSet
		                                             : 0;
		if (c && filters_pass(f, kCodecH265, t, c)) {
			*codec = kCodecH265;
			*type = t;
			return true;
		}
	}
	uint8_t t = b & 0x1F;
	uint8_t c = (t == 1 || t == 5) ? kNalClassSlice : (t == 7 || t == 8) ? kNalClassParameterSet : 0;
	if (c && filters_pass(f, kCodecH264, t, c)) {
		*codec = kCodecH264;
		*type = t;
		return true;
	}
	return false;
}

} // namespace

int32_t nal_scan(const uint8_t *data, uint32_t size, NalInfo *info)
{
	uint32_t at = 0;
	uint8_t length = 0;
	uint32_t pos = 0;
	while (next_start_code(data, size, pos, &at, &length)) {
		uint32_t header = at + length;
		uint8_t codec = 0, type = 0;
		if (!classify(data, size, header, *info, &codec, &type)) {
			pos = header;
			continue;
		}
		info->codec = codec;
		info->type = type;
		info->nal_class = (codec == kCodecH265 ? type >= 32 : type >= 7) ? kNalClassParameterSet
		                                                                 : kNalClassSlice;
		info->offset = at;
		info->start_code = length;
		if (info->size != -1) {
			uint32_t next = 0;
			uint8_t next_length = 0;
			uint32_t end = next_start_code(data, size, header, &next, &next_length) ? next : size;
			info->size = static_cast<int32_t>(end - at);
		}
		return TOVRIN_OK;
	}
	return TOVRIN_NAL_NOT_FOUND;
}

} // namespace tovrin
