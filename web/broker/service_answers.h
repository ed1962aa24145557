// What the broker's service clients share: reading an answer as a dictionary.
// Not for: anything outside web/broker.
// Threads: any.
#pragma once

#include "platform/ipc/distant_object.h"
#include "platform/plist/value.h"

#include <optional>

namespace tavrel::web {

// The answer's dictionary, or nullopt for nil or any other kind of answer.
std::optional<pl::Dictionary> dictionaryAnswer(ipc::Argument answer);

} // namespace tavrel::web
