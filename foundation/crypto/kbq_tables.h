// The fixed data of the kbq cipher: the subkey index table and the four substitution boxes.
// Private to the cipher (kbq.cpp); nothing else reads them.
#pragma once

#include <array>
#include <cstdint>

namespace tavrel::kbq_tables {

// For each of the 32 subkey bytes (round-major: entries 4j..4j+3 feed K0[j]..K3[j]), which of
// the 8 key bytes it copies.
extern const std::array<std::uint8_t, 32> kSubkeyIndex;

// S0..S3: S-box j substitutes byte j of the right half in the round function.
extern const std::array<std::array<std::uint8_t, 256>, 4> kSubstitutionBoxes;

} // namespace tavrel::kbq_tables
