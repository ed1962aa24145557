/*
 * Moves the dictionary out of an answer, which the function holds by value.
 */
#include "web/broker/service_answers.h"

namespace tavrel::web {

std::optional<pl::Dictionary> dictionaryAnswer(ipc::Argument answer) {
    if (pl::Dictionary* dictionary = answer.value().ifDictionary()) {
        return std::move(*dictionary);
    }
    return std::nullopt;
}

} // namespace tavrel::web
