/*
 * Formats printf-style log lines and hands them to the attached kernel. The logging call drops a
 * line below the current level, or with no kernel attached, before doing any formatting. Otherwise
 * it builds prefix and message in one buffer, so a long prefix leaves less room for the message.
 * Kernel pointer, level and buffer size are shared by all callers, and a change takes effect on
 * calls that read it afterwards.
 */
#include "kext/websocketfilter/hkb_log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace tavrel::hkb {
namespace {

// The prefix is formatted in at most this many bytes.
constexpr std::size_t kPrefixLimit = 1024;

std::atomic<kernel::Kernel*> logKernel{nullptr};
std::atomic<int> logLevel{TAVREL_KEXT_LOG_INFO};
std::atomic<std::size_t> logBodySize{kLogBodySizeDefault};

const char* levelName(int level) {
    switch (level) {
    case TAVREL_KEXT_LOG_DEBUG:
        return "Debug";
    case TAVREL_KEXT_LOG_INFO:
        return "Info";
    default:
        return "Error";
    }
}

// snprintf's answer is what it would have written; what it did write is cut to the room.
std::size_t written(int answer, std::size_t room) {
    // With a room of 10, an answer of 25 counts as 9, since the last byte holds the terminator. A
    // negative answer, a formatting error, counts as nothing written.
    if (answer < 0 || room == 0) {
        return 0;
    }
    return std::min(static_cast<std::size_t>(answer), room - 1);
}

} // namespace

void tavrel_kext_log_attach(kernel::Kernel* kernel) {
    logKernel = kernel;
}

const char* tavrel_strrchr(const char* text, int character) {
    const char* found = nullptr;
    // The comparison comes before the end check, so searching for '\0' finds the terminator. A
    // null text skips the loop and gives null.
    for (; text != nullptr; ++text) {
        if (*text == static_cast<char>(character)) {
            found = text;
        }
        if (*text == '\0') {
            break;
        }
    }
    return found;
}

void tavrel_kext_var_log(int level, const char* sourcePath, const char* function, int line,
                         const char* format, ...) {
    // Loaded once, so that the pointer checked here is the one used at the end even if another
    // thread detaches meanwhile.
    kernel::Kernel* kernel = logKernel;
    if (kernel == nullptr || level < logLevel) {
        return;
    }
    const char* slash = tavrel_strrchr(sourcePath, '/');
    const char* fileName = slash != nullptr ? slash + 1 : sourcePath;
    std::vector<char> buffer(tavrel_kext_log_getbodysize());
    const std::size_t prefixRoom = std::min(kPrefixLimit, buffer.size());
    // The prefix takes at most 1023 characters, so the smallest buffer of 4096 still leaves 3073
    // bytes for the message and its terminator.
    std::size_t used =
        written(std::snprintf(buffer.data(), prefixRoom, "com.tavrel.hkb:[%s] <%s | %s | %d> ",
                              levelName(level), fileName, function, line),
                prefixRoom);
    va_list values;
    va_start(values, format);
    used += written(std::vsnprintf(buffer.data() + used, buffer.size() - used, format, values),
                    buffer.size() - used);
    va_end(values);
    std::string text(buffer.data(), used);
    // Added after the cut, so a shortened line still ends in a newline.
    text += '\n';
    kernel->log(text);
}

int tavrel_kext_log_get_level() {
    return logLevel;
}

void tavrel_kext_log_set_level(int level) {
    if (level >= TAVREL_KEXT_LOG_DEBUG && level <= TAVREL_KEXT_LOG_ERROR) {
        logLevel = level;
    }
}

void tavrel_kext_log_reset_level() {
    // Goes to Error, not back to the Info level that holds at load.
    logLevel = TAVREL_KEXT_LOG_ERROR;
}

std::size_t tavrel_kext_log_getbodysize() {
    // One load, so the value checked is the value returned.
    const std::size_t size = logBodySize;
    return size >= kLogBodySizeDefault && size <= kLogBodySizeLargest ? size : kLogBodySizeDefault;
}

int tavrel_kext_log_set_buffer_size(std::size_t size) {
    if (size < kLogBodySizeDefault || size > kLogBodySizeLargest) {
        return 0;
    }
    logBodySize = size;
    return 1;
}

} // namespace tavrel::hkb
