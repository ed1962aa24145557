// The update run's test fixture: a test root with the installed-product description and trust
// files of a test repository, the repository on a loopback server, and hooks that record every
// report (answering stop when a test says so), every installation and every update-log line.
#pragma once

#include "autoupdate/run/gw_update.h"
#include "autoupdate/run/gw_update_run.h"
#include "autoupdate/run/tests/road_support.h"
#include "autoupdate/testserver/update_test_server.h"
#include "autoupdate/testsupport/catalogue_writer.h"
#include "autoupdate/testsupport/package_builder.h"
#include "autoupdate/url/gw_url.h"
#include "platform/paths/paths.h"
#include "platform/testsupport/testsupport.h"

#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>

namespace tavrel::autoupdate::runtest {

namespace fs = std::filesystem;

// One call of the report hook, flattened for comparison. A call with a null record leaves every
// field at its default, `more` included, so it reads as state 0.
struct Report {
    std::int32_t state = 0;
    std::int32_t word = 0;
    std::int32_t type = 0;
    bool more = false;
    GWTransfer transfer{};
};

// GoogleTest builds a new object for each test, so root, server and recorded lists start fresh;
// only the key material and the package builder are shared.
class RunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gw_url_forget_authentication();
        // leftTemporaries() iterates this folder and would throw if it did not exist.
        fs::create_directories(root_.path() + "/tmp");
        fs::create_directories(root_.path() + "/Library/Caches");
        updatetest::writeWholeFile(
            root_.path() + "/Library/Tavrel Anti-Virus/TavrelAutoUpdate.app/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleVersion</key><string>8.0.1</string></dict></plist>\n");
        std::string error;
        ASSERT_TRUE(builder().writeInstallation(root_.path(), &error)) << error;
        ASSERT_TRUE(builder().writeRepository(served(), &error)) << error;
        server_ = std::make_unique<updateserver::UpdateTestServer>(
            updateserver::ServerOptions{.folder = served()});
        ASSERT_TRUE(server_->start(&error)) << error;
        gw_update_hooks hooks;
        // The report is stored before stopWhen_ is asked, so the one that triggers a stop is also
        // in the list. stopWhen_ runs with mutex_ held: it must judge by its argument alone,
        // because calling reports(), last(), states() or log() from it would lock the same
        // non-recursive mutex again.
        hooks.report = [this](const GWStatusRecord* record, bool more) {
            std::lock_guard lock(mutex_);
            Report report;
            if (record != nullptr) {
                report = {record->state, record->information.word, record->server.type, more,
                          record->information.download};
            }
            reports_.push_back(report);
            return stopWhen_ && stopWhen_(report);
        };
        // Nothing is installed here: the hook counts the call and plays the outcome chosen in
        // installAnswer_. With 1 the record becomes kGWStateUpdated; with another value, say 0, it
        // becomes kGWStateUpdateError with word 1.
        hooks.install = [this](GWStatusRecord& record, bool, std::uint8_t*) {
            ++installs_;
            if (installAnswer_ == 1) {
                record.state = kGWStateUpdated;
            } else {
                record.state = kGWStateUpdateError;
                record.information.word = 1;
            }
            return installAnswer_;
        };
        // A plain text comparison: even "localhost" counts as unreachable.
        hooks.reachable = [](const std::string& host) { return host == "127.0.0.1"; };
        hooks.log = [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            log_.push_back(text);
        };
        hooks.commonSettings = [] {
            return std::pair<std::optional<std::string>, std::optional<std::string>>{};
        };
        // The hooks are in place before gw_update_init() and stay until gw_update_destroy() has
        // returned.
        gw_update_set_hooks(hooks);
        gw_update_init();
    }

    void TearDown() override {
        gw_update_destroy();
        // The lambdas hold `this`, which dies after the test, so they must not stay registered.
        gw_update_set_hooks({});
    }

    static const updatetest::TestPki& pki() {
        static const updatetest::TestPki made;
        return made;
    }
    // Made at first use and kept for the whole process. pki() is completed during this
    // construction, so it is also destroyed after the builder that was given it.
    static const updatetest::PackageBuilder& builder() {
        static const updatetest::PackageBuilder made(pki(), updatetest::RepositoryRecipe{});
        return made;
    }

    std::string served() const { return root_.path() + "/served"; }
    std::string servedCID() const { return served() + "/" + builder().recipe().cid; }
    std::string servedCatalogue() const {
        return servedCID() + "/" + builder().recipe().catalogName;
    }
    std::string cache() const { return paths::resolve(kGWCatalogueCache); }
    std::string restart() const { return paths::resolve(kGWRestartFolder); }
    std::string serverURL() const { return server_->origin() + "/"; }

    // Only a primary server is set up; the url is a parameter so that a test can also name a
    // server other than the loopback one.
    GWPreferences httpPrefs(const std::string& url) const {
        GWPreferences prefs;
        prefs.primary.kind = GWServerKind::Http;
        prefs.primary.url = url;
        prefs.primaryProxy.kind = GWProxyKind::None;
        prefs.active = true;
        return prefs;
    }

    // The loopback server as an enabled secondary HTTP server without proxy.
    GWPreferences withHttpSecondary(GWPreferences prefs) const {
        prefs.secondaryEnabled = true;
        prefs.secondary.kind = GWServerKind::Http;
        prefs.secondary.url = serverURL();
        prefs.secondaryProxy.kind = GWProxyKind::None;
        return prefs;
    }

    // Hands out a copy, so a caller can walk it without holding the lock.
    std::vector<Report> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    Report last() const {
        const std::vector<Report> all = reports();
        // State -1 tells "no report at all" from the state 0 of a null record.
        return all.empty() ? Report{-1} : all.back();
    }
    // Repeats in a row collapse, but a state that returns is listed again: 1, 1, 2, 1 gives 1, 2,
    // 1.
    std::vector<std::int32_t> states() const {
        std::vector<std::int32_t> sequence;
        for (const Report& report : reports()) {
            if (sequence.empty() || sequence.back() != report.state) {
                sequence.push_back(report.state);
            }
        }
        return sequence;
    }
    // The first report in that state; state -1 when there is none.
    Report firstIn(std::int32_t state) const {
        for (const Report& report : reports()) {
            if (report.state == state) {
                return report;
            }
        }
        return Report{-1};
    }
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // For use between two runs of one test. stopWhen_, installAnswer_ and the files on disk stay
    // as they are, so a second run still meets what the first left behind.
    void clear() {
        std::lock_guard lock(mutex_);
        reports_.clear();
        log_.clear();
        installs_ = 0;
        server_->clearRequests();
    }
    // The paths the server was asked for.
    std::vector<std::string> requested() const {
        std::vector<std::string> targets;
        for (const updateserver::LoggedRequest& request : server_->requests()) {
            targets.push_back(request.target);
        }
        return targets;
    }
    // The run's temporary folders still present.
    std::vector<std::string> leftTemporaries() const {
        // Looks at direct children only, files as well as folders, in no particular order.
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(root_.path() + "/tmp")) {
            left.push_back(entry.path().filename().string());
        }
        return left;
    }
    // A missing folder gives an empty map, so two missing folders compare equal.
    static std::map<std::string, std::string> treeOf(const std::string& folder) {
        return roadtest::treeOf(folder);
    }

    // Declared before server_ and so destroyed after it: the folder being served outlives the
    // server.
    testing::ScopedRoot root_;
    std::unique_ptr<updateserver::UpdateTestServer> server_;
    // Guards reports_ and log_; mutable because the const readers lock it too.
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
    std::vector<std::string> log_;
    // Left empty, it lets every run go on to its end.
    std::function<bool(const Report&)> stopWhen_;
    int installs_ = 0;
    int installAnswer_ = 1;
};

} // namespace tavrel::autoupdate::runtest
