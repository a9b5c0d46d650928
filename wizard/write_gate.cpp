/*
 * Tracks under a mutex how far a list of files has been written, and words what a stop would still
 * prevent. Plan sets the list, then Begin and End enclose each file. Point copies the state, so
 * StopPointText needs no lock.
 */
#include "wizard/write_gate.h"

#include "wizard/stage_texts.h"

namespace wizard {

namespace {

std::string TheFile(FileKind kind)
{
    return "the " + std::string(FileWords(kind));
}

}  // namespace

std::string StopPointText(const StopPoint &point)
{
    std::string skipped;
    for (std::size_t i = 0; i < point.notWritten.size(); ++i) {
        skipped += (i == 0 ? "" : " and ") + TheFile(point.notWritten[i]);
    }
    if (!skipped.empty()) {
        skipped += " will not be written";
    }
    if (!point.writing) {
        return skipped.empty() ? "nothing more will be written" : skipped;
    }
    return TheFile(point.file) + " runs to its end; " + (skipped.empty() ? "nothing follows it" : skipped);
}

void WriteGate::Plan(std::vector<FileKind> files)
{
    std::lock_guard lock(m_mutex);
    m_files = std::move(files);
    m_begun = 0;
    m_writing = false;
}

bool WriteGate::Begin(const std::stop_token &stop)
{
    std::lock_guard lock(m_mutex);
    // A stop counts only here, between files: once Begin has returned true, that file is not held
    // back. A refusal changes nothing.
    if (stop.stop_requested() || m_begun >= m_files.size()) {
        return false;
    }
    ++m_begun;
    m_writing = true;
    return true;
}

void WriteGate::End()
{
    std::lock_guard lock(m_mutex);
    m_writing = false;
}

StopPoint WriteGate::Point() const
{
    std::lock_guard lock(m_mutex);
    StopPoint point;
    point.begun = m_begun != 0;
    point.writing = m_writing;
    if (m_writing) {
        // m_begun is at least 1 while writing. With two files and one begun, this is m_files[0],
        // and notWritten holds m_files[1].
        point.file = m_files[m_begun - 1];
    }
    point.notWritten.assign(m_files.begin() + static_cast<std::ptrdiff_t>(m_begun), m_files.end());
    return point;
}

}  // namespace wizard
