// QDMIngressURL: the links to the maker's pages that the desktop programs open: the home page,
// a threat's description, and help pages by keyword. A link carries the interface language
// ("en", "fr", "de", "ja" or "es") and a product identifier as the first label of its host.
//
// The link domain is a setting: the user default "LinkDomain" of the program (QSettings), with
// kDefaultLinkDomain when unset.
//
// Threads: the GUI thread (QSettings and QLocale of the program).
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace tavrel::app {

class QDMIngressURL {
  public:
    static constexpr const char* kDefaultLinkDomain = "tavrel.com";
    static constexpr const char* kLinkDomainSetting = "LinkDomain";

    // The marker that stands for the language in a link format.
    static QString replacementString();
    static QString homeFormatString();
    static QString threatFormatString();
    // The language of the first interface language (QLocale::uiLanguages()).
    static QString languageCode();
    // The same for a list of languages, first entry first: a language tag ("en-GB", "ja_JP")
    // counts by its language, the names "English", ... map to their codes, anything else is
    // "en".
    static QString languageCodeFor(const QStringList& uiLanguages);
    static QString replaceLinkLanguage(const QString& format);
    static QUrl tavrelHome();
    // The description of a threat: its name is one path segment, whatever it holds.
    static QUrl tavrelThreatDescription(const QString& threatName);
    static QString productIdentifier();
    static QUrl keywordURL(const QString& keyword);
    static QString homeEditionInstallerHelpURLString();
    static QString stringWithOriginal(const QString& text, const QString& part,
                                      const QString& replacement);
    static QString linkDomain();
};

} // namespace tavrel::app
