// The block pages' texts in the reader's languages: the strings tables "blockpages" of the
// daemon's bundle, one per shipped localization (Contents/Resources/<name>.lproj), each an XML
// property-list dictionary of key to text. The localizations are listed and their tables read
// once; a table that is refused (not root's, writable by others, over 1 MiB) or malformed is
// logged once and never used.
//
//     std::string text = BlockPageTexts::shared().translate("de-AT,fr", "TRANSLATED_LOCATION");
//
// Languages come from a request's "Accept-Language" field: a tag is used only when it is
// well-formed (isLanguageTag), and then only to find a localization already listed, so no path
// is ever built from it.
// Threads: the shared instance is made on first use and only read afterwards.
// Not for: building the page (web/engine/blockpage/blockpage_constructor.h).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace tavrel::web {

// The development localization, whose table answers when no listed language has the key.
inline constexpr std::string_view kDevelopmentLocalization = "en";

// [A-Za-z]{1,8}(-[A-Za-z0-9]{1,8})*
bool isLanguageTag(std::string_view tag);
// The localization folder's name of a tag: "zh-CN" is "zh_hans", "zh-TW" "zh-hant", any other
// tag itself with each "-" made "_".
std::string transcodeLanguageCode(std::string_view tag);
// Copies text into buffer as a C string of at most capacity - 1 bytes, cut at a UTF-8
// character boundary; returns the count copied, without the NUL.
std::size_t copyTranslation(std::string_view text, char* buffer, std::size_t capacity);

class BlockPageTexts {
  public:
    // Lists and reads the localizations of the bundle at this (resolved) path.
    explicit BlockPageTexts(const std::string& bundle);

    // The texts of the daemon's bundle (kTavrelWebDBundle under the root prefix).
    static const BlockPageTexts& shared();

    // The text of key for the comma-separated languages: each tag's own localization in turn,
    // then the first part of each two-part tag, then the development localization; the key
    // itself when none has it.
    std::string translate(std::string_view languages, const std::string& key) const;

    bool hasLocalization(const std::string& name) const { return tables_.contains(name); }

  private:
    // The text of key in the localization; nullptr when it lacks either.
    const std::string* find(const std::string& localization, const std::string& key) const;

    // Localization name -> its table; an unusable table is listed empty.
    std::map<std::string, std::map<std::string, std::string>, std::less<>> tables_;
};

} // namespace tavrel::web
