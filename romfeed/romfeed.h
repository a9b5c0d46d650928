/*
 * romfeed: writes a file into an instrument's flash memory or file storage
 * over an open meterio connection and verifies it by reading it back.
 * (Draft head: the library's owner completes the declarations below.)
 */
#ifndef ROMFEED_H
#define ROMFEED_H

#include <stdint.h>

#include "platform/window.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WM_DOWNLOAD_PROGRESS 0x1402u

enum RomfeedProgressCode {
    PROGRESS_FILE_COUNT = 0,
    PROGRESS_PREPARE = 1,
    PROGRESS_FILE_READ = 2,
    PROGRESS_WRITE = 3,
    PROGRESS_READ = 4,
    PROGRESS_VERIFY = 5,
    PROGRESS_STORED = 6,
    PROGRESS_READ_REQUESTED = 7,
    PROGRESS_FILE_KIND = 99
};

int32_t downloadFile(int32_t id, const char *localPath, uint32_t address, uint32_t writeSize,
                     pf_window *window);

#ifdef __cplusplus
}
#endif

#endif
