// The vnode authorisation scope (kauth): the action bits a listener is asked about, its
// answers, and the listener interface. The bit values are the kernel's own, since the daemon
// reads them from the scan request.
// Not for: registering a listener (Kernel::listenScope).
#pragma once

#include "platform/kernel/types.h"
#include "platform/kernel/vnode.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace tavrel::kernel {

inline constexpr std::string_view KAUTH_SCOPE_VNODE = "com.apple.kauth.vnode";

inline constexpr std::uint32_t KAUTH_VNODE_READ_DATA = 1u << 1;
inline constexpr std::uint32_t KAUTH_VNODE_WRITE_DATA = 1u << 2;
inline constexpr std::uint32_t KAUTH_VNODE_EXECUTE = 1u << 3;
inline constexpr std::uint32_t KAUTH_VNODE_READ_EXTATTRIBUTES = 1u << 10;
inline constexpr std::uint32_t KAUTH_VNODE_ACCESS = 1u << 31; // an advisory access test

inline constexpr int KAUTH_RESULT_ALLOW = 1;
inline constexpr int KAUTH_RESULT_DENY = 2;
inline constexpr int KAUTH_RESULT_DEFER = 3;

// Called by the host for each access to authorise, on the accessing thread (any number at
// once). May sleep. Answers one of the KAUTH_RESULT_ values.
class VnodeListener {
  public:
    virtual ~VnodeListener() = default;
    virtual int authorize(const Credential& credential, std::uint32_t action,
                          const Context& context, const std::shared_ptr<Vnode>& vnode) = 0;
};

// A registration made by Kernel::listenScope; only the host looks inside.
class ScopeListener {
  public:
    virtual ~ScopeListener() = default;
};

} // namespace tavrel::kernel
