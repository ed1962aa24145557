/*
 * Looks up one product GUID in the installed-product property list, which is read afresh on each
 * call, and turns every missing or mistyped step into false.
 */
#include "foundation/systeminfo/home_edition.h"

#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"

#include <algorithm>

namespace tavrel {

bool isHomeEdition() {
    const pl::DecodeResult description = pl::readFile(paths::resolve(paths::kProductDescription));
    if (!description) {
        return false;
    }
    const pl::Value* guids = description.value->find("GUIDs");
    const pl::Array* list = guids != nullptr ? guids->ifArray() : nullptr;
    if (list == nullptr) {
        return false;
    }
    // Entries that are not strings are passed over; an empty list gives false.
    return std::any_of(list->begin(), list->end(), [](const pl::Value& guid) {
        const std::string* text = guid.ifString();
        return text != nullptr && *text == kHomeEditionProductGuid;
    });
}

} // namespace tavrel
