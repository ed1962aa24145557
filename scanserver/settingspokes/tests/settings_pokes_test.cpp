/*
 * Drives the settings-change handler and the pokes against socket servers that run on threads of
 * the test process, under a temporary root. The fixture points TAVREL_ROOT at that root, so the
 * paths the code resolves lead to the sockets and files made here. Most cases build a
 * notification, pass it straight to the handler, and then compare what the fake services and the
 * notifier recorded. The time-out cases call a poke directly and measure how long it holds the
 * caller.
 */
#include "foundation/settingsclient/settings_protocol.h"
#include "platform/plist/atomic_file.h"
#include "platform/posix/unique_fd.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/mailprefs/ss_prefs.h"
#include "scanserver/settingspokes/settings_pokes.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// A root-only service socket that records each request of `requestSize` bytes and answers
// `replySize` zero bytes, or never answers.
class FakeService {
  public:
    // Dribble: kDribbled bytes of the reply, each a little less than a step after the last, and
    // then nothing.
    enum class Answer { Reply, Never, Dribble };
    // Eight pauses of 1500 ms take 12 s, twice the 6 s an exchange may last, so the deadline runs
    // out before the dribble does.
    static constexpr std::size_t kDribbled = 8;
    // 2000 ms * 3 / 4 = 1500 ms: below the step time-out, so no single wait fails and only the
    // deadline of the whole exchange can end the poke.
    static constexpr auto kDribblePause = kPokeStepTimeout * 3 / 4;

    // The socket is bound and listening before the thread starts, so a poke made right after
    // construction is queued even if serve has not reached accept.
    FakeService(const std::string& path, std::size_t requestSize, std::size_t replySize,
                Answer answer)
        : requestSize_(requestSize), replySize_(replySize), answer_(answer) {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
                  0);
        EXPECT_EQ(::listen(listener_.get(), 8), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // serve looks at stop_ between polls, at most 20 ms apart, and between dribbled bytes, so the
    // join can take up to one dribble pause. Joining here keeps the members alive for as long as
    // the thread uses them.
    ~FakeService() {
        stop_ = true;
        thread_.join();
    }

    // Returns a copy made under the lock, because the service thread may be adding to the list.
    std::vector<std::vector<std::uint8_t>> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void serve() {
        // Keeps unanswered connections open until the service stops. Closing one would give the
        // caller an end of stream, and the poke would fail at once instead of running into its
        // time-out.
        std::vector<UniqueFd> held;
        while (!stop_) {
            pollfd watched{listener_.get(), POLLIN, 0};
            // A short time-out instead of an endless wait, so that stop_ is noticed when nobody
            // connects.
            if (::poll(&watched, 1, 20) != 1) {
                continue;
            }
            UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            std::vector<std::uint8_t> request(requestSize_);
            std::size_t filled = 0;
            // A stream socket may deliver one request in several pieces, so reading goes on until
            // the expected size is there or the peer closes.
            while (filled < request.size()) {
                ssize_t got =
                    ::recv(client.get(), request.data() + filled, request.size() - filled, 0);
                if (got <= 0) {
                    break;
                }
                filled += static_cast<std::size_t>(got);
            }
            // Cut to what really arrived, so that the size checks in the tests notice a short
            // request.
            request.resize(filled);
            {
                // Stored before any answer goes out, which lets a test look at the list as soon as
                // a successful poke returns. The lock is released before the answer, so a slow
                // dribble does not block requests().
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            if (answer_ == Answer::Reply) {
                std::vector<std::uint8_t> reply(replySize_, 0);
                ::send(client.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
            } else if (answer_ == Answer::Dribble) {
                const std::uint8_t byte = 0;
                for (std::size_t sent = 0; sent < kDribbled && !stop_; ++sent) {
                    std::this_thread::sleep_for(kDribblePause);
                    // Fails once the caller has given up and closed its end, which ends the
                    // dribble early; MSG_NOSIGNAL keeps that from killing the test process.
                    if (::send(client.get(), &byte, 1, MSG_NOSIGNAL) != 1) {
                        break;
                    }
                }
                held.push_back(std::move(client));
            } else {
                held.push_back(std::move(client));
            }
        }
    }

    UniqueFd listener_;
    std::size_t requestSize_;
    std::size_t replySize_;
    Answer answer_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> requests_;
    std::thread thread_;
};

// Keeps the keys of settings-changed records in the order they were posted; the other events are
// swallowed.
class CountingNotifier final : public ScanEventNotifier {
  public:
    void logMessage(const pl::Dictionary&) override {}
    void postScanCompleted(std::string_view, const pl::Date&) override {}
    void postScanDeleted(std::string_view) override {}
    void postScanAborted(std::string_view) override {}
    void postScanStopped(std::string_view, std::string_view) override {}
    void postSettingsChanged(std::string_view key) override { keys.emplace_back(key); }
    std::vector<std::string> keys;
};

// Builds what the handler expects from the settings service. The uid defaults to 0 because the
// handler drops everything else.
notify::DistributedNotification change(const std::string& key, const std::string& sender,
                                       uid_t uid = 0) {
    notify::DistributedNotification notification;
    notification.name = KVQGlobalSettingsDidChangeNotification;
    notification.userInfo = {{KVQGlobalSettingsKeyModified, pl::Value(key)},
                             {KVQGlobalSettingsModifiedSource, pl::Value(sender)}};
    notification.senderUid = uid;
    return notification;
}

// Copies the bytes out instead of casting the pointer, which avoids alignment and aliasing
// trouble. The input must hold at least 4 bytes, so the callers assert the size first.
std::uint32_t firstWord(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data(), sizeof word);
    return word;
}

class SettingsPokesTest : public ::testing::Test {
  protected:
    // Makes the folder the sockets are bound in and the parent of the Vigimon bundle, but not the
    // bundle itself: a test counts as having no on-access service until it calls installVigimon.
    SettingsPokesTest() {
        std::filesystem::create_directories(root_ / "var/run");
        std::filesystem::create_directories(root_ / "Library/Tavrel Anti-Virus");
    }
    void installVigimon() {
        std::filesystem::create_directories(root_ / "Library/Tavrel Anti-Virus/Vigimon.app");
    }
    std::string onAccessSocket() const { return root_ / "var/run/com.tavrel.kvq.vg.ipcs"; }
    std::string updateSocket() const { return root_ / "var/run/com.tavrel.dzr.ipcs"; }

    // The order matters: rootEnv_ takes its value from root_, and handler_ keeps a reference to
    // notifier_. Destruction runs the other way, so the environment override goes before the
    // folder it names.
    testing::ScopedTempDir root_;
    testing::ScopedEnv rootEnv_{"TAVREL_ROOT", root_.path().c_str()};
    CountingNotifier notifier_;
    SettingsChangeHandler handler_{notifier_};
};

TEST_F(SettingsPokesTest, KeysPokeTheirServices) {
    installVigimon();
    // Takes requests of 12 bytes and answers with 4, the sizes of the on-access exchange.
    FakeService onAccess(onAccessSocket(), 12, 4, FakeService::Answer::Reply);
    FakeService update(updateSocket(), autoupdate::kGWMessageSize, autoupdate::kGWMessageSize,
                       FakeService::Answer::Reply);
    struct Case {
        const char* key;
        const char* sender;
        std::size_t onAccessPokes;
        std::size_t updatePokes;
        bool recorded;
    };
    const Case cases[] = {
        {"InArchives", "com.tavrel.app", 1, 0, true},
        {"PrimaryServerProxyPort", "com.tavrel.app", 0, 1, true},
        {"ExcludedItem", "com.tavrel.app", 1, 0, true},
        {"UpdateInterval", "", 0, 1, true},
        {"ScanInterval", "com.tavrel.app", 0, 0, true},
        {"AutoLaunch", "com.tavrel.component.tvk", 0, 0, false},
    };
    // The services add to their lists for the whole test, so each case is judged by the growth
    // since the one before. For "ExcludedItem" the on-access list grows from 1 to 2, which counts
    // as one poke.
    std::size_t onAccessBefore = 0;
    std::size_t updateBefore = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.key);
        notifier_.keys.clear();
        // Each poke is an exchange the handler finishes before it returns: the service has
        // recorded the request before it replied.
        handler_.handleGlobalSettingsDidChange(change(test.key, test.sender));
        auto onAccessRequests = onAccess.requests();
        auto updateRequests = update.requests();
        EXPECT_EQ(onAccessRequests.size() - onAccessBefore, test.onAccessPokes);
        EXPECT_EQ(updateRequests.size() - updateBefore, test.updatePokes);
        EXPECT_EQ(notifier_.keys,
                  test.recorded ? std::vector<std::string>{test.key} : std::vector<std::string>{});
        onAccessBefore = onAccessRequests.size();
        updateBefore = updateRequests.size();
    }
    // Checks the two requests each service has collected by now: the first word is the command, 3
    // for the on-access reload and 2 for the update service's.
    for (const auto& request : onAccess.requests()) {
        ASSERT_EQ(request.size(), 12u);
        EXPECT_EQ(firstWord(request), 3u);
    }
    for (const auto& request : update.requests()) {
        ASSERT_EQ(request.size(), autoupdate::kGWMessageSize);
        EXPECT_EQ(firstWord(request), 2u);
        // Everything after the 4-byte command must be zero, so stray memory in the message would
        // show up here.
        EXPECT_TRUE(std::all_of(request.begin() + 4, request.end(), [](auto b) { return b == 0; }));
    }
}

TEST(SettingsPokeKeys, EachKeyBelongsToTheServiceThatReadsIt) {
    const std::string_view onAccessKeys[] = {"AutoLaunch",  "InArchives",         "NetworkVolumes",
                                             "ac:onAccess", "DetectButDontBlock", "ExcludedItem"};
    std::vector<std::string> updateKeys = {"UpdateInterval", "UpdateFrequency", "UpdateUnits",
                                           "UpdateOnConnection", "SecondaryServer"};
    // Two locations with nine fields each give 18 keys, which with the five above make 23.
    // Building the names here checks the key tables against literal spellings instead of against
    // themselves.
    for (std::string_view location : {"Primary", "Secondary"}) {
        for (std::string_view field :
             {"ServerType", "ServerURL", "ServerUserName", "ServerPassword", "ServerProxy",
              "ServerProxyURL", "ServerProxyPort", "ServerProxyUserName", "ServerProxyPassword"}) {
            updateKeys.push_back(std::string(location) + std::string(field));
        }
    }
    for (std::string_view key : onAccessKeys) {
        EXPECT_TRUE(isOnAccessKey(key)) << key;
        EXPECT_FALSE(isUpdateKey(key)) << key;
    }
    for (const std::string& key : updateKeys) {
        EXPECT_TRUE(isUpdateKey(key)) << key;
        EXPECT_FALSE(isOnAccessKey(key)) << key;
    }
    // Near misses: settings keys that neither service is poked for, a name that shares the
    // "PrimaryServer" prefix, and the bare "ac:" of "ac:onAccess". Only whole keys may match.
    for (std::string_view key : {"FullScan", "LastUpdated", "UpdateLogIntoSyslog",
                                 "PrimaryServerCredentials", "", "ac:"}) {
        EXPECT_FALSE(isOnAccessKey(key) || isUpdateKey(key)) << key;
    }
}

TEST_F(SettingsPokesTest, WithoutTheOnAccessBundleOnlyTheRecordIsMade) {
    // The service listens although the bundle is absent, so an empty list shows that the handler
    // held back, not that a poke failed to connect.
    FakeService onAccess(onAccessSocket(), 12, 4, FakeService::Answer::Reply);
    handler_.handleGlobalSettingsDidChange(change("InArchives", "com.tavrel.app"));
    EXPECT_TRUE(onAccess.requests().empty());
    EXPECT_EQ(notifier_.keys, std::vector<std::string>{"InArchives"});
}

TEST_F(SettingsPokesTest, APlainUsersPostIsIgnored) {
    // With the bundle installed and a service listening, the sender's uid is the only thing left
    // that can stop the poke.
    installVigimon();
    FakeService onAccess(onAccessSocket(), 12, 4, FakeService::Answer::Reply);
    handler_.handleGlobalSettingsDidChange(change("InArchives", "com.tavrel.app", 65534));
    EXPECT_TRUE(onAccess.requests().empty());
    EXPECT_TRUE(notifier_.keys.empty());
}

TEST_F(SettingsPokesTest, AServiceThatNeverAnswersHoldsTheCallerAtMostTheTimeOut) {
    FakeService update(updateSocket(), autoupdate::kGWMessageSize, autoupdate::kGWMessageSize,
                       FakeService::Answer::Never);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pokeUpdateService());
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound, 1900 ms, shows that the poke really waited for the reply; the upper one,
    // 3500 ms, leaves room for a slow machine yet stays well below the 6 s of a whole exchange.
    EXPECT_GE(took, kPokeStepTimeout - 100ms);
    EXPECT_LT(took, kPokeStepTimeout + 1500ms);
    EXPECT_FALSE(pokeOnAccessService()) << "nobody listens there";
}

// The wait a serving thread declares for a poke is the whole exchange's: a service that answers
// a byte at a time, each within a step, holds the caller no longer than that either.
TEST_F(SettingsPokesTest, AServiceThatDribblesItsAnswerHoldsTheCallerAtMostTheExchangeTimeOut) {
    // Guards the test itself: if the dribble could end within the exchange's time, the check below
    // would prove nothing about the deadline.
    ASSERT_GT(FakeService::kDribbled * FakeService::kDribblePause, kPokeExchangeTimeout);
    FakeService update(updateSocket(), autoupdate::kGWMessageSize, autoupdate::kGWMessageSize,
                       FakeService::Answer::Dribble);
    const auto start = std::chrono::steady_clock::now();
    // Bytes come about 1.5, 3 and 4.5 s after the request, each within its step, until the
    // deadline at 6 s ends the poke.
    EXPECT_FALSE(pokeUpdateService());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, kPokeExchangeTimeout + 1500ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// The settings service stores a change before it announces it: the mail switches read after the
// announcement are the stored ones.
TEST_F(SettingsPokesTest, MailKeysChangedByTheServiceReadTheMailSettingsAgain) {
    std::filesystem::create_directories(root_ / "Library/Preferences");
    ASSERT_TRUE(pl::writeFile(root_ / "Library/Preferences/com.tavrel.kvq.plist",
                              pl::Value(pl::Dictionary{{"EmailForGUI", pl::Value(true)}}),
                              pl::Format::Xml));
    ss_prefs_init();
    // The file changes after ss_prefs_init, so the new value is seen only if something reads the
    // settings again.
    ASSERT_TRUE(pl::writeFile(root_ / "Library/Preferences/com.tavrel.kvq.plist",
                              pl::Value(pl::Dictionary{{"EmailForGUI", pl::Value(false)}}),
                              pl::Format::Xml));
    // The first three cases each fail for one reason: a key that is not a mail key, a sender other
    // than root, and the remote-management sender. The last two meet all the conditions.
    const struct {
        const char* key;
        const char* sender;
        uid_t uid;
        bool reread;
    } cases[] = {
        {"InArchives", "com.tavrel.app", 0, false},
        {"EmailForGUI", "com.tavrel.app", 65534, false},
        {"EmailForGUI", "com.tavrel.component.tvk", 0, false},
        {"SMTPServerAddr", "com.tavrel.app", 0, true},
        {"EmailForGUI", "com.tavrel.app", 0, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.key);
        // The counter is compared with its value before the call, so reloads from earlier cases do
        // not matter.
        const std::uint64_t before = ss_prefs_reload_count();
        handler_.handleGlobalSettingsDidChange(change(test.key, test.sender, test.uid));
        EXPECT_EQ(ss_prefs_reload_count() - before, test.reread ? 1u : 0u);
    }
    EXPECT_FALSE(ss_prefs_gui());
}

} // namespace
} // namespace tavrel
