// Where a run decides whether its next file begins to be written, and where
// a stop request learns what is still written. Both go through one lock, so
// the answer given to the request is what the run then does: a file whose
// writing has begun runs to its end (the flash must not be left
// half-written); no later file begins.
#pragma once

#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "flow/update_observer.h"

namespace flow {

// What a stop requested now leaves a run to write.
struct StopPoint {
    bool begun = false;                // some file has begun to be written
    bool writing = false;              // a file is being written or read back
    FileKind file = FileKind::None;    // that file (None for a lone file of an export)
    std::vector<FileKind> notWritten;  // the run's files that will not be written
};

class WriteGate {
public:
    // A new run of these files, in the order they are sent.
    void Plan(std::vector<FileKind> files);
    // Before the next file: false, and nothing more begins, once the stop is
    // requested.
    bool Begin(const std::stop_token &stop);
    // The file that began has been written and read back, or failed.
    void End();
    // Any thread. Exact once the stop was requested: from then on no file
    // begins.
    StopPoint Point() const;

private:
    mutable std::mutex m_mutex;
    std::vector<FileKind> m_files;
    std::size_t m_begun = 0;
    bool m_writing = false;
};

}  // namespace flow
