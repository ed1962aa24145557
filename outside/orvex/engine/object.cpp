/*
 * Gives out interface pointers with a reference of their own and copies texts into buffers the
 * caller owns.
 */
#include "outside/orvex/engine/object.h"

#include <cstring>

namespace orvex {

ORVEX_RESULT handOut(Object& object, const OrvexGuid* iid, void** out) {
    if (iid == nullptr || out == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    *out = nullptr;
    void* pointer = object.interfaceFor(*iid);
    if (pointer == nullptr) {
        return ORVEX_E_NOINTERFACE;
    }
    // The count rises before the pointer leaves, so a caller's local Ref can release its reference
    // without destroying the object.
    object.addRef();
    *out = pointer;
    return ORVEX_S_OK;
}

ORVEX_RESULT copyText(std::string_view text, uint32_t size, char* buffer, uint32_t* length) {
    // Keeps the size plus terminator within 32 bits.
    if (text.size() >= UINT32_MAX) {
        return ORVEX_E_UNEXPECTED;
    }
    const auto needed = static_cast<uint32_t>(text.size() + 1);
    if (length != nullptr) {
        *length = needed;
    }
    if (buffer == nullptr) {
        return length != nullptr ? ORVEX_S_OK : ORVEX_E_INVALIDARG;
    }
    // A three-letter text needs a size of 4.
    if (size < needed) {
        return ORVEX_E_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return ORVEX_S_OK;
}

ORVEX_RESULT notImplemented(void*) {
    return ORVEX_E_NOTIMPL;
}

} // namespace orvex
