// The engine of a connection that is carried without inspection: bytes pass unchanged
// in both directions, nothing is looked up or scanned and no page is made. The daemon uses it
// for connections whose socket record the interception could not give (a program off the
// browser list, a process already gone): they still reach their destination, under the same
// pump bounds as inspected ones.
// Not for: deciding which connections go uninspected (the daemon).
#pragma once

#include "web/proxy/ztk_proxy.h"

namespace tavrel::web {

ZTKProxyEngineFactory ZTKProxyPassThroughEngineFactory();

} // namespace tavrel::web
