// The update flow's observer on the view's side: every event goes to the
// view's window by a synchronous send, so the display changes on the UI
// thread, in the order of the events, while the flow's thread waits. The
// flow's messages (the package mismatch, the library's failing step, the
// link's advice) go the same way; the view shows each as a box and the
// flow goes on once it is closed.
#ifndef WIZARD_VIEW_FLOW_ADAPTER_H
#define WIZARD_VIEW_FLOW_ADAPTER_H

#include "platform/window.h"
#include "wizard/update_observer.h"

// Messages of the flow to the view, besides WM_DOWNLOAD_PROGRESS (romfeed.h).
// wParam: the downloads' result, sign-extended; lParam 0.
#define WM_UPDATE_FINISHED 0x1400u
// lParam: const wizard::IdentifyOutcome *, valid while handled.
#define WM_IDENTIFIED 0x1403u
// lParam: const wizard::UpdateResult *, valid while handled.
#define WM_FLOW_FINISHED 0x1404u
// lParam: const wizard::view::FlowMessage *, valid while handled.
#define WM_FLOW_MESSAGE 0x1405u

#include <string_view>

namespace wizard::view {

struct FlowMessage {
    std::string_view text;
    std::string_view caption;
    wizard::MessageIcon icon = wizard::MessageIcon::Information;
};

class FlowAdapter final : public wizard::UpdateObserver {
public:
    explicit FlowAdapter(pf_window *window) : m_window(window) {}

    void OnIdentified(const wizard::IdentifyOutcome &outcome) override;
    void OnFileCount(std::int32_t files) override;
    void OnFileKind(wizard::FileKind kind) override;
    void OnProgress(const wizard::ProgressEvent &event) override;
    void OnMessage(std::string_view text, std::string_view caption, wizard::MessageIcon icon) override;
    void OnDownloadsDone(std::int32_t result) override;
    void OnFinished(const wizard::UpdateResult &result) override;

private:
    pf_window *m_window;
};

}  // namespace wizard::view

#endif
