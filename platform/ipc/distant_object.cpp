#include "platform/ipc/distant_object.h"

namespace tavrel::ipc {

CallContext CallContext::local() {
    return CallContext{ownCredentials(), nullptr};
}

} // namespace tavrel::ipc
