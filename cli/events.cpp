#include "cli/events.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace cli {

EventChannel::EventChannel()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        m_read = ends[0];
        m_write = ends[1];
        ::fcntl(m_read, F_SETFL, ::fcntl(m_read, F_GETFL) | O_NONBLOCK);
    }
}

EventChannel::~EventChannel()
{
    // Events still in the pipe are released with it.
    while (Take()) {
    }
    if (m_read >= 0) {
        ::close(m_read);
    }
    if (m_write >= 0) {
        ::close(m_write);
    }
}

void EventChannel::Post(std::unique_ptr<Event> event)
{
    Event *pointer = event.get();
    while (true) {
        const ssize_t put = ::write(m_write, &pointer, sizeof pointer);
        if (put == static_cast<ssize_t>(sizeof pointer)) {
            event.release();  // the reader owns it now
            return;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        return;  // the channel is gone: the event is dropped with its owner
    }
}

std::unique_ptr<Event> EventChannel::Take()
{
    Event *pointer = nullptr;
    while (true) {
        const ssize_t got = ::read(m_read, &pointer, sizeof pointer);
        if (got == static_cast<ssize_t>(sizeof pointer)) {
            return std::unique_ptr<Event>(pointer);
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return nullptr;
    }
}

}  // namespace cli
