// The suite's logger: one reference-counted system-log client per thread, so that a thread's
// lines carry the identity and facility of its first tavrellogger_open without anybody passing
// a client around; and tavrel_secure_log, one separate Notice record under the product facility.
//
//     tavrellogger_open("scanserver", "com.tavrel.scanserver");   // when the program starts
//     tavrellogger_log(tavrel::log::Level::Error, text);          // each line
//     tavrellogger_close();                                       // when it shuts down
//
// A component that may be shut down on another thread than the one it was opened on holds a
// LoggerReference instead: closing it drops exactly its own reference, on the thread record it
// was taken on. A thread that ends with references left has its client closed, unless a
// LoggerReference still holds it.
// Not for: the system log transport (platform/log).
#pragma once

#include "platform/log/client.h"
#include "platform/log/record.h"

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string_view>

inline constexpr const char* kTavrelLoggerDefaultIdentity = "<no asl_client>";
inline constexpr const char* kTavrelLoggerDefaultFacility = "com.tavrel.logger";
inline constexpr const char* kTavrelSecureLogFacility = "com.tavrel.tervola";
inline constexpr std::size_t kTavrelSecureLogBufferSize = 4096;

// Opens the calling thread's client with this identity and facility, copying each line to
// standard error; when the thread has one already, only adds a reference (the first identity
// stays). A null identity or facility stands for the program name or "user".
void tavrellogger_open(const char* identity, const char* facility);

// The calling thread's client, opened with "<no asl_client>" and "com.tavrel.logger" when the
// thread has none (a reference nobody drops). Never null. The returned pointer keeps the client
// usable even if the thread's last reference is dropped meanwhile.
std::shared_ptr<tavrel::log::Client> tavrellogger_getclient();

// Drops one reference that tavrellogger_open took on this thread; the last one closes the
// client. Does nothing on a thread without such a reference.
void tavrellogger_close();

// Writes one line at a level on the calling thread's client.
void tavrellogger_log(tavrel::log::Level level, std::string_view text);
// The same with the line formatted printf-style first (cut to 4095 characters), for the
// programs' own printf-style log functions.
void tavrellogger_logv(tavrel::log::Level level, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));

// Formats the text (cut to 4095 characters) and sends it as one record at level Notice with the
// keys "UID" "0", "GID" "80", "Level" "Notice", "Facility" "com.tavrel.tervola" and "Message",
// through a client of its own opened with this identity (null: the program name), copying to
// standard error. A null format does nothing.
void tavrel_secure_log(const char* identity, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

namespace tavrel {

struct LoggerThreadRecord;

// One logger reference that remembers the thread record it was taken on. Movable; closing it,
// explicitly or by destruction and from any thread, drops only this reference.
class LoggerReference {
  public:
    LoggerReference() = default;
    // Takes a reference on the calling thread's record, opening its client as tavrellogger_open
    // does when the thread has none.
    [[nodiscard]] static LoggerReference open(const char* identity, const char* facility);

    LoggerReference(LoggerReference&& other) noexcept = default;
    LoggerReference& operator=(LoggerReference&& other) noexcept;
    ~LoggerReference();

    void close();
    // The client of the record this reference holds; null once closed.
    std::shared_ptr<tavrel::log::Client> client() const;

  private:
    explicit LoggerReference(std::shared_ptr<LoggerThreadRecord> record);

    std::shared_ptr<LoggerThreadRecord> record_;
};

} // namespace tavrel
