// A DialogService for tests: it shows nothing, records every alert asked for, and answers each
// with the next scripted answer (the default button when the script has run out). Sheets answer
// on the next turn of the event loop, as a real sheet answers after its call returned.
//
// Test code only. Threads: the GUI thread.
#pragma once

#include "desktop/qt/dialog_service.h"

#include <QTimer>
#include <deque>
#include <memory>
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
    void beginSheet(QWidget* window, const AlertSpec& alert,
                    std::function<void(AlertAnswer)> done) override {
        shown_.push_back(alert);
        auto aborted = std::make_shared<bool>(false);
        openSheets_.push_back({window, aborted});
        QTimer::singleShot(0, [this, answer = next(), aborted, done = std::move(done)] {
            std::erase_if(openSheets_,
                          [&](const OpenSheet& open) { return open.aborted == aborted; });
            if (done) {
                done(*aborted ? AlertAnswer{AlertReturn::Aborted, false} : answer);
            }
        });
    }
    // A sheet still waiting for its turn answers Aborted instead of its scripted answer.
    void endSheet(QWidget* window) override {
        for (const OpenSheet& open : openSheets_) {
            if (open.window == window) {
                *open.aborted = true;
            }
        }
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

    struct OpenSheet {
        QWidget* window;
        std::shared_ptr<bool> aborted;
    };
    std::vector<OpenSheet> openSheets_;
    std::deque<AlertAnswer> answers_;
    std::vector<AlertSpec> shown_;
};

} // namespace tavrel::app::testing
