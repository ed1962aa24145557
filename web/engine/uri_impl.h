// The record behind ZTK::URI: the text and the seven positions into it, so that tests and fuzz
// targets can check the positions themselves. Not for use outside web/engine.
#pragma once

#include "web/engine/uri.h"

#include <cstdint>
#include <string>

namespace ZTK {

struct URI::Impl {
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};

    struct Offsets {
        std::uint64_t start = 0; // first character of the authority; never kNone
        std::uint64_t userColon = kNone;
        std::uint64_t at = kNone;
        std::uint64_t portColon = kNone;
        std::uint64_t path = kNone;
        std::uint64_t query = kNone;
        std::uint64_t fragment = kNone;

        void set(const std::string& text);
    };

    Impl() = default;
    Impl(const Impl&) = default;
    Impl& operator=(const Impl&) = default;
    virtual ~Impl() = default;

    std::string text;
    Offsets offsets;
};

} // namespace ZTK
