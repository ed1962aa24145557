// The About panel's options from the settings daemon's version dictionary, and the panel built
// from them: the change-list number only with Alt, values shown as text, a panel that opens with
// empty values when the settings daemon is down, and one that opens at once when it is stopped.
#include "desktop/qt/about_panel.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "platform/notify/distributed_center.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/testsupport.h"

#include <QApplication>
#include <QLabel>
#include <QScopeGuard>
#include <QTest>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;

pl::Dictionary versions(const std::string& product, const std::string& engine) {
    pl::Dictionary orvex{{"EngineVersion", pl::Value(engine)},
                         {"DataVersion", pl::Value("5.91")},
                         {"ThreatCount", pl::Value(123456)}};
    return pl::Dictionary{{"ProductVersion", pl::Value(product)},
                          {"ChangeListNumber", pl::Value("4711")},
                          {"OrvexVersion", pl::Value(orvex)}};
}

TEST(AboutPanelInfo, ChangeListNumberOnlyWithAlt) {
    const auto dictionary = versions("10.2", "6.1");
    for (bool alt : {false, true}) {
        SCOPED_TRACE(alt);
        const AboutPanelOptions options = QDMAboutPanelInfo::aboutPanelInfoFrom(dictionary, alt);
        EXPECT_EQ(options.version, alt ? QStringLiteral("4711") : QString());
        EXPECT_EQ(options.applicationVersion, QStringLiteral("10.2"));
        EXPECT_EQ(options.applicationName, QStringLiteral("Tavrel Anti-Virus"));
        EXPECT_FALSE(options.applicationIcon.isNull());
        EXPECT_TRUE(options.credits.contains(QStringLiteral("6.1")));
        EXPECT_TRUE(options.credits.contains(QStringLiteral("5.91")));
        EXPECT_TRUE(options.credits.contains(QStringLiteral("123456")));
        EXPECT_TRUE(options.credits.contains(QStringLiteral("href=\"http")));
    }
}

// Versions are other programs' words: markup in them is shown, not obeyed.
TEST(AboutPanelInfo, MarkupInValuesShowsAsText) {
    const auto options =
        QDMAboutPanelInfo::aboutPanelInfoFrom(versions("<b>1</b>", "<img src=x>"), false);
    EXPECT_FALSE(options.credits.contains(QStringLiteral("<img")));
    EXPECT_TRUE(options.credits.contains(QStringLiteral("&lt;img src=x&gt;")));
    AboutPanel panel(options);
    auto* version = panel.findChild<QLabel*>(QStringLiteral("version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->textFormat(), Qt::PlainText);
    EXPECT_TRUE(version->text().contains(QStringLiteral("<b>1</b>")));
}

TEST(AboutPanelInfo, SettingsDaemonDownOpensWithEmptyValues) {
    tavrel::testing::ScopedRoot root; // nobody serves the settings here
    RunLoop loop;
    AboutPanel panel(QDMAboutPanelInfo::aboutPanelInfoFrom(std::nullopt, true));
    panel.requestVersions(true);
    panel.show();
    loop.runFor(0s);
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("version"))->text(),
              QStringLiteral("Version "));
    EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("applicationName"))->text(),
              QStringLiteral("Tavrel Anti-Virus"));
}

// The panel opens at once while the settings daemon is stopped, and shows the versions once the
// daemon answers.
TEST(AboutPanelInfo, OpensAtOnceBesideAStoppedSettingsDaemonAndShowsItsLaterAnswer) {
    tavrel::testing::ScopedRoot root;
    std::filesystem::create_directories(
        std::filesystem::path(paths::resolve(paths::kProductInfo)).parent_path());
    ASSERT_TRUE(pl::writeFile(paths::resolve(paths::kProductInfo),
                              pl::Value(pl::Dictionary{{"ProductVersion", pl::Value("10.2.3")}}),
                              pl::Format::Xml));
    RunLoop loop;
    notify::DistributedNotificationCenter center(loop);
    bool started = false;
    auto observer =
        center.addObserver(kKVQCommonPreferencesDidStartNotification, "",
                           [&started](const notify::DistributedNotification&) { started = true; });
    pid_t daemon = -1;
    char* argv[] = {const_cast<char*>(TAVREL_CONFIGD_PATH), nullptr};
    ASSERT_EQ(posix_spawn(&daemon, argv[0], nullptr, nullptr, argv, environ), 0);
    const auto stopDaemon = qScopeGuard([daemon] {
        ::kill(daemon, SIGCONT);
        ::kill(daemon, SIGTERM);
        ::waitpid(daemon, nullptr, 0);
    });
    ASSERT_TRUE(loop.runUntil([&] { return started; }, 30s));
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);

    const auto before = std::chrono::steady_clock::now();
    orderFrontTavrelAboutPanel();
    const auto took = std::chrono::steady_clock::now() - before;
    // A call that waited for the stopped daemon would take its 10 s time-out; building the panel
    // alone took half a second on a busy machine.
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    QLabel* version = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* panel = qobject_cast<QDialog*>(window); panel && panel->isVisible()) {
            version = panel->findChild<QLabel*>(QStringLiteral("version"));
        }
    }
    ASSERT_NE(version, nullptr);
    ::kill(daemon, SIGCONT);
    EXPECT_TRUE(
        loop.runUntil([&] { return version->text() == QStringLiteral("Version 10.2.3"); }, 30s))
        << version->text().toStdString();
    version->window()->close();
}

// Empty values made a panel of 145 px, whose title the window manager cut to "A...us".
TEST(AboutPanelInfo, ThePanelIsWideEnoughForItsTitleAndHasTheApplicationsIcon) {
    AboutPanel panel(QDMAboutPanelInfo::aboutPanelInfoFrom(std::nullopt, false));
    panel.show();
    QFont bold = QApplication::font();
    bold.setBold(true);
    EXPECT_GE(panel.width(), 300);
    EXPECT_GT(panel.width(), QFontMetrics(bold).horizontalAdvance(panel.windowTitle()) + 100);
    EXPECT_FALSE(panel.windowIcon().isNull());
}

} // namespace
} // namespace tavrel::app
