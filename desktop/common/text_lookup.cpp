/*
 * Turns a property-list dictionary into a map from English text to translation and answers lookups
 * from it, with the English text itself as the fallback. One table serves the whole process:
 * setShared replaces its contents and shared reads them.
 */
#include "desktop/common/text_lookup.h"

#include "platform/plist/atomic_file.h"

namespace tavrel::app {
namespace {

// Built at the first call, so a lookup during static initialisation already finds a valid, empty
// table.
TextTable& sharedTable() {
    static TextTable table;
    return table;
}

} // namespace

TextTable TextTable::fromFile(const std::filesystem::path& path, std::string* errorText) {
    const pl::DecodeResult decoded = pl::readFile(path);
    // Null both for a failed read and for a root that is no dictionary, so one check covers both
    // and only the message differs.
    const pl::Dictionary* dictionary = decoded ? decoded.value->ifDictionary() : nullptr;
    if (dictionary == nullptr) {
        if (errorText != nullptr) {
            *errorText = decoded ? path.string() + ": not a dictionary" : decoded.error;
        }
        return {};
    }
    std::map<std::string, std::string, std::less<>> texts;
    for (const auto& [english, translation] : *dictionary) {
        if (const std::string* text = translation.ifString()) {
            texts.emplace(english, *text);
        }
    }
    return TextTable(std::move(texts));
}

std::string TextTable::localizedString(std::string_view english) const {
    const auto found = texts_.find(english);
    return found == texts_.end() ? std::string(english) : found->second;
}

const TextTable& TextTable::shared() {
    return sharedTable();
}

void TextTable::setShared(TextTable table) {
    sharedTable() = std::move(table);
}

} // namespace tavrel::app
