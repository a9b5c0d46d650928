#include "wizard/identification.h"

#include <algorithm>
#include <optional>

#include "link/meterio.h"
#include "platform/text.h"
#include "settings/number_text.h"
#include "wizard/link_advice.h"
#include "wizard/wizard_strings.h"

namespace wizard {

namespace {

constexpr std::size_t kTextRoom = 256;  // texts of at most 255 bytes
constexpr std::size_t kAddressRoom = 512;

// One reply as text: at most 255 bytes, cut at a character boundary, ending
// at its first zero byte. One byte more than kept is read, so that a
// character that the limit would split is recognised and dropped whole.
bool ReceiveText(std::int32_t connection, std::string &text)
{
    std::array<char, kTextRoom + 1> buffer{};
    std::int32_t length = 0;
    if (MioReceive(connection, buffer.data(), static_cast<std::int32_t>(kTextRoom), &length) != MIO_OK) {
        return false;
    }
    const auto placed = static_cast<std::size_t>(std::clamp<std::int32_t>(length, 0, kTextRoom));
    std::string_view reply(buffer.data(), placed);
    reply = reply.substr(0, reply.find('\0'));
    text = std::string(platform::CutUtf8(reply, kTextRoom - 1));
    return true;
}

IdentifyOutcome Failure(std::uint32_t text, int label)
{
    IdentifyOutcome outcome;
    outcome.failureText = text;
    outcome.failureLabel = label;
    return outcome;
}

}  // namespace

void CloseConnection(std::int32_t &connection)
{
    if (connection != -1) {
        MioFinish(connection);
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
    line = line.substr(0, line.find('\0'));
    return std::string(platform::CutUtf8(line, kModelLineRoom - 1));
}

namespace {

// Opens the connection; a failure outcome when it cannot be opened.
std::optional<IdentifyOutcome> Open(std::string_view serial, std::int32_t &connection)
{
    std::array<char, kTextRoom> serialText{};
    platform::CopyTruncated(serialText, serial.substr(0, serial.find('\0')));
    std::array<char, kAddressRoom> address{};
    if (MioEncodeSerialNumber(address.data(), static_cast<std::int32_t>(address.size()), serialText.data()) !=
        MIO_OK) {
        // An empty or malformed serial number simply fails to open below.
        address.fill('\0');
    }

    std::int32_t opened = -1;
    if (const std::int32_t r = MioInitialize(MIO_WIRE_USB, address.data(), &opened); r != MIO_OK) {
        connection = -1;
        IdentifyOutcome failure = Failure(kTextCannotConnect, kLabelStatus);
        failure.linkError = r;
        failure.linkHolder = LinkHolder(r, address.data());
        return failure;
    }
    connection = opened;
    return std::nullopt;
}

// Asks "*IDN?" on the open connection and splits its reply; closes the
// connection on a failure.
IdentifyOutcome AskIdentity(std::int32_t &connection)
{
    std::string reply;
    if (MioSend(connection, "*IDN?") != MIO_OK) {
        CloseConnection(connection);
        return Failure(kTextIdentityCannotSend, kLabelMaker);
    }
    if (!ReceiveText(connection, reply)) {
        CloseConnection(connection);
        return Failure(kTextIdentityCannotReceive, kLabelMaker);
    }

    IdentifyOutcome outcome;
    outcome.ok = true;
    outcome.fields = SplitIdentityReply(reply);
    constexpr std::uint32_t kLineTexts[4] = {kTextManufacturer, kTextModel, kTextSerial, kTextBootVersion};
    for (std::size_t i = 0; i < 4; ++i) {
        outcome.lines[i] = FormatText(kLineTexts[i], {outcome.fields[i]});
    }
    outcome.modelLine = ModelLineOf(outcome.lines[1]);
    return outcome;
}

}  // namespace

IdentifyOutcome ConnectAndIdentify(std::string_view serial, std::int32_t &connection)
{
    if (auto failure = Open(serial, connection)) {
        return *failure;
    }
    std::string reply;
    if (MioSend(connection, "STATUS:ERROR?") != MIO_OK) {
        CloseConnection(connection);
        return Failure(kTextStatusCannotSend, kLabelStatus);
    }
    if (!ReceiveText(connection, reply)) {
        CloseConnection(connection);
        return Failure(kTextStatusCannotReceive, kLabelStatus);
    }
    if (!IsUpdateModeStatus(reply)) {
        CloseConnection(connection);
        return Failure(kTextNotUpdateMode, kLabelStatus);
    }
    return AskIdentity(connection);
}

IdentifyOutcome QueryIdentity(std::string_view serial)
{
    std::int32_t connection = -1;
    if (auto failure = Open(serial, connection)) {
        return *failure;
    }
    IdentifyOutcome outcome = AskIdentity(connection);
    CloseConnection(connection);
    return outcome;
}

}  // namespace wizard
