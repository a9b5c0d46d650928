/*
 * Window handles with a synchronous send, standing in for a desktop window
 * and SendMessage.
 *
 * A window belongs to the thread that created it (its owner). pf_send_message
 * from the owner calls the handler directly. From any other thread the
 * message is queued for the owner, the owner is woken, and the sender blocks
 * until the handler has returned; messages from one sender arrive in the
 * order sent.
 *
 * The owner delivers queued messages by calling pf_window_process (a console
 * program or test loops on it), or lets its event loop do so: pf_window_set_waker
 * installs a function that is called (on the sender's thread) whenever a
 * message is queued; a GUI host posts an event from it whose handler calls
 * pf_window_process(window, 0) on the owner thread.
 *
 * Handlers may send messages themselves, to their own window (run directly)
 * or to windows of other threads, and may call pf_window_process again (a
 * nested loop, such as a modal box, keeps delivering). Queued messages are
 * delivered in the order queued, whoever sent them. The owner must keep
 * delivering while another thread sends to it; two threads that send to each
 * other's windows while neither delivers wait for ever.
 */
#ifndef PLATFORM_WINDOW_H
#define PLATFORM_WINDOW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pf_window pf_window;

typedef intptr_t (*pf_window_proc)(void *context, uint32_t message, uintptr_t wparam, intptr_t lparam);
typedef void (*pf_waker)(void *arg);

/* Creates a window owned by the calling thread. Returns null when out of
 * memory or when proc is null. */
pf_window *pf_window_create(pf_window_proc proc, void *context);

/* Owner thread only. Destroying a window that another thread may still send
 * to is a caller error: the caller must make sure that every sender has
 * finished (for example by joining the worker thread) first; a sender whose
 * message has been handled counts as finished even if it has not returned
 * yet. Senders still queued at this moment are released with the result 0
 * rather than left waiting; a send that begins during or after the call is
 * undefined. */
void pf_window_destroy(pf_window *window);

/* Installs (null: removes) the function called after each queued message, on
 * the sender's thread. Any thread. Once this returns, no call of the previous
 * waker is running or will start, so its argument may be released. The waker
 * must return promptly (post an event, signal a descriptor) and must not call
 * the functions of this header for the same window. */
void pf_window_set_waker(pf_window *window, pf_waker waker, void *arg);

/* Synchronous send; returns the handler's result. A null window returns 0. */
intptr_t pf_send_message(pf_window *window, uint32_t message, uintptr_t wparam, intptr_t lparam);

/* Owner thread: handles queued messages, including those queued while it
 * runs. Waits up to timeout_ms (negative: for ever, 0: not at all) for the
 * first one when none is queued. Returns the number handled; 0 when called
 * from another thread or with a null window. */
int pf_window_process(pf_window *window, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
