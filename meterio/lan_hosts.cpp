/*
 * Turns a comma-separated list from the environment into the resources a search asks. Each entry
 * is trimmed, parsed by parse_lan_resource and compared with those already kept; a bad one is
 * reported and passed over, so a typing error does not cost the other entries. Reports go through
 * report_once, whose memory of past messages is shared by the whole process.
 */
#include "meterio/lan_hosts.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace meterio {

namespace {

// A search runs on every device change: a problem is said once.
void report_once(const std::string &problem) {
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard lock(mutex);
    // insert().second is true for a message not seen before. At 256 remembered messages the set
    // stops growing and new ones are dropped, which bounds both memory and output.
    if (said.size() < 256 && said.insert(problem).second) {
        std::fprintf(stderr, "meterio: METERIO_LAN_HOSTS: %s\n", problem.c_str());
    }
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Printable for a line on standard error, and short.
std::string shown(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, 80)) {
        out += (c >= ' ' && c < 0x7f) ? c : '?';
    }
    if (text.size() > 80) {
        out += "...";
    }
    return out;
}

bool same_resource(const LanResource &a, const LanResource &b) {
    // The board number is left out: TCPIP0::dmm::INSTR and TCPIP1::dmm::INSTR count as one.
    return a.kind == b.kind && a.host == b.host && a.port == b.port && a.device == b.device;
}

}  // namespace

std::vector<LanResource> parse_lan_hosts(std::string_view text) {
    std::vector<LanResource> resources;
    if (text.size() > kLanHostsTextMax) {
        report_once("longer than " + std::to_string(kLanHostsTextMax) + " bytes; the rest is ignored");
        text = text.substr(0, kLanHostsTextMax);
        // Without a comma rfind gives npos and the text stays whole; parse_lan_resource then
        // refuses it as too long.
        text = text.substr(0, text.rfind(','));  // no entry cut in two
    }
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto entry = trimmed(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (entry.empty()) {
            continue;
        }
        LanResource resource;
        if (parse_lan_resource(entry, resource) != MIO_OK) {
            report_once("'" + shown(entry) +
                        "' is no resource name (TCPIP::host::INSTR, TCPIP::host::port::SOCKET); skipped");
            continue;
        }
        bool seen = false;
        for (const auto &r : resources) {
            seen = seen || same_resource(r, resource);
        }
        if (seen) {
            continue;
        }
        // Tested after the duplicate check, so a repeat of a kept entry does not set off the
        // message; the 33rd distinct one does.
        if (resources.size() == kLanHostsMax) {
            report_once("more than " + std::to_string(kLanHostsMax) + " resources; the rest is ignored");
            break;
        }
        resources.push_back(std::move(resource));
    }
    return resources;
}

std::vector<LanResource> configured_lan_resources() {
    const char *value = std::getenv("METERIO_LAN_HOSTS");
    return value == nullptr ? std::vector<LanResource>{} : parse_lan_hosts(value);
}

}  // namespace meterio
