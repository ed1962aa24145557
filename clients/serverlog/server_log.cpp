#include "clients/serverlog/server_log.h"

#include "clients/scanserver/notification_record.h"
#include "clients/scanserver/notification_sender.h"
#include "platform/paths/paths.h"
#include "platform/plist/codec.h"
#include "platform/plist/utf8.h"
#include "platform/posix/bounded_read.h"
#include "platform/posix/unique_fd.h"

#include <array>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>

namespace tavrel::serverlog {
namespace {

// The last newline, else the last space, among the bytes first..last (inclusive). Both are
// ASCII and never occur inside a multi-byte character, so searching bytes finds characters.
std::optional<std::size_t> findBreak(std::string_view text, std::size_t first, std::size_t last) {
    for (const char breakCharacter : {'\n', ' '}) {
        for (std::size_t i = last + 1; i-- > first;) {
            if (text[i] == breakCharacter) {
                return i;
            }
        }
    }
    return std::nullopt;
}

// Cuts valid UTF-8 into the chunks of the record's text field. Counting bytes instead of
// characters gives the same cuts: a chunk holds the whole characters that fit into 2048 bytes;
// the break is looked for from the chunk's second character through the character right after
// the chunk, and is sent in neither chunk.
template <typename Deliver> void forEachChunk(std::string_view text, Deliver&& deliver) {
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t end =
            position + pl::utf8PrefixLength(text.substr(position), notification::kLogTextSize);
        std::size_t next = end;
        if (end < text.size()) {
            if (const auto found = findBreak(text, position + 1, end)) {
                end = *found;
                next = *found + 1;
            }
        }
        deliver(text.substr(position, end - position));
        position = next;
    }
}

} // namespace

bool isLocalizationName(std::string_view name) {
    if (name.empty() || name.size() > 32) {
        return false;
    }
    for (const char c : name) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letter && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

std::vector<std::string> chunkLogText(std::string_view text) {
    std::vector<std::string> chunks;
    forEachChunk(pl::replaceInvalidUtf8(text),
                 [&](std::string_view chunk) { chunks.emplace_back(chunk); });
    return chunks;
}

std::optional<pl::Dictionary> loadLocalizedStrings(const std::string& bundle,
                                                   std::string_view localization) {
    constexpr std::size_t kMaxTableSize = 4 * 1024 * 1024;
    if (!isLocalizationName(localization)) {
        return std::nullopt;
    }
    const std::string path =
        bundle + "/Contents/Resources/" + std::string(localization) + ".lproj/Localizable.strings";
    const BoundedRead read = readRegularFile(path, kMaxTableSize, LinkPolicy::Follow);
    if (!read) {
        return std::nullopt;
    }
    pl::DecodeResult decoded = pl::decode(read.bytes);
    if (!decoded || !decoded.value->isDictionary()) {
        return std::nullopt;
    }
    return std::move(*decoded.value->ifDictionary());
}

} // namespace tavrel::serverlog

using namespace tavrel;

int tavrel_server_logmessage(std::string_view text, std::int32_t source) {
    try {
        const std::string valid = pl::replaceInvalidUtf8(text);
        if (valid.empty()) {
            return -1;
        }
        auto record = std::make_unique<notification::NotificationRecord>(
            notification::makeLogRecord(source, notification::recordTimeNow()));
        const std::string socketPath = paths::resolve(paths::kNotificationSocketRoot);
        serverlog::forEachChunk(valid, [&](std::string_view chunk) {
            notification::setLogText(*record, chunk);
            // A server that is not there loses the chunk; nothing is said about it.
            static_cast<void>(
                notification::sendRecord(socketPath, *record, notification::SendManner::Plain));
        });
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

int asl_log_separate_lines(const log::Client* client, log::Level level, const char* text) {
    int result = 0;
    std::string_view rest = text == nullptr ? std::string_view{} : std::string_view{text};
    while (!rest.empty() && result == 0) {
        const std::size_t newline = rest.find('\n');
        if (newline == std::string_view::npos) {
            log::log(client, level, rest);
            break;
        }
        if (newline > 0) {
            log::log(client, level, rest.substr(0, newline));
        }
        rest.remove_prefix(newline + 1);
    }
    return result;
}

std::string QDMCopySystemLoggingLanguage() {
    static constexpr std::string_view kPrefix = "LANGUAGE=";
    static constexpr std::size_t kMaxValue = 32;
    const std::string path = paths::resolve(paths::kLoggingLanguageFile);
    // Non-blocking, so that a FIFO put in the file's place cannot hold the daemon.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return "en";
    }
    char buffer[512];
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got <= 0) {
        return "en";
    }
    std::string_view content(buffer, static_cast<std::size_t>(got));
    if (!content.starts_with(kPrefix)) {
        return "en";
    }
    content.remove_prefix(kPrefix.size());
    // As a "%32s" conversion reads: blanks skipped, then up to 32 non-blank characters.
    const auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!content.empty() && isBlank(content.front())) {
        content.remove_prefix(1);
    }
    std::size_t length = 0;
    while (length < content.size() && length < kMaxValue && !isBlank(content[length])) {
        ++length;
    }
    const std::string_view value = content.substr(0, length);
    if (!serverlog::isLocalizationName(value)) {
        return "en";
    }
    return std::string(value);
}

std::string QDMLoggingLanguageChoice(const std::optional<std::string_view>& language) {
    static constexpr std::string_view kLanguages[] = {"en", "de", "ja", "fr", "es"};
    if (!language) {
        return "en";
    }
    for (const std::string_view known : kLanguages) {
        if (*language == known) {
            return std::string(known);
        }
    }
    std::string lowered(*language);
    for (char& c : lowered) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const std::string_view known : kLanguages) {
        if (lowered == known) {
            return std::string(known);
        }
    }
    return "en";
}
