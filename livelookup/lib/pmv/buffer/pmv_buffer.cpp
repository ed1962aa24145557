/*
 * Keeps two marks over a byte array that the caller supplies: writers append at length, and
 * reading moves consumed towards length. Construction sets the marks, and clearing puts both back
 * to zero so that the array can be filled again. The functions that store bytes first pass
 * require_writable, either directly or through the function they delegate to. Appended bytes need
 * not end in NUL, so a caller that wants a C string asks pmv_buffer_get_str for it, while the
 * other readers work by length. The callback is run by whichever of consume or clear disposes of
 * the last unread bytes.
 */
#include "livelookup/lib/pmv/buffer/pmv_buffer.h"

#include "livelookup/lib/pmv/log/pmv_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The second byte is read only when the first is 0, so a non-empty text is settled by its first
// character alone.
bool is_buffer(const void* buffer_or_text) {
    const auto* bytes = static_cast<const unsigned char*>(buffer_or_text);
    return bytes[0] == 0 && bytes[1] != 0;
}

void require_writable(const PMV_BUFFER* buffer) {
    if ((buffer->flags & PMV_BUFFER_FLAG_IS_CONST) != 0) {
        PMV_FATAL(PMV_LOG_NO_ID, ": PMV_BUFFER %p is constant", static_cast<const void*>(buffer));
    }
}

void require_buffer(const PMV_BUFFER* buffer) {
    if (!is_buffer(buffer)) {
        PMV_FATAL(PMV_LOG_NO_ID,
                  ": Can't consume data from a literal string: literal=%d flags=%08x",
                  buffer->literal, buffer->flags);
    }
}

} // namespace

// Sets exactly one of the two pointers; the other keeps its null default, which is what the
// readers branch on. The argument is dereferenced here, so it must not be null.
PMV_BUFFER_OR_TEXT::PMV_BUFFER_OR_TEXT(const void* either) {
    if (is_buffer(either)) {
        buffer = static_cast<const PMV_BUFFER*>(either);
    } else {
        text = static_cast<const char*>(either);
    }
}

void pmv_buffer_construct_plus(PMV_BUFFER* buffer, void* memory, std::uint32_t length,
                               std::uint32_t size, void* user_data, PMV_BUFFER_CALLBACK callback) {
    // Size and length are stored in 16 bits below. Without this limit a size of 65536 would be
    // stored as 0. The next check then bounds length by size, so both casts keep their values.
    if (size > PMV_BUFFER_MAX_LEN) {
        PMV_FATAL(PMV_LOG_NO_ID, ": Can't construct a PMV_BUFFER of %u bytes (maximum is %u bytes)",
                  size, PMV_BUFFER_MAX_LEN);
    }
    if (length > size) {
        PMV_FATAL(PMV_LOG_NO_ID, ": Can't construct a %u byte buffer containing %u bytes of data",
                  size, length);
    }
    if (buffer == nullptr) {
        PMV_FATAL(PMV_LOG_NO_ID, ": Can't construct PMV_BUFFER with buffer == NULL");
    }
    if (memory == nullptr) {
        PMV_FATAL(PMV_LOG_NO_ID, ": Can't construct PMV_BUFFER with memory == NULL");
    }
    buffer->literal = 0;
    buffer->flags = PMV_BUFFER_FLAG_IS_BUFFER;
    buffer->size = static_cast<std::uint16_t>(size);
    buffer->length = static_cast<std::uint16_t>(length);
    buffer->consumed = 0;
    buffer->memory = static_cast<char*>(memory);
    buffer->node = PMV_LIST_NODE{};
    buffer->user_data = user_data;
    buffer->callback = callback;
}

void pmv_buffer_construct(PMV_BUFFER* buffer, void* memory, std::uint32_t length,
                          std::uint32_t size) {
    pmv_buffer_construct_plus(buffer, memory, length, size, nullptr, nullptr);
}

void pmv_buffer_construct_const(PMV_BUFFER* buffer, const void* memory, std::uint32_t length) {
    // The constant flag keeps every writer away from the memory.
    pmv_buffer_construct_plus(buffer, const_cast<void*>(memory), length, length, nullptr, nullptr);
    // Must follow the construction, which assigns flags afresh. Consuming and clearing still work
    // on a constant buffer, since they change the marks and flags but not the memory.
    buffer->flags |= PMV_BUFFER_FLAG_IS_CONST;
}

// For a buffer this is the first unread byte. The data may lack a NUL, so pair it with
// pmv_buffer_length, which counts from the same place.
const char* pmv_buffer_get_data(PMV_BUFFER_OR_TEXT buffer_or_text) {
    const PMV_BUFFER* buffer = buffer_or_text.buffer;
    return buffer == nullptr ? buffer_or_text.text : buffer->memory + buffer->consumed;
}

std::size_t pmv_buffer_length(PMV_BUFFER_OR_TEXT buffer_or_text) {
    const PMV_BUFFER* buffer = buffer_or_text.buffer;
    return buffer == nullptr ? std::strlen(buffer_or_text.text)
                             : static_cast<std::size_t>(buffer->length - buffer->consumed);
}

// Room is measured from length, so consuming bytes frees none. With size 8, length 6 and consumed
// 6 the room is still 2; clearing the buffer brings it back to 8.
std::uint32_t pmv_buffer_get_room(const PMV_BUFFER* buffer) {
    return static_cast<std::uint32_t>(buffer->size - buffer->length);
}

// The bit is sticky: later writes that fit leave it set, and it goes away when the buffer is
// cleared or constructed again.
bool pmv_buffer_is_overflow(const PMV_BUFFER* buffer) {
    return (buffer->flags & PMV_BUFFER_FLAG_IS_OVERFLOW) != 0;
}

void pmv_buffer_consume(PMV_BUFFER* buffer, std::uint32_t count) {
    require_buffer(buffer);
    const std::uint32_t left = static_cast<std::uint32_t>(buffer->length - buffer->consumed);
    if (count > left) {
        PMV_FATAL(PMV_LOG_NO_ID, ": Can't consume %u bytes from buffer: only %u left", count, left);
    }
    // The sum can't pass length, because count is at most length - consumed, so the 16-bit cast
    // loses nothing.
    buffer->consumed = static_cast<std::uint16_t>(buffer->consumed + count);
    // Only the consume that drains the buffer reports it, so the callback runs once.
    if (count > 0 && buffer->consumed == buffer->length && buffer->callback != nullptr) {
        buffer->callback(buffer->user_data, buffer);
    }
}

void pmv_buffer_clear(PMV_BUFFER* buffer) {
    if (!is_buffer(buffer)) {
        PMV_FATAL(PMV_LOG_NO_ID, ": Can't consume data from a literal string");
    }
    // Taken before the marks are reset, because afterwards the answer would be lost. A buffer that
    // was already drained has had its callback from pmv_buffer_consume and gets no second one
    // here. The callback runs last and finds an empty buffer.
    const bool had_unconsumed = buffer->consumed < buffer->length;
    buffer->flags = static_cast<std::uint8_t>(buffer->flags & ~PMV_BUFFER_FLAG_IS_OVERFLOW);
    buffer->length = 0;
    buffer->consumed = 0;
    if (had_unconsumed && buffer->callback != nullptr) {
        buffer->callback(buffer->user_data, buffer);
    }
}

namespace {

// Makes the last byte of the array a terminator and ends the content just before it. With size 8,
// length becomes 7 and memory[7] is NUL, so a buffer filled to 8 loses its last byte. A buffer of
// size 0 has nowhere to put the NUL and only gets the flag.
void mark_full(PMV_BUFFER* buffer) {
    buffer->flags |= PMV_BUFFER_FLAG_IS_OVERFLOW;
    if (buffer->size > 0) {
        buffer->length = static_cast<std::uint16_t>(buffer->size - 1);
        buffer->memory[buffer->length] = '\0';
    }
}

} // namespace

// Terminates the content and returns it from the start of the memory, consumed bytes included. The
// NUL isn't counted in length, so the next append overwrites it, and the string must be fetched
// again after writing.
char* pmv_buffer_get_str(PMV_BUFFER* buffer) {
    require_writable(buffer);
    if (buffer->length >= buffer->size) {
        mark_full(buffer);
        return buffer->memory;
    }
    buffer->memory[buffer->length] = '\0';
    return buffer->memory;
}

int pmv_buffer_vprintf(PMV_BUFFER* buffer, const char* format, va_list arguments) {
    require_writable(buffer);
    const std::size_t room = pmv_buffer_get_room(buffer);
    const int written = std::vsnprintf(buffer->memory + buffer->length, room, format, arguments);
    if (written < 0) {
        mark_full(buffer);
        return written;
    }
    // The output needs one byte more than its characters for the NUL, hence the strict comparison.
    // With size 8 and length 5 the room is 3: "ab" fits and length becomes 7, but "abc" is stored
    // as "ab" and flagged as overflow, while 3 is still returned.
    if (static_cast<std::size_t>(written) < room) {
        buffer->length = static_cast<std::uint16_t>(buffer->length + written);
        return written;
    }
    mark_full(buffer);
    return written;
}

int pmv_buffer_printf(PMV_BUFFER* buffer, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int written = pmv_buffer_vprintf(buffer, format, arguments);
    va_end(arguments);
    return written;
}

std::size_t pmv_buffer_ftime(PMV_BUFFER* buffer, const char* format, const tm* time) {
    require_writable(buffer);
    const std::size_t written =
        std::strftime(buffer->memory + buffer->length, pmv_buffer_get_room(buffer), format, time);
    // strftime doesn't count its NUL, so the next append starts on top of it.
    buffer->length = static_cast<std::uint16_t>(buffer->length + written);
    return written;
}

// Copies raw bytes, NULs included, and adds no terminator, so the array can be filled to its last
// byte. With size 8 and length 6, appending 5 bytes copies 2, sets length to 8 and raises the
// overflow flag.
void pmv_buffer_memcpy(PMV_BUFFER* buffer, const void* bytes, std::size_t count) {
    require_writable(buffer);
    const std::size_t room = pmv_buffer_get_room(buffer);
    if (count > room) {
        count = room;
        buffer->flags |= PMV_BUFFER_FLAG_IS_OVERFLOW;
    }
    std::memcpy(buffer->memory + buffer->length, bytes, count);
    buffer->length = static_cast<std::uint16_t>(buffer->length + count);
}

// Takes the source from the start of its memory, so bytes already consumed there are appended too.
void pmv_buffer_cat(PMV_BUFFER* buffer, PMV_BUFFER_OR_TEXT buffer_or_text) {
    if (const PMV_BUFFER* source = buffer_or_text.buffer) {
        pmv_buffer_memcpy(buffer, source->memory, source->length);
        return;
    }
    pmv_buffer_memcpy(buffer, buffer_or_text.text, std::strlen(buffer_or_text.text));
}

// Counts the bytes from start up to the first one found in reject, a NUL or the end of the
// content. In "key: value" with reject ": ", start 0 gives 3 and start 5 gives 5. For a buffer,
// start is an offset into the memory, not from the consumed mark, and one at or past length gives
// 0; for a text, start must not pass its NUL.
std::size_t pmv_buffer_cspn(PMV_BUFFER_OR_TEXT buffer_or_text, std::size_t start,
                            const char* reject) {
    const PMV_BUFFER* buffer = buffer_or_text.buffer;
    if (buffer == nullptr) {
        return std::strcspn(buffer_or_text.text + start, reject);
    }
    std::size_t span = 0;
    for (std::size_t at = start; at < buffer->length; ++at, ++span) {
        const char c = buffer->memory[at];
        if (c == '\0' || std::strchr(reject, c) != nullptr) {
            break;
        }
    }
    return span;
}

int pmv_buffer_cmp(PMV_BUFFER_OR_TEXT left, PMV_BUFFER_OR_TEXT right) {
    // Both pointers are compared because the unused one is null on each side: two different texts
    // have equal buffer pointers.
    if (left.buffer == right.buffer && left.text == right.text) {
        return 0;
    }
    // A buffer need not be NUL-terminated: compare its bytes by length, never past it.
    const auto content = [](PMV_BUFFER_OR_TEXT buffer_or_text, const char*& data,
                            std::size_t& length) {
        if (const PMV_BUFFER* buffer = buffer_or_text.buffer) {
            data = buffer->memory;
            length = buffer->length;
        } else {
            data = buffer_or_text.text;
            length = std::strlen(data);
        }
    };
    const char* left_data = nullptr;
    const char* right_data = nullptr;
    std::size_t left_length = 0;
    std::size_t right_length = 0;
    content(left, left_data, left_length);
    content(right, right_data, right_length);
    // Only the common length is compared, as unsigned bytes, so 0x80 sorts after 0x7f. "ab" and
    // "abc" tie on two bytes and the lengths then give -1.
    const int order = std::memcmp(left_data, right_data, std::min(left_length, right_length));
    if (order != 0) {
        return order;
    }
    return left_length < right_length ? -1 : (left_length > right_length ? 1 : 0);
}
