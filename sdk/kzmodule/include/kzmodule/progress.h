/* kzmodule progress window: a caption, a heading, a progress bar, a line of
 * text and a line of detail under it, and an optional Cancel button, shown
 * while the module's work runs.
 *
 * kzm_progress_run makes the window on the calling thread, runs `work` on a
 * thread of its own and pumps the calling thread's messages until the work
 * has returned. Before kzm_progress_run returns, the worker thread has ended
 * and its handle is closed, the window is destroyed and its class
 * unregistered, so nothing of it outlives the module's call. The work
 * reports through the kzm_progress_set_* functions, which any thread may
 * call at any time during the work; the window shows what they set within
 * a few hundredths of a second. A WM_QUIT that arrives meanwhile is posted
 * again once the window is gone.
 *
 * The layout is given at 96 dpi and scaled with kzm_dpi_scale to the
 * window's dpi; a process made per-monitor aware (kzm_dpi_enable) has the
 * window follow its monitor's scale when it is moved to another one.
 *
 * Every function taking a kzm_progress* accepts NULL and then does nothing
 * (kzm_progress_cancelled answers 0), so the same work function runs
 * without a window as work(NULL, context), for a silent install or when
 * kzm_progress_run answers KZM_PROGRESS_NO_WINDOW.
 */
#ifndef KZMODULE_PROGRESS_H
#define KZMODULE_PROGRESS_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kzm_progress kzm_progress;

/* The work: runs on the worker thread, reports through progress (valid
 * until the work returns) and returns a value handed back to the caller. */
typedef unsigned long (*kzm_progress_work)(kzm_progress* progress, void* context);

typedef struct kzm_progress_options {
  const wchar_t* title;      /* the caption; NULL: none */
  const wchar_t* heading;    /* the line above the bar; NULL: empty */
  const wchar_t* class_name; /* the window class; NULL: L"kzmProgressWindow" */
  int cancellable;           /* nonzero: a Cancel button, and the caption's close box does the same */
  HWND owner;                /* NULL, or a window disabled while the progress window is up */
} kzm_progress_options;

/* Results of kzm_progress_run. */
#define KZM_PROGRESS_DONE 0      /* the window was shown and the work ran to its end */
#define KZM_PROGRESS_NO_WINDOW 1 /* the class, window or thread could not be made
                                    (the class name in use, for one): the work did not run */
#define KZM_PROGRESS_INVALID 2   /* options or work is NULL: nothing was done */

/* The children's control identifiers, for a module that reaches into the
 * window (through kzm_progress_window) and for tests. The Cancel button is
 * IDCANCEL, so Escape presses it. */
#define KZM_PROGRESS_ID_HEADING 100
#define KZM_PROGRESS_ID_BAR 101
#define KZM_PROGRESS_ID_TEXT 102
#define KZM_PROGRESS_ID_DETAIL 103

/* Shows the window, runs work(progress, context) on a worker thread and
 * returns when it has returned and everything is torn down. On
 * KZM_PROGRESS_DONE *work_result (when not NULL) holds what work returned. */
int kzm_progress_run(const kzm_progress_options* options, kzm_progress_work work, void* context,
                     unsigned long* work_result);

/* The texts are copied (up to 259 characters); NULL is an empty line. */
void kzm_progress_set_heading(kzm_progress* progress, const wchar_t* text);
void kzm_progress_set_text(kzm_progress* progress, const wchar_t* text);
void kzm_progress_set_detail(kzm_progress* progress, const wchar_t* text);

/* The bar at done of total (in any unit); total 0 shows an empty bar, and
 * done beyond total a full one. */
void kzm_progress_set_position(kzm_progress* progress, unsigned long long done, unsigned long long total);

/* 0 disables the Cancel button (for a step that cannot stop half-way),
 * nonzero enables it again; no effect on a window made without one or
 * after Cancel was pressed. */
void kzm_progress_set_cancellable(kzm_progress* progress, int enabled);

/* 1 once the user pressed Cancel (or closed a cancellable window), else 0.
 * The work decides when to look and how to stop; the window stays until
 * the work returns, with its button disabled; the texts are the work's to
 * set. */
int kzm_progress_cancelled(const kzm_progress* progress);

/* The progress window, for an owner of a message box or a posted message;
 * NULL for a NULL progress. */
HWND kzm_progress_window(const kzm_progress* progress);

#ifdef __cplusplus
}
#endif

#endif
