// The start of an update run as tests and screenshots write it into a history
// file: one technician's run on this host and process, with the instrument's
// identity and its version before the update.
#pragma once

#include <cstdint>
#include <string>

#include "history/process_identity.h"
#include "history/records.h"

namespace testsupport {

inline history::RunStart SampleRunStart(const std::string &serial, std::int64_t startedMs,
                                        const std::string &frontEnd = "command-line")
{
    history::RunStart start;
    start.startedMs = startedMs;
    start.host = history::HostName();
    start.user = "tech";
    start.programVersion = "1.0.6.0";
    start.frontEnd = frontEnd;
    start.process = history::ThisProcess();
    start.serial = serial;
    start.maker = "KESTRALE";
    start.model = "KX740";
    start.versionBefore = "1.04";
    start.stage = "check";
    return start;
}

}  // namespace testsupport
