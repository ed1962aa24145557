// The Web Protection pane: its list of approved sites as a model, and the pane against a real
// TavrelConfigD.
#include "app/preferences/approved_sites.h"
#include "app/preferences/tests/preferences_fixture.h"
#include "app/preferences/web_protection_settings.h"

#include <QAbstractItemModelTester>
#include <QLineEdit>
#include <QMimeData>

namespace tavrel::app {
namespace {

using testing::PreferencesTest;
using Verdict = ApprovedSitesModel::EditVerdict;

// Each refused text breaks the form in one way: nothing at all, a space, a port, an underscore, a
// wildcard, a scheme or a line break.
TEST(ApprovedSitesTest, SiteTestTakesOnlyNamesAddressesAndRanges) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"www.example-site.com", true},
        {"10.0.0.1", true},
        {"10.0.0.0/8", true},
        {"", false},
        {"a b.com", false},
        {"example.com:8080", false},
        {"my_host.com", false},
        {"*.example.com", false},
        {"http://example.com", false},
        {"exa\nmple.com", false},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(isValidWebsite(QString::fromUtf8(item.text)), item.valid) << item.text;
    }
}

// Row 2 holds an empty entry, as a row just added does. Row 0 may keep its own "a.com"
// (Unchanged), but "b.com" is a duplicate from row 0 as well as from row 2. "A.com" over "a.com"
// is Accepted: a change of case alone counts as an edit.
TEST(ApprovedSitesTest, EditVerdicts) {
    ApprovedSitesModel model;
    model.setEntries({"a.com", "b.com", ""});
    const struct {
        const char* text;
        int row;
        const char* currentEntry;
        Verdict verdict;
    } cases[] = {
        {"", 2, "", Verdict::Invalid},
        {"a.com", 0, "a.com", Verdict::Unchanged},
        {"b.com", 0, "a.com", Verdict::Duplicate},
        {"b.com", 2, "", Verdict::Duplicate},
        {"c.com", 2, "", Verdict::Accepted},
        {"A.com", 0, "a.com", Verdict::Accepted},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(model.verdictForEdit(item.text, item.row, item.currentEntry), item.verdict)
            << item.text << " on row " << item.row;
    }
}

TEST(ApprovedSitesTest, RefusedEditsLeaveTheRowAndAreReported) {
    ApprovedSitesModel model;
    // The tester checks the model's signals and indexes through the changes below and, being
    // Fatal, ends the process at the first inconsistency.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    int saves = 0;
    std::vector<Verdict> ends;
    model.setSaver([&] { ++saves; });
    model.setEditEndHandler([&](int, const QString&, Verdict verdict) { ends.push_back(verdict); });
    model.setEntries({"a.com", "b.com"});
    EXPECT_FALSE(model.setData(model.index(1), QStringLiteral("a.com"), Qt::EditRole));
    // Writing the same text back succeeds without a save, so the result of setData tells whether
    // the edit was refused, not whether anything was stored.
    EXPECT_TRUE(model.setData(model.index(1), QStringLiteral("b.com"), Qt::EditRole));
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(model.setData(model.index(1), QStringLiteral("c.com"), Qt::EditRole));
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(model.entries(), QStringList({"a.com", "c.com"}));
    EXPECT_EQ(ends,
              (std::vector<Verdict>{Verdict::Duplicate, Verdict::Unchanged, Verdict::Accepted}));
}

TEST(ApprovedSitesTest, RowsDraggedWithinLandSortedAndRowsDraggedOutGo) {
    ApprovedSitesModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    int saves = 0;
    model.setSaver([&] { ++saves; });
    model.setEntries({"zeta.com", "Alpha.com", "c.com", "d.com", "e.com"});
    std::unique_ptr<QMimeData> drag(model.mimeData({model.index(0), model.index(1)}));
    // A row number without a parent means a gap between rows; -1, -1 with a parent is how Qt
    // reports a drop on the item itself, which is refused.
    ASSERT_TRUE(model.canDropMimeData(drag.get(), Qt::MoveAction, 3, 0, {}));
    EXPECT_FALSE(model.canDropMimeData(drag.get(), Qt::MoveAction, -1, -1, model.index(3)))
        << "a drop onto a row";
    // Gap 3 lies before d.com in the old numbering. With rows 0 and 1 taken out it becomes gap 1,
    // after c.com, where the two go in as Alpha.com, zeta.com: sorted among themselves, while the
    // other rows keep their order.
    ASSERT_TRUE(model.dropMimeData(drag.get(), Qt::MoveAction, 3, 0, {}));
    EXPECT_EQ(model.entries(), QStringList({"c.com", "Alpha.com", "zeta.com", "d.com", "e.com"}));
    EXPECT_GE(saves, 1);

    // Data that holds only plain text and was not made by mimeData() is refused, even as a copy.
    QMimeData elsewhere;
    elsewhere.setText(QStringLiteral("f.com"));
    EXPECT_FALSE(model.canDropMimeData(&elsewhere, Qt::CopyAction, 0, 0, {}));

    saves = 0;
    // mimeData() has to come first: removeObjectsDraggedFromTableView() takes no rows, so the
    // model goes by those it packed for the drag, here row 3, d.com.
    std::unique_ptr<QMimeData> out(model.mimeData({model.index(3)}));
    model.removeObjectsDraggedFromTableView();
    EXPECT_EQ(model.entries(), QStringList({"c.com", "Alpha.com", "zeta.com", "e.com"}));
    EXPECT_EQ(saves, 1);
}

// Empty and repeated entries are left out only of what gets saved: the first a.com keeps its
// place, and the model still has its five rows.
TEST(ApprovedSitesTest, SavedListHasNoEmptyOrRepeatedEntries) {
    ApprovedSitesModel model;
    model.setEntries({"a.com", "", "b.com", "a.com", ""});
    EXPECT_EQ(model.entriesToSave(), QStringList({"a.com", "b.com"}));
    EXPECT_EQ(model.rowCount(), 5) << "the list is shown as stored";
}

class WebProtectionPaneTest : public PreferencesTest {
  protected:
    void SetUp() override {
        PreferencesTest::SetUp();
        startConfigDaemon();
    }
    // Asks the service, not the pane. No answer, or a value that is not an array, gives an empty
    // list; an entry that is not a string becomes "?", so that it spoils a comparison instead of
    // vanishing.
    static QStringList storedSites() {
        QStringList sites;
        const auto value = common()->objectForKeyIfAnswered("WebProtectionApprovedSites");
        if (value && value->ifArray() != nullptr) {
            for (const pl::Value& entry : *value->ifArray()) {
                sites << QString::fromStdString(entry.ifString() ? *entry.ifString() : "?");
            }
        }
        return sites;
    }
    // A closed editor can remain a child of the viewport until Qt deletes it, so hidden ones are
    // passed over. isVisibleTo() also works for a pane that was not shown. Null means that no edit
    // is open.
    QLineEdit* editor(ZTKWebProtectionSettings& pane) {
        for (QLineEdit* line : pane.table()->viewport()->findChildren<QLineEdit*>()) {
            if (line->isVisibleTo(pane.table()->viewport())) {
                return line;
            }
        }
        return nullptr;
    }
    // Types into the open editor and ends the edit as the return key does.
    void type(ZTKWebProtectionSettings& pane, const QString& text) {
        QLineEdit* line = editor(pane);
        ASSERT_NE(line, nullptr);
        line->setText(text);
        // Commit comes before close: it makes the view hand the text to the model, while closing
        // alone would drop it.
        emit pane.table()->itemDelegate()->commitData(line);
        emit pane.table()->itemDelegate()->closeEditor(line, QAbstractItemDelegate::NoHint);
    }
};

TEST_F(WebProtectionPaneTest, AStoredEmptyOrRepeatedEntryIsGoneAfterTheNextSave) {
    writeElsewhere(common(),
                   pl::Value(pl::Array{pl::Value("a.com"), pl::Value(""), pl::Value("a.com"),
                                       pl::Value("b.com")}),
                   "WebProtectionApprovedSites");
    ZTKWebProtectionSettings pane;
    pane.setAuthorization(true);
    EXPECT_EQ(pane.sites().rowCount(), 4);
    // Marks the end of the changes seen so far, so that only those caused by the removal count.
    const std::size_t from = changes.size();
    // Row 3 is b.com. That leaves a.com, an empty entry and a.com again, which the save reduces to
    // a single a.com.
    pane.table()->selectRow(3);
    pane.removeAllowedSite();
    ASSERT_TRUE(stored("WebProtectionApprovedSites", from));
    EXPECT_EQ(storedSites(), QStringList({"a.com"}));
}

TEST_F(WebProtectionPaneTest, EmptyAndDuplicateEntriesShowTheirSheetsAndBlockLeaving) {
    writeElsewhere(common(), pl::Value(pl::Array{pl::Value("a.com")}),
                   "WebProtectionApprovedSites");
    ZTKWebProtectionSettings pane;
    pane.view()->show();
    pane.setAuthorization(true);

    pane.addAllowedSite();
    type(pane, QString());
    // The list of shown sheets grows through the whole test, so the counts run on: 1, then 2, and
    // still 2 at the end.
    ASSERT_EQ(dialogs->shown().size(), 1u);
    EXPECT_EQ(dialogs->shown().back().title, QStringLiteral("Invalid Entry"));
    EXPECT_TRUE(dialogs->shown().back().informativeText.startsWith(
        "'' is not a valid entry. Enter a domain name, IP address, or IP address range.\n\n"
        "Examples: "));
    EXPECT_FALSE(pane.validateData());
    // The editor may come back only once the event loop has run, hence the wait before the next
    // type().
    ASSERT_TRUE(waitFor([&] { return editor(pane) != nullptr; })) << "the edit reopens";

    type(pane, QStringLiteral("a.com"));
    ASSERT_EQ(dialogs->shown().size(), 2u);
    EXPECT_EQ(dialogs->shown().back().title, QStringLiteral("Duplicate Entry"));
    EXPECT_EQ(dialogs->shown().back().informativeText,
              QStringLiteral("'a.com' is already in the list of allowed websites"));
    ASSERT_TRUE(waitFor([&] { return editor(pane) != nullptr; }));

    const std::size_t from = changes.size();
    type(pane, QStringLiteral("10.0.0.0/8"));
    EXPECT_TRUE(pane.validateData());
    ASSERT_TRUE(stored("WebProtectionApprovedSites", from));
    EXPECT_EQ(storedSites(), QStringList({"a.com", "10.0.0.0/8"}));

    pane.table()->selectRow(0);
    pane.table()->edit(pane.sites().index(0));
    type(pane, QStringLiteral("a.com"));
    EXPECT_EQ(dialogs->shown().size(), 2u) << "the same text on the same row is no duplicate";
}

TEST_F(WebProtectionPaneTest, LosingTheLockDuringAnAddRemovesTheNewRow) {
    ZTKWebProtectionSettings pane;
    pane.view()->show();
    pane.setAuthorization(true);
    pane.addAllowedSite();
    ASSERT_NE(editor(pane), nullptr);
    // Nothing was stored, so the only row is the one being added. Once the lock closes it must be
    // gone and validateData() true, or a half-made entry would keep the user on the pane.
    ASSERT_EQ(pane.sites().rowCount(), 1);
    pane.setAuthorization(false);
    EXPECT_EQ(pane.sites().rowCount(), 0);
    EXPECT_TRUE(pane.validateData());
    EXPECT_FALSE(pane.addButton()->isEnabled());
}

TEST_F(WebProtectionPaneTest, SwitchesWriteAndFollowChangesFromElsewhere) {
    ZTKWebProtectionSettings pane;
    pane.setAuthorization(true);
    EXPECT_EQ(pane.filteringCheckbox()->checkState(), Qt::Checked) << "the default";
    const std::size_t from = changes.size();
    // setCheckState() emits no clicked(), so the pane's action is called by hand after it.
    pane.filteringCheckbox()->setCheckState(Qt::Unchecked);
    pane.setFilteringState();
    ASSERT_TRUE(stored("WebProtectionFilteringEnabled", from));
    EXPECT_EQ(common()->boolForKeyIfAnswered("WebProtectionFilteringEnabled"),
              std::optional<bool>(false));
    // No wait stands before the check: it relies on the pane having had the change by the time
    // writeElsewhere() returns.
    writeElsewhere(common(), pl::Value(false), "WebProtectionScanningEnabled");
    EXPECT_EQ(pane.scanningCheckbox()->checkState(), Qt::Unchecked);
}

} // namespace
} // namespace tavrel::app
