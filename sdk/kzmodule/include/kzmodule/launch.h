/* kzmodule launch: starts a program as the desktop's user once an elevated
 * installation is done ("start the program now" at the end of a setup).
 *
 * The setup process runs elevated, and a program it starts would inherit
 * its administrator token. kzm_launch_unelevated instead has the shell that
 * owns the desktop start it: it finds the desktop's window among the shell's
 * windows (IShellWindows), asks its browser for the active view
 * (IShellBrowser, IShellView), takes the view's scripting object
 * (IShellFolderViewDual) and its application (IShellDispatch2), and calls
 * that application's ShellExecute. The shell's process starts the program,
 * with the shell's rights and environment: those of the user logged on to
 * the desktop, not elevated. The start is asynchronous and gives no process
 * handle; the program may begin after the call has returned.
 *
 * Where that route fails (no shell owns the desktop, another shell that has
 * no such objects, COM unavailable), the caller chooses: no start at all, or
 * a start from this process by ShellExecuteEx, which runs the program with
 * this process's rights, elevated when it is.
 *
 * COM is initialised on the calling thread for the call and uninitialised
 * before it returns (a thread that has COM already keeps its own).
 */
#ifndef KZMODULE_LAUNCH_H
#define KZMODULE_LAUNCH_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What to do when the shell cannot start the program. */
#define KZM_LAUNCH_FALLBACK_NONE 0         /* nothing: the program is not started */
#define KZM_LAUNCH_FALLBACK_THIS_PROCESS 1 /* ShellExecuteEx from this process, with its rights */

/* Results: which route started the program. */
#define KZM_LAUNCH_BY_SHELL 0        /* the desktop's shell took it: the desktop's user, not elevated */
#define KZM_LAUNCH_BY_THIS_PROCESS 1 /* the shell route failed; ShellExecuteEx started it with this
                                        process's rights (elevated when the setup is) */
#define KZM_LAUNCH_NOT_STARTED 2     /* the shell route failed, and the fallback was not asked for
                                        or failed too (GetLastError() then says why) */
#define KZM_LAUNCH_INVALID 3         /* file is NULL or empty, or fallback unknown */

/* Starts file (a program, or a document opened by its program) with
 * parameters (NULL: none) in directory (NULL: the shell's choice), shown
 * with show_command (SW_SHOWNORMAL, ...). shell_result, when not NULL,
 * receives S_OK when the shell took the program, else the HRESULT of the
 * step of the shell route that failed. Any thread may call it: COM is
 * initialised for the call on a thread that has none. */
int kzm_launch_unelevated(const wchar_t* file, const wchar_t* parameters, const wchar_t* directory,
                          int show_command, int fallback, HRESULT* shell_result);

#ifdef __cplusplus
}
#endif

#endif
