/* Firmware host interface as the client uses it: start-up, shut-down and the firmware command
 * query. On this machine there is no firmware; the Pi build uses the vendor's header. */
#ifndef TOVRIN_PLATFORM_BCM_HOST_H
#define TOVRIN_PLATFORM_BCM_HOST_H

#ifdef __cplusplus
extern "C" {
#endif

void bcm_host_init(void);
void bcm_host_deinit(void);

/* Sends a firmware command; without firmware it answers as a failed query (non-zero). */
int vc_gencmd(char *response, int maxlen, const char *format, ...);

/* Reads "property=<number>" out of a reply (a trailing unit letter is ignored); non-zero on success. */
int vc_gencmd_number_property(char *text, const char *property, int *number);

#ifdef __cplusplus
}
#endif

#endif
