/* kzmodule: what an installer module needs beside the launcher's contract
 * (kz_installer_module.h). Every function is C, with the prefix kzm_; each
 * area has a header of its own, and this one includes them all.
 *
 * Link the static library into KZInstaller.dll; with CMake,
 *   find_package(KZSetup CONFIG REQUIRED)
 *   target_link_libraries(my_module PRIVATE KZSetup::kzmodule)
 */
#ifndef KZMODULE_KZMODULE_H
#define KZMODULE_KZMODULE_H

#include "kz_installer_module.h"

/* The command tail as switches, the data behind the package, and the
 * module's exit code. */
#include "kzmodule/further_data.h"
#include "kzmodule/result.h"
#include "kzmodule/switches.h"

/* The user interface: DPI awareness, the progress window, the unelevated
 * start of the installed program. */
#include "kzmodule/dpi.h"
#include "kzmodule/launch.h"
#include "kzmodule/progress.h"

#endif
