/*
 * Answers text keys from constant in-memory tables, one for each language, with English as the
 * last resort. The constructor settles on one language by testing the requested codes against the
 * index of tables. Each lookup then tries that language's table before the English one. The tables
 * are built on first use and stay unchanged until the program ends.
 */
#include "outside/scankit/scan_localization.h"

#include <array>
#include <map>

namespace scankit {

namespace {

using Table = std::map<std::string_view, std::string_view>;

const Table& englishTable() {
    // Keys and texts are views of string literals, which outlive the table; a view of a temporary
    // string would dangle here.
    static const Table table = {
        {"EngineError0", "The file is corrupt."},
        {"EngineError1", "The file is encrypted."},
        {"EngineError2", "The file is compressed in a format that cannot be read."},
        {"EngineError3", "The file could not be read."},
        {"EngineError4", "There is not enough disk space."},
        {"EngineError5", "The file is part of a multi-volume archive."},
        {"EngineError6", "There is not enough memory."},
        {"EngineError7", "The file is a decompression bomb."},
        {"EngineError8", "The file format is not supported."},
        {"EngineError9", "The file could not be scanned."},
        {"FatalError0", "The virus data is corrupt or missing."},
        {"FatalError1", "The scanning engine could not be started."},
        {"FatalError2", "The scan could not be started."},
        {"ScanStarted", "Scan started"},
        {"ScanCompleted", "Scan completed"},
        {"ScanStopped", "Scan stopped"},
        {"ThreatFound", "Threat found"},
        {"FileError", "Error"},
    };
    return table;
}

// Tables by language; English is the fallback of every other.
const std::map<std::string_view, const Table*>& tables() {
    // The constructor accepts just the codes listed here, compared by exact spelling, so "EN" does
    // not match "en".
    static const std::map<std::string_view, const Table*> all = {{"en", &englishTable()}};
    return all;
}

// "de-CH" and "de_CH" fall back to "de".
std::string baseLanguage(const std::string& code) {
    const std::size_t separator = code.find_first_of("-_");
    return separator == std::string::npos ? code : code.substr(0, separator);
}

} // namespace

ScanLocalization::ScanLocalization(std::vector<std::string> localizations) : language_("en") {
    for (const std::string& code : localizations) {
        // The exact code goes before its base, and both before the next wish: {"de-CH", "en"} is
        // tested as de-CH, de, en. If nothing matches, or the list is empty, the initial "en"
        // stands.
        for (const std::string& candidate : {code, baseLanguage(code)}) {
            if (tables().contains(candidate)) {
                language_ = candidate;
                return;
            }
        }
    }
}

std::string ScanLocalization::localizedString(std::string_view key) const {
    for (const std::string_view language : {std::string_view(language_), std::string_view("en")}) {
        const auto table = tables().find(language);
        if (table != tables().end()) {
            const auto text = table->second->find(key);
            if (text != table->second->end()) {
                return std::string(text->second);
            }
        }
    }
    return std::string(key);
}

} // namespace scankit
