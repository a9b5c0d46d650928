/*
 * Opens an instrument, asks it for its status and then its identity, and turns the replies into
 * one outcome. The lookups by serial number and by listed place both end in IdentifyAtAddress,
 * which does the whole exchange. The connection id is the state they share: -1 means none is open,
 * a failure leaves it at -1, and after a success the caller has to close it. The helpers for
 * splitting and trimming text work on the replies alone.
 */
#include "flow/identification.h"

#include <algorithm>
#include <optional>

#include "flow/link_holder.h"
#include "link/meterio.h"
#include "platform/text.h"
#include "settings/number_text.h"

namespace flow {

namespace {

constexpr std::size_t kTextRoom = 256;  // texts of at most 255 bytes
constexpr std::size_t kAddressRoom = 512;

// One reply as text: at most 255 bytes, cut at a character boundary, ending
// at its first zero byte. One byte more than kept is read, so that a
// character that the limit would split is recognised and dropped whole.
std::int32_t ReceiveText(std::int32_t connection, std::string &text)
{
    std::array<char, kTextRoom + 1> buffer{};
    std::int32_t length = 0;
    if (const std::int32_t received =
            MioReceive(connection, buffer.data(), static_cast<std::int32_t>(kTextRoom), &length);
        received != MIO_OK) {
        return received;
    }
    // The reported length is clamped to the room offered, so a negative or oversized value cannot
    // lead the view outside the buffer.
    const auto placed = static_cast<std::size_t>(std::clamp<std::int32_t>(length, 0, kTextRoom));
    std::string_view reply(buffer.data(), placed);
    reply = reply.substr(0, reply.find('\0'));
    text = std::string(platform::CutUtf8(reply, kTextRoom - 1));
    return MIO_OK;
}

IdentifyOutcome Failure(std::uint32_t text, FailureLine line, std::int32_t linkError, const char *step)
{
    IdentifyOutcome outcome;
    outcome.failureText = text;
    outcome.failureLine = line;
    outcome.linkError = linkError;
    outcome.failedStep = step;
    return outcome;
}

}  // namespace

std::string WithoutLineEnd(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

void CloseConnection(std::int32_t &connection)
{
    if (connection != -1) {
        MioFinish(connection);
        // Resetting the id makes a second call harmless, so failure paths and callers may both
        // close.
        connection = -1;
    }
}

bool IsUpdateModeStatus(std::string_view reply)
{
    return settings::ParseDecimal(reply) == 0;
}

std::array<std::string, 4> SplitIdentityReply(std::string_view reply)
{
    reply = reply.substr(0, reply.find('\0'));
    std::array<std::string, 4> fields;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t comma = reply.find(',');
        if (comma == 0) {
            fields[i] = "???";
        } else if (comma != std::string_view::npos) {
            fields[i] = reply.substr(0, comma);
        }
        if (comma != std::string_view::npos) {
            reply.remove_prefix(comma + 1);
        }
    }
    // The last field ends at a further comma or, without one, at the line feed.
    std::size_t end = reply.find(',');
    // The comma is looked for first, so text after a fourth comma is dropped and the line feed
    // matters only when there is no such comma.
    if (end == std::string_view::npos) {
        end = reply.find('\n');
    }
    if (end == 0) {
        fields[3] = "???";
    } else if (end != std::string_view::npos) {
        fields[3] = reply.substr(0, end);
    }
    return fields;
}

std::string ModelLineOf(std::string_view line)
{
    constexpr std::size_t kModelLineRoom = 260;  // 259 bytes and the zero
    // The line is ended at its first zero byte before it is measured, so bytes behind that zero do
    // not count towards the 259.
    line = line.substr(0, line.find('\0'));
    return std::string(platform::CutUtf8(line, kModelLineRoom - 1));
}

namespace {

bool SameSerial(const IdentifyOutcome &outcome, std::string_view serial)
{
    // Blanks around the field are the reply's layout, not the number.
    std::string_view reported = outcome.fields[2];
    while (!reported.empty() && (reported.front() == ' ' || reported.front() == '\t')) {
        reported.remove_prefix(1);
    }
    while (!reported.empty() && (reported.back() == ' ' || reported.back() == '\t')) {
        reported.remove_suffix(1);
    }
    return reported == serial;
}

}  // namespace

IdentifyOutcome ConnectAndIdentify(std::string_view serial, std::int32_t &connection, IdentifyScope scope)
{
    std::array<char, kTextRoom> serialText{};
    // The fixed array bounds the serial number and gives the link calls a C string. The same
    // shortened text is used for the search, the address and the comparison afterwards.
    platform::CopyTruncated(serialText, serial.substr(0, serial.find('\0')));
    // A listed instrument is opened by the address the search gave. The USB address encoded from
    // the serial number is only the fallback for one that is not listed.
    if (std::optional<FoundAddress> place = LocateInstrument(serialText.data())) {
        return ConnectAndIdentify(*place, connection, scope);
    }
    std::array<char, kAddressRoom> address{};
    if (MioEncodeSerialNumber(address.data(), static_cast<std::int32_t>(address.size()), serialText.data()) != MIO_OK) {
        // An empty or malformed serial number simply fails to open below.
        address.fill('\0');
    }
    IdentifyOutcome outcome = IdentifyAtAddress(MIO_WIRE_USB, address.data(), connection, scope);
    if (outcome.ok) {
        outcome.serialDiffers = !SameSerial(outcome, serialText.data());
    }
    return outcome;
}

IdentifyOutcome ConnectAndIdentify(const FoundAddress &place, std::int32_t &connection, IdentifyScope scope)
{
    IdentifyOutcome outcome = IdentifyAtAddress(place.wireKind, place.address.c_str(), connection, scope);
    if (outcome.ok) {
        // The comparison needs the identity fields, so it is made only after a success. A mismatch
        // is reported but does not undo it: ok stays true and the connection stays open for the
        // caller to judge.
        outcome.serialDiffers = !SameSerial(outcome, place.serial);
    }
    return outcome;
}

IdentifyOutcome IdentifyAtAddress(std::int32_t wireKind, const char *address, std::int32_t &connection,
                                  IdentifyScope scope)
{
    // The id goes into a local first, so connection takes a new value only when the opening
    // succeeded. After a failed opening there is nothing to close.
    std::int32_t opened = -1;
    if (const std::int32_t r = MioInitialize(wireKind, address, &opened); r != MIO_OK) {
        connection = -1;
        IdentifyOutcome failure = Failure(kTextCannotConnect, FailureLine::Status, r, "open");
        failure.linkHolder = LinkHolder(r, wireKind, address);
        return failure;
    }
    connection = opened;

    std::string reply;
    if (const std::int32_t sent = MioSend(connection, "STATUS:ERROR?"); sent != MIO_OK) {
        CloseConnection(connection);
        return Failure(kTextStatusCannotSend, FailureLine::Status, sent, "STATUS:ERROR?");
    }
    if (const std::int32_t received = ReceiveText(connection, reply); received != MIO_OK) {
        CloseConnection(connection);
        return Failure(kTextStatusCannotReceive, FailureLine::Status, received, "STATUS:ERROR?");
    }
    // Both facts are taken from the reply now, because the same string receives the identity reply
    // further down.
    const bool updateMode = IsUpdateModeStatus(reply);
    const std::string statusReply = WithoutLineEnd(reply);
    // The status is known from here on, whatever fails next.
    const auto failure = [&](std::uint32_t text, FailureLine line, std::int32_t error, const char *step) {
        // Every failure from here on passes through this lambda, which keeps the rule that a
        // failed identification leaves no open connection.
        CloseConnection(connection);
        IdentifyOutcome outcome = Failure(text, line, error, step);
        outcome.updateMode = updateMode;
        outcome.statusReply = statusReply;
        return outcome;
    };
    // The link itself worked, so the outcome carries MIO_OK and an empty step; only the text
    // number tells the reason. "*IDN?" is not asked in this case.
    if (!updateMode && scope == IdentifyScope::UpdateModeOnly) {
        return failure(kTextNotUpdateMode, FailureLine::Status, MIO_OK, "");
    }
    if (const std::int32_t sent = MioSend(connection, "*IDN?"); sent != MIO_OK) {
        return failure(kTextIdentityCannotSend, FailureLine::Identity, sent, "*IDN?");
    }
    if (const std::int32_t received = ReceiveText(connection, reply); received != MIO_OK) {
        return failure(kTextIdentityCannotReceive, FailureLine::Identity, received, "*IDN?");
    }

    IdentifyOutcome outcome;
    outcome.ok = true;
    outcome.updateMode = updateMode;
    outcome.statusReply = statusReply;
    outcome.fields = SplitIdentityReply(reply);
    // The line the package check reads the model from, as the wizard's
    // identity page shows it.
    outcome.modelLine = ModelLineOf("Model: " + outcome.fields[1]);
    return outcome;
}

IdentifyOutcome QueryIdentity(std::string_view serial)
{
    std::int32_t connection = -1;
    IdentifyOutcome outcome = ConnectAndIdentify(serial, connection, IdentifyScope::AnyMode);
    // After a failure the id is already -1 and this does nothing; after a success it ends the
    // connection, which the caller never gets to see.
    CloseConnection(connection);
    return outcome;
}

}  // namespace flow
