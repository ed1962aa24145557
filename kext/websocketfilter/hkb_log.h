// The web extension's kernel log: every line carries the prefix
// "com.tavrel.hkb:[<level>] <<file> | <function> | <line>> " and is printed only at or above
// the current level (0 Debug, 1 Info, 2 Error; 1 when loaded, 2 once the service starts), in a
// line buffer of 4096 to 7680 bytes that cuts longer lines.
//
// Threads: any; the level and buffer size are atomics, set from user-client calls while
// callbacks log.
// Not for: the on-access extension's log ("kvq: " lines).
#pragma once

#include "platform/kernel/kernel.h"

#include <cstddef>
#include <cstdint>

namespace tavrel::hkb {

enum : int { TAVREL_KEXT_LOG_DEBUG = 0, TAVREL_KEXT_LOG_INFO = 1, TAVREL_KEXT_LOG_ERROR = 2 };

inline constexpr std::size_t kLogBodySizeDefault = 4096;
inline constexpr std::size_t kLogBodySizeLargest = 7680;

// Where lines go: the kernel the extension is loaded on (null: nowhere).
void tavrel_kext_log_attach(kernel::Kernel* kernel);

void tavrel_kext_var_log(int level, const char* sourcePath, const char* function, int line,
                         const char* format, ...) __attribute__((format(printf, 5, 6)));

int tavrel_kext_log_get_level();
// 0 to 2; other values are ignored.
void tavrel_kext_log_set_level(int level);
void tavrel_kext_log_reset_level();
// The buffer size when it lies between 4096 and 7680, else 4096.
std::size_t tavrel_kext_log_getbodysize();
// 1 when taken, 0 (and nothing changes) outside 4096 to 7680.
int tavrel_kext_log_set_buffer_size(std::size_t size);

// The last occurrence of `character` in `text`, or null.
const char* tavrel_strrchr(const char* text, int character);

} // namespace tavrel::hkb

#define HKB_LOG(level, ...)                                                                        \
    ::tavrel::hkb::tavrel_kext_var_log(level, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define HKB_DEBUG(...) HKB_LOG(::tavrel::hkb::TAVREL_KEXT_LOG_DEBUG, __VA_ARGS__)
#define HKB_INFO(...) HKB_LOG(::tavrel::hkb::TAVREL_KEXT_LOG_INFO, __VA_ARGS__)
#define HKB_ERROR(...) HKB_LOG(::tavrel::hkb::TAVREL_KEXT_LOG_ERROR, __VA_ARGS__)
