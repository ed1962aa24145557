#include "autoupdate/testsupport/settings_service.h"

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
                return KVQGlobalSettingsClient(kKVQUpdatePreferencesServiceName).rootProxy() !=
                       nullptr;
            } catch (const std::exception&) {
                return false;
            }
        },
        patience);
    return answers ? std::move(service) : nullptr;
}

} // namespace tavrel::updatetest
