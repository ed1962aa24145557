// A DialogService for tests: it shows nothing, records every alert asked for, and answers each
// with the next scripted answer (the default button when the script has run out). Sheets answer
// on the next turn of the event loop, as a real sheet answers after its call returned.
//
// Test code only. Threads: the GUI thread.
#pragma once

#include "app/common/qt/dialog_service.h"

#include <QTimer>
#include <deque>
#include <vector>

namespace tavrel::app::testing {

class ScriptedDialogs : public DialogService {
  public:
    void script(AlertAnswer answer) { answers_.push_back(answer); }
    const std::vector<AlertSpec>& shown() const { return shown_; }

    AlertAnswer runModal(const AlertSpec& alert) override {
        shown_.push_back(alert);
        return next();
    }
    void beginSheet(QWidget*, const AlertSpec& alert,
                    std::function<void(AlertAnswer)> done) override {
        shown_.push_back(alert);
        QTimer::singleShot(0, [answer = next(), done = std::move(done)] {
            if (done) {
                done(answer);
            }
        });
    }

  private:
    AlertAnswer next() {
        if (answers_.empty()) {
            return {};
        }
        AlertAnswer answer = answers_.front();
        answers_.pop_front();
        return answer;
    }

    std::deque<AlertAnswer> answers_;
    std::vector<AlertSpec> shown_;
};

} // namespace tavrel::app::testing
