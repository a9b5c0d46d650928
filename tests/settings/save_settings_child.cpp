// A program that loads a settings file, chooses a new boot file and saves:
// the settings crash test runs it under the kill_at_call library and kills
// it at each file system call of the save.
//   save_settings_child <settings.ini> <chosen boot file path>
// Exit status: 0 saved, 1 the save failed, 2 usage or load refused.
#include <dlfcn.h>

#include <cstdio>

#include "settings/settings.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: save_settings_child <settings.ini> <path>\n");
        return 2;
    }
    settings::Settings s;
    if (s.Load(argv[1], settings::OwnProgramPath()) != settings::LoadResult::Loaded) {
        std::fprintf(stderr, "save_settings_child: %s refused\n", argv[1]);
        return 2;
    }
    s.StoreChosenPath(1, argv[2]);
    s.SetEntrySelected(1, true);
    s.SetEntrySelected(2, false);
    // Only the save's calls count, not those of the load.
    using Arm = void (*)();
    if (auto arm = reinterpret_cast<Arm>(::dlsym(RTLD_DEFAULT, "kill_at_call_arm"))) {
        arm();
    }
    return s.SaveSettings() ? 0 : 1;
}
