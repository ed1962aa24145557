/*
 * Builds the About panel's texts from a version dictionary and shows them in a small dialog. The
 * panel opens with options made from no dictionary at all, then asks the settings client for the
 * real one; the answer goes through the same two steps, aboutPanelInfoFrom and showOptions, and
 * replaces what is shown. Version texts are either escaped into the rich-text credits or put in
 * plain-text labels. The client is kept in the panel for as long as the read may be under way.
 */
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

// Not an English text but a name for one, so getting it back unchanged from the lookup means the
// table has no entry.
constexpr std::string_view kCreditsKey = "About Panel Credits";
// The placeholders take their values in order, so a change here must match the arguments given to
// fillFormatWith below.
constexpr std::string_view kEnglishCredits =
    "Engine version: %s\nVirus data version: %s\nKnown threats: %d";

// A null dictionary, a missing key and a value that is no text all give "", so callers need no
// checks of their own.
std::string stringIn(const pl::Dictionary* dictionary, std::string_view key) {
    if (dictionary == nullptr) {
        return std::string();
    }
    const auto found = dictionary->find(key);
    return found == dictionary->end() ? std::string() : found->second.stringOr("");
}

// Escapes first and adds the breaks after; the other way round the <br> tags would be escaped too.
// "a<b", a line break and "c" become "a&lt;b<br>c".
QString escapedLines(const std::string& text) {
    return QString::fromStdString(text).toHtmlEscaped().replace(QLatin1Char('\n'),
                                                                QStringLiteral("<br>"));
}

} // namespace

AboutPanelOptions
QDMAboutPanelInfo::aboutPanelInfoFrom(const std::optional<pl::Dictionary>& versions,
                                      bool showChangeListNumber) {
    const pl::Dictionary* top = versions ? &*versions : nullptr;
    // The engine's values sit in a dictionary inside the top one. When it is missing or of another
    // type this stays null, the two versions come out empty and the count is 0.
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
    // The address goes into a quoted attribute, so it is escaped for HTML as well as encoded as a
    // URL.
    const QString home = QDMIngressURL::tavrelHome().toString(QUrl::FullyEncoded).toHtmlEscaped();
    AboutPanelOptions options;
    // Both values go in through one arg() call, which replaces in a single pass. With two chained
    // calls, a "%2" inside a version text would be taken for the link's place.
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
    // The window manager cuts a title wider than the window: the panel is at least as wide as
    // its title with room for the frame's buttons, and never narrower than a readable panel.
    QFont titleFont = QApplication::font();
    // Measured in bold, which is usually the wider face, so a title bar drawn in bold still fits.
    titleFont.setBold(true);
    setMinimumWidth(
        std::max(kLeastWidth, QFontMetrics(titleFont).horizontalAdvance(title) + kTitleFrameRoom));
    auto* layout = new QVBoxLayout(this);
    icon_ = new QLabel(this);
    icon_->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon_);
    name_ = new QLabel(this);
    name_->setObjectName(QStringLiteral("applicationName"));
    // By default a QLabel guesses the format from the text, so a value such as "<b>1</b>" would be
    // drawn as markup. Plain text shows it as it stands.
    name_->setTextFormat(Qt::PlainText);
    name_->setAlignment(Qt::AlignCenter);
    QFont bold = name_->font();
    bold.setBold(true);
    name_->setFont(bold);
    layout->addWidget(name_);
    version_ = new QLabel(this);
    version_->setObjectName(QStringLiteral("version"));
    version_->setTextFormat(Qt::PlainText);
    version_->setAlignment(Qt::AlignCenter);
    layout->addWidget(version_);
    credits_ = new QLabel(this);
    credits_->setObjectName(QStringLiteral("credits"));
    credits_->setTextFormat(Qt::RichText);
    // Lets a click on the link open it outside the program; otherwise the label would only emit a
    // signal.
    credits_->setOpenExternalLinks(true);
    credits_->setAlignment(Qt::AlignCenter);
    layout->addWidget(credits_);
    // Must come last, as it writes to all four labels.
    showOptions(options);
}

AboutPanel::~AboutPanel() = default;

// Runs once from the constructor and again when the versions arrive, so it sets every label anew
// and keeps nothing from the call before.
void AboutPanel::showOptions(const AboutPanelOptions& options) {
    setWindowIcon(options.applicationIcon);
    icon_->setPixmap(options.applicationIcon.pixmap(64, 64));
    name_->setText(options.applicationName);
    // "Version 1.2 (4711)", as the standard panel writes it; the parentheses only with a value.
    QString versionLine = QString::fromStdString(
        localizedFormat("Version %@", options.applicationVersion.toStdString()));
    if (!options.version.isEmpty()) {
        versionLine += QStringLiteral(" (%1)").arg(options.version);
    }
    version_->setText(versionLine);
    credits_->setText(options.credits);
}

void AboutPanel::requestVersions(bool showChangeListNumber) {
    // Held by the panel because the callback below uses a bare pointer to it.
    versionRead_ = KVQGlobalSettingsClient::commonSettingsClientWithDelegate({});
    const bool sent = versionRead_->forwardAsync(
        "versionDictionary", {}, [this, showChangeListNumber](ipc::CallOutcome outcome) {
            const pl::Dictionary* versions =
                outcome.succeeded() ? outcome.result.value().ifDictionary() : nullptr;
            // A failed call or an answer that is no dictionary changes nothing; the panel keeps
            // the texts it opened with.
            if (versions != nullptr) {
                showOptions(QDMAboutPanelInfo::aboutPanelInfoFrom(*versions, showChangeListNumber));
            }
        });
    if (!sent) {
        versionRead_.reset(); // no settings daemon: the values stay empty
    }
}

void orderFrontTavrelAboutPanel() {
    // A QPointer turns null by itself once the dialog has been deleted, so a panel the user closed
    // is not touched again.
    static QPointer<AboutPanel> panel;
    // Asks the window system for the keys held now, not those of the last event handled. The value
    // is read once and used for both fills, so letting go of Alt before the answer comes changes
    // nothing.
    const bool alt = QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier);
    if (panel) {
        panel->close();
    }
    panel = new AboutPanel(QDMAboutPanelInfo::aboutPanelInfoFrom(std::nullopt, alt));
    // The panel has no parent to delete it, so closing it must.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->requestVersions(alt);
    panel->show();
    panel->raise();
    panel->activateWindow();
}

} // namespace tavrel::app
