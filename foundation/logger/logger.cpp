#include "foundation/logger/logger.h"

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <utility>

using tavrel::LoggerReference;
using tavrel::LoggerThreadRecord;

using tavrel::log::Client;
using tavrel::log::Options;
using tavrel::log::Record;

// The logger state of one thread. The thread's slot owns one share of it and each
// LoggerReference another, so it outlives whichever lets go first.
struct tavrel::LoggerThreadRecord {
    // Guards the fields below: a LoggerReference may drop its reference from any thread.
    std::mutex mutex;
    std::shared_ptr<Client> client;     // null once no reference is left
    std::uint32_t threadReferences = 0; // tavrellogger_open calls of the owning thread
    std::uint32_t handleReferences = 0; // open LoggerReference handles
};

namespace {

using RecordPointer = std::shared_ptr<LoggerThreadRecord>;

enum class ReferenceKind { Thread, Handle };

// With record.mutex held. A record without references is finished for good: it is never
// referenced again, the thread's next open makes a new one.
bool isLive(const LoggerThreadRecord& record) {
    return record.threadReferences > 0 || record.handleReferences > 0;
}

// With record.mutex held.
void closeIfUnreferenced(LoggerThreadRecord& record) {
    if (!isLive(record)) {
        record.client.reset();
    }
}

std::uint32_t& counter(LoggerThreadRecord& record, ReferenceKind kind) {
    return kind == ReferenceKind::Thread ? record.threadReferences : record.handleReferences;
}

// Runs when a thread that still has a record ends: the thread's own references go with it;
// references held by LoggerReference handles keep the client open until they are closed.
void releaseThreadRecord(void* value) {
    const std::unique_ptr<RecordPointer> holder(static_cast<RecordPointer*>(value));
    LoggerThreadRecord& record = **holder;
    std::lock_guard lock(record.mutex);
    record.threadReferences = 0;
    closeIfUnreferenced(record);
}

pthread_key_t threadKey() {
    static const pthread_key_t key = [] {
        pthread_key_t created;
        const int error = ::pthread_key_create(&created, releaseThreadRecord);
        if (error != 0) {
            // Only a process that has used up every thread key gets here; without one the
            // logger cannot keep per-thread clients at all.
            std::fprintf(stderr, "tavrellogger: cannot create the thread key: %s\n",
                         std::strerror(error));
            std::abort();
        }
        return created;
    }();
    return key;
}

RecordPointer* slotHolder() {
    return static_cast<RecordPointer*>(::pthread_getspecific(threadKey()));
}

void storeInSlot(RecordPointer record) {
    RecordPointer* previous = slotHolder();
    auto holder = std::make_unique<RecordPointer>(std::move(record));
    if (::pthread_setspecific(threadKey(), holder.get()) != 0) {
        // No memory for the slot: the record lives only as long as its caller holds it, and
        // the slot keeps its previous, finished record.
        return;
    }
    holder.release();
    const std::unique_ptr<RecordPointer> finished(previous);
}

void clearSlot() {
    const std::unique_ptr<RecordPointer> finished(slotHolder());
    // Clearing a slot this thread has already set needs no memory and cannot fail.
    static_cast<void>(::pthread_setspecific(threadKey(), nullptr));
}

RecordPointer acquire(const char* identity, const char* facility, ReferenceKind kind) {
    if (RecordPointer* holder = slotHolder()) {
        LoggerThreadRecord& record = **holder;
        std::lock_guard lock(record.mutex);
        if (isLive(record)) {
            ++counter(record, kind);
            return *holder;
        }
    }
    auto record = std::make_shared<LoggerThreadRecord>();
    record->client = std::make_shared<Client>(
        identity != nullptr ? std::string(identity) : std::string(tavrel::log::programName()),
        facility != nullptr ? std::string(facility) : std::string(tavrel::log::kDefaultFacility),
        Options::StdErr);
    counter(*record, kind) = 1;
    storeInSlot(record);
    return record;
}

std::shared_ptr<Client> clientOf(LoggerThreadRecord& record) {
    std::lock_guard lock(record.mutex);
    return record.client;
}

} // namespace

void tavrellogger_open(const char* identity, const char* facility) {
    acquire(identity, facility, ReferenceKind::Thread);
}

std::shared_ptr<Client> tavrellogger_getclient() {
    if (RecordPointer* holder = slotHolder()) {
        if (auto client = clientOf(**holder)) {
            return client;
        }
    }
    const RecordPointer record =
        acquire(kTavrelLoggerDefaultIdentity, kTavrelLoggerDefaultFacility, ReferenceKind::Thread);
    return clientOf(*record);
}

void tavrellogger_close() {
    RecordPointer* holder = slotHolder();
    if (holder == nullptr) {
        return;
    }
    bool finished;
    {
        LoggerThreadRecord& record = **holder;
        std::lock_guard lock(record.mutex);
        if (record.threadReferences > 0) {
            --record.threadReferences;
        }
        closeIfUnreferenced(record);
        finished = !isLive(record);
    }
    if (finished) {
        clearSlot();
    }
}

void tavrellogger_log(tavrel::log::Level level, std::string_view text) {
    tavrellogger_getclient()->log(level, text);
}

void tavrellogger_logv(tavrel::log::Level level, const char* format, va_list arguments) {
    std::array<char, 4096> text;
    std::vsnprintf(text.data(), text.size(), format, arguments);
    tavrellogger_log(level, text.data());
}

void tavrel_secure_log(const char* identity, const char* format, ...) {
    if (format == nullptr) {
        return;
    }
    std::array<char, kTavrelSecureLogBufferSize> text;
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    if (length < 0) {
        return; // the format could not be applied: there is no text to send
    }
    try {
        namespace keys = tavrel::log::keys;
        Record record;
        record.set(keys::UID, "0");
        record.set(keys::GID, "80");
        record.set(keys::Level, "Notice");
        record.set(keys::Facility, kTavrelSecureLogFacility);
        record.set(keys::Message, text.data());
        const Client client(identity != nullptr ? std::string(identity)
                                                : std::string(tavrel::log::programName()),
                            kTavrelSecureLogFacility, Options::StdErr);
        client.send(record);
    } catch (const std::bad_alloc&) {
        // Like a buffer that cannot be had, no memory drops the line; callers report their
        // own exceptions through this function and must not get another one from it.
    }
}

LoggerReference::LoggerReference(std::shared_ptr<LoggerThreadRecord> record)
    : record_(std::move(record)) {}

LoggerReference LoggerReference::open(const char* identity, const char* facility) {
    return LoggerReference(acquire(identity, facility, ReferenceKind::Handle));
}

LoggerReference& LoggerReference::operator=(LoggerReference&& other) noexcept {
    if (this != &other) {
        close();
        record_ = std::move(other.record_);
    }
    return *this;
}

LoggerReference::~LoggerReference() {
    close();
}

void LoggerReference::close() {
    const RecordPointer record = std::move(record_);
    if (!record) {
        return;
    }
    std::lock_guard lock(record->mutex);
    if (record->handleReferences > 0) {
        --record->handleReferences;
    }
    closeIfUnreferenced(*record);
}

std::shared_ptr<Client> LoggerReference::client() const {
    return record_ ? clientOf(*record_) : nullptr;
}
