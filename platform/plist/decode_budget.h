// Internal to the codec: the limits every reader applies while it builds a Value.
#pragma once

#include "platform/plist/codec.h"

#include <cstddef>

namespace pl::detail {

class DecodeBudget {
  public:
    // False once the value being built would hold more than kMaxObjects objects.
    bool takeObjects(std::size_t count) {
        if (count > kMaxObjects - objects_) {
            return false;
        }
        objects_ += count;
        return true;
    }
    // False once strings and data would hold more than kMaxDecodedBytes bytes.
    bool takeBytes(std::size_t count) {
        if (count > kMaxDecodedBytes - bytes_) {
            return false;
        }
        bytes_ += count;
        return true;
    }
    // Whether `count` more objects would still fit, without taking them.
    bool hasRoomFor(std::size_t count) const { return count <= kMaxObjects - objects_; }

  private:
    std::size_t objects_ = 0;
    std::size_t bytes_ = 0;
};

} // namespace pl::detail
