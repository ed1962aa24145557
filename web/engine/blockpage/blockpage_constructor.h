// ZTK::BlockpageConstructor: the HTML text of one block page. The template pieces are streamed
// in, then bodyReputation or bodyContent fills the placeholders with the blocked URL and threat
// (HTML-escaped) and with texts translated through the scan services into the reader's
// languages, which getLanguage reads from the blocked request's "Accept-Language" field.
//
//     ZTK::BlockpageConstructor page(services, ZTK::BlockpageConstructor::getLanguage(t));
//     page << kBlockPageHeadPiece << kBlockPageStylePiece << ...;
//     std::string html = page.bodyReputation(url, results);
//
// A key that has no translation shows its own name. Placeholders are filled in passes over the
// whole page, so a value inserted early is searched by the later passes.
// Threads: one constructor per page, on the thread that drives the engine.
// Not for: the response head or the report of the block (web/engine/blockpage/block_page.h).
#pragma once

#include "web/engine/scan_services.h"

#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ZTK {

class Transaction;

// The tags of a language list in order, each once; whether it holds a tag is one lookup, so a
// field of many thousand tags costs no more than reading it.
class LanguageList {
  public:
    bool holds(const std::string& tag) const { return seen_.contains(tag); }
    // Appends tag unless the list holds it.
    void add(const std::string& tag);
    const std::vector<std::string>& tags() const { return tags_; }

  private:
    std::vector<std::string> tags_;
    std::unordered_set<std::string> seen_;
};

// The "Accept-Language" value as a comma-separated list of tags, best first: tags without a q
// value in the field's order, then the others by falling q; each tag once. A q that is not a
// finite number ranks below every other.
std::string getPreferredLanguages(std::string_view acceptLanguage);
// One item of the field into the list, or into the map by its q value.
void addItem(std::map<float, std::string>& byQuality, LanguageList& list, std::string_view item);

class BlockpageConstructor {
  public:
    BlockpageConstructor(ScanServices& services, std::string languages);

    BlockpageConstructor& operator<<(std::string_view text);

    // Each gives the empty text when the transaction has no request (or no URI) to ask, or
    // its head is not complete yet.
    static std::string getLanguage(const Transaction& transaction);
    static std::string getReferer(const Transaction& transaction);
    static std::string getUrl(const Transaction& transaction);

    // The text of key in the languages, or key itself.
    std::string translate(const std::string& key) const;

    static std::string substitute(std::string_view text, std::string_view placeholder,
                                  std::string_view value);
    // '"', '&', '\'', '<' and '>' as entities; every other byte unchanged.
    static std::string escapeHTMLTags(std::string_view text);
    // The description link of an escaped threat name.
    static std::string formatThreatUrl(const std::string& name);

    void formatCommonFields(std::string& page, const std::string& escapedUrl) const;
    void formatNQXRiskBlock(std::string& page, const std::string& blockedSource,
                            const std::string& threat) const;
    void formatScan(std::string& page, const std::string& threat) const;

    std::string bodyReputation(const std::string& url, const ScanResults& results) const;
    std::string bodyContent(const std::string& url, const ScanResults& results) const;

  private:
    std::string threatMessage(const std::string& messageKey, const std::string& threat) const;
    void formatKindFields(std::string& page, const char* pageType, const std::string& source,
                          const std::string& titleKey, const std::string& messageKey,
                          const std::string& threat) const;

    std::ostringstream page_;
    ScanServices& services_;
    std::string languages_;
};

} // namespace ZTK
