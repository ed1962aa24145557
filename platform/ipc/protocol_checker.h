// A protocol checker: stands in front of an object and lets through only the selectors a
// protocol declares, with arguments that fit the declaration; anything else is answered with an
// NSInvalidArgumentException before the object sees it. Servers vend it as their root object.
//
// Not for: authorising callers (a handler reads CallContext::caller for that).
#pragma once

#include "platform/ipc/distant_object.h"
#include "platform/ipc/protocol.h"

#include <memory>

namespace tavrel::ipc {

class ProtocolChecker final : public DistantObject {
  public:
    // target may be null: every declared call then answers nil (a checker used only to ask
    // what the protocol declares).
    ProtocolChecker(std::shared_ptr<DistantObject> target, const Protocol& protocol);

    Argument invoke(const std::string& selector, Arguments arguments,
                    const CallContext& context) override;

    const Protocol& protocol() const { return protocol_; }
    const std::shared_ptr<DistantObject>& target() const { return target_; }

  private:
    std::shared_ptr<DistantObject> target_;
    const Protocol& protocol_;
};

} // namespace tavrel::ipc
