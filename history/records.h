// One run of an update on one instrument, as the history keeps it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history/process_identity.h"

namespace history {

// What is known when a run begins.
struct RunStart {
    std::int64_t startedMs = 0;  // milliseconds since 1970, UTC
    std::string host;
    std::string user;
    std::string programVersion;
    std::string frontEnd;  // "wizard" or "command-line"
    ProcessIdentity process;
    std::string serial;
    std::string maker;
    std::string model;
    std::string versionBefore;  // the version field of "*IDN?"
    std::string stage;          // the stage the record begins in (the recorder's word)
};

// A file the run sends.
struct FileRecord {
    int kind = 0;  // 1 boot file, 2 firmware file
    std::string path;
    std::optional<std::uint64_t> size;  // unknown when it cannot be read
    std::string sha256;                 // 32 bytes, empty when unknown
    std::uint32_t address = 0;
};

// How far the run got. written never counts more than the instrument has
// confirmed.
struct Checkpoint {
    std::string stage;  // "check", "write", "read-back", "verify", "reset", ...
    int fileKind = 0;
    std::uint64_t written = 0;  // bytes of the current file the instrument took
    std::uint64_t size = 0;     // bytes of the current file to write
    int percent = 0;            // written of size
    std::int64_t atMs = 0;      // when it was saved
};

// How the run ended.
struct RunEnd {
    std::int64_t endedMs = 0;
    std::int32_t code = 0;  // the library's result code
    std::string codeName;   // its name
    std::string outcome;    // "success", "download-failed", ...
    int exitStatus = 0;
    std::string message;  // the text the user was shown
    std::string versionAfter;
    // Every file the run selected was written and verified. Unset: the
    // caller does not say, and a run that ended with exit status 0 counts
    // as complete. A run marked complete before (RunWriter::MarkComplete)
    // stays so.
    std::optional<bool> complete;
};

enum class RunState { Started, Writing, Written, Ended };

// A run as read back.
struct RunRow {
    std::int64_t id = 0;
    RunStart start;
    RunState state = RunState::Started;
    std::optional<std::int64_t> endedMs;
    std::string versionAfter;
    Checkpoint checkpoint;
    std::optional<RunEnd> end;
    std::vector<FileRecord> files;
    // A download may have begun: the instrument's flash may have changed.
    bool beganWriting = false;
    // Every file the run selected was written and verified.
    bool complete = false;
    // Not ended and its writer is gone (process ended, or another boot); only
    // runs written on this computer are judged.
    bool interrupted = false;
    // interrupted while writing: the instrument may hold half a file.
    bool InterruptedWhileWriting() const { return interrupted && state == RunState::Writing; }
};

std::string_view StateName(RunState state);

// "boot" (1), "firmware" (2), else empty.
std::string_view FileKindName(int kind);

}  // namespace history
