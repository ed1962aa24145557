/*
 * Edits one update location, primary or secondary: its kind, address, credentials and proxy. The
 * constructor builds the view, then the proxy sheet inside it, then fills both from the settings
 * and starts locked. User edits are checked as they are typed and written when a field is finished
 * or a popup choice is made; the proxy sheet writes only when it ends with OK. Changes from
 * outside come in through globalSettingModified, which reloads just the controls concerned.
 * Loading goes through setText and setCurrentIndex, which do not emit the textEdited and activated
 * signals used here, so it starts no write of its own.
 */
#include "app/preferences/update_location_settings.h"

#include "foundation/crypto/kbqcoder.h"
#include "foundation/settingsclient/credential_keys.h"
#include "foundation/systeminfo/home_edition.h"
#include "platform/notify/local_center.h"

#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <utility>

namespace tavrel::app {

// The setting names of one location, so that the rest of the editor need not ask which location it
// edits. The credential members are references, so whatever a table is built from must outlive it.
// Credentials have one key for writing both parts and separate keys for reading the user name and
// the password.
struct KVQUpdateLocationSettings::Keys {
    const char* serverType;
    const char* serverURL;
    const CredentialLocation& server;
    const char* proxyType;
    const char* proxyURL;
    const char* proxyPort;
    const CredentialLocation& proxy;
};

namespace {

// The editors write their own keys with a text of their own; log readers tell the two apart.
constexpr std::string_view kLocalWriteFailure = "Error occurred setting local setting: ";
constexpr int kMaxProxyAddressLength = 2056;
constexpr int kFadeMilliseconds = 100;

// Every byte outside the characters a URL may hold as they are becomes a percent escape of its
// UTF-8 form; escapes already present are kept.
QString addPercentEscapes(const QString& text) {
    // The percent sign is in this list, so an escape typed by the user is not escaped twice; a
    // stray one passes through too and is left for parseURL to refuse. The backslash is not in it
    // and becomes %5C.
    static const QByteArray kKept = "!#$%&'()*+,-./:;=?@[]_~";
    const QByteArray bytes = text.toUtf8();
    QString escaped;
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        if ((value >= '0' && value <= '9') || (value >= 'A' && value <= 'Z') ||
            (value >= 'a' && value <= 'z') || kKept.contains(byte)) {
            escaped += QLatin1Char(byte);
        } else {
            // Always two digits with a leading zero, so that parseURL finds a complete escape: a
            // space gives %20, and é, two bytes in UTF-8, gives %C3%A9.
            escaped += QStringLiteral("%%1").arg(value, 2, 16, QLatin1Char('0')).toUpper();
        }
    }
    return escaped;
}

// Both parts are cut from the text parseURL was given. Its caller escapes the address first, so
// the host here is in escaped form.
struct ParsedURL {
    QString scheme; // as written
    QString host;   // empty when the URL names none
};

// The scheme and host of an absolute URL in the generic syntax (RFC 3986), without judging the
// host's form: an update host may have any name its network resolves. Nothing when the text is
// no such URL (no scheme, a broken escape, a port that is not a number).
std::optional<ParsedURL> parseURL(const QString& text) {
    const auto isHexDigit = [](QChar c) {
        return c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
               (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
    };
    for (qsizetype index = 0; index < text.size(); ++index) {
        if (text[index] == QLatin1Char('%') &&
            (index + 2 >= text.size() || !isHexDigit(text[index + 1]) ||
             !isHexDigit(text[index + 2]))) {
            return std::nullopt;
        }
    }
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    // Covers both a missing colon (-1) and a leading one (0). It also keeps text[0] from being
    // read when the text is empty, as an empty text has no colon.
    if (colon <= 0 || !text[0].isLetter()) {
        return std::nullopt;
    }
    ParsedURL url;
    url.scheme = text.left(colon);
    for (const QChar c : url.scheme) {
        if (!(c.isLetterOrNumber() || c == QLatin1Char('+') || c == QLatin1Char('-') ||
              c == QLatin1Char('.'))) {
            return std::nullopt;
        }
    }
    // A URL without "//" has no authority. It still counts as parsed, with an empty host, and the
    // caller decides whether its scheme may do without one.
    if (!text.mid(colon + 1).startsWith(QLatin1String("//"))) {
        return url;
    }
    QString authority = text.mid(colon + 3);
    // The authority must be cut off here before the searches below, or an "@" or ":" in the path
    // or query would be taken for the end of the user part or the start of a port.
    const qsizetype end = authority.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
    if (end >= 0) {
        authority.truncate(end);
    }
    // The user part goes first, since it may hold a colon of its own: "user:pw@host:8080" becomes
    // "host:8080", and then "host" once the port is removed. Without an "@" the index is -1 and
    // mid(0) keeps the whole text.
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    QString host = authority.mid(at + 1);
    const qsizetype closing = host.lastIndexOf(QLatin1Char(']'));
    const qsizetype portColon = host.lastIndexOf(QLatin1Char(':'));
    // A colon inside the brackets of an IPv6 host is no port separator. In "[::1]" the last colon
    // is at 2, before the bracket at 4, so nothing is cut; in "[::1]:80" it is at 5, and "80" is
    // checked and removed. With neither present both are -1 and the host stays whole. An empty
    // port, as in "host:", is accepted.
    if (portColon > closing) {
        for (const QChar c : host.mid(portColon + 1)) {
            if (!c.isDigit()) {
                return std::nullopt;
            }
        }
        host.truncate(portColon);
    }
    url.host = host;
    return url;
}

QString trimSpacesAndTabs(const QString& text) {
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text[begin])) {
        ++begin;
    }
    while (end > begin && blank(text[end - 1])) {
        --end;
    }
    return text.mid(begin, end - begin);
}

// What the daemon answers for a credential it does not hold: the obscured empty string. The
// obscured form has no salt, so the comparison tells a stored password without decoding it.
bool holdsPassword(const std::string& obscured) {
    return !obscured.empty() && obscured != encryptString("");
}

// A missing value, one that is not a string and an empty string all give an empty text, without
// calling decryptString.
QString decodedCredential(const std::optional<pl::Value>& value) {
    const std::string* obscured = value ? value->ifString() : nullptr;
    if (obscured == nullptr || obscured->empty()) {
        return {};
    }
    return QString::fromStdString(decryptString(*obscured));
}

QLabel* makeWarningImage(QWidget* parent) {
    auto* image = new QLabel(QStringLiteral("\u26a0"), parent);
    image->setVisible(false);
    return image;
}

// The tooltip is also where the text of a warning is kept: addressWarning and its siblings read it
// back from there. An empty problem hides the image.
void showWarning(QLabel* image, const QString& problem) {
    image->setToolTip(problem);
    image->setVisible(!problem.isEmpty());
}

// A field for a secret: hidden as typed, never copied, cut or dragged, kept from input methods'
// dictionaries.
void makeSecretField(QLineEdit* field) {
    field->setEchoMode(QLineEdit::Password);
    field->setDragEnabled(false);
    field->setContextMenuPolicy(Qt::NoContextMenu);
    field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                               Qt::ImhNoAutoUppercase);
}

} // namespace

// Nothing but the form of the address is checked; no server is contacted. errorDescription may be
// null, and it is written only on failure, so a caller has to go by the return value and not by
// the text. The kind must be one of the three the popup offers, as any other ends the process.
bool validateServerURL(const QString& text, int kind, QString* errorDescription) {
    const auto fail = [errorDescription](const char* reason) {
        if (errorDescription != nullptr) {
            *errorDescription = localizedText(reason);
        }
        return false;
    };
    // This kind needs no address, so whatever is left in the hidden field passes.
    if (kind == kTavrelServers) {
        return true;
    }
    if (text.isEmpty()) {
        return fail("A valid address must be entered for this update location.");
    }
    QString address = text;
    if (address.startsWith(QLatin1String("\\\\"))) {
        // Only for the check: the address is stored as typed and its readers rewrite it alike.
        address = QLatin1String("smb:") + address;
        address.replace(QLatin1Char('\\'), QLatin1Char('/'));
    }
    const std::optional<ParsedURL> url = parseURL(addPercentEscapes(address));
    const QString scheme = url ? url->scheme : QString();
    // Counted after escaping, so a character outside ASCII weighs more than one: é counts as six.
    // An address that could not be parsed gives an empty scheme, which fails both cases below.
    const qsizetype hostLength = url ? url->host.size() : 0;
    switch (kind) {
    case kHttpServer:
        // The host must have 1 to 2047 characters.
        if ((scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
            hostLength >= 1 && hostLength < 2048) {
            return true;
        }
        return fail("This is an invalid address for updating from a web server.");
    case kNetworkShare:
        if ((scheme == QLatin1String("afp") || scheme == QLatin1String("file") ||
             scheme == QLatin1String("smb")) &&
            hostLength <= 255 && (hostLength > 0 || scheme == QLatin1String("file"))) {
            return true;
        }
        return fail("This is an invalid address for updating from a network volume.");
    default:
        std::fprintf(stderr, "Unhandled location type:%d\n", kind);
        assert(false && "Unhandled location type");
        std::abort();
    }
}

// Every kind but the web server gets the limit for shares, including the maker's servers, whose
// address field is hidden.
int maxLocationFieldLength(int kind) {
    return kind == kHttpServer ? kMaxHttpAddressLength : kMaxShareAddressLength;
}

namespace {

std::string keyString(std::string_view key) {
    return std::string(key);
}

} // namespace

// The order matters: the proxy sheet is made a child of the view, reading the settings fills
// fields of both, and setAuthorization walks through the controls of both. The editor stays locked
// until setAuthorization is called with true.
KVQUpdateLocationSettings::KVQUpdateLocationSettings(UpdateLocationType type, uid_t ownUid)
    : KVQPreferenceSettings(ownUid), type_(type) {
    buildView();
    buildProxySheet();
    readInitialValues();
    setAuthorization(false);
}

KVQUpdateLocationSettings::~KVQUpdateLocationSettings() {
    // The controls' handlers call into this editor: they go while it is still whole.
    delete view();
}

// The tables are built once and shared by all editors; type_ picks one, so an editor neither reads
// nor writes the keys of the other location.
const KVQUpdateLocationSettings::Keys& KVQUpdateLocationSettings::keys() const {
    static const Keys kPrimary{"PrimaryServerType",       "PrimaryServerURL",
                               kPrimaryServerCredentials, "PrimaryServerProxy",
                               "PrimaryServerProxyURL",   "PrimaryServerProxyPort",
                               kPrimaryProxyCredentials};
    static const Keys kSecondary{"SecondaryServerType",       "SecondaryServerURL",
                                 kSecondaryServerCredentials, "SecondaryServerProxy",
                                 "SecondaryServerProxyURL",   "SecondaryServerProxyPort",
                                 kSecondaryProxyCredentials};
    return type_ == UpdateLocationType::Primary ? kPrimary : kSecondary;
}

// The settings shown inside the sheet. The proxy type is left out because its popup is in the
// pane: reloading it as the sheet opens could undo a choice of "Manual proxy" that is not stored
// yet.
std::array<std::string, 4> KVQUpdateLocationSettings::proxySheetKeys() const {
    return {keys().proxyURL, keys().proxyPort, keyString(keys().proxy.userNameReadKey),
            keyString(keys().proxy.passwordReadKey)};
}

QString KVQUpdateLocationSettings::name() const {
    checkThread();
    return type_ == UpdateLocationType::Primary ? QStringLiteral("Primary Update Location")
                                                : QStringLiteral("Secondary Update Location");
}

void KVQUpdateLocationSettings::buildView() {
    auto* view = new QWidget;
    view->setObjectName(type_ == UpdateLocationType::Primary
                            ? QStringLiteral("PrimaryUpdateLocation")
                            : QStringLiteral("SecondaryUpdateLocation"));
    auto* grid = new QGridLayout(view);
    const auto addLabel = [&](const char* title, int row) {
        auto* label = new QLabel(localizedText(title), view);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // Kept so that setAuthorization can dim the titles along with their fields; the rows of
        // the proxy sheet add theirs to the same list.
        labels_.push_back(label);
        grid->addWidget(label, row, 0);
        return label;
    };

    addLabel("Update from:", 0);
    locationPopup_ = new QComboBox(view);
    // Each item carries its kind as data, and the code finds items by that data, so the order and
    // wording of the items can change freely. The first item added is what the popup shows when no
    // stored type can be read.
    locationPopup_->addItem(localizedText("Tavrel update servers"), kTavrelServers);
    locationPopup_->addItem(localizedText("A web server"), kHttpServer);
    locationPopup_->addItem(localizedText("A network volume"), kNetworkShare);
    grid->addWidget(locationPopup_, 0, 1, Qt::AlignLeft);

    // A row of a field with its warning image beside it.
    const auto addField = [&](const char* title, const char* accessibleName, int row,
                              QLabel** image) {
        QLabel* label = addLabel(title, row);
        auto* field = new QLineEdit(view);
        field->setAccessibleName(localizedText(accessibleName));
        *image = makeWarningImage(view);
        grid->addWidget(field, row, 1);
        grid->addWidget(*image, row, 2);
        return std::pair{label, field};
    };
    std::tie(addressLabel_, address_) = addField("Address:", "Address", 1, &addressImage_);
    username_ = addField("User name:", "User name", 2, &usernameImage_).second;
    password_ = addField("Password:", "Password", 3, &passwordImage_).second;
    makeSecretField(password_);

    addLabel("Proxy:", 4);
    proxyPopup_ = new QComboBox(view);
    proxyPopup_->addItem(localizedText("Use system proxy settings"), kSystemProxy);
    proxyPopup_->addItem(localizedText("Manual proxy"), kManualProxy);
    proxyPopup_->addItem(localizedText("No proxy"), kNoProxy);
    proxyButton_ = new QPushButton(localizedText("Settings\u2026"), view);
    auto* proxyRow = new QHBoxLayout;
    proxyRow->addWidget(proxyPopup_);
    proxyRow->addWidget(proxyButton_);
    proxyRow->addStretch();
    grid->addLayout(proxyRow, 4, 1);
    grid->setColumnStretch(1, 1);
    // A hidden warning keeps its column, so that the fields do not jump when one shows.
    grid->setColumnMinimumWidth(2, addressImage_->sizeHint().width());
    view->setFixedWidth(520);

    // The two heights, measured with the address row shown.
    view->resize(520, view->sizeHint().height());
    // The row positions used below are set only when the layout runs, so it is run here at once,
    // before the view has been shown.
    grid->activate();
    panelHeightNetwork_ = view->sizeHint().height();
    // The lower height leaves out exactly one row, spacing included: the distance from the top of
    // the address field to the top of the user name field. With the fields at 40 and 72 and a full
    // height of 200, it is 200 - 32 = 168.
    panelHeightTavrel_ =
        panelHeightNetwork_ - (username_->geometry().y() - address_->geometry().y());
    view->setFixedHeight(panelHeightNetwork_);
    setView(view);

    // activated and textEdited come from the user only, not from setCurrentIndex or setText. With
    // currentIndexChanged or textChanged instead, loading a setting would run these handlers and
    // write it straight back.
    QObject::connect(locationPopup_, &QComboBox::activated, view,
                     [this] { updateLocationChanged(); });
    QObject::connect(proxyPopup_, &QComboBox::activated, view, [this] { proxyTypeChanged(); });
    QObject::connect(proxyButton_, &QPushButton::clicked, view, [this] { proxySettings(); });
    QObject::connect(address_, &QLineEdit::textEdited, view, [this] {
        // Shortened before the check, so that the check sees the text that will be stored.
        truncateTextFieldIfRequired(address_, maxLocationFieldLength(selectedKind()));
        addressIsValid_ = validateAddressForLocation(selectedKind());
    });
    QObject::connect(username_, &QLineEdit::textEdited, view, [this] {
        truncateTextFieldIfRequired(username_, kMaxCredentialLength);
        usernameIsValid_ = validateUsernameForLocation(selectedKind());
    });
    // The stored password must be cleared before the check, which accepts either a typed or a
    // stored one. It also makes deleting possible: once something was typed and removed again,
    // both are empty and writeCredentials stores an empty password.
    QObject::connect(password_, &QLineEdit::textEdited, view, [this] {
        // What is typed replaces the stored password.
        storedServerPassword_.clear();
        password_->setPlaceholderText({});
        truncateTextFieldIfRequired(password_, kMaxCredentialLength);
        passwordIsValid_ = validatePasswordForLocation(selectedKind());
    });
    QObject::connect(address_, &QLineEdit::editingFinished, view, [this] { addressEdited(); });
    QObject::connect(username_, &QLineEdit::editingFinished, view, [this] { credentialsEdited(); });
    QObject::connect(password_, &QLineEdit::editingFinished, view, [this] { credentialsEdited(); });
}

void KVQUpdateLocationSettings::buildProxySheet() {
    // As a child of the view the sheet is deleted with it, and its handlers cannot outlive the
    // editor's controls.
    proxySheet_ = new QDialog(view());
    proxySheet_->setObjectName(QStringLiteral("ProxySettingsSheet"));
    proxySheet_->setWindowModality(Qt::WindowModal);
    proxySheet_->setWindowTitle(localizedText("Proxy Settings"));
    auto* layout = new QVBoxLayout(proxySheet_);
    auto* title = new QLabel(localizedText("Enter the settings of the proxy server:"), proxySheet_);
    layout->addWidget(title);
    auto* grid = new QGridLayout;
    const auto addRow = [&](const char* label, int row) {
        auto* text = new QLabel(localizedText(label), proxySheet_);
        text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        labels_.push_back(text);
        grid->addWidget(text, row, 0);
        auto* field = new QLineEdit(proxySheet_);
        grid->addWidget(field, row, 1);
        return field;
    };
    proxyAddress_ = addRow("Address:", 0);
    proxyAddress_->setAccessibleName(localizedText("Proxy address"));
    proxyPort_ = addRow("Port:", 1);
    proxyPort_->setAccessibleName(localizedText("Proxy port"));
    // Limits the length only. Letters are still accepted here, and toInt turns such a text, or an
    // empty one, into 0 when the sheet is stored.
    proxyPort_->setMaxLength(5);
    proxyPort_->setFixedWidth(80);
    proxyUsername_ = addRow("User name:", 2);
    proxyUsername_->setAccessibleName(localizedText("Proxy user name"));
    proxyPassword_ = addRow("Password:", 3);
    proxyPassword_->setAccessibleName(localizedText("Proxy password"));
    makeSecretField(proxyPassword_);
    layout->addLayout(grid);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    proxyCancel_ = new QPushButton(localizedText("Cancel"), proxySheet_);
    proxyAction_ = new QPushButton(localizedText("OK"), proxySheet_);
    proxyAction_->setDefault(true);
    buttons->addWidget(proxyCancel_);
    buttons->addWidget(proxyAction_);
    layout->addLayout(buttons);
    proxySheet_->setFixedWidth(420);

    QObject::connect(proxyCancel_, &QPushButton::clicked, proxySheet_,
                     [this] { cancelSettings(); });
    QObject::connect(proxyAction_, &QPushButton::clicked, proxySheet_,
                     [this] { actionSettings(); });
    // The one place where the end of the sheet is handled. OK and Cancel reach it through done,
    // and so does the Escape key, which QDialog ends with code 0 and which therefore counts as
    // Cancel.
    QObject::connect(proxySheet_, &QDialog::finished, proxySheet_,
                     [this](int code) { proxySheetDidEnd(code); });
    QObject::connect(proxyAddress_, &QLineEdit::textEdited, proxySheet_, [this] {
        truncateTextFieldIfRequired(proxyAddress_, kMaxProxyAddressLength);
        updateProxySheetActionButton();
    });
    QObject::connect(proxyPort_, &QLineEdit::textEdited, proxySheet_,
                     [this] { updateProxySheetActionButton(); });
    QObject::connect(proxyUsername_, &QLineEdit::textEdited, proxySheet_, [this] {
        truncateTextFieldIfRequired(proxyUsername_, kMaxCredentialLength);
        updateProxySheetActionButton();
    });
    QObject::connect(proxyPassword_, &QLineEdit::textEdited, proxySheet_, [this] {
        storedProxyPassword_.clear();
        proxyPassword_->setPlaceholderText({});
        truncateTextFieldIfRequired(proxyPassword_, kMaxCredentialLength);
        updateProxySheetActionButton();
    });
}

// The kind comes first, because the checks in the final layout step depend on it; that step comes
// last, because it checks the address, user name and password just loaded. It runs without a fade,
// so the pane has its right height at once.
void KVQUpdateLocationSettings::readInitialValues() {
    loadServerType();
    updateLocation_ = selectedKind();
    loadAddress();
    loadCredential(username_, nullptr, keyString(keys().server.userNameReadKey));
    loadCredential(password_, &storedServerPassword_, keyString(keys().server.passwordReadKey));
    loadProxyType();
    for (const std::string& key : proxySheetKeys()) {
        loadProxySetting(key);
    }
    updateLayoutForLocation(selectedKind(), false);
}

// ---- Controls and values ---------------------------------------------------------------------

int KVQUpdateLocationSettings::selectedKind() const {
    return locationPopup_->currentData().toInt();
}

// A kind the popup does not offer leaves the present choice standing, so selectedKind keeps
// returning a valid kind, which validateServerURL relies on.
void KVQUpdateLocationSettings::selectKind(int kind) {
    const int index = locationPopup_->findData(kind);
    if (index >= 0) {
        locationPopup_->setCurrentIndex(index);
    }
}

int KVQUpdateLocationSettings::selectedProxyKind() const {
    return proxyPopup_->currentData().toInt();
}

void KVQUpdateLocationSettings::selectProxyKind(int kind) {
    const int index = proxyPopup_->findData(kind);
    if (index >= 0) {
        proxyPopup_->setCurrentIndex(index);
    }
    // Set even when the kind was not found, so the button agrees with whatever the popup shows.
    proxyButton_->setVisible(selectedProxyKind() == kManualProxy);
}

void KVQUpdateLocationSettings::loadServerType() {
    if (const auto value = readSetting(SettingsDomain::Update, keys().serverType)) {
        selectKind(static_cast<int>(value->ifInteger().value_or(kTavrelServers)));
    }
}

// A setting that cannot be read leaves the field as it is, while one that holds something other
// than a string empties it.
void KVQUpdateLocationSettings::loadAddress() {
    if (const auto value = readSetting(SettingsDomain::Update, keys().serverURL)) {
        const std::string* url = value->ifString();
        address_->setText(url != nullptr ? QString::fromStdString(*url) : QString());
    }
}

// storedPassword tells the two uses apart. Null means a user name, which is decoded and shown.
// Otherwise the field is for a password: the obscured form goes into *storedPassword and the field
// stays empty, with a placeholder when a password exists. A key that cannot be read changes
// neither the field nor the stored form.
void KVQUpdateLocationSettings::loadCredential(QLineEdit* field, std::string* storedPassword,
                                               const std::string& key) {
    const auto value = readString(SettingsDomain::Update, key);
    if (!value) {
        return;
    }
    if (storedPassword == nullptr) {
        field->setText(decodedCredential(value));
        return;
    }
    // Never decoded: the field only says that a password is there.
    const std::string* obscured = value->ifString();
    *storedPassword = obscured != nullptr && holdsPassword(*obscured) ? *obscured : std::string();
    field->clear();
    field->setPlaceholderText(storedPassword->empty() ? QString()
                                                      : localizedText("Password stored"));
}

void KVQUpdateLocationSettings::loadProxyType() {
    if (const auto value = readSetting(SettingsDomain::Update, keys().proxyType)) {
        selectProxyKind(static_cast<int>(value->ifInteger().value_or(kSystemProxy)));
    }
}

// Picks the control by key and ignores every key that is not one of this location's proxy
// settings, so globalSettingModified can pass on whatever it receives. The write key stands for
// both credential parts and is handled by calling this again with each read key.
void KVQUpdateLocationSettings::loadProxySetting(const std::string& key) {
    if (key == keys().proxyURL) {
        if (const auto value = readSetting(SettingsDomain::Update, key)) {
            const std::string* url = value->ifString();
            proxyAddress_->setText(url != nullptr ? QString::fromStdString(*url) : QString());
        }
    } else if (key == keys().proxyPort) {
        if (const auto value = readSetting(SettingsDomain::Update, key)) {
            proxyPort_->setText(QString::number(value->ifInteger().value_or(0)));
        }
    } else if (key == keys().proxy.writeKey) {
        loadProxySetting(keyString(keys().proxy.userNameReadKey));
        loadProxySetting(keyString(keys().proxy.passwordReadKey));
    } else if (key == keys().proxy.userNameReadKey) {
        loadCredential(proxyUsername_, nullptr, key);
    } else if (key == keys().proxy.passwordReadKey) {
        loadCredential(proxyPassword_, &storedProxyPassword_, key);
    }
}

// setText does not emit textEdited, so calling this from a textEdited handler does not start the
// handler again. The field is left alone when the text fits, since setText would move the cursor
// to the end.
void KVQUpdateLocationSettings::truncateTextFieldIfRequired(QLineEdit* field, int maxLength) {
    if (field->text().size() > maxLength) {
        field->setText(field->text().left(maxLength));
    }
}

// ---- Checks ----------------------------------------------------------------------------------

bool KVQUpdateLocationSettings::validateAddressForLocation(int kind) {
    QString problem;
    const bool valid = validateServerURL(address_->text(), kind, &problem);
    showWarning(addressImage_, valid ? QString() : problem);
    return valid;
}

bool KVQUpdateLocationSettings::validateUsernameForLocation(int kind) {
    const bool valid = kind != kTavrelServers || !username_->text().isEmpty();
    showWarning(usernameImage_,
                valid ? QString()
                      : localizedText("A username and password are required to retrieve updates "
                                      "from Tavrel."));
    return valid;
}

bool KVQUpdateLocationSettings::validatePasswordForLocation(int kind) {
    // The field is empty while a stored password is only hinted at by the placeholder, so the
    // stored form has to count as well, or every saved password would be reported missing.
    const bool present = !password_->text().isEmpty() || !storedServerPassword_.empty();
    const bool valid = kind != kTavrelServers || present;
    showWarning(passwordImage_,
                valid ? QString()
                      : localizedText("A username and password are required to retrieve updates "
                                      "from Tavrel."));
    return valid;
}

QString KVQUpdateLocationSettings::addressWarning() const {
    checkThread();
    // isVisibleTo asks whether the image would show if the view did, so the answer is right even
    // while the pane is not on screen.
    return addressImage_->isVisibleTo(view()) ? addressImage_->toolTip() : QString();
}

QString KVQUpdateLocationSettings::usernameWarning() const {
    checkThread();
    return usernameImage_->isVisibleTo(view()) ? usernameImage_->toolTip() : QString();
}

QString KVQUpdateLocationSettings::passwordWarning() const {
    checkThread();
    return passwordImage_->isVisibleTo(view()) ? passwordImage_->toolTip() : QString();
}

// ---- Layout ----------------------------------------------------------------------------------

void KVQUpdateLocationSettings::postResized(int height) {
    pl::Dictionary userInfo;
    userInfo.emplace(kUpdateLocationViewHeight, pl::Value(static_cast<double>(height)));
    notify::LocalNotificationCenter::defaultCenter().post(kUpdateLocationViewResized, this,
                                                          std::move(userInfo));
}

// Refreshes all three validity flags and warnings, then the height. A pane that grows does so
// before the address row fades in, so that there is room for it; one that shrinks does so in
// finishHide, once the row is gone.
void KVQUpdateLocationSettings::updateLayoutForLocation(int kind, bool animate) {
    addressIsValid_ = validateAddressForLocation(kind);
    usernameIsValid_ = validateUsernameForLocation(kind);
    passwordIsValid_ = validatePasswordForLocation(kind);
    switch (kind) {
    case kTavrelServers:
        fadeAddressRow(false, animate);
        break;
    case kHttpServer:
    case kNetworkShare:
        postResized(panelHeightNetwork_);
        view()->setFixedHeight(panelHeightNetwork_);
        fadeAddressRow(true, animate);
        break;
    default:
        break;
    }
}

void KVQUpdateLocationSettings::fadeAddressRow(bool show, bool animate) {
    // A fade still running belongs to the previous choice: it must not finish.
    for (QPropertyAnimation* running : view()->findChildren<QPropertyAnimation*>()) {
        // A fade stopped before its end does not emit finished, so an interrupted hide cannot run
        // finishHide and shrink the pane under the new choice.
        running->stop();
    }
    // Shared by the immediate and the animated way of hiding. The animation's handler takes a
    // copy, because it runs after this function has returned.
    const auto finishHide = [this] {
        addressLabel_->setVisible(false);
        address_->setVisible(false);
        postResized(panelHeightTavrel_);
        view()->setFixedHeight(panelHeightTavrel_);
    };
    QWidget* const row[] = {addressLabel_, address_};
    // A row already as wanted does not fade out and in again.
    if (!animate || address_->isVisibleTo(view()) == show) {
        for (QWidget* widget : row) {
            widget->setGraphicsEffect(nullptr);
        }
        if (show) {
            addressLabel_->setVisible(true);
            address_->setVisible(true);
        } else {
            finishHide();
        }
        return;
    }
    const char* names[2][2] = {{"hideAddressLabel", "hideAddressField"},
                               {"showAddressLabel", "showAddressField"}};
    for (int index = 0; index < 2; ++index) {
        QWidget* widget = row[index];
        auto* effect = new QGraphicsOpacityEffect(widget);
        // The animation gets no start value, so it begins at the opacity found when it starts;
        // this has to be set before start.
        effect->setOpacity(show ? 0.0 : 1.0);
        widget->setGraphicsEffect(effect);
        widget->setVisible(true);
        // The view is the parent so that the search at the top of this function finds the fade
        // when the next choice is made.
        auto* fade = new QPropertyAnimation(effect, "opacity", view());
        fade->setObjectName(QLatin1String(names[show ? 1 : 0][index]));
        fade->setDuration(kFadeMilliseconds);
        fade->setEndValue(show ? 1.0 : 0.0);
        // One handler for the pair: both fades last equally long, and finishHide takes care of
        // both widgets and must post the new height once.
        if (index == 1) {
            QObject::connect(fade, &QPropertyAnimation::finished, view(), [this, show, finishHide] {
                if (show) {
                    view()->update();
                } else {
                    finishHide();
                }
            });
        }
        fade->start(QAbstractAnimation::DeleteWhenStopped);
    }
}

// ---- Actions ---------------------------------------------------------------------------------

void KVQUpdateLocationSettings::updateLocationChanged() {
    checkThread();
    const int kind = selectedKind();
    updateLayoutForLocation(kind, true);
    updateLocation_ = kind;
    if (updateLocationObserver_) {
        updateLocationObserver_(kind);
    }
    writeSetting(SettingsDomain::Update, pl::Value(kind), keys().serverType, kLocalWriteFailure);
    if (addressIsValid_) {
        writeSetting(SettingsDomain::Update, pl::Value(address_->text().toStdString()),
                     keys().serverURL, kLocalWriteFailure);
    }
}

void KVQUpdateLocationSettings::addressEdited() {
    checkThread();
    // Stored even when the check failed: the warning shows the fault.
    writeSetting(SettingsDomain::Update,
                 pl::Value(trimSpacesAndTabs(address_->text()).toStdString()), keys().serverURL,
                 kLocalWriteFailure);
}

// Runs when either field is finished. The two are stored under one key, so both are written each
// time.
void KVQUpdateLocationSettings::credentialsEdited() {
    checkThread();
    writeCredentials(keyString(keys().server.writeKey), username_, password_,
                     storedServerPassword_);
}

// Both parts are trimmed and obscured, then written as one dictionary. When only the user name was
// changed, the password field is empty and storedPassword is not, so the obscured form goes back
// unchanged; encrypting the empty field instead would erase the password. With both empty, an
// empty password is written.
void KVQUpdateLocationSettings::writeCredentials(const std::string& key, QLineEdit* username,
                                                 QLineEdit* password,
                                                 const std::string& storedPassword,
                                                 std::string_view loggedName) {
    // A write replaces both fields: an untouched password goes back as it came.
    const std::string obscuredPassword =
        password->text().isEmpty() && !storedPassword.empty()
            ? storedPassword
            : encryptString(trimSpacesAndTabs(password->text()).toStdString());
    pl::Dictionary credentials;
    credentials.emplace(kCredentialsUserName,
                        encryptString(trimSpacesAndTabs(username->text()).toStdString()));
    credentials.emplace(kCredentialsPassword, obscuredPassword);
    writeSetting(SettingsDomain::Update, pl::Value(std::move(credentials)), key, kLocalWriteFailure,
                 loggedName);
}

void KVQUpdateLocationSettings::proxyTypeChanged() {
    checkThread();
    const int kind = selectedProxyKind();
    proxyButton_->setVisible(kind == kManualProxy);
    // Choosing the manual proxy stores nothing yet: the type is written together with the address
    // when the sheet ends with OK, and Cancel reads the stored type back. The other kinds need no
    // further details and are written at once.
    if (kind == kManualProxy) {
        proxySettings();
        return;
    }
    writeSetting(SettingsDomain::Update, pl::Value(kind), keys().proxyType, kLocalWriteFailure);
}

void KVQUpdateLocationSettings::proxySettings() {
    checkThread();
    // Reloading replaces what an earlier cancelled sheet left in the fields. It also brings back
    // the stored password's obscured form, which typing in the password field had cleared.
    for (const std::string& key : proxySheetKeys()) {
        loadProxySetting(key);
    }
    // open returns at once and does not wait for the user; the outcome arrives later in
    // proxySheetDidEnd.
    proxySheet_->open();
    // Needed here because the fields were filled by code, which emits no textEdited to update the
    // button.
    updateProxySheetActionButton();
}

void KVQUpdateLocationSettings::cancelSettings() {
    checkThread();
    proxySheet_->done(0);
}

void KVQUpdateLocationSettings::actionSettings() {
    checkThread();
    // The address field is disabled while the editor is locked, so in that state the sheet ends
    // like Cancel and nothing is written.
    proxySheet_->done(proxyAddress_->isEnabled() ? 1 : 0);
}

void KVQUpdateLocationSettings::updateProxySheetActionButton() {
    // Only the address is required; port, user name and password may stay empty. It depends on the
    // lock as well as on the text, so it is called after a change to either.
    proxyAction_->setEnabled(authorized_ && !proxyAddress_->text().isEmpty());
}

void KVQUpdateLocationSettings::proxySheetDidEnd(int returnCode) {
    if (returnCode == 1) {
        // The sheet's writes are logged under one name.
        const auto write = [this](const pl::Value& value, const std::string& key) {
            return writeSetting(SettingsDomain::Update, value, key, kLocalWriteFailure, "proxy");
        };
        // The writes run in this order and stop at the first one that returns false, leaving the
        // remaining keys, and the credentials, as they were. Those already made are not taken
        // back.
        if (write(pl::Value(selectedProxyKind()), keys().proxyType) &&
            write(pl::Value(proxyAddress_->text().toStdString()), keys().proxyURL) &&
            write(pl::Value(proxyPort_->text().toInt()), keys().proxyPort)) {
            writeCredentials(keyString(keys().proxy.writeKey), proxyUsername_, proxyPassword_,
                             storedProxyPassword_, "proxy");
        }
        return;
    }
    loadProxyType();
    // loadProxyType leaves the button alone when it can read no value, so it is set here in any
    // case.
    proxyButton_->setVisible(selectedProxyKind() == kManualProxy);
}

// ---- Lock, defaults, outside changes ---------------------------------------------------------

void KVQUpdateLocationSettings::setAuthorization(bool authorized) {
    checkThread();
    authorized_ = authorized;
    for (QLabel* label : labels_) {
        setControlTextEnabled(label, authorized);
    }
    // The home edition updates from the maker's servers only.
    const bool serverEditable = authorized && !isHomeEdition();
    for (QWidget* widget :
         std::initializer_list<QWidget*>{locationPopup_, address_, addressImage_, username_,
                                         usernameImage_, password_, passwordImage_}) {
        widget->setEnabled(serverEditable);
    }
    // Unlike the server fields these do not depend on the edition: an authorized user may set a
    // proxy in the home edition too.
    for (QWidget* widget : std::initializer_list<QWidget*>{proxyPopup_, proxyAddress_, proxyPort_,
                                                           proxyUsername_, proxyPassword_}) {
        widget->setEnabled(authorized);
    }
    // The proxy settings can always be looked at.
    proxyButton_->setEnabled(true);
    // Cancel stays usable so that a sheet opened just to look at the settings can be closed while
    // locked.
    proxyCancel_->setEnabled(true);
    updateProxySheetActionButton();
}

// Credentials are named by their write key, which covers user name and password together. The
// controls are not touched here.
void KVQUpdateLocationSettings::restoreDefaults() {
    checkThread();
    restoreSettings(SettingsDomain::Update,
                    {keys().serverType, keys().serverURL, keyString(keys().server.writeKey),
                     keys().proxyType, keys().proxyURL, keys().proxyPort,
                     keyString(keys().proxy.writeKey)},
                    name());
}

// Brings the controls into line with a setting changed elsewhere. Keys that belong to the other
// location match nothing here. Text being typed in an affected field is replaced by the stored
// value.
void KVQUpdateLocationSettings::globalSettingModified(const std::string& key) {
    checkThread();
    if (key == keys().serverType) {
        loadServerType();
        // The kind decides what the other fields must hold, so a new one repeats all the checks as
        // well as changing the height.
        updateLayoutForLocation(selectedKind(), true);
    } else if (key == keys().serverURL) {
        loadAddress();
        addressIsValid_ = validateAddressForLocation(selectedKind());
    } else if (key == keys().server.writeKey) {
        loadCredential(username_, nullptr, keyString(keys().server.userNameReadKey));
        loadCredential(password_, &storedServerPassword_, keyString(keys().server.passwordReadKey));
    } else if (key == keys().server.userNameReadKey || key == keys().server.passwordReadKey) {
        if (key == keys().server.userNameReadKey) {
            loadCredential(username_, nullptr, key);
        } else {
            loadCredential(password_, &storedServerPassword_, key);
        }
        // Either part arriving renews both warnings, which carry the same message about a missing
        // user name or password.
        usernameIsValid_ = validateUsernameForLocation(selectedKind());
        passwordIsValid_ = validatePasswordForLocation(selectedKind());
    } else if (key == keys().proxyType) {
        loadProxyType();
    }
    // Called for every key, as the branches above leave out the proxy's address, port and
    // credentials; for any other key it does nothing.
    loadProxySetting(key);
}

} // namespace tavrel::app
