// ZTK::ApplePC: a connection whose client sends a fixed-size prefix ahead of its own first
// message. The prefix goes to the server unexamined and ahead of everything the inner
// transaction sends; the inner transaction sees the client's bytes from the first byte after
// the prefix. It stays in place for the life of the connection.
//
//     auto prefixed = std::make_unique<ZTK::ApplePC>(ZTK::ApplePC::size());
//     prefixed->chainTransaction(std::move(stackForTheRest));
//
// Threads: the thread of its engine.
// Not for: telling whether a connection carries a prefix (the chain builder does).
#pragma once

#include "web/engine/filter.h"

#include <cstddef>
#include <memory>

namespace ZTK {

class ApplePC : public BusinessLogicTransaction {
  public:
    explicit ApplePC(std::size_t prefixSize);
    ~ApplePC() override;
    ApplePC(const ApplePC&) = delete;
    ApplePC& operator=(const ApplePC&) = delete;

    // The prefix size the chain builder looks past.
    static std::size_t size();

    using Transaction::left;
    using Transaction::right;
    // Null before chainTransaction.
    Flow* left() override;
    Flow* right() override;
    void chainTransaction(std::unique_ptr<Transaction> inner) override;

    struct Impl;
    class LeftHand;
    class RightHand;

  private:
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<LeftHand> left_;
    std::unique_ptr<RightHand> right_;
};

} // namespace ZTK
