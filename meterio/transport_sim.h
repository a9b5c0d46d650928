// The simulated instrument: one UNIX stream socket per instrument in the
// simulator folder, spoken to in the framing of sim_protocol.h.
#pragma once

#include "meterio/sim_folder.h"
#include "meterio/transport.h"

#include <string>

namespace meterio {

class SimTransport final : public Transport {
public:
    std::string_view name() const override;
    MioError list(std::vector<std::string> &serials) override;
    // Locks "<serial>.lock" in the simulator folder (flock) before it
    // connects, and holds it while the channel lives.
    MioError open(std::string_view serial, std::chrono::milliseconds timeout,
                  std::unique_ptr<Channel> &channel) override;
    bool holder(std::string_view serial, LockHolder &who) override;
};

}  // namespace meterio
