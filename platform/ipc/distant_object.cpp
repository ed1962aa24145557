/*
 * Makes contexts for in-process calls, and reply handles for calls answered later.
 */
#include "platform/ipc/distant_object.h"

namespace tavrel::ipc {

CallContext CallContext::local() {
    return CallContext{ownCredentials(), nullptr};
}

std::shared_ptr<DeferredReply> CallContext::deferReply() const {
    if (deferral == nullptr || connection == nullptr) {
        return nullptr;
    }
    // Written through the pointer, so copies of this const context share the mark.
    deferral->deferred = true;
    return std::make_shared<DeferredReply>(connection, deferral->sequence, deferral->selector);
}

} // namespace tavrel::ipc
