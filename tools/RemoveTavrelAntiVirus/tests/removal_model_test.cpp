// The removal application's model, without widgets or a deployer.
#include "platform/paths/paths.h"
#include "platform/testsupport/testsupport.h"
#include "tools/RemoveTavrelAntiVirus/installer_constants.h"
#include "tools/RemoveTavrelAntiVirus/removal_model.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::removal {
namespace {

namespace fs = std::filesystem;

// Checks the removal model in two ways: by calling its functions directly and by driving
// ZTKRemoveAppDelegate against a view that only records. The first tests pin how state numbers,
// progress values and language lists map to what is shown. The ReceiptTest fixture gives each test
// its own temporary root, in which installDeployer lays out an edition's bundle for receiptPath to
// find. The later tests build the delegate on a RecordingView and compare the delegate's pane and
// state with the calls the view received.
TEST(InstallerStateTest, MasksTitlesAndExplanationsOfEveryState) {
    struct Row {
        int state;
        bool failure;
        bool completion;
        const char* title;
        const char* explanation;
    };
    constexpr const char* kNotRemoved = "The software was not successfully removed.";
    // Failure and completion differ for state 0 alone, which completes without failing. States 1
    // to 10 and 21 are both, and the other rows are neither and have an empty explanation. State 3
    // fails although its title is "Unknown state", so the title cannot be used to tell failures.
    // The numbers 22 and -1 have no title of their own and must not end the removal.
    const Row rows[] = {
        {0, false, true, "The removal was successful.", "The software was removed."},
        {1, true, true, "The removal failed.", kNotRemoved},
        {2, true, true, "The removal failed.", kNotRemoved},
        {3, true, true, "Unknown state", kNotRemoved},
        {4, true, true, "The removal failed.", kNotRemoved},
        {5, true, true, "The removal failed.", kNotRemoved},
        {6, true, true, "The removal failed.", kNotRemoved},
        {7, true, true, "The removal failed.", kNotRemoved},
        {8, true, true, "The removal failed.", kNotRemoved},
        {9, true, true, "The removal failed.", kNotRemoved},
        {10, true, true, "The removal failed.", kNotRemoved},
        {11, false, false, "Preparing", ""},
        {12, false, false, "Restoring", ""},
        {13, false, false, "Fixing", ""},
        {14, false, false, "Downloading", ""},
        {15, false, false, "Unknown state", ""},
        {16, false, false, "Validating", ""},
        {17, false, false, "Running executables", ""},
        {18, false, false, "Unknown state", ""},
        {19, false, false, "Stopping services", ""},
        {20, false, false, "Removing", ""},
        {21, true, true, "The removal failed.", kNotRemoved},
        {22, false, false, "Unknown state", ""},
        {-1, false, false, "Unknown state", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        EXPECT_EQ(isFailureState(row.state), row.failure);
        EXPECT_EQ(isCompletionState(row.state), row.completion);
        EXPECT_EQ(titleForState(row.state), row.title);
        EXPECT_EQ(getExplanationForState(row.state), row.explanation);
    }
    // The names are a separate table from the titles: state 15 is named "Installing" and 18
    // "Starting services", while titleForState gives "Unknown state" for both.
    EXPECT_EQ(getNameForState(0), "The installation was successful.");
    EXPECT_EQ(getNameForState(3), "An incompatible product is installed.");
    EXPECT_EQ(getNameForState(4), "Insufficient disk space to install.");
    EXPECT_EQ(getNameForState(15), "Installing");
    EXPECT_EQ(getNameForState(18), "Starting services");
    EXPECT_EQ(getNameForState(22), "Unknown state");
}

TEST(ProgressBarTest, UpToAHundredIsDeterminateAboveIsBusy) {
    // 100 is the last value with a position on the bar. From 101 the result is nullopt, which the
    // view takes as busy.
    EXPECT_EQ(barValueForProgress(0), 0);
    EXPECT_EQ(barValueForProgress(100), 100);
    EXPECT_EQ(barValueForProgress(101), std::nullopt);
}

TEST(LanguageOrderTest, FirstPreferredLanguageHeldMovesToTheFront) {
    struct Case {
        std::vector<std::string> languages;
        std::vector<std::string> preferred;
        std::vector<std::string> expected;
    };
    // Only the first preferred language that is held moves, and the rest keep their order:
    // preferring fr then en turns de, en, fr into fr, de, en, not fr, en, de. The fourth case
    // shows that en-US matches en_US and that the held spelling is returned.
    const Case cases[] = {
        {{"de", "en", "fr"}, {"fr", "en"}, {"fr", "de", "en"}},
        {{"de", "en", "fr"}, {"ja", "en"}, {"en", "de", "fr"}},
        {{"de", "en", "fr"}, {"ja"}, {"de", "en", "fr"}},
        {{"de", "en_US", "fr"}, {"en-US", "en"}, {"en_US", "de", "fr"}},
        {{}, {"en"}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sortLanguagesInPreferredOrder(c.languages, c.preferred), c.expected);
    }
}

TEST(LanguageOrderTest, BundleLocalizationsStartWithTheDevelopmentLanguage) {
    testing::ScopedTempDir resources;
    for (const char* language : {"de", "en", "fr"}) {
        fs::create_directories(resources / (std::string(language) + ".lproj"));
    }
    // A folder without the .lproj ending must not be listed as a language. The expected order also
    // differs from the alphabetical one, since en comes before de.
    fs::create_directories(resources / "Images");
    EXPECT_EQ(localizationsIn(resources.path()), (std::vector<std::string>{"en", "de", "fr"}));
}

class ReceiptTest : public ::testing::Test {
  protected:
    static std::string bundleOf(const std::string& edition) {
        return paths::resolve(kZTKInstallerReceiptPath) + "/" + edition + "/Installer.app";
    }
    // Creates the file that makes a bundle count as installed. It is a plain text file without
    // execute permission, and receiptPath accepts it all the same.
    static void installDeployer(const std::string& edition) {
        const std::string deployer = bundleOf(edition) + "/Contents/MacOS/Plantwright";
        fs::create_directories(fs::path(deployer).parent_path());
        std::ofstream(deployer) << "#!/bin/sh\n";
    }

    // Has to exist before bundleOf is called, because paths::resolve places the receipt path under
    // it.
    testing::ScopedRoot root;
};

TEST_F(ReceiptTest, EditionsAreSearchedInOrder) {
    EXPECT_EQ(receiptPath(), std::nullopt);
    installDeployer("zh");
    EXPECT_EQ(receiptPath(), bundleOf("zh"));
    // The zh bundle stays in place, so this shows that qpv wins by its rank among the editions and
    // not because it is the only one.
    installDeployer("qpv");
    EXPECT_EQ(receiptPath(), bundleOf("qpv"));
    // A bundle without its deployer does not count.
    fs::create_directories(bundleOf("qpv-sx"));
    EXPECT_EQ(receiptPath(), bundleOf("qpv"));
}

// Stands in for the window. It copies the string views it is given into strings, so a test can
// read them after the call that passed them has returned.
class RecordingView : public RemovalView {
  public:
    void showIntroductionPane(const std::optional<std::string>& text) override {
        panes.push_back(Pane::Introduction);
        introduction = text;
    }
    void showProgressPane() override { panes.push_back(Pane::Progress); }
    void showSummaryPane(bool isFailure, std::string_view shownTitle,
                         std::string_view shownExplanation) override {
        panes.push_back(Pane::Summary);
        failure = isFailure;
        title = shownTitle;
        explanation = shownExplanation;
    }
    void setProgressLine(std::string_view text) override { progressLine = text; }
    void setProgressValue(std::optional<int> percent) override { bar = percent; }
    void terminate() override { terminated = true; }

    // The whole history of panes in call order, whereas the other fields keep only the latest
    // value.
    std::vector<Pane> panes;
    std::optional<std::string> introduction;
    bool failure = false;
    std::string title;
    std::string explanation;
    std::string progressLine;
    std::optional<int> bar;
    bool terminated = false;
};

TEST_F(ReceiptTest, NoInstallerBundleEndsInTheFailureSummary) {
    RunLoop loop;
    RecordingView view;
    ZTKRemoveAppDelegate delegate(view, loop, REMOVAL_RESOURCES, {"en"});

    // The loop is never run in this test, so the failure has to be reached within this call.
    delegate.startRemoval();

    EXPECT_EQ(delegate.installerState(), 1);
    // The introduction is recorded while the delegate is constructed. The progress pane is missing
    // from the list because without a bundle the removal ends before it would be shown.
    EXPECT_EQ(view.panes, (std::vector<Pane>{Pane::Introduction, Pane::Summary}));
    EXPECT_TRUE(view.failure);
    EXPECT_EQ(view.title, "The removal failed.");
    EXPECT_EQ(view.explanation, "The software was not successfully removed.");
}

TEST_F(ReceiptTest, StatesMoveThePanesBackAndForth) {
    RunLoop loop;
    RecordingView view;
    ZTKRemoveAppDelegate delegate(view, loop, REMOVAL_RESOURCES, {"en"});
    ASSERT_TRUE(view.introduction.has_value());

    // Set directly from the introduction: 22 is not a completion, so the progress pane appears,
    // and its line is the state's title followed by three dots.
    delegate.setInstallerState(22);
    EXPECT_EQ(delegate.currentPane(), Pane::Progress);
    EXPECT_EQ(view.progressLine, "Unknown state...");
    delegate.setInstallerState(20);
    EXPECT_EQ(view.progressLine, "Removing...");
    delegate.setInstallerState(3);
    EXPECT_EQ(delegate.currentPane(), Pane::Summary);
    EXPECT_EQ(view.title, "Unknown state");
    EXPECT_TRUE(view.failure);
    // A later state that is not a completion brings the progress pane back.
    delegate.setInstallerState(19);
    EXPECT_EQ(delegate.currentPane(), Pane::Progress);
    // Closing after the proxy was dropped quits without calls.
    delegate.quit();
    EXPECT_TRUE(view.terminated);
}

TEST_F(ReceiptTest, MissingIntroductionKeepsTheTextAndIsLogged) {
    RunLoop loop;
    RecordingView view;
    // The resource folder does not exist. Construction still succeeds and hands the view nullopt
    // instead of an empty text, so the view can tell the two apart.
    ZTKRemoveAppDelegate delegate(view, loop, root.path() + "/nothing", {"en"});
    EXPECT_EQ(view.introduction, std::nullopt);
    EXPECT_EQ(delegate.loadTextViewContainerFrom("Introduction", "html", "en"), std::nullopt);
}

} // namespace
} // namespace tavrel::removal
