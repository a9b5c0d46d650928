// Which transports METERIO_TRANSPORTS lets take part.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "meterio/transport_selection.h"

namespace {

// Steps METERIO_TRANSPORTS through the table and checks both transport names for each row, then
// puts the caller's value back. Null and the empty string share one expectation: the build's
// default for sim, and usbtmc on.
TEST(TransportSelection, FollowsTheListAndTheBuildDefault) {
    const char *old = std::getenv("METERIO_TRANSPORTS");
    // Copied into a string because the setenv calls below may invalidate the pointer getenv
    // returned.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    const bool sim_default = meterio::simulator_searched_by_default();
    const struct {
        const char *value;  // null: unset
        bool sim;
        bool usbtmc;
    } cases[] = {
        {nullptr, sim_default, true}, {"", sim_default, true},         {"sim", true, false},
        {"usbtmc", false, true},      {"sim,usbtmc", true, true},      {" usbtmc , sim ", true, true},
        {"none", false, false},       {"simulator,usb", false, false}, {",sim,", true, false},
    };
    for (const auto &c : cases) {
        if (c.value) {
            ::setenv("METERIO_TRANSPORTS", c.value, 1);
        } else {
            ::unsetenv("METERIO_TRANSPORTS");
        }
        const char *shown = c.value ? c.value : "(unset)";
        // EXPECT, unlike ASSERT, lets a mismatch pass on to the restore at the end.
        EXPECT_EQ(meterio::transport_enabled_by_environment("sim"), c.sim) << shown;
        EXPECT_EQ(meterio::transport_enabled_by_environment("usbtmc"), c.usbtmc) << shown;
    }
    if (saved) {
        ::setenv("METERIO_TRANSPORTS", saved->c_str(), 1);
    } else {
        ::unsetenv("METERIO_TRANSPORTS");
    }
}

}  // namespace
