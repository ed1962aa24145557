// The update monitor's lines and bar for each state, and the amounts and time texts.
#include "desktop/qt/display_texts.h"
#include "platform/testsupport/testsupport.h"
#include "uiserver/gw_monitor.h"

#include <QProgressBar>
#include <cstring>
#include <gtest/gtest.h>

namespace tavrel::uiserver {
namespace {

using namespace autoupdate;

// Checks how an update status record turns into text lines and a progress bar. Records are built
// in memory and either passed to updateStatus or left with the Owner, whose last record a new
// monitor shows at once. One monitor takes many records in turn, so what an earlier record showed
// must not linger, except that a stop keeps the download on view. The window's position and width
// go to a preferences file in a temporary folder, and closing is reported to the owner.
GWStatusRecord monitorRecord(std::int32_t state, std::uint32_t time = 0) {
    GWStatusRecord r;
    // Clears the whole record, so fields a case does not set are zero and not leftover memory.
    std::memset(&r, 0, sizeof r);
    r.state = state;
    r.time = time;
    return r;
}

struct Owner : GWMonitorOwner {
    const GWStatusRecord& getLastGWStatusMsg() const override { return last; }
    void GWMonitorClosed() override { ++closed; }
    // An owner starts with state -1, which the monitor shows as an update service that is not
    // running.
    GWStatusRecord last = monitorRecord(-1);
    int closed = 0;
};

struct AmountCase {
    std::uint32_t total;
    std::uint32_t current;
    bool download;
    const char* text;
};

TEST(GWMonitorTexts, AmountsAndUnits) {
    // The total picks the unit for both numbers, and a limit belongs to the smaller unit:
    // 1,048,576 is still 1024.0K, while 1,048,577 is 1.0M. For 2,500,000 the division by 1,048,576
    // gives 2.38, shown as 2.4. A total of 0 gives no text. The 4,000,000,000 row would overflow a
    // signed 32-bit number.
    const AmountCase cases[] = {
        {2'500'000, 1'250'000, true, "Downloaded: 1.2 of 2.4M"},
        {1'048'576, 524'288, true, "Downloaded: 512.0 of 1024.0K"},
        {1'048'577, 0, false, "Copied: 0.0 of 1.0M"},
        {1'024, 512, true, "Downloaded: 512.0 of 1024.0bytes"},
        {1'025, 1'025, true, "Downloaded: 1.0 of 1.0K"},
        {0, 10, true, ""},
        {4'000'000'000u, 2'000'000'000u, true, "Downloaded: 1907.3 of 3814.7M"},
    };
    for (const AmountCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(gwAmountsText(c.total, c.current, c.download), c.text);
    }
    // This text has no total to show, and an amount of 0 gives an empty line, not "0.0".
    EXPECT_EQ(gwWnpxAmountText(0), "");
    EXPECT_EQ(gwWnpxAmountText(3 * 1048576), "Downloaded: 3.0M");
}

TEST(GWMonitorTexts, TimeLine) {
    // A fixed zone makes the expected clock times hold on any machine; the C library takes up the
    // new TZ through tzset.
    tavrel::testing::ScopedEnv zone("TZ", "UTC");
    ::tzset();
    // A default-constructed QLocale is a copy of the current default, so it has to be taken before
    // setDefault.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(gwTimeText(0, "Last checked"), "");
    // 2026-12-15 09:05:00 UTC, in the locale's one format that every window shows.
    EXPECT_EQ(gwTimeText(1'797'325'500u, "Last checked"), "Last checked: 15.12.26 09:05");
    EXPECT_EQ(gwTimeText(1'797'325'500u, "Last checked"),
              "Last checked: " + tavrel::app::display::dateAndTimeOfUnixTime(1'797'325'500.0));
    // Past 2038: the field is unsigned.
    EXPECT_EQ(gwTimeText(4'102'444'800u, "Cancelled"), "Cancelled: 01.01.00 00:00");
    // The default locale belongs to the whole process, and the window cases below expect times
    // such as 12/15/26 9:05 AM. The checks above are EXPECTs, so this line is reached even when
    // one fails.
    QLocale::setDefault(previous);
}

struct MonitorCase {
    GWStatusRecord record;
    const char* status;
    const char* info;
    bool barShown;
    bool indeterminate;
    int value; // of 1000, when determinate
};

TEST(GlintwayMonitor, EveryState) {
    tavrel::testing::ScopedEnv zone("TZ", "UTC");
    ::tzset();
    tavrel::testing::ScopedTempDir dir;
    AgentPreferences preferences(QString::fromStdString(dir / "ui.conf"));
    Owner owner;
    GlintwayMonitorCtrl monitor(owner, preferences);
    // A child widget's isVisible is true only while its window is shown, so the barShown checks
    // need this.
    monitor.showWindow();
    GWStatusRecord downloading = monitorRecord(kGWStateDownloading);
    // The total comes before the current amount, and the number of files before the current file.
    // Here 1,250,000 of 2,500,000 is half, so the bar stands at 500 of 1000.
    downloading.information.download = {{}, 2'500'000, 1'250'000, 4, 2};
    GWStatusRecord emptyTotal = monitorRecord(kGWStateCopying);
    // With a total of 0 no share can be worked out: the bar stays determinate at 0 and the amounts
    // line is empty.
    emptyTotal.information.copy = {{}, 0, 5, 1, 1};
    GWStatusRecord wnpx = monitorRecord(kGWStateWnpxDownloading);
    GWStatusRecord failed = monitorRecord(kGWStateDownloadError, 1'797'325'500u);
    failed.server.type = kGWServerPrimaryHttp;
    gw_copy_text(failed.server.url, "http://u.example/");
    failed.information.word = 3;
    // The order adds to the check: the empty total follows the half-full download, so the amounts
    // and the 500 must both be cleared. The last row repeats the first state with time 0 and
    // expects no time line.
    const MonitorCase cases[] = {
        {monitorRecord(0, 1'797'325'500u), "Tavrel Anti-Virus is up to date",
         "Last checked: 12/15/26 9:05 AM", false, false, 0},
        {monitorRecord(1, 1'797'325'500u), "Tavrel Anti-Virus has been updated",
         "Last updated: 12/15/26 9:05 AM", false, false, 0},
        {downloading, "Downloading 2 of 4 files", "Downloaded: 1.2 of 2.4M", true, false, 500},
        {emptyTotal, "Copying 1 of 1 files", "", true, false, 0},
        {monitorRecord(4), "Checking primary server \u2026", "", true, true, 0},
        {failed, "Could not contact primary server http://u.example/",
         "Connect Error: 12/15/26 9:05 AM", false, false, 0},
        {monitorRecord(12, 1'797'325'500u), "Update has been cancelled",
         "Cancelled: 12/15/26 9:05 AM", false, false, 0},
        {monitorRecord(14), "Tavrel AutoUpdate is not running", "", false, false, 0},
        {wnpx, "Downloading\u2026", "", true, true, 0},
        {monitorRecord(0, 0), "Tavrel Anti-Virus is up to date", "", false, false, 0},
    };
    for (const MonitorCase& c : cases) {
        SCOPED_TRACE(c.status);
        monitor.updateStatus(c.record);
        EXPECT_EQ(monitor.statusText(), QString::fromUtf8(c.status));
        EXPECT_EQ(monitor.infoText(), QString::fromUtf8(c.info));
        EXPECT_EQ(monitor.progressBar()->isVisible(), c.barShown);
        // Qt draws a busy bar when minimum and maximum are both 0, so a maximum of 0 marks the
        // indeterminate state.
        EXPECT_EQ(monitor.progressBar()->maximum() == 0, c.indeterminate);
        if (!c.indeterminate) {
            EXPECT_EQ(monitor.progressBar()->value(), c.value);
        }
    }
    // A stop after a download: the window keeps the download.
    monitor.updateStatus(downloading);
    // This record is all zero apart from its state, so the amounts and the 500 can only come from
    // the record before it.
    monitor.updateStatus(monitorRecord(kGWStateStopped));
    EXPECT_EQ(monitor.infoText(), QStringLiteral("Downloaded: 1.2 of 2.4M"));
    EXPECT_EQ(monitor.progressBar()->value(), 500);
}

TEST(GlintwayMonitor, NoRecordFromAnyUpdateServiceSaysItIsNotRunning) {
    tavrel::testing::ScopedTempDir dir;
    AgentPreferences preferences(QString::fromStdString(dir / "ui.conf"));
    Owner owner;
    GlintwayMonitorCtrl monitor(owner, preferences);
    EXPECT_EQ(monitor.statusText(), QStringLiteral("Tavrel AutoUpdate is not running"));
    // This window is never shown, so isVisible would be false in any case. isVisibleTo tells
    // whether the bar would appear along with the window.
    EXPECT_FALSE(monitor.progressBar()->isVisibleTo(&monitor));
    EXPECT_FALSE(monitor.windowIcon().isNull());
    monitor.updateStatus(monitorRecord(kGWStateUpToDate));
    EXPECT_EQ(monitor.statusText(), QStringLiteral("Tavrel Anti-Virus is up to date"));
}

TEST(GlintwayMonitor, RecordBeforeTheWindowAndFrameKeys) {
    tavrel::testing::ScopedTempDir dir;
    AgentPreferences preferences(QString::fromStdString(dir / "ui.conf"));
    Owner owner;
    // Set before the monitor is created, because the text is expected without any call to
    // updateStatus.
    owner.last = monitorRecord(kGWStateNotConfigured);
    GlintwayMonitorCtrl monitor(owner, preferences);
    EXPECT_EQ(monitor.statusText(), QStringLiteral("Tavrel AutoUpdate is not configured"));
    monitor.showWindow();
    monitor.move(123, 77);
    monitor.resize(510, monitor.height());
    // Read before the close, so the frame must be stored as the window moves and resizes, not when
    // it closes.
    EXPECT_EQ(preferences.floatForKey(kGWMonitorXKey), 123.0);
    EXPECT_EQ(preferences.floatForKey(kGWMonitorYKey), 77.0);
    EXPECT_EQ(preferences.floatForKey(kGWMonitorWidthKey), 510.0);
    monitor.close();
    EXPECT_FALSE(monitor.isWindowDisplayed());
    EXPECT_EQ(owner.closed, 1);
}

} // namespace
} // namespace tavrel::uiserver
