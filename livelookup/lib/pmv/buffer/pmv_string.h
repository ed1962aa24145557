// Length-bounded text functions of the pmv library and its ROT13 tables (the DNS name encoding
// of the lookup protocol rotates letters). Each search stops at a NUL as well as at its bound,
// except where said. Not a general string library: no allocation, no locale.
//
// Threads: pure functions over caller memory; the tables are constant.
#pragma once

#include <cstddef>
#include <cstdint>

// With bound 0 the search is not limited and ends only at the text's NUL.
const char* pmv_strnchr(const char* text, int character, std::size_t bound);
// Searches backwards from bound - 1 without stopping at a NUL; bound 0 finds nothing.
const char* pmv_rstrnchr(const char* text, int character, std::size_t bound);
const char* pmv_strncspn(const char* text, const char* set, std::size_t bound);
const char* pmv_strnstr(const char* text, const char* needle, std::size_t bound);
const char* pmv_strncasestr(const char* text, const char* needle, std::size_t bound);
// The last place where needle lies wholly within the first bound bytes (bytes, not a text).
const char* pmv_rstrnstr(const char* bytes, const char* needle, std::size_t bound);
// Copies with truncation and always terminates (size > 0); returns the source's length.
std::size_t pmv_strlcpy(char* destination, const char* source, std::size_t size);
// Appends with truncation; when cut, byte size - 1 becomes NUL even if the destination had no
// NUL within size. Returns the destination's length (at most size) plus the source's length.
std::size_t pmv_strlcat(char* destination, const char* source, std::size_t size);

extern const unsigned char pmv_rot13_char[256];
extern const unsigned char pmv_rot13_hex_to_nibble[256]; // 255 outside 0-9, n-s, N-S

void pmv_strn_rot13_in_place(char* text, std::size_t bound);
// Copies a NUL within the bound and stops there; otherwise the destination is not terminated.
void pmv_strn_rot13(char* destination, const char* source, std::size_t bound);
// Up to count rotated hexadecimal digits as a number; 0xFFFFFFFF for any other character.
std::uint32_t pmv_rot13_hex_to_unsigned(const char* text, std::size_t count);
