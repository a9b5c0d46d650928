/*
 * Wraps the flow library's search and identification for the command line. SearchInstruments
 * copies each address the flow lists and adds a resource name through ResourceOf. Identify later
 * opens one of those entries, copies what it answered and closes it. The results are plain values
 * that hold no open connection.
 */
#include "cli/instruments.h"

#include <array>
#include <cstdio>

#include "cli/resource_name.h"
#include "flow/identification.h"
#include "flow/instrument_search.h"
#include "link/meterio.h"

namespace cli {

namespace {

// Simulated instruments are told by transport and handled first, before wireKind is looked at. LAN
// ones get the link's own text, and whatever is left is asked for its USB ids. A failing link call
// gives an empty name, not an error.
std::string ResourceOf(const FoundInstrument &instrument)
{
    ResourceName name;
    name.serial = instrument.serial;
    if (instrument.transport == "sim") {
        name.kind = ResourceKind::Sim;
        return FormatResourceName(name);
    }
    if (instrument.wireKind == MIO_WIRE_LAN) {
        std::array<char, 512> text{};
        if (MioDescribeResource(MIO_WIRE_LAN, instrument.address.c_str(), text.data(),
                                static_cast<std::int32_t>(text.size())) != MIO_OK) {
            return {};
        }
        return text.data();
    }
    MioUsbIds ids{};
    if (MioGetUsbIds(MIO_WIRE_USB, instrument.address.c_str(), &ids) != MIO_OK) {
        return {};
    }
    name.vendor = ids.vendorId;
    name.product = ids.productId;
    // A negative number leaves name.interface as ResourceName sets it, so the cast never wraps to
    // a huge unsigned value.
    if (ids.interfaceNumber >= 0) {
        name.interface = static_cast<unsigned>(ids.interfaceNumber);
    }
    return FormatResourceName(name);
}

}  // namespace

std::vector<FoundInstrument> SearchInstruments()
{
    // The flow:: prefix matters: without it this function would call itself.
    const flow::SearchResult result = flow::SearchInstruments();
    if (result.tooMany) {
        std::fprintf(stderr, "tidewell-cli: more than %zu instruments are connected; only the first %zu are used\n",
                     flow::kMostInstruments, flow::kMostInstruments);
    }
    std::vector<FoundInstrument> found;
    for (const flow::FoundAddress &listed : result.instruments) {
        FoundInstrument instrument;
        instrument.wireKind = listed.wireKind;
        instrument.address = listed.address;
        instrument.serial = listed.serial;
        instrument.transport = listed.transport;
        // Comes last because ResourceOf reads the four fields set above.
        instrument.resource = ResourceOf(instrument);
        found.push_back(std::move(instrument));
    }
    return found;
}

flow::FoundAddress PlaceOf(const FoundInstrument &instrument)
{
    return {instrument.wireKind, instrument.address, instrument.serial, instrument.transport};
}

InstrumentIdentity Identify(const FoundInstrument &instrument)
{
    InstrumentIdentity identity;
    identity.found = instrument;
    std::int32_t connection = -1;
    const flow::IdentifyOutcome outcome = flow::IdentifyAtAddress(instrument.wireKind, instrument.address.c_str(),
                                                                  connection, flow::IdentifyScope::AnyMode);
    // Runs whatever the outcome, so an instrument that opened but failed a later question is
    // closed too.
    flow::CloseConnection(connection);
    identity.linkError = outcome.linkError;
    identity.holder = outcome.linkHolder;
    identity.failedStep = outcome.failedStep;
    identity.updateMode = outcome.updateMode;
    identity.statusReply = outcome.statusReply;
    // On failure the four texts stay empty. Only the last field is stripped, as the reply's line
    // end trails it.
    if (outcome.ok) {
        identity.maker = outcome.fields[0];
        identity.model = outcome.fields[1];
        identity.serialReported = outcome.fields[2];
        identity.bootVersion = flow::WithoutLineEnd(outcome.fields[3]);
    }
    return identity;
}

}  // namespace cli
