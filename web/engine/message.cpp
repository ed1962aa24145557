/*
 * A message reports itself as not broken unless its class overrides this default.
 */
#include "web/engine/message.h"

namespace ZTK {

bool Message::isBroken() const {
    return false;
}

} // namespace ZTK
