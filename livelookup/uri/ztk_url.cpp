/*
 * Wraps one parse of a page address, turning a parser exception into an empty optional that the
 * accessors pass on.
 */
#include "livelookup/uri/ztk_url.h"

#include <exception>

namespace tavrel {

ZTKURL::ZTKURL(const std::string& string) {
    try {
        uri_.emplace(string);
    } catch (const std::exception&) {
        uri_.reset();
    }
}

std::shared_ptr<ZTKURL> ZTKURL::urlWithString(const std::string& string) {
    return std::make_shared<ZTKURL>(string);
}

std::optional<std::string> ZTKURL::host() const {
    if (!uri_) {
        return std::nullopt;
    }
    // Text that parses without an authority, such as "/x", gives an empty string here, not
    // nullopt.
    return uri_->getHost();
}

std::optional<std::string> ZTKURL::path() const {
    if (!uri_) {
        return std::nullopt;
    }
    return uri_->getPath();
}

} // namespace tavrel
