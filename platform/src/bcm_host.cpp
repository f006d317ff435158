// Firmware host calls without firmware: start-up and shut-down have nothing to do, and every
// firmware query fails, which the client reads as "no limit to check". Tests can make the queries
// answer (firmware_standin_answer) to see how the client reads a reply.
#include "bcm_host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
std::atomic<const char *> firmware_answer{nullptr};
}

extern "C" void firmware_standin_answer(const char *reply)
{
	firmware_answer = reply;
}

extern "C" {

void bcm_host_init(void) {}

void bcm_host_deinit(void) {}

int vc_gencmd(char *response, int maxlen, const char *format, ...)
{
	if (response && maxlen > 0) response[0] = '\0';
	const char *answer = firmware_answer.load();
	if (!answer) return -1;
	if (response && maxlen > 0) std::snprintf(response, static_cast<size_t>(maxlen), "%s", answer);
	return 0;
}

int vc_gencmd_number_property(char *text, const char *property, int *number)
{
	if (!text || !property || !number) return 0;
	size_t length = std::strlen(property);
	for (const char *at = std::strstr(text, property); at; at = std::strstr(at + 1, property)) {
		if ((at == text || at[-1] == ' ') && at[length] == '=') {
			char *end = nullptr;
			long value = std::strtol(at + length + 1, &end, 0);
			if (end == at + length + 1) return 0;
			*number = static_cast<int>(value);
			return 1;
		}
	}
	return 0;
}
}
