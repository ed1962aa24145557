// For tests of every module: collects the records the process logs while it is alive, instead
// of sending them to the system log.
//
//     tavrel::log::ScopedLogCapture capture;
//     ... code under test logs ...
//     EXPECT_EQ(capture.messages(), std::vector<std::string>{"Started"});
//
// Captures nest: the innermost one receives, and each restores its predecessor when it ends.
// Not for: production code.
#pragma once

#include "platform/log/client.h"
#include "platform/log/record.h"

#include <mutex>
#include <string>
#include <vector>

namespace tavrel::log {

class ScopedLogCapture final : public Sink {
  public:
    ScopedLogCapture();
    ~ScopedLogCapture() override;
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    // Copies, in the order the records arrived, safe while other threads log.
    std::vector<Entry> records() const;
    std::vector<std::string> messages() const;
    void clear();

    void receive(const Entry& entry) override;

  private:
    Sink* previous_;
    mutable std::mutex mutex_; // guards records_
    std::vector<Entry> records_;
};

} // namespace tavrel::log
