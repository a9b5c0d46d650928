#include "cli/run_stop.h"

namespace cli {

std::vector<flow::StopPoint> RunStop::Request()
{
    // Every run watched by now is stopped within this call, so each answer
    // below is final: from here on no watched run begins a file. A watch
    // made later finds the request made and stops its run before it begins.
    m_source.request_stop();
    std::lock_guard lock(m_mutex);
    std::vector<flow::StopPoint> points;
    for (const Slot &slot : m_slots) {
        points.push_back(slot.point ? slot.point() : slot.last);
    }
    return points;
}

std::stop_token RunStop::Enter(std::size_t instrument, std::function<flow::StopPoint()> point)
{
    std::lock_guard lock(m_mutex);
    m_slots.at(instrument).point = std::move(point);
    return m_source.get_token();
}

RunStop::Watch::Watch(RunStop &stop, std::size_t instrument, std::stop_source run,
                      std::function<flow::StopPoint()> point)
    : m_stop(stop), m_instrument(instrument), m_passOn(stop.Enter(instrument, std::move(point)), PassOn{std::move(run)})
{
}

RunStop::Watch::~Watch()
{
    std::lock_guard lock(m_stop.m_mutex);
    Slot &slot = m_stop.m_slots.at(m_instrument);
    slot.last = slot.point();
    slot.point = nullptr;
}

}  // namespace cli
