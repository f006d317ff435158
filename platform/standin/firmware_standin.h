/* Test control of the firmware stand-in: reply is what every firmware query answers from now on
 * (kept by pointer, so pass a literal); null makes the queries fail again. */
#ifndef TOVRIN_PLATFORM_FIRMWARE_STANDIN_H
#define TOVRIN_PLATFORM_FIRMWARE_STANDIN_H

#ifdef __cplusplus
extern "C" {
#endif

void firmware_standin_answer(const char *reply);

#ifdef __cplusplus
}
#endif

#endif
