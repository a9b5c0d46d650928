// The instrument's end of the link: a UNIX stream socket named after its
// serial number in the simulator folder, speaking the framing of
// meterio/sim_protocol.h. One poll loop serves every connection; they share
// the one instrument and each has its own input and output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "sim/instrument.h"
#include "sim/reply_session.h"
#include "sim/trace.h"
#include "sim/unique_fd.h"

namespace sim {

struct ServerConfig {
    std::filesystem::path dir;                   // simulator folder
    std::chrono::milliseconds reboot_time{300};  // socket absent while rebooting
    int watch_fd = -1;                           // stop at end of input here (-1: none)
    std::size_t max_message = 0;                 // 0: the flash size or 64 MiB, + 1 MiB
};

// Serial numbers name socket files: 1 to 48 printable ASCII bytes without
// blanks, '/', '\\' or ':', not beginning with '.'.
bool valid_serial(std::string_view serial);

class Server {
public:
    Server(Instrument &instrument, ServerConfig config, Trace *trace = nullptr);
    ~Server();  // removes the socket
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Creates the folder (mode 0700) when missing and the socket, atomically
    // under its final name. Throws std::system_error or std::runtime_error
    // (another instrument with this serial number is listening there).
    void listen();
    const std::filesystem::path &socket_path() const { return socket_path_; }

    // Serves until request_stop() or the end of input on the watched
    // descriptor; then removes the socket. The instrument (faults included)
    // belongs to the thread running this until it returns: set it up before.
    // Throws std::runtime_error when the socket cannot be made again after a
    // reboot.
    void run();

    // Safe from a signal handler and from another thread.
    void request_stop() noexcept;

private:
    using Clock = std::chrono::steady_clock;
    struct Connection;
    struct OutFrame;

    void accept_all();
    void read_from(Connection &conn);
    void frame_started(Connection &conn);
    void frame_complete(Connection &conn);
    void message_complete(Connection &conn);
    void device_clear(Connection &conn);
    void serve(Connection &conn);
    void enqueue(Connection &conn, OutFrame frame);
    void write_to(Connection &conn);
    void close(Connection &conn, std::string_view why);
    void unlisten();
    void begin_reboot();
    void note(const Connection &conn, std::string_view text);

    Instrument &instrument_;
    ServerConfig config_;
    Trace *trace_;
    std::filesystem::path socket_path_;
    UniqueFd listener_;
    std::optional<std::pair<dev_t, ino_t>> socket_identity_;
    UniqueFd wake_;
    std::list<std::unique_ptr<Connection>> connections_;
    int next_id_ = 1;
    std::optional<Clock::time_point> reboot_at_;
    bool reboot_requested_ = false;
    std::size_t max_message_ = 0;
};

}  // namespace sim
