// The Quarantine Manager window offscreen: the clean-up flow and its confirmations, clearing,
// revealing, the restart prompt, the clean-up error alert, the details of the selection and the
// link cursor.
#include "app/quarantine/tests/window_fixture.h"

#include <QHeaderView>
#include <QTest>

using namespace std::chrono_literals;

namespace tavrel::app {
namespace {

using testing::QuarantineWindowTest;
using testing::ThreatSample;
namespace sc = scanclient;

// Expected title of the question asked first when the selection mixes rows that can be cleaned up
// with rows that cannot.
const QString kOnlySome = QStringLiteral(
    "Only some of the selected threats can be cleaned up. Do you want to clean these up?");
// Expected title of the confirmation before a clean-up request goes out. It is the one alert here
// that carries the suppression box.
const QString kWarning = QStringLiteral("Cleanup may delete files that are identified as threat "
                                        "components and listed under Threat Details.");

// Newest first: 1, 2, 3.
const std::vector<ThreatSample> kThree = {
    {.id = 1, .name = "Vx.One", .path = "/home/a/one", .detected = 3000},
    {.id = 2, .name = "Vx.Two", .path = "/home/a/two", .detected = 2000},
    {.id = 3, .name = "Vx.Manual", .path = "/home/a/three", .detected = 1000, .manual = true},
};

// Row 3 is manual, so selecting 1, 2 and 3 leaves two cleanable rows out of three. That brings the
// "only some" question first and the warning second, and the request names 1 and 2 alone. Both
// answers must be Default, one scripted for each alert in the order they appear.
TEST_F(QuarantineWindowTest, OnlySomeThenTheWarningForTheCleanableOnes) {
    list(kThree);
    select({1, 2, 3});
    dialogs->script({AlertReturn::Default});
    dialogs->script({AlertReturn::Default});
    // Goes through the button instead of calling cleanupThreat(), so the button's connection is
    // covered too.
    controller->cleanupButton()->click();
    // The request reaches the server through the event loop, so the test waits for it before
    // looking at the alerts that led to it.
    ASSERT_TRUE(waitFor([&] { return !server.of(sc::kScanMessageRequestCleanup).empty(); }));
    // An ASSERT, because the lines below index the first two alerts and would read past the end if
    // one were absent.
    ASSERT_EQ(dialogs->shown().size(), 2u);
    EXPECT_EQ(dialogs->shown()[0].title, kOnlySome);
    EXPECT_EQ(dialogs->shown()[1].title, kWarning);
    EXPECT_TRUE(dialogs->shown()[1].showsSuppressionButton);
    const auto request = server.of(sc::kScanMessageRequestCleanup).front();
    EXPECT_EQ(identifiersOf(request), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(request.contains(sc::kAuthorizationFormKey));
    EXPECT_TRUE(controller->isCleaning());
    // Index 0 is row 1, as the list is ordered newest first. Its action text changes as soon as
    // the clean-up is under way, without an answer from the server.
    EXPECT_EQ(controller->adaptor().threatAtIndex(0)->actionAvailable(), "Cleanup in progress");
}

// Row 1 is marked as running, which leaves row 2 alone out of the selected pair. Had row 1 been
// counted as not cleanable, the "only some" question would have come first and two alerts would be
// shown instead of one. Had it been counted as cleanable, the request would carry 1 as well.
TEST_F(QuarantineWindowTest, ARowAlreadyBeingCleanedIsNeitherCountedNorSentAgain) {
    list(kThree);
    controller->adaptor().threatAtIndex(0)->setCleanupRunning(true);
    select({1, 2});
    dialogs->script({AlertReturn::Default});
    controller->cleanupThreat();
    ASSERT_TRUE(waitFor([&] { return !server.of(sc::kScanMessageRequestCleanup).empty(); }));
    ASSERT_EQ(dialogs->shown().size(), 1u);
    EXPECT_EQ(dialogs->shown()[0].title, kWarning);
    EXPECT_EQ(identifiersOf(server.of(sc::kScanMessageRequestCleanup).front()),
              std::vector<std::uint64_t>{2});
}

// The box counts whichever button closes the alert: cancelling with it ticked sends nothing now,
// but stores the setting that lets the next clean-up go ahead unasked.
TEST_F(QuarantineWindowTest, SuppressionTickedWithCancelTurnsTheWarningOff) {
    list(kThree);
    select({2});
    // In the clean-up warning, Alternate is the cancelling answer and Default the confirming one.
    dialogs->script({AlertReturn::Alternate, /*suppressed=*/true});
    controller->cleanupThreat();
    ASSERT_TRUE(waitFor([&] { return !QSettings().value("ShowCleanupWarning").toBool(); }));
    drainRequests();
    EXPECT_TRUE(server.of(sc::kScanMessageRequestCleanup).empty());

    // No answer is scripted for this second attempt, since no alert may appear. The count of shown
    // alerts therefore stays at the one from the first attempt.
    select({2});
    controller->cleanupThreat();
    ASSERT_TRUE(waitFor([&] { return !server.of(sc::kScanMessageRequestCleanup).empty(); }));
    EXPECT_EQ(dialogs->shown().size(), 1u);
}

// An alert that is still open must not outlive the authorization it was opened under. Closing the
// lock withdraws it, so the scripted confirmation finds nothing left to confirm and row 1 is never
// marked as running.
TEST_F(QuarantineWindowTest, TheLockClosingCancelsTheWarning) {
    list(kThree);
    select({1});
    dialogs->script({AlertReturn::Default}); // would confirm on the next turn of the loop
    // Returns with the warning still unanswered, which leaves room to close the lock before the
    // scripted answer arrives.
    controller->cleanupThreat();
    controller->authorization().authView()->click(); // locks at once
    ASSERT_FALSE(controller->authorization().isAuthorized());
    drainRequests();
    // Gives a still pending answer its turn of the loop. Without it the checks below could pass
    // merely because nothing had happened yet.
    loop.runFor(0s);
    EXPECT_TRUE(server.of(sc::kScanMessageRequestCleanup).empty());
    EXPECT_FALSE(controller->isCleaning());
    EXPECT_FALSE(controller->adaptor().threatAtIndex(0)->cleanupRunning());
}

// All four entry points are tried while locked: the two that act on the selection and the two that
// take a row and report refusal by returning false. No confirmation may appear either, so the lock
// has to be checked before anything is asked.
TEST_F(QuarantineWindowTest, ALockedWindowSendsNoCleanupOrRemoval) {
    list(kThree);
    controller->authorization().authView()->click();
    ASSERT_FALSE(controller->authorization().isAuthorized());
    // With the warning switched off, no unanswered alert can hold the clean-up back, so the lock
    // alone accounts for the absent request.
    QSettings().setValue("ShowCleanupWarning", false);
    select({1, 2});
    controller->cleanupThreat();
    controller->removeThreatFromList();
    EXPECT_FALSE(controller->cleanupSpecificThreat(controller->adaptor().threatAtIndex(0)));
    EXPECT_FALSE(controller->removeSpecificThreat(controller->adaptor().threatAtIndex(0)));
    drainRequests();
    EXPECT_TRUE(server.of(sc::kScanMessageRequestCleanup).empty());
    EXPECT_TRUE(server.of(sc::kScanMessageRequestRemoval).empty());
    EXPECT_FALSE(controller->isCleaning());
    EXPECT_TRUE(dialogs->shown().empty());
}

// The wording follows the number of selected rows, one against two, and the number of identifiers
// sent must match it.
TEST_F(QuarantineWindowTest, ClearingUsesTheSingularAndThePluralTexts) {
    list(kThree);
    const struct {
        std::set<std::uint64_t> selected;
        QString title;
        QString informative;
    } cases[] = {
        {{2},
         "Are you sure that you want to clear this threat from the list?",
         "Clearing a threat from the list does not remove it from this computer."},
        {{1, 2},
         "Are you sure that you want to clear these threats from the list?",
         "Clearing these threats from the list does not remove them from this computer."},
    };
    // The server keeps the requests of earlier rounds, so each round waits for the running total
    // (1, then 2) and looks at the last request and the last alert.
    std::size_t sent = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.title.toStdString());
        select(row.selected);
        dialogs->script({AlertReturn::Default});
        controller->removeThreatFromList();
        ++sent;
        ASSERT_TRUE(
            waitFor([&] { return server.of(sc::kScanMessageRequestRemoval).size() == sent; }));
        EXPECT_EQ(dialogs->shown().back().title, row.title);
        EXPECT_EQ(dialogs->shown().back().informativeText, row.informative);
        EXPECT_EQ(identifiersOf(server.of(sc::kScanMessageRequestRemoval).back()).size(),
                  row.selected.size());
    }
}

TEST_F(QuarantineWindowTest, RevealSelectsTheBundleOrTheFolder) {
    // Rows 1 and 3 both lie inside a Tool.app, but only row 1 also sets threatClass and scanType.
    // Row 1 is revealed as the whole bundle, row 3 as the folder that holds the file. The falling
    // detection values keep the rows in the order 1, 2, 3.
    list({{.id = 1,
           .path = "/Applications/Tool.app/Contents/MacOS/Tool",
           .detected = 2,
           .threatClass = 7,
           .scanType = 0},
          {.id = 2, .path = "/Users/a/file.zip", .detected = 1},
          {.id = 3, .path = "/Users/a/Tool.app/Contents/x", .detected = 0}});
    const struct {
        std::uint64_t selected;
        const char* shown;
        const char* openedWithoutFileManager;
    } cases[] = {
        {1, "file:///Applications/Tool.app", "file:///Applications"},
        {2, "file:///Users/a", "file:///Users"},
        {3, "file:///Users/a/Tool.app/Contents", "file:///Users/a/Tool.app"},
    };
    {
        // Lives only in this block, so the loop after it runs with no file manager on the bus.
        testing::FakeDesktopService fileManager("org.freedesktop.FileManager1",
                                                "/org/freedesktop/FileManager1");
        ASSERT_TRUE(fileManager.registered);
        for (const auto& row : cases) {
            SCOPED_TRACE(row.shown);
            select({row.selected});
            // Calls pile up over the rounds, so waiting for growth makes sure that back() is this
            // round's call and not the previous one.
            const std::size_t before = fileManager.service.calls.size();
            controller->revealThreat();
            ASSERT_TRUE(waitFor([&] { return fileManager.service.calls.size() > before; }));
            const auto& call = fileManager.service.calls.back();
            EXPECT_EQ(call.member, "ShowItems");
            EXPECT_EQ(call.arguments.value(0).toStringList(), QStringList{row.shown});
        }
        // While the file manager takes the calls, the URL fallback must stay unused.
        EXPECT_TRUE(opened.empty());
    }
    // There is no wait here: the fallback has to open its URL before revealThreat() returns. The
    // expected URLs differ between rounds, so one left over from the round before cannot match.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.openedWithoutFileManager);
        select({row.selected});
        controller->revealThreat();
        ASSERT_FALSE(opened.empty());
        EXPECT_EQ(opened.back(), QUrl(row.openedWithoutFileManager));
    }
    // Revealing needs exactly one row; with two selected the call does nothing.
    select({1, 2});
    const std::size_t before = opened.size();
    controller->revealThreat();
    EXPECT_EQ(opened.size(), before);
}

// Posts the reboot notice and answers the prompt each time. The buttons are the other way round
// from the clean-up warning: Alternate restarts and Default postpones.
TEST_F(QuarantineWindowTest, RestartNowAsksLogindOnceAndLaterNever) {
    testing::FakeDesktopService login("org.freedesktop.login1", "/org/freedesktop/login1");
    ASSERT_TRUE(login.registered);
    const auto prompt = [&](AlertReturn answer) {
        dialogs->script({answer});
        // The notice carries the adaptor as its sender, which is what makes the window react to
        // it.
        center.post(std::string(kCleanupRebootNotification), &controller->adaptor());
    };
    prompt(AlertReturn::Alternate); // "Restart Now"
    ASSERT_TRUE(waitFor([&] { return login.service.calls.size() == 1; }));
    EXPECT_EQ(login.service.calls[0].member, "Reboot");
    // The single argument is logind's interactive flag, which allows the user to be asked for
    // authorization.
    EXPECT_EQ(login.service.calls[0].arguments, QVariantList{true});
    EXPECT_EQ(dialogs->shown().back().title, "You must restart your computer to complete clean up");
    // "Later" is checked through the prompt after it: once that "Restart Now" has been seen, the
    // total is 2 and not 3, so "Later" called nothing.
    prompt(AlertReturn::Default); // "Later"
    prompt(AlertReturn::Alternate);
    ASSERT_TRUE(waitFor([&] { return login.service.calls.size() == 2; }));
    // A reboot notice from another object is not the window's.
    dialogs->script({AlertReturn::Alternate});
    center.post(std::string(kCleanupRebootNotification), this);
    // Three prompts made three alerts, and the foreign notice added none. The answer scripted for
    // it stays unused.
    EXPECT_EQ(dialogs->shown().size(), 3u);
}

// The same kind of error is ignored while idle and shown during a clean-up. Stopping the server
// brings about the second case without a posted notice.
TEST_F(QuarantineWindowTest, CleanupErrorsShowOnlyWhileCleaning) {
    list(kThree);
    center.post(std::string(kCleanupErrorNotification), nullptr,
                {{"CleanupErrorTitle", "Cleanup cannot be completed"}});
    EXPECT_TRUE(dialogs->shown().empty());

    // The server goes away during a clean-up: it ends, with the alert.
    QSettings().setValue("ShowCleanupWarning", false);
    select({2});
    controller->cleanupThreat();
    ASSERT_TRUE(waitFor([&] { return !server.of(sc::kScanMessageRequestCleanup).empty(); }));
    ASSERT_TRUE(controller->isCleaning());
    // Cuts the connection once the request has arrived and the window reports cleaning, so the
    // failure falls inside the clean-up.
    server.stop();
    ASSERT_TRUE(waitFor([&] { return !controller->isCleaning(); }));
    // Exactly one alert also confirms that the notice posted while idle did not turn up late.
    ASSERT_EQ(dialogs->shown().size(), 1u);
    EXPECT_EQ(dialogs->shown()[0].title, "Cleanup cannot be completed");
    EXPECT_EQ(dialogs->shown()[0].informativeText,
              "An error occurred while cleaning up the selected threats.");
    // The row can be cleaned up again.
    EXPECT_FALSE(controller->adaptor().threatAtIndex(1)->cleanupRunning());
}

// Goes from no row to two and then one, and finally closes the lock. Clean Up needs at least one
// cleanable row, Reveal needs exactly one row, and both need the lock open.
TEST_F(QuarantineWindowTest, DetailsAndButtonsFollowTheSelection) {
    list(kThree);
    // The first batch selected the newest row.
    EXPECT_EQ(controller->compositeThreat().name, "Vx.One");
    controller->selection().clearSelection();
    EXPECT_EQ(controller->threatNameField()->text(), "No selection");
    EXPECT_EQ(controller->threatNameField()->textFormat(), Qt::PlainText);
    EXPECT_FALSE(controller->cleanupButton()->isEnabled());
    EXPECT_FALSE(controller->revealButton()->isEnabled());

    // Row 2 can be cleaned up and the manual row 3 cannot. One out of two is enough to enable
    // Clean Up, while two rows are too many for Reveal.
    select({2, 3});
    EXPECT_EQ(controller->threatNameField()->text(), "Multiple selection");
    EXPECT_EQ(controller->actionsField()->text(),
              "Only some of the selected threats can be cleaned up.");
    EXPECT_TRUE(controller->cleanupButton()->isEnabled());
    EXPECT_FALSE(controller->revealButton()->isEnabled());

    select({2});
    EXPECT_TRUE(controller->revealButton()->isEnabled());
    // The selection is not touched again, so the buttons have to react to the lock itself.
    controller->authorization().authView()->click();
    EXPECT_FALSE(controller->cleanupButton()->isEnabled());
    EXPECT_FALSE(controller->revealButton()->isEnabled());
}

// The name field is rich text, so the name must arrive there escaped; the location field is plain
// text and shows its tags literally.
TEST_F(QuarantineWindowTest, ServerTextsAreShownAsTextNeverAsMarkup) {
    list({{.id = 1, .name = "<img src=x><b>Vx</b>", .path = "/home/a/<i>x</i>.txt"}});
    select({1});
    EXPECT_EQ(controller->threatNameField()->textFormat(), Qt::RichText);
    const QString label = controller->threatNameField()->text();
    EXPECT_TRUE(label.contains("&lt;img src=x&gt;&lt;b&gt;Vx&lt;/b&gt;")) << label.toStdString();
    EXPECT_FALSE(label.contains("<b>"));
    EXPECT_EQ(controller->locationField()->textFormat(), Qt::PlainText);
    // The tooltip holds the whole path whatever the width, so it can be checked before the window
    // is on screen.
    EXPECT_EQ(controller->locationField()->toolTip(), "/home/a/<i>x</i>.txt");
    // The location text is cut to the area's width, so it is compared only after the area is open
    // and the window exposed.
    controller->discloseThreatDetails(true);
    controller->showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
    select({1});
    EXPECT_EQ(controller->locationField()->text(), "/home/a/<i>x</i>.txt");
}

// The row is selected while the details are closed, when the measured width is not the one later
// seen. Opening them must measure again, or a path that fits would stay cut.
TEST_F(QuarantineWindowTest, APathThatFitsIsWholeWhenTheDetailsAreOpenedAfterASelection) {
    const std::string path = "/home/a/Documents/Reports/2013/quarterly-summary.pdf";
    list({{.id = 1, .name = "Vx.One", .path = path}});
    controller->discloseThreatDetails(false);
    controller->showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
    select({1});
    controller->discloseThreatDetails(true);
    // The new width arrives with a resize during layout, hence the wait.
    EXPECT_TRUE(waitFor([&] {
        return controller->locationField()->text() == QString::fromStdString(path);
    })) << controller->locationField()->text().toStdString();
}

// The cursor depends on the link's text rectangle, not on the whole cell, and a click inside that
// rectangle opens the threat's page.
TEST_F(QuarantineWindowTest, ThePointingHandShowsOverTheLinkTextOnly) {
    list(kThree);
    controller->showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
    QWidget* viewport = controller->tableView()->viewport();
    const QRect link = controller->linkRectOfRow(0);
    ASSERT_TRUE(link.isValid());
    QTest::mouseMove(viewport, link.center());
    EXPECT_EQ(viewport->cursor().shape(), Qt::PointingHandCursor);
    // Same height but 20 pixels beyond the right edge of the text, so the pointer is still level
    // with the row but off the link.
    QTest::mouseMove(viewport, QPoint(link.right() + 20, link.center().y()));
    EXPECT_NE(viewport->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(viewport, Qt::LeftButton, {}, link.center());
    ASSERT_FALSE(opened.empty());
    EXPECT_TRUE(opened.back().toString().endsWith("/t/en/Vx.One"));
    EXPECT_EQ(controller->tableView()->verticalHeader()->sectionResizeMode(0), QHeaderView::Fixed);
}

// Two rows that can be cleaned up are threats without issues; the result turns true only once the
// manual row is listed.
TEST_F(QuarantineWindowTest, HasThreatsAndIssues) {
    EXPECT_FALSE(controller->hasThreatsAndIssues());
    list({kThree[0], kThree[1]});
    EXPECT_TRUE(controller->hasThreats());
    EXPECT_FALSE(controller->hasThreatsAndIssues());
    list({kThree[2]});
    EXPECT_TRUE(controller->hasThreatsAndIssues());
}

} // namespace
} // namespace tavrel::app
