// Identification of the chosen instrument over the link, without a window:
// the update flow (flow/updater.h) calls ConnectAndIdentify, and the view
// shows the outcome on its labels (a failure's text on the status line or on
// the first identity line, else the four identity lines). Blocks on the instrument: runs on
// a worker thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "flow/instrument_search.h"

namespace flow {

// Why an identification failed: the number of the wizard text that says so
// (texts/wizard_strings.h), which the front ends show.
enum FailureText : std::uint32_t {
    kTextCannotConnect = 105,
    kTextStatusCannotSend = 107,
    kTextStatusCannotReceive = 108,
    kTextNotUpdateMode = 109,
    kTextIdentityCannotSend = 110,  // also: the reboot command could not be sent
    kTextIdentityCannotReceive = 111,
};

// Where a failure's text is shown: the status line, or the first of the
// identity lines (the maker's). The view maps each to its label.
enum class FailureLine { None, Status, Identity };

// Whether an identification requires update mode: the update flow does, a
// listing or a check (nothing written) asks "*IDN?" in any mode.
enum class IdentifyScope { UpdateModeOnly, AnyMode };

struct IdentifyOutcome {
    // Identified: in update mode, or in any mode with IdentifyScope::AnyMode
    // (updateMode tells which).
    bool ok = false;
    // The "STATUS:ERROR?" reply (line end removed) and whether its number is
    // 0; known once that reply came, also when "*IDN?" failed afterwards.
    bool updateMode = false;
    std::string statusReply;
    // On failure: the text number (105, 107, 108, 109, 110, 111) and the line
    // it goes on.
    std::uint32_t failureText = 0;
    FailureLine failureLine = FailureLine::None;
    // The failing call's link error (MIO_OK when none failed, or when only
    // the update mode was missing); texts/link_advice.h says what the user
    // can do about it. failedStep: "open", "STATUS:ERROR?" or "*IDN?".
    std::int32_t linkError = 0;
    std::string failedStep;
    // With MIO_ERR_IN_USE: who holds the instrument ("in use by process N
    // (name)"), empty when that could not be seen.
    std::string linkHolder;
    // On success: the four fields of the "*IDN?" reply
    // (texts::IdentityLines words them).
    std::array<std::string, 4> fields;
    // The model line ("Model: " and fields[1]) cut to 259 bytes at a
    // character boundary: the instrument's side of the package check.
    std::string modelLine;
    // The serial number "*IDN?" reported (fields[2]) is not the one the
    // instrument was chosen by: another instrument answers at its address.
    bool serialDiffers = false;
};

// Opens a connection to the instrument with that serial number, where the
// search lists it first (a USB transport before the LAN; the link's "usb:"
// address when it is not listed) (connection
// becomes its id), asks "STATUS:ERROR?" and requires it to answer 0 (update
// mode) unless scope is AnyMode, asks "*IDN?" and splits the reply. On
// success the connection stays open. On a failure after the opening the
// connection is closed again (connection is -1). Keeps nothing of its own.
IdentifyOutcome ConnectAndIdentify(std::string_view serial, std::int32_t &connection,
                                   IdentifyScope scope = IdentifyScope::UpdateModeOnly);

// The same for the instrument the search listed at place; serialDiffers
// compares with place.serial.
IdentifyOutcome ConnectAndIdentify(const FoundAddress &place, std::int32_t &connection,
                                   IdentifyScope scope = IdentifyScope::UpdateModeOnly);

// The same for a link address ("sim:SN1", "vxi11:SN3") of that wire kind,
// without the serial number check.
IdentifyOutcome IdentifyAtAddress(std::int32_t wireKind, const char *address, std::int32_t &connection,
                                  IdentifyScope scope);

// Identifies the instrument in any mode and closes it again: what an
// instrument says of itself after a reboot.
IdentifyOutcome QueryIdentity(std::string_view serial);

// Closes connection when it is not -1 and sets it to -1.
void CloseConnection(std::int32_t &connection);

// An "STATUS:ERROR?" reply whose leading decimal number is 0.
bool IsUpdateModeStatus(std::string_view reply);

// The four fields of an "*IDN?" reply: comma-separated; an empty field before
// a comma is "???"; a missing field is empty; the fourth ends at a comma or at
// the line feed and is empty when neither follows it.
std::array<std::string, 4> SplitIdentityReply(std::string_view reply);

// The text without the line feeds and carriage returns at its end.
std::string WithoutLineEnd(std::string text);

// The model line as the package check keeps it: cut to 259 bytes at a
// character boundary.
std::string ModelLineOf(std::string_view line);

}  // namespace flow
