/*
 * Loads the block page texts of every localization folder in a bundle into memory, then answers
 * lookups from those tables alone. Construction lists the folders and decodes each one's strings
 * table; translate later splits a language list, drops malformed tags and tries the rest against
 * the loaded names in order of preference. Since the tables do not change after construction,
 * lookups can hand out pointers into them. copyTranslation stands apart and fits a text into a
 * caller's fixed buffer.
 */
#include "web/proxy/block_page_texts.h"

#include "foundation/logger/logger.h"
#include "platform/paths/paths.h"
#include "platform/plist/codec.h"
#include "platform/trustedfile/trusted_file.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <vector>

namespace tavrel::web {

namespace {

constexpr std::size_t kMaxTableSize = 1024 * 1024;
constexpr std::string_view kLocalizationSuffix = ".lproj";
constexpr const char* kTableFile = "/blockpages.strings";

// Compares ASCII ranges directly, so the result does not depend on the locale and bytes above 127
// are refused.
bool isAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isAlphaNumeric(char c) {
    return isAlpha(c) || (c >= '0' && c <= '9');
}

// The names of the bundle's localization folders, without their suffix.
std::vector<std::string> listLocalizations(const std::string& resources) {
    std::vector<std::string> names;
    // unique_ptr skips its deleter for null, so closedir runs only on a folder that was opened.
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(resources.c_str()), ::closedir);
    if (!folder) {
        return names;
    }
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string_view name = entry->d_name;
        // The size must be strictly greater, so a folder named just ".lproj" does not yield an
        // empty localization name.
        if (name.size() > kLocalizationSuffix.size() && name.ends_with(kLocalizationSuffix)) {
            // Stores a copy, because the entry's name may be overwritten by the next readdir.
            names.emplace_back(name.substr(0, name.size() - kLocalizationSuffix.size()));
        }
    }
    return names;
}

// The table's texts; empty, with one log line, when it cannot be used.
std::map<std::string, std::string> readTable(const std::string& path) {
    std::map<std::string, std::string> texts;
    const TrustedFileRead read = readTrustedFile(path, kMaxTableSize);
    if (!read) {
        tavrellogger_log(log::Level::Error, "Ignoring " + path + ": " +
                                                (read.outcome == TrustedFileRead::Outcome::Missing
                                                     ? std::string("missing")
                                                     : describeRefusal(read)));
        return texts;
    }
    const pl::DecodeResult decoded = pl::decode(std::span<const std::uint8_t>(read.bytes));
    if (!decoded || !decoded.value->isDictionary()) {
        tavrellogger_log(log::Level::Error, "Ignoring " + path + ": not a strings table");
        return texts;
    }
    for (const auto& [key, value] : *decoded.value->ifDictionary()) {
        // Values that are not strings are skipped one by one; the rest of the table stays usable.
        if (const std::string* text = value.ifString()) {
            texts.emplace(key, *text);
        }
    }
    return texts;
}

// Returns views into text, which must outlive them. Empty parts are kept: "de,,fr" gives "de", ""
// and "fr", and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        // For the last part, at is npos and the length is huge; substr clamps it to the end of the
        // text.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string_view::npos) {
            return parts;
        }
        start = at + 1;
    }
}

} // namespace

// Because split keeps empty parts, "", "-de" and "de-" all fail the empty test. Spaces and quality
// values fail too: " fr" and "en;q=0.8" are not tags.
bool isLanguageTag(std::string_view tag) {
    const std::vector<std::string_view> parts = split(tag, '-');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        if (part.empty() || part.size() > 8) {
            return false;
        }
        const bool valid = i == 0 ? std::all_of(part.begin(), part.end(), isAlpha)
                                  : std::all_of(part.begin(), part.end(), isAlphaNumeric);
        if (!valid) {
            return false;
        }
    }
    return true;
}

std::string transcodeLanguageCode(std::string_view tag) {
    if (tag == "zh-CN") {
        return "zh_hans";
    }
    if (tag == "zh-TW") {
        return "zh-hant";
    }
    std::string folder(tag);
    std::replace(folder.begin(), folder.end(), '-', '_');
    return folder;
}

std::size_t copyTranslation(std::string_view text, char* buffer, std::size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return 0;
    }
    // Reserves one byte for the NUL. With "Für" (4 bytes) and capacity 3, count starts at 2, where
    // the cut would fall on the second byte of "ü"; the loop backs up to 1 and only "F" is copied.
    // When the whole text fits, the count < text.size() test stops text[count] from being read
    // past the end.
    std::size_t count = std::min(text.size(), capacity - 1);
    // Never leave half a character: back up over continuation bytes at the cut.
    while (count != 0 && count < text.size() &&
           (static_cast<unsigned char>(text[count]) & 0xC0) == 0x80) {
        --count;
    }
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
    return count;
}

BlockPageTexts::BlockPageTexts(const std::string& bundle) {
    const std::string resources = bundle + "/Contents/Resources";
    for (const std::string& name : listLocalizations(resources)) {
        // A folder whose table is refused or missing is still entered, with an empty table, so
        // hasLocalization is true for it while find returns nullptr.
        tables_.emplace(name, readTable(resources + "/" + name + std::string(kLocalizationSuffix) +
                                        kTableFile));
    }
}

const BlockPageTexts& BlockPageTexts::shared() {
    // The static's initialization is thread-safe and runs once. The object is never deleted, so
    // the reference stays valid even while other statics are destroyed at exit.
    static const BlockPageTexts* const texts =
        new BlockPageTexts(paths::resolve(paths::kTavrelWebDBundle));
    return *texts;
}

// The returned pointer refers into tables_ and is valid as long as this object lives.
const std::string* BlockPageTexts::find(const std::string& localization,
                                        const std::string& key) const {
    const auto table = tables_.find(localization);
    if (table == tables_.end()) {
        return nullptr;
    }
    const auto text = table->second.find(key);
    return text == table->second.end() ? nullptr : &text->second;
}

// Takes the tags in listed order, with exact matches ahead of shortened ones. For "de-AT,fr" the
// first pass tries "de_AT" and then "fr"; "de" is tried only in the second pass, so French wins
// over plain German when both have the key.
std::string BlockPageTexts::translate(std::string_view languages, const std::string& key) const {
    std::vector<std::string_view> tags = split(languages, ',');
    std::erase_if(tags, [](std::string_view tag) { return !isLanguageTag(tag); });
    for (const std::string_view tag : tags) {
        if (const std::string* text = find(transcodeLanguageCode(tag), key)) {
            return *text;
        }
    }
    for (const std::string_view tag : tags) {
        const std::vector<std::string_view> parts = split(tag, '-');
        // One-part tags had their turn in the first pass, and tags of three or more parts are not
        // shortened.
        if (parts.size() != 2) {
            continue;
        }
        const std::string language(parts[0]);
        if (!hasLocalization(language)) {
            break;
        }
        if (const std::string* text = find(language, key)) {
            return *text;
        }
    }
    const std::string* text = find(std::string(kDevelopmentLocalization), key);
    return text == nullptr ? key : *text;
}

} // namespace tavrel::web
