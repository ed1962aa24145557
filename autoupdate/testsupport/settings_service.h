// TavrelConfigD for the update service's multi-process tests: started under the current root
// prefix and handed out once its update settings service answers, so that a test's first read or
// write reaches it. Test code only.
#pragma once

#include "platform/testsupport/child_process.h"

#include <chrono>
#include <memory>
#include <string>

namespace tavrel::updatetest {

// nullptr when the program could not be started or its update settings never answered within
// `patience`.
std::unique_ptr<testing::ChildProcess> startSettingsService(const std::string& program,
                                                            std::chrono::milliseconds patience);

// Stores the primary server's credentials as the desktop application does; true once the
// service answers the password stored, within `patience`.
bool setPrimaryServerCredentials(const std::string& user, const std::string& password,
                                 std::chrono::milliseconds patience);

} // namespace tavrel::updatetest
