/*
 * Gives a scan its list of requested languages and its message connection, and carries the
 * languages through the keyed archive. Encoding writes the base scan's keys, then the list;
 * decoding checks the list, lets the base decode, then stores it. Connection and list share one
 * mutex and are handed out as copies, so no caller holds a reference into the object. The user's
 * own languages are read from the environment and pass the same code check as a decoded list.
 */
#include "clients/scanserver/ipc_scan.h"

#include "platform/ipc/exception.h"

#include <cstdlib>

namespace tavrel::scanclient {

namespace {

// Checks only length and character set, not whether the language exists: "de-CH" passes, "de_CH"
// and an empty string fail.
bool isLanguageCode(const std::string& code) {
    if (code.empty() || code.size() > 32) {
        return false;
    }
    for (const char character : code) {
        const bool allowed = (character >= 'a' && character <= 'z') ||
                             (character >= 'A' && character <= 'Z') ||
                             (character >= '0' && character <= '9') || character == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// "de_CH.UTF-8@euro" -> "de-CH".
std::string languageCodeOf(std::string locale) {
    locale = locale.substr(0, locale.find_first_of(".@"));
    for (char& character : locale) {
        if (character == '_') {
            character = '-';
        }
    }
    return locale;
}

} // namespace

QDMIPCScan::~QDMIPCScan() = default;

void QDMIPCScan::encodeWithCoder(pl::Dictionary& coder) const {
    QDMScan::encodeWithCoder(coder);
    const std::vector<std::string> localizations = requestedLocalizations();
    // An empty list leaves the key out, because initWithCoder accepts a missing key but raises an
    // exception for one that yields no codes.
    if (!localizations.empty()) {
        coder[std::string(kLocalePreferencesKey)] =
            pl::Array(localizations.begin(), localizations.end());
    }
}

void QDMIPCScan::initWithCoder(const pl::Dictionary& coder) {
    std::vector<std::string> localizations;
    // Entries that are not language codes are dropped, so one good entry is enough; a value that
    // is not an array counts as empty. This runs before the base decodes, so a refused list leaves
    // the object unchanged.
    if (const auto found = coder.find(kLocalePreferencesKey); found != coder.end()) {
        const pl::Array* list = found->second.ifArray();
        for (const pl::Value& entry : list != nullptr ? *list : pl::Array{}) {
            if (entry.isString() && isLanguageCode(*entry.ifString())) {
                localizations.push_back(*entry.ifString());
            }
        }
        if (localizations.empty()) {
            throw ns::Exception("NSInternalInconsistencyException",
                                "Didn't decode a locale from the provided coder!");
        }
    }
    QDMScan::initWithCoder(coder);
    setRequestedLocalizations(std::move(localizations));
}

std::shared_ptr<IPCConnection> QDMIPCScan::connection() const {
    std::lock_guard lock(ipcMutex_);
    return connection_;
}

void QDMIPCScan::setConnection(std::shared_ptr<IPCConnection> connection) {
    std::lock_guard lock(ipcMutex_);
    connection_ = std::move(connection);
}

std::vector<std::string> QDMIPCScan::requestedLocalizations() const {
    std::lock_guard lock(ipcMutex_);
    return requestedLocalizations_;
}

void QDMIPCScan::setRequestedLocalizations(std::vector<std::string> localizations) {
    std::lock_guard lock(ipcMutex_);
    requestedLocalizations_ = std::move(localizations);
}

std::vector<std::string> preferredLanguages() {
    std::vector<std::string> languages;
    // Keeps the order of preference and drops repeats: "de_CH.UTF-8:de_CH:en" gives "de-CH", "en".
    const auto add = [&](const std::string& locale) {
        const std::string code = languageCodeOf(locale);
        if (code == "C" || code == "POSIX" || !isLanguageCode(code)) {
            return;
        }
        for (const std::string& known : languages) {
            if (known == code) {
                return;
            }
        }
        languages.push_back(code);
    };
    if (const char* list = std::getenv("LANGUAGE"); list != nullptr) {
        std::string text(list);
        std::size_t start = 0;
        while (start <= text.size()) {
            // The last piece has no colon, so its end is clamped to the text's size; start then
            // lands one past that and the loop ends.
            const std::size_t end = std::min(text.find(':', start), text.size());
            add(text.substr(start, end - start));
            start = end + 1;
        }
    }
    if (languages.empty()) {
        if (const char* lang = std::getenv("LANG"); lang != nullptr) {
            add(lang);
        }
    }
    return languages;
}

} // namespace tavrel::scanclient
