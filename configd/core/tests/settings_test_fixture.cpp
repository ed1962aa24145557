/*
 * Implements the helpers of the settings tests: recording and building change notifications,
 * finding caller identities in the machine's user database, and reading and writing files under
 * the test's root. Groups built from SettingsTest::environment() share the fixture's poster and
 * credential store, so announcements from several groups land in one list, in posting order.
 */
#include "configd/core/tests/settings_test_fixture.h"

#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"

#include <filesystem>
#include <fstream>
#include <grp.h>
#include <ostream>
#include <pwd.h>
#include <unistd.h>

namespace tavrel::testing {

// GoogleTest finds this overload by argument-dependent lookup when it prints a failed comparison,
// so it must stay in the namespace of PostedNotification.
void PrintTo(const PostedNotification& notification, std::ostream* out) {
    *out << notification.name << " {";
    for (const auto& [key, value] : notification.userInfo) {
        *out << " " << key << "=" << value.stringOr("?");
    }
    *out << " }";
}

// The name is copied because the view may no longer be valid when the test inspects the list.
void RecordingPoster::post(std::string_view name, const pl::Dictionary& userInfo) {
    posted.push_back({std::string(name), userInfo});
}

PostedNotification changeOf(std::string_view key, KVQModificationType type,
                            std::optional<std::string_view> source) {
    PostedNotification notification{
        std::string(KVQGlobalSettingsDidChangeNotification),
        {{std::string(KVQGlobalSettingsKeyModified), pl::Value(key)},
         {std::string(KVQGlobalSettingsModificationType), pl::Value(modificationTypeName(type))}}};
    // Without a source the key is left out, not stored as an empty string; the difference counts
    // because notifications are compared as whole dictionaries.
    if (source) {
        notification.userInfo.emplace(KVQGlobalSettingsModifiedSource, pl::Value(*source));
    }
    return notification;
}

namespace {

constexpr pid_t kOtherProcess = 1;

// Gives nullopt for a missing user, for root and for this process's own user, so a returned caller
// always differs from both. The fields are copied out at once because getpwnam may reuse its
// storage on the next call.
std::optional<CallerIdentity> callerNamed(const char* name) {
    const passwd* user = ::getpwnam(name);
    if (user == nullptr || user->pw_uid == 0 || user->pw_uid == ::geteuid()) {
        return std::nullopt;
    }
    return CallerIdentity{user->pw_uid, user->pw_gid, kOtherProcess};
}

} // namespace

std::optional<CallerIdentity> administratorCaller() {
    return callerNamed("nobody");
}

std::optional<CallerIdentity> ordinaryCaller() {
    const group* administrators = ::getgrnam(kTestAdminGroup);
    // When the group does not exist, gid_t(-1) stands for "no group", and candidates are then
    // judged by their uid alone.
    const gid_t adminGid = administrators != nullptr ? administrators->gr_gid : gid_t(-1);
    // The first acceptable name wins. Only the primary group is compared; supplementary
    // memberships are not looked at.
    for (const char* name : {"daemon", "bin", "sys"}) {
        if (std::optional<CallerIdentity> caller = callerNamed(name)) {
            if (caller->gid != adminGid) {
                return caller;
            }
        }
    }
    return std::nullopt;
}

TestSettingsGroup::TestSettingsGroup(KVQSettingsEnvironment environment, pl::Dictionary defaults,
                                     std::string domain)
    : KVQGlobalSettings("com.tavrel.TestPreferences", std::move(domain), std::nullopt,
                        std::move(environment)),
      defaults_(std::move(defaults)) {
    // In the constructor body defaults_ is set and the override of defaults() is in effect;
    // neither holds while the base constructor runs.
    registerDefaults();
}

KVQSettingsEnvironment SettingsTest::environment() const {
    return KVQSettingsEnvironment{poster_, credentials_, {}};
}

std::string SettingsTest::resolved(std::string_view suitePath) const {
    return paths::resolve(suitePath);
}

void SettingsTest::writeSuiteFile(std::string_view suitePath,
                                  const pl::Dictionary& contents) const {
    const std::filesystem::path path = resolved(suitePath);
    std::filesystem::create_directories(path.parent_path());
    pl::WriteResult written = pl::writeFile(path, pl::Value(contents), pl::Format::Xml);
    // ASSERT_TRUE returns from this helper only: a failed write marks the test as failed, but the
    // calling test carries on.
    ASSERT_TRUE(written) << written.error;
}

void SettingsTest::writeSuiteText(std::string_view suitePath, std::string_view text) const {
    const std::filesystem::path path = resolved(suitePath);
    std::filesystem::create_directories(path.parent_path());
    // Binary mode and truncation leave exactly the given bytes in the file, so a test can store
    // text that is not a valid property list.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

pl::Dictionary SettingsTest::domainFile(std::string_view domain) const {
    pl::DecodeResult read = pl::readFile(
        resolved(std::string(paths::kPreferencesDir) + "/" + std::string(domain) + ".plist"));
    if (!read || !read.value->isDictionary()) {
        return {};
    }
    return *read.value->ifDictionary();
}

} // namespace tavrel::testing
