// DRU datagram processing. The first input byte chooses: its lowest bit set seals the rest as a
// plaintext (so the fuzzer reaches acknowledgements, data and fragments), clear hands the bytes over
// as they came; its second bit picks the adaptive policy's context instead of the classic one (their
// receive paths differ: replay window, acknowledgement batching, loss marks). A datagram that is
// rejected must leave the context exactly as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dru.h"

using namespace tovrin;

namespace
{

const char *kKey = "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef";

struct Snapshot {
	DruCounters counters[kDruChannels];
	uint32_t unacknowledged[kDruChannels];
	int32_t status;
};

Snapshot take(DruContext *ctx)
{
	Snapshot s;
	memset(&s, 0, sizeof s);
	for (uint32_t c = 0; c < kDruChannels; c++) {
		dru_get_counters(ctx, c, &s.counters[c]);
		s.unacknowledged[c] = dru_unacknowledged(ctx, c);
	}
	s.status = dru_status(ctx);
	return s;
}

bool same(const Snapshot &a, const Snapshot &b)
{
	for (uint32_t c = 0; c < kDruChannels; c++) {
		const DruCounters &x = a.counters[c], &y = b.counters[c];
		if (x.bytes_sent != y.bytes_sent || x.packets_sent != y.packets_sent ||
		    x.fast_retransmits != y.fast_retransmits || x.slow_retransmits != y.slow_retransmits ||
		    x.duplicates != y.duplicates || a.unacknowledged[c] != b.unacknowledged[c])
			return false;
	}
	return a.status == b.status;
}

DruContext *make(const DruTuning &tuning)
{
	DruContext *c = nullptr;
	if (dru_create_detached(kKey, &c, &tuning) != 0) abort();
	// something in flight, so that acknowledgements have slots to free
	uint8_t byte = 1;
	for (int i = 0; i < 8; i++)
		dru_write(c, static_cast<uint32_t>(i) % kDruChannels, nullptr, 0, &byte, 1, 0);
	return c;
}

DruContext *context(bool adaptive)
{
	static DruContext *classic = make(dru_tuning_classic());
	static DruContext *fresh = make(dru_tuning_adaptive());
	return adaptive ? fresh : classic;
}

uint8_t g_buffer[1 << 20];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 3000) return 0;
	DruContext *ctx = context((data[0] & 2) != 0);
	// counters only rise, as a peer's do: the adaptive context drops a replayed one unread
	static uint64_t counter = 0;
	uint8_t record[3100];
	const uint8_t *datagram = data + 1;
	uint32_t length = static_cast<uint32_t>(size) - 1;
	if (data[0] & 1) {
		int32_t n = dru_seal(kKey, ++counter, data + 1, length, record, sizeof record);
		if (n < 0) return 0;
		datagram = record;
		length = static_cast<uint32_t>(n);
	}
	Snapshot before = take(ctx);
	sockaddr_in6 from = {};
	in6_pktinfo arrival = {};
	int32_t status = dru_process_datagram(ctx, datagram, length, &from, &arrival);
	if (status != 0 && status != TOVRIN_NO_DATA && status != TOVRIN_STUN_SHORT) {
		Snapshot after = take(ctx);
		if (!same(before, after)) __builtin_trap();
	}
	for (uint32_t c = 0; c < kDruChannels; c++) {
		uint32_t got;
		while (dru_read(ctx, c, g_buffer, sizeof g_buffer, &got, 0) == 0) {
		}
	}
	return 0;
}
