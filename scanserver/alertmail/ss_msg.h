// The alert mail texts (`ss_msg_*`): the localisation table of the scan server bundle, the mail
// header line, and the threat and error mails built from queued notification records and handed
// to the mail sender (smtp_message_sender.h).
//
// Not for: deciding when a mail goes out (the notification socket's timers), or delivery.
// Threads: the scan server's main thread only.
#pragma once

#include "clients/scanserver/notification_record.h"

#include <deque>
#include <string>
#include <string_view>

namespace tavrel {

// The scan server's bundle; its localized tables are
// Contents/Resources/<language>.lproj/Localizable.strings inside it.
inline constexpr std::string_view kScanServerBundle =
    "/Library/Tavrel Anti-Virus/TavrelAntiVirus.app";
inline constexpr std::string_view kFallbackLocalization = "English";

// Whole records in arrival order.
using RecordQueue = std::deque<notification::NotificationRecord>;

// Loads the table for `language` (when empty: the process's preferred localization,
// preferred_localization.h; "English" when there is none or it is not a localization name),
// falling back to the "English" table; a file that is not a property-list dictionary leaves no
// table.
void ss_msg_init(std::string_view language);
void ss_msg_destroy();

// The table's text for `key`, or the key itself.
std::string ss_msg_string(std::string_view key);

// "Tavrel Anti-Virus report from computer <host>" and the line ends its key carries.
std::string ss_msg_create_body_start();

// The mail of the threat texts queued (type-6 records); empties the queue. Nothing is sent for an
// empty queue. A text that is not valid UTF-8 is left out.
void ss_msg_threat(RecordQueue& queue);
// The mail of the fatal errors queued (type-3 records); empties the queue. Nothing is sent for an
// empty queue.
void ss_msg_error(RecordQueue& queue);

// The UTF-8 bytes of text in base64, one line.
std::string ss_msg_string_create_base64_encoded(std::string_view text);

// The machine's host name, or "unknown".
std::string ss_msg_host_name();

} // namespace tavrel
