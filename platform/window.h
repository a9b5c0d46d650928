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
 */
#ifndef PLATFORM_WINDOW_H
#define PLATFORM_WINDOW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pf_window pf_window;

typedef intptr_t (*pf_window_proc)(void *context, uint32_t message, uintptr_t wparam,
                                   intptr_t lparam);
typedef void (*pf_waker)(void *arg);

/* Creates a window owned by the calling thread. Returns null when out of memory. */
pf_window *pf_window_create(pf_window_proc proc, void *context);

/* Owner thread only. No sender may be blocked on the window. */
void pf_window_destroy(pf_window *window);

void pf_window_set_waker(pf_window *window, pf_waker waker, void *arg);

/* Synchronous send; returns the handler's result. A null window returns 0. */
intptr_t pf_send_message(pf_window *window, uint32_t message, uintptr_t wparam, intptr_t lparam);

/* Owner thread: handles queued messages. Waits up to timeout_ms (-1: for ever)
 * for the first one when none is queued. Returns the number handled. */
int pf_window_process(pf_window *window, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
