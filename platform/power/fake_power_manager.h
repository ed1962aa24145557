// A power manager for tests: keeps the scheduled events in memory, answers a chosen status to
// every schedule or cancel when told to fail, and sends sleep and wake notices when the test
// says so. Test code only.
//
// Threads: the test's thread; notices reach the observers inside sendNotice().
#pragma once

#include "platform/power/power_manager.h"

#include <map>
#include <memory>

namespace tavrel::power {

class FakePowerManager final : public PowerManager {
  public:
    int schedulePowerEvent(Date date, std::string_view owner, std::string_view type) override;
    int cancelPowerEvent(Date date, std::string_view owner, std::string_view type) override;
    std::vector<ScheduledPowerEvent> scheduledPowerEvents() const override;
    notify::ObserverRegistration addObserver(Observer observer) override;

    // Every later schedule and cancel answers `status` (kPowerSuccess: work normally).
    void failWith(int status) { failure_ = status; }
    // Calls every observer with the notice.
    void sendNotice(PowerNotice notice);

  private:
    std::vector<ScheduledPowerEvent> events_;
    int failure_ = kPowerSuccess;
    std::shared_ptr<std::map<int, Observer>> observers_ =
        std::make_shared<std::map<int, Observer>>();
    int nextObserver_ = 0;
};

} // namespace tavrel::power
