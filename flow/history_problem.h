// A history that could not be written, as the recorder (record/) tells its
// front end, and what that does to the run.
#pragma once

#include <string>

#include "flow/update_observer.h"

namespace flow {

struct HistoryProblem {
    enum class Effect {
        Ignored,        // not required: the update goes on without a record
        NothingMore,    // required: nothing (more) is written
        FileRunsToEnd,  // required, while a file is written: it runs to its end, nothing follows
        EndNotRecorded  // the run's end could not be recorded
    };
    Effect effect = Effect::Ignored;
    FileKind file = FileKind::None;  // FileRunsToEnd: the file being written
    std::string error;               // the history's own words
};

}  // namespace flow
