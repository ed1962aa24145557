/*
 * Turns the block page template into a finished, localized HTML page. The language list comes from
 * the request's Accept-Language header, ordered by preference, and goes with each text key to the
 * scan services for translation. Template pieces are streamed into page_; a body function then
 * copies that text and replaces its placeholders, first the fields common to both kinds of block,
 * then those of its own kind. URLs and threat names are escaped before they are put in, since
 * substitute inserts values as they are.
 */
#include "web/engine/blockpage/blockpage_constructor.h"

#include "web/engine/blockpage/blockpage_template.h"
#include "web/engine/debug_line.h"
#include "web/engine/exception.h"
#include "web/engine/filter.h"
#include "web/engine/http/http_request.h"
#include "web/engine/string_util.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace ZTK {

namespace {

constexpr const char* kAcceptLanguageField = "Accept-Language";
constexpr const char* kRefererField = "referer";
constexpr const char* kProductKorvane = "web protection";
constexpr const char* kDisplayStyleHidden = "none";
constexpr const char* kUnnamedThreat = "Vx/PageForge-K";
// The threat-description site of ours; its pages are in English whatever the page's language.
constexpr const char* kThreatDescriptionHost = "threats.tavrel.com";
constexpr std::size_t kThreatUrlReserve = 100;

struct EscapeRow {
    char character;
    const char* entity;
};

// Rows may stand in any order: escaping looks up each input byte once and never reads its own
// output, so the ampersands it adds are not escaped again.
constexpr EscapeRow kEscapeData[] = {
    {'"', "&quot;"}, {'&', "&amp;"}, {'\'', "&apos;"}, {'<', "&lt;"}, {'>', "&gt;"},
};

// The q value of an item with an "=": a 32-bit number read after the first "=", past leading
// white space. What does not read as a finite number ranks below every number.
float qualityOf(std::string_view item) {
    constexpr float kLowest = -std::numeric_limits<float>::infinity();
    std::string_view text = item.substr(item.find('=') + 1);
    // std::from_chars takes neither leading white space nor a plus sign, so both are removed by
    // hand.
    while (!text.empty() && HTTPUtil::isWhiteSpace(text.front())) {
        text.remove_prefix(1);
    }
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    float quality = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), quality);
    // std::from_chars also reads "inf" and "nan", and a NaN key would break the ordering of the
    // map these values go into, so anything not finite becomes kLowest.
    if (error != std::errc() || !std::isfinite(quality)) {
        return kLowest;
    }
    return quality;
}

} // namespace

// seen_ tells whether a tag is known and tags_ keeps the order of arrival, so a tag keeps the
// first place it gets.
void LanguageList::add(const std::string& tag) {
    if (seen_.insert(tag).second) {
        tags_.push_back(tag);
    }
}

// Puts one header item into list or byQuality. An item without "=" goes straight to list, ahead of
// those with a quality, which wait in byQuality until the whole header is read. A tag already in
// list is skipped, since it has the better place.
void addItem(std::map<float, std::string>& byQuality, LanguageList& list, std::string_view item) {
    std::string tag = StringUtil::strip(item.substr(0, item.find(';')));
    if (list.holds(tag)) {
        return;
    }
    if (item.find('=') != std::string_view::npos) {
        byQuality[qualityOf(item)] = std::move(tag);
        return;
    }
    list.add(tag);
}

// Tags without a quality come first in header order, then the others from the highest quality
// down. For "de,en;q=0.5,fr;q=0.8" list holds de, byQuality holds en under 0.5 and fr under 0.8,
// and the result is "de,fr,en".
std::string getPreferredLanguages(std::string_view acceptLanguage) {
    std::map<float, std::string> byQuality;
    LanguageList list;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = acceptLanguage.find(',', start);
        addItem(byQuality, list, acceptLanguage.substr(start, comma - start));
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    // The map is sorted by rising quality, so it is walked backwards. add drops a tag that also
    // came without a quality: "en;q=0.9,en" gives "en" once.
    for (auto it = byQuality.rbegin(); it != byQuality.rend(); ++it) {
        list.add(it->second);
    }
    const std::vector<std::string>& tags = list.tags();
    std::string joined;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i != 0) {
            joined.push_back(',');
        }
        joined.append(tags[i]);
    }
    std::string line = "Accept-Language: '";
    line.append(acceptLanguage).append("' converted to '").append(joined).append("'");
    ZTK_DEBUG_LINE(line);
    return joined;
}

BlockpageConstructor::BlockpageConstructor(ScanServices& services, std::string languages)
    : services_(services), languages_(std::move(languages)) {}

BlockpageConstructor& BlockpageConstructor::operator<<(std::string_view text) {
    page_ << text;
    return *this;
}

namespace {

// What read gives from the transaction's exchange. A transaction without HTTP parts gives the
// page nothing, and neither does a request whose head is not read yet (its fields raise).
template <class Read> std::string fromExchange(const Transaction& transaction, const Read& read) {
    const HTTPParts* exchange = transaction.httpParts();
    if (exchange == nullptr) {
        return {};
    }
    try {
        return read(*exchange);
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

std::string BlockpageConstructor::getLanguage(const Transaction& transaction) {
    return fromExchange(transaction, [](const HTTPParts& exchange) {
        const Request& request = exchange.getRequest();
        if (!request.hasField(kAcceptLanguageField)) {
            return std::string();
        }
        return getPreferredLanguages(request.getFieldValue(kAcceptLanguageField));
    });
}

std::string BlockpageConstructor::getReferer(const Transaction& transaction) {
    return fromExchange(transaction, [](const HTTPParts& exchange) {
        return exchange.getRequest().getFieldValue(kRefererField);
    });
}

std::string BlockpageConstructor::getUrl(const Transaction& transaction) {
    return fromExchange(transaction,
                        [](const HTTPParts& exchange) { return exchange.getUri().fullUri(); });
}

std::string BlockpageConstructor::translate(const std::string& key) const {
    try {
        return services_.translate(languages_, key);
    } catch (const WebEngineException&) {
        // The page then shows the key itself; exceptions of other types pass on to the caller.
        return key;
    }
}

std::string BlockpageConstructor::substitute(std::string_view text, std::string_view placeholder,
                                             std::string_view value) {
    // An empty placeholder would be found at the same position each time, and the loop below would
    // never end.
    if (text.empty() || placeholder.empty()) {
        return std::string(text);
    }
    std::string result;
    std::size_t from = 0;
    for (;;) {
        const std::size_t found = text.find(placeholder, from);
        if (found == std::string_view::npos) {
            break;
        }
        result.append(text.substr(from, found - from));
        result.append(value);
        // Goes on after the placeholder in text and never searches the inserted value, so a value
        // may contain the placeholder: "{X}" replaced by "a{X}" gives "a{X}".
        from = found + placeholder.size();
    }
    result.append(text.substr(from));
    return result;
}

// Works byte by byte, which leaves UTF-8 text whole because its multi-byte characters contain no
// ASCII bytes. Text must pass through only once: a second pass would escape the "&" of each entity
// again.
std::string BlockpageConstructor::escapeHTMLTags(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char byte : text) {
        const auto row = std::find_if(std::begin(kEscapeData), std::end(kEscapeData),
                                      [byte](const EscapeRow& r) { return r.character == byte; });
        if (row == std::end(kEscapeData)) {
            escaped.push_back(byte);
        } else {
            escaped.append(row->entity);
        }
    }
    return escaped;
}

std::string BlockpageConstructor::formatThreatUrl(const std::string& name) {
    std::string url;
    url.reserve(kThreatUrlReserve);
    url.append("http://").append(kThreatDescriptionHost).append("/t/").append("en").append("/");
    url.append(name);
    return url;
}

namespace {

void fillPlaceholder(std::string& page, std::string_view placeholder, std::string_view value) {
    page = BlockpageConstructor::substitute(page, placeholder, value);
}

} // namespace

void BlockpageConstructor::formatCommonFields(std::string& page,
                                              const std::string& escapedUrl) const {
    fillPlaceholder(page, "{BLOCKED_URL}", escapedUrl);
    fillPlaceholder(page, "{TRANSLATED_LOCATION}", translate("TRANSLATED_LOCATION"));
    fillPlaceholder(page, "{TRANSLATED_SUBMIT_TITLE}", translate("TRANSLATED_SUBMIT_BUTTON"));
    fillPlaceholder(page, "{FEEDBACK_TYPE}", "site");
    // These placeholders carry the same name as their translation key, so one string serves as
    // both.
    for (const char* key :
         {"TRANSLATED_PRE_SUBMIT_REQUEST_COMMENT", "TRANSLATED_SUBMIT_REQUEST_COMMENT",
          "TRANSLATED_SUBMIT_BUTTON", "TRANSLATED_BACK_BUTTON", "TRANSLATED_RETURN_INSTRUCTIONS",
          "TRANSLATED_TELL_US_MESSAGE"}) {
        fillPlaceholder(page, "{" + std::string(key) + "}", translate(key));
    }
}

// Builds the message from the inside out: name and URL go into the link fragment, the link into
// the translated message. If translate falls back to the key, that text has no {THREAT_AND_LINK}
// and the link is left out.
std::string BlockpageConstructor::threatMessage(const std::string& messageKey,
                                                const std::string& threat) const {
    // A block without a threat name is shown as kUnnamedThreat. The name is escaped once, here,
    // for both of its uses in the fragment.
    const std::string name = escapeHTMLTags(threat.empty() ? kUnnamedThreat : threat);
    std::string link = substitute(kThreatLinkFragment, "{THREAT_NAME}", name);
    link = substitute(link, "{THREAT_URL}", formatThreatUrl(name));
    return substitute(translate(messageKey), "{THREAT_AND_LINK}", link);
}

// source goes into the page as it is, so callers escape it first; threat is passed raw because
// threatMessage escapes it.
void BlockpageConstructor::formatKindFields(std::string& page, const char* pageType,
                                            const std::string& source, const std::string& titleKey,
                                            const std::string& messageKey,
                                            const std::string& threat) const {
    const std::string message = threatMessage(messageKey, threat);
    fillPlaceholder(page, "{BLOCK_PAGE_TYPE}", pageType);
    fillPlaceholder(page, "{FEEDBACK_DISPLAY_STYLE}", kDisplayStyleHidden);
    fillPlaceholder(page, "{BLOCKED_SOURCE}", source);
    fillPlaceholder(page, "{TRANSLATED_PAGE_TITLE}", translate(titleKey));
    fillPlaceholder(page, "{TRANSLATED_TITLE}", translate(titleKey));
    fillPlaceholder(page, "{TRANSLATED_BLOCK_MESSAGE}", message);
    // The product text is itself the translation key, so the page still shows readable words when
    // translate falls back to the key.
    fillPlaceholder(page, "{PRODUCT}", translate(kProductKorvane));
}

void BlockpageConstructor::formatNQXRiskBlock(std::string& page, const std::string& blockedSource,
                                              const std::string& threat) const {
    formatKindFields(page, "BLOCK_NQX_FAILURE", blockedSource, "TRANSLATED_RISK_TITLE",
                     "TRANSLATED_RISK_MESSAGE", threat);
}

void BlockpageConstructor::formatScan(std::string& page, const std::string& threat) const {
    formatKindFields(page, "BLOCK_SCAN", escapeHTMLTags(threat), "TRANSLATED_SCAN_TITLE",
                     "TRANSLATED_SCAN_MESSAGE", threat);
}

namespace {

std::string threatOf(const ScanResults& results) {
    return results.threat == nullptr ? std::string() : std::string(results.threat);
}

} // namespace

std::string BlockpageConstructor::bodyReputation(const std::string& url,
                                                 const ScanResults& results) const {
    // A copy of the streamed template, so page_ stays unfilled and can serve another call.
    std::string page = page_.str();
    const std::string escapedUrl = escapeHTMLTags(url);
    formatCommonFields(page, escapedUrl);
    formatNQXRiskBlock(page, escapedUrl, threatOf(results));
    return page;
}

std::string BlockpageConstructor::bodyContent(const std::string& url,
                                              const ScanResults& results) const {
    std::string page = page_.str();
    formatCommonFields(page, escapeHTMLTags(url));
    formatScan(page, threatOf(results));
    return page;
}

} // namespace ZTK
