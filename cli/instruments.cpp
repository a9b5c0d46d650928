#include "cli/instruments.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "cli/resource_name.h"
#include "flow/identification.h"
#include "link/meterio.h"

namespace cli {

namespace {

constexpr std::int32_t kSearchCapacity = 127;

std::string ResourceOf(const FoundInstrument &instrument)
{
    ResourceName name;
    name.serial = instrument.serial;
    if (instrument.transport == "sim") {
        name.kind = ResourceKind::Sim;
        return FormatResourceName(name);
    }
    MioUsbIds ids{};
    if (MioGetUsbIds(MIO_WIRE_USB, instrument.address.c_str(), &ids) != MIO_OK) {
        return {};
    }
    name.vendor = ids.vendorId;
    name.product = ids.productId;
    if (ids.interfaceNumber >= 0) {
        name.interface = static_cast<unsigned>(ids.interfaceNumber);
    }
    return FormatResourceName(name);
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
        instrument.resource = ResourceOf(instrument);
        found.push_back(std::move(instrument));
    }
    return found;
}

InstrumentIdentity Identify(const FoundInstrument &instrument)
{
    InstrumentIdentity identity;
    identity.found = instrument;
    std::int32_t connection = -1;
    const flow::IdentifyOutcome outcome =
        flow::IdentifyAtAddress(instrument.address.c_str(), connection, flow::IdentifyScope::AnyMode);
    flow::CloseConnection(connection);
    identity.linkError = outcome.linkError;
    identity.holder = outcome.linkHolder;
    identity.failedStep = outcome.failedStep;
    identity.updateMode = outcome.updateMode;
    identity.statusReply = outcome.statusReply;
    if (outcome.ok) {
        identity.maker = outcome.fields[0];
        identity.model = outcome.fields[1];
        identity.serialReported = outcome.fields[2];
        identity.bootVersion = flow::WithoutLineEnd(outcome.fields[3]);
    }
    return identity;
}

}  // namespace cli
