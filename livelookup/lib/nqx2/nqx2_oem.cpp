// The engine's platform hooks on Linux: the eight numbered locks, the wall clock, the caller
// identity, the query-id generator, bounded formatting, SHA-1 and the hand-off of log lines to
// the pmv log; and the engine's own log line format with per-caller indentation.

#include "livelookup/lib/nqx2/nqx2_internal.h"
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/log/pmv_mock.h"
#include "livelookup/lib/sha1/tavrel_sha1.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <sched.h>

namespace {

// A test-and-set lock that yields while another thread holds it: the engine holds its locks
// for a few hundred nanoseconds at most, so an uncontended take must cost one atomic exchange.
class EngineLock {
  public:
    // The exchange has acquire order, so the last holder's writes are visible. A waiter spins on a
    // plain load, which keeps the flag's cache line shared, and retries the exchange once the flag
    // looks free. The lock is not recursive: a thread that takes it twice spins forever.
    void lock() {
        while (held_.exchange(true, std::memory_order_acquire)) {
            while (held_.load(std::memory_order_relaxed)) {
                sched_yield();
            }
        }
    }
    void unlock() { held_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> held_{false};
};

std::array<EngineLock, NQX2_LOCK_COUNT> engine_locks;
// Says whether Nqx2LockGuard takes the lock of that number. The locks above are static and usable
// from the start; the direct lock and unlock calls ignore this flag.
std::array<std::atomic<bool>, NQX2_LOCK_COUNT> engine_lock_created{};
std::atomic<NQX2_OEM_RANDOM> random_generator{nullptr};

// Any constant serves: every caller shares one index.
constexpr std::uint32_t FIXED_CALLER_ID = 0x4E515832;

std::array<std::uint32_t, NQX2_CONSTANT_CALLER_CORES_MAXIMUM> indent_depths{};
std::atomic<bool> log_started{false};

// Indexed directly by return code, so the order must follow the numeric values: entry 3 is the
// result description, entry 19 its expired form. A code added in the middle needs its name at the
// same place.
const char* const return_type_names[] = {
    "NQX2_ENUM_RETURN_TYPE_INTERNAL_ENUM_RANGE_START",
    "NQX2_ENUM_RETURN_TYPE_STATUS_OK",
    "NQX2_ENUM_RETURN_TYPE_STATUS_NO_CONTEXT_AVAILABLE",
    "NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION",
    "NQX2_ENUM_RETURN_TYPE_STATUS_IGNORE_NQX_RESPONSE",
    "NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY",
    "NQX2_ENUM_RETURN_TYPE_STATUS_NOT_IN_CACHE",
    "NQX2_ENUM_RETURN_TYPE_ERROR_BUFFER_TOO_SHORT",
    "NQX2_ENUM_RETURN_TYPE_ERROR_OUT_OF_MEMORY",
    "NQX2_ENUM_RETURN_TYPE_ERROR_MEMORY_ALREADY_INITIALIZED",
    "NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER",
    "NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_ATTRIBUTE",
    "NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_ATTRIBUTE",
    "NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_ATTRIBUTES",
    "NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_LOCAL_DNS_IP",
    "NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_MEMORY",
    "NQX2_ENUM_RETURN_TYPE_ERROR_CONTEXT_INVALID",
    "NQX2_ENUM_RETURN_TYPE_ERROR_TOO_MANY_UNIQUE_CORE_IDS",
    "NQX2_ENUM_RETURN_TYPE_ERROR_INTERNAL",
    "NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION_EXPIRED",
    "NQX2_ENUM_RETURN_TYPE_INTERNAL_ENUM_RANGE_END",
};

// Nothing is logged until attribute class 0 is initialised. With level 3 configured, messages of
// levels 1 to 3 pass and 4 does not.
bool log_enabled(std::uint32_t level) {
    if (!nqx2_internal_class_initialized(0)) {
        return false;
    }
    return nqx2_debug_get_log_level() >= level;
}

// Appends to a line, keeping room for the "..\n" ending of a cut line.
struct LineWriter {
    char* line;
    std::size_t used = 0;
    bool cut = false;

    // One byte stays reserved for the terminator, so used never exceeds NQX2_LOG_LINE_SIZE - 1 and
    // room cannot wrap below zero.
    void append(const char* text, std::size_t length) {
        const std::size_t room = NQX2_LOG_LINE_SIZE - 1 - used;
        if (length > room) {
            length = room;
            cut = true;
        }
        std::memcpy(line + used, text, length);
        used += length;
    }
    void append(const char* text) { append(text, std::strlen(text)); }
    // A whole line with room left gets a newline if it lacks one. A cut line, or one that fills
    // the buffer exactly without a newline, has its last three characters overwritten, so it still
    // ends in one.
    void finish() {
        const bool ends_in_newline = used > 0 && line[used - 1] == '\n';
        if (!cut && !ends_in_newline && used < NQX2_LOG_LINE_SIZE - 1) {
            line[used++] = '\n';
        } else if (cut || !ends_in_newline) {
            std::memcpy(line + NQX2_LOG_LINE_SIZE - 4, "..\n", 3);
            used = NQX2_LOG_LINE_SIZE - 1;
        }
        line[used] = '\0';
    }
};

std::uint32_t caller_index_for_log(std::uint32_t caller_id) {
    std::uint32_t index = 0;
    nqx2_internal_cpu_id_as_cpu_index(caller_id, &index);
    return index;
}

// An entry line is printed at the current depth and deepens what follows; an exit line first goes
// back one level, so its brace lines up with the entry. From depth 1, an entry prints at 1 and
// leaves 2, lines inside print at 2, and the exit prints at 1 again.
void emit(std::uint32_t level, Nqx2LogKind kind, const char* message, const char* file,
          std::uint32_t source_line) {
    // Must come before the guard below: the reset takes the same non-recursive lock.
    if (!log_started.exchange(true)) {
        nqx2_internal_log_reset();
    }
    const std::uint32_t caller_id = nqx2_oem_cpu_id();
    const std::uint32_t index = caller_index_for_log(caller_id);
    std::uint32_t depth = 0;
    {
        Nqx2LockGuard lock(NQX2_LOCK_LOG_INDENT);
        if (kind == Nqx2LogKind::exit && indent_depths[index] > 0) {
            --indent_depths[index];
        }
        depth = indent_depths[index];
        if (kind == Nqx2LogKind::entry && indent_depths[index] < NQX2_LOG_DEPTH_MAXIMUM) {
            ++indent_depths[index];
        }
    }
    char line[NQX2_LOG_LINE_SIZE];
    nqx2_internal_log_build_line(line, index, nqx2_internal_memory_initialized(), caller_id, depth,
                                 kind, message, file, source_line);
    nqx2_oem_log(level, line);
}

} // namespace

// A lock number that is out of range or not yet created is skipped, so code that uses guards also
// runs before nqx2_oem_spinlock_init, but then without mutual exclusion.
Nqx2LockGuard::Nqx2LockGuard(std::uint32_t lock) : lock_(lock), taken_(false) {
    if (lock < NQX2_LOCK_COUNT && engine_lock_created[lock].load(std::memory_order_acquire)) {
        nqx2_oem_spinlock_lock(lock);
        taken_ = true;
    }
}

Nqx2LockGuard::~Nqx2LockGuard() {
    if (taken_) {
        nqx2_oem_spinlock_unlock(lock_);
    }
}

std::uint32_t nqx2_oem_spinlock_init(std::uint32_t lock) {
    if (lock >= NQX2_LOCK_COUNT) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    engine_lock_created[lock].store(true, std::memory_order_release);
    return NQX2_OK;
}

std::uint32_t nqx2_oem_spinlock_lock(std::uint32_t lock) {
    if (lock >= NQX2_LOCK_COUNT) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    engine_locks[lock].lock();
    return NQX2_OK;
}

std::uint32_t nqx2_oem_spinlock_unlock(std::uint32_t lock) {
    if (lock >= NQX2_LOCK_COUNT) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    engine_locks[lock].unlock();
    return NQX2_OK;
}

std::uint32_t nqx2_oem_spinlock_destroy(std::uint32_t lock) {
    if (lock >= NQX2_LOCK_COUNT) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    // Waits for a holder to leave so that no guard outlives the lock it took.
    engine_locks[lock].lock();
    // Cleared while the lock is held. A guard that saw the flag set just before and is still
    // waiting gets the lock after the release below, which works because the lock object is static
    // and stays usable.
    engine_lock_created[lock].store(false, std::memory_order_release);
    engine_locks[lock].unlock();
    return NQX2_OK;
}

// Gives wall time, not time since boot, so it can jump when the system clock is set. If the clock
// call fails, both parts are 0.
void nqx2_oem_getmicrouptime(std::uint32_t* seconds, std::uint32_t* microseconds) {
    timeval now{};
    if (mock_gettimeofday(&now, nullptr) != 0) {
        now = {};
    }
    *seconds = static_cast<std::uint32_t>(now.tv_sec);
    *microseconds = static_cast<std::uint32_t>(now.tv_usec);
}

// As one id serves all threads, they also share one indentation depth, and lines of concurrent
// calls nest into each other.
std::uint32_t nqx2_oem_cpu_id() {
    return FIXED_CALLER_ID;
}

void nqx2_oem_random_hook(NQX2_OEM_RANDOM generator) {
    random_generator = generator;
}

// The pointer is loaded once so that the null test and the call see the same generator even if the
// hook is replaced in between. Without a generator the result is constantly 0.
std::uint16_t nqx2_oem_random() {
    NQX2_OEM_RANDOM generator = random_generator.load();
    return generator != nullptr ? generator() : 0;
}

// Drops the fixed-width caller prefix that nqx2_internal_log_build_line puts in front; a line
// shorter than that is passed on whole.
void nqx2_oem_log(std::uint32_t level, const char* line) {
    const std::size_t length = std::strlen(line);
    const char* text =
        length >= NQX2_LOG_CALLER_PREFIX_LENGTH ? line + NQX2_LOG_CALLER_PREFIX_LENGTH : line;
    // The pmv log ends every line itself; the engine's own newline would show escaped.
    int text_length = static_cast<int>(std::strlen(text));
    while (text_length > 0 && text[text_length - 1] == '\n') {
        --text_length;
    }
    const std::uint32_t pmv_level = level == 8 ? 0xFFFFFFFFu : level;
    if (pmv_log_is_enabled(&pmv_log_control, PMV_LOG_FILE, pmv_level)) {
        // The text is passed as an argument with a length, so percent signs in it are not read as
        // a format and the trimmed newlines stay out.
        pmv_log(&pmv_log_control, PMV_LOG_FILE, PMV_LOG_NO_ID, __LINE__, pmv_level, "%.*s",
                text_length, text);
    }
}

unsigned char* nqx2_oem_sha1(const void* data, std::size_t length, unsigned char output[20]) {
    return tavrel_sha1(data, length, output);
}

int nqx2_oem_vsnprintf(char* buffer, std::size_t size, const char* format, va_list arguments) {
    return std::vsnprintf(buffer, size, format, arguments);
}

int nqx2_oem_snprintf(char* buffer, std::size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    return length;
}

// --- Log lines -------------------------------------------------------------------------------

void nqx2_internal_log_build_line(char* line, std::uint32_t caller_index, bool memory_ready,
                                  std::uint32_t caller_id, std::uint32_t depth, Nqx2LogKind kind,
                                  const char* message, const char* file,
                                  std::uint32_t source_line) {
    LineWriter writer{line};
    // Index 0 with memory ready and id 0x4E515832 gives "C00-4e515832 ", 13 characters. The masked
    // index and padded id keep this width constant, which nqx2_oem_log relies on when it cuts the
    // prefix off.
    char prefix[NQX2_LOG_CALLER_PREFIX_LENGTH + 1];
    std::snprintf(prefix, sizeof prefix, "C%02x%c%08x ", caller_index & 0xFFu,
                  memory_ready ? '-' : '!', caller_id);
    writer.append(prefix);
    char spaces[2 * 63];
    std::memset(spaces, ' ', sizeof spaces);
    const std::uint32_t shown_depth = depth > 63 ? 63 : depth;
    writer.append(spaces, 2u * shown_depth);
    // A long file name is cut to fit, which also loses the newline; finish() then adds one.
    char tail[64];
    switch (kind) {
    case Nqx2LogKind::line:
        writer.append("- ");
        writer.append(message);
        break;
    case Nqx2LogKind::entry:
        writer.append("+ ");
        writer.append(message);
        std::snprintf(tail, sizeof tail, " { // %s:%u\n", file, source_line);
        writer.append(tail);
        break;
    case Nqx2LogKind::exit:
        std::snprintf(tail, sizeof tail, "} // %s:%u\n", file, source_line);
        writer.append(tail);
        break;
    }
    writer.finish();
}

void nqx2_internal_log_reset() {
    Nqx2LockGuard lock(NQX2_LOCK_LOG_INDENT);
    indent_depths = {};
}

namespace {

void emit_formatted(std::uint32_t level, Nqx2LogKind kind, const char* file, std::uint32_t line,
                    const char* format, va_list arguments) {
    char message[NQX2_LOG_LINE_SIZE];
    nqx2_oem_vsnprintf(message, sizeof message, format, arguments);
    emit(level, kind, message, file, line);
}

} // namespace

void nqx2_log(std::uint32_t level, const char* format, ...) {
    if (!log_enabled(level)) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    emit_formatted(level, Nqx2LogKind::line, nullptr, 0, format, arguments);
    va_end(arguments);
}

// Deepens the indentation of the lines that follow, so each entry needs one nqx2_log_return at the
// same level on the way out; otherwise the depth drifts.
void nqx2_log_entry(std::uint32_t level, const char* file, std::uint32_t line, const char* format,
                    ...) {
    if (!log_enabled(level)) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    emit_formatted(level, Nqx2LogKind::entry, file, line, format, arguments);
    va_end(arguments);
}

// Writes two lines: the code with its name, still at the inner depth, then the closing brace,
// which steps back out.
void nqx2_log_return(std::uint32_t level, const char* file, std::uint32_t line,
                     std::uint32_t code) {
    if (!log_enabled(level)) {
        return;
    }
    char message[NQX2_LOG_LINE_SIZE];
    const char* name = nqx2_debug_map_enum_return_type_to_string(code);
    std::snprintf(message, sizeof message, "return(%u) // %s", code, name != nullptr ? name : "?");
    emit(level, Nqx2LogKind::line, message, nullptr, 0);
    emit(level, Nqx2LogKind::exit, "", file, line);
}

// --- Debugging -------------------------------------------------------------------------------

const char* nqx2_debug_map_enum_return_type_to_string(std::uint32_t code) {
    // Codes past the last name give null, which the caller has to handle, as nqx2_log_return does
    // with "?".
    return code <= NQX2_ENUM_RETURN_TYPE_INTERNAL_ENUM_RANGE_END ? return_type_names[code]
                                                                 : nullptr;
}

std::uint32_t nqx2_debug_is_debug_build() {
    return 0;
}

std::uint32_t nqx2_debug_get_log_level() {
    return nqx2_internal_log_level();
}

std::uint32_t nqx2_debug_get_log_indent(std::uint32_t caller_index) {
    if (caller_index >= NQX2_CONSTANT_CALLER_CORES_MAXIMUM) {
        return 0;
    }
    Nqx2LockGuard lock(NQX2_LOCK_LOG_INDENT);
    return indent_depths[caller_index];
}
