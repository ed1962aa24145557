// ZTKURL: a page address as the lookup facade reads it, its host and its path, over one
// Tavrel::Uri. A text that cannot be parsed leaves it without a URI: host and path are then
// absent and isValid is false, which the facade reports as a missing host.
//
// The bytes of the text are kept as they stand (no character set conversion): the facade
// refuses what a lookup may not carry.
//
// Threads: immutable after construction; share it freely.
#pragma once

#include "livelookup/uri/uri.h"

#include <memory>
#include <optional>
#include <string>

namespace tavrel {

class ZTKURL {
  public:
    // initWithString:
    explicit ZTKURL(const std::string& string);
    // urlWithString:
    static std::shared_ptr<ZTKURL> urlWithString(const std::string& string);

    std::optional<std::string> host() const;
    std::optional<std::string> path() const;
    bool isValid() const { return uri_.has_value(); }

  private:
    std::optional<Tavrel::Uri> uri_;
};

} // namespace tavrel
