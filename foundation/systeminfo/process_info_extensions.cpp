#include "foundation/systeminfo/process_info_extensions.h"

#include <cstdlib>

namespace tavrel::NSProcessInfoExtensions {

long systemMajorNumber(const std::string& kernelRelease) {
    const std::string first = kernelRelease.substr(0, kernelRelease.find('.'));
    // strtol's reading of a number (leading white space, sign, saturation) is the one the
    // platform's string-to-integer conversion has.
    return std::strtol(first.c_str(), nullptr, 10);
}

bool isMacOSX7AndAbove(const std::string& kernelRelease) {
    return systemMajorNumber(kernelRelease) > 10;
}

bool isMacOSX8AndBelow(const std::string& kernelRelease) {
    return systemMajorNumber(kernelRelease) < 13;
}

} // namespace tavrel::NSProcessInfoExtensions
