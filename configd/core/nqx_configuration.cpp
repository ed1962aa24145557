/*
 * Keeps a property-list file in step with two IDs read from the common preferences.
 * startObserving() routes settings changes to handleGlobalSettingsDidChange(), which calls
 * createConfiguration() when the customer ID was the modified key. startObserving() itself writes
 * nothing, so the first file needs a direct call to createConfiguration(). That method merges the
 * IDs into an existing dictionary or starts from defaultNQXDictionary(), then writes the file and,
 * as root, sets its owner.
 */
#include "configd/core/nqx_configuration.h"

#include "configd/core/settings_change_observer.h"
#include "foundation/logger/logger.h"
#include "outside/scankit/live_lookup_file.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/sysinfo/sysinfo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace tavrel {
namespace {

constexpr mode_t kFileMode = 0644;

void logFailure(const std::string& reason) {
    tavrellogger_log(log::Level::Error,
                     "Cannot write the live-lookup configuration file: " + reason);
}

} // namespace

KVQNQXConfiguration::KVQNQXConfiguration(std::shared_ptr<KVQCommonPreferences> commonPreferences)
    : commonPreferences_(std::move(commonPreferences)) {}

bool KVQNQXConfiguration::startObserving(notify::DistributedNotificationCenter& center) {
    // The handler captures this, so the object must stay alive for as long as the registration can
    // deliver.
    registration_ = observeGlobalSettingsChanges(
        center, "the live-lookup configuration",
        [this](const pl::Dictionary& userInfo) { handleGlobalSettingsDidChange(userInfo); });
    return static_cast<bool>(registration_);
}

void KVQNQXConfiguration::handleGlobalSettingsDidChange(const pl::Dictionary& userInfo) {
    affinity_.check();
    // A change of the machine ID alone does not pass this test; its new value reaches the file at
    // the next write.
    auto found = userInfo.find(KVQGlobalSettingsKeyModified);
    if (found != userInfo.end() &&
        found->second == pl::Value(KVQCommonPreferences::kCustomerIdKey)) {
        createConfiguration();
    }
}

std::string KVQNQXConfiguration::commonString(std::string_view key) {
    // Reads under this process's own identity. A missing ID becomes an empty string, so the file
    // holds both ID keys either way.
    return commonPreferences_->stringForKey(CallerIdentity::thisProcess(), key).value_or("");
}

pl::Dictionary KVQNQXConfiguration::defaultNQXDictionary() {
    using namespace scankit;
    return {
        {std::string(kNQXHexIDCustomer),
         pl::Value(commonString(KVQCommonPreferences::kCustomerIdKey))},
        {std::string(kNQXHexIDMachine),
         pl::Value(commonString(KVQCommonPreferences::kMachineIdKey))},
        {std::string(kNQXServerList), pl::Value(kDefaultServerList)},
        {std::string(kNQXTopLevelDomain), pl::Value(kDefaultTopLevelDomain)},
        {std::string(kNQXTimeout), pl::Value(kDefaultTimeout)},
        {std::string(kNQXTTLFile), pl::Value(kDefaultTTLFile)},
        {std::string(kNQXMaxSessions), pl::Value(kDefaultMaxSessions)},
    };
}

bool KVQNQXConfiguration::createConfiguration() {
    affinity_.check();
    const std::string path = paths::resolve(paths::kLiveLookupConfiguration);
    pl::Dictionary contents;
    pl::DecodeResult existing = pl::readFile(path);
    // A file that is absent, cannot be decoded or holds something other than a dictionary takes
    // the else branch, where the defaults replace its whole contents.
    if (existing && existing.value->isDictionary()) {
        contents = std::move(*existing.value->ifDictionary());
        contents.insert_or_assign(std::string(scankit::kNQXHexIDCustomer),
                                  pl::Value(commonString(KVQCommonPreferences::kCustomerIdKey)));
        contents.insert_or_assign(std::string(scankit::kNQXHexIDMachine),
                                  pl::Value(commonString(KVQCommonPreferences::kMachineIdKey)));
    } else {
        contents = defaultNQXDictionary();
    }
    pl::WriteResult written = pl::writeFile(path, pl::Value(contents), pl::Format::Xml, kFileMode);
    if (!written) {
        logFailure(written.error);
        return false;
    }
    // Changing the owner to root needs root's rights, so for any other user the step is skipped
    // and the write alone counts as success.
    if (::geteuid() == 0) {
        const gid_t group = sysinfo::adminGroupId().value_or(0);
        // The new contents are already in place here, so false can also mean a written file with
        // the wrong owner. The flag makes a symbolic link at the path change owner itself, not its
        // target.
        if (::fchownat(AT_FDCWD, path.c_str(), 0, group, AT_SYMLINK_NOFOLLOW) != 0) {
            logFailure("cannot set the owner of " + path + ": " + std::strerror(errno));
            return false;
        }
    }
    return true;
}

} // namespace tavrel
