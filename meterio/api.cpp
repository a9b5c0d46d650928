// The C entry points: argument checks, then the registry and the session.
#include "link/meterio.h"

#include "meterio/address.h"
#include "meterio/lan_resource.h"
#include "meterio/registry.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

namespace {

using meterio::global_registry;
using meterio::Session;

// Nothing may leave a C entry point as an exception.
template <typename Body>
std::int32_t guarded(Body body) {
    // The bad_alloc handler has to come first: it derives from std::exception, and the general
    // handler would otherwise turn it into MIO_ERR_IO.
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return MIO_ERR_NO_MEMORY;
    } catch (const std::exception &) {
        return MIO_ERR_IO;
    }
}

// Holds a connection's claim for one call.
class Claim {
public:
    explicit Claim(Session &session)
        : session_(session),
          held_(session.try_claim()) {}
    // A copy would release the same claim a second time when it is destroyed.
    Claim(const Claim &) = delete;
    Claim &operator=(const Claim &) = delete;
    ~Claim() {
        // Only a claim that was obtained is given back. Releasing after a failed try_claim would
        // drop the claim of the thread that is still in its call.
        if (held_) {
            session_.release_claim();
        }
    }
    bool held() const { return held_; }

private:
    Session &session_;
    bool held_;
};

// Runs an operation on an open connection and records its status there.
// The registry's reference keeps the connection alive to the end of the
// call even when another thread finishes it meanwhile. A call refused
// because another thread is in one leaves the connection as it was, its
// last status included.
template <typename Body>
std::int32_t on_session(std::int32_t id, Body body) {
    return guarded([&]() -> std::int32_t {
        const auto session = global_registry().find(id);
        if (!session) {
            return MIO_ERR_UNKNOWN_ID;
        }
        // Declared after session, so it is destroyed before it: the claim is released while the
        // reference still keeps the connection alive. It also covers set_last_error below, so the
        // status is written under the claim.
        const Claim claim(*session);
        if (!claim.held()) {
            return MIO_ERR_STATE;
        }
        MioError result;
        // Caught here rather than left to guarded, so that running out of memory is also recorded
        // as the connection's last status.
        try {
            result = body(*session);
        } catch (const std::bad_alloc &) {
            result = MIO_ERR_NO_MEMORY;
        }
        session->set_last_error(result);
        return result;
    });
}

bool known_wire(std::int32_t wire) { return wire == MIO_WIRE_USB || wire == MIO_WIRE_LAN; }

// Longest address taken: a record's text, or on the LAN a resource name.
std::size_t longest_address(std::int32_t wire) {
    return wire == MIO_WIRE_LAN ? std::max<std::size_t>(MIO_RECORD_SIZE, meterio::kLanResourceMax) : MIO_RECORD_SIZE;
}

std::span<const std::byte> bytes_of(const void *data, std::size_t size) {
    return {static_cast<const std::byte *>(data), size};
}

// The checks both descriptions make of their arguments, then the text that
// `describe` makes for the address, copied into the caller's buffer.
template <typename Describe>
std::int32_t describe_address(int32_t wireKind, const char *address, char *output, int32_t outputSize,
                              Describe describe) {
    // The wire kind is judged before the pointers, because longest_address depends on it. The
    // output is first touched after both checks have passed.
    if (!known_wire(wireKind)) {
        return MIO_ERR_WIRE_KIND;
    }
    if (address == nullptr || output == nullptr || outputSize < 1) {
        return MIO_ERR_ARGUMENT;
    }
    output[0] = '\0';
    const auto longest = longest_address(wireKind);
    // Reads one byte past the limit at most. That extra byte tells a text of exactly the longest
    // length, which is accepted, from a longer one, which is refused below.
    const std::string_view text(address, strnlen(address, longest + 1));
    if (text.size() > longest) {
        return MIO_ERR_ADDRESS;
    }
    return guarded([&]() -> std::int32_t {
        std::string description;
        // A failing describe leaves the caller with the empty text set above, whatever it may have
        // put into description.
        if (const auto r = describe(text, description); r != MIO_OK) {
            return r;
        }
        return meterio::copy_text(description, output, outputSize);
    });
}

}  // namespace

extern "C" {

int32_t MioSearchDevices(int32_t wireKind, MioDeviceRecord *table, int32_t capacity, int32_t *count,
                         const char * /*option*/) {
    // Cleared before any check, so that a refused call also reports zero records when count is
    // given.
    if (count != nullptr) {
        *count = 0;
    }
    if (!known_wire(wireKind)) {
        return MIO_ERR_WIRE_KIND;
    }
    // A null table is accepted with capacity 0. Such a call ends in MIO_ERR_BUFFER if there is any
    // address to deliver, and otherwise returns the status of the search.
    if (count == nullptr || capacity < 0 || (table == nullptr && capacity > 0)) {
        return MIO_ERR_ARGUMENT;
    }
    return guarded([&]() -> std::int32_t {
        std::vector<std::string> addresses;
        // The status is kept and not acted on yet: addresses that were found are still delivered,
        // and the status is returned after the last of them.
        const auto result = global_registry().search(addresses, wireKind);
        std::int32_t filled = 0;
        for (const auto &address : addresses) {
            // Checked before each write, so table[filled] stays within capacity. With capacity 2
            // and three addresses, two records are filled, count is 2 and MIO_ERR_BUFFER is
            // returned in place of the search status.
            if (filled == capacity) {
                return MIO_ERR_BUFFER;
            }
            MioDeviceRecord &record = table[filled];
            // Clears the whole field, so that no earlier content of the caller's table remains
            // behind the terminating zero.
            std::memset(record.address, 0, sizeof record.address);
            // Addresses are at most "usbtmc:" and MIO_SERIAL_MAX bytes, which fits.
            meterio::copy_text(address, record.address, MIO_RECORD_SIZE);
            *count = ++filled;
        }
        return result;
    });
}

int32_t MioDecodeSerialNumber(char *output, int32_t outputSize, const MioDeviceRecord *record) {
    if (output == nullptr || outputSize < 1 || record == nullptr) {
        return MIO_ERR_ARGUMENT;
    }
    output[0] = '\0';
    // The record comes from the caller and may lack a terminating zero. A length equal to the full
    // field means none was found, and the record is refused.
    const auto length = strnlen(record->address, MIO_RECORD_SIZE);
    if (length == MIO_RECORD_SIZE) {
        return MIO_ERR_ADDRESS;
    }
    meterio::Address address;
    if (const auto r = meterio::parse_address({record->address, length}, address); r != MIO_OK) {
        return r;
    }
    // The serial is a view into the record, so it is copied out while the record is still at hand.
    return meterio::copy_text(address.serial, output, outputSize);
}

int32_t MioEncodeSerialNumber(char *output, int32_t outputSize, const char *serial) {
    if (output == nullptr || outputSize < 1 || serial == nullptr) {
        return MIO_ERR_ARGUMENT;
    }
    output[0] = '\0';
    // A serial that is too long is cut to MIO_SERIAL_MAX + 1 bytes, which is still over the limit,
    // so is_valid_serial refuses it without the rest being read.
    const std::string_view text(serial, strnlen(serial, MIO_SERIAL_MAX + 1));
    if (!meterio::is_valid_serial(text)) {
        return MIO_ERR_ADDRESS;
    }
    return guarded([&]() -> std::int32_t {
        // The result names no particular transport: "A12" becomes "usb:A12", which needs 8 bytes
        // with its zero. The string is allocated, hence the guard.
        return meterio::copy_text(meterio::make_address(meterio::kAnyTransport, text), output, outputSize);
    });
}

int32_t MioInitialize(int32_t wireKind, const char *address, int32_t *id) {
    if (id != nullptr) {
        *id = -1;
    }
    if (!known_wire(wireKind)) {
        return MIO_ERR_WIRE_KIND;
    }
    if (address == nullptr || id == nullptr) {
        return MIO_ERR_ARGUMENT;
    }
    // Longer than any address of ours: refused without reading further.
    const auto longest = longest_address(wireKind);
    const std::string_view text(address, strnlen(address, longest + 1));
    if (text.size() > longest) {
        return MIO_ERR_ADDRESS;
    }
    return guarded([&]() -> std::int32_t { return global_registry().open(text, *id, wireKind); });
}

int32_t MioDescribeHolder(int32_t wireKind, const char *address, char *output, int32_t outputSize) {
    return describe_address(wireKind, address, output, outputSize, [&](std::string_view text, std::string &out) {
        meterio::LockHolder who;
        const auto r = global_registry().holder(text, who, wireKind);
        if (r == MIO_OK) {
            out = meterio::describe_holder(who);
        }
        return r;
    });
}

int32_t MioDescribeResource(int32_t wireKind, const char *address, char *output, int32_t outputSize) {
    return describe_address(wireKind, address, output, outputSize, [&](std::string_view text, std::string &out) {
        return global_registry().resource_name(text, wireKind, out);
    });
}

int32_t MioGetUsbIds(int32_t wireKind, const char *address, MioUsbIds *ids) {
    // Stricter than known_wire: the LAN wire is refused here as well. The limit below can
    // therefore be MIO_RECORD_SIZE without asking longest_address.
    if (wireKind != MIO_WIRE_USB) {
        return MIO_ERR_WIRE_KIND;
    }
    if (address == nullptr || ids == nullptr) {
        return MIO_ERR_ARGUMENT;
    }
    *ids = MioUsbIds{0, 0, -1};
    const std::string_view text(address, strnlen(address, MIO_RECORD_SIZE + 1));
    if (text.size() > MIO_RECORD_SIZE) {
        return MIO_ERR_ADDRESS;
    }
    return guarded([&]() -> std::int32_t { return global_registry().usb_ids(text, *ids); });
}

int32_t MioFinish(int32_t id) {
    // Goes to the registry without taking a claim, so a call in progress on another thread does
    // not make this one return MIO_ERR_STATE at this point.
    return guarded([&]() -> std::int32_t { return global_registry().close(id); });
}

int32_t MioSetTimeout(int32_t id, int32_t timeout) {
    return on_session(id, [&](Session &s) { return s.set_timeout(timeout); });
}

int32_t MioSend(int32_t id, const char *command) {
    return on_session(id, [&](Session &s) {
        // Checked inside on_session, so a bad argument is recorded as the last status, and an
        // unknown id or a busy connection is reported ahead of it.
        if (command == nullptr || *command == '\0') {
            return MIO_ERR_ARGUMENT;
        }
        // The terminating zero is not part of the message. Data that contains zero bytes has to go
        // through MioSendOnly, which takes a length.
        return s.send_message(bytes_of(command, std::strlen(command)));
    });
}

int32_t MioReceive(int32_t id, char *buffer, int32_t size, int32_t *length) {
    if (length != nullptr) {
        *length = 0;
    }
    return on_session(id, [&](Session &s) {
        if (buffer == nullptr || size < 1 || length == nullptr) {
            return MIO_ERR_ARGUMENT;
        }
        std::size_t placed = 0;
        const auto r = s.receive({reinterpret_cast<std::byte *>(buffer), static_cast<std::size_t>(size)}, placed);
        // The length is passed on only after success. On a failure it stays 0, even if bytes were
        // already placed in the buffer.
        if (r == MIO_OK) {
            *length = static_cast<std::int32_t>(placed);
        }
        return r;
    });
}

int32_t MioSendOnly(int32_t id, const void *data, int32_t length, int32_t end) {
    return on_session(id, [&](Session &s) {
        // An end mark needs at least one byte to go with it, so length 0 with end set is refused.
        if (length < 0 || (data == nullptr && length > 0) || (length == 0 && end != 0)) {
            return MIO_ERR_ARGUMENT;
        }
        // An empty piece succeeds without sending anything, but on_session still records MIO_OK as
        // the last status.
        if (length == 0) {
            return MIO_OK;
        }
        return s.send_piece(bytes_of(data, static_cast<std::size_t>(length)), end != 0);
    });
}

int32_t MioReceiveBlockHeader(int32_t id, int32_t *length) {
    if (length != nullptr) {
        *length = 0;
    }
    return on_session(id, [&](Session &s) {
        if (length == nullptr) {
            return MIO_ERR_ARGUMENT;
        }
        std::uint32_t announced = 0;
        const auto r = s.receive_block_header(announced);
        if (r == MIO_OK) {
            *length = static_cast<std::int32_t>(announced);  // nine digits at most
        }
        return r;
    });
}

int32_t MioReceiveBlockData(int32_t id, void *buffer, int32_t size, int32_t *received, int32_t *end) {
    if (received != nullptr) {
        *received = 0;
    }
    if (end != nullptr) {
        *end = 0;
    }
    return on_session(id, [&](Session &s) {
        // Size 0 is allowed, with or without a buffer, and still reaches the session as an empty
        // span, so the end flag can be asked for without taking data.
        if (size < 0 || (buffer == nullptr && size > 0) || received == nullptr || end == nullptr) {
            return MIO_ERR_ARGUMENT;
        }
        std::size_t placed = 0;
        bool finished = false;
        const auto r =
            s.receive_block_data({static_cast<std::byte *>(buffer), static_cast<std::size_t>(size)}, placed, finished);
        if (r == MIO_OK) {
            *received = static_cast<std::int32_t>(placed);
            *end = finished ? 1 : 0;
        }
        return r;
    });
}

int32_t MioGetLastError(int32_t id) {
    return guarded([&]() -> std::int32_t {
        // Takes no claim and stores nothing, so it can be asked while another thread is in a call
        // and reading the status does not change it.
        const auto session = global_registry().find(id);
        return session ? session->last_error() : MIO_ERR_UNKNOWN_ID;
    });
}

}  // extern "C"
