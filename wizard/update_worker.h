// The update worker: checks every selected file against the instrument's
// model, then downloads the selected files, boot file first, reporting to the
// view's window by synchronous sends:
//   WM_DOWNLOAD_PROGRESS PROGRESS_FILE_COUNT (2 when both files are selected,
//     else 1; only when the window is not null),
//   per file: PROGRESS_FILE_KIND (1 boot, 2 firmware), then downloadFile's own
//     WM_DOWNLOAD_PROGRESS stream,
//   PROGRESS_FILE_KIND 0,
//   WM_UPDATE_FINISHED with the result of the last downloadFile call (0 when
//     all succeeded or none ran) in wParam, lParam 0.
// A failed package check shows the package message (platform presenter) and
// ends the process with status 1 at once; nothing further is sent.
#pragma once

#include <cstdint>
#include <string_view>

#include "wizard/update_job.h"

// wParam: the result as a signed 32-bit number, sign-extended
// (static_cast<std::int32_t>(wparam) gives it back); lParam: 0.
#define WM_UPDATE_FINISHED 0x1400u

namespace wizard {

// Thread routine for std::thread: RunUpdate with g_szInstrumentModelLine and
// the program's own path. Returns 0. The view keeps the std::thread and joins
// it after WM_UPDATE_FINISHED was handled (never from inside that handler:
// the worker is still waiting in the send then), or detaches it.
int UpdateWorker(const UpdateJob *job);

// The same sequence with the instrument's model line and the program path
// given (programPath names the program whose ini file holds the fallback model).
int RunUpdate(const UpdateJob &job, std::string_view instrumentModelLine,
              std::string_view programPath);

}  // namespace wizard
