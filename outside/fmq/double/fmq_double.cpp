/*
 * Replays a scripted update in place of a download: setScript stores the script,
 * initWithConfiguration hands out a ScriptedUpdater, and record returns a copy of what was noted.
 * Script and record sit in one process-wide state behind a mutex, shared by every updater. Call
 * setScript before making the updater, because it also clears the record.
 */
#include "outside/fmq/double/fmq_double.h"

#include <filesystem>
#include <fstream>
#include <mutex>

namespace tavrel::fmq::testdouble {
namespace {

struct Shared {
    std::mutex mutex;
    Script script;
    Record record;
};

Shared& shared() {
    static Shared state;
    return state;
}

class ScriptedUpdater final : public UpdaterWrapper {
  public:
    explicit ScriptedUpdater(pl::Dictionary configuration)
        : configuration_(std::move(configuration)) {}
    ~ScriptedUpdater() override {
        std::lock_guard lock(shared().mutex);
        shared().record.destroyed = true;
    }

    void progressUser(void* user) override { user_ = user; }
    void callback(ProgressCallback callback) override { callback_ = callback; }

    int updateAvailable() override {
        std::lock_guard lock(shared().mutex);
        ++shared().record.updateAvailableCalls;
        return shared().script.updateAvailable;
    }

    int downloadUpdate() override {
        // Works on a copy so the mutex is free during callbacks: a callback that reaches
        // cancelOperation or record locks the same non-recursive mutex and would otherwise
        // deadlock.
        Script script;
        {
            std::lock_guard lock(shared().mutex);
            ++shared().record.downloadUpdateCalls;
            script = shared().script;
        }
        for (const auto& [event, bytes] : script.events) {
            // Without a callback the answer counts as 1, so the replay goes on.
            const int answer =
                callback_ != nullptr ? callback_(this, user_, event.c_str(), bytes) : 1;
            {
                std::lock_guard lock(shared().mutex);
                shared().record.callbackAnswers.push_back(answer);
            }
            // Checked after the answer is recorded: with three events and a 0 for the second,
            // callbackAnswers gains two entries and no file is written.
            if (answer == 0 || cancelled_) {
                return kFMQCancelled;
            }
        }
        // A scripted failure is returned only after all events have played, and before the
        // configuration is looked at.
        if (script.downloadUpdate != kFMQSuccess) {
            return script.downloadUpdate;
        }
        const auto found = configuration_.find(kFMQDistributionDirectory);
        if (found == configuration_.end() || found->second.ifString() == nullptr) {
            return kFMQBadConfiguration;
        }
        const std::filesystem::path folder = *found->second.ifString();
        for (const auto& [path, bytes] : script.distribution) {
            // Paths must be relative, since an absolute one would replace the folder; "a/b" first
            // creates "a" inside it.
            std::filesystem::create_directories((folder / path).parent_path());
            std::ofstream(folder / path, std::ios::binary) << bytes;
        }
        return kFMQSuccess;
    }

    std::string stringFromResult(int result) override { return fmq_result_text(result); }
    std::string getErrorDetails() override {
        std::lock_guard lock(shared().mutex);
        return shared().script.errorDetails;
    }

  protected:
    void cancelOperation() override {
        cancelled_ = true;
        std::lock_guard lock(shared().mutex);
        ++shared().record.cancels;
    }

  private:
    pl::Dictionary configuration_;
    void* user_ = nullptr;
    ProgressCallback callback_ = nullptr;
    // Stays set once cancelled, and is looked at only after an event's callback.
    bool cancelled_ = false;
};

} // namespace

void setScript(Script script) {
    std::lock_guard lock(shared().mutex);
    shared().script = std::move(script);
    shared().record = Record{};
}

Record record() {
    std::lock_guard lock(shared().mutex);
    return shared().record;
}

} // namespace tavrel::fmq::testdouble

namespace tavrel::fmq {

std::unique_ptr<UpdaterWrapper>
UpdaterWrapper::initWithConfiguration(const pl::Dictionary& configuration) {
    {
        std::lock_guard lock(testdouble::shared().mutex);
        testdouble::shared().record.made = true;
        testdouble::shared().record.configuration = configuration;
    }
    return std::make_unique<testdouble::ScriptedUpdater>(configuration);
}

} // namespace tavrel::fmq
