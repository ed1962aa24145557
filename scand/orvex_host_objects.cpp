#include "scand/orvex_host_objects.h"

#include "clients/scand/scan_protocol.h"
#include "enginehost/host_object_slots.h"
#include "platform/ipc/exception.h"
#include "scand/scand_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

namespace tavrel::scand {
namespace {

CIOrvexStream2* checked(OrvexStream* self) {
    auto* stream = reinterpret_cast<CIOrvexStream2*>(self);
    if (stream == nullptr || !orvex_guid_equal(&stream->typeTag, &TAVREL_IID_ORVEXSTREAM2)) {
        return nullptr;
    }
    return stream;
}

// One sendRequest: exchange; the answered block, or nullopt for NO, an exception, or an answer
// that is not a whole block.
std::optional<ZTKStreamBlock> exchange(CIOrvexStream2& stream, const ZTKStreamBlock& block) {
    if (stream.requester == nullptr) {
        return std::nullopt;
    }
    try {
        const ipc::Argument answer =
            stream.requester->call(kSendRequestSelector, {pl::Value(encodeStreamBlock(block))});
        const pl::Data* data = answer.value().ifData();
        if (data == nullptr) {
            return std::nullopt;
        }
        return decodeStreamBlock(*data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ZTKStreamBlock request(const CIOrvexStream2& stream, std::uint32_t code) {
    ZTKStreamBlock block{};
    block.request = code;
    block.streamId = stream.streamId;
    return block;
}

std::optional<std::uint64_t> fileLength(CIOrvexStream2& stream) {
    const auto answer = exchange(stream, request(stream, kStreamRequestFileLength));
    if (!answer) {
        return std::nullopt;
    }
    return answer->fileLength;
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
    std::uint32_t left = size;
    for (;;) {
        const std::uint32_t chunk = std::min(left, kStreamBlockDataSize);
        ZTKStreamBlock block = request(*stream, kStreamRequestRead);
        block.offset = stream->position;
        block.length = chunk;
        const auto answer = exchange(*stream, block);
        if (!answer) {
            return ORVEX_E_STREAM_READ;
        }
        if (answer->error != 0) {
            *done = 0;
            return ORVEX_E_STREAM_READ;
        }
        // The requester's count is taken only when it fits what was asked (and so the buffer).
        if (answer->length > chunk || answer->length > size - *done) {
            scand_log(log::Level::Error,
                      "Orvex read callback: requester delivered %u bytes for %u asked",
                      answer->length, chunk);
            return ORVEX_E_STREAM_READ;
        }
        std::memcpy(static_cast<std::uint8_t*>(buffer) + *done, answer->data, answer->length);
        *done += answer->length;
        stream->position += answer->length;
        if (left <= kStreamBlockDataSize || answer->length < chunk) {
            return ORVEX_S_OK;
        }
        left -= chunk;
    }
}

ORVEX_RESULT Stream_WriteStream(OrvexStream* self, const void*, std::uint32_t, std::uint32_t*) {
    return checked(self) == nullptr ? ORVEX_E_INVALIDARG : ORVEX_S_OK;
}

ORVEX_RESULT Stream_Truncate(OrvexStream* self, std::uint32_t, std::uint32_t) {
    return checked(self) == nullptr ? ORVEX_E_INVALIDARG : ORVEX_S_OK;
}

ORVEX_RESULT Stream_SeekStream(OrvexStream* self, std::uint32_t offsetLow, std::uint32_t offsetHigh,
                               std::uint32_t origin, std::uint32_t* newLow,
                               std::uint32_t* newHigh) {
    return engineplatform::streamSeek(checked(self), offsetLow, offsetHigh, origin, newLow, newHigh,
                                      [](CIOrvexStream2& stream) { return fileLength(stream); });
}

ORVEX_RESULT Stream_GetLength(OrvexStream* self, std::uint32_t* low, std::uint32_t* high) {
    return engineplatform::streamGetLength(
        checked(self), low, high, [](CIOrvexStream2& stream) { return fileLength(stream); });
}

const OrvexStreamSlots kStreamSlots = {
    Stream_QueryInterface, Stream_AddRef,     Stream_Release,   Stream_ReadStream,
    Stream_WriteStream,    Stream_SeekStream, Stream_GetLength, Stream_Truncate,
};

// ---- Notification object ----

CIOrvexNotify* checked(OrvexNotify* self) {
    auto* notify = reinterpret_cast<CIOrvexNotify*>(self);
    if (notify == nullptr || !orvex_guid_equal(&notify->typeTag, &TAVREL_IID_SKORLNOTIFY3)) {
        return nullptr;
    }
    return notify;
}

std::uint32_t Notify_AddRef(OrvexNotify* self) {
    return engineplatform::notifyAddRef(checked(self));
}

std::uint32_t Notify_Release(OrvexNotify* self) {
    return engineplatform::notifyRelease(checked(self));
}

ORVEX_RESULT Notify_QueryInterface(OrvexNotify* self, const OrvexGuid* iid, void** object) {
    return engineplatform::notifyQueryInterface(checked(self), iid, TAVREL_IID_SKORLNOTIFY3,
                                                object);
}

ORVEX_RESULT Notify_OnFileFound(OrvexNotify* self, void* token, const char* name) {
    if (checked(self) == nullptr || token == nullptr || name == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    return ORVEX_S_CONTINUE;
}

ORVEX_RESULT Notify_OnVirusFound(OrvexNotify* self, void* token, const OrvexGuid* iid,
                                 void* result) {
    if (checked(self) == nullptr || token == nullptr || result == nullptr || iid == nullptr ||
        !orvex_guid_equal(iid, &TAVREL_IID_SKORLRESULTS)) {
        return ORVEX_E_INVALIDARG;
    }
    return ORVEX_S_CONTINUE_AFTER_THREAT;
}

ORVEX_RESULT Notify_OnErrorFound(OrvexNotify* self, void* token, const OrvexGuid* iid,
                                 void* error) {
    if (checked(self) == nullptr || token == nullptr || error == nullptr || iid == nullptr ||
        !orvex_guid_equal(iid, &TAVREL_IID_SKORLERROR)) {
        return ORVEX_E_INVALIDARG;
    }
    return ORVEX_S_CONTINUE;
}

ORVEX_RESULT Notify_OkToContinue(OrvexNotify* self, void* token, std::uint32_t, std::uint32_t,
                                 const char* name) {
    if (checked(self) == nullptr || token == nullptr || name == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    return ORVEX_S_CONTINUE;
}

ORVEX_RESULT Notify_OnClassification(OrvexNotify*, void*, std::uint32_t, const char*) {
    return ORVEX_S_CONTINUE;
}

ORVEX_RESULT Notify_OnStreamFound(OrvexNotify*, void*, const char*) {
    return ORVEX_S_CONTINUE;
}

const OrvexNotifySlots kNotifySlots = {
    Notify_QueryInterface, Notify_AddRef,           Notify_Release,
    Notify_OnFileFound,    Notify_OnVirusFound,     Notify_OnErrorFound,
    Notify_OkToContinue,   Notify_OnClassification, Notify_OnStreamFound,
};

} // namespace

CIOrvexStream2* new_CIOrvexStream() {
    auto* stream = new (std::nothrow) CIOrvexStream2{};
    if (stream == nullptr) {
        scand_log(log::Level::Error, "couldt not allocate Orvex stream buffer");
        return nullptr;
    }
    stream->slots = &kStreamSlots;
    stream->referenceCount = 1;
    stream->typeTag = TAVREL_IID_ORVEXSTREAM2;
    return stream;
}

CIOrvexNotify* new_CIOrvexNotify() {
    auto* notify = new (std::nothrow) CIOrvexNotify{};
    if (notify == nullptr) {
        // Not std::exit: this runs on a worker thread while the others scan. The worker's set-up
        // fails instead, and the daemon ends through its own path (a failed start).
        scand_log(log::Level::Error, "new_CIOrvexNotify: could not allocate");
        return nullptr;
    }
    notify->slots = &kNotifySlots;
    notify->typeTag = TAVREL_IID_SKORLNOTIFY3;
    notify->referenceCount = 1;
    return notify;
}

} // namespace tavrel::scand
