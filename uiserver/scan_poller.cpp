/*
 * Asks the scan server two yes-or-no questions about one user's scans without holding up the GUI
 * thread. ScanPoller owns a thread with its own run loop, and poll() only posts a request to it.
 * There the Asker puts the questions through a ScanQueries and hands the pair of answers to the
 * caller's Post function, which carries them to the GUI thread. Asker and queries live on the
 * asking thread's stack, so that thread must be joined before the poller's members go.
 */
#include "uiserver/scan_poller.h"

#include "clients/scanserver/scan_server_constants.h"
#include "clients/scanserver/scan_server_protocol.h"
#include "foundation/distantobject/distant_object.h"

#include <future>

namespace tavrel::uiserver {
namespace {

class DistantScanQueries : public ScanQueries {
  public:
    DistantScanQueries()
        : proxy_(std::string(kScanServerDOName),
                 (ScanServerProtocol(), std::string(kScanServerProtocolName)),
                 std::string(scanclient::kKVQScanServerStartingNotification)) {}

    void ask(std::uint32_t uid, std::function<void(const ScanAnswers&)> answered) override {
        // Both questions go out on one connection; the answers are given when both came.
        struct Asked {
            ScanAnswers answers;
            int due = 2;
            std::function<void(const ScanAnswers&)> answered;
        };
        auto asked = std::make_shared<Asked>();
        asked->answered = std::move(answered);
        // Makes the callback that fills one field. Both callbacks share `asked` and run on the
        // same loop, so the count needs no lock: due goes 2, 1, 0, and whichever answer comes last
        // reports the pair.
        const auto into = [asked](bool ScanAnswers::*field) {
            return [asked, field](bool answer) {
                asked->answers.*field = answer;
                if (--asked->due == 0) {
                    asked->answered(asked->answers);
                }
            };
        };
        askBool(std::string(kShouldDisplayActiveScanAnimationForUID), uid,
                into(&ScanAnswers::shouldShowScanAnimation));
        askBool(std::string(kIsScanLocalDrivesRunningForUID), uid,
                into(&ScanAnswers::scanLocalDrivesRunning));
    }

  private:
    // `answered` runs on this thread's loop, NO for an absent or failing service.
    void askBool(const std::string& selector, std::uint32_t uid,
                 std::function<void(bool)> answered) {
        bool sent = false;
        try {
            sent = proxy_.forwardAsync(
                selector, {pl::Value(uid)}, [answered](ipc::CallOutcome outcome) {
                    answered(outcome.succeeded() && outcome.result.value().boolOr(false));
                });
        } catch (const ns::Exception&) {
            sent = false;
        }
        // Covers both a refused send and a throw. Posting keeps a failed send from completing the
        // round inside ask().
        if (!sent) {
            RunLoop::current()->post([answered] { answered(false); });
        }
    }

    TavrelDistantObject proxy_;
};

} // namespace

// Kept apart from ScanPoller so that a closure still queued for the GUI thread can hold it weakly
// and do nothing once the poller is gone.
struct ScanPoller::Shared {
    std::function<void(const ScanAnswers&)> answered; // GUI thread
};

// Lives on the asking thread: one question at a time, and at most one more asked for meanwhile.
class ScanPoller::Asker {
  public:
    Asker(ScanPoller::Post post, std::weak_ptr<Shared> shared, std::uint32_t uid,
          std::unique_ptr<ScanQueries> queries)
        : post_(std::move(post)), shared_(std::move(shared)), uid_(uid),
          queries_(std::move(queries)) {}

    void request() {
        // Requests made during a question merge: three polls while one is out set again_ once and
        // lead to one further question.
        if (asking_) {
            again_ = true;
            return;
        }
        asking_ = true;
        queries_->ask(uid_, [this](const ScanAnswers& answers) {
            post_([weak = shared_, answers] {
                if (auto shared = weak.lock(); shared && shared->answered) {
                    shared->answered(answers);
                }
            });
            // Cleared before request(), which would otherwise only set again_ and return, leaving
            // the Asker stuck.
            asking_ = false;
            if (again_) {
                again_ = false;
                request();
            }
        });
    }

  private:
    ScanPoller::Post post_;
    std::weak_ptr<Shared> shared_;
    std::uint32_t uid_;
    std::unique_ptr<ScanQueries> queries_;
    bool asking_ = false;
    bool again_ = false;
};

ScanPoller::MakeQueries ScanPoller::standardQueries() {
    return [] { return std::make_unique<DistantScanQueries>(); };
}

ScanPoller::ScanPoller(Post post, std::function<void(const ScanAnswers&)> answered,
                       std::uint32_t uid, MakeQueries makeQueries)
    : post_(std::move(post)), shared_(std::make_shared<Shared>()), uid_(uid) {
    shared_->answered = std::move(answered);
    std::promise<RunLoopRef> started;
    std::future<RunLoopRef> loop = started.get_future();
    thread_ = std::thread([this, &started, makeQueries = std::move(makeQueries)] {
        RunLoop asking;
        // makeQueries() is called here because the queries use the current thread's run loop.
        Asker asker(post_, shared_, uid_, makeQueries());
        // Set before the promise is fulfilled, so asker_ is valid by the time the constructor
        // returns.
        asker_ = &asker;
        started.set_value(asking.ref());
        asking.run();
        // The asker and its queries go before the loop; answers under way are dropped.
    });
    askingLoop_ = loop.get();
}

ScanPoller::~ScanPoller() {
    // The asking thread never waits on the scan server, so it ends as soon as it hears this.
    askingLoop_.stop();
    thread_.join();
    shared_->answered = nullptr;
}

void ScanPoller::poll() {
    affinity_.check();
    askingLoop_.post([this] { asker_->request(); });
}

} // namespace tavrel::uiserver
