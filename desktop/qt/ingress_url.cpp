/*
 * Builds each link as text and parses it into a QUrl at the end. Home and threat links start from
 * a format whose marker replaceLinkLanguage swaps for the language code; keyword links write the
 * code in directly and name the running edition's product identifier. hostFor puts the identifier
 * before the link domain, which is read from the settings on each call, so a changed setting shows
 * in the next link. Threat names and keywords pass through pathSegment before they are appended.
 */
#include "desktop/qt/ingress_url.h"

#include "foundation/systeminfo/home_edition.h"

#include <QLocale>
#include <QSettings>

namespace tavrel::app {
namespace {

// Home and threat links always name the standard edition's host.
constexpr const char* kStandardProductIdentifier = "kvqmac7-20";
constexpr const char* kHomeProductIdentifier = "kvqmac7-20c";

QString hostFor(const QString& productIdentifier) {
    return productIdentifier + QLatin1Char('.') + QDMIngressURL::linkDomain();
}

// Percent-encodes a text as one path segment: everything but the unreserved characters is
// escaped. A segment of dots alone would still be resolved as "this folder" or "the parent",
// escaped once or not (URL parsers decode "%2E" first), so its dots are escaped twice.
QByteArray pathSegment(const QString& text) {
    QByteArray encoded = QUrl::toPercentEncoding(text);
    // Percent-encoding leaves dots alone, so ".." arrives here as two dots out of two characters
    // and becomes "%252E%252E", while "A/b.c" has become "A%2Fb.c" and keeps its dot.
    if (!encoded.isEmpty() && encoded.count('.') == encoded.size()) {
        encoded.replace(".", "%252E");
    }
    return encoded;
}

} // namespace

QString QDMIngressURL::linkDomain() {
    const QString domain =
        QSettings().value(QLatin1String(kLinkDomainSetting)).toString().trimmed();
    // The value was trimmed, so a setting of blanks alone also falls back to the default.
    return domain.isEmpty() ? QString::fromLatin1(kDefaultLinkDomain) : domain;
}

QString QDMIngressURL::replacementString() {
    return QStringLiteral("_??_");
}

QString QDMIngressURL::homeFormatString() {
    return QStringLiteral("http://") + hostFor(QLatin1String(kStandardProductIdentifier)) +
           QStringLiteral("/k/") + replacementString() + QStringLiteral("/home");
}

QString QDMIngressURL::threatFormatString() {
    return QStringLiteral("http://") + hostFor(QLatin1String(kStandardProductIdentifier)) +
           QStringLiteral("/t/") + replacementString() + QStringLiteral("/");
}

QString QDMIngressURL::languageCodeFor(const QStringList& uiLanguages) {
    if (uiLanguages.isEmpty()) {
        return QStringLiteral("en");
    }
    const QString first = uiLanguages.front();
    static const QStringList codes = {QStringLiteral("en"), QStringLiteral("fr"),
                                      QStringLiteral("de"), QStringLiteral("ja"),
                                      QStringLiteral("es")};
    // Cuts at the first "-" and then at the first "_": "en-GB" gives "en" and "ja_JP" gives "ja".
    // The comparison is case-sensitive, and later entries are not tried: "pt-BR" followed by "fr"
    // ends as "en".
    const QString language = first.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0);
    if (codes.contains(language)) {
        return language;
    }
    static const std::pair<const char*, const char*> names[] = {{"English", "en"},
                                                                {"German", "de"},
                                                                {"French", "fr"},
                                                                {"Spanish", "es"},
                                                                {"Japanese", "ja"}};
    for (const auto& [name, code] : names) {
        // Compares the whole entry, not the cut one, so only the bare name matches.
        if (first == QLatin1String(name)) {
            return QString::fromLatin1(code);
        }
    }
    return QStringLiteral("en");
}

QString QDMIngressURL::languageCode() {
    return languageCodeFor(QLocale().uiLanguages());
}

QString QDMIngressURL::replaceLinkLanguage(const QString& format) {
    const qsizetype at = format.indexOf(replacementString());
    if (at < 0) {
        return format;
    }
    return format.left(at) + languageCode() + format.mid(at + replacementString().size());
}

QUrl QDMIngressURL::tavrelHome() {
    return QUrl(replaceLinkLanguage(homeFormatString()));
}

QUrl QDMIngressURL::tavrelThreatDescription(const QString& threatName) {
    // The name is already escaped, so the link is parsed as encoded, which keeps its "%2F" from
    // being escaped again. Strict mode makes a malformed link an invalid QUrl instead of repairing
    // it.
    return QUrl::fromEncoded(replaceLinkLanguage(threatFormatString()).toUtf8() +
                                 pathSegment(threatName),
                             QUrl::StrictMode);
}

QString QDMIngressURL::productIdentifier() {
    return QLatin1String(isHomeEdition() ? kHomeProductIdentifier : kStandardProductIdentifier);
}

QUrl QDMIngressURL::keywordURL(const QString& keyword) {
    // Both places are filled by one arg() call, so a "%2" inside the domain setting is not taken
    // for a place marker. The keyword is appended afterwards for the same reason: its escapes
    // contain "%" and digits.
    return QUrl::fromEncoded(QStringLiteral("http://%1/k/%2/")
                                     .arg(hostFor(productIdentifier()), languageCode())
                                     .toUtf8() +
                                 pathSegment(keyword),
                             QUrl::StrictMode);
}

QString QDMIngressURL::homeEditionInstallerHelpURLString() {
    return QString::fromUtf8(keywordURL(QStringLiteral("kvqmac.home.install.error")).toEncoded());
}

QString QDMIngressURL::stringWithOriginal(const QString& text, const QString& part,
                                          const QString& replacement) {
    // The test for an empty part is needed because QString::replace would insert the replacement
    // around every character. Otherwise all occurrences are replaced: "a-b-a" with "a" to "c"
    // gives "c-b-c".
    if (part.isEmpty() || !text.contains(part)) {
        return text;
    }
    QString result = text;
    return result.replace(part, replacement);
}

} // namespace tavrel::app
