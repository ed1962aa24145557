/*
 * Holds one in-memory copy of the mail settings, which each reload rebuilds from the defaults and
 * the getters read one field at a time. The managed copy is applied before the local file, so a
 * key in the local file replaces the managed value and a key absent there leaves it standing. Each
 * getter locks separately, so two calls in a row can fall on either side of a reload.
 */
#include "scanserver/mailprefs/ss_prefs.h"

#include "foundation/settingsclient/common_settings.h"
#include "platform/paths/paths.h"
#include "scanserver/mailprefs/settings_file.h"
#include "scanserver/mailprefs/smtp_port.h"

#include <atomic>
#include <mutex>

namespace tavrel {
namespace {

constexpr std::size_t kMaxAddressLength = 255;

struct MailSettings {
    bool forGui = commonsettings::kDefaultEmailForGUI;
    bool forVigimon = commonsettings::kDefaultEmailForVG;
    bool errorMailsWanted = false;
    std::string serverAddress;
    std::uint16_t serverPort = commonsettings::kDefaultSMTPServerPort;
    // In SMTP this is the empty reverse path; it stands for "no sender given".
    std::string sender = "<>";
    std::string recipient;
};

// prefsmutex: guards gSettings; the only lock of this module, never held while calling out.
std::mutex prefsmutex;
MailSettings gSettings;
std::atomic<std::uint64_t> gReloadCount{0};

std::string cut(const std::string& text) {
    return text.substr(0, kMaxAddressLength);
}

// Applies the keys one file holds; a value of the wrong type leaves what is there.
void applyFile(const pl::Dictionary& file, MailSettings& settings) {
    auto get = [&file](std::string_view key) -> const pl::Value* {
        auto found = file.find(key);
        return found == file.end() ? nullptr : &found->second;
    };
    // Only a real boolean counts: an integer 1 leaves the switch as it was.
    if (const pl::Value* value = get(commonsettings::kEmailForGUIKey); value && value->isBool()) {
        settings.forGui = *value->ifBool();
    }
    if (const pl::Value* value = get(commonsettings::kEmailForVGKey); value && value->isBool()) {
        settings.forVigimon = *value->ifBool();
    }
    if (const pl::Value* value = get(commonsettings::kEmailNotifTypeKey);
        value && value->isString()) {
        // Any string decides this both ways: a managed "A" followed by a local "a" ends as false.
        settings.errorMailsWanted =
            *value->ifString() == commonsettings::kEmailNotifTypeThreatsAndErrors;
    }
    if (const pl::Value* value = get(commonsettings::kSMTPServerAddrKey);
        value && value->isString()) {
        settings.serverAddress = *value->ifString();
    }
    if (const pl::Value* value = get(commonsettings::kSMTPServerPortKey)) {
        // The port has no type check here, unlike the other keys: a managed 2525 followed by a
        // local "70000" ends as the default port, not as 2525.
        settings.serverPort = mailprefs::portFromValue(*value);
    }
    if (const pl::Value* value = get(commonsettings::kEmailSenderKey); value && value->isString()) {
        settings.sender = value->ifString()->empty() ? "<>" : cut(*value->ifString());
    }
    if (const pl::Value* value = get(commonsettings::kEmailRecipientKey);
        value && value->isString()) {
        settings.recipient = cut(*value->ifString());
    }
}

// The plain auto return type makes a copy while the lock is held, so no reference into gSettings
// gets out.
template <typename Read> auto underLock(Read read) {
    std::lock_guard lock(prefsmutex);
    return read(gSettings);
}

} // namespace

void ss_prefs_init() {
    ss_prefs_reload();
}

void ss_prefs_reload() {
    std::lock_guard lock(prefsmutex);
    gSettings = MailSettings{};
    for (std::string_view file :
         {paths::kManagedCopyCommonPreferences, paths::kCommonPreferences}) {
        if (auto settings =
                mailprefs::readRootOwnedSettings(file, mailprefs::ForeignFile::Delete)) {
            applyFile(*settings, gSettings);
        }
    }
    // Counted while the mutex is still held, so a caller that sees the new count gets this
    // reload's settings, or later ones, from the getters.
    ++gReloadCount;
}

bool ss_prefs_gui() {
    return underLock([](const MailSettings& settings) { return settings.forGui; });
}
bool ss_prefs_vg() {
    return underLock([](const MailSettings& settings) { return settings.forVigimon; });
}
bool ss_prefs_type() {
    return underLock([](const MailSettings& settings) { return settings.errorMailsWanted; });
}
std::string ss_prefs_server_address() {
    return underLock([](const MailSettings& settings) { return settings.serverAddress; });
}
std::uint16_t ss_prefs_server_port() {
    return underLock([](const MailSettings& settings) { return settings.serverPort; });
}
std::string ss_prefs_sender() {
    return underLock([](const MailSettings& settings) { return settings.sender; });
}
std::string ss_prefs_recipient() {
    return underLock([](const MailSettings& settings) { return settings.recipient; });
}
bool ss_prefs_mail_configured() {
    // One lock covers all three fields, so the answer describes a single reload, which three
    // separate getter calls could not promise.
    return underLock([](const MailSettings& settings) {
        return !settings.serverAddress.empty() && settings.forGui && settings.forVigimon;
    });
}
std::uint64_t ss_prefs_reload_count() {
    return gReloadCount.load();
}

} // namespace tavrel
