// Writes the record of one run: a row when it begins (with its files), the
// row's checkpoint updated in place as it goes, its end. Each call is one
// transaction, committed before it returns. One writer per thread: it holds
// the thread's connection from Open to its end.
//
// Commits are not flushed to the disk one by one: a power cut may lose the
// last of them, which only makes the run look less far along (or not ended),
// never further. The one commit that must survive is the one that says
// writing may begin (durable), so that a cut-off write is never forgotten.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "history/database.h"
#include "history/records.h"

namespace history {

class RunWriter {
public:
    // Opens the prepared file (history_file.h) for this thread.
    Error Open(const std::string &path);
    bool IsOpen() const { return m_connection.IsOpen(); }

    Error Begin(const RunStart &start, std::span<const FileRecord> files);
    // state: Writing once a download may have begun (the run then counts as
    // one that wrote), Written after the downloads; Started leaves the state
    // as it is.
    // durable: flushed to the disk before it returns.
    Error Save(const Checkpoint &checkpoint, RunState state, bool durable = false);
    // The size and SHA-256 of a file of the run, once they are known.
    Error SaveDigest(int kind, std::uint64_t size, const std::string &sha256);
    // Every file the run selected was written and verified: said as soon as
    // it is true, so that a run cut off afterwards (in the reset) does not
    // ask for another update.
    Error MarkComplete(bool durable = false);
    Error Finish(const RunEnd &end, const Checkpoint &checkpoint);

    std::int64_t RunId() const { return m_run; }
    void Close() { m_connection.Close(); }

private:
    Error RunUpdate(Statement &update, std::string_view what, bool durable);

    Connection m_connection;
    std::int64_t m_run = 0;
};

}  // namespace history
