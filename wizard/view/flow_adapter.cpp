/*
 * Turns each callback of the update flow into a synchronous message to the view's window, packing
 * the event into wParam and lParam. Small values travel in the words themselves, larger ones as an
 * address that holds only until the send returns. File count, file kind and progress share
 * WM_DOWNLOAD_PROGRESS and are told apart by the code in wParam.
 */
#include "wizard/view/flow_adapter.h"

#include <string>

#include "romfeed/romfeed.h"
#include "wizard/link_advice.h"

namespace wizard::view {

void FlowAdapter::OnIdentified(const wizard::IdentifyOutcome &outcome)
{
    pf_send_message(m_window, WM_IDENTIFIED, 0, reinterpret_cast<std::intptr_t>(&outcome));
    // The identity page shows the failure; what the user can do about it
    // (install the udev rule, say) needs more room than its label.
    if (const std::string advice = wizard::LinkAdvice(outcome.linkError, outcome.linkHolder);
        !outcome.ok && !advice.empty()) {
        OnMessage(advice, "Tidewell", wizard::MessageIcon::Warning);
    }
}

void FlowAdapter::OnFileCount(std::int32_t files)
{
    pf_send_message(m_window, WM_DOWNLOAD_PROGRESS, PROGRESS_FILE_COUNT, files);
}

void FlowAdapter::OnFileKind(wizard::FileKind kind)
{
    pf_send_message(m_window, WM_DOWNLOAD_PROGRESS, PROGRESS_FILE_KIND, static_cast<std::intptr_t>(kind));
}

void FlowAdapter::OnProgress(const wizard::ProgressEvent &event)
{
    pf_send_message(m_window, WM_DOWNLOAD_PROGRESS, event.code, event.value);
}

void FlowAdapter::OnMessage(std::string_view text, std::string_view caption, wizard::MessageIcon icon)
{
    // This object and the texts it points to are only borrowed, which works because the send waits
    // for the view.
    const FlowMessage message{text, caption, icon};
    pf_send_message(m_window, WM_FLOW_MESSAGE, 0, reinterpret_cast<std::intptr_t>(&message));
}

void FlowAdapter::OnDownloadsDone(std::int32_t result)
{
    // Widening through intptr_t keeps the sign, so -1 is still -1 when OnUpdateFinished cuts the
    // word to 32 bits.
    pf_send_message(m_window, WM_UPDATE_FINISHED, static_cast<std::uintptr_t>(static_cast<std::intptr_t>(result)), 0);
}

void FlowAdapter::OnFinished(const wizard::UpdateResult &result)
{
    pf_send_message(m_window, WM_FLOW_FINISHED, 0, reinterpret_cast<std::intptr_t>(&result));
}

}  // namespace wizard::view
