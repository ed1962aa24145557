// The on-access pane's exclusion list: the model on its own, and the pane's editing protocol,
// chooser and drops against a real TavrelConfigD.
#include "app/preferences/onaccess_settings.h"
#include "app/preferences/tests/preferences_fixture.h"

#include <QAbstractItemModelTester>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>
#include <thread>

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;
using testing::PreferencesTest;

// Covers the exclusion list from the text comparison up to the table's editor. The plain tests
// drive the comparison and the model without a daemon. The fixture tests then run the whole path:
// a chooser, drop or edit changes the pane's model, the list is stored, and storedAs reads it back
// through a client. An edit has to be announced with editingStarts before endEditing judges the
// text. An accepted edit sorts the list again, so rows are looked up by text rather than
// remembered.
TEST(ExclusionSameness, IsLiteralIgnoringCaseAndDiacritics) {
    struct Case {
        const char* first;
        const char* second;
        bool same;
    };
    // Wildcards compare as plain characters, so "/Users/?" does not cover "/Users/a". A trailing
    // slash counts: "/Users/Shared" and "/Users/Shared/" are two different entries.
    const Case cases[] = {
        {"/Users/Shared/", "/users/shared/", true},
        {"/Users/Renée/", "/Users/Renee/", true},
        {"/Users/RENÉE/", "/users/renee/", true},
        {"*", "/Users/Shared/", false},
        {"/Users/?", "/Users/a", false},
        {"/Users/*", "/Users/*", true},
        {"/Users/Shared", "/Users/Shared/", false},
    };
    for (const Case& each : cases) {
        EXPECT_EQ(isSameExclusion(QString::fromUtf8(each.first), QString::fromUtf8(each.second)),
                  each.same)
            << each.first << " / " << each.second;
    }
}

TEST(ExclusionModel, PassesTheModelTesterThroughEveryEdit) {
    ExclusionListModel model;
    // In Fatal mode the tester aborts the run as soon as a model signal or index breaks Qt's
    // rules, so each edit below is also checked for correct row notifications.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    int saves = 0;
    model.setSaver([&] { ++saves; });
    model.setEntries({"/b/", "/a/", "/C/"}, ExclusionListModel::Order::Sorted);
    EXPECT_EQ(model.entries(), QStringList({"/a/", "/b/", "/C/"}));
    // Appending leaves the order alone: "/0/" stays last although it would sort first.
    model.appendEntry("/0/");
    // "/A/" is dropped because "/a/" is listed, while "/d/" goes in at row 0 without a sort.
    model.addExclusions({"/d/", "/A/"}, 0);
    EXPECT_EQ(model.entries(), QStringList({"/d/", "/a/", "/b/", "/C/", "/0/"}));
    // Replacing does sort: "/e/" takes the place of "/d/" in row 0 and ends up last, and "/0/"
    // moves to the front.
    model.replaceEntry(0, "/e/");
    EXPECT_EQ(model.entries(), QStringList({"/0/", "/a/", "/b/", "/C/", "/e/"}));
    // Both row numbers refer to the list before the removal, so "/a/" and "/C/" go and "/0/",
    // "/b/", "/e/" remain.
    model.removeEntries({1, 3});
    // The drop names row 1, yet "/f/" ends up in its sorted place at the end.
    model.acceptDrop({"/f/"}, 1, {});
    EXPECT_EQ(model.entries(), QStringList({"/0/", "/b/", "/e/", "/f/"}));
    // The five edits save once each: append, add, replace, remove and drop. Loading through
    // setEntries does not count, otherwise showing a stored list would write it back.
    EXPECT_EQ(saves, 5);
}

TEST(ExclusionModel, PlaceholdersSkipListedOnesAndCountOn) {
    ExclusionListModel model;
    model.setEntries({"/Users/Shared-0/", "/USERS/SHARED-1/"}, ExclusionListModel::Order::Sorted);
    unsigned counter = 0;
    // Numbers 0 and 1 are taken, the second one in another case, so 2 is used and the counter is
    // left at 3, where the next search begins.
    EXPECT_EQ(model.nextPlaceholder(counter), "/Users/Shared-2/");
    EXPECT_EQ(counter, 3u);
}

#ifndef NDEBUG
// Debug builds stop an edit made off the model's thread, where its table may be reading it.
TEST(ExclusionModelDeathTest, AnEditOffItsThreadAborts) {
    // This style runs the test binary again for the death statement instead of only forking, which
    // suits a statement that starts a thread of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ExclusionListModel model;
    EXPECT_DEATH(std::thread([&] { model.appendEntry("/a/"); }).join(), "called off its thread");
}
#endif

class ExclusionsTest : public PreferencesTest {
  protected:
    // The list is stored before the pane is built, so the pane loads it at construction. That
    // first load sorts without regard to case: "/opt/data/" is row 0 and "/Users/Shared/" row 1,
    // the reverse of the stored order.
    void SetUp() override {
        PreferencesTest::SetUp();
        startConfigDaemon();
        folder = QString::fromStdString(tmp.path()) + "/Projects";
        std::filesystem::create_directories(folder.toStdString());
        writeElsewhere(common(), excluded({"/Users/Shared/", "/opt/data/"}), "ExcludedItem");
        pane = std::make_unique<KVQOnAccessSettings>(loop, "/nonexistent/vg.ipc");
        // Every edit the pane makes goes past the model tester.
        tester = std::make_unique<QAbstractItemModelTester>(
            &pane->exclusions(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        pane->setAuthorization(true);
    }
    // The tester watches a model that belongs to the pane, so it has to go first; the pane goes
    // before the base fixture is torn down.
    void TearDown() override {
        tester.reset();
        pane.reset();
        PreferencesTest::TearDown();
    }
    static pl::Value excluded(std::initializer_list<const char*> entries) {
        pl::Array array;
        for (const char* entry : entries) {
            array.emplace_back(entry);
        }
        return pl::Value(array);
    }
    // The daemon's list, once it equals `expected` (or what it holds after the patience).
    bool storedAs(const QStringList& expected) {
        return waitFor([&] { return storedList() == expected; });
    }
    // A missing array gives an empty list. An entry that is not a string becomes an empty text, so
    // it still shows up as a difference in storedAs.
    QStringList storedList() {
        QStringList entries;
        if (auto array = common()->arrayForKey("ExcludedItem")) {
            for (const pl::Value& entry : *array) {
                entries << QString::fromStdString(entry.stringOr(""));
            }
        }
        return entries;
    }
    // Matches the exact text, case included, and gives -1 when the entry is absent.
    int rowOf(const QString& entry) { return pane->exclusions().entries().indexOf(entry); }

    tavrel::testing::ScopedTempDir tmp;
    QString folder;
    std::unique_ptr<KVQOnAccessSettings> pane;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

// The scripted folder has no trailing slash but is listed with one, which is how the pane marks a
// directory.
TEST_F(ExclusionsTest, TheChooserAddsNothingAlreadyListedAndMarksFolders) {
    const QString listed = folder + "/";
    panels->scriptOpen(QStringList{folder});
    pane->chooseExclusion();
    ASSERT_TRUE(waitFor([&] { return rowOf(listed) >= 0; }));
    const OpenPanelOptions& panel = panels->openSpecs.at(0);
    EXPECT_TRUE(panel.choosesFiles && panel.choosesDirectories && panel.allowsMultipleSelection);
    EXPECT_EQ(panel.directory, "/");
    EXPECT_EQ(panel.message, "Select files or folders to exclude from On-Access scans");

    const int count = pane->exclusions().rowCount();
    // Both choices match the entry just added, one by case and one once its slash is appended, so
    // neither may add a row.
    panels->scriptOpen(QStringList{listed.toUpper(), folder});
    pane->chooseExclusion();
    ASSERT_TRUE(waitFor([&] { return panels->openSpecs.size() == 2; }));
    // The second request shows that the panel was asked for, not that its answer was handled.
    // These turns of the loop let the answer arrive; without them the count could be compared too
    // early and pass for the wrong reason.
    loop.runFor(0s);
    loop.runFor(0s);
    EXPECT_EQ(pane->exclusions().rowCount(), count);
    EXPECT_TRUE(storedAs(pane->exclusions().entries()));
}

TEST_F(ExclusionsTest, ADropOfAListedFolderAddsASecondEntry) {
    pane->chooseExclusion(); // cancelled: nothing changes
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(folder)});
    // Dropping does not look for duplicates as the chooser does, so the same folder is taken
    // twice.
    ASSERT_TRUE(pane->exclusions().dropMimeData(&data, Qt::CopyAction, 0, 0, {}));
    ASSERT_TRUE(pane->exclusions().dropMimeData(&data, Qt::CopyAction, 1, 0, {}));
    EXPECT_EQ(pane->exclusions().entries().count(folder + "/"), 2);
    // Row and column -1 with a valid parent is how Qt describes a drop onto an item rather than
    // between two.
    EXPECT_FALSE(pane->exclusions().canDropMimeData(&data, Qt::CopyAction, -1, -1,
                                                    pane->exclusions().index(0)))
        << "never onto a row";
    EXPECT_TRUE(storedAs(pane->exclusions().entries()));
}

TEST_F(ExclusionsTest, AnotherEntrysTextInAnotherCaseIsRefusedAndDiscardRestores) {
    const int row = rowOf("/opt/data/");
    pane->editingStarts(row);
    // Answers are used in the order they are scripted: the first refusal keeps the editor going,
    // the second throws the text away.
    dialogs->script({AlertReturn::Default, false});   // "OK": edit on
    dialogs->script({AlertReturn::Alternate, false}); // "Discard Changes"
    // The text differs from the entry being edited but equals the other row, "/Users/Shared/",
    // apart from case.
    EXPECT_EQ(pane->endEditing(row, "/USERS/shared/"),
              KVQOnAccessSettings::EditEnd::ContinueEditing);
    ASSERT_EQ(dialogs->shown().size(), 1u);
    EXPECT_EQ(dialogs->shown()[0].title, "Invalid excluded item");
    EXPECT_EQ(dialogs->shown()[0].informativeText,
              "Invalid excluded item. Do you wish to continue editing?");
    EXPECT_EQ(dialogs->shown()[0].defaultButton, "OK");
    EXPECT_EQ(dialogs->shown()[0].alternateButton, "Discard Changes");
    EXPECT_EQ(pane->endEditing(row, "/USERS/shared/"), KVQOnAccessSettings::EditEnd::Discarded);
    EXPECT_EQ(pane->exclusions().entries(), QStringList({"/opt/data/", "/Users/Shared/"}));
    EXPECT_EQ(pane->endEditing(row, ""), KVQOnAccessSettings::EditEnd::ContinueEditing)
        << "an empty text is refused too";
}

TEST_F(ExclusionsTest, AStarIsALiteralEntryAndAnUnchangedEditIsAccepted) {
    const int row = rowOf("/opt/data/");
    pane->editingStarts(row);
    // If the star acted as a pattern it would match the other entry and be refused as a duplicate.
    EXPECT_EQ(pane->endEditing(row, "*"), KVQOnAccessSettings::EditEnd::Accepted);
    EXPECT_TRUE(dialogs->shown().empty());
    EXPECT_TRUE(pane->exclusions().entries().contains("*"));
    EXPECT_TRUE(storedAs(pane->exclusions().entries()));

    // The accepted edit sorted the list again, so the row is looked up afresh.
    const int shared = rowOf("/Users/Shared/");
    pane->editingStarts(shared);
    // The row being edited is left out of the duplicate check; otherwise leaving a text as it was
    // would be refused.
    EXPECT_EQ(pane->endEditing(shared, "/Users/Shared/"), KVQOnAccessSettings::EditEnd::Accepted);
    EXPECT_TRUE(dialogs->shown().empty());
}

// Creating an entry lists a placeholder at once and opens the editor on it with its text selected.
// Ending the edit with that same text keeps the placeholder as a real, stored entry.
TEST_F(ExclusionsTest, ANewPlaceholderIsEditedInPlaceAndCanBeKept) {
    pane->createExclusion();
    const int row = rowOf("/Users/Shared-0/");
    ASSERT_GE(row, 0);
    EXPECT_EQ(pane->editedExclusionPath(), "/Users/Shared-0/") << "the editor opened on it";
    QLineEdit* editor = pane->openEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->selectedText(), "/Users/Shared-0/") << "typing overwrites it";
    EXPECT_EQ(pane->endEditing(row, "/Users/Shared-0/"), KVQOnAccessSettings::EditEnd::Accepted);
    EXPECT_TRUE(storedAs(pane->exclusions().entries()));
}

TEST_F(ExclusionsTest, TheTablesEditorReopensWithTheTypedTextAfterARefusal) {
    pane->view()->show();
    pane->tabs()->setCurrentIndex(1);
    const QModelIndex index = pane->exclusions().index(rowOf("/opt/data/"));
    pane->exclusionsTable()->setCurrentIndex(index);
    pane->exclusionsTable()->edit(index);
    QLineEdit* editor = pane->openEditor();
    ASSERT_NE(editor, nullptr);
    dialogs->script({AlertReturn::Default, false}); // "OK"
    editor->setText("/users/SHARED/");
    // Emitting commitData and then closeEditor from the delegate replays what Qt does when an edit
    // ends with a key press. The refusal happens during this sequence, while the old editor is on
    // its way out.
    QMetaObject::invokeMethod(pane->exclusionsTable()->itemDelegate(), "commitData",
                              Q_ARG(QWidget*, editor));
    QMetaObject::invokeMethod(pane->exclusionsTable()->itemDelegate(), "closeEditor",
                              Q_ARG(QWidget*, editor));
    ASSERT_TRUE(waitFor([&] {
        QLineEdit* reopened = pane->openEditor();
        // The pointer comparison tells the new editor from the closing one. Its text has to be the
        // typed one, since the model still holds "/opt/data/".
        return reopened != nullptr && reopened != editor && reopened->text() == "/users/SHARED/";
    }));
    EXPECT_EQ(pane->exclusions().entries(), QStringList({"/opt/data/", "/Users/Shared/"}));
}

// A list written by another program is shown as stored, unsorted. Replacing "/z/" in row 0 with
// "/y/" then sorts everything, giving "/a/", "/m/", "/y/", and that order is what gets stored.
TEST_F(ExclusionsTest, AnOutsideChangeShowsStoredOrderUntilTheNextEdit) {
    writeElsewhere(common(), excluded({"/z/", "/a/", "/m/"}), "ExcludedItem");
    EXPECT_EQ(pane->exclusions().entries(), QStringList({"/z/", "/a/", "/m/"}));
    pane->editingStarts(0);
    ASSERT_EQ(pane->endEditing(0, "/y/"), KVQOnAccessSettings::EditEnd::Accepted);
    EXPECT_EQ(pane->exclusions().entries(), QStringList({"/a/", "/m/", "/y/"}));
    EXPECT_TRUE(storedAs(pane->exclusions().entries()));
}

TEST_F(ExclusionsTest, RemoveSelectsTheNextRow) {
    pane->exclusionsTable()->selectRow(0);
    ASSERT_TRUE(pane->removeButton()->isEnabled());
    // Row 0 is "/opt/data/". Once it is gone "/Users/Shared/" moves up into row 0 and takes the
    // selection, so pressing Remove again would act on it.
    pane->removeExclusion();
    EXPECT_EQ(pane->exclusions().entries(), QStringList({"/Users/Shared/"}));
    EXPECT_TRUE(pane->exclusionsTable()->selectionModel()->isRowSelected(0, {}));
    EXPECT_TRUE(storedAs({"/Users/Shared/"}));
}

} // namespace
} // namespace tavrel::app
