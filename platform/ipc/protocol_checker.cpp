/*
 * Tests the selector, then the arguments, and forwards the call with its context only when both
 * fit.
 */
#include "platform/ipc/protocol_checker.h"

#include "platform/ipc/exception.h"

namespace tavrel::ipc {

// The protocol is held by reference, so it must outlive the checker.
ProtocolChecker::ProtocolChecker(std::shared_ptr<DistantObject> target, const Protocol& protocol)
    : target_(std::move(target)), protocol_(protocol) {}

Argument ProtocolChecker::invoke(const std::string& selector, Arguments arguments,
                                 const CallContext& context) {
    const Method* method = protocol_.method(selector);
    if (method == nullptr) {
        throw ns::Exception(ns::NSInvalidArgumentException,
                            unrecognizedSelectorReason("NSProtocolChecker", selector));
    }
    if (std::optional<std::string> mismatch = method->mismatch(arguments)) {
        throw ns::Exception(ns::NSInvalidArgumentException, *mismatch);
    }
    // Tested last, so a checker without a target still refuses whatever the protocol does not
    // allow.
    if (target_ == nullptr) {
        return {};
    }
    return target_->invoke(selector, std::move(arguments), context);
}

} // namespace tavrel::ipc
