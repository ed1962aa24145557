// Reference counting of the host objects an engine binding hands the engine: its streams and its
// notify sinks. The on-access binding and the engine scanning service keep the same rules, which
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

} // namespace tavrel::engineplatform
