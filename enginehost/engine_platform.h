// The engine host platform layer: the plain functions (orvex_host.h) that the Orvex engine binds
// to by name for all its file and string handling, built into every executable that hosts the
// engine and exported from it (see tavrel_engine_host in this folder's CMakeLists.txt).
//
// The functions keep no state and may be called from any engine thread at once. The one piece of
// per-thread state is the file-system group id that VENG_PreDisinfect may switch for the calling
// thread until VENG_PostDisinfect, on that same thread, switches it back.
//
// Not for: the engine's object ABI, or the host objects (streams, notifications) every service
// hands to its engine (binding/host_objects.h).
#pragma once

#include "outside/orvex/orvex_host.h"

#include <cstddef>
#include <sys/types.h>

namespace tavrel::engineplatform {

// How many times a read is attempted while signals keep interrupting it.
inline constexpr int kReadAttempts = 10;

using ReadCall = ssize_t (*)(int descriptor, void* buffer, size_t length);

// read(2) through call, tried again after EINTR, at most kReadAttempts attempts in all.
ssize_t readRetryingInterrupts(int descriptor, void* buffer, size_t length, ReadCall call);

} // namespace tavrel::engineplatform
