// mio-session: finds the instruments, opens one and asks who it is.
//   mio-session [--serial SERIAL]
#include "link/meterio.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Both the size of the search table and the capacity passed with it, so the two must stay equal.
constexpr int kMaxInstruments = 127;

// Owns one open connection and finishes it on an early return from main(). An id of -1 means
// nothing to close. Copying is deleted because two owners would finish the same id twice.
struct Connection {
    std::int32_t id = -1;
    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() {
        if (id != -1) {
            MioFinish(id);
        }
    }
};

const char *error_name(std::int32_t code) {
    switch (code) {
    case MIO_OK:
        return "no error";
    case MIO_ERR_ARGUMENT:
        return "bad argument";
    case MIO_ERR_WIRE_KIND:
        return "unsupported wire kind";
    case MIO_ERR_ADDRESS:
        return "malformed address or serial number";
    case MIO_ERR_NOT_FOUND:
        return "no such instrument";
    case MIO_ERR_OPEN:
        return "instrument could not be opened";
    case MIO_ERR_UNKNOWN_ID:
        return "unknown connection";
    case MIO_ERR_TIMEOUT:
        return "time-out";
    case MIO_ERR_IO:
        return "input/output error";
    case MIO_ERR_DISCONNECTED:
        return "instrument disconnected";
    case MIO_ERR_PROTOCOL:
        return "protocol error";
    case MIO_ERR_BUFFER:
        return "buffer too small";
    case MIO_ERR_TOO_MANY:
        return "too many connections";
    case MIO_ERR_STATE:
        return "call out of order";
    case MIO_ERR_NO_MEMORY:
        return "out of memory";
    case MIO_ERR_ACCESS:
        return "permission denied";
    case MIO_ERR_DRIVER:
        return "usbtmc driver too old (Linux 4.19 or later needed)";
    case MIO_ERR_DUPLICATE:
        return "two instruments have this serial number";
    case MIO_ERR_IN_USE:
        return "instrument in use by another connection";
    default:
        return "unknown error";
    }
}

// Returns 1 so that callers can report a failure and pass on the exit status in one statement.
int fail(const char *what, std::int32_t code) {
    std::fprintf(stderr, "mio-session: %s failed: %s (%d)\n", what, error_name(code), static_cast<int>(code));
    return 1;
}

// Sends a query and prints its reply as "<query> -> <reply>".
int query(std::int32_t id, const char *command) {
    if (const auto r = MioSend(id, command); r != MIO_OK) {
        return fail(command, r);
    }
    // One receive: a reply that fills the buffer may go on, but asking for
    // more would wait for a reply that never comes when it ended right there.
    std::vector<char> buffer(65536);
    std::int32_t length = 0;
    if (const auto r = MioReceive(id, buffer.data(), static_cast<std::int32_t>(buffer.size()), &length); r != MIO_OK) {
        return fail(command, r);
    }
    // Built from the reported length, so the reply needs no terminating zero in the buffer.
    std::string reply(buffer.data(), static_cast<std::size_t>(length));
    // Judged by the received length, not the trimmed text: 65536 bytes ending in a line feed still
    // count as full, though 65535 are printed.
    const bool full = static_cast<std::size_t>(length) == buffer.size();
    // Takes off the whole run of line endings, so "1.25\r\n" prints as "1.25".
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) {
        reply.pop_back();
    }
    std::printf("%s -> %s%s\n", command, reply.c_str(), full ? " [first 65536 bytes]" : "");
    return 0;
}

}  // namespace

// Parses the arguments, lists what the search finds, then opens one instrument and queries it. The
// exit status is 0 on success or for --help, 1 when a step fails and 2 for an argument it does not
// know.
int main(int argc, char **argv) {
    const char *wanted = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The word after --serial is taken as it stands, even if it looks like an option. A
        // --serial with nothing after it falls through to the unknown argument message.
        if (arg == "--serial" && i + 1 < argc) {
            wanted = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            std::printf("usage: mio-session [--serial SERIAL]\n"
                        "Lists the instruments found, opens the first one (or SERIAL) and\n"
                        "prints its replies to *IDN? and STATUS:ERROR?.\n");
            return 0;
        } else {
            std::fprintf(stderr, "mio-session: unknown argument '%s' (try --help)\n", argv[i]);
            return 2;
        }
    }

    std::vector<MioDeviceRecord> table(kMaxInstruments);
    std::int32_t count = 0;
    const auto searched = MioSearchDevices(MIO_WIRE_USB, table.data(), kMaxInstruments, &count, nullptr);
    // A transport refused (the library said why) does not hide the others.
    if (searched == MIO_ERR_DUPLICATE) {
        std::fprintf(stderr, "mio-session: two instruments have the same serial number; unplug one of them\n");
    } else if (searched != MIO_OK && searched != MIO_ERR_BUFFER && searched != MIO_ERR_ACCESS) {
        return fail("search", searched);
    }
    std::printf("%d instrument(s) found\n", static_cast<int>(count));
    // Holds copies of the decoded serials, because the array below lasts for one pass of the loop
    // only.
    std::vector<std::string> serials;
    for (std::int32_t i = 0; i < count; ++i) {
        std::array<char, 256> serial{};
        if (const auto r = MioDecodeSerialNumber(serial.data(), static_cast<std::int32_t>(serial.size()), &table[i]);
            r != MIO_OK) {
            return fail("decoding a serial number", r);
        }
        std::printf("  %s (%s)\n", serial.data(), table[i].address);
        serials.emplace_back(serial.data());
    }
    // A serial given by the user is not compared with the list, so opening it is attempted even
    // when the search did not show it.
    if (wanted == nullptr) {
        if (serials.empty()) {
            std::fprintf(stderr, "mio-session: no instrument found\n");
            return 1;
        }
        // Points into serials, which must not be changed from here on while wanted is in use.
        wanted = serials.front().c_str();
    }

    std::array<char, 512> address{};
    // The opening call takes an address, so the serial is first turned into one.
    if (const auto r = MioEncodeSerialNumber(address.data(), static_cast<std::int32_t>(address.size()), wanted);
        r != MIO_OK) {
        return fail("encoding the serial number", r);
    }
    Connection connection;
    // The id is written straight into the guard, so the returns below close the connection without
    // further code.
    if (const auto r = MioInitialize(MIO_WIRE_USB, address.data(), &connection.id); r != MIO_OK) {
        // Printed here instead of through fail(), so that the message can name the address.
        std::fprintf(stderr, "mio-session: cannot open %s: %s (%d)\n", address.data(), error_name(r),
                     static_cast<int>(r));
        if (r == MIO_ERR_ACCESS) {
            // udev reads rules only from its own folders, not from an install prefix.
            std::fprintf(stderr, "mio-session: copy 70-tidewell-usbtmc.rules to /etc/udev/rules.d, run "
                                 "'udevadm control --reload' and plug the instrument in again\n");
        }
        return 1;
    }
    std::printf("opened %s\n", address.data());
    // The second query is skipped when the first fails. query() has already printed the reason, so
    // nothing is added here.
    if (query(connection.id, "*IDN?") != 0 || query(connection.id, "STATUS:ERROR?") != 0) {
        return 1;
    }
    const auto closing = connection.id;
    // The id is taken out of the guard before the explicit close, or the destructor would finish
    // it a second time. Closing by hand lets a failure reach the exit status, which the destructor
    // cannot do.
    connection.id = -1;
    if (const auto r = MioFinish(closing); r != MIO_OK) {
        return fail("close", r);
    }
    return 0;
}
