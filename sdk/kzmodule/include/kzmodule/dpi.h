/* kzmodule DPI: the module's windows drawn sharp at the screen's scale.
 *
 * The launcher's manifest declares no DPI awareness, so the process starts
 * unaware and the system stretches its windows as bitmaps. The module runs
 * inside that process, and awareness is a property of the whole process:
 * kzm_dpi_enable changes it for every window the process makes afterwards,
 * and a window made before the call keeps the scaling it was made with.
 * Call it first in InstallerModuleEntry, before any window (a message box
 * included) exists. The process is the setup's own and ends soon after the
 * module returns, so the change reaches nothing but the installation.
 */
#ifndef KZMODULE_DPI_H
#define KZMODULE_DPI_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Awareness levels, from none to the most complete. */
#define KZM_DPI_UNAWARE 0          /* the system scales the windows as bitmaps */
#define KZM_DPI_SYSTEM 1           /* drawn at the primary screen's scale */
#define KZM_DPI_PER_MONITOR 2      /* each window at its monitor's scale (Windows 8.1) */
#define KZM_DPI_PER_MONITOR_V2 3   /* as above, with the caption and the common
                                      controls scaled by the system too (Windows 10 1703) */

/* Makes the process DPI aware, as far as the system allows: per-monitor v2
 * (SetProcessDpiAwarenessContext), else per-monitor (shcore's
 * SetProcessDpiAwareness), else system awareness (SetProcessDPIAware), else
 * nothing. Each function is looked up at run time, so the module loads on
 * any system. Returns the level the process has after the call: calling it
 * again, or after the process was made aware some other way, changes
 * nothing and returns the level in force. */
int kzm_dpi_enable(void);

/* The process's level now (KZM_DPI_*), without changing it. */
int kzm_dpi_awareness(void);

/* The dots per inch that window is drawn at: GetDpiForWindow where the
 * system has it, else the LOGPIXELSX of the window's device context (the
 * screen's for a NULL window). 96 is 100 %. */
UINT kzm_dpi_of_window(HWND window);

/* length, given at 96 dpi, at the dpi of window (rounded to nearest). */
int kzm_dpi_scale(HWND window, int length);

#ifdef __cplusplus
}
#endif

#endif
