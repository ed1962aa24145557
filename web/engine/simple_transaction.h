// ZTK::SimpleTransaction: a pass-through transaction, a SimpleFilter that answers every question
// about its URI, request or response with WebEngineException. It carries bytes the engine cannot
// read (not HTTP, or encrypted) unchanged in both directions.
// Threads: the thread of its engine.
// Not for: connection chains (they use ZTK::SimpleFilter directly).
#pragma once

#include "web/engine/filter.h"

namespace ZTK {

class SimpleTransaction : public Transaction {
  public:
    SimpleTransaction();
    ~SimpleTransaction() override;

    using Transaction::getRequest;
    using Transaction::getResponse;
    using Transaction::left;
    using Transaction::right;
    Flow* left() override;
    Flow* right() override;
    URI getUri() const override;
    Request& getRequest() override;
    Response& getResponse() override;

  private:
    SimpleFilter filter_;
};

} // namespace ZTK
