/*
 * Recognizes LAN resource names, brings them to the link's canonical form and adds them to the
 * environment variable that lists hosts to ask. AddLanHosts relies on CanonicalLanResource, which
 * relies on IsLanResourceText. The variable is the only state, shared by the whole process.
 */
#include "cli/lan_hosts.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "link/meterio.h"

namespace cli {

namespace {

constexpr std::string_view kLanHostsVariable = "METERIO_LAN_HOSTS";

}  // namespace

bool IsLanResourceText(std::string_view text)
{
    constexpr std::string_view kKeyword = "TCPIP";
    // The size test keeps strncasecmp inside the view, which need not end in a zero. A prefix is
    // enough: "tcpip0::x" passes, "TCP" does not.
    return text.size() >= kKeyword.size() && ::strncasecmp(text.data(), kKeyword.data(), kKeyword.size()) == 0;
}

std::optional<std::string> CanonicalLanResource(std::string_view text)
{
    // A comma would split the link's list; a zero would cut the text short.
    if (!IsLanResourceText(text) || text.find_first_of(std::string_view(",\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    // The link takes a zero-terminated text, which a view does not promise.
    const std::string given(text);
    std::array<char, 512> canonical{};
    if (MioDescribeResource(MIO_WIRE_LAN, given.c_str(), canonical.data(),
                            static_cast<std::int32_t>(canonical.size())) != MIO_OK) {
        return std::nullopt;
    }
    return std::string(canonical.data(), ::strnlen(canonical.data(), canonical.size()));
}

std::string AddLanHosts(const std::vector<std::string> &resources)
{
    if (resources.empty()) {
        return {};
    }
    const char *configured = std::getenv(kLanHostsVariable.data());
    // Unset and empty are treated alike, so no leading comma appears. With "A" configured, adding
    // B gives "A,B". The variable is written only after the loop, so a refused name leaves it
    // untouched.
    std::string hosts = configured != nullptr ? configured : "";
    for (const auto &resource : resources) {
        const auto canonical = CanonicalLanResource(resource);
        if (!canonical) {
            return "--host '" + resource +
                   "' is not a LAN resource name (TCPIP[board]::host[::device]::INSTR or "
                   "TCPIP[board]::host::port::SOCKET)";
        }
        hosts += (hosts.empty() ? "" : ",") + *canonical;
    }
    ::setenv(kLanHostsVariable.data(), hosts.c_str(), 1);
    return {};
}

}  // namespace cli
