/*
 * Counts a run's files off in planned order under one mutex, so a stop report sees each step
 * whole.
 */
#include "flow/write_gate.h"

namespace flow {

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
    // The size bound keeps m_begun from passing the end of m_files, which Point() relies on for
    // its range.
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
        // Begin() raises m_begun before it sets m_writing, so the index cannot wrap below 0.
        point.file = m_files[m_begun - 1];
    }
    // With two files and m_begun at 1, only the second is listed.
    point.notWritten.assign(m_files.begin() + static_cast<std::ptrdiff_t>(m_begun), m_files.end());
    return point;
}

}  // namespace flow
