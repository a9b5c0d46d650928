#include "wizard/update_worker.h"

#include <algorithm>

#include "romfeed/romfeed.h"
#include "settings/settings.h"
#include "wizard/identification.h"
#include "wizard/package_check.h"

namespace wizard {

namespace {

// Entries beyond the 32nd have no bit in the mask; entries beyond the second
// never have one set, so they are skipped either way.
constexpr std::int32_t kMaskBits = 32;

enum class FileKind { None, Boot, Firmware };

FileKind KindOfEntry(const UpdateJob &job, std::int32_t index)
{
    const std::uint32_t part = static_cast<std::uint32_t>(job.selectMask) & (1u << index);
    if (part == 1u) {
        return FileKind::Boot;
    }
    if (part == 2u) {
        return FileKind::Firmware;
    }
    return FileKind::None;
}

const char *FileOf(const UpdateJob &job, FileKind kind)
{
    const char *file = kind == FileKind::Boot ? job.bootFile : job.firmwareFile;
    // A selected entry without a name fails to be read rather than crash.
    return file != nullptr ? file : "";
}

void SendProgress(pf_window *window, std::uintptr_t code, std::intptr_t value)
{
    pf_send_message(window, WM_DOWNLOAD_PROGRESS, code, value);
}

}  // namespace

int RunUpdate(const UpdateJob &job, std::string_view instrumentModelLine, std::string_view programPath)
{
    const std::int32_t entries = std::clamp(job.targetNum, 0, kMaskBits);
    if (job.window != nullptr) {
        SendProgress(job.window, PROGRESS_FILE_COUNT, job.selectMask == 3 ? 2 : 1);
    }

    // Every selected file is checked before anything is written.
    for (std::int32_t i = 0; i < entries; ++i) {
        const FileKind kind = KindOfEntry(job, i);
        if (kind == FileKind::None) {
            continue;
        }
        PackageModels models;
        if (CheckPackageModel(FileOf(job, kind), instrumentModelLine, programPath, models) != 0) {
            EndAfterPackageMismatch(models);
        }
    }

    std::int32_t result = 0;
    for (std::int32_t i = 0; i < entries && result == 0; ++i) {
        const FileKind kind = KindOfEntry(job, i);
        if (kind == FileKind::Boot) {
            SendProgress(job.window, PROGRESS_FILE_KIND, 1);
            result = downloadFile(job.connection, FileOf(job, kind), 0, static_cast<std::uint32_t>(job.writeSize),
                                  job.window);
        } else if (kind == FileKind::Firmware) {
            SendProgress(job.window, PROGRESS_FILE_KIND, 2);
            result = downloadFile(job.connection, FileOf(job, kind), static_cast<std::uint32_t>(job.flashAddress),
                                  static_cast<std::uint32_t>(job.writeSize), job.window);
        }
    }
    SendProgress(job.window, PROGRESS_FILE_KIND, 0);
    // The view may free the job while handling this; it is not read again.
    pf_send_message(job.window, WM_UPDATE_FINISHED, static_cast<std::uintptr_t>(static_cast<std::intptr_t>(result)),
                    0);
    return 0;
}

int UpdateWorker(const UpdateJob *job)
{
    if (job == nullptr) {
        return 0;
    }
    return RunUpdate(*job, g_szInstrumentModelLine, settings::OwnProgramPath());
}

}  // namespace wizard
