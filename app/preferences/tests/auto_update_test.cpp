// The AutoUpdate pane against a real TavrelConfigD: the interval as shown and stored, the one-hour
// rule of the maker's servers, the secondary box, and the home edition.
#include "app/preferences/auto_update_settings.h"
#include "app/preferences/preferences_window.h"
#include "app/preferences/tests/preferences_fixture.h"
#include "desktop/testsupport/settable_right.h"
#include "foundation/systeminfo/home_edition.h"
#include "platform/plist/atomic_file.h"

#include <QTest>
#include <functional>

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;
using testing::UpdatePreferencesTest;

// Drives the pane's controls the way a user would, so that the pane's own handlers run and not
// just the widgets' setters.
class AutoUpdatePaneTest : public UpdatePreferencesTest {
  protected:
    // Types `text` over the field's text and presses return, as the user does.
    static void type(QLineEdit* field, const char* text) {
        field->selectAll();
        QTest::keyClicks(field, QString::fromUtf8(text));
        QTest::keyClick(field, Qt::Key_Return);
    }
    static void chooseUnit(KVQAutoUpdateSettings& pane, IntervalUnit unit) {
        QComboBox* popup = pane.updateIntervalPopup();
        // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user,
        // so the signal is emitted by hand afterwards. The entry is found by its data, so the
        // order of the popup does not matter.
        popup->setCurrentIndex(popup->findData(static_cast<int>(unit)));
        emit popup->activated(popup->currentIndex());
    }
    static void chooseServerKind(KVQUpdateLocationSettings& editor, int kind) {
        QComboBox* popup = editor.updateLocationPopup();
        popup->setCurrentIndex(popup->findData(kind));
        emit popup->activated(popup->currentIndex());
    }
    static IntervalUnit shownUnit(const KVQAutoUpdateSettings& pane) {
        return static_cast<IntervalUnit>(pane.updateIntervalPopup()->currentData().toInt());
    }
};

// Each stored interval is checked in a pane that was open before the write and in one made after
// it, since following a change and reading at construction must give the same result. 1440 minutes
// are one whole day and 120 are two whole hours, while 90 fills no whole number of hours and stays
// in minutes.
TEST_F(AutoUpdatePaneTest, StoredIntervalsAreShownInTheirUnit) {
    KVQAutoUpdateSettings open;
    const struct {
        std::int64_t minutes;
        Qt::CheckState checkbox;
        const char* count;
        IntervalUnit unit;
    } cases[] = {
        {1440, Qt::Checked, "1", IntervalUnit::Days},
        {120, Qt::Checked, "2", IntervalUnit::Hours},
        {90, Qt::Checked, "90", IntervalUnit::Minutes},
        // Off: the stored frequency and unit (3 days, written below) stay shown.
        {0, Qt::Unchecked, "3", IntervalUnit::Days},
    };
    for (const auto& item : cases) {
        // An interval of 0 carries no count or unit, so both are stored before it is written: 3
        // with unit 2, which is shown as days.
        if (item.minutes == 0) {
            writeElsewhere(update(), pl::Value(3), "UpdateFrequency");
            writeElsewhere(update(), pl::Value(2), "UpdateUnits");
        }
        writeElsewhere(update(), pl::Value(item.minutes), "UpdateInterval");
        KVQAutoUpdateSettings opened;
        for (const KVQAutoUpdateSettings* pane : {&open, &opened}) {
            const char* which = pane == &open ? "followed" : "opened";
            EXPECT_EQ(pane->updateIntervalCheckbox()->checkState(), item.checkbox)
                << item.minutes << " " << which;
            EXPECT_EQ(pane->updateIntervalField()->text(), QString::fromUtf8(item.count))
                << item.minutes << " " << which;
            EXPECT_EQ(pane->updateIntervalStepper()->value(), QString(item.count).toInt())
                << item.minutes << " " << which;
            EXPECT_EQ(shownUnit(*pane), item.unit) << item.minutes << " " << which;
            // The pane turns count and unit back into minutes: 2 hours give 120. With the box off
            // it gives 0, although 3 days are still shown.
            EXPECT_EQ(pane->updateInterval(), item.minutes) << item.minutes << " " << which;
        }
    }
}

// All cases run on one pane, in order, and each starts from what the one before left. The stepper
// case, for instance, adds 25 to the 5 minutes left by the case above it. Reordering or removing a
// case changes the expected values of those after it.
TEST_F(AutoUpdatePaneTest, EditsAreRaisedToTheLeastAndStored) {
    writeElsewhere(update(), pl::Value(120), "UpdateInterval");
    writeElsewhere(update(), pl::Value(2), "UpdateFrequency");
    KVQAutoUpdateSettings pane;
    // The fields and popups are disabled without authorization, and a disabled widget would not
    // take the typed keys.
    pane.setAuthorization(true);
    KVQUpdateLocationSettings& primary = pane.primaryLocationSettings();
    // The last three columns are the stored values: the interval is in minutes, the units are 0
    // for minutes and 1 for hours. One hour is therefore 60, 1, 1 and five minutes are 5, 5, 0.
    const struct {
        const char* what;
        std::function<void()> edit;
        const char* count;
        IntervalUnit unit;
        std::int64_t interval, frequency, units;
    } cases[] = {
        {"0 hours ends as 1", [&] { type(pane.updateIntervalField(), "0"); }, "1",
         IntervalUnit::Hours, 60, 1, 1},
        {"minutes chosen: 1 ends as 5", [&] { chooseUnit(pane, IntervalUnit::Minutes); }, "5",
         IntervalUnit::Minutes, 5, 5, 0},
        {"30 minutes", [&] { type(pane.updateIntervalField(), "30"); }, "30", IntervalUnit::Minutes,
         30, 30, 0},
        {"3 minutes ends as 5", [&] { type(pane.updateIntervalField(), "3"); }, "5",
         IntervalUnit::Minutes, 5, 5, 0},
        {"the stepper", [&] { pane.updateIntervalStepper()->stepBy(25); }, "30",
         IntervalUnit::Minutes, 30, 30, 0},
        {"the maker's servers at 30 minutes",
         [&] {
             // Going to an HTTP server and back makes the second choice a real change of server.
             // The 30 minutes left by the stepper are below the hour required there, so they end
             // as 1 hour.
             chooseServerKind(primary, kHttpServer);
             chooseServerKind(primary, kTavrelServers);
         },
         "1", IntervalUnit::Hours, 60, 1, 1},
        {"an HTTP server keeps 30 minutes",
         [&] {
             // The server has to change first: with the maker's servers still chosen, 30 minutes
             // would be raised to an hour.
             chooseServerKind(primary, kHttpServer);
             chooseUnit(pane, IntervalUnit::Minutes);
             type(pane.updateIntervalField(), "30");
         },
         "30", IntervalUnit::Minutes, 30, 30, 0},
        {"off, then the maker's servers",
         [&] {
             // Switching off stores an interval of 0, yet the one-hour rule still applies to the
             // shown count and unit, which go from 30 minutes to 1 hour.
             pane.updateIntervalCheckbox()->click();
             chooseServerKind(primary, kTavrelServers);
         },
         "1", IntervalUnit::Hours, 0, 1, 1},
    };
    for (const auto& item : cases) {
        item.edit();
        // The three keys are awaited together, because an edit is complete only when all of them
        // agree. A failure ends the test here, as the later cases build on this state.
        ASSERT_TRUE(waitFor([&] {
            return storedValue("UpdateInterval") == pl::Value(item.interval) &&
                   storedValue("UpdateFrequency") == pl::Value(item.frequency) &&
                   storedValue("UpdateUnits") == pl::Value(item.units);
        })) << item.what;
        EXPECT_EQ(pane.updateIntervalField()->text(), QString::fromUtf8(item.count)) << item.what;
        EXPECT_EQ(pane.updateIntervalStepper()->value(), QString(item.count).toInt()) << item.what;
        EXPECT_EQ(shownUnit(pane), item.unit) << item.what;
    }
}

TEST_F(AutoUpdatePaneTest, ChangesFromElsewhereAndRestoringDefaults) {
    KVQAutoUpdateSettings pane;
    pane.setAuthorization(true);
    writeElsewhere(update(), pl::Value(true), "UpdateOnConnection");
    writeElsewhere(update(), pl::Value(true), "SecondaryServer");
    // 2880 minutes are 2 times 1440, so the field shows 2, in days.
    writeElsewhere(update(), pl::Value(2880), "UpdateInterval");
    EXPECT_EQ(pane.updateNetworkCheckbox()->checkState(), Qt::Checked);
    EXPECT_EQ(pane.secondaryLocationCheckbox()->checkState(), Qt::Checked);
    EXPECT_FALSE(pane.secondaryLocationBox()->isHidden());
    EXPECT_EQ(pane.updateIntervalField()->text(), QStringLiteral("2"));

    // Remembers how many changes were already seen, so that the writes above cannot satisfy the
    // wait for the restored value.
    const std::size_t from = changes.size();
    pane.restoreDefaults();
    ASSERT_TRUE(waitForChange("SecondaryServer", from));
    // Gives the run loop a turn without waiting further, so that work already due is done before
    // the controls are read.
    loop.runFor(0s);
    EXPECT_EQ(pane.updateIntervalCheckbox()->checkState(), Qt::Checked);
    EXPECT_EQ(pane.updateIntervalField()->text(), QStringLiteral("1"));
    EXPECT_EQ(shownUnit(pane), IntervalUnit::Hours);
    EXPECT_EQ(pane.updateNetworkCheckbox()->checkState(), Qt::Unchecked);
    EXPECT_EQ(pane.secondaryLocationCheckbox()->checkState(), Qt::Unchecked);
    EXPECT_TRUE(pane.secondaryLocationBox()->isHidden());
    EXPECT_EQ(storedValue("UpdateInterval"), pl::Value(60));
}

TEST_F(AutoUpdatePaneTest, TheHomeEditionKeepsTheSecondaryLocationOff) {
    // The ordinary edition has to come first: the description written for the home edition stays
    // in place for the rest of the test.
    for (const bool home : {false, true}) {
        if (home) {
            pl::Value description;
            description.set("GUIDs", pl::Value(pl::Array{pl::Value(kHomeEditionProductGuid)}));
            ASSERT_TRUE(pl::writeFile(paths::resolve(paths::kProductDescription), description,
                                      pl::Format::Xml));
        }
        KVQAutoUpdateSettings pane;
        pane.setAuthorization(true);
        EXPECT_EQ(pane.secondaryLocationCheckbox()->isEnabled(), !home) << home;
        EXPECT_EQ(pane.secondaryLocationSettings().updateLocationPopup()->isEnabled(), !home)
            << home;
        EXPECT_TRUE(pane.updateIntervalCheckbox()->isEnabled()) << home;
        // The home edition shuts only the secondary checkbox and the choice of server; the proxy
        // popup beside them stays usable. Closing the lock then disables the controls in both
        // editions.
        EXPECT_TRUE(pane.secondaryLocationSettings().proxyPopup()->isEnabled()) << home;
        pane.setAuthorization(false);
        EXPECT_FALSE(pane.secondaryLocationCheckbox()->isEnabled()) << home;
        EXPECT_FALSE(pane.updateIntervalField()->isEnabled()) << home;
    }
}

TEST_F(AutoUpdatePaneTest, TheWindowGrowsWithTheSecondaryBoxAndTheAddressRow) {
    const auto right = std::make_shared<testing::SettableRight>();
    KVQPreferencesWindow window(loop, right);
    ASSERT_TRUE(window.showPane("com.tavrel.AutoUpdate"));
    // isVisible is true only when the parents are shown too, so the window must be on screen
    // before visibility is checked.
    window.window()->show();
    auto& pane = static_cast<KVQAutoUpdateSettings&>(*window.currentPane());
    pane.setAuthorization(true);
    ASSERT_FALSE(pane.secondaryLocationBox()->isVisible());
    const int paneHeight = pane.view()->height();
    const int windowHeight = window.window()->height();
    // Returns the pane's growth since the heights taken above, and checks on each call that the
    // window has grown by exactly as much.
    const auto grownBy = [&] {
        EXPECT_EQ(window.window()->height() - windowHeight, pane.view()->height() - paneHeight);
        return pane.view()->height() - paneHeight;
    };

    std::size_t from = changes.size();
    pane.secondaryLocationCheckbox()->click();
    ASSERT_TRUE(stored("SecondaryServer", from));
    EXPECT_EQ(storedValue("SecondaryServer"), pl::Value(true));
    EXPECT_TRUE(pane.secondaryLocationBox()->isVisible());
    const int secondaryBox = grownBy();
    EXPECT_GE(secondaryBox, pane.secondaryLocationBox()->height());

    KVQUpdateLocationSettings& primary = pane.primaryLocationSettings();
    // The panel for a network server is taller than the one for the maker's servers by just the
    // address row, so the difference is the growth to expect when the row appears.
    const int addressRow = primary.panelHeightNetwork() - primary.panelHeightTavrel();
    chooseServerKind(primary, kHttpServer);
    EXPECT_EQ(grownBy(), secondaryBox + addressRow);
    chooseServerKind(primary, kTavrelServers);
    // The address row fades out before the box shrinks.
    ASSERT_TRUE(waitFor([&] { return pane.view()->height() - paneHeight == secondaryBox; }));

    // Taken anew, since the change from the first click would otherwise satisfy the wait below at
    // once.
    from = changes.size();
    pane.secondaryLocationCheckbox()->click();
    ASSERT_TRUE(stored("SecondaryServer", from));
    EXPECT_FALSE(pane.secondaryLocationBox()->isVisible());
    EXPECT_EQ(grownBy(), 0);
}

} // namespace
} // namespace tavrel::app
