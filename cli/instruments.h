// The instruments the link finds, and what each one says about itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flow/instrument_search.h"

namespace cli {

struct FoundInstrument {
    std::int32_t wireKind = 0;  // MIO_WIRE_USB or MIO_WIRE_LAN: what address opens with
    std::string address;        // as the search gives it ("sim:SN1", "usbtmc:SN2", "vxi11:SN3")
    std::string serial;         // what the user sees and names with --serial
    std::string transport;      // "sim", "usbtmc", "vxi11" or "socket"
    // Its resource name: cli/resource_name.h for USB and simulated ones, the
    // configured TCPIP resource for the LAN ones; empty when it could not be
    // read (the instrument went away after the search).
    std::string resource;
};

// The instrument as the flow opens it (its wire kind and address).
flow::FoundAddress PlaceOf(const FoundInstrument &instrument);

// Every instrument of the enabled transports, in the link's order
// (flow::SearchInstruments); more than it lists is said on standard error.
std::vector<FoundInstrument> SearchInstruments();

struct InstrumentIdentity {
    FoundInstrument found;
    std::int32_t linkError = 0;  // MIO_OK, or the failing call's error: nothing else is known
    std::string holder;          // with MIO_ERR_IN_USE: "in use by process N (name)", if seen
    std::string failedStep;      // "open", "STATUS:ERROR?", "*IDN?" when linkError != 0
    bool updateMode = false;
    std::string statusReply;                                // the reply to "STATUS:ERROR?", line feed removed
    std::string maker, model, serialReported, bootVersion;  // fields of "*IDN?"
};

// Opens the instrument, asks "STATUS:ERROR?" and "*IDN?" (also when it is
// not in update mode: flow::IdentifyAtAddress) and closes it again.
// Nothing is written.
InstrumentIdentity Identify(const FoundInstrument &instrument);

}  // namespace cli
