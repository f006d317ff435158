/* Common definitions for the VYR runtime's public headers. */
#ifndef VYR_BASE_H
#define VYR_BASE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* Under C++ the declarations get C linkage, so the exported names stay unmangled and C and C++
   callers link against the same symbols. */
#define VYR_EXTERN_C_BEGIN extern "C" {
#define VYR_EXTERN_C_END }
#else
#define VYR_EXTERN_C_BEGIN
#define VYR_EXTERN_C_END
#endif

#if defined(__GNUC__)
/* Takes 1-based positions of the format string and its first variadic argument, so the compiler
   checks calls the way it checks printf. */
#define VYR_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#define VYR_NORETURN __attribute__((noreturn))
#else
#define VYR_PRINTF(fmt_index, first_arg)
#define VYR_NORETURN
#endif

#endif
