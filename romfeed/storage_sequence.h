// The storage exports: downloadFileEx (replace a stored file, keeping two
// backups) and downloadFPGAFile (write a stored file directly).
#pragma once

#include <cstdint>
#include <string>

#include "platform/window.h"

namespace romfeed {

// The names downloadFileEx forms from "dir/name".
struct RotationNames {
    std::string temporary;  // dir/temp.bin
    std::string backup;     // dir/backup2.bin
    std::string target;     // dir/name
};

RotationNames SplitStoragePath(const std::string &storagePath);

std::int32_t DownloadReplacingStorageFile(std::int32_t id, const char *localPath, const char *storagePath,
                                          const char *extensions, pf_window *window);

std::int32_t DownloadToStorageFile(std::int32_t id, const char *localPath, const char *storagePath,
                                   const char *extension, pf_window *window);

// The sequences behind the two exports, once the arguments are accepted.
std::int32_t ReplaceStorageFile(std::int32_t id, const std::string &localPath, const std::string &storagePath,
                                pf_window *window);
std::int32_t TransferStorageFile(std::int32_t id, const std::string &localPath, const std::string &storagePath,
                                 pf_window *window);

}  // namespace romfeed
