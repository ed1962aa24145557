// Who may write settings through TavrelConfigD: the holders of the preferences right, asked of
// the authorization backend for the kernel-verified caller, and the administrators' group while
// the rights database does not define the right. Each writer runs as another user (setpriv).
#include "configd/core/caller_identity.h"
#include "configd/tests/daemon_fixture.h"
#include "platform/ipc/name_registry.h"
#include "platform/security/rights_database.h"
#include "platform/security/tests/fake_authority.h"
#include "platform/security/tests/private_bus.h"
#include "platform/testsupport/child_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel {
namespace {

using testing::ChildProcess;

// The account the administrators' group is named after for these tests (uid 1, primary group
// "daemon").
constexpr const char* kAdminGroup = "daemon";
constexpr uid_t kAdminUid = 1;

enum class Writer { Plain, Admin };
enum class RightsDatabase { Empty, AdminRule };
enum class Backend { Builtin, PolkitGranting };

// One row of the table: who writes, whether the rights database defines the right, which backend
// decides, and whether the value must end up in the file. The name becomes part of the test's
// name, so it has to keep to letters and digits.
struct RightCase {
    const char* name;
    Writer writer;
    RightsDatabase database;
    Backend backend;
    bool stored;
};

class PreferencesRightTest : public testing::ConfigDaemonTest,
                             public ::testing::WithParamInterface<RightCase> {
  protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "acts as other users";
        ConfigDaemonTest::SetUp();
        ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
        ASSERT_NE(paths::ensureDirectory(ipc::registeredNameDirectory(), 0, 0, 01777),
                  paths::CreateResult::Failed);
    }

    // Writes `value` as NonDisinfectFolder as the writer and waits until the service answered
    // the read behind it.
    void writeAs(Writer writer, const std::string& value) {
        const std::string id =
            std::to_string(writer == Writer::Plain ? testing::kPlainUserId : kAdminUid);
        std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid", id, "--regid", id};
        // --clear-groups drops the groups inherited from root, while --init-groups loads those the
        // user database lists for the uid, so the administrator's membership comes from the
        // system's own records.
        command.push_back(writer == Writer::Plain ? "--clear-groups" : "--init-groups");
        for (const char* argument : {TAVREL_SETTINGS_READ_CLIENT, kKVQCommonPreferencesServiceName,
                                     "NonDisinfectFolder"}) {
            command.push_back(argument);
        }
        command.push_back(value);
        std::unique_ptr<ChildProcess> client = ChildProcess::start(command);
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(client->waitForLine("answered", kPatience));
    }

    // As a member it is in the environment before SetUp() runs, and so before startDaemon()
    // launches the child.
    testing::ScopedEnv adminGroup_{"TAVREL_ADMIN_GROUP", kAdminGroup};
};

TEST_P(PreferencesRightTest, OnlyHoldersOfTheRightWrite) {
    const RightCase& each = GetParam();
    // With Empty the right stays undefined, and the decision has to fall back on the
    // administrators' group.
    if (each.database == RightsDatabase::AdminRule) {
        ASSERT_EQ(security::setRight(kPreferencesRight, pl::Value("authenticate-admin")),
                  security::RightsStatus::Success);
    }
    // Declared outside the branch so that they last as long as the daemon needs them. Destruction
    // runs in reverse: the variables are restored first, then the authority goes, then the bus it
    // was given.
    std::unique_ptr<testing::PrivateBus> bus;
    std::unique_ptr<testing::FakeAuthority> authority;
    std::optional<testing::ScopedEnv> systemBus;
    std::optional<testing::ScopedEnv> backend;
    if (each.backend == Backend::PolkitGranting) {
        bus = std::make_unique<testing::PrivateBus>(root_.path(), "system_bus");
        authority = std::make_unique<testing::FakeAuthority>(bus->address());
        authority->answer(testing::Answer::Authorized);
        // Both variables must be set before startDaemon(), because a child takes its environment
        // when it is launched.
        systemBus.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str());
        backend.emplace("TAVREL_AUTHORIZATION", "polkit");
    } else {
        // The backend is named here too, so that a value in the test runner's environment cannot
        // choose it.
        backend.emplace("TAVREL_AUTHORIZATION", "builtin");
    }
    startDaemon();
    writeAs(each.writer, "/Users/Shared/Elsewhere");
    const pl::Dictionary stored = fileAt(paths::kCommonPreferences);
    // The key is looked for before at() asks for it. The value is compared too, because a key that
    // holds something else also means the write was refused.
    const bool written = stored.count("NonDisinfectFolder") != 0 &&
                         stored.at("NonDisinfectFolder") == pl::Value("/Users/Shared/Elsewhere");
    EXPECT_EQ(written, each.stored);
    if (authority) {
        // One matching question is enough. It must carry the plain user's id, which shows that the
        // daemon asked about the caller and not about itself; a polkit row with another writer
        // would need another id here.
        bool askedForTheRight = false;
        for (const auto& question : authority->questions()) {
            askedForTheRight |= question.action == kPreferencesRight &&
                                question.uid == static_cast<std::int32_t>(testing::kPlainUserId);
        }
        EXPECT_TRUE(askedForTheRight);
    }
}

// The first and last rows differ in the backend alone, which turns a refusal into a stored value.
// The two Empty rows cover the fallback: with no right defined, the administrator's write is
// stored and the plain user's is still refused.
INSTANTIATE_TEST_SUITE_P(
    Writers, PreferencesRightTest,
    ::testing::Values(RightCase{"PlainUserRefused", Writer::Plain, RightsDatabase::AdminRule,
                                Backend::Builtin, false},
                      RightCase{"AdminStored", Writer::Admin, RightsDatabase::AdminRule,
                                Backend::Builtin, true},
                      RightCase{"AdminStoredWithoutTheRight", Writer::Admin, RightsDatabase::Empty,
                                Backend::Builtin, true},
                      RightCase{"PlainUserRefusedWithoutTheRight", Writer::Plain,
                                RightsDatabase::Empty, Backend::Builtin, false},
                      RightCase{"PolkitGrantedPlainUserStored", Writer::Plain,
                                RightsDatabase::AdminRule, Backend::PolkitGranting, true}),
    [](const ::testing::TestParamInfo<RightCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavrel
