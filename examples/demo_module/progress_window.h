// The demo module's window: the target, a Common Controls progress bar over
// the bytes to copy, the name of the file being copied and a file count.
//
// RunWithProgressWindow runs RunInstall on a worker thread and pumps the
// calling thread's messages until the worker has ended; the window is
// destroyed and its class unregistered before it returns, so nothing of it
// outlives the module. It returns false, having run nothing, when the window
// or the thread cannot be made; the caller then installs without a window.
// A WM_QUIT that arrives meanwhile is not the module's: it is posted again
// after the window is gone.
#ifndef KZ_DEMO_PROGRESS_WINDOW_H
#define KZ_DEMO_PROGRESS_WINDOW_H

#include "install.h"

namespace demo {

bool RunWithProgressWindow(InstallJob& job);

}  // namespace demo

#endif
