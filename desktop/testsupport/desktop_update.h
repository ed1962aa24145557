// The desktop fixture with the update service added: everything DesktopDaemonsTest offers, plus
// an installed product that accepts the test PKI's signatures (the install helper, the product
// description, the trust files), a loopback update server serving a repository signed at test
// time, and the real TavrelAutoUpdate aimed at it over HTTP.
//
// The repository holds data set 8.0.1, whose one signature (Test.New) finds kNewDataContent; the
// data set in force does not. Nothing is started by SetUp beyond what DesktopDaemonsTest starts:
// call startDaemons() (the update daemon reads its settings from TavrelConfigD), optionally
// startVigimon(), then startAutoUpdate().
//
// Usage: derive a test fixture and link the CMake target tavrel_desktop_update_fixture, which also
// builds the update daemon, its bundle and the install helper first. Root only.
//
// Test code only. Threads: the test's main thread; the server serves on threads of its own.
#pragma once

#include "autoupdate/testserver/update_test_server.h"
#include "autoupdate/testsupport/package_builder.h"
#include "autoupdate/testsupport/test_pki.h"
#include "clients/autoupdate/update_client.h"
#include "desktop/testsupport/desktop_daemons.h"
#include "outside/helpers/fitwell/fitwell_files.h"
#include "outside/orvex/data_paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/testsupport/child_process.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

// Given by the fixture's CMake target (the header check compiles without).
#ifndef TAVREL_AUTOUPDATE
#define TAVREL_AUTOUPDATE "TavrelAutoUpdate"
#endif
#ifndef TAVREL_AUTOUPDATE_BUNDLE
#define TAVREL_AUTOUPDATE_BUNDLE "TavrelAutoUpdate.app"
#endif
#ifndef TAVREL_FITWELL
#define TAVREL_FITWELL "Fitwell"
#endif

namespace tavrel::app::testing {

// What only the served data set finds, and the threat it names.
inline const std::string kNewDataContent = "new data 1";
inline constexpr const char* kNewDataThreat = "Test.New";
inline constexpr const char* kNewDataVersion = "8.0.1";

class DesktopUpdateTest : public DesktopDaemonsTest {
  protected:
    static constexpr const char* kProductFolder = "/Library/Tavrel Anti-Virus";

    void SetUp() override {
        DesktopDaemonsTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        namespace fs = std::filesystem;
        for (const char* folder : {"/var/run", "/tmp", "/Library/Preferences", kProductFolder}) {
            fs::create_directories(root_.path() + folder);
        }
        ::chmod((root_.path() + "/tmp").c_str(), 01777);
        const std::string helper = root_.path() + std::string(fitwell::kFitwellProgram);
        fs::create_directories(fs::path(helper).parent_path());
        fs::copy_file(TAVREL_FITWELL, helper, fs::copy_options::overwrite_existing);
        fs::copy(TAVREL_AUTOUPDATE_BUNDLE, root_.path() + kProductFolder + "/TavrelAutoUpdate.app",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        std::string error;
        ASSERT_TRUE(builder().writeInstallation(root_.path(), &error)) << error;
        ASSERT_TRUE(builder().writeRepository(servedFolder(), &error)) << error;
        server_ = std::make_unique<updateserver::UpdateTestServer>(
            updateserver::ServerOptions{.folder = servedFolder()});
        ASSERT_TRUE(server_->start(&error)) << error;
        writeUpdateSettings();
    }

    void TearDown() override {
        if (autoUpdate_) {
            autoUpdate_->terminate();
            autoUpdate_.reset();
        }
        DesktopDaemonsTest::TearDown();
        if (server_) {
            server_->stop();
        }
    }

    // The update daemon, its last run (up to date) just now so that no interval run starts by
    // itself: runs come from Update Now only. Returns once it serves its sockets.
    void startAutoUpdate() {
        const std::string caches = root_.path() + "/Library/Caches/com.tavrel.dzr";
        std::filesystem::create_directories(caches);
        ASSERT_TRUE(pl::writeFile(
            caches + "/tavrelautoupdate.plist",
            pl::Value(pl::Dictionary{
                {"LastState", pl::Value(std::int64_t{autoupdate::kGWStateUpToDate})},
                {"LastTrigger", pl::Value(std::int64_t{autoupdate::kGWTriggerInterval})},
                {"LastServerType", pl::Value(std::int64_t{autoupdate::kGWServerPrimaryHttp})},
                {"LastServerURL", pl::Value(server_->origin() + "/")},
                {"LastTimeStamp", pl::Value(static_cast<std::int64_t>(::time(nullptr)))}}),
            pl::Format::Xml));
        autoUpdate_ = tavrel::testing::ChildProcess::start({TAVREL_AUTOUPDATE}, true);
        ASSERT_TRUE(autoUpdate_);
        ASSERT_TRUE(autoUpdate_->waitForLine("TavrelAutoUpdate ready", kGuiPatience));
    }

    // The server's path of the repository's signed manifest, the first file a run fetches after
    // the catalogue.
    std::string manifestTarget() const { return "/" + builder().recipe().cid + "/manifest.dat"; }
    std::string servedFolder() const { return root_.path() + "/served"; }

    // The data version the engine's container names now.
    std::string dataVersionInForce() const {
        std::ifstream container(root_.path() + std::string(orvex::kContainerFolder) + "/" +
                                std::string(orvex::kContainerName) +
                                std::string(orvex::kContainerExtension));
        return orvex::dataset::containerDataVersion(
            std::string(std::istreambuf_iterator<char>(container), {}));
    }

    updatetest::PackageBuilder builder() const {
        updatetest::RepositoryRecipe recipe;
        recipe.version = kNewDataVersion;
        recipe.signatures = {std::string("threat|") + kNewDataThreat +
                             "|literal:" + orvex::dataset::hex(kNewDataContent) + "|type=1"};
        return updatetest::PackageBuilder(pki(), std::move(recipe));
    }

    std::unique_ptr<updateserver::UpdateTestServer> server_;

  private:
    static const updatetest::TestPki& pki() {
        static const updatetest::TestPki shared;
        return shared;
    }

    // The primary server is the loopback server over HTTP, reached without a proxy.
    void writeUpdateSettings() {
        const std::string path = root_.path() + "/Library/Preferences/com.tavrel.dzr.plist";
        std::ofstream(path) << "<plist><dict><key>PrimaryServerType</key><integer>1</integer>"
                               "<key>PrimaryServerURL</key><string>"
                            << server_->origin()
                            << "/</string><key>PrimaryServerProxy</key><integer>2</integer>"
                               "</dict></plist>";
        ::chmod(path.c_str(), 0644);
    }

    std::unique_ptr<tavrel::testing::ChildProcess> autoUpdate_;
};

} // namespace tavrel::app::testing
