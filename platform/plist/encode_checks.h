// Internal to the codec: what both writers (libplist for XML, our own for binary) refuse, with
// the same error texts, and the path from the top to the value that was refused.
#pragma once

#include "platform/plist/codec.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pl::detail {

// A date as both writers store it: whole seconds since 2001 and microseconds (always 0 for
// XML, which has no fraction).
struct DateParts {
    double wholeSeconds = 0.0;
    double microseconds = 0.0;
};

// nullopt for a date that is not finite or lies outside 32-bit seconds.
std::optional<DateParts> dateParts(Date date, Format format);

class EncodeChecks {
  public:
    explicit EncodeChecks(Format format) : format_(format) {}

    // Each check records its error text and answers false on a value the writer must refuse.
    bool refuseNull();
    bool text(std::string_view text);
    bool date(Date date, DateParts& parts);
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
