#include "meterio/transport_sim.h"

#include "meterio/address.h"
#include "meterio/sent_pieces.h"
#include "meterio/sim_protocol.h"
#include "meterio/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace meterio {

namespace {

namespace proto = simproto;

constexpr std::string_view kSuffix = proto::kSocketSuffix;

struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

FolderProblemReport report_folder("simulated instruments there are ignored");

// Another local user who could write into the folder could plant a socket
// that answers as an instrument: only a private folder is used.
MioError folder_refusal(const std::string &folder, FolderCheck check) {
    switch (check) {
    case FolderCheck::Private:
        report_folder({});
        return MIO_OK;
    case FolderCheck::Missing:
        return MIO_ERR_NOT_FOUND;
    case FolderCheck::Unreadable:
        return MIO_ERR_IO;
    case FolderCheck::NotAFolder:
    case FolderCheck::OtherOwner:
    case FolderCheck::OpenToOthers:
        break;
    }
    report_folder(describe_folder_check(folder, check));
    return MIO_ERR_ACCESS;
}

std::string folder_of(const std::string &socket) { return socket.substr(0, socket.rfind('/')); }

MioError apply_timeout(int fd, std::chrono::milliseconds timeout) {
    const auto ms = timeout.count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        return MIO_ERR_IO;
    }
    return MIO_OK;
}

// Connects to an instrument's socket in a private folder. The send time-out
// also bounds connect().
MioError connect_socket(const std::string &path, std::chrono::milliseconds timeout, UniqueFd &out) {
    const auto folder = folder_of(path);
    if (const auto r = folder_refusal(folder, check_private_folder(folder)); r != MIO_OK) {
        return r;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        return MIO_ERR_OPEN;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return MIO_ERR_IO;
    }
    if (const auto r = apply_timeout(fd.get(), timeout); r != MIO_OK) {
        return r;
    }
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return errno == ENOENT ? MIO_ERR_NOT_FOUND : MIO_ERR_OPEN;
    }
    out = std::move(fd);
    return MIO_OK;
}

// The instrument's lock file beside its socket.
std::string lock_path(std::string_view serial) {
    auto path = simulator_folder();
    path.append(1, '/').append(serial).append(".lock");
    return path;
}

// Takes the instrument's lock; the folder has been found private.
MioError lock_instrument(std::string_view serial, UniqueFd &lock) {
    const auto path = lock_path(serial);
    UniqueFd fd;
    if (const auto r = open_lock_file(path, fd); r != MIO_OK) {
        return r;
    }
    if (const auto r = lock_exclusively(fd.get()); r != MIO_OK) {
        return r == MIO_ERR_IN_USE ? r : MIO_ERR_OPEN;
    }
    lock = std::move(fd);
    return MIO_OK;
}

class SimChannel final : public Channel {
public:
    SimChannel(std::string path, UniqueFd fd, std::chrono::milliseconds timeout, UniqueFd lock)
        : path_(std::move(path)),
          fd_(std::move(fd)),
          timeout_(timeout),
          lock_(std::move(lock)) {}

    MioError write(std::span<const std::byte> piece, bool end) override {
        if (gone_) {
            return MIO_ERR_DISCONNECTED;
        }
        // A piece larger than one frame may carry goes out as several frames;
        // only the last carries the piece's end flag.
        do {
            const auto n = std::min<std::size_t>(piece.size(), proto::kMaxPayload);
            const bool last = n == piece.size();
            const auto flags = static_cast<std::uint8_t>(last && end ? proto::kEndOfMessage : 0);
            if (const auto r = send_frame(flags, piece.first(n)); r != MIO_OK) {
                return r;
            }
            piece = piece.subspan(n);
        } while (!piece.empty());
        return MIO_OK;
    }

    // An in-request asks for `expect` bytes; the in-reply frame is then read
    // straight into the callers' buffers over as many reads as they need.
    MioError read(std::span<std::byte> into, std::size_t expect, InTransfer &got) override {
        if (gone_) {
            return MIO_ERR_DISCONNECTED;
        }
        if (frame_left_ == 0) {
            const auto request =
                static_cast<std::uint32_t>(std::min<std::size_t>(std::max(expect, into.size()), proto::kMaxPayload));
            const std::array<std::byte, 4> payload{std::byte(request & 0xffu), std::byte((request >> 8) & 0xffu),
                                                   std::byte((request >> 16) & 0xffu),
                                                   std::byte((request >> 24) & 0xffu)};
            if (const auto r = send_frame(proto::kInRequest, payload); r != MIO_OK) {
                return r;
            }
            std::uint32_t length = 0;
            std::uint8_t flags = 0;
            if (const auto r = receive_header(length, flags); r != MIO_OK) {
                return r;
            }
            if ((flags & (proto::kDeviceClear | proto::kInRequest)) != 0 || length > request) {
                in_sync_ = false;  // we cannot tell where the next frame starts
                return MIO_ERR_PROTOCOL;
            }
            frame_left_ = length;
            frame_end_ = (flags & proto::kEndOfMessage) != 0;
        }
        const auto n = std::min<std::size_t>(into.size(), frame_left_);
        if (const auto r = receive_exact(into.first(n), true); r != MIO_OK) {
            return r;
        }
        frame_left_ -= n;
        got = InTransfer{n, frame_left_ == 0 && frame_end_};
        return MIO_OK;
    }

    MioError clear() override {
        if (gone_) {
            return MIO_ERR_DISCONNECTED;
        }
        if (in_sync_ && frame_left_ > 0) {
            if (const auto r = skip(frame_left_); r != MIO_OK) {
                return r;
            }
        }
        frame_left_ = 0;
        if (!in_sync_) {
            // Half a frame went out or came in: only a new connection gets
            // the stream back in step.
            UniqueFd fd;
            const auto r = connect_socket(path_, timeout_, fd);
            if (r != MIO_OK) {
                if (r == MIO_ERR_NOT_FOUND || r == MIO_ERR_OPEN) {
                    went_away();
                    return MIO_ERR_DISCONNECTED;
                }
                return r;
            }
            fd_ = std::move(fd);
            in_sync_ = true;
        }
        if (const auto r = send_frame(proto::kDeviceClear, {}); r != MIO_OK) {
            return r;
        }
        // Replies to in-requests still outstanding may come before the
        // instrument confirms the clear; they are dropped.
        for (;;) {
            std::uint32_t length = 0;
            std::uint8_t flags = 0;
            if (const auto r = receive_header(length, flags); r != MIO_OK) {
                return r;
            }
            if (length > proto::kMaxPayload) {
                in_sync_ = false;
                return MIO_ERR_PROTOCOL;
            }
            if (const auto r = skip(length); r != MIO_OK) {
                return r;
            }
            if ((flags & proto::kDeviceClear) != 0) {
                return MIO_OK;
            }
        }
    }

    MioError set_timeout(std::chrono::milliseconds timeout) override {
        timeout_ = timeout;
        if (gone_) {
            return MIO_ERR_DISCONNECTED;
        }
        return apply_timeout(fd_.get(), timeout);
    }

private:
    // Final for the channel: the instrument is free for a new connection.
    void went_away() {
        gone_ = true;
        lock_.reset();
    }

    MioError fail_errno(std::size_t transferred) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            if (transferred > 0) {
                in_sync_ = false;
            }
            return MIO_ERR_TIMEOUT;
        }
        if (e == EPIPE || e == ECONNRESET || e == ENOTCONN) {
            went_away();
            return MIO_ERR_DISCONNECTED;
        }
        in_sync_ = false;
        return MIO_ERR_IO;
    }

    // Header and payload leave in one sendmsg where the socket takes them;
    // the payload is sent from the caller's memory without a copy.
    MioError send_frame(std::uint8_t flags, std::span<const std::byte> payload) {
        auto header = proto::encode_header(static_cast<std::uint32_t>(payload.size()), flags);
        iovec iov[2] = {{header.data(), header.size()}, {const_cast<std::byte *>(payload.data()), payload.size()}};
        int first = 0;
        const int count = payload.empty() ? 1 : 2;
        std::size_t sent_total = 0;
        while (first < count) {
            msghdr msg{};
            msg.msg_iov = &iov[first];
            msg.msg_iovlen = static_cast<std::size_t>(count - first);
            const auto n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail_errno(sent_total);
            }
            sent_total += static_cast<std::size_t>(n);
            skip_sent(iov, count, first, static_cast<std::size_t>(n));
        }
        return MIO_OK;
    }

    // mid_frame: the bytes belong to a frame whose header was already read,
    // so even a time-out before the first byte leaves the stream out of step.
    MioError receive_exact(std::span<std::byte> into, bool mid_frame) {
        std::size_t done = 0;
        while (done < into.size()) {
            const auto n = ::recv(fd_.get(), into.data() + done, into.size() - done, MSG_WAITALL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) {
                went_away();
                return MIO_ERR_DISCONNECTED;
            }
            if (errno == EINTR) {
                continue;
            }
            return fail_errno(mid_frame ? 1 : done);
        }
        return MIO_OK;
    }

    MioError receive_header(std::uint32_t &length, std::uint8_t &flags) {
        std::array<std::byte, proto::kHeaderSize> header{};
        if (const auto r = receive_exact(header, false); r != MIO_OK) {
            return r;
        }
        length = proto::decode_length(reinterpret_cast<const std::uint8_t *>(header.data()));
        flags = static_cast<std::uint8_t>(header[4]);
        return MIO_OK;
    }

    MioError skip(std::size_t length) {
        std::vector<std::byte> scratch(std::min<std::size_t>(length, 64u * 1024u));
        while (length > 0) {
            const auto n = std::min(length, scratch.size());
            if (const auto r = receive_exact(std::span(scratch.data(), n), true); r != MIO_OK) {
                return r;
            }
            length -= n;
        }
        return MIO_OK;
    }

    std::string path_;
    UniqueFd fd_;
    std::chrono::milliseconds timeout_;
    std::size_t frame_left_ = 0;  // bytes of the current in-reply frame not read yet
    bool frame_end_ = false;      // that frame ends the reply message
    bool in_sync_ = true;         // the stream is at a frame boundary both ways (but frame_left_)
    bool gone_ = false;           // the instrument closed the connection
    UniqueFd lock_;               // the instrument's lock, while the channel lives
};

}  // namespace

std::string_view SimTransport::name() const { return kSimTransport; }

MioError SimTransport::list(std::vector<std::string> &serials) {
    const auto folder = simulator_folder();
    // Examined as opened, so that what is listed is what was checked.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        switch (errno) {
        case ENOENT:
            return MIO_OK;  // no folder: no simulated instrument is running
        case ELOOP:
        case ENOTDIR:
            return folder_refusal(folder, FolderCheck::NotAFolder);
        default:
            return MIO_ERR_IO;
        }
    }
    struct stat folder_stat {};
    if (::fstat(fd.get(), &folder_stat) != 0) {
        return MIO_ERR_IO;
    }
    if (const auto r = folder_refusal(folder, check_private_folder(folder_stat)); r != MIO_OK) {
        return r;
    }
    UniqueDir dir(::fdopendir(fd.get()));
    if (!dir) {
        return MIO_ERR_IO;
    }
    fd.release();  // the directory stream owns it now
    const int dfd = ::dirfd(dir.get());
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir.get());
        if (entry == nullptr) {
            return errno == 0 ? MIO_OK : MIO_ERR_IO;
        }
        const std::string_view name = entry->d_name;
        if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) {
            continue;
        }
        const auto serial = name.substr(0, name.size() - kSuffix.size());
        struct stat st {};
        if (!is_valid_serial(serial) || ::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISSOCK(st.st_mode)) {
            continue;
        }
        serials.emplace_back(serial);
    }
}

MioError SimTransport::open(std::string_view serial, std::chrono::milliseconds timeout,
                            std::unique_ptr<Channel> &channel) {
    if (!is_valid_serial(serial)) {
        return MIO_ERR_ADDRESS;
    }
    auto path = simulator_folder();
    path.append(1, '/').append(serial).append(kSuffix);
    // Lock files are made only in a private folder, and only beside an
    // instrument's socket.
    const auto folder = folder_of(path);
    if (const auto r = folder_refusal(folder, check_private_folder(folder)); r != MIO_OK) {
        return r;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return MIO_ERR_NOT_FOUND;
    }
    UniqueFd lock;
    if (const auto r = lock_instrument(serial, lock); r != MIO_OK) {
        return r;
    }
    UniqueFd fd;
    if (const auto r = connect_socket(path, timeout, fd); r != MIO_OK) {
        return r;
    }
    channel = std::make_unique<SimChannel>(std::move(path), std::move(fd), timeout, std::move(lock));
    return MIO_OK;
}

bool SimTransport::holder(std::string_view serial, LockHolder &who) {
    if (!is_valid_serial(serial)) {
        return false;
    }
    struct stat st {};
    const auto path = lock_path(serial);
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && find_lock_holder(st.st_dev, st.st_ino, who);
}

}  // namespace meterio
