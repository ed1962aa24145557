/*
 * Watches two keychain files from a run loop and checks which events arrive after changes made by
 * this process and by others. The fixture creates the first keychain with two items, and watch()
 * then starts the watcher, whose callback notes each event while the loop runs. A test therefore
 * makes a change, runs the loop and compares the whole list of events, so that extra or misordered
 * ones fail too.
 */
#include "platform/security/keychain_watcher.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::security {
namespace {

using namespace std::chrono_literals;
using testing::ScopedTempDir;

// Bounds the waits of a failing test; a passing one never comes near.
constexpr auto kPatience = 10s;

// The label equals the service, so a test can search by the same name that it later expects in an
// event.
std::vector<AttributeValue> attributesFor(std::string_view label) {
    return {{KeychainAttribute::Label, textAttribute(label)},
            {KeychainAttribute::Service, textAttribute(label)},
            {KeychainAttribute::Account, textAttribute("account")}};
}

struct Seen {
    KeychainEventKind kind;
    std::optional<std::string> label; // nullopt when the item could no longer be read
    bool operator==(const Seen&) const = default;
};

// Tests call watch() themselves, after SetUp has added both items, so that these are already in
// the file when watching starts.
class KeychainWatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(Keychain::create(first_, std::nullopt, &keychain_), KeychainStatus::Success);
        legacy_ = add("Legacy");
        other_ = add("Other");
    }

    KeychainItem add(std::string_view label) {
        std::optional<KeychainItem> item;
        EXPECT_EQ(keychain_->addGenericPassword(attributesFor(label), {}, std::nullopt, &item),
                  KeychainStatus::Success);
        return *item;
    }

    void watch() {
        std::string error;
        watcher_ = KeychainWatcher::start(
            loop_, {first_, second_},
            [this](const KeychainEvent& event) {
                // The label is read when the event is delivered, not when the change was made. A
                // deleted item can no longer answer, which is why deletions are noted without a
                // label.
                std::optional<AttributeBytes> label;
                std::optional<std::string> text;
                if (event.item.copyAttribute(KeychainAttribute::Label, &label) ==
                        KeychainStatus::Success &&
                    label) {
                    text = std::string(label->begin(), label->end());
                }
                seen_.push_back({event.kind, text});
            },
            &error);
        ASSERT_NE(watcher_, nullptr) << error;
    }

    // Returns false when time runs out. More events than asked for also end the wait, and the
    // comparison that follows catches them.
    bool waitForEvents(std::size_t count) {
        return loop_.runUntil([&] { return seen_.size() >= count; }, kPatience);
    }

    ScopedTempDir folder_;
    const std::string first_ = folder_ / "First.keychain";
    // In a folder that does not exist yet: the watcher makes it.
    const std::string second_ = folder_ / "Keychains/Second.keychain";
    std::shared_ptr<Keychain> keychain_;
    std::optional<KeychainItem> legacy_;
    std::optional<KeychainItem> other_;
    // Declared before the watcher that runs on it, so it is destroyed after the watcher.
    RunLoop loop_;
    std::unique_ptr<KeychainWatcher> watcher_;
    std::vector<Seen> seen_;
};

TEST_F(KeychainWatcherTest, ReportsUpdatesAndDeletionsOfEachItemInOrder) {
    watch();
    const std::vector<std::uint8_t> data{'x'};
    ASSERT_EQ(legacy_->modifyAttributesAndData({}, data), KeychainStatus::Success);
    // Waiting here keeps the two changes apart, so that the order of the events is settled.
    ASSERT_TRUE(waitForEvents(1));
    ASSERT_EQ(other_->remove(), KeychainStatus::Success);
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(seen_, (std::vector<Seen>{{KeychainEventKind::Update, "Legacy"},
                                        {KeychainEventKind::Delete, std::nullopt}}));
}

// Runs `body` in a child process; true when it succeeded.
bool inAnotherProcess(const std::function<bool()>& body) {
    const pid_t child = ::fork();
    // _exit skips the destructors and exit handlers in the child; otherwise the copied fixture
    // could clean up the folder that the parent still uses.
    if (child == 0) {
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    // A signal can interrupt the wait without the child having ended, so it is taken up again.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal counts as failed, as does a nonzero exit.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(KeychainWatcherTest, SeesOtherProcessesAndNewKeychainsButNotAdditions) {
    watch();
    ASSERT_TRUE(std::filesystem::is_directory(folder_ / "Keychains"));
    ASSERT_TRUE(inAnotherProcess([&] {
        std::shared_ptr<Keychain> second;
        std::optional<KeychainItem> item;
        return Keychain::create(second_, std::nullopt, &second) == KeychainStatus::Success &&
               second->addGenericPassword(attributesFor("Second"), {}, std::nullopt, &item) ==
                   KeychainStatus::Success;
    }));
    // The child's changes are queued by now: handle them without waiting.
    loop_.runFor(0s);
    EXPECT_TRUE(seen_.empty());

    // The item is now known to the watcher, so changing its data is an update and the first event
    // of this test.
    ASSERT_TRUE(inAnotherProcess([&] {
        std::optional<KeychainItem> item;
        const std::vector<std::uint8_t> data{'y'};
        return Keychain::open(second_)->findGenericPassword("Second", std::nullopt, &item) ==
                   KeychainStatus::Success &&
               item->modifyAttributesAndData({}, data) == KeychainStatus::Success;
    }));
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(seen_, (std::vector<Seen>{{KeychainEventKind::Update, "Second"}}));
}

// Garbage must not be taken for an empty keychain, which would report both "Legacy" and "Other" as
// deleted.
TEST_F(KeychainWatcherTest, AnUnreadableFileIsPassedOverUntilItCanBeRead) {
    watch();
    const std::string saved = folder_ / "saved";
    std::filesystem::copy_file(first_, saved);
    {
        std::FILE* file = std::fopen((folder_ / "garbage").c_str(), "w");
        std::fputs("garbage", file);
        std::fclose(file);
    }
    // The garbage is written under another name and renamed into place, so the watched path
    // changes in one step and never holds a half-written file.
    std::filesystem::rename(folder_ / "garbage", first_);
    tavrel::testing::runToShowNothingHappens(loop_, 100ms);
    EXPECT_TRUE(seen_.empty());

    // Back as it was, less one item: one deletion, relative to what was read last.
    std::filesystem::rename(saved, first_);
    std::shared_ptr<Keychain> restored = Keychain::open(first_);
    std::optional<KeychainItem> item;
    ASSERT_EQ(restored->findGenericPassword("Other", std::nullopt, &item), KeychainStatus::Success);
    ASSERT_EQ(item->remove(), KeychainStatus::Success);
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(seen_, (std::vector<Seen>{{KeychainEventKind::Delete, std::nullopt}}));
}

} // namespace
} // namespace tavrel::security
