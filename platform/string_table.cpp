#include "platform/string_table.h"

extern "C" const char *pf_load_string(const pf_string_entry *table, size_t count, uint32_t id)
{
    if (table == nullptr) {
        return nullptr;
    }
    // Tables are small and written by hand, so no order is assumed.
    for (size_t i = 0; i < count; ++i) {
        if (table[i].id == id) {
            return table[i].text;
        }
    }
    return nullptr;
}
