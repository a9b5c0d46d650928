/*
 * Runs endpoint reads and writes through the kernel's asynchronous I/O and hands the results to a
 * callback. read() and write() fill a Request for submit(), which keeps it in outstanding_, or in
 * refused_ when the kernel turns it down; either way the eventfd is signalled once there is
 * something to collect. reap() gathers both kinds and reports them by owner. Cancelling and
 * adopting change the owner number, while the request stays in the map until its completion
 * arrives. Nothing here locks, so calls must not overlap between threads.
 */
#include "sim/ffs_endpoint_io.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <system_error>

namespace sim {

namespace {

// The kernel's calls themselves: the C library has no wrappers for them.
int io_setup(unsigned depth, ::aio_context_t *context) {
    // syscall() returns -1 and sets errno on failure, which is what the callers in this class rely
    // on.
    return static_cast<int>(::syscall(SYS_io_setup, depth, context));
}
int io_destroy(::aio_context_t context) { return static_cast<int>(::syscall(SYS_io_destroy, context)); }
int io_submit(::aio_context_t context, long n, ::iocb **requests) {
    return static_cast<int>(::syscall(SYS_io_submit, context, n, requests));
}
int io_cancel(::aio_context_t context, ::iocb *request, ::io_event *result) {
    return static_cast<int>(::syscall(SYS_io_cancel, context, request, result));
}
int io_getevents(::aio_context_t context, long least, long most, ::io_event *events, ::timespec *timeout) {
    return static_cast<int>(::syscall(SYS_io_getevents, context, least, most, events, timeout));
}

}  // namespace

EndpointIo::EndpointIo(unsigned depth)
    : event_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!event_) throw std::system_error(errno, std::generic_category(), "eventfd");
    // io_setup demands a context that is zero on entry, which the member's initialiser provides.
    if (io_setup(depth, &context_) != 0) throw std::system_error(errno, std::generic_category(), "io_setup");
}

EndpointIo::~EndpointIo() {
    // io_destroy cancels what it can and waits for every request to end:
    // only then may their buffers go.
    if (context_) io_destroy(context_);
}

void EndpointIo::read(int fd, std::size_t size, std::uint64_t owner) {
    auto request = std::make_unique<Request>();
    request->owner = owner;
    request->read = true;
    request->buffer = std::move(spare_);
    spare_ = {};
    // The spare buffer only ever grows, so it may be larger than this read; aio_nbytes below sets
    // the limit that counts.
    if (request->buffer.size() < size) request->buffer.resize(size);
    request->control.aio_lio_opcode = IOCB_CMD_PREAD;
    request->control.aio_buf = reinterpret_cast<std::uintptr_t>(request->buffer.data());
    request->control.aio_nbytes = size;
    submit(std::move(request), fd);
}

void EndpointIo::write(int fd, Bytes bytes, std::size_t offset, std::size_t size, std::uint64_t owner) {
    auto request = std::make_unique<Request>();
    request->owner = owner;
    // Sharing ownership keeps the bytes alive while the kernel reads them, even if the caller lets
    // go. The caller must see to it that offset plus size stays within them, as nothing checks it
    // here.
    request->bytes = std::move(bytes);
    request->control.aio_lio_opcode = IOCB_CMD_PWRITE;
    if (request->bytes && size > 0)
        request->control.aio_buf = reinterpret_cast<std::uintptr_t>(request->bytes->data() + offset);
    request->control.aio_nbytes = size;
    submit(std::move(request), fd);
}

void EndpointIo::submit(std::unique_ptr<Request> request, int fd) {
    const std::uint64_t id = next_id_++;
    auto &control = request->control;
    // The kernel returns this number with the completion, and reap() finds the request by it.
    control.aio_data = id;
    control.aio_fildes = static_cast<std::uint32_t>(fd);
    control.aio_flags = IOCB_FLAG_RESFD;
    control.aio_resfd = static_cast<std::uint32_t>(event_.get());
    ::iocb *list[] = {&control};
    if (io_submit(context_, 1, list) == 1) {
        outstanding_.emplace(id, std::move(request));
        return;
    }
    // The error is stored as -errno, the form the kernel uses for failed completions, so the
    // callback sees one convention.
    refused_.emplace_back(std::move(request), -errno);
    // The kernel signals nothing for a request it did not accept, so the eventfd is raised by hand
    // to make the poll loop call reap().
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(event_.get(), &one, sizeof one);
}

void EndpointIo::cancel(Request &request) noexcept {
    // Without an owner the completion is dropped in reap(), even if the request finished before
    // the cancel reached it.
    request.owner = kNobody;
    // Its completion comes through the ring whether or not this finds it
    // still queued.
    ::io_event ignored{};
    io_cancel(context_, &request.control, &ignored);
}

void EndpointIo::cancel_reads(std::uint64_t owner) noexcept {
    for (auto &[id, request] : outstanding_)
        if (request->owner == owner && request->read) cancel(*request);
}

void EndpointIo::cancel_writes(std::uint64_t owner) noexcept {
    for (auto &[id, request] : outstanding_)
        if (request->owner == owner && !request->read) cancel(*request);
}

bool EndpointIo::adopt_reads(std::uint64_t from, std::uint64_t to) noexcept {
    bool any = false;
    for (auto &[id, request] : outstanding_) {
        if (request->owner != from || !request->read) continue;
        request->owner = to;
        // The mark lets the new owner tell data from a read it did not submit itself.
        request->adopted = true;
        any = true;
    }
    return any;
}

void EndpointIo::reap(const std::function<void(const Completion &)> &done) {
    std::uint64_t count = 0;
    // Reading resets the eventfd and must come before the ring is emptied: a completion arriving
    // in between raises it again, while a later reset could wipe out its signal. The descriptor is
    // non-blocking, so a count of zero does not stall.
    [[maybe_unused]] auto n = ::read(event_.get(), &count, sizeof count);
    std::vector<std::pair<std::unique_ptr<Request>, long>> ended = std::move(refused_);
    refused_.clear();
    std::array<::io_event, 16> events{};
    for (;;) {
        ::timespec now{};
        // The zero timeout makes this return at once with what is there. A full batch of 16 may
        // have more behind it, so only a shorter one ends the loop.
        int got = io_getevents(context_, 0, static_cast<long>(events.size()), events.data(), &now);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (int i = 0; i < got; ++i) {
            auto found = outstanding_.find(events[static_cast<std::size_t>(i)].data);
            if (found == outstanding_.end()) continue;
            ended.emplace_back(std::move(found->second), static_cast<long>(events[static_cast<std::size_t>(i)].res));
            outstanding_.erase(found);
        }
        if (got < static_cast<int>(events.size())) break;
    }
    // Handed out only now: `done` may submit new requests.
    for (auto &[request, result] : ended) {
        if (request->owner != kNobody) {
            Completion c;
            c.owner = request->owner;
            c.read = request->read;
            c.adopted = request->adopted;
            c.result = result;
            // The span points into the request's buffer and holds only during the callback, since
            // the buffer becomes the spare right after. An error or an empty read leaves it empty.
            if (request->read && result > 0)
                c.data = std::span(request->buffer.data(), static_cast<std::size_t>(result));
            done(c);
        }
        if (request->read) spare_ = std::move(request->buffer);
    }
}

}  // namespace sim
