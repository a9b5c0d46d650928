/*
 * Settings files in the classic ini form ("[section]" lines and "key=value"
 * lines), read and written with the semantics of the desktop private-profile
 * functions. Texts and paths are UTF-8. (Draft head: the owner of profile.cpp
 * completes and documents it.)
 */
#ifndef PLATFORM_PROFILE_H
#define PLATFORM_PROFILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the value (or default_value when the section or key is missing) into
 * buffer, cut to size - 1 bytes at a character boundary and zero-terminated.
 * Returns the number of bytes placed, without the zero. */
uint32_t pf_get_profile_string(const char *section, const char *key, const char *default_value,
                               char *buffer, uint32_t size, const char *path);

/* The value read as a decimal number, or default_value when missing. */
int32_t pf_get_profile_int(const char *section, const char *key, int32_t default_value,
                           const char *path);

/* Sets the value, appending the section or key when missing, keeping every
 * other line of the file; the file is replaced atomically. Returns non-zero
 * on success, 0 with errno set on failure. */
int pf_write_profile_string(const char *section, const char *key, const char *value,
                            const char *path);

#ifdef __cplusplus
}
#endif

#endif
