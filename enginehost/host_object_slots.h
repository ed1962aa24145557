// The slots the host objects of both engine bindings (on-access and the engine scanning service)
// share: reference counting of their streams and notify sinks, and a stream's seek and length
// over the binding's own way of learning the file's size. Reference counts keep rules that
// differ between the two kinds as the engine's interfaces define them: a stream refuses a count
// that would wrap and a release below zero; a notify sink refuses new references from 0x7FFFFFFF
// on and never counts below zero. Each binding's slot functions find their object (null when the
// engine's pointer is not one of theirs) and pass it here.
//
// `Object` has a `std::uint32_t referenceCount` and an `OrvexGuid typeTag`, cleared before the
// object is deleted so that a stale pointer is no longer taken for one of ours.
//
// Not for: the objects' reads, writes and notifications, which differ per binding.
// Threads: an object is used by the one scan that holds it.
#pragma once

#include "outside/orvex/orvex_abi.h"

#include <cstdint>
#include <optional>

namespace tavrel::engineplatform {

inline constexpr std::uint32_t kNotifyReferenceLimit = 0x7FFFFFFFu;

template <typename Object> std::uint32_t streamAddRef(Object* stream) {
    if (stream == nullptr) {
        return static_cast<std::uint32_t>(ORVEX_E_INVALIDARG);
    }
    if (stream->referenceCount == 0xFFFFFFFFu) {
        return static_cast<std::uint32_t>(ORVEX_E_UNEXPECTED);
    }
    return ++stream->referenceCount;
}

template <typename Object> std::uint32_t streamRelease(Object* stream) {
    if (stream == nullptr) {
        return static_cast<std::uint32_t>(ORVEX_E_INVALIDARG);
    }
    if (stream->referenceCount == 0) {
        return static_cast<std::uint32_t>(ORVEX_E_UNEXPECTED);
    }
    const std::uint32_t count = --stream->referenceCount;
    if (count == 0) {
        stream->typeTag = {};
        delete stream;
    }
    return count;
}

// IUnknown or `own`: the stream itself with one more reference.
template <typename Object>
ORVEX_RESULT streamQueryInterface(Object* stream, const OrvexGuid* iid, const OrvexGuid& own,
                                  void** object) {
    if (stream == nullptr || iid == nullptr || object == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    if (!orvex_guid_equal(iid, &IID_IUnknown) && !orvex_guid_equal(iid, &own)) {
        return ORVEX_E_NOINTERFACE;
    }
    *object = stream;
    ++stream->referenceCount;
    return ORVEX_S_OK;
}

template <typename Object> std::uint32_t notifyAddRef(Object* notify) {
    if (notify == nullptr || notify->referenceCount >= kNotifyReferenceLimit) {
        return static_cast<std::uint32_t>(ORVEX_E_UNEXPECTED);
    }
    return ++notify->referenceCount;
}

template <typename Object> std::uint32_t notifyRelease(Object* notify) {
    if (notify == nullptr) {
        return static_cast<std::uint32_t>(ORVEX_E_INVALIDARG);
    }
    if (notify->referenceCount != 0) {
        --notify->referenceCount;
    }
    const std::uint32_t count = notify->referenceCount;
    if (count == 0) {
        notify->typeTag = {};
        delete notify;
    }
    return count;
}

// IUnknown or `own`: the sink itself with one more reference (refused at the limit).
template <typename Object>
ORVEX_RESULT notifyQueryInterface(Object* notify, const OrvexGuid* iid, const OrvexGuid& own,
                                  void** object) {
    if (notify == nullptr || iid == nullptr || object == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    if (!orvex_guid_equal(iid, &IID_IUnknown) && !orvex_guid_equal(iid, &own)) {
        return ORVEX_E_NOINTERFACE;
    }
    if (notifyAddRef(notify) == static_cast<std::uint32_t>(ORVEX_E_UNEXPECTED)) {
        return ORVEX_E_UNEXPECTED;
    }
    *object = notify;
    return ORVEX_S_OK;
}

// Seek from the start (0), the position (1, the offset wrapping as the signed value it is) or the
// end (2, through `sizeOf(stream)`, an optional size); the new position when asked.
template <typename Object, typename SizeOf>
ORVEX_RESULT streamSeek(Object* stream, std::uint32_t offsetLow, std::uint32_t offsetHigh,
                        std::uint32_t origin, std::uint32_t* newLow, std::uint32_t* newHigh,
                        SizeOf sizeOf) {
    if (stream == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    const std::uint64_t offset = (std::uint64_t{offsetHigh} << 32) | offsetLow;
    switch (origin) {
    case 0:
        stream->position = offset;
        break;
    case 1:
        stream->position += offset;
        break;
    case 2: {
        const std::optional<std::uint64_t> size = sizeOf(*stream);
        if (!size) {
            return ORVEX_E_STREAM_SEEK;
        }
        stream->position = *size + offset;
        break;
    }
    default:
        return ORVEX_E_INVALIDARG;
    }
    if (newLow != nullptr) {
        *newLow = static_cast<std::uint32_t>(stream->position);
    }
    if (newHigh != nullptr) {
        *newHigh = static_cast<std::uint32_t>(stream->position >> 32);
    }
    return ORVEX_S_OK;
}

template <typename Object, typename SizeOf>
ORVEX_RESULT streamGetLength(Object* stream, std::uint32_t* low, std::uint32_t* high,
                             SizeOf sizeOf) {
    if (stream == nullptr || low == nullptr || high == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    const std::optional<std::uint64_t> size = sizeOf(*stream);
    if (!size) {
        return ORVEX_E_STREAM_LENGTH;
    }
    *low = static_cast<std::uint32_t>(*size);
    *high = static_cast<std::uint32_t>(*size >> 32);
    return ORVEX_S_OK;
}

} // namespace tavrel::engineplatform
