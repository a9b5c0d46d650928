// The update flow's observer on the view's side: every event goes to the
// view's window by a synchronous send, so the display changes on the UI
// thread, in the order of the events, while the flow's thread waits. The
// flow's messages (the package mismatch, the library's failing step, the
// link's advice) go the same way; the view shows each as a box and the
// flow goes on once it is closed.
#ifndef WIZARD_VIEW_FLOW_ADAPTER_H
#define WIZARD_VIEW_FLOW_ADAPTER_H

#include "flow/update_observer.h"
#include "platform/window.h"

// Messages of the flow to the view, besides WM_DOWNLOAD_PROGRESS (romfeed.h).
// wParam: the downloads' result, sign-extended; lParam 0.
#define WM_UPDATE_FINISHED 0x1400u
// lParam: const flow::IdentifyOutcome *, valid while handled.
#define WM_IDENTIFIED 0x1403u
// lParam: const flow::UpdateResult *, valid while handled.
#define WM_FLOW_FINISHED 0x1404u
// lParam: const wizard::FlowMessage *, valid while handled.
#define WM_FLOW_MESSAGE 0x1405u

#include <string_view>

namespace wizard {

struct FlowMessage {
    std::string_view text;
    std::string_view caption;
    flow::MessageIcon icon = flow::MessageIcon::Information;
};

class FlowAdapter final : public flow::UpdateObserver {
public:
    explicit FlowAdapter(pf_window *window) : m_window(window) {}

    void OnIdentified(const flow::IdentifyOutcome &outcome) override;
    void OnFileCount(std::int32_t files) override;
    void OnFileKind(flow::FileKind kind) override;
    void OnProgress(const flow::ProgressEvent &event) override;
    void OnMessage(std::string_view text, std::string_view caption, flow::MessageIcon icon) override;
    void OnRefused(const flow::UpdateResult &result) override;
    void OnDownloadsDone(std::int32_t result) override;
    void OnFinished(const flow::UpdateResult &result) override;

private:
    pf_window *m_window;
};

}  // namespace wizard

#endif
