#include "onaccess/orvex/orvex_stream.h"

#include "enginehost/host_object_slots.h"
#include "onaccess/vg_exit.h"
#include "onaccess/vg_log.h"
#include "onaccess/vg_worker_context.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/socket.h>

namespace tavrel::onaccess {
namespace {

using kvq::kext_file_request_header;
using kvq::kext_reply_header;
using kvq::KVQ_MESSAGE_HEADER_SIZE;

constexpr std::uint32_t kStreamCapacity = 8001;
constexpr std::size_t kReplySizeOfGetSize = KVQ_MESSAGE_HEADER_SIZE + 8;

CIOrvexStream2* checked(OrvexStream* self) {
    auto* stream = reinterpret_cast<CIOrvexStream2*>(self);
    if (stream == nullptr || !orvex_guid_equal(&stream->typeTag, &TAVREL_IID_ORVEXSTREAM2)) {
        return nullptr;
    }
    return stream;
}

std::uint8_t provisionalResult(const CIOrvexStream2& stream) {
    return stream.threatFound != 0 ? kvq::KVQ_RESULT_DENY : kvq::KVQ_RESULT_ALLOW;
}

// Builds a request header in the buffer; the data (at least one byte) follows it.
void buildRequest(CIOrvexStream2& stream, std::uint32_t code, std::uint64_t offset,
                  std::uint32_t length) {
    kext_file_request_header header{};
    header.offset = offset;
    header.request = code;
    header.length = length;
    std::memcpy(stream.buffer, &header, sizeof header);
}

bool sendRequest(CIOrvexStream2& stream, std::size_t dataBytes) {
    const std::size_t size = KVQ_MESSAGE_HEADER_SIZE + std::max<std::size_t>(dataBytes, 1);
    const ssize_t sent = ::send(stream.socket, stream.buffer, size, MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(size);
}

// One reply, received whole into the buffer (at most `capacity` bytes; a longer message is cut
// and counted at its true size). The header when it answers `code` with no error, else nothing.
std::optional<kext_reply_header> receiveReply(CIOrvexStream2& stream, std::uint32_t code,
                                              std::size_t capacity, std::size_t& received) {
    const ssize_t got = ::recv(stream.socket, stream.buffer, capacity, MSG_TRUNC);
    if (got < static_cast<ssize_t>(kvq::KVQ_MESSAGE_MIN_SIZE)) {
        return std::nullopt;
    }
    received = std::min(static_cast<std::size_t>(got), capacity);
    kext_reply_header header;
    std::memcpy(&header, stream.buffer, sizeof header);
    if (header.error != 0 || header.request != code) {
        return std::nullopt;
    }
    return header;
}

std::optional<std::uint64_t> remoteSize(CIOrvexStream2& stream) {
    buildRequest(stream, kvq::KVQ_KCTL_REQ_GETSIZE, 0, 1);
    stream.buffer[KVQ_MESSAGE_HEADER_SIZE] = provisionalResult(stream);
    if (!sendRequest(stream, 1)) {
        return std::nullopt;
    }
    std::size_t received = 0;
    const auto header =
        receiveReply(stream, kvq::KVQ_KCTL_REQ_GETSIZE, kReplySizeOfGetSize, received);
    if (!header || received != kReplySizeOfGetSize) {
        return std::nullopt;
    }
    std::uint64_t size;
    std::memcpy(&size, stream.buffer + KVQ_MESSAGE_HEADER_SIZE, sizeof size);
    return size;
}

ORVEX_RESULT Stream_QueryInterface(OrvexStream* self, const OrvexGuid* iid, void** object) {
    return engineplatform::streamQueryInterface(checked(self), iid, TAVREL_IID_ORVEXSTREAM2,
                                                object);
}

std::uint32_t Stream_AddRef(OrvexStream* self) {
    return engineplatform::streamAddRef(checked(self));
}

std::uint32_t Stream_Release(OrvexStream* self) {
    return engineplatform::streamRelease(checked(self));
}

ORVEX_RESULT Stream_ReadStream(OrvexStream* self, void* buffer, std::uint32_t size,
                               std::uint32_t* done) {
    CIOrvexStream2* stream = checked(self);
    if (stream == nullptr || done == nullptr || (buffer == nullptr && size != 0)) {
        return ORVEX_E_INVALIDARG;
    }
    // *done is where the next bytes go: what the engine left there counts for nothing.
    *done = 0;
    // Up to kReadsInFlight chunks are asked for ahead and answered in order; each answer taken
    // makes room for the next request at once, so the extension's thread finds work waiting
    // whenever it finishes one and serves a whole call on a few wake-ups. Every request sent is
    // answered, so every answer is received, also those after a short or failed one (their
    // bytes are dropped): the next request on the connection must meet its own answer.
    std::uint32_t left = size; // bytes not asked for yet
    std::uint64_t offset = stream->position;
    bool ended = false;
    bool failed = false;
    std::array<std::uint32_t, kReadsInFlight> chunks{}; // asked for, oldest at `oldest`
    std::size_t oldest = 0;
    std::size_t inFlight = 0;
    for (;;) {
        while (!ended && left > 0 && inFlight < chunks.size()) {
            const std::uint32_t chunk = std::min(left, kStreamChunkSize);
            buildRequest(*stream, kvq::KVQ_KCTL_REQ_READ, offset, chunk);
            stream->buffer[KVQ_MESSAGE_HEADER_SIZE] = provisionalResult(*stream);
            if (!sendRequest(*stream, 1)) {
                return ORVEX_E_STREAM_READ; // the connection is gone: nothing more will answer
            }
            chunks[(oldest + inFlight++) % chunks.size()] = chunk;
            offset += chunk;
            left -= chunk;
        }
        if (inFlight == 0) {
            break;
        }
        const std::uint32_t chunk = chunks[oldest];
        oldest = (oldest + 1) % chunks.size();
        --inFlight;
        std::size_t received = 0;
        const auto reply =
            receiveReply(*stream, kvq::KVQ_KCTL_REQ_READ,
                         KVQ_MESSAGE_HEADER_SIZE + std::max<std::uint32_t>(chunk, 1), received);
        if (ended) {
            continue;
        }
        // The count must fit both what was asked and what came.
        if (!reply || reply->count > chunk || reply->count > received - KVQ_MESSAGE_HEADER_SIZE ||
            reply->count > size - *done) {
            failed = ended = true;
            continue;
        }
        std::memcpy(static_cast<std::uint8_t*>(buffer) + *done,
                    stream->buffer + KVQ_MESSAGE_HEADER_SIZE, reply->count);
        *done += reply->count;
        stream->position += reply->count;
        ended = reply->count < chunk;
    }
    return failed ? ORVEX_E_STREAM_READ : ORVEX_S_OK;
}

ORVEX_RESULT Stream_WriteStream(OrvexStream* self, const void* buffer, std::uint32_t size,
                                std::uint32_t* done) {
    CIOrvexStream2* stream = checked(self);
    if (stream == nullptr || done == nullptr || (buffer == nullptr && size != 0)) {
        return ORVEX_E_INVALIDARG;
    }
    // *done is where the next bytes come from: what the engine left there counts for nothing.
    *done = 0;
    std::uint32_t left = size;
    for (;;) {
        const std::uint32_t chunk = std::min(left, kStreamChunkSize);
        buildRequest(*stream, kvq::KVQ_KCTL_REQ_WRITE, stream->position, chunk);
        stream->buffer[KVQ_MESSAGE_HEADER_SIZE] = 0;
        if (chunk != 0) {
            std::memcpy(stream->buffer + KVQ_MESSAGE_HEADER_SIZE,
                        static_cast<const std::uint8_t*>(buffer) + *done, chunk);
        }
        if (!sendRequest(*stream, chunk)) {
            return ORVEX_E_STREAM_WRITE;
        }
        std::size_t received = 0;
        const auto reply =
            receiveReply(*stream, kvq::KVQ_KCTL_REQ_WRITE, kvq::KVQ_MESSAGE_AREA_SIZE, received);
        if (!reply || received != kvq::KVQ_MESSAGE_MIN_SIZE || reply->count > chunk) {
            return ORVEX_E_STREAM_WRITE;
        }
        *done += reply->count;
        stream->position += reply->count;
        if (left <= kStreamChunkSize || reply->count < chunk) {
            return ORVEX_S_OK;
        }
        left -= chunk;
    }
}

ORVEX_RESULT Stream_SeekStream(OrvexStream* self, std::uint32_t offsetLow, std::uint32_t offsetHigh,
                               std::uint32_t origin, std::uint32_t* newLow,
                               std::uint32_t* newHigh) {
    return engineplatform::streamSeek(checked(self), offsetLow, offsetHigh, origin, newLow, newHigh,
                                      [](CIOrvexStream2& stream) { return remoteSize(stream); });
}

ORVEX_RESULT Stream_GetLength(OrvexStream* self, std::uint32_t* low, std::uint32_t* high) {
    return engineplatform::streamGetLength(
        checked(self), low, high, [](CIOrvexStream2& stream) { return remoteSize(stream); });
}

ORVEX_RESULT Stream_Truncate(OrvexStream* self, std::uint32_t low, std::uint32_t high) {
    CIOrvexStream2* stream = checked(self);
    if (stream == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    buildRequest(*stream, kvq::KVQ_KCTL_REQ_SETSIZE, (std::uint64_t{high} << 32) | low, 1);
    stream->buffer[KVQ_MESSAGE_HEADER_SIZE] = provisionalResult(*stream);
    if (!sendRequest(*stream, 1)) {
        return ORVEX_E_STREAM_TRUNCATE;
    }
    std::size_t received = 0;
    const auto reply =
        receiveReply(*stream, kvq::KVQ_KCTL_REQ_SETSIZE, kvq::KVQ_MESSAGE_AREA_SIZE, received);
    if (!reply || received != kvq::KVQ_MESSAGE_MIN_SIZE) {
        return ORVEX_E_STREAM_TRUNCATE;
    }
    return ORVEX_S_OK;
}

const OrvexStreamSlots kStreamSlots = {
    Stream_QueryInterface, Stream_AddRef,     Stream_Release,   Stream_ReadStream,
    Stream_WriteStream,    Stream_SeekStream, Stream_GetLength, Stream_Truncate,
};

// ---- Notification object ----

CIOrvexNotify* checked(OrvexNotify* self) {
    auto* notify = reinterpret_cast<CIOrvexNotify*>(self);
    if (notify == nullptr || !orvex_guid_equal(&notify->typeTag, &TAVREL_IID_SKORLNOTIFY2)) {
        return nullptr;
    }
    return notify;
}

// Stop once the pool says the worker is stopping, and note that the scan was cut.
ORVEX_RESULT answer(void* token, ORVEX_RESULT goOn) {
    auto* worker = static_cast<vg_worker_context*>(token);
    if (const int error = pthread_mutex_lock(&worker->stateMutex); error != 0) {
        vg_log_debug("CIOrvexNotify_OnVirusFound: pthread_mutex_lock failed: %s",
                     std::strerror(error));
        vg_exit(error, "CIOrvexNotify_OnVirusFound pthread_mutex_lock");
    }
    const bool stopping = worker->stopping;
    if (stopping) {
        worker->aborted = true;
    }
    if (const int error = pthread_mutex_unlock(&worker->stateMutex); error != 0) {
        vg_log_debug("vg_worker_thread: pthread_mutex_unlock failed: %s", std::strerror(error));
        vg_exit(error, "vg_worker_thread pthread_mutex_unlock");
    }
    return stopping ? ORVEX_S_STOP : goOn;
}

std::uint32_t Notify_AddRef(OrvexNotify* self) {
    return engineplatform::notifyAddRef(checked(self));
}

std::uint32_t Notify_Release(OrvexNotify* self) {
    return engineplatform::notifyRelease(checked(self));
}

ORVEX_RESULT Notify_QueryInterface(OrvexNotify* self, const OrvexGuid* iid, void** object) {
    return engineplatform::notifyQueryInterface(checked(self), iid, TAVREL_IID_SKORLNOTIFY2,
                                                object);
}

ORVEX_RESULT Notify_OnFileFound(OrvexNotify* self, void* token, const char* name) {
    if (checked(self) == nullptr || token == nullptr || name == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    return answer(token, ORVEX_S_CONTINUE);
}

ORVEX_RESULT Notify_OnVirusFound(OrvexNotify* self, void* token, const OrvexGuid* iid,
                                 void* result) {
    if (checked(self) == nullptr || token == nullptr || result == nullptr ||
        !orvex_guid_equal(iid, &TAVREL_IID_SKORLRESULTS)) {
        return ORVEX_E_INVALIDARG;
    }
    return answer(token, ORVEX_S_CONTINUE_AFTER_THREAT);
}

ORVEX_RESULT Notify_OnErrorFound(OrvexNotify* self, void* token, const OrvexGuid* iid,
                                 void* error) {
    if (checked(self) == nullptr || token == nullptr || error == nullptr ||
        !orvex_guid_equal(iid, &TAVREL_IID_SKORLERROR)) {
        return ORVEX_E_INVALIDARG;
    }
    return answer(token, ORVEX_S_CONTINUE);
}

ORVEX_RESULT Notify_OkToContinue(OrvexNotify* self, void* token, std::uint32_t, std::uint32_t,
                                 const char* name) {
    if (checked(self) == nullptr || token == nullptr || name == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    return answer(token, ORVEX_S_CONTINUE);
}

const OrvexNotifySlots kNotifySlots = {
    Notify_QueryInterface,
    Notify_AddRef,
    Notify_Release,
    Notify_OnFileFound,
    Notify_OnVirusFound,
    Notify_OnErrorFound,
    Notify_OkToContinue,
    nullptr,
    nullptr,
};

} // namespace

CIOrvexStream2* new_CIOrvexStream() {
    auto* stream = new (std::nothrow) CIOrvexStream2{};
    if (stream == nullptr) {
        vg_log_debug("new_CIOrvexStream: malloc: %s", std::strerror(ENOMEM));
        vg_exit(ENOMEM, "new_CIOrvexStream malloc");
    }
    stream->slots = &kStreamSlots;
    stream->referenceCount = 1;
    stream->typeTag = TAVREL_IID_ORVEXSTREAM2;
    stream->socket = -1;
    stream->threatFound = 0;
    stream->position = 0;
    stream->capacity = kStreamCapacity;
    return stream;
}

CIOrvexNotify* new_CIOrvexNotify() {
    auto* notify = new (std::nothrow) CIOrvexNotify{};
    if (notify == nullptr) {
        vg_log_debug("new_CIOrvexNotify: malloc: %s", std::strerror(ENOMEM));
        vg_exit(ENOMEM, "new_CIOrvexNotify malloc");
    }
    notify->slots = &kNotifySlots;
    notify->typeTag = TAVREL_IID_SKORLNOTIFY2;
    notify->referenceCount = 1;
    return notify;
}

} // namespace tavrel::onaccess
