// The product version of the installed-product description ("product-info.plist", written by
// the installation), as the feature-usage feedback reports it: found by an event-driven XML
// parse that looks for the text that follows the text "ProductVersion", and written as six
// digits.
//
// The parse reads the file as untrusted input: no network, no external entities or document
// types, no entity expansion; it stops at the first answer.
//
// Not for: reading the description's other keys (the settings groups read it as a property
// list).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

class KVQProductVersionParser {
  public:
    // Parses the file and answers the version text, trimmed; nullopt when the file is missing
    // or unreadable, or no text follows "ProductVersion". Each parse starts afresh.
    std::optional<std::string> productVersionFromPlist(const std::string& path);

    // Text handler: the whole text of one node. A text that trims to "ProductVersion" arms
    // isShortVersionExist; the next non-empty text becomes productVersion and ends the parse.
    void parserFoundCharacters(std::string_view text);

    bool isShortVersionExist() const { return isShortVersionExist_; }
    const std::optional<std::string>& productVersion() const { return productVersion_; }
    bool isFinished() const { return productVersion_.has_value(); }

  private:
    bool isShortVersionExist_ = false;
    std::optional<std::string> productVersion_;
};

// "%02d%02d%02d" of the integer values of the three dotted parts; "000000" when there is no
// version or it does not have exactly three parts.
std::string productVersionDigits(const std::optional<std::string>& version);

// The leading integer of a text, as the suite's string-to-int conversion reads it: white space,
// an optional sign, digits; 0 when there are none; saturated at the limits of int.
int intValueOfText(std::string_view text);

// The text without leading and trailing white space.
std::string trimmedWhiteSpace(std::string_view text);

} // namespace tavrel
