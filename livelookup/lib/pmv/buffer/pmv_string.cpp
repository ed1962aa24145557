/*
 * Searches, copies and decodes character data within a bound given by the caller. The forward
 * searches also stop at a NUL, whereas the backward ones examine the bound as raw bytes, so there
 * it must not exceed the readable memory. The copying functions report the length they would have
 * needed, which lets a caller detect a cut. The rot13 functions share the two lookup tables,
 * indexed by unsigned byte value.
 */
#include "livelookup/lib/pmv/buffer/pmv_string.h"

#include <cctype>
#include <cstring>

// A bound of 0 means no bound, unlike in the other searches here. The loop ends at the NUL before
// comparing it, so searching for '\0' gives nullptr.
const char* pmv_strnchr(const char* text, int character, std::size_t bound) {
    const char wanted = static_cast<char>(character);
    for (std::size_t at = 0; (bound == 0 || at < bound) && text[at] != '\0'; ++at) {
        if (text[at] == wanted) {
            return text + at;
        }
    }
    return nullptr;
}

const char* pmv_rstrnchr(const char* text, int character, std::size_t bound) {
    const char wanted = static_cast<char>(character);
    // Counts one above the examined index, because an unsigned index could not drop below 0 to end
    // the loop. A bound of 0 therefore examines nothing.
    for (std::size_t at = bound; at > 0; --at) {
        if (text[at - 1] == wanted) {
            return text + at - 1;
        }
    }
    return nullptr;
}

// Returns a pointer to the first byte that is in set, or nullptr when there is none, rather than a
// count as strcspn does. The NUL test must come before strchr, which would match a NUL against the
// terminator of set.
const char* pmv_strncspn(const char* text, const char* set, std::size_t bound) {
    for (std::size_t at = 0; at < bound && text[at] != '\0'; ++at) {
        if (std::strchr(set, text[at]) != nullptr) {
            return text + at;
        }
    }
    return nullptr;
}

namespace {

template <typename Equal>
const char* find_forward(const char* text, const char* needle, std::size_t bound, Equal equal) {
    const std::size_t needle_length = std::strlen(needle);
    // Keeps bound - needle_length below from wrapping around to a huge unsigned value.
    if (needle_length > bound) {
        return nullptr;
    }
    // The last start is the one where the needle still ends within the bound. For "cd" in "abcd",
    // bound 4 allows starts 0 to 2 and matches at 2; bound 3 allows only 0 and 1 and finds
    // nothing. An empty needle matches at the start of a non-empty text.
    for (std::size_t start = 0; start <= bound - needle_length && text[start] != '\0'; ++start) {
        std::size_t matched = 0;
        // A NUL in the text equals no needle character, so the comparison ends there and never
        // reads past the text's end.
        while (matched < needle_length && equal(text[start + matched], needle[matched])) {
            ++matched;
        }
        if (matched == needle_length) {
            return text + start;
        }
    }
    return nullptr;
}

} // namespace

const char* pmv_strnstr(const char* text, const char* needle, std::size_t bound) {
    return find_forward(text, needle, bound, [](char a, char b) { return a == b; });
}

const char* pmv_strncasestr(const char* text, const char* needle, std::size_t bound) {
    return find_forward(text, needle, bound, [](char a, char b) {
        // tolower is undefined for negative values other than EOF, so a char above 127 has to go
        // through unsigned char first.
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

const char* pmv_rstrnstr(const char* bytes, const char* needle, std::size_t bound) {
    const std::size_t needle_length = std::strlen(needle);
    if (needle_length > bound) {
        return nullptr;
    }
    // Runs one above the offset, as in pmv_rstrnchr. With bound 5 and a needle of 2, start goes
    // from 4 to 1 and tries offsets 3 to 0, so the last occurrence wins. An empty needle gives
    // bytes + bound.
    for (std::size_t start = bound - needle_length + 1; start > 0; --start) {
        if (std::memcmp(bytes + start - 1, needle, needle_length) == 0) {
            return bytes + start - 1;
        }
    }
    return nullptr;
}

// Returns the full length of source, so a result of size or more means the copy was cut. "hello"
// with size 4 first copies "hell", then turns the last byte into the NUL, leaving "hel", and
// returns 4 + 1 = 5. With size 0 nothing is written.
std::size_t pmv_strlcpy(char* destination, const char* source, std::size_t size) {
    std::size_t copied = 0;
    while (copied < size && source[copied] != '\0') {
        destination[copied] = source[copied];
        ++copied;
    }
    if (copied < size) {
        destination[copied] = '\0';
        return copied;
    }
    if (size > 0) {
        destination[size - 1] = '\0';
    }
    return copied + std::strlen(source + copied);
}

// Here size is the whole destination array, not the space left in it. Appending "defg" to "abc"
// with size 6 leaves "abcde" and returns 7, the length an uncut result would have.
std::size_t pmv_strlcat(char* destination, const char* source, std::size_t size) {
    const std::size_t destination_length = strnlen(destination, size);
    const std::size_t source_length = std::strlen(source);
    // Has to come before the uses of size - 1, which would wrap around for 0.
    if (size == 0) {
        return source_length;
    }
    if (destination_length + source_length < size) {
        std::memcpy(destination + destination_length, source, source_length + 1);
        return destination_length + source_length;
    }
    // If no NUL was found within size, destination_length equals size and nothing is copied; the
    // last byte is then overwritten to end the string.
    if (destination_length < size - 1) {
        std::memcpy(destination + destination_length, source, size - 1 - destination_length);
    }
    destination[size - 1] = '\0';
    return destination_length + source_length;
}

// Letters move 13 places within their case; every other byte stays.
const unsigned char pmv_rot13_char[256] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,
    19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,
    38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,
    57,  58,  59,  60,  61,  62,  63,  64,  78,  79,  80,  81,  82,  83,  84,  85,  86,  87,  88,
    89,  90,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  91,  92,  93,  94,
    95,  96,  110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 97,  98,  99,  100,
    101, 102, 103, 104, 105, 106, 107, 108, 109, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132,
    133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143, 144, 145, 146, 147, 148, 149, 150, 151,
    152, 153, 154, 155, 156, 157, 158, 159, 160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170,
    171, 172, 173, 174, 175, 176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189,
    190, 191, 192, 193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 203, 204, 205, 206, 207, 208,
    209, 210, 211, 212, 213, 214, 215, 216, 217, 218, 219, 220, 221, 222, 223, 224, 225, 226, 227,
    228, 229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 239, 240, 241, 242, 243, 244, 245, 246,
    247, 248, 249, 250, 251, 252, 253, 254, 255,
};

// The rotated hexadecimal digits: 0-9 stay, a-f are n-s (N-S); everything else is 255.
const unsigned char pmv_rot13_hex_to_nibble[256] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0,   1,   2,   3,   4,   5,   6,   7,   8,
    9,   255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 10,  11,  12,  13,  14,  15,  255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 10,  11,  12,  13,
    14,  15,  255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255,
};

// Applying it twice restores the text. The table maps only 0 to 0, so no character turns into a
// terminator and the length stays the same.
void pmv_strn_rot13_in_place(char* text, std::size_t bound) {
    for (std::size_t at = 0; at < bound && text[at] != '\0'; ++at) {
        text[at] = static_cast<char>(pmv_rot13_char[static_cast<unsigned char>(text[at])]);
    }
}

// The NUL is copied as well when it lies within the bound. Otherwise destination is left
// unterminated: "abcd" with bound 3 writes just "nop".
void pmv_strn_rot13(char* destination, const char* source, std::size_t bound) {
    for (std::size_t at = 0; at < bound; ++at) {
        destination[at] = static_cast<char>(pmv_rot13_char[static_cast<unsigned char>(source[at])]);
        if (source[at] == '\0') {
            return;
        }
    }
}

// Reads up to count digits, the highest first, and stops early at a NUL; no digits give 0. "1s" is
// 1 and then 15, so the value is 1 * 16 + 15 = 31. Plain a-f are not digits here and end the parse
// with 0xFFFFFFFF, the value that eight s digits also give.
std::uint32_t pmv_rot13_hex_to_unsigned(const char* text, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t at = 0; at < count && text[at] != '\0'; ++at) {
        const unsigned char nibble = pmv_rot13_hex_to_nibble[static_cast<unsigned char>(text[at])];
        if (nibble == 255) {
            return 0xFFFFFFFF;
        }
        // Each digit moves the earlier ones up four bits, so a ninth digit pushes the first out of
        // the 32-bit value.
        value = (value << 4) | nibble;
    }
    return value;
}
