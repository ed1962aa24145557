// The reputation layers: ZTK::IPBusinessLogic guards a whole connection by its destination
// address, ZTK::URLBusinessLogic one HTTP transaction by its full URL. Each asks the scan
// services once and holds every byte bound for the client (none available, none given) until
// the answer: an allowing answer releases them unchanged, a blocking one puts a block page in
// their place. A lookup that cannot be started releases at once.
//
// Bounds: while an answer is awaited a layer takes at most the content scan limit plus
// kMaxHeadBytes from the server, so the pump stops reading a server whose response waits. From a
// block on, nothing more goes to the server and what it sends is dropped as it arrives.
// Threads: the engine's; answers come through the business logic helper on that thread.
// Not for: content scans (the content and streaming layers).
#pragma once

#include "web/engine/filter.h"

#include <memory>
#include <string>

struct ScanResults;

namespace ZTK {

class ScanServices;

// A block decision, at information level: what, the blocked address or URL, " threat=" and the
// threat name ("Unknown Threat" without one). Every blocking layer logs through it.
void logBlock(const char* what, const std::string& blocked, const ScanResults& results);

class IPBusinessLogic : public BusinessLogicTransaction {
  public:
    explicit IPBusinessLogic(ScanServices& services);
    ~IPBusinessLogic() override;
    IPBusinessLogic(const IPBusinessLogic&) = delete;
    IPBusinessLogic& operator=(const IPBusinessLogic&) = delete;

    using Transaction::left;
    using Transaction::right;
    // The block page's hands once there is one; before chainTransaction, "No child". It has no
    // HTTP parts: the connection has no single request.
    Flow* left() override;
    Flow* right() override;
    // Looks the destination address up, once per inner transaction given.
    void chainTransaction(std::unique_ptr<Transaction> inner) override;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

class URLBusinessLogic : public BusinessLogicTransaction {
  public:
    explicit URLBusinessLogic(ScanServices& services);
    ~URLBusinessLogic() override;
    URLBusinessLogic(const URLBusinessLogic&) = delete;
    URLBusinessLogic& operator=(const URLBusinessLogic&) = delete;

    using Transaction::left;
    using Transaction::right;
    // Null before the first chainTransaction.
    Flow* left() override;
    Flow* right() override;
    // Those of the inner transaction; null before chainTransaction.
    HTTPParts* httpParts() override;
    // The URL is looked up once, at the input that completes the request's head.
    void chainTransaction(std::unique_ptr<Transaction> inner) override;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace ZTK
