// The message boxes shown on the calling thread while a MessageCapture
// lives, each answered with OK, through the thread's own presenter
// (platform/message_box.h); the thread's previous presenter comes back when
// it ends. Captures nest; boxes of other threads are not taken.
#pragma once

#include <string>
#include <vector>

#include "platform/message_box.h"

namespace testsupport {

struct ShownBox {
    std::string text;
    std::string caption;
    unsigned style = 0;
};

class MessageCapture {
public:
    MessageCapture() { pf_set_thread_presenter(&MessageCapture::Present, this, &previous_, &previousContext_); }
    ~MessageCapture() { pf_set_thread_presenter(previous_, previousContext_, nullptr, nullptr); }
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    const std::vector<ShownBox> &boxes() const { return boxes_; }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const ShownBox &box : boxes_) {
            out.push_back(box.text);
        }
        return out;
    }

private:
    static int Present(void *context, const char *text, const char *caption, unsigned style)
    {
        static_cast<MessageCapture *>(context)->boxes_.push_back({text, caption, style});
        return PF_IDOK;
    }

    std::vector<ShownBox> boxes_;
    pf_presenter previous_ = nullptr;
    void *previousContext_ = nullptr;
};

}  // namespace testsupport
