// The desktop programs' user-visible texts: looked up by their English text in the language
// table the program loaded (a property-list dictionary, English text to translation), then,
// for formats, filled by the one filler (foundation/format), never by printf.
//
// A text the table lacks, or holds as anything but a text, answers the English text itself, so
// a missing translation shows English rather than nothing.
//
// Threads: the shared table is set once at start, before other threads read it; lookups from
// any thread after that.
#pragma once

#include "foundation/format/message_format.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace tavrel::app {

class TextTable {
  public:
    TextTable() = default;
    explicit TextTable(std::map<std::string, std::string, std::less<>> texts)
        : texts_(std::move(texts)) {}

    // The table of a property-list file; an empty table with errorText when it cannot be read
    // or is not a dictionary. Entries whose value is not a text are left out.
    static TextTable fromFile(const std::filesystem::path& path, std::string* errorText = nullptr);

    std::string localizedString(std::string_view english) const;

    // The process's table; empty until setShared.
    static const TextTable& shared();
    static void setShared(TextTable table);

  private:
    std::map<std::string, std::string, std::less<>> texts_;
};

// The shared table's text for `english`.
inline std::string localizedString(std::string_view english) {
    return TextTable::shared().localizedString(english);
}

// The shared table's format for `english`, filled with the arguments (see fillFormat: a missing
// or absent argument gives "", an unknown placeholder stays as text).
template <typename... Args>
std::string localizedFormat(std::string_view english, const Args&... arguments) {
    return fillFormatWith(localizedString(english), arguments...);
}

} // namespace tavrel::app
