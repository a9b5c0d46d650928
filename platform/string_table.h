/* Compiled-in string tables, looked up by number. */
#ifndef PLATFORM_STRING_TABLE_H
#define PLATFORM_STRING_TABLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pf_string_entry {
    uint32_t id;
    const char *text; /* UTF-8 */
} pf_string_entry;

/* The text with that number, or null when the table has none. */
const char *pf_load_string(const pf_string_entry *table, size_t count, uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
