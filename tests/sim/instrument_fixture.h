// An instrument in the test's own process, with helpers to talk to it.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/instrument.h"

namespace simtest {

inline sim::InstrumentConfig small_config(std::size_t flash_size = 4096) {
    sim::InstrumentConfig config;
    config.flash_size = flash_size;
    config.flash_write_offset = 0x100;
    return config;
}

struct Bench {
    explicit Bench(sim::InstrumentConfig config = small_config(),
                   std::unique_ptr<sim::Storage> storage = sim::make_memory_storage())
        : instrument(std::move(config), std::move(storage)) {}

    // The reply text of one message ("" when it has none).
    std::string run(std::string_view message) {
        auto outcome = instrument.execute(message);
        return {outcome.reply.begin(), outcome.reply.end()};
    }

    // Every queued error number, oldest first, the queue left empty.
    std::vector<int> errors() {
        std::vector<int> codes;
        for (int i = 0; i < 64; ++i) {
            int code = std::atoi(run(":STATus:ERRor?").c_str());
            if (code == 0 || code == 1) break;
            codes.push_back(code);
        }
        return codes;
    }

    sim::Instrument instrument;
};

}  // namespace simtest
