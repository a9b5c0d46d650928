// Requests on FunctionFS endpoint files in flight: reads and writes
// submitted with the kernel's asynchronous I/O calls (io_submit and its
// kin, straight from <linux/aio_abi.h>) and completed through one eventfd
// that a poll loop watches. Every request holds its own memory until it
// is reaped, and carries an owner number chosen by the caller, so that a
// completion always reaches the owner it was submitted for, or nobody.
#pragma once

#include <linux/aio_abi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "sim/unique_fd.h"

namespace sim {

class EndpointIo {
public:
    using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
    // Owner of requests whose completions go nowhere (cancelled, dropped).
    static constexpr std::uint64_t kNobody = 0;

    struct Completion {
        std::uint64_t owner = kNobody;
        bool read = false;
        bool adopted = false;                // a read handed over by adopt_reads()
        long result = 0;                     // bytes moved, or -errno
        std::span<const std::uint8_t> data;  // what a read received
    };

    // Throws std::system_error.
    explicit EndpointIo(unsigned depth = 16);
    // Cancels what is outstanding and waits until the kernel is done with it.
    ~EndpointIo();
    EndpointIo(const EndpointIo &) = delete;
    EndpointIo &operator=(const EndpointIo &) = delete;

    // Readable when completions wait for reap().
    int event_fd() const { return event_.get(); }

    // A read of up to `size` bytes (FunctionFS drops what exceeds it: ask
    // in whole packets) and a write of `size` bytes of `bytes` from `offset`
    // (none: a zero-length packet). A request the kernel refuses completes
    // with its error like any other.
    void read(int fd, std::size_t size, std::uint64_t owner);
    void write(int fd, Bytes bytes, std::size_t offset, std::size_t size, std::uint64_t owner);

    // Cancels `owner`'s outstanding reads (or writes): FunctionFS dequeues
    // them, and whatever they still bring goes to nobody.
    void cancel_reads(std::uint64_t owner) noexcept;
    void cancel_writes(std::uint64_t owner) noexcept;
    // Gives `from`'s outstanding reads to `to`, marked adopted; true when
    // there was one.
    bool adopt_reads(std::uint64_t from, std::uint64_t to) noexcept;

    // Calls `done` for each request completed so far (not for nobody's).
    void reap(const std::function<void(const Completion &)> &done);

private:
    struct Request {
        ::iocb control{};
        std::uint64_t owner = kNobody;
        bool read = false;
        bool adopted = false;
        std::vector<std::uint8_t> buffer;  // a read's
        Bytes bytes;                       // a write's
    };
    void submit(std::unique_ptr<Request> request, int fd);
    void cancel(Request &request) noexcept;

    ::aio_context_t context_ = 0;
    UniqueFd event_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Request>> outstanding_;   // by aio_data
    std::vector<std::pair<std::unique_ptr<Request>, long>> refused_;  // io_submit failed: completed by reap()
    std::vector<std::uint8_t> spare_;                                 // a reaped read's buffer, for the next read
};

}  // namespace sim
