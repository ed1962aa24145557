// The table model and its arranging proxy under the adaptor's batches: Qt's model checker over
// both, the sort rules, and the selection kept by threat identifier.
#include "app/quarantine/tests/threat_samples.h"
#include "app/quarantine/threats_model.h"
#include "platform/runloop/clock.h"

#include <QAbstractItemModelTester>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tavrel::app {
namespace {

using testing::threatList;
using testing::threatRemoved;
using testing::ThreatSample;

// The adaptor fed directly (as its connection would), the model, the proxy and a selection.
struct Table {
    // The observer lambdas and the selection access point at members of this Table, so it has to
    // stay where it was built. The adaptor reaches the model and the selection only through these
    // hooks, which are in place before the first message.
    Table() {
        adaptor.setListObserver(
            {[this] { model.threatsWillChange(); }, [this] { model.threatsDidChange(); }});
        arranged.setSourceModel(&model);
        adaptor.setSelectionAccess(selectionAccessFor(selection, arranged));
    }
    // Receiving a message only queues it. The manual clock stands still until it is advanced, so
    // the second makes the batch due and the zero-length run lets the loop apply it before this
    // returns.
    void apply(const pl::Dictionary& message) {
        adaptor.connectionDidReceiveMessage(message);
        clock->advance(1s);
        loop.runFor(0s);
    }
    // Reads through the proxy, so the names come in the order shown, not in the order the model
    // holds them.
    std::vector<std::string> arrangedNames() const {
        std::vector<std::string> names;
        for (int row = 0; row < arranged.rowCount(); ++row) {
            names.push_back(arranged.index(row, QDMThreatsTableModel::ThreatColumn)
                                .data()
                                .toString()
                                .toStdString());
        }
        return names;
    }

    // Members are built from top to bottom and destroyed in reverse: the loop needs the clock, the
    // adaptor needs the loop, and the selection goes before the proxy and the model it refers to.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RunLoop loop{clock};
    QDMQuarantineServerConnection connection{"/nowhere.sock"};
    notify::LocalNotificationCenter center;
    QDMQuarantineManagerAdaptor adaptor{loop, connection, center};
    QDMThreatsTableModel model{adaptor};
    QDMThreatsArrayController arranged;
    QItemSelectionModel selection{&arranged};
};

TEST(QuarantineModel, ModelAndProxyStayConsistentThroughBatchesRemovalsAndSorts) {
    Table table;
    // Both testers are attached while the table is still empty, so the very first insertion is
    // checked too. In Fatal mode an inconsistency aborts the program instead of failing one
    // expectation.
    QAbstractItemModelTester modelTester(&table.model,
                                         QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester proxyTester(&table.arranged,
                                         QAbstractItemModelTester::FailureReportingMode::Fatal);
    std::vector<ThreatSample> many;
    // The remainder gives only seven names, so sorting by name meets many ties: 7, 14, 21, 28 and
    // 35 are all "Vx.0". The dates rise with the identifier and never tie.
    for (std::uint64_t id = 1; id <= 40; ++id) {
        many.push_back({.id = id,
                        .name = "Vx." + std::to_string(id % 7),
                        .detected = 1'800'000'000.0 + static_cast<double>(id)});
    }
    table.apply(threatList(many));
    EXPECT_EQ(table.arranged.rowCount(), 40);
    // 99 was never listed and must be ignored: 40 - 3 = 37.
    table.apply(threatRemoved({3, 4, 5, 99}));
    EXPECT_EQ(table.arranged.rowCount(), 37);
    table.arranged.sort(QDMThreatsTableModel::ThreatColumn, Qt::AscendingOrder);
    // With the name sort active, the new row ties with the other "Vx.0" rows and has to be
    // inserted among existing rows rather than at the end.
    table.apply(threatList({{.id = 50, .name = "Vx.0"}}));
    // The samples all keep the default path, so the file sort is one long tie while rows are
    // removed: 37 + 1 - 2 = 36.
    table.arranged.sort(QDMThreatsTableModel::FileColumn, Qt::DescendingOrder);
    table.apply(threatRemoved({1, 2}));
    EXPECT_EQ(table.arranged.rowCount(), 36);
}

TEST(QuarantineModel, SortDescriptorsKeepTheDateAsAKey) {
    using SortDescriptor = QDMThreatsArrayController::SortDescriptor;
    const QString date = QStringLiteral("DateDetected");
    const QString name = QStringLiteral("ThreatName");
    const QString file = QStringLiteral("filename");
    const struct {
        const char* what;
        // Each pair is a key and whether it sorts ascending; earlier pairs take precedence. A date
        // in first place is left as it is.
        std::vector<SortDescriptor> given;
        std::vector<SortDescriptor> used;
    } cases[] = {
        {"none", {}, {}},
        {"led by the date, ascending", {{date, true}}, {{date, true}}},
        {"one other key gets the date second, newest first",
         {{name, true}},
         {{name, true}, {date, false}}},
        {"the date moves second and turns descending",
         {{name, true}, {file, false}, {date, true}},
         {{name, true}, {date, false}, {file, false}}},
        {"several without the date stay",
         {{name, true}, {file, true}},
         {{name, true}, {file, true}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        // A new proxy for each case, with no source model, so no descriptors carry over from the
        // case before.
        QDMThreatsArrayController arranged;
        arranged.setSortDescriptors(row.given);
        EXPECT_EQ(arranged.sortDescriptors(), row.used);
    }
}

TEST(QuarantineModel, NameTiesKeepNewerFirstAndAnAscendingDateIsHonoured) {
    Table table;
    table.apply(threatList({{.id = 1, .name = "B", .detected = 100},
                            {.id = 2, .name = "A", .detected = 200},
                            {.id = 3, .name = "B", .detected = 300},
                            {.id = 4, .name = "A", .detected = 50}}));
    // Without a sort request the newest comes first: dates 300, 200, 100, 50 are threats 3, 2, 1,
    // 4, hence B, A, B, A.
    EXPECT_EQ(table.arrangedNames(), (std::vector<std::string>{"B", "A", "B", "A"}));
    table.arranged.sort(QDMThreatsTableModel::ThreatColumn, Qt::AscendingOrder);
    std::vector<std::uint64_t> ids;
    for (int row = 0; row < 4; ++row) {
        // The names repeat, so only the identifier tells which of two equal names came first.
        ids.push_back(table.arranged.index(row, 0)
                          .data(QDMThreatsTableModel::kThreatIdRole)
                          .value<quint64>());
    }
    // The two A rows come first, 2 (date 200) before 4 (date 50), then the B rows, 3 (300) before
    // 1 (100). The name ascends while the date within it descends.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 4, 3, 1}));
    table.arranged.sort(QDMThreatsTableModel::DateColumn, Qt::AscendingOrder);
    ids.clear();
    for (int row = 0; row < 4; ++row) {
        ids.push_back(table.arranged.index(row, 0)
                          .data(QDMThreatsTableModel::kThreatIdRole)
                          .value<quint64>());
    }
    // Dates 50, 100, 200, 300: the descending date used for ties does not override a date sort
    // asked for as ascending.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{4, 1, 2, 3}));
}

TEST(QuarantineModel, SelectionFollowsThreatIdentifiersAcrossBatches) {
    Table table;
    table.apply(threatList(
        {{.id = 1, .name = "Old", .detected = 100}, {.id = 2, .name = "New", .detected = 200}}));
    // The first batch selects the first row in the table's order: the newest.
    EXPECT_EQ(selectedThreatIDs(table.selection), std::vector<std::uint64_t>{2});

    // Select without Clear adds the row of threat 1 and keeps threat 2 selected.
    table.selection.select(table.arranged.index(1, 0),
                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    table.apply(threatList({{.id = 3, .name = "Newest", .detected = 300}}));
    EXPECT_EQ(table.arrangedNames(), (std::vector<std::string>{"Newest", "New", "Old"}));
    // The new threat takes row 0 and pushes the others down, yet the selection stays with 2 and 1,
    // reported in table order. Threat 3 is not selected, unlike the first row of the first batch.
    EXPECT_EQ(selectedThreatIDs(table.selection), (std::vector<std::uint64_t>{2, 1}));

    table.apply(threatRemoved({2}));
    EXPECT_EQ(selectedThreatIDs(table.selection), std::vector<std::uint64_t>{1});
    table.apply(threatRemoved({1}));
    // Threat 3 is still listed, but losing the last selected threat does not select another row.
    EXPECT_TRUE(selectedThreatIDs(table.selection).empty());
}

} // namespace
} // namespace tavrel::app
