#include "flow/thread_presenter.h"

#include "flow/message_icon.h"

namespace flow {

ThreadPresenter::ThreadPresenter(UpdateObserver &observer) : m_observer(observer)
{
    pf_set_thread_presenter(&ThreadPresenter::Present, this, &m_previous, &m_previousContext);
}

ThreadPresenter::~ThreadPresenter()
{
    pf_set_thread_presenter(m_previous, m_previousContext, nullptr, nullptr);
}

int ThreadPresenter::Present(void *context, const char *text, const char *caption, unsigned style)
{
    auto *self = static_cast<ThreadPresenter *>(context);
    // An observer that shows a box of its own meanwhile reaches the
    // presenter that was there before, not this one again.
    pf_set_thread_presenter(self->m_previous, self->m_previousContext, nullptr, nullptr);
    self->m_observer.OnMessage(text, caption, IconOfStyle(style));
    pf_set_thread_presenter(&ThreadPresenter::Present, self, nullptr, nullptr);
    // The library's boxes have only an OK button.
    return PF_IDOK;
}

}  // namespace flow
