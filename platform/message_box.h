/*
 * Message boxes through an installable presenter.
 *
 * The default presenter writes "<caption>: <text>" and a line feed to standard
 * error and answers PF_IDOK. A GUI host installs its own presenter for the
 * whole process; when a box is asked for on a thread other than the UI
 * thread, that presenter hands it to the UI thread and returns only after the
 * box was closed. A thread may put a presenter of its own in front of the
 * process's one (a command-line front end that runs one instrument per thread
 * sends each thread's boxes to that instrument's output).
 * Texts are UTF-8.
 */
#ifndef PLATFORM_MESSAGE_BOX_H
#define PLATFORM_MESSAGE_BOX_H

#ifdef __cplusplus
extern "C" {
#endif

/* Style bits, with the values of the desktop API they stand in for. */
#define PF_MB_OK 0x0000u
#define PF_MB_OKCANCEL 0x0001u
#define PF_MB_ICONERROR 0x0010u
#define PF_MB_ICONQUESTION 0x0020u
#define PF_MB_ICONWARNING 0x0030u /* the exclamation icon */
#define PF_MB_ICONINFORMATION 0x0040u

#define PF_IDOK 1
#define PF_IDCANCEL 2

typedef int (*pf_presenter)(void *context, const char *text, const char *caption, unsigned style);

/* Installs a presenter; null restores the default. Returns the previous one
 * through the optional out-arguments. */
void pf_set_presenter(pf_presenter presenter, void *context, pf_presenter *previous, void **previous_context);

/* Installs a presenter for the calling thread only; it serves that thread's
 * boxes until it is removed (null) or the thread ends. Without one a thread
 * uses the process's presenter. Returns the thread's previous one (null when
 * it had none) through the optional out-arguments. */
void pf_set_thread_presenter(pf_presenter presenter, void *context, pf_presenter *previous, void **previous_context);

/* Shows a box and returns the button that closed it (PF_IDOK, PF_IDCANCEL). */
int pf_message_box(const char *text, const char *caption, unsigned style);

#ifdef __cplusplus
}
#endif

#endif
