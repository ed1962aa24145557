/*
 * Starts the settings program for a test and stores server credentials through it. Both functions
 * use a settings client of the same service name and poll until an answer shows that the service
 * is ready or has taken the value. The credentials can therefore be stored once
 * startSettingsService() has handed out a process.
 */
#include "autoupdate/testsupport/settings_service.h"

#include "foundation/crypto/kbqcoder.h"
#include "foundation/settingsclient/settings_client.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "platform/testsupport/eventually.h"

#include <exception>

namespace tavrel::updatetest {

std::unique_ptr<testing::ChildProcess> startSettingsService(const std::string& program,
                                                            std::chrono::milliseconds patience) {
    std::unique_ptr<testing::ChildProcess> service = testing::ChildProcess::start({program});
    if (!service) {
        return nullptr;
    }
    const bool answers = testing::eventually(
        [] {
            try {
                // An exception counts as "not yet": the service may still be starting, so polling
                // goes on until patience runs out.
                return KVQGlobalSettingsClient(kKVQUpdatePreferencesServiceName).rootProxy() !=
                       nullptr;
            } catch (const std::exception&) {
                return false;
            }
        },
        patience);
    // When there is no answer in time, the process object is destroyed on return and the caller
    // gets nothing to hold.
    return answers ? std::move(service) : nullptr;
}

bool setPrimaryServerCredentials(const std::string& user, const std::string& password,
                                 std::chrono::milliseconds patience) {
    KVQGlobalSettingsClient settings(kKVQUpdatePreferencesServiceName);
    settings.setObjectForKeySender(
        pl::Value(pl::Dictionary{{"CredentialsUserName", pl::Value(encryptString(user))},
                                 {"CredentialsPassword", pl::Value(encryptString(password))}}),
        "PrimaryServerCredentials", "com.tavrel.component.gui");
    // The write goes in as one dictionary, but is checked through the separate password key. The
    // comparison is between encrypted texts, so it relies on encryptString() giving the same text
    // for the same password.
    return testing::eventually(
        [&] { return settings.stringForKey("PrimaryServerPassword") == encryptString(password); },
        patience);
}

} // namespace tavrel::updatetest
