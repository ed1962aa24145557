/*
 * Picks one value per array element by following a dotted key path through nested dictionaries.
 */
#include "foundation/categories/array_extensions.h"

namespace tavrel::NSArrayExtensions {
namespace {

const pl::Value* valueAtKeyPath(const pl::Value& element, std::string_view keyPath) {
    const pl::Value* current = &element;
    while (current != nullptr) {
        const std::size_t dot = keyPath.find('.');
        // For "a.b" this looks up "a", then "b" in the result. Without a dot, npos makes substr
        // take the whole rest, and the loop ends before remove_prefix.
        current = current->find(keyPath.substr(0, dot));
        if (dot == std::string_view::npos) {
            break;
        }
        keyPath.remove_prefix(dot + 1);
    }
    return current;
}

} // namespace

pl::Array objectsForKeyPath(const pl::Array& array, std::string_view keyPath) {
    pl::Array values;
    values.reserve(array.size());
    for (const pl::Value& element : array) {
        const pl::Value* value = valueAtKeyPath(element, keyPath);
        values.push_back(value != nullptr ? *value : pl::Value());
    }
    return values;
}

} // namespace tavrel::NSArrayExtensions
