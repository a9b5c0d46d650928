/*
 * Serves one simulated instrument to its hosts over a Unix domain socket, with a single poll loop
 * in run(). read_from() turns bytes into frames and joins data frames into a message, which the
 * connection's session executes. serve() takes reply pieces from the session, enqueue() gives each
 * a due time, and write_to() sends none before it. close() ends a link but leaves its object in
 * place until run() erases it, when no loop holds a pointer to it any more. listen() has to
 * succeed before run() can accept a host; after a reboot run() calls it again itself.
 */
#include "sim/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "meterio/sim_protocol.h"

namespace sim {

namespace proto = meterio::simproto;

namespace {

// Keeps one fast sender from holding up the other links; poll() reports what is left in the next
// round.
constexpr std::size_t kReadBurst = 8u * 1024u * 1024u;  // per connection per poll round

[[noreturn]] void throw_errno(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

bool fill_address(sockaddr_un &address, const std::filesystem::path &path) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string &text = path.native();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

// The serial becomes part of a file name in listen(): a '/' would lead into another folder, and a
// leading '.' marks the temporary name used there.
bool valid_serial(std::string_view serial) {
    if (serial.empty() || serial.size() > 48 || serial.front() == '.') return false;
    return std::all_of(serial.begin(), serial.end(),
                       [](char c) { return c > 0x20 && c < 0x7f && c != '/' && c != '\\' && c != ':'; });
}

struct Server::OutFrame {
    std::array<std::uint8_t, proto::kHeaderSize> header{};
    std::size_t header_size = proto::kHeaderSize;     // 0: no frame, only the close below
    std::shared_ptr<std::vector<std::uint8_t>> data;  // read only; shared with the reply
    std::size_t offset = 0;
    std::size_t length = 0;
    std::size_t sent = 0;  // of header and payload together
    Clock::time_point due;
    bool close_after = false;
    bool hang_up = false;  // the host's sending is shut off before it goes, the link closed after
};

struct Server::Connection {
    int id = 0;
    UniqueFd fd;

    // Frame being read.
    std::array<std::uint8_t, proto::kHeaderSize> head{};
    std::size_t head_got = 0;
    bool in_payload = false;
    std::uint32_t payload_size = 0;
    std::uint8_t flags = 0;
    std::size_t payload_got = 0;
    std::array<std::uint8_t, 4> request_bytes{};

    // Message being assembled.
    std::vector<std::uint8_t> message;
    bool message_started = false;
    // Set when the message would grow beyond max_message_. Its further payload is read and dropped
    // until the end frame or a device clear.
    bool overrun = false;

    std::optional<ReplySession> session;  // made on accepting
    bool hanging_up = false;              // nothing more is read from the host

    std::deque<OutFrame> out;
    bool closed = false;
};

// The eventfd exists from here on, so a request_stop() made before run() stays in its counter and
// ends the first round. The default message limit is the flash size, at least 64 MiB, plus 1 MiB:
// 16 MiB of flash gives 65 MiB, 128 MiB gives 129 MiB.
Server::Server(Instrument &instrument, ServerConfig config, Trace *trace)
    : instrument_(instrument),
      config_(std::move(config)),
      trace_(trace) {
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_) throw_errno("eventfd");
    max_message_ = config_.max_message ? config_.max_message
                                       : std::max<std::size_t>(instrument_.config().flash_size, 64u << 20) + (1u << 20);
}

Server::~Server() { unlisten(); }

void Server::request_stop() noexcept {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void Server::note(const Connection &conn, std::string_view text) {
    if (trace_) trace_->line(std::to_string(conn.id) + " " + std::string(text));
}

// Checks name and folder, rules out a running instrument, then builds the socket aside and renames
// it into place. rename() replaces a leftover socket in one step, so the name does not vanish in
// between.
void Server::listen() {
    const std::string &serial = instrument_.config().identity.serial;
    if (!valid_serial(serial)) throw std::runtime_error("serial number '" + serial + "' cannot name a socket");
    std::error_code ec;
    if (!std::filesystem::exists(config_.dir, ec)) {
        std::filesystem::create_directories(config_.dir, ec);
        if (ec) throw std::system_error(ec, config_.dir.string());
        std::filesystem::permissions(config_.dir, std::filesystem::perms::owner_all, ec);
    } else if (!std::filesystem::is_directory(config_.dir, ec)) {
        throw std::runtime_error(config_.dir.string() + " is not a folder");
    }
    socket_path_ = config_.dir / (serial + proto::kSocketSuffix);
    // The process id keeps two programs starting with the same serial from removing each other's
    // file. Staying in the same folder keeps rename() within one file system, which it needs.
    auto temp = config_.dir / ("." + serial + ".sock." + std::to_string(::getpid()) + ".tmp");
    sockaddr_un address{};
    if (!fill_address(address, socket_path_) || !fill_address(address, temp)) {
        throw std::runtime_error("socket path too long: " + socket_path_.string());
    }

    struct stat st {};
    if (::lstat(socket_path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(socket_path_.string() + " exists and is not a socket");
        // A socket that still accepts belongs to a running instrument; one that
        // refuses is left over from one that was killed and may be replaced.
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un existing{};
        fill_address(existing, socket_path_);
        if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr *>(&existing), sizeof existing) == 0) {
            throw std::runtime_error("an instrument with serial number " + serial + " is already listening on " +
                                     socket_path_.string());
        }
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) throw_errno("socket");
    ::unlink(temp.c_str());
    fill_address(address, temp);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        throw_errno("bind " + temp.string());
    if (::listen(fd.get(), 16) != 0 || ::stat(temp.c_str(), &st) != 0) {
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        throw_errno("listen " + temp.string());
    }
    // Only now, accepting, does the socket appear under its name.
    if (::rename(temp.c_str(), socket_path_.c_str()) != 0) {
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        throw_errno("rename to " + socket_path_.string());
    }
    // Device and inode do not change with rename(), so the values read under the temporary name
    // let unlisten() recognise the final one.
    socket_identity_ = std::pair(st.st_dev, st.st_ino);
    listener_ = std::move(fd);
    if (trace_) trace_->line("listening on " + socket_path_.string());
}

// Returns at once without a listener, so the destructor can call it after run() or a reboot has
// already done so.
void Server::unlisten() {
    if (!listener_) return;
    listener_.reset();
    // Remove the socket only while it is still ours.
    struct stat st {};
    if (socket_identity_ && ::lstat(socket_path_.c_str(), &st) == 0 && st.st_dev == socket_identity_->first &&
        st.st_ino == socket_identity_->second) {
        ::unlink(socket_path_.c_str());
    }
    socket_identity_.reset();
}

// Each round reopens the socket if a reboot is over, polls, reads, then serves and writes. A stop
// request lets the current round finish before the links are closed.
void Server::run() {
    std::vector<pollfd> fds;
    std::vector<Connection *> polled;
    bool stopping = false;
    while (!stopping) {
        auto now = Clock::now();
        if (reboot_at_ && now >= *reboot_at_) {
            reboot_at_.reset();
            try {
                listen();
            } catch (const std::exception &e) {
                // Gone for good: the program must not end as if it had been
                // stopped. No connections are left: the reboot closed them.
                const std::string failure = std::string("cannot listen after reboot: ") + e.what();
                if (trace_) trace_->line(failure);
                throw std::runtime_error(failure);
            }
        }

        std::optional<Clock::time_point> wake_at = reboot_at_;
        auto wake_by = [&](Clock::time_point t) {
            if (!wake_at || t < *wake_at) wake_at = t;
        };
        fds.clear();
        polled.clear();
        // The first three slots are fixed and connection i sits at i + 3. An entry not wanted
        // therefore stays in with descriptor -1, which poll() ignores.
        fds.push_back({wake_.get(), POLLIN, 0});
        fds.push_back({config_.watch_fd, static_cast<short>(config_.watch_fd >= 0 ? POLLIN : 0), 0});
        fds.push_back({listener_ ? listener_.get() : -1, POLLIN, 0});
        for (auto &conn : connections_) {
            short events = 0;
            if (conn->hanging_up) {
                // Receiving is shut down: the socket would read as ended.
            } else if (now >= conn->session->input_free_at()) {
                events |= POLLIN;
            } else {
                wake_by(conn->session->input_free_at());
            }
            if (!conn->out.empty()) {
                if (conn->out.front().due <= now)
                    events |= POLLOUT;
                else
                    wake_by(conn->out.front().due);
            }
            // Also when the reply became due since serve() last declined it
            // (the loop ran late): the poll must not wait for input then,
            // the host is waiting for this reply.
            if (auto ready = conn->session->ready_at(); ready && conn->session->requested()) wake_by(*ready);
            // Nothing wanted (input paused by pacing, nothing due out): left
            // out of the poll, or a hang-up would wake it over and over.
            fds.push_back({events ? conn->fd.get() : -1, events, 0});
            polled.push_back(conn.get());
        }
        int timeout = -1;
        if (wake_at) {
            // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the time is
            // reached. An overdue time gives 0, and a wait above 60 s is split, as the next round
            // works out the rest.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count();
            timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            throw_errno("poll");
        }

        if (fds[0].revents) {
            std::uint64_t count;
            [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
            stopping = true;
        }
        if (fds[1].revents) {
            // What arrives on watch_fd is thrown away; its end or a lasting read error is what
            // stops the server.
            std::array<char, 4096> scratch;
            ssize_t n = ::read(config_.watch_fd, scratch.data(), scratch.size());
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) stopping = true;
        }
        if (fds[2].revents & POLLIN) accept_all();
        // Goes by polled, not connections_, because accept_all() may just have added connections
        // that have no slot in fds.
        for (std::size_t i = 0; i < polled.size(); ++i) {
            Connection &conn = *polled[i];
            short revents = fds[i + 3].revents;
            if (!conn.closed && (revents & (POLLIN | POLLHUP | POLLERR))) read_from(conn);
            if (!conn.closed && (revents & POLLNVAL)) close(conn, "invalid descriptor");
        }
        now = Clock::now();
        for (auto &conn : connections_) {
            if (!conn->closed) serve(*conn);
            if (!conn->closed) write_to(*conn);
        }
        connections_.remove_if([](const auto &conn) { return conn->closed; });
        // Left until the loops are done, because it empties the connections_ they walk through.
        if (reboot_requested_) begin_reboot();
    }
    unlisten();
    for (auto &conn : connections_) close(*conn, "instrument stopped");
    connections_.clear();
}

void Server::accept_all() {
    for (;;) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto conn = std::make_unique<Connection>();
        conn->id = next_id_++;
        conn->fd.reset(fd);
        // Captures the number and not conn, a local pointer that is moved away below.
        conn->session.emplace(instrument_, [this, id = conn->id](std::string_view text) {
            if (trace_) trace_->line(std::to_string(id) + " " + std::string(text));
        });
        note(*conn, "connected");
        connections_.push_back(std::move(conn));
    }
}

// Alternates between header and payload until the socket is empty, the budget is spent, the
// session pauses input or the link closes. recv() is asked for no more than the current part
// lacks, so the next frame stays in the socket.
void Server::read_from(Connection &conn) {
    std::size_t budget = kReadBurst;
    std::array<std::uint8_t, 65536> scratch;
    while (!conn.closed && budget > 0 && Clock::now() >= conn.session->input_free_at()) {
        std::uint8_t *target;
        std::size_t want;
        if (!conn.in_payload) {
            target = conn.head.data() + conn.head_got;
            want = conn.head.size() - conn.head_got;
        } else {
            std::size_t left = conn.payload_size - conn.payload_got;
            if (conn.flags & proto::kInRequest) {
                target = conn.request_bytes.data() + conn.payload_got;
                want = left;
            } else if (!(conn.flags & proto::kDeviceClear) && !conn.overrun) {
                // Straight into the message: no copy per frame.
                target = conn.message.data() + conn.message.size() - left;
                want = left;
            } else {
                target = scratch.data();
                want = std::min(left, scratch.size());
            }
        }
        ssize_t n = ::recv(conn.fd.get(), target, std::min(want, budget), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                close(conn, std::string("receive failed: ") + std::strerror(errno));
            return;
        }
        if (n == 0) {
            close(conn, "closed by the host");
            return;
        }
        auto got = static_cast<std::size_t>(n);
        budget -= std::min(budget, got);
        if (!conn.in_payload) {
            conn.head_got += got;
            if (conn.head_got < conn.head.size()) continue;
            conn.payload_size = proto::decode_length(conn.head.data());
            conn.flags = conn.head[4];
            conn.payload_got = 0;
            conn.in_payload = true;
            // Has to come before frame_started(), which makes room for payload_size bytes, and
            // before an in-request is read into its 4-byte array.
            if (conn.payload_size > proto::kMaxPayload ||
                ((conn.flags & proto::kInRequest) && conn.payload_size != 4)) {
                close(conn, "protocol error: bad frame");
                return;
            }
            frame_started(conn);
            if (conn.closed) return;
        } else {
            conn.payload_got += got;
        }
        // Also reached right after the header, so an empty payload completes here. Otherwise the
        // next recv() would ask for 0 bytes, and its result of 0 would be taken for a close by the
        // host.
        if (conn.in_payload && conn.payload_got == conn.payload_size) {
            conn.in_payload = false;
            conn.head_got = 0;
            frame_complete(conn);
        }
    }
}

// Runs when a header is complete, before its payload is read. In-requests carry no message data
// and leave the message alone, so they may come between its frames.
void Server::frame_started(Connection &conn) {
    if (conn.flags & (proto::kInRequest | proto::kDeviceClear)) return;
    if (!conn.message_started) {
        conn.message_started = true;
        if (auto effect = conn.session->begin_message(); effect.close) {
            close(conn, effect.why);
            return;
        }
    }
    // A total of exactly max_message_ still fits. The flag is tested as well, so a small frame
    // after the one that went over is dropped too.
    if (conn.overrun || conn.message.size() + conn.payload_size > max_message_) {
        conn.overrun = true;
        return;
    }
    conn.message.resize(conn.message.size() + conn.payload_size);
}

// A device clear outranks an in-request, and both outrank the end of a message. A data frame
// without the end flag has nothing more to do.
void Server::frame_complete(Connection &conn) {
    conn.session->paced_input(conn.payload_size + proto::kHeaderSize, Clock::now());
    if (conn.flags & proto::kDeviceClear) {
        device_clear(conn);
    } else if (conn.flags & proto::kInRequest) {
        const std::uint32_t size = proto::decode_length(conn.request_bytes.data());
        if (size == 0)
            close(conn, "protocol error: in-request for 0 bytes");
        else
            conn.session->request(size);
    } else if (conn.flags & proto::kEndOfMessage) {
        message_complete(conn);
    }
}

// Executes the message, or only tells the session that it was too long. A reboot is just noted,
// because run() is still going through its connections.
void Server::message_complete(Connection &conn) {
    conn.message_started = false;
    if (conn.overrun) {
        conn.overrun = false;
        conn.message.clear();
        conn.session->message_too_long(max_message_);
        return;
    }
    auto effect = conn.session->execute(conn.message, Clock::now());
    conn.message.clear();
    if (effect.reboot) reboot_requested_ = true;
    if (effect.close) close(conn, effect.why);
}

// Drops the unfinished message and the waiting replies, then answers with an empty device clear
// frame, queued behind a frame that was already partly sent.
void Server::device_clear(Connection &conn) {
    note(conn, "device clear");
    // Looked up before the queue is emptied below, which would lose the pending hang-up.
    const bool hang_up_queued =
        std::any_of(conn.out.begin(), conn.out.end(), [](const OutFrame &f) { return f.hang_up; });
    if (auto effect = conn.session->clear(); effect.close || hang_up_queued) {
        close(conn, "hung up by fault: its reply was cleared");
        return;
    }
    conn.message.clear();
    conn.message_started = false;
    conn.overrun = false;
    // A frame partly written must be finished to keep the stream in step;
    // the ones not yet begun are dropped.
    if (!conn.out.empty() && conn.out.front().sent > 0) {
        conn.out.resize(1);
    } else {
        conn.out.clear();
    }
    OutFrame frame;
    frame.header = proto::encode_header(0, proto::kDeviceClear);
    enqueue(conn, std::move(frame));
}

void Server::serve(Connection &conn) {
    auto piece = conn.session->take(Clock::now());
    if (!piece) return;
    OutFrame frame;
    frame.header =
        proto::encode_header(static_cast<std::uint32_t>(piece->length), piece->end ? proto::kEndOfMessage : 0);
    // A cut piece without bytes gets no header: its total is 0, so write_to() sends nothing and
    // goes on to the close.
    frame.header_size = (piece->cut && piece->length == 0) ? 0 : proto::kHeaderSize;
    frame.offset = piece->offset;
    frame.length = piece->length;
    frame.close_after = piece->cut;
    frame.hang_up = piece->hang_up;
    frame.data = std::move(piece->data);
    enqueue(conn, std::move(frame));
}

// Pacing counts the header along with the payload. Frames have to be queued in sending order, as
// write_to() looks at the front alone.
void Server::enqueue(Connection &conn, OutFrame frame) {
    frame.due = conn.session->paced_output(frame.header_size + frame.length, Clock::now());
    conn.out.push_back(std::move(frame));
}

void Server::write_to(Connection &conn) {
    while (!conn.out.empty() && conn.out.front().due <= Clock::now()) {
        OutFrame &frame = conn.out.front();
        std::size_t total = frame.header_size + frame.length;
        if (frame.hang_up && !conn.hanging_up) {
            // Shut off before the host can see the reply: its next send then
            // fails at once instead of racing the close below.
            ::shutdown(conn.fd.get(), SHUT_RD);
            conn.hanging_up = true;
        }
        while (frame.sent < total) {
            std::array<iovec, 2> parts{};
            int count = 0;
            if (frame.sent < frame.header_size) {
                parts[count++] = {frame.header.data() + frame.sent, frame.header_size - frame.sent};
            }
            // With 300 bytes of a 1000-byte payload gone, the header part is left out and the
            // payload part starts at offset + 300 with 700 to go.
            std::size_t data_sent = frame.sent > frame.header_size ? frame.sent - frame.header_size : 0;
            if (data_sent < frame.length) {
                parts[count++] = {const_cast<std::uint8_t *>(frame.data->data() + frame.offset + data_sent),
                                  frame.length - data_sent};
            }
            msghdr message{};
            message.msg_iov = parts.data();
            message.msg_iovlen = static_cast<std::size_t>(count);
            // MSG_NOSIGNAL turns a lost peer into an EPIPE error, which closes this link, instead
            // of a SIGPIPE, which by default ends the process.
            ssize_t n = ::sendmsg(conn.fd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                close(conn, std::string("send failed: ") + std::strerror(errno));
                return;
            }
            frame.sent += static_cast<std::size_t>(n);
        }
        // Copied out because frame refers to the front element, which pop_front() destroys.
        bool close_after = frame.close_after;
        bool hang_up = frame.hang_up;
        conn.session->release(frame.data);
        conn.out.pop_front();
        if (close_after) {
            close(conn, "broken by fault in the middle of a reply");
            return;
        }
        if (hang_up) {
            close(conn, "hung up by fault after the reply");
            return;
        }
    }
}

// A second call does nothing. The queue is emptied here, so a caller must not use a reference to
// one of its frames afterwards.
void Server::close(Connection &conn, std::string_view why) {
    if (conn.closed) return;
    note(conn, "closed: " + std::string(why));
    conn.closed = true;
    conn.fd.reset();
    conn.out.clear();
    conn.session->clear();
}

// The connections and their sessions go before the instrument reboots, as the sessions were made
// on it. Until reboot_at_ the loop in run() goes on without a listener and still reacts to a stop.
void Server::begin_reboot() {
    reboot_requested_ = false;
    if (trace_) trace_->line("reboot");
    // Gone from the folder before any host sees its connection drop.
    unlisten();
    for (auto &conn : connections_) close(*conn, "instrument reboots");
    connections_.clear();
    instrument_.reboot();
    reboot_at_ = Clock::now() + config_.reboot_time;
}

}  // namespace sim
