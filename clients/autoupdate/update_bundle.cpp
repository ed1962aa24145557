/*
 * Looks up one text in the installed bundle's Info.plist, reading the file afresh on each call, so
 * an update of the bundle shows without a restart.
 */
#include "clients/autoupdate/update_bundle.h"

#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"

namespace tavrel::autoupdate {

std::string gw_bundle_info_string(std::string_view key) {
    const pl::DecodeResult info =
        pl::readFile(paths::resolve(kGWBundlePath) + "/Contents/Info.plist");
    if (!info || !info.value->isDictionary()) {
        return "";
    }
    const pl::Value* value = info.value->find(key);
    return value != nullptr ? value->stringOr("") : "";
}

} // namespace tavrel::autoupdate
