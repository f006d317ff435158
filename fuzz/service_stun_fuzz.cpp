// STUN datagrams from anyone: only a well-formed binding request gets an answer, and the answer
// echoes its transaction id.
#include "stun_packet.h"

#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	sockaddr_storage from{};
	auto *in = reinterpret_cast<sockaddr_in *>(&from);
	in->sin_family = AF_INET;
	in->sin_port = htons(40000);
	in->sin_addr.s_addr = htonl(0x7F000001);
	uint8_t out[64];
	size_t answer = tovrin::stun_binding_answer(data, size, from, out);
	if (answer != 0 && (answer != 32 || size < 20 || memcmp(out + 4, data + 4, 16) != 0)) abort();
	return 0;
}
