// ZTK::SimpleTransaction: a pass-through transaction, a SimpleFilter without URI, request or
// response (no HTTP parts). It carries bytes the engine cannot read (not HTTP, or encrypted)
// unchanged in both directions.
// Threads: the thread of its engine.
// Not for: connection chains (they use ZTK::SimpleFilter directly).
#pragma once

#include "web/engine/filter.h"

namespace ZTK {

class SimpleTransaction : public Transaction {
  public:
    SimpleTransaction();
    ~SimpleTransaction() override;

    using Transaction::left;
    using Transaction::right;
    Flow* left() override;
    Flow* right() override;

  private:
    SimpleFilter filter_;
};

} // namespace ZTK
