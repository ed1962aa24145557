#include "uiserver/scan_poller.h"

#include "clients/scanserver/scan_server_constants.h"
#include "clients/scanserver/scan_server_protocol.h"
#include "foundation/distantobject/distant_object.h"

namespace tavrel::uiserver {
namespace {

class DistantScanQueries : public ScanQueries {
  public:
    DistantScanQueries()
        : proxy_(std::string(kScanServerDOName),
                 (ScanServerProtocol(), std::string(kScanServerProtocolName)),
                 std::string(scanclient::kKVQScanServerStartingNotification)) {}

    ScanAnswers ask(std::uint32_t uid) override {
        ScanAnswers answers;
        answers.shouldShowScanAnimation =
            askBool(std::string(kShouldDisplayActiveScanAnimationForUID), uid);
        answers.scanLocalDrivesRunning = askBool(std::string(kIsScanLocalDrivesRunningForUID), uid);
        return answers;
    }

  private:
    bool askBool(const std::string& selector, std::uint32_t uid) {
        try {
            const auto answer = proxy_.forwardIfAnswered(selector, {pl::Value(uid)});
            return answer && answer->value().boolOr(false);
        } catch (const ns::Exception&) {
            return false;
        }
    }

    TavrelDistantObject proxy_;
};

} // namespace

struct ScanPoller::Shared {
    std::mutex mutex;
    std::condition_variable_any wake;
    bool requested = false;
    std::function<void(const ScanAnswers&)> answered; // GUI thread
};

ScanPoller::MakeQueries ScanPoller::standardQueries() {
    return [] { return std::make_unique<DistantScanQueries>(); };
}

ScanPoller::ScanPoller(Post post, std::function<void(const ScanAnswers&)> answered,
                       std::uint32_t uid, MakeQueries makeQueries)
    : post_(std::move(post)), shared_(std::make_shared<Shared>()), uid_(uid) {
    shared_->answered = std::move(answered);
    thread_ = std::jthread([this, makeQueries = std::move(makeQueries)](std::stop_token stop) {
        run(stop, makeQueries);
    });
}

ScanPoller::~ScanPoller() {
    thread_.request_stop();
    shared_->wake.notify_all();
    thread_.join();
    shared_->answered = nullptr;
}

void ScanPoller::poll() {
    affinity_.check();
    {
        std::lock_guard lock(shared_->mutex);
        shared_->requested = true;
    }
    shared_->wake.notify_all();
}

void ScanPoller::run(std::stop_token stop, MakeQueries makeQueries) {
    const std::unique_ptr<ScanQueries> queries = makeQueries();
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(shared_->mutex);
            if (!shared_->wake.wait(lock, stop, [&] { return shared_->requested; })) {
                return;
            }
            shared_->requested = false;
        }
        const ScanAnswers answers = queries->ask(uid_);
        std::weak_ptr<Shared> weak = shared_;
        post_([weak, answers] {
            if (auto shared = weak.lock(); shared && shared->answered) {
                shared->answered(answers);
            }
        });
    }
}

} // namespace tavrel::uiserver
