// Build tool: writes the default settings file that ships beside the program.
#include <cstdio>

#include "settings/settings.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <settings file>\n", argv[0]);
        return 2;
    }
    std::remove(argv[1]);  // written afresh, so the keys keep their order
    settings::Settings defaults;
    defaults.m_strSettingsPath = argv[1];
    if (!defaults.WriteDefaultSettings()) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
