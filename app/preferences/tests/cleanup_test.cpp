// The clean-up view: letters and tags, and where its controls sit for the stored pair.
#include "app/preferences/cleanup_settings.h"
#include "app/preferences/tests/preferences_fixture.h"

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;
using testing::PreferencesTest;

// The third column is written from the tag, not from the letter read. An unknown "X" or an empty
// string becomes tag 0 and is written back as "N".
TEST(CleanupLetters, MapToTagsAndBack) {
    struct Case {
        const char* letter;
        int tag;
        const char* written;
    };
    const Case cases[] = {{"N", 0, "N"}, {"C", 1, "C"}, {"M", 2, "M"},
                          {"D", 3, "D"}, {"X", 0, "N"}, {"", 0, "N"}};
    for (const Case& each : cases) {
        EXPECT_EQ(KVQCleanupSettings::threatActionStringToValue(each.letter), each.tag)
            << each.letter;
        EXPECT_EQ(KVQCleanupSettings::threatActionValueToString(each.tag), each.written);
    }
    // A tag outside 0 to 3 falls back to "N" as well.
    EXPECT_EQ(KVQCleanupSettings::threatActionValueToString(7), "N");
}

class CleanupTest : public PreferencesTest {
  protected:
    void SetUp() override {
        PreferencesTest::SetUp();
        startConfigDaemon();
    }
};

TEST_F(CleanupTest, NoCleaningWithMoveShowsTheMoveControlsInTheCleanUpActionsPlace) {
    // Checks the starting point the test relies on. A service that does not answer would give an
    // empty optional and fail here, rather than pass as false.
    ASSERT_EQ(common()->boolForKeyIfAnswered("EnableDisinfect"), std::optional<bool>(false));
    writeElsewhere(common(), pl::Value("M"), "NonDisinfectAction");
    KVQCleanupSettings view;
    view.view()->show();
    EXPECT_EQ(KVQCleanupSettings::selectedTag(view.threatActionPopup()), 2);
    EXPECT_TRUE(view.cleanupActionView()->isHidden());
    EXPECT_FALSE(view.moveOptionsView()->isHidden());
    // The hidden row keeps its geometry, so it can still serve as the reference for where the move
    // controls belong.
    EXPECT_EQ(view.moveOptionsView()->geometry(), view.cleanupActionView()->geometry());
    EXPECT_EQ(view.moveOptionsField()->text(), "/Users/Shared/Infected");
    EXPECT_EQ(view.moveOptionsField()->toolTip(), "/Users/Shared/Infected");
}

TEST_F(CleanupTest, CleaningWithMoveShowsBothRowsAndWritesThePair) {
    KVQCleanupSettings view;
    view.view()->show();
    EXPECT_EQ(KVQCleanupSettings::selectedTag(view.threatActionPopup()), 0);
    EXPECT_TRUE(view.moveOptionsView()->isHidden());
    // Setting the index does not emit activated, so the handler is called by hand, after both
    // popups hold the new pair: tag 1 for cleaning and tag 2, "M", for moving.
    view.threatActionPopup()->setCurrentIndex(view.threatActionPopup()->findData(1));
    view.cleanupActionPopup()->setCurrentIndex(view.cleanupActionPopup()->findData(2));
    view.initialActionChanged();
    EXPECT_FALSE(view.cleanupActionView()->isHidden());
    // With both rows shown, the move controls sit exactly one row height lower.
    EXPECT_EQ(view.moveOptionsView()->geometry(), view.cleanupActionView()->geometry().translated(
                                                      0, view.cleanupActionView()->height()));
    EXPECT_TRUE(waitFor([&] {
        return common()->boolForKeyIfAnswered("EnableDisinfect") == std::optional<bool>(true) &&
               common()->stringForKey("NonDisinfectAction") == std::optional<std::string>("M");
    }));

    // Tag 3 is "D", which needs no folder, so the move row goes away.
    view.cleanupActionPopup()->setCurrentIndex(view.cleanupActionPopup()->findData(3));
    view.cleanupActionChanged();
    EXPECT_TRUE(view.moveOptionsView()->isHidden());
    EXPECT_TRUE(waitFor([&] {
        return common()->stringForKey("NonDisinfectAction") == std::optional<std::string>("D");
    }));
}

TEST_F(CleanupTest, TheChosenFolderIsStoredAndShown) {
    KVQCleanupSettings view;
    // The panel's answer has to be scripted before the folder is asked for.
    panels->scriptOpen(QStringList{"/Users/Shared/Quarantined"});
    view.chooseThreatFolder();
    ASSERT_TRUE(
        waitFor([&] { return view.moveOptionsField()->text() == "/Users/Shared/Quarantined"; }));
    const OpenPanelOptions& panel = panels->openSpecs.at(0);
    EXPECT_FALSE(panel.choosesFiles);
    EXPECT_FALSE(panel.allowsMultipleSelection);
    // The panel opens on the folder in use, split in two: "/Users/Shared/Infected" gives the
    // directory "/Users/Shared" and the proposed name "Infected".
    EXPECT_EQ(panel.directory, "/Users/Shared");
    EXPECT_EQ(panel.proposedName, "Infected");
    EXPECT_TRUE(waitFor([&] {
        return common()->stringForKey("NonDisinfectFolder") ==
               std::optional<std::string>("/Users/Shared/Quarantined");
    }));
}

} // namespace
} // namespace tavrel::app
