/*
 * Writes the pmv library's log lines and call traces. A call is first checked against the level of
 * its source file, learned from the environment or the global level and kept in a control object;
 * the controls form a shared list so that a level change can reset them. Lines are built in a
 * fixed buffer, indented by the thread's stack of open trace frames, escaped and handed to the
 * output hook. Entering and leaving a traced function must pair up in strict nesting. A failed
 * assertion reports the open frames and aborts.
 */
#include "livelookup/lib/pmv/log/pmv_log.h"

#include "livelookup/lib/pmv/log/pmv_mock.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

// Above the maximum means not set: the first file that finds no variable of its own then reads
// PMV_LOG_LEVEL and stores the value here.
std::uint32_t pmv_log_level = PMV_LOG_LEVEL_OVER_MAXIMUM;
// Raised by pmv_log_set_level. Each thread compares it with the era in its own stack and, when
// they differ, works out the indents of its open frames anew.
std::atomic<std::uint32_t> pmv_log_setting_era{0};
// Head of the list of controls. The last control points to itself, so a null next means that a
// control is not listed.
std::atomic<PMV_LOG_CONTROL*> pmv_log_control_list{nullptr};
PMV_LOG_LINE_OUT pmv_log_line_out = pmv_log_line_out_default;
PMV_LOG_BUFFER_PREFIX pmv_log_buffer_prefix = pmv_log_prefix_default;
// Goes back to this value whenever pmv_log_hook_line_out installs a hook, so a limit set for one
// hook does not carry over to the next.
std::atomic<std::uint32_t> pmv_log_line_out_deepest{PMV_LOG_LEVEL_OVER_MAXIMUM};
PMV_LOG_ASSERT_CB pmv_log_assert_cb = pmv_log_assert_cb_default;
int pmv_log_syslog_facility = LOG_USER;

namespace {

// Longest part of a file path that goes into the name of an environment variable.
constexpr std::size_t kEnvironmentTextMax = 1009;
// Bounds the depth counted when indents are worked out anew.
constexpr std::uint32_t kIndentCountMax = 4096;

// Serves only to have the stack freed when its thread ends; reads go through thread_stack.
pthread_key_t pmv_log_stack_key;
pthread_once_t pmv_log_stack_key_once = PTHREAD_ONCE_INIT;
// Initial-exec: these are read on every traced call and every spinlock, and the library is only
// ever linked into executables, never loaded with dlopen.
[[gnu::tls_model("initial-exec")]] thread_local PMV_LOG_STACK* thread_stack = nullptr;

// Runs when a thread ends. The cached pointer is cleared as well, so that a trace from a later
// destructor of the same thread gets a new stack and does not touch freed memory.
void forget_thread_stack(void* stack) {
    thread_stack = nullptr;
    std::free(stack);
}

// A forked child keeps only the forking thread, whose id changed.
void forget_tid_in_child() {
    pmv_thread_tid = 0;
}

// Reached through one pthread_once from both pmv_log_get_stack and pmv_get_tid_uncached, so
// whichever comes first sets up the destructor and the fork handler together.
void make_stack_key() {
    pthread_key_create(&pmv_log_stack_key, forget_thread_stack);
    pthread_atfork(nullptr, nullptr, forget_tid_in_child);
}

bool is_valid_level(std::uint32_t level, std::uint32_t maximum) {
    return level >= PMV_LOG_LEVEL_MINIMUM && level <= maximum;
}

// The decimal value of an environment variable when it is a usable level, else 0.
std::uint32_t level_from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return 0;
    }
    char* end = nullptr;
    const long level = std::strtol(value, &end, 10);
    // The number must fill the whole value: "3x" leaves 'x' at end and is refused. A number too
    // large for long comes back as the nearest limit and fails the range check.
    if (*end != '\0' || level < static_cast<long>(PMV_LOG_LEVEL_MINIMUM) ||
        level > static_cast<long>(PMV_LOG_LEVEL_MAXIMUM)) {
        return 0;
    }
    return static_cast<std::uint32_t>(level);
}

void list_control(PMV_LOG_CONTROL* control) {
    // Claim the control first: two threads may log their file's first line at once.
    PMV_LOG_CONTROL* unlisted = nullptr;
    // Pointing to itself serves as the claim and is also the mark of the list's end. Only one
    // thread can change null to this value; the others return, and the control is listed once.
    if (!control->next.compare_exchange_strong(unlisted, control, std::memory_order_acq_rel)) {
        return;
    }
    PMV_LOG_CONTROL* head = pmv_log_control_list.load(std::memory_order_acquire);
    do {
        // The link is set before the control becomes the head, so a walker does not meet a null
        // next. When another thread gets in first, the exchange reloads head and the link is set
        // again.
        control->next.store(head != nullptr ? head : control, std::memory_order_release);
    } while (!pmv_log_control_list.compare_exchange_weak(head, control, std::memory_order_acq_rel));
}

// Puts each listed control back to the value that means not learned, so that its file looks up its
// level again. PMV_LOG_LEVEL_OVER_MAXIMUM is accepted here because a control may already be in
// that state.
void forget_all_levels() {
    PMV_LOG_CONTROL* control = pmv_log_control_list.load(std::memory_order_acquire);
    while (control != nullptr) {
        const std::uint32_t level = control->level.load(std::memory_order_relaxed);
        if (!is_valid_level(level, PMV_LOG_LEVEL_OVER_MAXIMUM)) {
            pmv_log_assert(&pmv_log_control, PMV_LOG_FILE, PMV_LOG_NO_ID, __LINE__, "level",
                           "%s(): Detected invalid level %d", "pmv_log_control_forget_all_levels",
                           static_cast<int>(level));
        }
        control->level.store(PMV_LOG_LEVEL_OVER_MAXIMUM, std::memory_order_relaxed);
        PMV_LOG_CONTROL* next = control->next.load(std::memory_order_acquire);
        if (next == nullptr) {
            pmv_log_assert(&pmv_log_control, PMV_LOG_FILE, PMV_LOG_NO_ID, __LINE__, "next",
                           "pmv_log_control_forget_all_levels(): Log control object in list is "
                           "not fully initialized");
        }
        // A control that points to itself is the last one; following its link would loop forever.
        control = next == control ? nullptr : next;
    }
}

// Appends to a line under construction; remembers when something did not fit.
struct LineWriter {
    // Between calls, length is at most size - 1, which leaves a byte for the NUL at
    // buffer[length].
    char* buffer;
    std::size_t size;
    std::size_t length = 0;
    // Once set it stays set, and finish() then marks the line as shortened.
    bool cut = false;

    void append(const char* text, std::size_t count) {
        const std::size_t room = size - 1 - length;
        if (count > room) {
            count = room;
            cut = true;
        }
        std::memcpy(buffer + length, text, count);
        length += count;
        buffer[length] = '\0';
    }
    void append(const char* text) { append(text, std::strlen(text)); }
    // Stops at the first blank that does not fit, so a very deep indent costs no more steps than
    // the buffer has bytes.
    void blanks(std::size_t count) {
        while (count-- > 0 && !cut) {
            append(" ", 1);
        }
    }
    void vformat(const char* format, va_list arguments) {
        // Counts the byte for the NUL, unlike the room in append(), because vsnprintf includes it
        // in its limit.
        const std::size_t room = size - length;
        const int written = std::vsnprintf(buffer + length, room, format, arguments);
        if (written < 0) {
            cut = true;
            return;
        }
        // vsnprintf returns the length the full text would have. With room 10, a result of 9 fits
        // exactly and 10 has lost its last character.
        if (static_cast<std::size_t>(written) >= room) {
            length = size - 1;
            cut = true;
        } else {
            length += static_cast<std::size_t>(written);
        }
    }
    void format(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list arguments;
        va_start(arguments, format);
        vformat(format, arguments);
        va_end(arguments);
    }
    void prefix(std::uint32_t id, std::uint32_t level) {
        const std::size_t written =
            pmv_log_buffer_prefix(buffer + length, size - length, id, level);
        // A hook may report more than it could write, so the length is held to the last usable
        // position.
        length += written < size - length ? written : size - 1 - length;
        buffer[length] = '\0';
    }
    // Ends the line; an overlong one ends in "..", newline.
    const char* finish() {
        if (!cut) {
            append("\n", 1);
        }
        // Not an else: the newline just appended may itself have found no room and set cut. The
        // four bytes copied are two dots, the newline and the NUL.
        if (cut) {
            std::memcpy(buffer + size - 4, "..\n", 4);
        }
        return buffer;
    }
};

// Lists the open frames from the innermost outwards: "in" for the first, "called from" for the
// rest. The bottom frame stands for no function and is left out.
void write_frame_lines(PMV_LOG_STACK* stack) {
    bool first = true;
    for (PMV_LOG_FRAME* frame = stack->top; frame != nullptr && frame != &stack->bottom;
         frame = frame->next) {
        char buffer[PMV_LOG_LINE_SIZE];
        LineWriter line{buffer, sizeof buffer};
        line.prefix(frame->id, PMV_LOG_LEVEL_MINIMUM);
        line.format("       %s function %s() at %s:%u", first ? "in" : "called from",
                    frame->function, frame->file, frame->line);
        pmv_log_line_out_escaped(PMV_LOG_LEVEL_MINIMUM, line.finish());
        first = false;
    }
}

} // namespace

// Gives null when the thread has no stack yet and does not create one. pmv_log_assert relies on
// this: creating a stack may itself fail with an assertion, which would then call itself without
// end.
PMV_LOG_STACK* pmv_log_cached_stack() {
    return thread_stack;
}

// Creates the calling thread's stack on first use and does not return null, since a failed
// allocation ends in an assertion.
PMV_LOG_STACK* pmv_log_get_stack(const char* file, std::uint32_t id, std::uint32_t line) {
    if (thread_stack != nullptr) {
        return thread_stack;
    }
    pthread_once(&pmv_log_stack_key_once, make_stack_key);
    // Zeroed memory gives the bottom frame indent 0, depth 0 and a null next, the values from
    // which the first real frame counts.
    auto* stack = static_cast<PMV_LOG_STACK*>(mock_calloc(1, sizeof(PMV_LOG_STACK)));
    if (stack == nullptr) {
        pmv_log_assert(&pmv_log_control, file, id, line, "stack != NULL",
                       "Failed to allocate thread's log stack");
    }
    stack->bottom.function = "";
    stack->bottom.file = "";
    stack->top = &stack->bottom;
    // A stack without frames has no indents to renew, so it starts in the current era.
    stack->era = pmv_log_setting_era.load(std::memory_order_relaxed);
    pthread_setspecific(pmv_log_stack_key, stack);
    thread_stack = stack;
    return stack;
}

__thread std::int32_t pmv_thread_tid = 0;

std::int32_t pmv_get_tid_uncached() {
    // The fork handler must be in place before an id is cached, or a child process would go on
    // using its parent's id.
    pthread_once(&pmv_log_stack_key_once, make_stack_key);
    pmv_thread_tid = static_cast<std::int32_t>(gettid());
    return pmv_thread_tid;
}

// Finds the level for a source file, from the most specific setting to the most general. For a
// file "a/b/c.cpp" it tries PMV_LOG_LEVEL_A_B_C, PMV_LOG_LEVEL_A_B and PMV_LOG_LEVEL_A, then the
// global level, then PMV_LOG_LEVEL, and falls back to the maximum.
std::uint32_t pmv_log_control_learn_level(PMV_LOG_CONTROL* control, const char* file) {
    list_control(control);
    // The control may already hold a level, learned by another thread or by an earlier call, for
    // pmv_log_get_indent comes here as well.
    const std::uint32_t learned = control->level.load(std::memory_order_relaxed);
    if (is_valid_level(learned, PMV_LOG_LEVEL_MAXIMUM)) {
        return learned;
    }

    static constexpr char kPrefix[] = "PMV_LOG_LEVEL_";
    // The size of the prefix includes its NUL, so the longest name still has room for the
    // terminator.
    char name[sizeof kPrefix + kEnvironmentTextMax];
    std::memcpy(name, kPrefix, sizeof kPrefix - 1);
    std::size_t length = sizeof kPrefix - 1;
    // Zero can mean "not seen", because positions in the name start after the prefix.
    std::size_t first_slash = 0;
    std::size_t second_slash = 0;
    bool stopped_early = false;
    for (const char* at = file; *at != '\0'; ++at) {
        // The name ends at the first dot, so files that differ only in their extension share one
        // variable.
        if (*at == '.' || length - (sizeof kPrefix - 1) == kEnvironmentTextMax) {
            stopped_early = true;
            break;
        }
        char character = static_cast<char>(std::toupper(static_cast<unsigned char>(*at)));
        // A hyphen becomes an underscore like a slash, but only slashes count as directory
        // borders.
        if (character == '/' || character == '-') {
            if (*at == '/') {
                if (first_slash == 0) {
                    first_slash = length;
                } else if (second_slash == 0) {
                    second_slash = length;
                }
            }
            character = '_';
        }
        name[length++] = character;
    }
    name[length] = '\0';

    std::uint32_t level = 0;
    // Only a path that reached a dot or the length limit is tried in full; otherwise the search
    // starts with its directories.
    if (stopped_early) {
        level = level_from_environment(name);
    }
    if (level == 0 && second_slash != 0) {
        // Shortens the name in place, which is why the second slash must be tried before the
        // first.
        name[second_slash] = '\0';
        level = level_from_environment(name);
    }
    if (level == 0 && first_slash != 0) {
        name[first_slash] = '\0';
        level = level_from_environment(name);
    }
    if (level == 0) {
        if (is_valid_level(pmv_log_level, PMV_LOG_LEVEL_MAXIMUM)) {
            level = pmv_log_level;
        } else if ((level = level_from_environment("PMV_LOG_LEVEL")) != 0) {
            // Kept as the global level, so later files need not read this variable again.
            pmv_log_level = level;
        } else {
            level = PMV_LOG_LEVEL_MAXIMUM;
        }
    }
    // Spares the file this search until a level change resets its control.
    control->level.store(level, std::memory_order_relaxed);
    return level;
}

std::uint32_t pmv_log_get_level() {
    return pmv_log_level;
}

namespace {

// A level change must start from a valid global level (8 until first set) and ask for one
// within the operation's range.
void check_level_change(const char* operation, std::uint32_t level, std::uint32_t maximum) {
    const bool previous_valid = is_valid_level(pmv_log_level, PMV_LOG_LEVEL_OVER_MAXIMUM);
    if (!previous_valid || !is_valid_level(level, maximum)) {
        // Reports the value at fault: the global level if that was already invalid, else the one
        // asked for.
        PMV_FATAL(PMV_LOG_NO_ID, "%s(): Detected invalid level %d", operation,
                  static_cast<int>(previous_valid ? level : pmv_log_level));
    }
}

} // namespace

// Sets the global level and makes each listed file learn its level again. A file's own environment
// variable still wins, because it is looked up before the global level. PMV_LOG_LEVEL_OVER_MAXIMUM
// means not set, after which PMV_LOG_LEVEL is read again.
std::uint32_t pmv_log_set_level(std::uint32_t level) {
    check_level_change("pmv_log_set_level", level, PMV_LOG_LEVEL_OVER_MAXIMUM);
    const std::uint32_t previous = pmv_log_level;
    pmv_log_level = level;
    pmv_log_setting_era.fetch_add(1, std::memory_order_relaxed);
    forget_all_levels();
    return previous;
}

// Can lower the level but not raise it; an equal or higher request changes nothing. The era is
// left alone, so open frames keep their indents.
std::uint32_t pmv_log_decrease_level(std::uint32_t level) {
    check_level_change("pmv_log_decrease_level", level, PMV_LOG_LEVEL_MAXIMUM);
    const std::uint32_t previous = pmv_log_level;
    if (level < previous) {
        pmv_log_level = level;
        forget_all_levels();
    }
    return previous;
}

// Null brings back the default output. The former hook is returned so that a caller can restore it
// later.
PMV_LOG_LINE_OUT pmv_log_hook_line_out(PMV_LOG_LINE_OUT hook) {
    const PMV_LOG_LINE_OUT previous = pmv_log_line_out;
    pmv_log_line_out = hook != nullptr ? hook : pmv_log_line_out_default;
    pmv_log_line_out_deepest.store(PMV_LOG_LEVEL_OVER_MAXIMUM, std::memory_order_relaxed);
    return previous;
}

// Call this after pmv_log_hook_line_out, which resets the value.
void pmv_log_hook_deepest_level(std::uint32_t level) {
    pmv_log_line_out_deepest.store(level, std::memory_order_relaxed);
}

PMV_LOG_BUFFER_PREFIX pmv_log_hook_buffer_prefix(PMV_LOG_BUFFER_PREFIX hook) {
    const PMV_LOG_BUFFER_PREFIX previous = pmv_log_buffer_prefix;
    pmv_log_buffer_prefix = hook != nullptr ? hook : pmv_log_prefix_default;
    return previous;
}

void pmv_log_set_syslog_facility(int facility) {
    pmv_log_syslog_facility = facility;
}

// Switches prefix and output together. With a null identity openlog is not called, and a
// connection the program has already opened keeps its settings.
void pmv_log_use_syslog(const char* identity, int options, int facility) {
    if (identity != nullptr) {
        mock_openlog(identity, options, facility);
    }
    pmv_log_set_syslog_facility(facility);
    pmv_log_buffer_prefix = pmv_log_buffer_prefix_syslog;
    pmv_log_line_out = pmv_log_line_to_syslog;
}

namespace {

// Writes six dashes in place of a missing id, as wide as the padded number, so that columns line
// up. The result is held to what was really written, since snprintf reports the uncut length.
std::size_t write_id_and_level(char* buffer, std::size_t size, std::uint32_t id,
                               std::uint32_t level) {
    const int written = (id == PMV_LOG_NO_ID || id == PMV_LOG_NO_ID_NO_MARKER)
                            ? std::snprintf(buffer, size, "------ %u ", level % 10)
                            : std::snprintf(buffer, size, "%6u %u ", id, level % 10);
    return written < 0 ? 0 : std::min(static_cast<std::size_t>(written), size - 1);
}

} // namespace

std::size_t pmv_log_prefix_default(char* buffer, std::size_t size, std::uint32_t id,
                                   std::uint32_t level) {
    timeval now{};
    mock_gettimeofday(&now, nullptr);
    tm utc{};
    const time_t seconds = now.tv_sec;
    gmtime_r(&seconds, &utc);
    // UTC date and time to the millisecond, then process and thread id; 500000 microseconds appear
    // as ".500".
    const int written = std::snprintf(
        buffer, size, "%04d%02d%02d %02d%02d%02d.%03ld P% 10d T% 10d ", utc.tm_year + 1900,
        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
        static_cast<long>(now.tv_usec / 1000), static_cast<int>(getpid()), pmv_get_tid());
    // Returning 0 makes LineWriter::prefix put its NUL over the partial text, so a cut prefix is
    // dropped as a whole.
    if (written < 0 || static_cast<std::size_t>(written) >= size) {
        return 0;
    }
    const std::size_t length = static_cast<std::size_t>(written);
    return length + write_id_and_level(buffer + length, size - length, id, level);
}

// Carries no time, because syslog stamps its messages itself.
std::size_t pmv_log_buffer_prefix_syslog(char* buffer, std::size_t size, std::uint32_t id,
                                         std::uint32_t level) {
    const int written =
        std::snprintf(buffer, size, "T=%lld ", static_cast<long long>(pmv_get_tid()));
    if (written < 0 || static_cast<std::size_t>(written) >= size) {
        return 0;
    }
    const std::size_t length = static_cast<std::size_t>(written);
    return length + write_id_and_level(buffer + length, size - length, id, level);
}

void pmv_log_line_out_default(std::uint32_t, const char* line) {
    mock_fputs(line, stderr);
    std::fflush(stderr);
}

void pmv_log_line_to_syslog(std::uint32_t level, const char* line) {
    int priority = LOG_DEBUG;
    // Level 1 is the most severe; levels without a case of their own go out as debug messages.
    switch (level) {
    case 1:
        priority = LOG_ERR;
        break;
    case 2:
        priority = LOG_WARNING;
        break;
    case 3:
        priority = LOG_NOTICE;
        break;
    case 4:
        priority = LOG_INFO;
        break;
    default:
        break;
    }
    // The line is passed as an argument, so a percent sign in it is not taken for a format
    // directive.
    mock_syslog(pmv_log_syslog_facility | priority, "%s", line);
}

// Does nothing, as pmv_log_assert writes the report and aborts by itself once the callback
// returns.
void pmv_log_assert_cb_default(PMV_LOG_CONTROL*, const char*, std::uint32_t, std::uint32_t,
                               const char*, const char*, va_list) {}

// Makes sure that one call gives one printable line. A line that is printable up to its final
// newline goes out as it is, without a copy; otherwise the rest is escaped from the first
// unprintable byte on.
void pmv_log_line_out_escaped(std::uint32_t level, const char* line) {
    const auto printable = [](unsigned char c) { return c >= 0x20 && c <= 0x7e; };
    const std::size_t length = std::strlen(line);
    const std::size_t body = (length > 0 && line[length - 1] == '\n') ? length - 1 : length;
    std::size_t first_other = 0;
    while (first_other < body && printable(static_cast<unsigned char>(line[first_other]))) {
        ++first_other;
    }
    if (first_other == body) {
        pmv_log_line_out(level, line);
        return;
    }

    char escaped[PMV_LOG_LINE_SIZE];
    // Room for the body; the last three bytes hold "\n" and NUL, or ".." when cut.
    constexpr std::size_t kBodyRoom = PMV_LOG_LINE_SIZE - 4;
    std::size_t out = 0;
    bool cut = false;
    for (std::size_t at = 0; at < body && !cut; ++at) {
        const unsigned char c = static_cast<unsigned char>(line[at]);
        char piece[5];
        std::size_t piece_length = 0;
        // Backslashes are doubled only after the first unprintable byte; those before it stay
        // single, as in a line that needs no escaping.
        if (at < first_other || (printable(c) && c != '\\')) {
            piece[piece_length++] = static_cast<char>(c);
        } else if (c == '\n') {
            piece_length = 2, piece[0] = '\\', piece[1] = 'n';
        } else if (c == '\r') {
            piece_length = 2, piece[0] = '\\', piece[1] = 'r';
        } else if (c == '\\') {
            piece_length = 2, piece[0] = '\\', piece[1] = '\\';
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            piece_length = 4;
            // The two halves of the byte index the digits: a tab, 0x09, gives 0 and 9 and becomes
            // \x09.
            piece[0] = '\\', piece[1] = 'x', piece[2] = kHex[c >> 4], piece[3] = kHex[c & 15];
        }
        // A piece goes in whole or not at all, so a cut cannot split an escape sequence.
        if (out + piece_length > kBodyRoom) {
            cut = true;
            break;
        }
        std::memcpy(escaped + out, piece, piece_length);
        out += piece_length;
    }
    if (cut) {
        std::memcpy(escaped + out, "..\n", 4);
    } else {
        // Two bytes, the newline and its NUL. An escaped line thus ends in a newline even if the
        // given one did not.
        std::memcpy(escaped + out, "\n", 2);
    }
    pmv_log_line_out(level, escaped);
}

std::uint32_t pmv_log_get_indent(PMV_LOG_CONTROL* control, const char* file, std::uint32_t id,
                                 std::uint32_t line) {
    PMV_LOG_STACK* stack = pmv_log_get_stack(file, id, line);
    std::uint32_t era = pmv_log_setting_era.load(std::memory_order_relaxed);
    // Runs again if the level was set once more during the work, so the indents match the latest
    // era seen.
    while (stack->era != era) {
        stack->era = era;
        const std::uint32_t learned = pmv_log_control_learn_level(control, file);
        std::uint32_t count = 0;
        // First pass: counts the open frames that show at this file's level, leaving out the
        // bottom frame.
        for (PMV_LOG_FRAME* frame = stack->top; frame != &stack->bottom && count < kIndentCountMax;
             frame = frame->next) {
            if (frame->level <= learned) {
                ++count;
            }
        }
        // Second pass: hands the count out from the top down. With level 3 and frames of levels 5,
        // 3 and 2 from the top, the count is 2 and the indents become 2, 2 and 1; a hidden frame
        // shares the indent of the one below it.
        for (PMV_LOG_FRAME* frame = stack->top; frame != &stack->bottom; frame = frame->next) {
            frame->indent = count;
            if (frame->level <= learned && count > 0) {
                --count;
            }
        }
        era = pmv_log_setting_era.load(std::memory_order_relaxed);
    }
    return stack->top->indent;
}

void pmv_log_v(PMV_LOG_CONTROL* control, const char* file, std::uint32_t id, std::uint32_t line,
               std::uint32_t level, const char* format, va_list arguments) {
    // Comes first, so a line that is not wanted costs no stack, clock reading or formatting.
    if (!pmv_log_is_enabled(control, file, level)) {
        return;
    }
    PMV_LOG_STACK* stack = pmv_log_get_stack(file, id, line);
    char buffer[PMV_LOG_LINE_SIZE];
    LineWriter writer{buffer, sizeof buffer};
    writer.prefix(id, level);
    writer.blanks(2 * static_cast<std::size_t>(pmv_log_get_indent(control, file, id, line)));
    if (id != PMV_LOG_NO_ID_NO_MARKER) {
        writer.append("- ");
    }
    // A format that starts with '(' or ':' gets the innermost traced function's name in front:
    // "(): done" inside f prints "f(): done".
    if ((format[0] == '(' || format[0] == ':') && stack->top != &stack->bottom) {
        writer.append(stack->top->function);
    }
    writer.vformat(format, arguments);
    pmv_log_line_out_escaped(level, writer.finish());
}

void pmv_log(PMV_LOG_CONTROL* control, const char* file, std::uint32_t id, std::uint32_t line,
             std::uint32_t level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    pmv_log_v(control, file, id, line, level, format, arguments);
    va_end(arguments);
}

// Links the caller's frame on top of the thread's stack and writes the opening lines. The frame is
// not copied, so it must stay alive until pmv_log_return takes it off. Its file, line, function,
// id and level must be filled in beforehand, as they are read here or by later calls.
void pmv_log_entry(PMV_LOG_FRAME* frame, PMV_LOG_CONTROL* control, std::uint32_t id,
                   std::uint32_t level, const char* format, ...) {
    PMV_LOG_STACK* stack = pmv_log_get_stack(frame->file, id, frame->line);
    // Linking a frame twice would close the list into a ring, and the walks over it would not end.
    for (PMV_LOG_FRAME* below = stack->top; below != &stack->bottom; below = below->next) {
        if (below == frame) {
            pmv_log_assert(control, frame->file, id, frame->line, "frame not on stack",
                           "New stack frame %p is not lower than previous %p; maybe PMVE## was "
                           "called and PMVR## was not?",
                           static_cast<void*>(frame), static_cast<void*>(stack->top));
        }
    }
    const bool enabled = pmv_log_is_enabled(control, frame->file, level);
    // Must come before the frame is linked: it gives the caller's indent, to which an enabled
    // frame adds one.
    const std::uint32_t indent = pmv_log_get_indent(control, frame->file, id, frame->line);
    frame->next = stack->top;
    frame->depth = stack->top->depth + 1;
    frame->indent = enabled ? indent + 1 : indent;
    stack->top = frame;
    if (!enabled) {
        return;
    }
    // Back to the caller's indent in blanks. An enabled frame has an indent of at least 1, so this
    // does not drop below zero.
    const std::size_t blanks = 2 * static_cast<std::size_t>(frame->indent) - 2;
    char buffer[PMV_LOG_LINE_SIZE];
    LineWriter entry{buffer, sizeof buffer};
    entry.prefix(id, level);
    entry.blanks(blanks);
    entry.append("+ ");
    if (format[0] == '(') {
        entry.append(frame->function);
    }
    va_list arguments;
    va_start(arguments, format);
    entry.vformat(format, arguments);
    va_end(arguments);
    pmv_log_line_out_escaped(level, entry.finish());

    // Uses the same buffer again, which is possible because the first line has already been handed
    // out.
    LineWriter brace{buffer, sizeof buffer};
    brace.prefix(id, level);
    brace.blanks(blanks);
    brace.format("  { // %s:%u ", frame->file, frame->line);
    pmv_log_line_out_escaped(level, brace.finish());
}

void pmv_log_return(PMV_LOG_CONTROL* control, PMV_LOG_FRAME* frame, std::uint32_t level) {
    PMV_LOG_STACK* stack = pmv_log_get_stack(frame->file, frame->id, frame->line);
    // Only the newest frame may leave, and its depth must be one more than that of the frame
    // below. A function that left without its return call is noticed here, when its caller
    // returns.
    if (stack->top != frame || frame->next == nullptr || frame->depth != frame->next->depth + 1) {
        pmv_log_assert(control, frame->file, frame->id, frame->line, "frame == stack->top",
                       "%s: The frame is not on the top of the log stack!\n", "pmv_log_frame_pop");
    }
    // Taken off before the level check, because frames are linked even when their lines are not
    // shown.
    stack->top = frame->next;
    if (!pmv_log_is_enabled(control, frame->file, level)) {
        return;
    }
    char buffer[PMV_LOG_LINE_SIZE];
    LineWriter exit_line{buffer, sizeof buffer};
    exit_line.prefix(frame->id, level);
    // Pads an empty text to the wanted width. With an outer indent of 1 that is 2 + 2 = 4 blanks,
    // the column in which pmv_log_entry put the opening brace.
    exit_line.format("%*s} // %s:%u", static_cast<int>(2 * stack->top->indent + 2), "", frame->file,
                     frame->line);
    pmv_log_line_out_escaped(level, exit_line.finish());
}

void pmv_log_dump_memory(PMV_LOG_CONTROL* control, const char* file, std::uint32_t id,
                         std::uint32_t line, std::uint32_t level, const void* data,
                         std::size_t length) {
    if (!pmv_log_is_enabled(control, file, level)) {
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::size_t indent =
        2 * static_cast<std::size_t>(pmv_log_get_indent(control, file, id, line));
    std::size_t row = 0;
    // Runs at least once, so an empty block still gives one line with its address. Twenty bytes
    // give two rows, the second with 4 bytes.
    do {
        char buffer[PMV_LOG_LINE_SIZE];
        LineWriter writer{buffer, sizeof buffer};
        writer.prefix(id, level);
        writer.blanks(indent);
        writer.append("- ");
        writer.format("%016lx",
                      static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(bytes + row)));
        for (std::size_t column = 0; column < 16; ++column) {
            if (row + column < length) {
                writer.format(" %02x", bytes[row + column]);
            } else {
                // As wide as one printed byte, which keeps the text column of a short last row in
                // line.
                writer.append("   ");
            }
        }
        writer.append(" ");
        for (std::size_t column = 0; column < 16 && row + column < length; ++column) {
            const unsigned char c = bytes[row + column];
            const char shown = (c < ' ' || c > '~') ? '.' : static_cast<char>(c);
            writer.append(&shown, 1);
        }
        pmv_log_line_out_escaped(level, writer.finish());
        row += 16;
    } while (row < length);
}

// Does not return and does not look at levels: the report goes out in any case, followed by the
// open frames if the thread has a stack.
void pmv_log_assert(PMV_LOG_CONTROL* control, const char* file, std::uint32_t id,
                    std::uint32_t line, const char* condition, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list for_callback;
    // The callback may use up its argument list, and the message below needs the arguments again.
    va_copy(for_callback, arguments);
    pmv_log_assert_cb(control, file, id, line, condition, format, for_callback);
    va_end(for_callback);

    char buffer[PMV_LOG_LINE_SIZE];
    LineWriter writer{buffer, sizeof buffer};
    writer.prefix(id, PMV_LOG_LEVEL_MINIMUM);
    writer.format("ERROR: assertion '%s' failed at %s:%u; ", condition, file, line);
    writer.vformat(format, arguments);
    va_end(arguments);
    pmv_log_line_out_escaped(PMV_LOG_LEVEL_MINIMUM, writer.finish());

    if (PMV_LOG_STACK* stack = pmv_log_cached_stack(); stack != nullptr) {
        write_frame_lines(stack);
    }
    std::abort();
}

// Uses the code as an index, so the order of the texts must match the numbers of the return codes.
// A code outside the table gives null, which the caller must expect.
const char* pmv_return_to_string(int code) {
    static constexpr const char* kTexts[] = {
        "OK",
        "EXPIRED_VALUE",
        "NO_UNUSED_ELEMENTS",
        "IN_PROGRESS",
        "UNCATEGORIZED",
        "END_OF_FILE",
        "WARN_ALREADY_INITIALIZED",
        "WARN_WOULD_BLOCK",
        "WARN_ALREADY_CLOSED",
        "ERROR_NOT_INITIALIZED",
        "ERROR_ALLOC",
        "ERROR_INTERNAL",
        "ERROR_NO_CONNECTION",
        "ERROR_ALREADY_CONNECTED",
        "ERROR_INVALID_URI",
        "ERROR_BAD_MESSAGE",
        "ERROR_ADDRESS_IN_USE",
        "ERROR_INTERRUPTED",
        "ERROR_COMMAND_NOT_RUN",
        "ERROR_LOCK_NOT_TAKEN",
        "ERROR_INCORRECT_STATE",
        "ERROR_TIMED_OUT",
        "ERROR_WRITE_FAILED",
        "ERROR_NO_SPACE",
        "INVALID_VALUE",
    };
    if (code < 0 || code >= static_cast<int>(std::size(kTexts))) {
        return nullptr;
    }
    return kTexts[code];
}
