// The library's message boxes as events of an update flow: while a
// ThreadPresenter lives, the boxes shown on the thread that made it
// (platform/message_box.h) reach the observer's OnMessage, answered with OK,
// so that no front end needs the platform's boxes for them. The thread's
// previous presenter comes back when it ends; outside its life (direct
// callers of the library) the boxes go where they always went.
#pragma once

#include "flow/update_observer.h"
#include "platform/message_box.h"

namespace flow {

class ThreadPresenter {
public:
    explicit ThreadPresenter(UpdateObserver &observer);
    ~ThreadPresenter();
    ThreadPresenter(const ThreadPresenter &) = delete;
    ThreadPresenter &operator=(const ThreadPresenter &) = delete;

private:
    static int Present(void *context, const char *text, const char *caption, unsigned style);

    UpdateObserver &m_observer;
    pf_presenter m_previous = nullptr;
    void *m_previousContext = nullptr;
};

}  // namespace flow
