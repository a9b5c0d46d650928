/*
 * Counts holders under one mutex and keeps a single inhibitor descriptor while the count is above
 * zero. Acquire asks logind when the count leaves 0 and returns a Hold; releasing or destroying
 * that Hold leads to Let, which closes the descriptor when the count is back at 0. A failed
 * request still counts its holder, so holders that join later do not ask again until the count has
 * returned to 0.
 */
#include "system/sleep_inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace host {

namespace {

// logind answers at once; a bus that does not is treated as no logind.
constexpr std::uint64_t kCallTimeoutMicroseconds = 10'000'000;

struct BusCloser {
    void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message *message) const { sd_bus_message_unref(message); }
};

// sd-bus may fill the error with allocated text; freeing it here covers the early returns of
// TakeLock.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
};

// Takes the negative errno values that sd-bus returns: -2 gives the text of errno 2.
std::string ErrnoText(int negative)
{
    return std::strerror(-negative);
}

// Asks logind for the lock. Returns the descriptor that holds it, or sets
// problem to what stood in the way.
meterio::UniqueFd TakeLock(std::string &problem)
{
    sd_bus *rawBus = nullptr;
    int r = sd_bus_open_system(&rawBus);
    const std::unique_ptr<sd_bus, BusCloser> bus(rawBus);
    if (r < 0) {
        problem = "no system bus (" + ErrnoText(r) + ")";
        return {};
    }
    sd_bus_message *rawCall = nullptr;
    r = sd_bus_message_new_method_call(bus.get(), &rawCall, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "Inhibit");
    // Declared after the bus, so the message is released before the connection closes.
    const std::unique_ptr<sd_bus_message, MessageUnref> call(rawCall);
    if (r >= 0) {
        r = sd_bus_message_append(call.get(), "ssss", kInhibitWhat, kInhibitWho, kInhibitWhy, kInhibitMode);
    }
    if (r < 0) {
        problem = "the request to logind could not be made (" + ErrnoText(r) + ")";
        return {};
    }
    BusError error;
    sd_bus_message *rawReply = nullptr;
    r = sd_bus_call(bus.get(), call.get(), kCallTimeoutMicroseconds, &error.error, &rawReply);
    const std::unique_ptr<sd_bus_message, MessageUnref> reply(rawReply);
    if (r < 0) {
        problem = "logind did not grant the lock (" +
                  std::string(error.error.message != nullptr ? error.error.message : ErrnoText(r)) + ")";
        return {};
    }
    // This number is borrowed from the reply. Its duplicate below gets 3 or above, clear of the
    // standard streams, and closes on exec, so a started program cannot keep the lock alive.
    int fd = -1;
    r = sd_bus_message_read(reply.get(), "h", &fd);
    if (r < 0) {
        problem = "logind's answer holds no lock (" + ErrnoText(r) + ")";
        return {};
    }
    // The message owns its descriptor and closes it with the message.
    meterio::UniqueFd lock(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!lock.valid()) {
        problem = "the lock's descriptor could not be kept (" + ErrnoText(-errno) + ")";
    }
    return lock;
}

}  // namespace

SleepInhibitor::Hold::Hold(Hold &&other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}

SleepInhibitor::Hold &SleepInhibitor::Hold::operator=(Hold &&other) noexcept
{
    // Without this test a self-assignment would give up its own share.
    if (this != &other) {
        Release();
        m_owner = std::exchange(other.m_owner, nullptr);
    }
    return *this;
}

void SleepInhibitor::Hold::Release()
{
    // Cleared before Let, so a second Release, or the destructor after it, finds null and does not
    // count down twice.
    if (SleepInhibitor *owner = std::exchange(m_owner, nullptr)) {
        owner->Let();
    }
}

SleepInhibitor::SleepInhibitor() = default;

SleepInhibitor &SleepInhibitor::Shared()
{
    static SleepInhibitor shared;
    static std::once_flag noticeSet;
    std::call_once(noticeSet, [] {
        shared.SetNotice([](const std::string &text) { std::fprintf(stderr, "Tidewell: %s\n", text.c_str()); });
    });
    return shared;
}

void SleepInhibitor::SetNotice(Notice notice)
{
    const std::lock_guard lock(m_mutex);
    m_notice = std::move(notice);
}

SleepInhibitor::Hold SleepInhibitor::Acquire()
{
    std::string problem;
    // Copied under the mutex but called after it: a notice that asks Locked() would otherwise
    // block on the mutex its own thread holds.
    Notice tell;
    {
        const std::lock_guard lock(m_mutex);
        if (m_holders++ == 0) {
            m_lock = TakeLock(problem);
            if (!problem.empty() && !m_told) {
                m_told = true;
                tell = m_notice;
            }
        }
    }
    if (tell) {
        tell("the computer may sleep or shut down while instruments are written: " + problem);
    }
    return Hold(this);
}

void SleepInhibitor::Let()
{
    const std::lock_guard lock(m_mutex);
    if (--m_holders == 0) {
        m_lock.reset();
    }
}

bool SleepInhibitor::Locked() const
{
    const std::lock_guard lock(m_mutex);
    return m_lock.valid();
}

}  // namespace host
