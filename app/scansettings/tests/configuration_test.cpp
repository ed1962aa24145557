// The threat response and the exclusion editing protocol of the "ExcludedItems" tab.
#include "app/scansettings/configuration_controller.h"
#include "app/scansettings/tests/settings_test_support.h"
#include "outside/scankit/scan_keys.h"

#include <QApplication>

namespace tavrel::app {
namespace {

using testing::SettingsTest;
namespace kit = scankit;
using Paths = std::vector<std::string>;

// The three stored values that together encode both responses. Brace lists in the tests follow
// this member order, so {true, false, 0} means clean-up on, infected files not handled, action 0.
// The defaulted equality lets a whole state be compared in one expectation.
struct Stored {
    bool disinfect;
    bool infectedFile;
    std::int64_t action;
    friend bool operator==(const Stored&, const Stored&) = default;
};

// Reads the state back through the getters. The action is widened to a plain integer so that it
// compares with the numbers in the tables.
Stored storedOf(const kit::QDMScanConfiguration& configuration) {
    return {configuration.autoDisinfect(), configuration.handlesInfectedFiles(),
            static_cast<std::int64_t>(configuration.infectedFileAction())};
}

// Builds the configuration from raw option keys, not through the setters under test, so a case can
// start from any combination of values.
kit::QDMScanConfiguration configurationOf(Stored stored) {
    pl::Dictionary options;
    options[std::string(kit::QDMScanAutoDisinfectKey)] = stored.disinfect;
    options[std::string(kit::QDMScanInfectedFileKey)] = stored.infectedFile;
    options[std::string(kit::QDMScanInfectedFileActionKey)] = stored.action;
    return kit::QDMScanConfiguration(options);
}

TEST(ThreatResponseTest, TagsMapOntoTheStoredValuesBothWays) {
    struct Case {
        Stored before;
        int initialTag;
        Stored after;
        int failureAfter;
    };
    // The initial tag reads as 1 whenever clean-up is on; otherwise as 0 when infected files are
    // not handled, 2 for action 0 and 3 for action 1. The failure tag ignores the clean-up flag: 0
    // when files are not handled, else 1 for action 1 and 2 for action 0. So {true, true, 0} set
    // to tag 3 becomes {false, true, 1}, whose failure tag is 1.
    const Case cases[] = {
        // Clean-up keeps the failure response as it was.
        {{false, true, 1}, 1, {true, true, 1}, 1},
        {{false, true, 0}, 1, {true, true, 0}, 2},
        {{false, false, 0}, 1, {true, false, 0}, 0},
        // Move and delete switch clean-up off.
        {{true, false, 0}, 2, {false, true, 0}, 2},
        {{true, true, 0}, 3, {false, true, 1}, 1},
        {{true, true, 1}, 0, {false, false, 1}, 0},
    };
    for (const Case& test : cases) {
        kit::QDMScanConfiguration configuration = configurationOf(test.before);
        setInitialThreatResponse(configuration, test.initialTag);
        EXPECT_EQ(storedOf(configuration), test.after) << test.initialTag;
        EXPECT_EQ(initialThreatResponse(configuration), test.initialTag);
        EXPECT_EQ(cleanupFailureResponse(configuration), test.failureAfter) << test.initialTag;
    }
    // Each tag is applied to {true, true, 1}. Tag 0 only clears the handling flag and leaves the
    // action at 1, while tag 2 keeps the flag and changes the action to 0.
    const std::pair<int, Stored> failures[] = {
        {0, {true, false, 1}}, {1, {true, true, 1}}, {2, {true, true, 0}}};
    for (const auto& [tag, expected] : failures) {
        kit::QDMScanConfiguration configuration = configurationOf({true, true, 1});
        setCleanupFailureResponse(configuration, tag);
        EXPECT_EQ(storedOf(configuration), expected) << tag;
        EXPECT_EQ(cleanupFailureResponse(configuration), tag);
        EXPECT_EQ(initialThreatResponse(configuration), 1) << "clean-up stays on";
    }
}

class ConfigurationTabTest : public SettingsTest {
  protected:
    void open(const ScanPtr& scan) {
        // The controller holds on to the scan and the view it was built with, so it goes before
        // either is replaced.
        controller_.reset();
        view_.reset();
        edited_ = std::make_unique<EditedScan>(scan);
        view_ = std::make_unique<QWidget>();
        controller_ = std::make_unique<KVQConfigurationController>(*edited_, view_.get());
        // Qt reports a child widget as visible only while its ancestors are shown, so the panel
        // checks depend on this call.
        view_->show();
    }
    void TearDown() override {
        // Released in the same order as in open(), and before the base fixture takes down what it
        // set up.
        controller_.reset();
        view_.reset();
        edited_.reset();
        SettingsTest::TearDown();
    }
    // Opens the editor on the row holding `path` and types `text` into it.
    void edit(const std::string& path, const QString& text) {
        const Paths paths = controller_->exclusions().paths();
        // The model sorts its rows by path, so the row is looked up afresh for each edit. A path
        // that is not listed gives the row count, one past the last row.
        const auto row = std::find(paths.begin(), paths.end(), path) - paths.begin();
        controller_->editExclusionAtRow(static_cast<int>(row));
        // A fatal assertion in a helper ends only the helper; the calling test runs on.
        ASSERT_NE(controller_->exclusionEditor(), nullptr) << path;
        type(controller_->exclusionEditor(), text);
    }
    void pressInEditor(Qt::Key key) {
        ASSERT_NE(controller_->exclusionEditor(), nullptr);
        QTest::keyClick(controller_->exclusionEditor(), key);
        // Runs what the key press posted to the event loop before the test looks at the editor
        // again.
        QApplication::processEvents();
    }

    std::unique_ptr<EditedScan> edited_;
    std::unique_ptr<QWidget> view_;
    std::unique_ptr<KVQConfigurationController> controller_;
};

TEST_F(ConfigurationTabTest, PanelsFollowTheResponses) {
    const ScanPtr scan = define("PANELS", "Panels", 4);
    open(scan);
    struct Case {
        int initial;
        int failure;
        bool cleanupShown;
        bool moveShown;
    };
    // The clean-up options show for initial tag 1 alone. The move options show when a move can
    // happen, either at once (2, 2) or after a failed clean-up (1, 2). For tags 0, 2 and 3 the
    // failure column is what the initial tag itself implies: 0, 2 and 1.
    const Case cases[] = {{0, 0, false, false}, {1, 0, true, false}, {1, 1, true, false},
                          {1, 2, true, true},   {2, 2, false, true}, {3, 1, false, false}};
    for (const Case& test : cases) {
        // Clean-up rows pass through 0 first, so switching to 1 below is a real change even when
        // the row before ended on 1. The failure response set in between has to survive that
        // switch.
        controller_->setInitialThreatResponse(test.initial == 1 ? 0 : test.initial);
        if (test.initial == 1) {
            controller_->setCleanupFailureResponse(test.failure);
            controller_->setInitialThreatResponse(1);
        }
        EXPECT_EQ(controller_->initialActionPopup()->currentData().toInt(), test.initial);
        EXPECT_EQ(controller_->cleanupActionPopup()->currentData().toInt(), test.failure)
            << "the failure pop-up follows";
        EXPECT_EQ(controller_->cleanupOptionsView()->isVisible(), test.cleanupShown)
            << test.initial << "/" << test.failure;
        EXPECT_EQ(controller_->moveOptionsView()->isVisible(), test.moveShown)
            << test.initial << "/" << test.failure;
    }
    EXPECT_FALSE(controller_->finderSettingsLabel()->isVisible()) << "not the default scan";
}

TEST_F(ConfigurationTabTest, NewExclusionsTakeFreePlaceholdersAndEscapeRemovesThem) {
    const ScanPtr scan = define("ADD", "Add", 4);
    scan->configuration()->setExclusionItems({kit::QDMExclusionItem("/USERS/SHARED-1/")});
    open(scan);
    controller_->addExclusion();
    ASSERT_NE(controller_->exclusionEditor(), nullptr) << "a new exclusion is edited at once";
    EXPECT_EQ(controller_->exclusionEditor()->selectedText(), QStringLiteral("/Users/Shared-0/"));
    // A new exclusion has no earlier path, so the edited path is empty although the editor shows
    // the placeholder.
    EXPECT_EQ(controller_->editedExclusionPath(), "");
    pressInEditor(Qt::Key_Return);
    EXPECT_EQ(controller_->exclusionEditor(), nullptr);
    controller_->addExclusion();
    EXPECT_EQ(controller_->exclusionEditor()->text(), QStringLiteral("/Users/Shared-2/"))
        << "1 is taken in another case";
    pressInEditor(Qt::Key_Escape);
    EXPECT_EQ(controller_->exclusionEditor(), nullptr);
    // Upper case sorts before lower case here; an order that ignored case would put Shared-0
    // first.
    EXPECT_EQ(controller_->exclusions().paths(), (Paths{"/USERS/SHARED-1/", "/Users/Shared-0/"}))
        << "the discarded new exclusion went";
    EXPECT_TRUE(dialogs_->shown().empty());
}

TEST_F(ConfigurationTabTest, EditsAreComparedAsTextWithEveryOtherEntry) {
    const ScanPtr scan = define("EDIT", "Edit", 4);
    scan->configuration()->setExclusionItems(
        {kit::QDMExclusionItem(".*"), kit::QDMExclusionItem("/a["), kit::QDMExclusionItem("/Café/"),
         kit::QDMExclusionItem("/x/")});
    open(scan);
    struct Case {
        const char* what;
        std::string row;
        QString typed;
        bool valid;
    };
    const Case cases[] = {
        {"an unchanged edit", "/x/", QStringLiteral("/x/"), true},
        {"a path that a stored '.*' would match as a pattern", "/x/", QStringLiteral("/y/"), true},
        {"a text that is no valid pattern", "/x/", QStringLiteral("/b["), true},
        {"another entry, literally", "/x/", QStringLiteral("/a["), false},
        {"another entry in another case and without its accent", "/x/", QStringLiteral("/CAFE/"),
         false},
        {"a question mark", "/x/", QStringLiteral("/x?/"), false},
        {"no rule the kit accepts", "/x/", QStringLiteral("relative/"), false},
    };
    for (const Case& test : cases) {
        edit(test.row, test.typed);
        // Validity is asked while the text is still in the editor, before anything is committed.
        EXPECT_EQ(controller_->isEditingValid(), test.valid) << test.what;
        // Puts "/x/" back, so each case meets the same four entries; the check after the loop
        // relies on it.
        controller_->discardChanges();
    }
    EXPECT_EQ(controller_->exclusions().paths(), (Paths{".*", "/Café/", "/a[", "/x/"}));
}

TEST_F(ConfigurationTabTest, AnInvalidEditStaysOpenOrIsDiscardedAsTheAlertIsAnswered) {
    const ScanPtr scan = define("ALERT", "Alert", 4);
    scan->configuration()->setExclusionItems(
        {kit::QDMExclusionItem("/keep/"), kit::QDMExclusionItem("/other/")});
    open(scan);
    edit("/keep/", QStringLiteral("/OTHER/"));
    // The answer is queued before the key press, because the alert comes up while the key is being
    // handled.
    dialogs_->script({AlertReturn::Default, false});
    pressInEditor(Qt::Key_Return);
    ASSERT_EQ(dialogs_->shown().size(), 1u);
    EXPECT_EQ(dialogs_->shown()[0].title, QStringLiteral("Invalid excluded item"));
    EXPECT_EQ(dialogs_->shown()[0].informativeText,
              QStringLiteral("Invalid excluded item. Do you wish to continue editing?"));
    EXPECT_EQ(dialogs_->shown()[0].defaultButton, QStringLiteral("OK"));
    EXPECT_EQ(dialogs_->shown()[0].alternateButton, QStringLiteral("Discard Changes"));
    ASSERT_NE(controller_->exclusionEditor(), nullptr) << "OK goes on editing";
    dialogs_->script({AlertReturn::Alternate, false});
    // The editor still holds "/OTHER/", so Return raises the alert again without retyping.
    pressInEditor(Qt::Key_Return);
    EXPECT_EQ(controller_->exclusionEditor(), nullptr);
    EXPECT_EQ(controller_->exclusions().paths(), (Paths{"/keep/", "/other/"}))
        << "Discard Changes restores the old path";
    // Finding "/keep/" again depends on the discard having restored it.
    edit("/keep/", QStringLiteral("/kept/"));
    pressInEditor(Qt::Key_Return);
    EXPECT_EQ(controller_->exclusions().paths(), (Paths{"/kept/", "/other/"}));
    // The accepted edit has reached the scan's own configuration, not just the model.
    EXPECT_EQ(scan->configuration()->validExclusionRules(), (Paths{"/kept/", "/other/"}));
}

TEST_F(ConfigurationTabTest, ChosenFoldersAndExclusionsAreStored) {
    const ScanPtr scan = define("CHOOSE", "Choose", 4);
    edited_ = std::make_unique<EditedScan>(scan);
    view_ = std::make_unique<QWidget>();
    KVQConfigurationController::Panels panels;
    panels.chooseFolder = [](QWidget*) { return std::optional<std::string>("/quarantined"); };
    panels.chooseFilesAndFolders = [](QWidget*) { return Paths{"/one", "/two/"}; };
    controller_ = std::make_unique<KVQConfigurationController>(*edited_, view_.get(), panels);
    controller_->chooseFolder();
    EXPECT_EQ(scan->configuration()->infectedFolder(), "/quarantined");
    EXPECT_EQ(controller_->infectedFolderField()->text(), QStringLiteral("/quarantined"));
    controller_->chooseExclusion();
    EXPECT_EQ(controller_->exclusions().paths(), (Paths{"/one", "/two/"}));
}

} // namespace
} // namespace tavrel::app
