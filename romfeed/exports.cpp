// The library's five exports; everything else stays hidden.
#include "romfeed/romfeed.h"

#include <new>

#include "romfeed/flash_sequence.h"
#include "romfeed/show_error.h"
#include "romfeed/storage_sequence.h"
#include "romfeed/string_table.h"

#define ROMFEED_EXPORT __attribute__((visibility("default")))

namespace {

// No exception may cross into a C caller; the only one the sequences can
// raise is running out of memory for a small text, reported like any other
// allocation failure.
template <typename Sequence>
int32_t Guarded(Sequence sequence)
{
    try {
        return sequence();
    } catch (const std::bad_alloc &) {
        romfeed::ShowError(romfeed::kMsgMemory);
        return ROMFEED_MEMORY;
    }
}

}  // namespace

extern "C" {

ROMFEED_EXPORT int32_t downloadFile(int32_t id, const char *localPath, uint32_t address, uint32_t writeSize,
                                    pf_window *window)
{
    return Guarded([&] { return romfeed::DownloadToFlash(id, localPath, address, writeSize, window); });
}

ROMFEED_EXPORT int32_t downloadFileEx(int32_t id, const char *localPath, const char *storagePath,
                                      const char *extensions, pf_window *window)
{
    return Guarded(
        [&] { return romfeed::DownloadReplacingStorageFile(id, localPath, storagePath, extensions, window); });
}

ROMFEED_EXPORT int32_t downloadFPGAFile(int32_t id, const char *localPath, const char *storagePath,
                                        const char *extension, pf_window *window)
{
    return Guarded([&] { return romfeed::DownloadToStorageFile(id, localPath, storagePath, extension, window); });
}

ROMFEED_EXPORT int32_t downloadBootFile(int32_t, const char *, uint32_t, uint32_t, pf_window *)
{
    return 0;
}

ROMFEED_EXPORT int32_t FlashWrite(int32_t id, const char *storagePath)
{
    return Guarded([&] { return romfeed::FlashWriteStored(id, storagePath); });
}

}  // extern "C"
