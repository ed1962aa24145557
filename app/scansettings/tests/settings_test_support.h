// What the pop-over's tests share: a temporary root with scans defined on disk, the scan model
// over them with a recording scheduler, scripted alerts, and a way to type into a line edit.
// Test code only; the GUI thread.
#pragma once

#include "app/scans/tests/scan_test_environment.h"
#include "app/scansettings/edited_scan.h"
#include "app/scansettings/scan_settings_window_controller.h"
#include "clients/scanserver/client_scan.h"
#include "desktop/testsupport/scripted_dialogs.h"
#include "outside/scankit/scan_definitions.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/testsupport.h"

#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace tavrel::app::testing {

// Pop-over options with the administrator test answered.
inline KVQScanSettingsWindowController::Options adminOptions(bool admin) {
    KVQScanSettingsWindowController::Options options;
    options.isAdminUser = admin;
    return options;
}

class SettingsTest : public ::testing::Test, public ScanTestEnvironment {
  protected:
    void SetUp() override {
        ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
        auto scripted = std::make_unique<ScriptedDialogs>();
        dialogs_ = scripted.get();
        previousDialogs_ = DialogService::setShared(std::move(scripted));
    }
    void TearDown() override { DialogService::setShared(std::move(previousDialogs_)); }

    // A definition on disk: user scans (4) in the user's folder, system scans (2) in the system
    // folder; `items` are the scope's paths.
    static ScanPtr define(const std::string& identifier, const std::string& name,
                          std::uint32_t group, std::vector<std::string> items = {"/tmp"}) {
        auto scan = scanclient::ClientScan::create();
        scan->setIdentifier(identifier);
        scan->setName(name);
        scan->setGroup(group);
        scan->setOwnerUID(::getuid());
        for (const auto& path : items) {
            scan->scope().insertObjectInScanItemsAtIndex(
                scankit::QDMScanItem::scanItemWithPathEnabled(path, true),
                scan->scope().countOfScanItems());
        }
        std::string error;
        EXPECT_TRUE(scan->saveScan(&error)) << error;
        return scan;
    }
    // The scan as stored on disk now.
    static std::shared_ptr<scankit::QDMScan> stored(const std::string& identifier) {
        return scankit::QDMScan::scanWithIdentifier(identifier);
    }
    static void type(QLineEdit* field, const QString& text) {
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }
    // Marks a scan as running (or idle) as the server's progress does.
    static void setRunning(const ScanPtr& scan, bool running) {
        scan->setValueForKey(scankit::QDMScanExecutionStateKey,
                             static_cast<std::int64_t>(running ? 2 : 0));
        QCoreApplication::processEvents();
    }

    tavrel::testing::ScopedRoot root_;
    RunLoop loop_;
    ScriptedDialogs* dialogs_ = nullptr;
    std::unique_ptr<DialogService> previousDialogs_;
};

} // namespace tavrel::app::testing
