// The server logging module: how the on-access daemon and the scan server hand their log texts
// to the scan server, write multi-line texts to the system log, and learn the language their log
// texts are to be written in. Four free functions; no state between calls except the narrowing
// table, no start or stop.
//
// Log texts travel as type-6 notification records to the scan server's root-only notification
// socket, "/var/run/com.tavrel.kvq.ipcs": the scan server takes log records only from root
// peers, so no other user can write into the product log in a daemon's name.
//
// Not for: the update service's own log records, the layout of records
// (clients/scanserver/notification_record.h).
// Threads: every function may be called from any thread at any time.
#pragma once

#include "platform/log/client.h"
#include "platform/plist/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Sends `text` (UTF-8; a byte that is not part of a valid character counts as "?") to the scan
// server as one or more log records of the given source, each on its own connection, all with
// the same time. A text of at most 2048 UTF-8 bytes goes whole in one record; a longer one is
// cut into chunks of whole characters of at most 2048 bytes, at the last newline (or, with none,
// the last space) that ends a chunk, the break character itself sent in neither chunk.
// Returns 0 once every chunk has been handled (a chunk nobody receives is dropped without a
// word), -1 for an empty text or when the record cannot be allocated (nothing is sent then).
int tavrel_server_logmessage(std::string_view text, std::int32_t source);

// Writes each non-empty line of `text` (NUL-terminated UTF-8, or null) as its own system-log
// message at `level` on `client` (null: the process's default client). Returns the result of the
// last write, 0 when nothing was written; our system-log transport never fails a write (it drops
// what it cannot deliver), so the answer is 0.
int asl_log_separate_lines(const tavrel::log::Client* client, tavrel::log::Level level,
                           const char* text);

// The installer's logging language from "/var/log/CDIS.custom" ("LANGUAGE=" and at most 32
// non-blank characters), or "en" when the file is missing or does not begin so. The value names
// a localization folder, so only one made of letters, "_" and "-" (at most 32) is taken; any
// other is "en".
std::string QDMCopySystemLoggingLanguage();

// Narrows a language name to one of the five log languages "en", "de", "ja", "fr" and "es": an
// exact match, else the lower-cased name when that is one of them, else "en" (also for none).
std::string QDMLoggingLanguageChoice(const std::optional<std::string_view>& language);

namespace tavrel::serverlog {

// True when `name` may name a localization: 1 to 32 of A-Z, a-z, "_" and "-".
bool isLocalizationName(std::string_view name);

// The string table "Localizable.strings" of one localization of a bundle (a resolved folder
// path): "<bundle>/Contents/Resources/<localization>.lproj/Localizable.strings", when
// `localization` is a localization name and the file is a regular property-list dictionary of at
// most 4 MiB. The daemons' message tables, mail texts and update log all load theirs here.
std::optional<pl::Dictionary> loadLocalizedStrings(const std::string& bundle,
                                                   std::string_view localization);

// The chunks tavrel_server_logmessage sends for `text`, in order (exposed for tests).
std::vector<std::string> chunkLogText(std::string_view text);

} // namespace tavrel::serverlog
