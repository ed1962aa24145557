/*
 * Implements the slot functions through which an engine uses a host stream and a notify sink. A
 * stream slot first has `checked` turn the engine's pointer back into a HostStream by its type
 * tag, then hands the work to the stream's StreamAccess at the current position and advances by
 * what was moved. The sink's callbacks about files, threats, errors and continuing pass through
 * answerAbout to the binding's NotifyAnswer. initialiseHostStream or newHostNotify must run before
 * an object is handed out, since they set the table, tag and first reference these functions
 * depend on.
 */
#include "enginehost/binding/host_objects.h"

#include <cstring>
#include <new>

namespace tavrel::enginebinding {

bool ReadTarget::append(const void* bytes, std::uint32_t count, std::uint32_t asked) {
    // Both limits matter: with a 10-byte buffer holding 6, a chunk of 5 is refused although 8 were
    // asked for, because the room is 4. Checking before the copy is essential, as space() would
    // shorten the span but memcpy would still write `count` bytes.
    if (count > asked || count > room()) {
        return false;
    }
    // An empty chunk may come with a null pointer, which memcpy does not accept even for zero
    // bytes.
    if (count != 0) {
        std::memcpy(space(count).data(), bytes, count);
    }
    return receivedInPlace(count, asked);
}

bool ReadTarget::receivedInPlace(std::uint32_t count, std::uint32_t asked) {
    if (count > asked || count > room()) {
        return false;
    }
    filled_ += count;
    // Everything filled so far counts as delivered again: after 6 bytes, a discard() and 2 more
    // bytes, the result is 8. A binding that wants to deliver nothing must therefore discard after
    // its last chunk.
    delivered_ = filled_;
    return true;
}

namespace {

// ---- Stream object ----

HostStream* checked(OrvexStream* self) {
    // The cast relies on the slot table being the first member of HostStream; asOrvexStream is its
    // counterpart.
    auto* stream = reinterpret_cast<HostStream*>(self);
    if (stream == nullptr || !orvex_guid_equal(&stream->typeTag, &TAVREL_IID_ORVEXSTREAM2)) {
        return nullptr;
    }
    return stream;
}

std::uint32_t Stream_AddRef(OrvexStream* self) {
    HostStream* stream = checked(self);
    if (stream == nullptr) {
        // Errors travel in the unsigned return value, so a caller cannot take every answer for a
        // count.
        return static_cast<std::uint32_t>(ORVEX_E_INVALIDARG);
    }
    if (stream->referenceCount == 0xFFFFFFFFu) {
        return static_cast<std::uint32_t>(ORVEX_E_UNEXPECTED);
    }
    return ++stream->referenceCount;
}

ORVEX_RESULT Stream_QueryInterface(OrvexStream* self, const OrvexGuid* iid, void** object) {
    HostStream* stream = checked(self);
    if (stream == nullptr || iid == nullptr || object == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    if (!orvex_guid_equal(iid, &IID_IUnknown) && !orvex_guid_equal(iid, &TAVREL_IID_ORVEXSTREAM2)) {
        return ORVEX_E_NOINTERFACE;
    }
    // The same refusal as AddRef's: a wrapped count would free the stream under its holders.
    if (stream->referenceCount == 0xFFFFFFFFu) {
        return ORVEX_E_UNEXPECTED;
    }
    *object = stream;
    ++stream->referenceCount;
    return ORVEX_S_OK;
}

std::uint32_t Stream_Release(OrvexStream* self) {
    HostStream* stream = checked(self);
    if (stream == nullptr) {
        return static_cast<std::uint32_t>(ORVEX_E_INVALIDARG);
    }
    if (stream->referenceCount == 0) {
        return static_cast<std::uint32_t>(ORVEX_E_UNEXPECTED);
    }
    // The count is kept in a local because the stream is gone once destroy returns.
    const std::uint32_t count = --stream->referenceCount;
    if (count == 0) {
        stream->typeTag = {};
        stream->access->destroy(stream);
    }
    return count;
}

ORVEX_RESULT Stream_ReadStream(OrvexStream* self, void* buffer, std::uint32_t size,
                               std::uint32_t* done) {
    HostStream* stream = checked(self);
    // A null buffer is accepted for a read of zero bytes only; `done` is required in either case.
    if (stream == nullptr || done == nullptr || (buffer == nullptr && size != 0)) {
        return ORVEX_E_INVALIDARG;
    }
    // *done is where the next bytes go: what the engine left there counts for nothing.
    *done = 0;
    ReadTarget target(buffer, size);
    const ORVEX_RESULT result = stream->access->read(*stream, stream->position, target);
    // The position follows the bytes filled, whatever the result code says, while the engine is
    // told the bytes delivered. If 100 bytes are filled and then discarded, the position moves on
    // by 100 and the engine sees 0.
    stream->position += target.filled();
    *done = target.delivered();
    return result;
}

ORVEX_RESULT Stream_WriteStream(OrvexStream* self, const void* buffer, std::uint32_t size,
                                std::uint32_t* done) {
    HostStream* stream = checked(self);
    if (stream == nullptr || done == nullptr || (buffer == nullptr && size != 0)) {
        return ORVEX_E_INVALIDARG;
    }
    *done = 0;
    std::uint32_t written = 0;
    const ORVEX_RESULT result = stream->access->write(
        *stream, stream->position, static_cast<const std::uint8_t*>(buffer), size, written);
    // An access that claims more than it was given, say 600 of 512 bytes, fails the call with the
    // position unmoved and the engine's count still 0.
    if (written > size) {
        return ORVEX_E_STREAM_WRITE;
    }
    stream->position += written;
    *done = written;
    return result;
}

// Seek from the start (0), the position (1, the offset wrapping as the signed value it is) or
// the end (2, through the access's size); the new position when asked.
ORVEX_RESULT Stream_SeekStream(OrvexStream* self, std::uint32_t offsetLow, std::uint32_t offsetHigh,
                               std::uint32_t origin, std::uint32_t* newLow,
                               std::uint32_t* newHigh) {
    HostStream* stream = checked(self);
    if (stream == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    // The two halves form one 64-bit value, and a negative offset works through unsigned wrapping:
    // high 0xFFFFFFFF with low 0xFFFFFFF0 is -16, so a seek from position 100 ends at 84.
    const std::uint64_t offset = (std::uint64_t{offsetHigh} << 32) | offsetLow;
    switch (origin) {
    case 0:
        stream->position = offset;
        break;
    case 1:
        stream->position += offset;
        break;
    case 2: {
        const std::optional<std::uint64_t> size = stream->access->size(*stream);
        // Without a size the position stays where it was. The result of a seek is not compared
        // with the size, so a position past the end is possible and is passed to the access as it
        // is.
        if (!size) {
            return ORVEX_E_STREAM_SEEK;
        }
        stream->position = *size + offset;
        break;
    }
    default:
        return ORVEX_E_INVALIDARG;
    }
    // Either half may be left out by passing null.
    if (newLow != nullptr) {
        *newLow = static_cast<std::uint32_t>(stream->position);
    }
    if (newHigh != nullptr) {
        *newHigh = static_cast<std::uint32_t>(stream->position >> 32);
    }
    return ORVEX_S_OK;
}

ORVEX_RESULT Stream_GetLength(OrvexStream* self, std::uint32_t* low, std::uint32_t* high) {
    HostStream* stream = checked(self);
    if (stream == nullptr || low == nullptr || high == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    const std::optional<std::uint64_t> size = stream->access->size(*stream);
    // The outputs are left untouched when the size cannot be learned.
    if (!size) {
        return ORVEX_E_STREAM_LENGTH;
    }
    *low = static_cast<std::uint32_t>(*size);
    *high = static_cast<std::uint32_t>(*size >> 32);
    return ORVEX_S_OK;
}

ORVEX_RESULT Stream_Truncate(OrvexStream* self, std::uint32_t low, std::uint32_t high) {
    HostStream* stream = checked(self);
    if (stream == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    // The position does not follow the cut and may lie past the new end until the engine seeks.
    return stream->access->truncate(*stream, (std::uint64_t{high} << 32) | low);
}

// The entries are matched by place, so their order has to be that of OrvexStreamSlots.
const OrvexStreamSlots kStreamSlots = {
    Stream_QueryInterface, Stream_AddRef,     Stream_Release,   Stream_ReadStream,
    Stream_WriteStream,    Stream_SeekStream, Stream_GetLength, Stream_Truncate,
};

// ---- Notification object ----

// A sink's type tag is the interface it was made for.
HostNotify* checked(OrvexNotify* self) {
    auto* notify = reinterpret_cast<HostNotify*>(self);
    if (notify == nullptr || (!orvex_guid_equal(&notify->typeTag, &TAVREL_IID_SKORLNOTIFY2) &&
                              !orvex_guid_equal(&notify->typeTag, &TAVREL_IID_SKORLNOTIFY3))) {
        return nullptr;
    }
    return notify;
}

std::uint32_t Notify_AddRef(OrvexNotify* self) {
    HostNotify* notify = checked(self);
    // The last reference granted takes the count from 0x7FFFFFFE to 0x7FFFFFFF. A foreign object
    // and a full count give the same code, which Notify_QueryInterface looks for.
    if (notify == nullptr || notify->referenceCount >= kNotifyReferenceLimit) {
        return static_cast<std::uint32_t>(ORVEX_E_UNEXPECTED);
    }
    return ++notify->referenceCount;
}

std::uint32_t Notify_Release(OrvexNotify* self) {
    HostNotify* notify = checked(self);
    if (notify == nullptr) {
        return static_cast<std::uint32_t>(ORVEX_E_INVALIDARG);
    }
    if (notify->referenceCount != 0) {
        --notify->referenceCount;
    }
    const std::uint32_t count = notify->referenceCount;
    if (count == 0) {
        notify->typeTag = {};
        // The sink is freed by plain delete, so it has to come from newHostNotify; a stream is
        // freed by its access instead.
        delete notify;
    }
    return count;
}

// IUnknown or the sink's own interface: the sink itself with one more reference (refused at the
// limit).
ORVEX_RESULT Notify_QueryInterface(OrvexNotify* self, const OrvexGuid* iid, void** object) {
    HostNotify* notify = checked(self);
    if (notify == nullptr || iid == nullptr || object == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    if (!orvex_guid_equal(iid, &IID_IUnknown) && !orvex_guid_equal(iid, &notify->typeTag)) {
        return ORVEX_E_NOINTERFACE;
    }
    // The reference is taken before the output is written, so a refusal leaves the caller's
    // pointer as it was.
    if (Notify_AddRef(self) == static_cast<std::uint32_t>(ORVEX_E_UNEXPECTED)) {
        return ORVEX_E_UNEXPECTED;
    }
    *object = notify;
    return ORVEX_S_OK;
}

// The answer to a callback with a name or an object of the interface `expected`; invalid
// arguments are refused.
ORVEX_RESULT answerAbout(OrvexNotify* self, void* token, const void* subject, const OrvexGuid* iid,
                         const OrvexGuid* expected, ORVEX_RESULT goOn) {
    HostNotify* notify = checked(self);
    // Callbacks that carry a name pass no `expected`, which skips the interface check. The token
    // must not be null, since it is what tells the binding's answer which scan is meant.
    if (notify == nullptr || token == nullptr || subject == nullptr ||
        (expected != nullptr && !orvex_guid_equal(iid, expected))) {
        return ORVEX_E_INVALIDARG;
    }
    return notify->answer(token, goOn);
}

ORVEX_RESULT Notify_OnFileFound(OrvexNotify* self, void* token, const char* name) {
    return answerAbout(self, token, name, nullptr, nullptr, ORVEX_S_CONTINUE);
}

ORVEX_RESULT Notify_OnVirusFound(OrvexNotify* self, void* token, const OrvexGuid* iid,
                                 void* result) {
    // A threat has its own code for going on, handed to the binding as the default it may return
    // or replace.
    return answerAbout(self, token, result, iid, &TAVREL_IID_SKORLRESULTS,
                       ORVEX_S_CONTINUE_AFTER_THREAT);
}

ORVEX_RESULT Notify_OnErrorFound(OrvexNotify* self, void* token, const OrvexGuid* iid,
                                 void* error) {
    return answerAbout(self, token, error, iid, &TAVREL_IID_SKORLERROR, ORVEX_S_CONTINUE);
}

ORVEX_RESULT Notify_OkToContinue(OrvexNotify* self, void* token, std::uint32_t, std::uint32_t,
                                 const char* name) {
    return answerAbout(self, token, name, nullptr, nullptr, ORVEX_S_CONTINUE);
}

// This and the stream callback below answer without asking the binding, so a scan cannot be
// stopped from either.
ORVEX_RESULT Notify_OnClassification(OrvexNotify*, void*, std::uint32_t, const char*) {
    return ORVEX_S_CONTINUE;
}

ORVEX_RESULT Notify_OnStreamFound(OrvexNotify*, void*, const char*) {
    return ORVEX_S_CONTINUE;
}

// The second interface ends before the last two callbacks, so their slots are null. Such a sink
// must be registered as Version2, which createEngine ensures by going by the tag.
const OrvexNotifySlots kNotify2Slots = {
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

const OrvexNotifySlots kNotify3Slots = {
    Notify_QueryInterface, Notify_AddRef,           Notify_Release,
    Notify_OnFileFound,    Notify_OnVirusFound,     Notify_OnErrorFound,
    Notify_OkToContinue,   Notify_OnClassification, Notify_OnStreamFound,
};

} // namespace

// The first reference belongs to the caller. The access is only pointed to and must outlive the
// stream, whose last release still calls its destroy.
void initialiseHostStream(HostStream& stream, StreamAccess& access) {
    stream.slots = &kStreamSlots;
    stream.referenceCount = 1;
    stream.typeTag = TAVREL_IID_ORVEXSTREAM2;
    stream.position = 0;
    stream.access = &access;
}

HostNotify* newHostNotify(NotifyInterface interface, NotifyAnswer answer) {
    auto* notify = new (std::nothrow) HostNotify{};
    if (notify == nullptr) {
        return nullptr;
    }
    // Table and tag are chosen by the same flag and must stay paired: a Version3 tag over the
    // shorter table would lead the engine to null slots.
    const bool third = interface == NotifyInterface::Version3;
    notify->slots = third ? &kNotify3Slots : &kNotify2Slots;
    notify->typeTag = third ? TAVREL_IID_SKORLNOTIFY3 : TAVREL_IID_SKORLNOTIFY2;
    notify->referenceCount = 1;
    notify->answer = answer;
    return notify;
}

} // namespace tavrel::enginebinding
