// STUN parsing as the NAT thread and the transport meet it: header, attribute walk, addresses,
// integrity and fingerprint over whatever arrives.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stun.h"
#include "udp.h"

using namespace tovrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 3000) return 0;
	StunMessage message;
	if (!stun_parse(data, static_cast<uint32_t>(size), &message)) return 0;
	StunAttribute attribute;
	for (uint32_t i = 0; i < 64 && stun_attribute_at(&message, i, &attribute); i++) {
		if (attribute.type == kStunXorMappedAddress) {
			sockaddr_in6 address;
			if (stun_decode_xor_address(&message, &attribute, &address)) {
				char text[80];
				udp_format_address(&address, text, sizeof text);
			}
		}
	}
	stun_check_integrity(&message, "VOkJxbRl1RmTxUk/WvJxBt", 22);
	stun_check_fingerprint(&message);
	// answering a request must fit whatever the sender looked like
	if (message.type == kStunBindingRequest) {
		sockaddr_in6 sender = {};
		memcpy(&sender.sin6_addr, message.transaction, 12);
		uint8_t out[200];
		if (stun_build_answer(out, sizeof out, message.transaction, &sender, "pw", true) == 0)
			__builtin_trap();
	}
	return 0;
}
