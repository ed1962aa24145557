// The pop-over's three lists as models, without views: edits, drops, moves and drags that end
// nowhere, each under QAbstractItemModelTester.
#include "app/scansettings/settings_models.h"
#include "app/scansettings/tests/settings_test_support.h"
#include "desktop/qt/controls.h"

#include <QAbstractItemModelTester>
#include <QMimeData>
#include <QUrl>

namespace tavrel::app {
namespace {

using testing::SettingsTest;

// Drives the exclusion, scan item and time models directly, with drags and drops played by hand:
// fileDrop builds what a file manager would hand over, a model's own mimeData stands for a drag
// that starts in it, and dropMimeData ends it. The models are built on an EditedScan and write
// through to the scan, so checks compare both the rows shown and what the scan holds. A drag that
// nothing accepts is finished with removeObjectsDraggedFromTableView, which relies on the rows of
// the preceding mimeData call. The caller owns the object fileDrop returns.
QMimeData* fileDrop(const std::vector<std::string>& paths) {
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const auto& path : paths) {
        urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path)));
    }
    data->setUrls(urls);
    return data;
}

std::vector<std::string> storedExclusions(const ScanPtr& scan) {
    std::vector<std::string> paths;
    for (const auto& item : scan->configuration()->exclusionItems()) {
        paths.push_back(item.path());
    }
    return paths;
}

using Paths = std::vector<std::string>;

TEST(ExclusionPlaceholderTest, NumbersCountUpSkippingPlaceholdersPresentInAnyCase) {
    unsigned long counter = 0;
    // The comparison ignores case, so 0 and 2 are taken: the first call skips 0 and gives 1, the
    // second skips 2 and gives 3. The counter is left one past the number handed out, here 4, and
    // the caller keeps it between calls.
    const Paths present = {"/users/shared-0/", "/USERS/SHARED-2/", "/Users/Shared-10"};
    EXPECT_EQ(nextExclusionPlaceholder(counter, present), "/Users/Shared-1/");
    EXPECT_EQ(nextExclusionPlaceholder(counter, present), "/Users/Shared-3/");
    EXPECT_EQ(counter, 4u);
    EXPECT_EQ(nextExclusionPlaceholder(counter, {}), "/Users/Shared-4/");
}

TEST_F(SettingsTest, ExclusionsEditDropMoveAndPoofThroughTheModel) {
    const ScanPtr scan = define("EXCL", "Exclusions", 4);
    scan->configuration()->setExclusionItems(
        {scankit::QDMExclusionItem("/b/"), scankit::QDMExclusionItem("/a[")});
    EditedScan edited(scan);
    ExclusionsModel model(edited);
    // In Fatal mode an inconsistent model signal or index aborts the program at the edit that
    // caused it, so the tester is attached before the first change.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(model.paths(), (Paths{"/a[", "/b/"})) << "shown sorted by path";

    model.addPath(".*");
    EXPECT_EQ(model.paths(), (Paths{".*", "/a[", "/b/"})) << "texts are kept as they are";
    EXPECT_TRUE(model.setData(model.index(2), QStringLiteral("/c/"), Qt::EditRole));
    EXPECT_EQ(storedExclusions(scan), (Paths{".*", "/a[", "/c/"})) << "written through";

    std::unique_ptr<QMimeData> files(fileDrop({"/z/file", "/Y/other"}));
    ASSERT_TRUE(model.canDropMimeData(files.get(), Qt::CopyAction, 1, 0, {}));
    ASSERT_TRUE(model.dropMimeData(files.get(), Qt::CopyAction, 1, 0, {}));
    // The drop row does not decide the place: exclusions stay sorted by path, with upper case
    // before lower case, so the files dropped at row 1 end up at rows 1 and 4. lastDropRows
    // reports these final positions.
    EXPECT_EQ(model.paths(), (Paths{".*", "/Y/other", "/a[", "/c/", "/z/file"}));
    EXPECT_EQ(model.lastDropRows(), (std::vector<int>{1, 4}));

    // A move inside the table: the dragged rows are taken out and put back.
    std::unique_ptr<QMimeData> dragged(model.mimeData({model.index(3)}));
    // Row 3, "/c/", is dropped at row 0, yet sorting puts it back at row 3, so the list reads as
    // before and has gained no second "/c/".
    ASSERT_TRUE(model.dropMimeData(dragged.get(), Qt::MoveAction, 0, 0, {}));
    EXPECT_EQ(model.paths(), (Paths{".*", "/Y/other", "/a[", "/c/", "/z/file"}));

    // The private type from elsewhere (another pop-over).
    ExclusionsModel other(edited);
    std::unique_ptr<QMimeData> foreign(other.mimeData({other.index(0)}));
    EXPECT_EQ(foreign->formats(), QStringList{QString::fromLatin1(kExclusionRulePboardType)});
    ASSERT_TRUE(model.dropMimeData(foreign.get(), Qt::CopyAction, -1, -1, {}));
    // A copy from another table is added even when the path is already listed: ".*" now stands at
    // rows 0 and 1, making six rows out of five.
    EXPECT_EQ(model.rowCount(), 6);

    // A drag that ends where nothing takes it: the table poofs its rows.
    QDMPoofableTableView table;
    table.setModel(&model);
    table.setRemoveObjectsDraggedFromTableView([&] { model.removeObjectsDraggedFromTableView(); });
    // Nothing drops this data. The mimeData call matters because it tells the model which rows are
    // being dragged: the second ".*" at row 1 and "/Y/other" at row 2, the two that are gone
    // afterwards.
    std::unique_ptr<QMimeData> lost(model.mimeData({model.index(1), model.index(2)}));
    // IgnoreAction is how Qt reports that no target accepted the drag, and it makes the table run
    // the removal callback set above.
    table.draggedRowsEndedAt(QPoint(10, 10), Qt::IgnoreAction);
    EXPECT_EQ(model.paths(), (Paths{".*", "/a[", "/c/", "/z/file"}));
    EXPECT_EQ(storedExclusions(scan), model.paths());
    table.setModel(nullptr);

    std::unique_ptr<QMimeData> garbage(new QMimeData);
    // The format is the expected one but the content cannot be read as a list, so the drop has to
    // look at the payload and not only at the type.
    garbage->setData(QString::fromLatin1(kExclusionRulePboardType), "bplist00 not a list");
    EXPECT_FALSE(model.dropMimeData(garbage.get(), Qt::CopyAction, 0, 0, {}));
    setRunning(scan, true);
    EXPECT_FALSE(model.canDropMimeData(files.get(), Qt::CopyAction, 0, 0, {}))
        << "a running scan's table takes no drops";
    EXPECT_FALSE(model.dropMimeData(files.get(), Qt::CopyAction, 0, 0, {}));
    setRunning(scan, false);
}

TEST_F(SettingsTest, ScanItemsRefuseKnownPathsAndKeepSwitchedOffItemsOffWhenMoved) {
    const ScanPtr scan = define("ITEMS", "Items", 4, {"/a", "/b", "/c"});
    EditedScan edited(scan);
    ScanItemsModel model(edited);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);

    std::unique_ptr<QMimeData> known(fileDrop({"/b", "/a"}));
    // Both paths are already in the scope, so there is nothing new to add and the drop is refused
    // as a whole.
    EXPECT_FALSE(model.canDropMimeData(known.get(), Qt::CopyAction, 0, 0, {}));
    EXPECT_FALSE(model.dropMimeData(known.get(), Qt::CopyAction, 0, 0, {}));
    std::unique_ptr<QMimeData> mixed(fileDrop({"/new", "/a"}));
    ASSERT_TRUE(model.dropMimeData(mixed.get(), Qt::CopyAction, 1, 0, {}));
    // One new path is enough for the drop to be taken, and then the known "/a" comes in with it as
    // a duplicate. Only the dropped paths are sorted among themselves; the rows around them keep
    // their order.
    EXPECT_EQ(model.paths(), (Paths{"/a", "/a", "/new", "/b", "/c"}))
        << "sorted ignoring case, inserted at the row";

    ASSERT_TRUE(model.setData(model.index(4), Qt::Unchecked, Qt::CheckStateRole));
    std::unique_ptr<QMimeData> dragged(model.mimeData({model.index(4)}));
    ASSERT_TRUE(model.dropMimeData(dragged.get(), Qt::MoveAction, 0, 0, {}));
    EXPECT_EQ(model.paths(), (Paths{"/c", "/a", "/a", "/new", "/b"}));
    EXPECT_EQ(model.data(model.index(0), Qt::CheckStateRole), Qt::Unchecked)
        << "moved, still switched off";
    EXPECT_EQ(model.data(model.index(1), Qt::CheckStateRole), Qt::Checked);

    std::unique_ptr<QMimeData> down(model.mimeData({model.index(1)}));
    // Row and column -1 with no parent is Qt's way of saying the drop hit no item, which the model
    // treats as an append. Only the dragged "/a" moves; its duplicate stays.
    ASSERT_TRUE(model.dropMimeData(down.get(), Qt::MoveAction, -1, -1, {}))
        << "dropped past the end";
    EXPECT_EQ(model.paths(), (Paths{"/c", "/a", "/new", "/b", "/a"}));

    std::unique_ptr<QMimeData> lost(model.mimeData({model.index(3), model.index(4)}));
    model.removeObjectsDraggedFromTableView();
    // Removal goes by row and not by path: the "/a" at row 4 goes and the one at row 1 remains.
    EXPECT_EQ(model.paths(), (Paths{"/c", "/a", "/new"}));
    EXPECT_EQ(scan->scope().countOfScanItems(), 3u) << "the scope itself lost them";

    setRunning(scan, true);
    // The path is a new one, so the refusal can only come from the running scan.
    std::unique_ptr<QMimeData> fresh(fileDrop({"/fresh"}));
    EXPECT_FALSE(model.dropMimeData(fresh.get(), Qt::CopyAction, 0, 0, {}));
    setRunning(scan, false);
}

TEST_F(SettingsTest, AScopeIsValidWithItemsOrAsAllLocalVolumes) {
    struct Case {
        bool allLocalVolumes;
        std::vector<std::string> items;
        bool valid;
    };
    const Case cases[] = {{false, {}, false}, {false, {"/x"}, true}, {true, {}, true}};
    for (const Case& test : cases) {
        // The items are passed even when empty, because define would otherwise fall back to "/tmp"
        // and the first case would have an item.
        const ScanPtr scan = define("SCOPE", "Scope", 4, test.items);
        scan->scope().setAllLocalVolumes(test.allLocalVolumes);
        EditedScan edited(scan);
        EXPECT_EQ(ScanItemsModel(edited).isScopeValid(), test.valid)
            << test.allLocalVolumes << " " << test.items.size();
    }
}

TEST_F(SettingsTest, TimesStopAtTwentyFourAndAreStoredAsTimesOfDay) {
    const ScanPtr scan = define("TIMES", "Times", 4);
    scan->setSchedule({true, {"Monday"}, pl::Array{pl::Value("18:30"), pl::Value("07:05")}});
    EditedScan edited(scan);
    ScheduledTimesModel model(edited);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(model.timeAt(0).description(), "07:05:00") << "sorted when shown";
    while (model.canAddTime()) {
        // Equal times are accepted, so 12:00 fills the list up to the limit. The assertion also
        // ends the loop if addTime refuses while canAddTime still says yes.
        ASSERT_GE(model.addTime(*scankit::GJXTime::timeWithString("12:00")), 0);
    }
    EXPECT_EQ(model.rowCount(), ScheduledTimesModel::kMostTimes);
    EXPECT_EQ(model.addTime(scankit::GJXTime()), -1);
    ASSERT_TRUE(model.setData(model.index(1), QTime(9, 15), Qt::EditRole));
    // Row 2 is named twice but removed once: 24 less rows 0 and 2 leaves 22. With 07:05 gone from
    // row 0, the edited 09:15 becomes the first stored time, written with seconds.
    model.removeRowsAt({0, 2, 2});
    EXPECT_EQ(model.rowCount(), 22);
    EXPECT_EQ(scan->schedule().times.front(), pl::Value("09:15:00"));
}

} // namespace
} // namespace tavrel::app
