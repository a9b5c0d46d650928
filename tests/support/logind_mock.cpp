#include "logind_mock.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// Anyone may own any name and talk to anyone; no service is started on
// demand, so a name nobody owns is an error at once, as on a bus without it.
constexpr const char *kConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

std::string Config(const std::string &socket)
{
    std::string text = kConfig;
    text.replace(text.find("@SOCKET@"), std::strlen("@SOCKET@"), socket);
    return text;
}

// Takes r as sd-bus returns it, a negative errno value, hence the sign change for strerror.
[[noreturn]] void Fail(const std::string &what, int r)
{
    throw std::runtime_error(what + ": " + std::strerror(-r));
}

}  // namespace

PrivateSystemBus::PrivateSystemBus(bool withLogind)
{
    const std::string config = folder_ / "bus.conf";
    WriteFile(config, Config(folder_ / "system_bus_socket"));
    daemon_ = std::make_unique<ChildProgram>(std::vector<std::string>{DBUS_DAEMON_PATH, "--nofork", "--nopidfile",
                                                                      "--config-file=" + config, "--print-address=1"});
    // The address counts as printed only once its newline is there, so the cut below cannot take
    // half of it.
    if (!daemon_->WaitForOutput([](const std::string &out) { return out.find('\n') != std::string::npos; }, 60s)) {
        throw std::runtime_error("dbus-daemon did not start: " + daemon_->err());
    }
    address_ = daemon_->out().substr(0, daemon_->out().find('\n'));
    environment_.Set("DBUS_SYSTEM_BUS_ADDRESS", address_);
    if (withLogind) {
        logind_ = std::make_unique<ChildProgram>(std::vector<std::string>{LOGIND_MOCK_PATH});
        if (!logind_->WaitForOutputText("ready", 60s)) {
            throw std::runtime_error("the logind stand-in did not start: " + logind_->err());
        }
    }
}

PrivateSystemBus::~PrivateSystemBus() = default;

std::vector<Inhibitor> PrivateSystemBus::Inhibitors() const
{
    sd_bus *bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        Fail("cannot open the private bus", r);
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "ListInhibitors", &error, &reply, "");
    std::vector<Inhibitor> found;
    if (r >= 0) {
        r = sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
    }
    // A read gives a positive result for each entry, 0 at the end of the array and a negative one
    // on error. A failed call or container leaves r negative, so the loop is skipped.
    while (r >= 0) {
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        Inhibitor lock;
        r = sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &lock.uid, &lock.pid);
        if (r <= 0) {
            break;
        }
        // The pointers belong to the reply, so the text is copied into the strings before the
        // reply is released.
        lock.what = what;
        lock.who = who;
        lock.why = why;
        lock.mode = mode;
        found.push_back(std::move(lock));
    }
    // Copied before the error is freed. Everything is released ahead of the throw below, as these
    // are plain C handles that no destructor would clean up.
    const std::string message = error.message != nullptr ? error.message : "";
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    if (r < 0) {
        Fail("ListInhibitors failed " + message, r);
    }
    return found;
}

}  // namespace testsupport
