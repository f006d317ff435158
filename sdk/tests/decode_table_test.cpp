// The decoder table as TovrinGetDecoders lists it, with and without the software entry.
#include "decode/decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

struct Listed {
	int32_t index;
	std::string name;
	uint8_t h265;
	bool operator==(const Listed &) const = default;
};

// Fills a four-entry array first poisoned with 0xAB, so any reserved byte left unwritten fails the
// zero checks. A table goes to list_decoders and null goes to the public TovrinGetDecoders;
// capacity must not exceed 4.
std::vector<Listed> list(const tovrin::DecoderEntry *table, uint32_t capacity)
{
	TovrinDecoder out[4];
	memset(out, 0xAB, sizeof(out));
	uint32_t n = table ? tovrin::list_decoders(table, out, capacity) : TovrinGetDecoders(out, capacity);
	std::vector<Listed> listed;
	for (uint32_t i = 0; i < n; i++) {
		EXPECT_EQ(out[i].reserved[0], 0);
		EXPECT_EQ(out[i].reserved[1], 0);
		listed.push_back({out[i].index, out[i].name, out[i].h265});
	}
	return listed;
}

const tovrin::DecoderEntry kWithSoftware[2] = {tovrin::kSoftwareDecoder, tovrin::kHardwareDecoder};
// The all-null entry in slot 0 is left out of the listing, while the hardware entry still reports
// index 1, its table position.
const tovrin::DecoderEntry kWithout[2] = {{nullptr, nullptr, nullptr, nullptr, nullptr, 1},
                                          tovrin::kHardwareDecoder};

TEST(DecoderTable, ListsUsableEntriesUpToCapacity)
{
	const Listed software{0, "Software", 1}, hardware{1, "Hardware", 0};
	struct {
		const tovrin::DecoderEntry *table;
		uint32_t capacity;
		std::vector<Listed> expected;
	} cases[] = {
	        {kWithout, 0, {}},
	        {kWithout, 1, {hardware}},
	        {kWithout, 4, {hardware}},
	        {kWithSoftware, 1, {software}},
	        {kWithSoftware, 4, {software, hardware}},
	};
	for (auto &c : cases)
		EXPECT_EQ(list(c.table, c.capacity), c.expected);
}

TEST(DecoderTable, PublicListFollowsTheBuild)
{
	// The public list must equal whichever table kSoftwareDecoderBuilt selects.
	EXPECT_EQ(list(nullptr, 4), list(tovrin::kSoftwareDecoderBuilt ? kWithSoftware : kWithout, 4));
	EXPECT_EQ(list(nullptr, 1).at(0).name, tovrin::kSoftwareDecoderBuilt ? "Software" : "Hardware");
	// A null output array yields a count of 0 whatever the capacity.
	EXPECT_EQ(TovrinGetDecoders(nullptr, 4), 0u);
}

} // namespace
