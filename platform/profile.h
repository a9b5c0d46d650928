/*
 * Settings files in the classic ini form ("[section]" lines and "key=value"
 * lines), read and written with the semantics of the desktop private-profile
 * functions. Texts and paths are UTF-8 byte strings.
 *
 * Reading: section and key names are compared without regard to ASCII case;
 * only the first section of a name is looked at, and in it the first key of
 * a name. Blanks around names and values are dropped, then one pair of equal
 * quotes (" or ') around the value. Lines beginning with ";" are comments.
 * Lines before the first section and lines without "=" belong to no key.
 * A UTF-8 byte order mark is skipped. A file larger than 8 MiB, a missing or
 * unreadable file counts as a file without keys.
 *
 * Writing: the file is read, changed in memory and replaced atomically (a
 * temporary file in the same folder is written, flushed and renamed over it),
 * so it never holds half a write, even after a crash. Only the changed line
 * differs: an existing value is replaced in place; a missing key is added
 * after the last key line of its section; a missing section, with the key, is
 * added at the end of the file; sections and keys thus appear in the order of
 * their first write. Comments, unknown lines, the byte order mark and the
 * line ends stay as they were; new lines use the line end of the file's first
 * line (CRLF or LF), LF in a new file. The file keeps its permission bits; a
 * new file gets 0666 less the process's creation mask. A symbolic link is
 * written through (the file it leads to is replaced). Writes from several
 * threads of one process are serialised; writes from several processes at
 * once may lose one of the changes.
 */
#ifndef PLATFORM_PROFILE_H
#define PLATFORM_PROFILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the value (or default_value when the file, the section or the key is
 * missing) into buffer, cut to size - 1 bytes at a character boundary and
 * zero-terminated. A key with an empty value gives the empty text, not the
 * default. A null default counts as "". A null section, key or path gives
 * the default. Returns the number of bytes placed, without the zero; 0 and
 * nothing placed when buffer is null or size is 0. */
uint32_t pf_get_profile_string(const char *section, const char *key, const char *default_value, char *buffer,
                               uint32_t size, const char *path);

/* The value read as a decimal number: leading blanks skipped, an optional
 * sign, then digits; the rest is ignored; no digits give 0; a number beyond
 * the signed 32-bit range gives the nearest limit. default_value when the key
 * is missing or its value is empty. */
int32_t pf_get_profile_int(const char *section, const char *key, int32_t default_value, const char *path);

/* Sets the value, appending the section or key when missing, keeping every
 * other line of the file; the file is replaced atomically. A null value
 * removes the key's line; a null key (and value) removes the section with
 * all its lines; all three null do nothing and succeed (there is no cache to
 * flush). A write that changes nothing leaves the file untouched.
 * Refused with EINVAL: a text with a line break, a key that is empty, holds
 * "=" or begins with "[" or ";", names with surrounding blanks; such texts
 * would not read back as written or would add lines of their own.
 * Returns non-zero on success, 0 with errno set on failure (the file is then
 * unchanged): EFBIG for a file over the size limit, or the error of reading
 * the existing file (it is never replaced unread) or of writing the new one. */
int pf_write_profile_string(const char *section, const char *key, const char *value, const char *path);

#ifdef __cplusplus
}
#endif

#endif
