// Logging, tracing and fatal assertions of the live-lookup C libraries (pmv, the HTTP client,
// the protocol engine, the lookup service).
//
// - Levels 1 to 7 (1 errors ... 5 function entry and exit, 6 and 7 detail). Each source file has
//   its own control whose level is learned once from the environment: for the file
//   "livelookup/lib/pmv/pool/pmv_pool.cpp" (text "pmv/pool/pmv_pool.cpp") the names tried are
//   PMV_LOG_LEVEL_PMV_POOL_PMV_POOL, PMV_LOG_LEVEL_PMV_POOL, PMV_LOG_LEVEL_PMV, then the global
//   level, then PMV_LOG_LEVEL, then 7.
// - Lines are built in 1024 bytes, cut with "..", escaped, and handed to the line-out hook
//   (standard error by default; the facade routes them into the daemon's log).
// - PMVE/PMVR trace a function's entry and exit with indentation that follows each thread's call
//   depth; pmv_log_assert prints the traced chain and aborts.
// Not for the suite's C++ daemons, which log through platform/log.
//
// Threads: any thread may log; each has its own trace stack. Hooks and the global level are set
// once by the thread that starts the service.
#pragma once

#include "livelookup/lib/pmv/log/pmv_return.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t PMV_LOG_LEVEL_MINIMUM = 1;
inline constexpr std::uint32_t PMV_LOG_LEVEL_MAXIMUM = 7;
inline constexpr std::uint32_t PMV_LOG_LEVEL_OVER_MAXIMUM = 8;

// Object ids printed in the prefix: an object's pool index, or one of these.
inline constexpr std::uint32_t PMV_LOG_NO_ID = 0xFFFFFFFF;
inline constexpr std::uint32_t PMV_LOG_NO_ID_NO_MARKER = 0xFFFFFFFE; // also drops the "- "

inline constexpr std::size_t PMV_LOG_LINE_SIZE = 1024;

struct PMV_LOG_CONTROL {
    std::atomic<std::uint32_t> level{PMV_LOG_LEVEL_OVER_MAXIMUM}; // 8 until learned
    std::atomic<PMV_LOG_CONTROL*> next{nullptr}; // null until listed; the last points to itself
};

struct PMV_LOG_FRAME {
    PMV_LOG_FRAME* next;
    std::uint32_t indent;
    std::uint32_t level;
    const char* file;
    std::uint32_t line;
    const char* function;
    std::uint32_t id;
    // Frames above the bottom on this thread's stack. The order checks compare depths, never
    // machine-stack addresses, which AddressSanitizer's fake stacks reorder.
    std::uint32_t depth;
};

struct PMV_LOG_STACK {
    PMV_LOG_FRAME bottom;
    PMV_LOG_FRAME* top;
    std::uint32_t era;
};

using PMV_LOG_LINE_OUT = void (*)(std::uint32_t level, const char* line);
// Writes a line's prefix into buffer (size bytes, always at least 256) and returns its length.
using PMV_LOG_BUFFER_PREFIX = std::size_t (*)(char* buffer, std::size_t size, std::uint32_t id,
                                              std::uint32_t level);
using PMV_LOG_ASSERT_CB = void (*)(PMV_LOG_CONTROL* control, const char* file, std::uint32_t id,
                                   std::uint32_t line, const char* condition, const char* format,
                                   va_list arguments);

extern std::uint32_t pmv_log_level;
extern std::atomic<std::uint32_t> pmv_log_setting_era;
extern std::atomic<PMV_LOG_CONTROL*> pmv_log_control_list;
extern PMV_LOG_LINE_OUT pmv_log_line_out;
// The deepest level the line-out hook passes on; deeper lines are neither formatted nor sent.
extern std::atomic<std::uint32_t> pmv_log_line_out_deepest;
extern PMV_LOG_BUFFER_PREFIX pmv_log_buffer_prefix;
extern PMV_LOG_ASSERT_CB pmv_log_assert_cb;
extern int pmv_log_syslog_facility;

// One control per source file: every file that includes this header gets its own.
[[maybe_unused]] static PMV_LOG_CONTROL pmv_log_control;

void pmv_log(PMV_LOG_CONTROL* control, const char* file, std::uint32_t id, std::uint32_t line,
             std::uint32_t level, const char* format, ...) __attribute__((format(printf, 6, 7)));
void pmv_log_v(PMV_LOG_CONTROL* control, const char* file, std::uint32_t id, std::uint32_t line,
               std::uint32_t level, const char* format, va_list arguments);
void pmv_log_entry(PMV_LOG_FRAME* frame, PMV_LOG_CONTROL* control, std::uint32_t id,
                   std::uint32_t level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void pmv_log_return(PMV_LOG_CONTROL* control, PMV_LOG_FRAME* frame, std::uint32_t level);
PMV_LOG_STACK* pmv_log_get_stack(const char* file, std::uint32_t id, std::uint32_t line);
std::uint32_t pmv_log_get_indent(PMV_LOG_CONTROL* control, const char* file, std::uint32_t id,
                                 std::uint32_t line);
void pmv_log_dump_memory(PMV_LOG_CONTROL* control, const char* file, std::uint32_t id,
                         std::uint32_t line, std::uint32_t level, const void* data,
                         std::size_t length);
[[noreturn]] void pmv_log_assert(PMV_LOG_CONTROL* control, const char* file, std::uint32_t id,
                                 std::uint32_t line, const char* condition, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

std::uint32_t pmv_log_control_learn_level(PMV_LOG_CONTROL* control, const char* file);
std::uint32_t pmv_log_get_level();
std::uint32_t pmv_log_set_level(std::uint32_t level);      // 1 to 8; returns the previous level
std::uint32_t pmv_log_decrease_level(std::uint32_t level); // 1 to 7; returns the previous level

PMV_LOG_LINE_OUT pmv_log_hook_line_out(PMV_LOG_LINE_OUT hook); // null: default
// Tells that the current hook passes on no line deeper than `level` (a new hook takes all).
void pmv_log_hook_deepest_level(std::uint32_t level);
PMV_LOG_BUFFER_PREFIX pmv_log_hook_buffer_prefix(PMV_LOG_BUFFER_PREFIX hook); // null: default
void pmv_log_use_syslog(const char* identity, int options, int facility);
void pmv_log_set_syslog_facility(int facility);

void pmv_log_line_out_escaped(std::uint32_t level, const char* line);
std::size_t pmv_log_prefix_default(char* buffer, std::size_t size, std::uint32_t id,
                                   std::uint32_t level);
std::size_t pmv_log_buffer_prefix_syslog(char* buffer, std::size_t size, std::uint32_t id,
                                         std::uint32_t level);
void pmv_log_line_out_default(std::uint32_t level, const char* line);
void pmv_log_line_to_syslog(std::uint32_t level, const char* line);
void pmv_log_assert_cb_default(PMV_LOG_CONTROL* control, const char* file, std::uint32_t id,
                               std::uint32_t line, const char* condition, const char* format,
                               va_list arguments);

// The calling thread's kernel thread id (gettid), remembered per thread (spinlocks ask on every
// take and give). Initial-exec TLS: the library is linked into executables, never dlopen()ed.
extern __thread std::int32_t pmv_thread_tid __attribute__((tls_model("initial-exec")));
std::int32_t pmv_get_tid_uncached();
inline std::int32_t pmv_get_tid() {
    const std::int32_t tid = pmv_thread_tid;
    return tid != 0 ? tid : pmv_get_tid_uncached();
}

// A source file's text for the log: its path from "livelookup/lib/" on, whatever the build
// put before it (absolute, relative, or rewritten by the compiler cache). Other files keep the
// path as given.
consteval const char* pmv_log_file_text(const char* path) {
    constexpr const char marker[] = "livelookup/lib/";
    constexpr std::size_t marker_length = sizeof marker - 1;
    const char* found = nullptr;
    for (const char* at = path; *at != '\0'; ++at) {
        std::size_t matched = 0;
        while (matched < marker_length && at[matched] == marker[matched]) {
            ++matched;
        }
        if (matched == marker_length) {
            found = at + marker_length;
        }
    }
    return found != nullptr ? found : path;
}

#define PMV_LOG_FILE (::pmv_log_file_text(__FILE__))

// True when this file's control lets lines of `level` through; learns the level on first use.
inline bool pmv_log_is_enabled(PMV_LOG_CONTROL* control, const char* file, std::uint32_t level) {
    std::uint32_t learned = control->level.load(std::memory_order_relaxed);
    if (learned > PMV_LOG_LEVEL_MAXIMUM) {
        learned = pmv_log_control_learn_level(control, file);
    }
    return learned >= level && level <= pmv_log_line_out_deepest.load(std::memory_order_relaxed);
}

// The calling thread's stack, without creating it (null before the thread's first trace).
PMV_LOG_STACK* pmv_log_cached_stack();

// One traced call: PMVE puts it on the caller's stack and pushes it on the thread's trace stack;
// PMVR writes the exit line and pops it; on any other way out the destructor does the same, so
// an early return or an exception cannot leave the trace stack unbalanced.
class PmvLogScope {
  public:
    PmvLogScope(PMV_LOG_CONTROL* control, const char* file, std::uint32_t line,
                const char* function, std::uint32_t id, std::uint32_t level)
        : control_(control) {
        frame_.next = nullptr;
        frame_.indent = 0;
        frame_.level = level;
        frame_.file = file;
        frame_.line = line;
        frame_.function = function;
        frame_.id = id;
        frame_.depth = 0;
        entry_enabled_ = pmv_log_is_enabled(control, file, level);
        if (!entry_enabled_) {
            push_quietly();
        }
    }
    PmvLogScope(const PmvLogScope&) = delete;
    PmvLogScope& operator=(const PmvLogScope&) = delete;
    ~PmvLogScope() { leave(); }

    bool entry_enabled() const { return entry_enabled_; }
    PMV_LOG_FRAME* frame() { return &frame_; }

    void leave() {
        if (left_) {
            return;
        }
        left_ = true;
        PMV_LOG_STACK* stack = pmv_log_cached_stack();
        if (!pmv_log_is_enabled(control_, frame_.file, frame_.level) && stack != nullptr &&
            stack->top == &frame_) {
            stack->top = frame_.next;
            return;
        }
        pmv_log_return(control_, &frame_, frame_.level);
    }

  private:
    void push_quietly() {
        PMV_LOG_STACK* stack = pmv_log_cached_stack();
        if (stack == nullptr) {
            stack = pmv_log_get_stack(frame_.file, frame_.id, frame_.line);
        }
        frame_.next = stack->top;
        frame_.indent = stack->top->indent;
        frame_.depth = stack->top->depth + 1;
        stack->top = &frame_;
    }

    PMV_LOG_CONTROL* control_;
    PMV_LOG_FRAME frame_;
    bool entry_enabled_ = false;
    bool left_ = false;
};

// PMVE(level, id, format, ...): traces this function's entry; a format starting with '(' logs
// as the function's name followed by its arguments, e.g. PMVE(5, id, "(fd=%d)", fd).
#define PMVE(level, id, ...)                                                                       \
    PmvLogScope pmv_log_scope_(&pmv_log_control, PMV_LOG_FILE, __LINE__, __func__, (id), (level)); \
    if (pmv_log_scope_.entry_enabled())                                                            \
    pmv_log_entry(pmv_log_scope_.frame(), &pmv_log_control, (id), (level), __VA_ARGS__)

// PMVR(level): writes the exit line now (before a return value is computed, or on a return path
// that should say so); without it the scope's end does the same.
#define PMVR(level) pmv_log_scope_.leave()

#define PMVE5(id, ...) PMVE(5, id, __VA_ARGS__)
#define PMVR5 PMVR(5)

// PMVL(level, id, format, ...): one log line of this file.
#define PMVL(level, id, ...)                                                                       \
    do {                                                                                           \
        if (pmv_log_is_enabled(&pmv_log_control, PMV_LOG_FILE, (level))) {                         \
            pmv_log(&pmv_log_control, PMV_LOG_FILE, (id), __LINE__, (level), __VA_ARGS__);         \
        }                                                                                          \
    } while (0)

// PMV_ASSERT(condition, id, format, ...): fatal when the condition is false.
#define PMV_ASSERT(condition, id, ...)                                                             \
    do {                                                                                           \
        if (!(condition)) [[unlikely]] {                                                           \
            pmv_log_assert(&pmv_log_control, PMV_LOG_FILE, (id), __LINE__, #condition,             \
                           __VA_ARGS__);                                                           \
        }                                                                                          \
    } while (0)

// PMV_FATAL(id, format, ...): fatal misuse found by a test that is not one condition.
#define PMV_FATAL(id, ...)                                                                         \
    pmv_log_assert(&pmv_log_control, PMV_LOG_FILE, (id), __LINE__, "0", __VA_ARGS__)

#define PMV_DUMP(level, id, data, length)                                                          \
    pmv_log_dump_memory(&pmv_log_control, PMV_LOG_FILE, (id), __LINE__, (level), (data), (length))
