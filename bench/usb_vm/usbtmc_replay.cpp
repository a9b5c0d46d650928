/*
 * Loads a recording into an index of calls, then makes those calls on an open node and compares
 * each result. load reads the whole file into one buffer, walks it record by record and keeps a
 * copied header and a payload offset per call. The size checks all happen there, so replay relies
 * on a Recording that load returned and on a read buffer of at least largest_read bytes.
 */
#include "usbtmc_replay.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "sim/unique_fd.h"

namespace usbtmc_replay {

namespace {

// As the recorder keeps them.
constexpr std::size_t kLargestArgument = 256;

}  // namespace

// The whole file in one buffer, payloads pointing into it: loading costs
// the bare loop what reading its file costs the engine, no more.
std::optional<Recording> load(const std::filesystem::path &path, std::string &error) {
    Recording recording;
    const sim::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        error = path.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    recording.size = static_cast<std::size_t>(st.st_size);
    recording.bytes = std::make_unique_for_overwrite<unsigned char[]>(recording.size);
    const std::span all(recording.bytes.get(), recording.size);
    std::size_t got = 0;
    // A read may deliver less than asked, so the loop goes on from got; an end of file before the
    // size fstat gave counts as an error.
    while (got < all.size()) {
        const ssize_t n = ::read(fd.get(), all.data() + got, all.size() - got);
        if (n <= 0) {
            error = path.string() + ": short read";
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    std::size_t at = 0;
    while (at < all.size()) {
        Call call;
        // Subtracting from the size cannot wrap, as at never passes it; adding an unchecked length
        // to at could.
        if (all.size() - at < sizeof call.record) {
            error = "cut-off record";
            return std::nullopt;
        }
        // Copied out because a payload of odd length leaves the next record at an unaligned
        // offset.
        std::memcpy(&call.record, all.data() + at, sizeof call.record);
        at += sizeof call.record;
        if (all.size() - at < call.record.bytes) {
            error = "cut-off payload";
            return std::nullopt;
        }
        // With a 32-byte record and a first write of 12 bytes, payload is 32 and the next record
        // starts at 44.
        call.payload = at;
        at += call.record.bytes;
        // Every recorded result is thus zero or more, so a call that fails in replay always
        // differs.
        if (call.record.result < 0) {
            error = "a call failed while recording (errno " + std::to_string(call.record.error) + ")";
            return std::nullopt;
        }
        switch (call.record.kind) {
        case USBTMC_RECORD_WRITE:
            // The bare loop sends the recorded bytes: all of them, no more.
            if (call.record.bytes != call.record.what) {
                error = "a write without its bytes";
                return std::nullopt;
            }
            ++recording.writes;
            break;
        case USBTMC_RECORD_READ:
            ++recording.reads;
            recording.largest_read = std::max<std::size_t>(recording.largest_read, call.record.what);
            break;
        case USBTMC_RECORD_IOCTL:
            if (call.record.bytes > kLargestArgument) {
                error = "an ioctl argument of " + std::to_string(call.record.bytes) + " bytes";
                return std::nullopt;
            }
            ++recording.ioctls;
            break;
        default:
            error = "unknown record kind " + std::to_string(call.record.kind);
            return std::nullopt;
        }
        recording.calls.push_back(call);
    }
    if (recording.writes == 0 || recording.reads == 0) {
        error = "no transfers recorded";
        return std::nullopt;
    }
    return recording;
}

long replay(int fd, const Recording &recording, std::vector<unsigned char> &in) {
    // An ioctl may write to its argument; working on a copy keeps the recording unchanged for
    // another run.
    std::vector<unsigned char> argument(kLargestArgument);
    for (std::size_t i = 0; i < recording.calls.size(); ++i) {
        const Call &call = recording.calls[i];
        const unsigned char *payload = recording.bytes.get() + call.payload;
        long long result = 0;
        switch (call.record.kind) {
        case USBTMC_RECORD_WRITE:
            result = ::write(fd, payload, call.record.what);
            break;
        case USBTMC_RECORD_READ:
            result = ::read(fd, in.data(), call.record.what);
            break;
        case USBTMC_RECORD_IOCTL:
            std::memcpy(argument.data(), payload, call.record.bytes);
            result = ::ioctl(fd, call.record.what, call.record.bytes > 0 ? argument.data() : nullptr);
            break;
        default:
            return static_cast<long>(i);
        }
        // Only the return value is compared, not the data read. Leaving at once keeps the errno of
        // a failed call for the caller to print.
        if (result != call.record.result) return static_cast<long>(i);
    }
    return -1;
}

}  // namespace usbtmc_replay
