#include "desktop/qt/about_panel.h"

#include "desktop/common/text_lookup.h"
#include "desktop/qt/artwork.h"
#include "desktop/qt/ingress_url.h"
#include "foundation/settingsclient/settings_client.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>

namespace tavrel::app {
namespace {

// The English credits, for a language table that has no entry for the key: the engine version
// and the data version as texts, then the threat count.
constexpr int kLeastWidth = 300;
constexpr int kTitleFrameRoom = 160;

constexpr std::string_view kCreditsKey = "About Panel Credits";
constexpr std::string_view kEnglishCredits =
    "Engine version: %s\nVirus data version: %s\nKnown threats: %d";

std::string stringIn(const pl::Dictionary* dictionary, std::string_view key) {
    if (dictionary == nullptr) {
        return std::string();
    }
    const auto found = dictionary->find(key);
    return found == dictionary->end() ? std::string() : found->second.stringOr("");
}

QString escapedLines(const std::string& text) {
    return QString::fromStdString(text).toHtmlEscaped().replace(QLatin1Char('\n'),
                                                                QStringLiteral("<br>"));
}

} // namespace

AboutPanelOptions QDMAboutPanelInfo::aboutPanelInfo(bool showChangeListNumber) {
    const auto client = KVQGlobalSettingsClient::createCommonSettingsClient();
    std::optional<pl::Dictionary> versions;
    if (client) {
        versions = client->versionDictionary();
    }
    return aboutPanelInfoFrom(versions, showChangeListNumber);
}

AboutPanelOptions
QDMAboutPanelInfo::aboutPanelInfoFrom(const std::optional<pl::Dictionary>& versions,
                                      bool showChangeListNumber) {
    const pl::Dictionary* top = versions ? &*versions : nullptr;
    const pl::Dictionary* engine = nullptr;
    if (top != nullptr) {
        const auto found = top->find("OrvexVersion");
        engine = found == top->end() ? nullptr : found->second.ifDictionary();
    }
    std::int64_t threatCount = 0;
    if (engine != nullptr) {
        const auto found = engine->find("ThreatCount");
        threatCount = found == engine->end() ? 0 : found->second.integerOr(0);
    }
    std::string credits = localizedString(kCreditsKey);
    if (credits == kCreditsKey) {
        credits = std::string(kEnglishCredits);
    }
    // The template is filled first and the whole escaped after, so a value can never become
    // markup.
    const std::string filled = fillFormatWith(credits, stringIn(engine, "EngineVersion"),
                                              stringIn(engine, "DataVersion"), threatCount);
    const QString home = QDMIngressURL::tavrelHome().toString(QUrl::FullyEncoded).toHtmlEscaped();
    AboutPanelOptions options;
    options.credits = QStringLiteral("<div align=\"center\"><small>%1<br><a href=\"%2\" "
                                     "style=\"color:blue; text-decoration:underline\">Tavrel</a>"
                                     "</small></div>")
                          .arg(escapedLines(filled), home);
    options.applicationName = QStringLiteral("Tavrel Anti-Virus");
    options.version = showChangeListNumber
                          ? QString::fromStdString(stringIn(top, "ChangeListNumber"))
                          : QString();
    options.applicationVersion = QString::fromStdString(stringIn(top, "ProductVersion"));
    options.applicationIcon = artworkNamed(QStringLiteral("kvq"));
    return options;
}

AboutPanel::AboutPanel(const AboutPanelOptions& options, QWidget* parent) : QDialog(parent) {
    const QString title = QString::fromStdString(localizedFormat("About %@", "Tavrel Anti-Virus"));
    setWindowTitle(title);
    setWindowIcon(options.applicationIcon);
    // The window manager cuts a title wider than the window: the panel is at least as wide as
    // its title with room for the frame's buttons, and never narrower than a readable panel.
    QFont titleFont = QApplication::font();
    titleFont.setBold(true);
    setMinimumWidth(
        std::max(kLeastWidth, QFontMetrics(titleFont).horizontalAdvance(title) + kTitleFrameRoom));
    auto* layout = new QVBoxLayout(this);
    auto* icon = new QLabel(this);
    icon->setPixmap(options.applicationIcon.pixmap(64, 64));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto* name = new QLabel(options.applicationName, this);
    name->setObjectName(QStringLiteral("applicationName"));
    name->setTextFormat(Qt::PlainText);
    name->setAlignment(Qt::AlignCenter);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    layout->addWidget(name);
    // "Version 1.2 (4711)", as the standard panel writes it; the parentheses only with a value.
    QString versionLine = QString::fromStdString(
        localizedFormat("Version %@", options.applicationVersion.toStdString()));
    if (!options.version.isEmpty()) {
        versionLine += QStringLiteral(" (%1)").arg(options.version);
    }
    auto* version = new QLabel(versionLine, this);
    version->setObjectName(QStringLiteral("version"));
    version->setTextFormat(Qt::PlainText);
    version->setAlignment(Qt::AlignCenter);
    layout->addWidget(version);
    auto* credits = new QLabel(options.credits, this);
    credits->setObjectName(QStringLiteral("credits"));
    credits->setTextFormat(Qt::RichText);
    credits->setOpenExternalLinks(true);
    credits->setAlignment(Qt::AlignCenter);
    layout->addWidget(credits);
}

void orderFrontTavrelAboutPanel() {
    static QPointer<AboutPanel> panel;
    const bool alt = QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier);
    if (panel) {
        panel->close();
    }
    panel = new AboutPanel(QDMAboutPanelInfo::aboutPanelInfo(alt));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->show();
    panel->raise();
    panel->activateWindow();
}

} // namespace tavrel::app
