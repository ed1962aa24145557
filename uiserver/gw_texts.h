// The user texts of an update status record (clients/autoupdate/update_message.h): the status
// text that the tray tooltip, the status menu and the update monitor show, and the cause of a
// failed run that the monitor's information line starts with. Texts are looked up in the
// program's language table by their English text and filled after the lookup.
//
// `server.url` comes from the daemon's record: it is read within its 1024 bytes, whether or not
// it holds a NUL.
//
// Not for: what the monitor or the icon do with the texts.
// Threads: any, once the language table is set (desktop/common/text_lookup.h).
#pragma once

#include "clients/autoupdate/update_message.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::uiserver {

// GWState2String
std::string GWState2String(const autoupdate::GWStatusRecord& record);
// GWCause2String
std::string GWCause2String(const autoupdate::GWStatusRecord& record);

// The English key of an error state's cause by its information word (clients/autoupdate/
// update_errors.h); nullopt for a state without words or a word outside the state's enumeration.
std::optional<std::string_view> gwCauseKey(std::int32_t state, std::int32_t word);

// The record's server URL, up to its first NUL or its 1024 bytes.
std::string_view gwServerURL(const autoupdate::GWStatusRecord& record);

} // namespace tavrel::uiserver
