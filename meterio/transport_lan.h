// Instruments on the LAN, one transport per protocol ("vxi11", "socket").
// Which hosts there are is configured (METERIO_LAN_HOSTS): a search asks
// each configured host of the protocol for its serial number (*IDN?), side
// by side, each within a short time, and never one whose lock is held: the
// holder recorded the serial number it verified, and that is listed.
#pragma once

#include "meterio/lan_resource.h"
#include "meterio/transport.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace meterio {

// Opens a channel to a resource without any lock (the transport holds it).
using LanConnector = std::function<MioError(const LanResource &resource, std::chrono::milliseconds timeout,
                                            std::unique_ptr<Channel> &channel)>;

// The connector of each protocol: the socket channel, and the VXI-11 one.
MioError connect_lan_resource(const LanResource &resource, std::chrono::milliseconds timeout,
                              std::unique_ptr<Channel> &channel);

// How long a search waits for one host to connect and answer *IDN?.
inline constexpr std::chrono::milliseconds kLanIdentifyTimeout{1500};

// The serial number in an *IDN? reply (its third field, without blanks);
// empty when there is none or it is not a valid serial number.
std::string serial_from_identity(std::string_view reply);

// Asks an open channel *IDN? and takes the serial number from the reply.
MioError ask_serial(Channel &channel, std::string &serial);

class LanTransport final : public Transport {
public:
    explicit LanTransport(LanResource::Kind kind, LanConnector connect = connect_lan_resource);

    std::string_view name() const override;
    std::int32_t wire_kind() const override { return MIO_WIRE_LAN; }
    MioError list(std::vector<std::string> &serials) override;
    // The configured host of this protocol that reports `serial`.
    MioError open(std::string_view serial, std::chrono::milliseconds timeout,
                  std::unique_ptr<Channel> &channel) override;
    bool holder(std::string_view serial, LockHolder &who) override;
    MioError open_resource(std::string_view resource, std::chrono::milliseconds timeout,
                           std::unique_ptr<Channel> &channel) override;
    bool resource_holder(std::string_view resource, LockHolder &who) override;
    // From the last search or open that verified the serial number, or from
    // a held lock recording it; only hosts still configured count.
    bool resource_name(std::string_view serial, std::string &resource) override;

private:
    std::vector<LanResource> resources() const;
    void remember(const LanResource &host, const std::string &serial);

    LanResource::Kind kind_;
    LanConnector connect_;
    std::mutex verified_mutex_;
    std::map<std::string, LanResource, std::less<>> verified_;  // serial -> host that reported it
};

}  // namespace meterio
