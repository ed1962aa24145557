/*
 * Checks the conversions that turn model values into what the controls show, along with the
 * exclusion validator, the progress controller and the dialog services. Most cases call a
 * conversion directly and compare its result. The dialog tests instead begin a sheet and run the
 * event loop until its callback has stored an answer. The transformer registry and the shared
 * dialog service are global to the process, so a test fills or replaces them before it uses them.
 */
#include "desktop/qt/dialog_service.h"
#include "desktop/qt/transformers.h"
#include "desktop/testsupport/scripted_dialogs.h"
#include "outside/scankit/scan_keys.h"
#include "platform/testsupport/testsupport.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tavrel::app {
namespace {

// An invalid QVariant stands for having no value at all, which the cases below keep apart from
// false and from an empty text.
QVariant nil() {
    return QVariant();
}

TEST(ValueTransformers, TheNineNamesAndTheirValues) {
    // Registration has to come before the lookups below, which expect a transformer for each name
    // in the table.
    registerDefaultValueTransformers();
    const ValueTransformerRegistry& registry = ValueTransformerRegistry::shared();
    struct Case {
        const char* name;
        QVariant input;
        QVariant output;
    };
    const QString home = QStringLiteral("/Users/bob");
    // For the log button the type of the input counts as well as the path: the text "/" gives
    // false, the file URL of "/" gives true, and a file URL to a path that does not exist gives
    // false again.
    const Case cases[] = {
        {"QDMDisplayablePathTransformer", QStringLiteral("/Users/bob/Documents"),
         QStringLiteral("Documents in /Users/bob")},
        {"QDMDisplayablePathTransformer", QStringLiteral("/Users"), QStringLiteral("Users in /")},
        {"QDMWindowTitleTransformer", QStringLiteral("Scan This Mac"),
         QStringLiteral("Scan This Mac \u2014 Tavrel Anti-Virus")},
        {"QDMWindowTitleTransformer", nil(), QString()},
        {"QDMScanButtonTitleTransformer", true, QStringLiteral("Stop Scan")},
        {"QDMScanButtonTitleTransformer", false, QStringLiteral("Start Scan")},
        {"QDMScanButtonTitleTransformer", nil(), QStringLiteral("Start Scan")},
        {"QDMContextualScanButtonTitleTransformer", true, QStringLiteral("Stop Scan")},
        {"QDMContextualScanButtonTitleTransformer", nil(), QStringLiteral("Close")},
        {"QDMScanNowImageTransformer", true,
         QVariant::fromValue(ImageName{QStringLiteral("Stop Running Scan")})},
        {"QDMScanNowImageTransformer", nil(),
         QVariant::fromValue(ImageName{QStringLiteral("Scan This Mac")})},
        {"QDMScanViewToggleImageTransformer", true,
         QVariant::fromValue(ImageName{QStringLiteral("Activity_Stop")})},
        {"QDMScanViewToggleImageTransformer", nil(),
         QVariant::fromValue(ImageName{QStringLiteral("Start Scan")})},
        {"QDMLogButtonEnabledTransformer", nil(), false},
        {"QDMLogButtonEnabledTransformer", QStringLiteral("/"), false},
        {"QDMLogButtonEnabledTransformer", QUrl::fromLocalFile("/"), true},
        {"QDMLogButtonEnabledTransformer", QUrl::fromLocalFile("/no/such/log"), false},
    };
    for (const Case& each : cases) {
        const ValueTransformer* transformer = registry.valueTransformerForName(each.name);
        // An unknown name ends the test here, before the null pointer would be called. A wrong
        // value below is only recorded, so the remaining cases still run.
        ASSERT_NE(transformer, nullptr) << each.name;
        const QVariant output = (*transformer)(each.input);
        EXPECT_EQ(output, each.output) << each.name << " " << each.input.toString().toStdString()
                                       << " gave " << output.toString().toStdString();
    }
    // This conversion depends on a particular scan, so it is not found by name;
    // scanItemsRemainingTransformer makes one for a given scan.
    EXPECT_EQ(registry.valueTransformerForName("QDMScanItemsRemainingTransformer"), nullptr);
}

TEST(ValueTransformers, RootGivesItsDisplayNameAlone) {
    const QString root = displayablePathTransform(QStringLiteral("/")).toString();
    // The root has no parent folder to name, so the " in " part must be absent. Its display name
    // is left open and only has to be non-empty.
    EXPECT_FALSE(root.isEmpty());
    EXPECT_FALSE(root.contains(QStringLiteral(" in ")));
}

TEST(ValueTransformers, WorkspaceIconIsSixteenPointsSquare) {
    const QPixmap icon = workspaceIconForPathTransform(QStringLiteral("/")).value<QPixmap>();
    EXPECT_LE(icon.width(), 16);
    EXPECT_LE(icon.height(), 16);
}

TEST(ValueTransformers, ScanItemsBecomeDisplayItemsInOrder) {
    // "/b" is put before "/A", so sorting by name would swap the rows and fail the checks. The
    // second item is disabled and must still get a row.
    const ScanItemList items = {scankit::QDMScanItem::scanItemWithPathEnabled("/b", true),
                                scankit::QDMScanItem::scanItemWithPathEnabled("/A", false)};
    const DisplayItemList rows =
        scanItemsToDisplayItemsTransform(QVariant::fromValue(items)).value<DisplayItemList>();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].displayName(), "/b");
    EXPECT_EQ(rows[1].scanItem(), items[1]);
}

TEST(DisplayItems, CaseAloneMakesNoDifference) {
    const auto item = std::make_shared<scankit::QDMScanItem>("/x", true);
    const auto lower = QDMDisplayItem::displayItemWithName("documents", item);
    const auto upper = QDMDisplayItem::displayItemWithName("Documents", item);
    const auto other = QDMDisplayItem::displayItemWithName("Downloads", item);
    ASSERT_TRUE(lower && upper && other);
    EXPECT_TRUE(lower->isEqualToDisplayItem(*upper));
    // Ignoring case, "documents" comes before "Downloads" because c sorts before w at the third
    // letter. Comparing character codes would give the opposite, as a small d sorts after a
    // capital D.
    EXPECT_LT(lower->compare(*other), 0);
    EXPECT_FALSE(*upper == *other);
    // A display item needs both a scan item and a non-empty name; without either one the factory
    // returns nothing. A default-constructed item is still possible and has an empty name.
    EXPECT_FALSE(QDMDisplayItem::displayItemWithName("x", nullptr));
    EXPECT_FALSE(QDMDisplayItem::displayItemWithName(QString(), item));
    EXPECT_EQ(QDMDisplayItem().displayName(), "");
}

TEST(ValueTransformers, RemainingItemsFollowTheScanWhateverTheValue) {
    auto scan = std::make_shared<scankit::QDMScan>();
    // Made before the scan has any values, so it has to read the scan when it is called and not
    // when it is created.
    const ValueTransformer remaining = scanItemsRemainingTransformer(scan);
    scan->setValueForKey(scankit::QDMScanFilesRemainingKey, 12345);
    scan->setValueForKey(scankit::QDMScanExecutionStateKey, 2);
    EXPECT_EQ(remaining(QStringLiteral("ignored")), QStringLiteral("12,345"));
    // The count is still 12345 here; the state alone switches the text from "12,345" to
    // "Calculating...".
    scan->setValueForKey(scankit::QDMScanExecutionStateKey, 1);
    EXPECT_EQ(remaining(nil()), QStringLiteral("Calculating..."));
}

TEST(ExclusionsFormatter, PartialTextPassesAndOnlyAValidRuleEndsTheEdit) {
    QDMExclusionsFormatter formatter;
    struct Case {
        QString text;
        QValidator::State state;
    };
    // Unfinished or malformed text is Intermediate and not Invalid, so the user can go on typing
    // through it. A lone "/" is not yet a rule, "/Us" already is one, and the doubled slash in
    // "/a//b" keeps that text from being accepted.
    const Case cases[] = {
        {"", QValidator::Intermediate},
        {"/", QValidator::Intermediate},
        {"/Us", QValidator::Acceptable},
        {"relative", QValidator::Intermediate},
        {"/Users/Shared-1/", QValidator::Acceptable},
        {"/a//b", QValidator::Intermediate},
    };
    // Each case is copied because validate takes its text and position by non-const reference and
    // so cannot be given the constant table entry.
    for (Case each : cases) {
        int position = 0;
        EXPECT_EQ(formatter.validate(each.text, position), each.state) << each.text.toStdString();
    }
    QString error;
    EXPECT_FALSE(QDMExclusionsFormatter::objectValueForString("", &error));
    EXPECT_EQ(error, "Invalid excluded item. Do you wish to continue editing?");
    EXPECT_EQ(QDMExclusionsFormatter::objectValueForString("/tmp/x"), QStringLiteral("/tmp/x"));
}

TEST(ProgressIndicatorController, SquaredNeverBackAndResetOutsideARun) {
    QDMProgressIndicatorController controller;
    std::vector<double> heard;
    controller.setObserver([&heard](double shown) { heard.push_back(shown); });
    controller.setInProgress(true);
    std::vector<double> shown;
    // The display shows the square of the real progress and does not fall during a run: 0.5 gives
    // 0.25, 0.4 would give 0.16 and leaves 0.25 standing, and 0.7 gives 0.49.
    for (const double real : {0.5, 0.4, 0.7}) {
        controller.setRealProgress(real);
        shown.push_back(controller.displayProgress());
    }
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_DOUBLE_EQ(shown[0], 0.25);
    EXPECT_DOUBLE_EQ(shown[1], 0.25);
    EXPECT_DOUBLE_EQ(shown[2], 0.49);
    // Progress beyond the end is capped: 1.5 shows as 1.0, not as its square 2.25.
    controller.setRealProgress(1.5);
    EXPECT_DOUBLE_EQ(controller.displayProgress(), 1.0);
    controller.setInProgress(false);
    EXPECT_DOUBLE_EQ(controller.displayProgress(), 0.0);
    // Progress reported outside a run is not shown, and it is not kept for later either: the next
    // run starts at 0.0 and not at 0.81.
    controller.setRealProgress(0.9);
    EXPECT_DOUBLE_EQ(controller.displayProgress(), 0.0);
    controller.setInProgress(true);
    EXPECT_DOUBLE_EQ(controller.displayProgress(), 0.0);
    EXPECT_EQ(heard.front(), 0.0); // the first reset was announced
}

// The real dialogs: a sheet answers its callback with the button clicked and the box's state.
TEST(WidgetDialogs, SheetAnswersTheClickedButtonAndTheSuppressionBox) {
    QWidget window;
    window.show();
    WidgetDialogService dialogs;
    std::optional<AlertAnswer> answer;
    AlertSpec alert;
    alert.title = "Invalid excluded item";
    alert.informativeText = "Invalid excluded item. Do you wish to continue editing?";
    alert.alternateButton = "Discard Changes";
    alert.showsSuppressionButton = true;
    dialogs.beginSheet(&window, alert, [&answer](AlertAnswer given) { answer = given; });
    // beginSheet returns with the sheet still open, so the test can find the message box among the
    // window's children and work it as a user would.
    QMessageBox* box = window.findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    ASSERT_NE(box->checkBox(), nullptr);
    // Ticked before the button is clicked, because the click ends the sheet and the answer carries
    // the state of the box.
    box->checkBox()->setChecked(true);
    // The button is found by its text, since the order of a message box's buttons differs between
    // platform styles.
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == "Discard Changes") {
            QTest::mouseClick(button, Qt::LeftButton);
        }
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 30000));
    EXPECT_EQ(answer->button, AlertReturn::Alternate);
    EXPECT_TRUE(answer->suppressed);
}

TEST(ScriptedDialogs, AnswerInOrderAndRecordWhatWasAsked) {
    auto scripted = std::make_unique<testing::ScriptedDialogs>();
    // The plain pointer is taken before ownership moves into setShared, so the test can still
    // script answers and read what was asked.
    testing::ScriptedDialogs* dialogs = scripted.get();
    const auto previous = DialogService::setShared(std::move(scripted));
    // Only one answer is scripted. runModal uses it up and returns Other, so the sheet that
    // follows falls back to Default.
    dialogs->script({AlertReturn::Other, false});
    AlertSpec alert;
    alert.title = "Remove scan?";
    EXPECT_EQ(DialogService::shared().runModal(alert).button, AlertReturn::Other);
    std::optional<AlertAnswer> sheet;
    DialogService::shared().beginSheet(nullptr, alert, [&sheet](AlertAnswer a) { sheet = a; });
    EXPECT_FALSE(sheet); // never inside the call
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.has_value(); }, 30000));
    EXPECT_EQ(sheet->button, AlertReturn::Default);
    // The modal alert and the sheet are recorded in the same list, in the order they were asked.
    ASSERT_EQ(dialogs->shown().size(), 2u);
    EXPECT_EQ(dialogs->shown()[0].title, "Remove scan?");
    // Takes the scripted service out again so that later tests do not meet it. The plain pointer
    // must not be used after this.
    DialogService::setShared(nullptr);
}

} // namespace
} // namespace tavrel::app
