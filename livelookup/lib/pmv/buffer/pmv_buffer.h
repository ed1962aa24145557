// PMV_BUFFER: a bounded byte buffer over caller memory, with a consumed mark and a callback
// that runs once when the buffer is drained. Wherever a buffer is only read, a plain
// NUL-terminated text may stand in for it: a typed pointer says which it is, and only an untyped
// one is told apart by its first two bytes (a buffer starts with 0 and a non-zero flags byte),
// which an empty text does not have. Sockets queue buffers for sending; the lookup service reads
// HTTP answers through them.
// Not an owner of memory, and not growable: writes that do not fit are cut and flagged.
//
// Threads: a buffer belongs to one thread at a time.
#pragma once

#include "livelookup/lib/pmv/pool/pmv_list.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

inline constexpr std::uint8_t PMV_BUFFER_FLAG_IS_BUFFER = 1;
inline constexpr std::uint8_t PMV_BUFFER_FLAG_IS_OVERFLOW = 2;
inline constexpr std::uint8_t PMV_BUFFER_FLAG_IS_CONST = 4;
inline constexpr std::uint32_t PMV_BUFFER_MAX_LEN = 65535;

struct PMV_BUFFER;
using PMV_BUFFER_CALLBACK = void (*)(void* user_data, PMV_BUFFER* buffer);

struct PMV_BUFFER {
    std::uint8_t literal; // always 0 in a buffer
    std::uint8_t flags;   // never 0 in a buffer
    std::uint16_t size;
    std::uint16_t length;
    std::uint16_t consumed;
    char* memory;
    PMV_LIST_NODE node; // links the buffer into a socket's send queue
    void* user_data;
    PMV_BUFFER_CALLBACK callback;
};

void pmv_buffer_construct_plus(PMV_BUFFER* buffer, void* memory, std::uint32_t length,
                               std::uint32_t size, void* user_data, PMV_BUFFER_CALLBACK callback);
void pmv_buffer_construct(PMV_BUFFER* buffer, void* memory, std::uint32_t length,
                          std::uint32_t size);
void pmv_buffer_construct_const(PMV_BUFFER* buffer, const void* memory, std::uint32_t length);

// What the readers take: a PMV_BUFFER or a plain text. From a typed pointer it is known which;
// an untyped pointer must point at a buffer or at a text of at least one character.
struct PMV_BUFFER_OR_TEXT {
    PMV_BUFFER_OR_TEXT(const PMV_BUFFER* buffer_in) : buffer(buffer_in) {}
    PMV_BUFFER_OR_TEXT(const char* text_in) : text(text_in) {}
    PMV_BUFFER_OR_TEXT(const void* either);

    const PMV_BUFFER* buffer = nullptr;
    const char* text = nullptr; // set when buffer is not
};

// Readers: each takes a PMV_BUFFER or a plain text.
const char* pmv_buffer_get_data(PMV_BUFFER_OR_TEXT buffer_or_text);
std::size_t pmv_buffer_length(PMV_BUFFER_OR_TEXT buffer_or_text);
std::size_t pmv_buffer_cspn(PMV_BUFFER_OR_TEXT buffer_or_text, std::size_t start,
                            const char* reject);
// Orders the two contents by their bytes, a shorter one first when it is a prefix of the other.
int pmv_buffer_cmp(PMV_BUFFER_OR_TEXT left, PMV_BUFFER_OR_TEXT right);

std::uint32_t pmv_buffer_get_room(const PMV_BUFFER* buffer);
bool pmv_buffer_is_overflow(const PMV_BUFFER* buffer);
void pmv_buffer_consume(PMV_BUFFER* buffer, std::uint32_t count);
void pmv_buffer_clear(PMV_BUFFER* buffer);
char* pmv_buffer_get_str(PMV_BUFFER* buffer);

// Writers: append what fits, set the overflow bit when something was cut.
int pmv_buffer_printf(PMV_BUFFER* buffer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int pmv_buffer_vprintf(PMV_BUFFER* buffer, const char* format, va_list arguments);
std::size_t pmv_buffer_ftime(PMV_BUFFER* buffer, const char* format, const tm* time);
void pmv_buffer_memcpy(PMV_BUFFER* buffer, const void* bytes, std::size_t count);
void pmv_buffer_cat(PMV_BUFFER* buffer, PMV_BUFFER_OR_TEXT buffer_or_text);
