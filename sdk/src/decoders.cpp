// The decoder table and its public listing, and the (empty) list of display outputs.
#include "decode/decoder.h"

#include <cstring>

namespace tovrin
{

namespace
{

constexpr const char *kDecoderNames[kDecoderEntries] = {"Software", "Hardware"};

#ifdef TOVRIN_NO_SOFTWARE_DECODER
// Entry 0 stays in the table, empty and disabled.
const DecoderEntry kTable[kDecoderEntries] = {{nullptr, nullptr, nullptr, nullptr, nullptr, 1},
                                              kHardwareDecoder};
#else
const DecoderEntry kTable[kDecoderEntries] = {kSoftwareDecoder, kHardwareDecoder};
#endif

} // namespace

#ifdef TOVRIN_NO_SOFTWARE_DECODER
const bool kSoftwareDecoderBuilt = false;
#else
const bool kSoftwareDecoderBuilt = true;
#endif

const DecoderEntry *decoder_table()
{
	return kTable;
}

const char *decoder_name(uint32_t index)
{
	return index < kDecoderEntries ? kDecoderNames[index] : "";
}

uint32_t list_decoders(const DecoderEntry *table, TovrinDecoder *out, uint32_t capacity)
{
	uint32_t written = 0;
	for (uint32_t i = 0; i < kDecoderEntries && written < capacity; i++) {
		const DecoderEntry &e = table[i];
		if (e.disabled || !e.query) continue;
		DecoderCapability h264, h265;
		e.query(&h264, &h265);
		if (!h264.supported && !h265.supported) continue;
		TovrinDecoder &d = out[written++];
		memset(&d, 0, sizeof(d));
		d.index = static_cast<int32_t>(i);
		strncpy(d.name, kDecoderNames[i], sizeof(d.name) - 1);
		d.h265 = h265.supported;
	}
	return written;
}

} // namespace tovrin

extern "C" TOVRIN_EXPORT uint32_t TovrinGetDecoders(TovrinDecoder *decoders, uint32_t capacity)
{
	if (!decoders) return 0;
	return tovrin::list_decoders(tovrin::decoder_table(), decoders, capacity);
}

// The SDK does not capture displays itself: a host application submits its own frames, so there is
// no display output for a guest to choose between. The caller's array is left as it was.
extern "C" TOVRIN_EXPORT uint32_t TovrinGetOutputs(TovrinOutput *outputs, uint32_t capacity)
{
	(void)outputs;
	(void)capacity;
	return 0;
}
