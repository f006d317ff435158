// Firmware host calls without firmware: start-up and shut-down have nothing to do, and every
// firmware query fails, which the client reads as "no limit to check".
#include "bcm_host.h"

extern "C" {

void bcm_host_init(void) {}

void bcm_host_deinit(void) {}

int vc_gencmd(char *response, int maxlen, const char *format, ...)
{
	if (response && maxlen > 0) response[0] = '\0';
	return -1;
}
}
