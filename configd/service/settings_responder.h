// The server side of KVQGlobalSettingsProtocol for one settings group: turns each call that
// arrives over a connection into the group's method, with the caller's kernel-verified identity,
// and its result back into a property-list value.
//
// Arguments are checked before use: a key that is not a string, a sender that is neither a
// string nor nil, or a dictionary, array or scalar of the wrong type raises
// NSInvalidArgumentException (dropped for one-way calls, an exception reply otherwise).
//
// Not for: refusing undeclared selectors (the protocol checker in front of it does), nor
// deciding who may do what (the group does, from the identity it is given).
#pragma once

#include "configd/core/global_settings.h"
#include "platform/ipc/distant_object.h"

#include <memory>
#include <string>

namespace tavrel {

class KVQGlobalSettingsResponder final : public ipc::DistantObject {
  public:
    explicit KVQGlobalSettingsResponder(std::shared_ptr<KVQGlobalSettings> group);

    ipc::Argument invoke(const std::string& selector, ipc::Arguments arguments,
                         const ipc::CallContext& context) override;

  private:
    std::shared_ptr<KVQGlobalSettings> group_;
};

} // namespace tavrel
