// Internal to the codec: what both writers refuse, with the same error texts, and the path from
// the top to the value that was refused.
#pragma once

#include "platform/plist/codec.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pl::detail {

class EncodeChecks {
  public:
    explicit EncodeChecks(Format format) : format_(format) {}

    // Each check records its error text and answers false on a value the writer must refuse.
    bool refuseNull();
    bool text(std::string_view text);
    bool date(Date date);
    bool enter(std::size_t depth);
    bool fail(std::string message);

    // Called on the way out of a failed container, innermost first.
    void addPathPart(std::string part) { pathFromFailure_.push_back(std::move(part)); }

    // "<reason> at /outer/inner", ready for EncodeResult::error after its prefix.
    std::string error() const;

  private:
    Format format_;
    std::string error_;
    // Keys and indexes from the failing value up to the top, e.g. {"3", "settings"}.
    std::vector<std::string> pathFromFailure_;
};

inline constexpr std::string_view kEncodeErrorPrefix = "cannot encode property list: ";

} // namespace pl::detail
