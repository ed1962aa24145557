// The check of a package's virus data before it is installed: the data set the package would put
// in force (its container, each data file the container lists taken from the package or, where
// the package does not bring it, from the data in force) is laid out under a root prefix of its
// own and loaded there by TavrelDataCheck, the engine's load as the engines make it, in a process
// of its own: a load that fails, leaves a data file out or crashes refuses the package, and the
// data in force stays untouched.
//
// Not for: the package's signature (gw_verify_package) or the installation (gw_install.h).
// Threads: the caller's thread; `keepWatching` is called on it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tavrel::autoupdate {

inline constexpr std::string_view kGWDataCheckProgram =
    "/Library/Tavrel Anti-Virus/TavrelAutoUpdate.app/Contents/Resources/TavrelDataCheck";

enum class GWDataCheck {
    Loadable,    // the engine loads the new data set whole
    NoNewData,   // the package brings no container: the data set in force stays in force
    NotLoadable, // the engine does not load it whole, or the check could not be made
    Stopped,     // keepWatching answered false
};

// Checks the data set of the package folder `packagePath`. While the check runs, `keepWatching`
// is asked about every 50 ms whether to go on.
GWDataCheck gw_check_package_data(const std::string& packagePath,
                                  const std::function<bool()>& keepWatching);

} // namespace tavrel::autoupdate
