// The engine's side of the component-object ABI: reference counting, the way from an ABI object
// pointer back to the C++ object behind it, an owning pointer for such objects, and the text
// protocol of the slots that hand out texts.
//
// Each object embeds one AbiHandle per interface it offers; the handle's first member is the ABI
// object (a pointer to a slot table), so the pointer handed across the ABI is the handle's
// address and the handle leads back to its owner. A pointer is accepted back only when it points
// to the slot table of the expected class, so a foreign or stale object is refused rather than
// trusted.
#pragma once

#include "outside/orvex/orvex_abi.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvex {

class Object {
  public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;

    uint32_t addRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

    // Destroys the object with its last reference. A release without a reference is ignored.
    uint32_t release() {
        uint32_t count = refs_.load(std::memory_order_relaxed);
        do {
            if (count == 0) {
                return 0;
            }
        } while (!refs_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
        if (count == 1) {
            std::unique_ptr<Object> last(this);
        }
        return count - 1;
    }

    // The ABI pointer for an interface id without a new reference, or nullptr.
    virtual void* interfaceFor(const OrvexGuid& iid) = 0;

  private:
    std::atomic<uint32_t> refs_{1};
};

template <class Abi> struct AbiHandle {
    Abi abi;
    Object* owner;
};

// The object behind an ABI pointer when it is one of Impl's, else nullptr.
template <class Impl, class Abi> Impl* implementationOf(Abi* abi) {
    if (abi == nullptr || abi->slots != &Impl::kSlots) {
        return nullptr;
    }
    return static_cast<Impl*>(reinterpret_cast<AbiHandle<Abi>*>(abi)->owner);
}

// An owning reference to an Object.
template <class T> class Ref {
  public:
    Ref() = default;
    static Ref adopt(T* object) {
        Ref ref;
        ref.object_ = object;
        return ref;
    }
    static Ref share(T* object) {
        if (object != nullptr) {
            object->addRef();
        }
        return adopt(object);
    }
    Ref(const Ref& other) : object_(other.object_) {
        if (object_ != nullptr) {
            object_->addRef();
        }
    }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ref(Ref<U>&& other) noexcept : object_(other.detach()) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() {
        if (object_ != nullptr) {
            object_->release();
        }
    }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Gives up the reference without releasing it.
    T* detach() { return std::exchange(object_, nullptr); }

  private:
    T* object_ = nullptr;
};

template <class T, class... Args> Ref<T> makeObject(Args&&... args) {
    return Ref<T>::adopt(std::make_unique<T>(std::forward<Args>(args)...).release());
}

// An object with one face on the ABI, answering IID_IUnknown and its own id, that holds a value.
// Table is its slot table; a table of its own per class keeps implementationOf exact.
template <class Base, class Abi, class Data, const auto* Table>
class ValueObject final : public Base {
  public:
    static constexpr const auto& kSlots = *Table;

    ValueObject(const OrvexGuid& id, Data data) : data_(std::move(data)), id_(id) {}
    void* interfaceFor(const OrvexGuid& iid) override {
        const bool known = orvex_guid_equal(&iid, &IID_IUnknown) || orvex_guid_equal(&iid, &id_);
        return known ? &handle_.abi : nullptr;
    }
    Abi* abi() { return &handle_.abi; }

    Data data_;

  private:
    OrvexGuid id_;
    AbiHandle<Abi> handle_{{Table}, this};
};

// The barrier at the ABI: no exception crosses into the host. A failed allocation answers
// ORVEX_E_OUTOFMEMORY, anything else ORVEX_E_UNEXPECTED. Every entry point and every slot that
// answers an ORVEX_RESULT runs behind it.
template <class Body> ORVEX_RESULT withBarrier(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ORVEX_E_OUTOFMEMORY;
    } catch (...) {
        return ORVEX_E_UNEXPECTED;
    }
}

template <auto Slot> struct SlotBarrier;
template <class... Args, ORVEX_RESULT (*Slot)(Args...)> struct SlotBarrier<Slot> {
    static ORVEX_RESULT call(Args... args) noexcept {
        return withBarrier([&] { return Slot(args...); });
    }
};

// A slot function behind the barrier, for a slot table: `.ScanStream = guarded<scanStream>`.
template <auto Slot> inline constexpr auto guarded = &SlotBarrier<Slot>::call;

// Hands an object across the ABI: *out gets its pointer for iid with a new reference.
ORVEX_RESULT handOut(Object& object, const OrvexGuid* iid, void** out);

// The text protocol: *length (when given) gets the size with terminator; a null buffer only asks
// for it; a buffer that is too small is refused and left alone.
ORVEX_RESULT copyText(std::string_view text, uint32_t size, char* buffer, uint32_t* length);

ORVEX_RESULT notImplemented(void* self);

// Slots 0 to 2 for a class Impl with a static kSlots table.
template <class Impl, class Abi>
ORVEX_RESULT queryInterfaceSlot(Abi* self, const OrvexGuid* iid, void** out) {
    Impl* object = implementationOf<Impl>(self);
    if (object == nullptr || iid == nullptr || out == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    return handOut(*object, iid, out);
}

template <class Impl, class Abi> uint32_t addRefSlot(Abi* self) {
    Impl* object = implementationOf<Impl>(self);
    return object == nullptr ? 0 : object->addRef();
}

template <class Impl, class Abi> uint32_t releaseSlot(Abi* self) {
    Impl* object = implementationOf<Impl>(self);
    return object == nullptr ? 0 : object->release();
}

// The first three entries of the slot table of a class Impl whose ABI type is Abi.
#define ORVEX_UNKNOWN_SLOT_VALUES(Impl, Abi)                                                       \
    .QueryInterface = ::orvex::guarded<::orvex::queryInterfaceSlot<Impl, Abi>>,                    \
    .AddRef = ::orvex::addRefSlot<Impl, Abi>, .Release = ::orvex::releaseSlot<Impl, Abi>

// A yes/no answer through an out pointer.
inline ORVEX_RESULT answerFlag(bool value, int32_t* out) {
    if (out == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    *out = value ? 1 : 0;
    return ORVEX_S_OK;
}

inline ORVEX_RESULT answerNumber(uint32_t value, uint32_t* out) {
    if (out == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    *out = value;
    return ORVEX_S_OK;
}

} // namespace orvex
