// Internal to the codec: the limits every reader applies while it builds a Value.
#pragma once

#include "platform/plist/codec.h"

#include <cstddef>

namespace pl::detail {

class DecodeBudget {
  public:
    DecodeBudget() = default;
    DecodeBudget(std::size_t maxObjects, std::size_t maxBytes)
        : maxObjects_(maxObjects), maxBytes_(maxBytes) {}

    // False once the value being built would hold more than its object limit.
    bool takeObjects(std::size_t count) {
        if (count > maxObjects_ - objects_) {
            return false;
        }
        objects_ += count;
        return true;
    }
    // False once strings and data would hold more than its byte limit.
    bool takeBytes(std::size_t count) {
        if (count > maxBytes_ - bytes_) {
            return false;
        }
        bytes_ += count;
        return true;
    }
    // Whether `count` more objects would still fit, without taking them.
    bool hasRoomFor(std::size_t count) const { return count <= maxObjects_ - objects_; }

  private:
    std::size_t maxObjects_ = kMaxObjects;
    std::size_t maxBytes_ = kMaxDecodedBytes;
    std::size_t objects_ = 0;
    std::size_t bytes_ = 0;
};

} // namespace pl::detail
