/*
 * Forwards the update flow's events to the wizard's window, packing each into the two parameters
 * of a message. Small values travel as numbers, while outcomes, results and message texts travel
 * as addresses that the window may use only until the send returns. Refusals and link advice are
 * made into text here and leave through OnMessage.
 */
#include "wizard/flow_adapter.h"

#include <string>

#include "romfeed/romfeed.h"
#include "texts/link_advice.h"
#include "texts/refusal_text.h"
#include "texts/wizard_strings.h"

namespace wizard {

void FlowAdapter::OnIdentified(const flow::IdentifyOutcome &outcome)
{
    // Sent before the advice, so the page has handled the outcome when the box appears.
    pf_send_message(m_window, WM_IDENTIFIED, 0, reinterpret_cast<std::intptr_t>(&outcome));
    // The identity page shows the failure; what the user can do about it
    // (install the udev rule, say) needs more room than its label.
    if (const std::string advice = texts::LinkAdvice(outcome.linkError, outcome.linkHolder);
        !outcome.ok && !advice.empty()) {
        OnMessage(advice, "Tidewell", flow::MessageIcon::Warning);
    }
}

void FlowAdapter::OnFileCount(std::int32_t files)
{
    pf_send_message(m_window, WM_DOWNLOAD_PROGRESS, PROGRESS_FILE_COUNT, files);
}

void FlowAdapter::OnFileKind(flow::FileKind kind)
{
    pf_send_message(m_window, WM_DOWNLOAD_PROGRESS, PROGRESS_FILE_KIND, static_cast<std::intptr_t>(kind));
}

void FlowAdapter::OnProgress(const flow::ProgressEvent &event)
{
    pf_send_message(m_window, WM_DOWNLOAD_PROGRESS, event.code, event.value);
}

void FlowAdapter::OnMessage(std::string_view text, std::string_view caption, flow::MessageIcon icon)
{
    // A local object is enough because the send waits for the handler; a handler that needs the
    // texts later must copy them.
    const FlowMessage message{text, caption, icon};
    pf_send_message(m_window, WM_FLOW_MESSAGE, 0, reinterpret_cast<std::intptr_t>(&message));
}

void FlowAdapter::OnRefused(const flow::UpdateResult &result)
{
    OnMessage(texts::RefusalMessage(result), texts::LoadText(texts::kTextApplicationTitle), flow::MessageIcon::Error);
}

void FlowAdapter::OnDownloadsDone(std::int32_t result)
{
    // The sign survives the widening: -1 sets all bits of wParam, and casting it back gives -1.
    pf_send_message(m_window, WM_UPDATE_FINISHED, static_cast<std::uintptr_t>(static_cast<std::intptr_t>(result)), 0);
}

void FlowAdapter::OnFinished(const flow::UpdateResult &result)
{
    pf_send_message(m_window, WM_FLOW_FINISHED, 0, reinterpret_cast<std::intptr_t>(&result));
}

}  // namespace wizard
