// The content layers of an HTTP transaction. ZTK::ContentBusinessLogic holds a response back
// from the client until it is complete, has its payload scanned and, when the scan finds a
// threat, gives the client a 403 block page instead; a response larger than the scan limit (by
// its Content-Length or as it arrives), a partial response that does not start at byte 0, and
// one whose bytes have begun to go out pass unscanned. ZTK::StreamingBusinessLogic sits above
// it and lets a held response that looks like streaming media (by its first 4096 payload bytes
// and its fields) flow, which ends the hold without a scan.
//
//     std::unique_ptr<ZTK::BusinessLogicTransaction> content = services.createContentBL();
//     content->chainTransaction(std::make_unique<ZTK::HTTPTransaction>(services));
//
// The content layer holds only by reporting no bytes available; whoever pulls output from it
// ends the hold, which the streaming layer relies on. Every layer above it, and the pump, take
// no more than is reported.
// Bounds: the payload held stays within the scan limit plus one input; the streaming guess reads
// at most 4096 bytes, once per hold.
// Threads: the engine's; scan answers come through the business logic helper on that thread.
// Not for: reputation (web/engine/layers/reputation_logic.h).
#pragma once

#include "web/engine/filter.h"

#include <memory>

namespace ZTK {

class ScanServices;

class ContentBusinessLogic : public BusinessLogicTransaction {
  public:
    explicit ContentBusinessLogic(ScanServices& services);
    ~ContentBusinessLogic() override;
    ContentBusinessLogic(const ContentBusinessLogic&) = delete;
    ContentBusinessLogic& operator=(const ContentBusinessLogic&) = delete;

    using Transaction::left;
    using Transaction::right;
    // Raise "ContentBusinessLogic is incomplete" before chainTransaction.
    Flow* left() override;
    Flow* right() override;
    // Those of the inner transaction; null before chainTransaction.
    HTTPParts* httpParts() override;
    void chainTransaction(std::unique_ptr<Transaction> inner) override;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Payload bytes a hold must reach before the streaming layer looks at it.
inline constexpr std::size_t kStreamingInspectionBytes = 4096;

class StreamingBusinessLogic : public BusinessLogicTransaction {
  public:
    explicit StreamingBusinessLogic(ScanServices& services);
    ~StreamingBusinessLogic() override;
    StreamingBusinessLogic(const StreamingBusinessLogic&) = delete;
    StreamingBusinessLogic& operator=(const StreamingBusinessLogic&) = delete;

    using Transaction::left;
    using Transaction::right;
    Flow* left() override;
    // Raises "StreamingBusinessLogic has no chain" before chainTransaction, as its left hand does.
    Flow* right() override;
    // Those of the inner transaction; null before chainTransaction.
    HTTPParts* httpParts() override;
    void chainTransaction(std::unique_ptr<Transaction> inner) override;

    struct Impl;
    class LeftHand;

  private:
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<LeftHand> left_;
};

} // namespace ZTK
