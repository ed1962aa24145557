// The About panel's options from the settings daemon's version dictionary, and the panel built
// from them: the change-list number only with Alt, values shown as text, and a panel that opens
// with empty values when the settings daemon is down.
#include "desktop/qt/about_panel.h"
#include "platform/testsupport/testsupport.h"

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

namespace tavrel::app {
namespace {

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
    const AboutPanelOptions options = QDMAboutPanelInfo::aboutPanelInfo(true);
    EXPECT_TRUE(options.version.isEmpty());
    EXPECT_TRUE(options.applicationVersion.isEmpty());
    EXPECT_EQ(options.applicationName, QStringLiteral("Tavrel Anti-Virus"));
    AboutPanel panel(options);
    panel.show();
    EXPECT_TRUE(panel.isVisible());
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
