// How the web-protection daemon reaches the web extension: opening its user client, calling the
// client's selectors, loading the extension by bundle identifier, and learning that the
// extension went away. The daemon's object talks to this interface so that tests can stand a
// scripted user client in for the extension; systemNetsiftDriver() is the real one
// (platform/kernel/client).
// Threads: made on the daemon's (main) thread, then used only on the extension link's own thread
// (netsift_link.h), one call at a time.
#pragma once

#include "platform/kernel/client/iokit_client.h"

#include <memory>

namespace tavrel::web {

inline constexpr const char* kNetsiftServiceClass = "com_tavrel_tervola_nke_ZTKNetsift";
inline constexpr const char* kNetsiftBundleIdentifier = "com.tavrel.nke.hkb";

class NetsiftDriver {
  public:
    virtual ~NetsiftDriver() = default;

    // IOServiceGetMatchingService and IOServiceOpen: 0, ENOENT when no service is published,
    // another error number when it could not be opened.
    virtual int openService() = 0;
    // IOConnectCallMethod on the open client; kIOReturnIPCError when the extension is gone.
    virtual kernel::client::MethodResult callMethod(const kernel::client::MethodCall& call) = 0;
    // KextManagerLoadKextWithIdentifier: 0 once the extension is loaded.
    virtual int loadExtension() = 0;
    // IOServiceClose.
    virtual void close() = 0;
    // A descriptor that turns readable when the extension hangs up, or -1 (closed, or a driver
    // that cannot tell).
    virtual int hangUpDescriptor() const = 0;
    // Asked when hangUpDescriptor() turned readable: whether the extension has really gone.
    virtual bool hasHungUp() = 0;
};

std::unique_ptr<NetsiftDriver> systemNetsiftDriver();

} // namespace tavrel::web
