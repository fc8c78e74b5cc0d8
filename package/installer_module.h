// Whether the installer module the walk wrote can run: the launcher loads
// KZInstaller.dll as a DLL into its 32-bit x86 process and looks up the
// export InstallerModuleEntry; when either fails it shows the
// incomplete-package notice instead of calling it.
//
// JudgeInstallerModule reads the module's bytes as a file (not mapped as
// an image) and gives kRunnable for a PE32 image for i386 marked as a DLL
// whose export directory names InstallerModuleEntry with a function address.
// Every offset it follows is checked against the span first, so any bytes
// at all can be given: what does not lie inside the span, or does not hold
// together, is a verdict, never a read past the end. Pure: no allocation,
// no OS call.
#ifndef KZ_PACKAGE_INSTALLER_MODULE_H
#define KZ_PACKAGE_INSTALLER_MODULE_H

#include "package/format.h"

namespace package {

enum class ModuleVerdict {
  kRunnable,
  kNotPe,          // no MZ header, no PE signature where e_lfanew points, headers or a
                   // section's raw data cut off
  kNotPe32I386,    // another machine, or not the PE32 optional header
  kNotDll,         // the image is not marked as a DLL
  kNoExports,      // no export directory, or one that does not lie in the file
  kNoEntryExport,  // the exports do not name InstallerModuleEntry with an address
};

ModuleVerdict JudgeInstallerModule(ByteSpan module);

}  // namespace package

#endif
