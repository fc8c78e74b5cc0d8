// Finding the package in the mapped setup file, and testing it.
//
// LocatePackage opens the launcher's own file and maps it read-only as a
// whole (MapSetupFile, package/setup_file.h), which finds the magic "zzd."
// at the image end offset (the end of the last section's raw data) or,
// failing that, at the file offset held in the PE header's TimeDateStamp. It returns a pointer to the PackageHeader (the byte after
// the magic) inside the view, and hands the view to the caller, who releases
// it by resetting *view_out. On failure it returns null and *view_out is
// empty: nothing stays mapped or open. The file and mapping handles never
// outlive the call. Every read is bounds-checked against the mapped file.
//
// VerifyPackage checks EntryCount (> 0) and the body's CRC-32 and returns
// the body (header + 12) with *length_out = BodyLength, or null with
// *length_out = 0. It never reads outside the view: a PackageHeader or body
// that would reach past the end of the file yields no body.
//
// VerifyPackage applies VerifyPackageAt (package/locate_span.h) to the view.
#ifndef KZ_PACKAGE_LOCATE_H
#define KZ_PACKAGE_LOCATE_H

#include <cstdint>

#include "package/format.h"
#include "platform/mapped_file.h"
#include "platform/module_path.h"

namespace package {

const std::uint8_t* LocatePackage(platform::ModuleInstance instance, platform::ScopedView* view_out);

// The same, for a setup file named by path (the host tool, tests).
const std::uint8_t* LocatePackageInFile(const char16_t* path, platform::ScopedView* view_out);

const std::uint8_t* VerifyPackage(const std::uint8_t* header, platform::MappedView view,
                                  std::uint32_t* length_out);

}  // namespace package

#endif
