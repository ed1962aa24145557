/*
 * Turns queued notification records into alert mails and hands each finished body, base64-encoded,
 * to the mail sender. The fixed texts are looked up in gTable, which ss_msg_init fills from the
 * bundle and ss_msg_destroy drops; a key without a string entry stands for itself, so mails can
 * still be built when no table was loaded. A batch gets the header line with the host name only
 * when its first record has the source its builder checks for.
 */
#include "scanserver/alertmail/ss_msg.h"

#include "clients/serverlog/server_log.h"
#include "foundation/crypto/base64.h"
#include "platform/paths/paths.h"
#include "platform/plist/utf8.h"
#include "platform/runloop/thread_affinity.h"
#include "scanserver/alertmail/preferred_localization.h"
#include "scanserver/alertmail/smtp_message_sender.h"

#include <cstring>
#include <limits.h>
#include <optional>
#include <unistd.h>
#include <vector>

namespace tavrel {
namespace {

constexpr std::string_view kBodyStartKey = "Tavrel Anti-Virus report from computer %@\r\r\n\r\r\n";
constexpr std::string_view kVirusDataErrorKey = "Error: virus data corrupt or not available";
constexpr std::string_view kInstallationErrorKey =
    "Error: fatal error detected in Tavrel Anti-Virus installation";

std::optional<pl::Dictionary> gTable;
// The table is read and replaced without a lock: the thread that loaded it is the only one.
ThreadAffinity gAffinity;

std::optional<pl::Dictionary> loadTable(std::string_view localization) {
    return serverlog::loadLocalizedStrings(paths::resolve(kScanServerBundle), localization);
}

// Only the first "%@" is filled. A text without one comes back unchanged, so a translation lacking
// it gives a header with no host name.
std::string replacePlaceholder(std::string text, std::string_view value) {
    if (std::size_t at = text.find("%@"); at != std::string::npos) {
        text.replace(at, 2, value);
    }
    return text;
}

// Without a sender the mail is dropped; the builders have emptied their queue by then, so it is
// not kept for later.
void send(const std::string& body, SMTPMessageType type) {
    if (SMTPMessageSender* sender = gSMTPClient()) {
        sender->sendSMTPMessage(ss_msg_string_create_base64_encoded(body), type);
    }
}

} // namespace

void ss_msg_init(std::string_view language) {
    gAffinity.bindToCurrentThread();
    // Declared outside the block because language may become a view into its first string, which
    // must live until the tables are loaded.
    std::vector<std::string> preferred;
    if (language.empty()) {
        preferred = preferredLocalizations();
        if (!preferred.empty()) {
            language = preferred.front();
        }
    }
    std::string_view localization = language;
    if (localization.empty() || !serverlog::isLocalizationName(localization)) {
        localization = kFallbackLocalization;
    }
    gTable = loadTable(localization);
    if (!gTable && localization != kFallbackLocalization) {
        gTable = loadTable(kFallbackLocalization);
    }
}

void ss_msg_destroy() {
    gAffinity.check();
    gTable.reset();
}

std::string ss_msg_string(std::string_view key) {
    gAffinity.check();
    if (gTable) {
        auto found = gTable->find(key);
        if (found != gTable->end() && found->second.isString()) {
            return *found->second.ifString();
        }
    }
    return std::string(key);
}

std::string ss_msg_host_name() {
    // The array is zeroed and its last byte is kept from gethostname, so the name ends in a NUL
    // even when a long one is cut.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "unknown";
    }
    return name;
}

std::string ss_msg_create_body_start() {
    return replacePlaceholder(ss_msg_string(kBodyStartKey), ss_msg_host_name());
}

std::string ss_msg_string_create_base64_encoded(std::string_view text) {
    return encode_base64(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void ss_msg_threat(RecordQueue& queue) {
    if (queue.empty()) {
        return;
    }
    std::string body;
    if (queue.front().source ==
        static_cast<std::int32_t>(notification::Source::ScanServerOnDemandThreatText)) {
        body = ss_msg_create_body_start();
    }
    for (; !queue.empty(); queue.pop_front()) {
        const notification::LogBody& log = queue.front().body.log;
        // A text that fills the whole field has no NUL, so the length is bounded by the field's
        // size.
        std::string_view text(log.text, strnlen(log.text, sizeof log.text));
        if (pl::isValidUtf8(text)) {
            body.append(text).push_back('\n');
        }
    }
    send(body, SMTPMessageType::Threat);
}

void ss_msg_error(RecordQueue& queue) {
    // An empty queue has nothing to report: no mail.
    if (queue.empty()) {
        return;
    }
    std::string body;
    if (queue.front().source == static_cast<std::int32_t>(notification::Source::ScanServer)) {
        body = ss_msg_create_body_start();
    }
    for (; !queue.empty(); queue.pop_front()) {
        // Code 0 picks the virus data text, any other code the installation text. The texts are
        // joined with no separator between them.
        body += ss_msg_string(queue.front().body.error.code == 0 ? kVirusDataErrorKey
                                                                 : kInstallationErrorKey);
    }
    send(body, SMTPMessageType::Error);
}

} // namespace tavrel
