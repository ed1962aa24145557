// Shared fixture of the configuration daemon's in-process tests: a temporary root, a poster that
// records what the groups announce, an in-memory credential store, and helpers for the files
// the groups read and write.
#pragma once

#include "configd/core/caller_identity.h"
#include "configd/core/credential_store.h"
#include "configd/core/global_settings.h"
#include "configd/core/notification_poster.h"
#include "platform/plist/value.h"
#include "platform/testsupport/testsupport.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::testing {

struct PostedNotification {
    std::string name;
    pl::Dictionary userInfo;
    bool operator==(const PostedNotification&) const = default;
};
void PrintTo(const PostedNotification& notification, std::ostream* out);

class RecordingPoster final : public NotificationPoster {
  public:
    void post(std::string_view name, const pl::Dictionary& userInfo) override;
    std::vector<PostedNotification> posted;
};

// The change notification a write should post.
PostedNotification changeOf(std::string_view key, KVQModificationType type,
                            std::optional<std::string_view> source);

// A group with the defaults a test gives it, in its own domain.
class TestSettingsGroup final : public KVQGlobalSettings {
  public:
    TestSettingsGroup(KVQSettingsEnvironment environment, pl::Dictionary defaults,
                      std::string domain = "com.tavrel.test");
    pl::Dictionary defaults() override { return defaults_; }

  private:
    pl::Dictionary defaults_;
};

// The administrators' group of the tests that need one: "nobody" is its only member by primary
// group.
inline constexpr const char* kTestAdminGroup = "nogroup";
// Other processes' callers, as the kernel would report them; nullopt when the machine has no
// such user.
// "nobody", an administrator under kTestAdminGroup, unless this process runs as nobody.
std::optional<CallerIdentity> administratorCaller();
// A user that is neither root, nor this process's user, nor an administrator.
std::optional<CallerIdentity> ordinaryCaller();

class SettingsTest : public ::testing::Test {
  protected:
    KVQSettingsEnvironment environment() const;

    // Writes a property-list file of the suite (a path as the suite names it), making folders.
    void writeSuiteFile(std::string_view suitePath, const pl::Dictionary& contents) const;
    void writeSuiteText(std::string_view suitePath, std::string_view text) const;
    std::string resolved(std::string_view suitePath) const;
    // The domain's file on disk; empty when it cannot be read.
    pl::Dictionary domainFile(std::string_view domain) const;

    const std::vector<PostedNotification>& posted() const { return poster_->posted; }
    void clearPosted() { poster_->posted.clear(); }

    ScopedRoot root_;
    std::shared_ptr<RecordingPoster> poster_ = std::make_shared<RecordingPoster>();
    std::shared_ptr<InMemoryCredentialStore> credentials_ =
        std::make_shared<InMemoryCredentialStore>();
    const CallerIdentity self_ = CallerIdentity::thisProcess();
};

} // namespace tavrel::testing
