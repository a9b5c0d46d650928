#include "cli/instruments.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "link/meterio.h"
#include "wizard/identification.h"
#include "wizard/link_advice.h"

namespace cli {

namespace {

constexpr std::int32_t kSearchCapacity = 127;

// One command and its reply (at most 255 bytes, as the wizard reads it).
std::int32_t Ask(std::int32_t connection, const char *command, std::string &reply)
{
    if (const std::int32_t sent = MioSend(connection, command); sent != MIO_OK) {
        return sent;
    }
    std::array<char, 256> buffer{};
    std::int32_t length = 0;
    const std::int32_t received =
        MioReceive(connection, buffer.data(), static_cast<std::int32_t>(buffer.size() - 1), &length);
    if (received != MIO_OK) {
        return received;
    }
    reply.assign(buffer.data(), static_cast<std::size_t>(std::max<std::int32_t>(length, 0)));
    return MIO_OK;
}

std::string WithoutLineEnd(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

std::vector<FoundInstrument> SearchInstruments(std::int32_t *searchError)
{
    std::vector<MioDeviceRecord> table(kSearchCapacity);
    std::int32_t count = 0;
    const std::int32_t result = MioSearchDevices(MIO_WIRE_USB, table.data(), kSearchCapacity, &count, nullptr);
    if (searchError != nullptr) {
        *searchError = result;
    }
    std::vector<FoundInstrument> found;
    for (std::int32_t i = 0; i < std::clamp(count, 0, kSearchCapacity); ++i) {
        const MioDeviceRecord &record = table[static_cast<std::size_t>(i)];
        std::array<char, 256> serial{};
        if (MioDecodeSerialNumber(serial.data(), static_cast<std::int32_t>(serial.size()), &record) != MIO_OK) {
            continue;
        }
        FoundInstrument instrument;
        instrument.address.assign(record.address, ::strnlen(record.address, sizeof record.address));
        instrument.serial = serial.data();
        const std::size_t colon = instrument.address.find(':');
        instrument.transport = colon == std::string::npos ? std::string() : instrument.address.substr(0, colon);
        found.push_back(std::move(instrument));
    }
    return found;
}

InstrumentIdentity Identify(const FoundInstrument &instrument)
{
    InstrumentIdentity identity;
    identity.found = instrument;
    std::int32_t connection = -1;
    if (const std::int32_t opened = MioInitialize(MIO_WIRE_USB, instrument.address.c_str(), &connection);
        opened != MIO_OK) {
        identity.linkError = opened;
        identity.holder = wizard::LinkHolder(opened, instrument.address.c_str());
        identity.failedStep = "open";
        return identity;
    }
    std::string reply;
    if (const std::int32_t asked = Ask(connection, "STATUS:ERROR?", reply); asked != MIO_OK) {
        identity.linkError = asked;
        identity.failedStep = "STATUS:ERROR?";
    } else {
        identity.statusReply = WithoutLineEnd(reply);
        identity.updateMode = wizard::IsUpdateModeStatus(reply);
        if (const std::int32_t idn = Ask(connection, "*IDN?", reply); idn != MIO_OK) {
            identity.linkError = idn;
            identity.failedStep = "*IDN?";
        } else {
            auto fields = wizard::SplitIdentityReply(reply);
            identity.maker = std::move(fields[0]);
            identity.model = std::move(fields[1]);
            identity.serialReported = std::move(fields[2]);
            identity.bootVersion = WithoutLineEnd(std::move(fields[3]));
        }
    }
    MioFinish(connection);
    return identity;
}

}  // namespace cli
