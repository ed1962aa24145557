/*
 * Splits a line word by word, with the position kept by the caller between calls.
 */
#include "web/engine/http/http_words.h"

#include "web/engine/string_util.h"

namespace ZTK {

std::string_view nextWord(std::string_view text, std::size_t& at) {
    while (at < text.size() && HTTPUtil::isWhiteSpace(text[at])) {
        ++at;
    }
    const std::size_t start = at;
    while (at < text.size() && !HTTPUtil::isWhiteSpace(text[at])) {
        ++at;
    }
    // Still points into the bytes of text, so copy it to keep it longer.
    return text.substr(start, at - start);
}

} // namespace ZTK
