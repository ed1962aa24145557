// A GUI program for the daemon fixture's own test: run as a chosen user, it checks what the
// fixture promises its programs (identity, administrators, the daemons' sockets, the user's scan
// folder) from inside, and prints what it found.
#include "clients/scanserver/ipc_connection.h"
#include "outside/scankit/scan.h"
#include "platform/paths/paths.h"
#include "platform/sysinfo/sysinfo.h"

#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <unistd.h>

namespace {

std::string expected(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

TEST(GuiProbe, SeesItsUserAndTheDaemons) {
    ASSERT_NE(QApplication::instance(), nullptr);
    EXPECT_EQ(std::to_string(::getuid()), expected("PROBE_UID"));
    EXPECT_EQ(tavrel::sysinfo::isUserInAdminGroup(::getuid()), expected("PROBE_ADMIN") == "1");
    EXPECT_TRUE(tavrel::scanclient::IPCConnection::clientSocketForPath(
        tavrel::paths::resolve(tavrel::paths::kScanSocket)));
    std::string identifiers;
    for (const auto& identifier : scankit::QDMScan::userScanIdentifiers()) {
        identifiers += identifier + " ";
    }
    EXPECT_EQ(identifiers, expected("PROBE_SCANS"));
    std::cout << "probe uid " << ::getuid() << " scans " << identifiers << std::endl;
}

} // namespace
