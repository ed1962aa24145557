// The engine's string functions and the fixed answers about the machine it runs on.

#include "enginehost/engine_platform.h"

#include <cstdlib>
#include <cstring>

namespace {

// The length of a copy travels in 16 bits, terminator included.
constexpr size_t kLongestText = 65534;

} // namespace

extern "C" {

int TAVREL_tolower(int c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

int TAVREL_toupper(int c) {
    return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

int VENG_stricmp(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return 1;
    }
    for (;; ++a, ++b) {
        // Bytes are compared as signed values, so the difference of two bytes above 127 keeps
        // the sign the engine expects.
        const int upperA = TAVREL_toupper(static_cast<signed char>(*a));
        const int upperB = TAVREL_toupper(static_cast<signed char>(*b));
        if (upperA != upperB || *a == '\0') {
            return upperA - upperB;
        }
    }
}

char* VENG_strlwr(char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    for (char* p = text; *p != '\0'; ++p) {
        *p = static_cast<char>(TAVREL_tolower(static_cast<unsigned char>(*p)));
    }
    return text;
}

char* TCHAR_makeTCHAR(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(text);
    if (length > kLongestText) {
        return nullptr;
    }
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length + 1);
    }
    return copy;
}

char* copyTstringMaxBytes(char* destination, const char* source, size_t n) {
    if (destination == nullptr) {
        return destination;
    }
    const size_t length = source == nullptr ? 0 : strnlen(source, n);
    if (length > 0) {
        std::memcpy(destination, source, length);
    }
    destination[length] = '\0';
    return destination;
}

int IsMajorVersionMatch(uint32_t) {
    return 1;
}
int IsMinorVersionMatch(uint32_t) {
    return 1;
}
int IsProcessorArcMatch(uint32_t) {
    return 1;
}
int IsLanguageMatch(uint32_t) {
    return 1;
}
int VENG_MachineCaps(void) {
    return 0;
}

} // extern "C"
