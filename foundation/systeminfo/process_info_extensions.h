// NSProcessInfoExtensions: the operating-system generation tests based on the kernel release,
// which the configuration daemon and the menu-bar agent branch on.
//
// The release defaults to the one the emulated Mac OS X version reports ("12.5.0" for 10.8.5,
// see platform/sysinfo); tests pass release strings of their own.
//
// Not for: the marketing version (see system_info.h).
#pragma once

#include "platform/sysinfo/sysinfo.h"

#include <string>

namespace tavrel::NSProcessInfoExtensions {

// The integer value of the release's first dot-separated component ("11.4.2" gives 11); 0 when
// it does not start with a number.
long systemMajorNumber(const std::string& kernelRelease = sysinfo::emulatedKernelRelease());

// Kernel 11 or later: Mac OS X 10.7 or later.
bool isMacOSX7AndAbove(const std::string& kernelRelease = sysinfo::emulatedKernelRelease());

// Kernel 12 or earlier: Mac OS X 10.8 or earlier.
bool isMacOSX8AndBelow(const std::string& kernelRelease = sysinfo::emulatedKernelRelease());

} // namespace tavrel::NSProcessInfoExtensions
