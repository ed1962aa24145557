// The block page: its response head and page text, its report, its languages and its escaping.

#include "web/engine/blockpage/block_page.h"
#include "web/engine/blockpage/blockpage_constructor.h"
#include "web/engine/business_logic_helper.h"
#include "web/engine/exception.h"
#include "web/engine/http/http_transaction.h"
#include "web/engine/string_util.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

// What the block callback received. The texts are copies, so tests can compare them after the
// callback has returned; count tells a single report from a repeated one.
struct Reports {
    int count = 0;
    std::vector<std::string> texts; // threat, risk, result, message of the last report
    std::string url;
    std::string referer;
};

// The context is the Reports object that the fixture registers together with this function.
bool recordBlock(void* context, const ScanResults* results, const char* url, const char* referer) {
    auto* reports = static_cast<Reports*>(context);
    ++reports->count;
    // Null pointers would crash here: the record must carry empty texts instead.
    reports->texts = {results->threat, results->risk, results->result, results->message};
    reports->url = url;
    reports->referer = referer;
    return true;
}

// Answers "<key>@<languages>" for every key, or the texts of a table when one is given.
struct Translations {
    std::map<std::string, std::string> table;
    // One entry for each call, so a test can check the list handed over with each key.
    std::vector<std::string> languagesAsked;
};

std::size_t translate(void* context, char* buffer, std::size_t capacity, const char* languages,
                      const char* key) {
    auto* translations = static_cast<Translations*>(context);
    translations->languagesAsked.emplace_back(languages);
    const auto found = translations->table.find(key);
    // The fallback shows both arguments in the page itself: a key K asked for "de,fr" appears as
    // "K@de,fr".
    const std::string text =
        found == translations->table.end() ? std::string(key) + "@" + languages : found->second;
    // The return value is the length of the text. No terminating null is written, and a text
    // longer than capacity is cut.
    const std::size_t count = std::min(text.size(), capacity);
    std::memcpy(buffer, text.data(), count);
    return count;
}

// Differs from kTrojan only in its four null texts, for the check that the report gets empty
// strings instead.
const ScanResults kNoTexts{ZTK::kScanKindURL, false, nullptr, 31, nullptr, nullptr, nullptr};
// Four different texts, so a report that mixed up threat, risk, result and message would not
// match.
const ScanResults kTrojan{ZTK::kScanKindURL, false, "Trojan.Web", 31, "h", "r", "m"};

// A guarded transaction with a complete request of these header lines.
std::unique_ptr<ZTK::HTTPTransaction> transactionWith(ZTK::ScanServices& services,
                                                      const std::string& fields) {
    auto transaction = std::make_unique<ZTK::HTTPTransaction>(services);
    // The last CR LF is the blank line that ends the head. Each line in fields must therefore
    // bring its own CR LF; with empty fields the blank line follows Host directly.
    const std::string request = "GET /bad HTTP/1.1\r\nHost: 198.51.100.10\r\n" + fields + "\r\n";
    transaction->left()->input(request.data(), request.size());
    return transaction;
}

// The head includes its blank line, hence the 4. This and bodyOf need that blank line to be
// present: npos + 4 wraps round to 3 and would split the text after its third byte.
std::string headOf(const std::string& response) {
    return response.substr(0, response.find("\r\n\r\n") + 4);
}

std::string bodyOf(const std::string& response) {
    return response.substr(response.find("\r\n\r\n") + 4);
}

// The text after the first open, up to the next close: for "<li>x</li>", start is 0, from is 4 and
// the result is "x". Without a close it runs to the end of the text.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
    const std::size_t start = text.find(open);
    if (start == std::string::npos) {
        // A visible marker instead of an empty string, so a failed comparison names the tag that
        // was not found.
        return "<missing " + open + ">";
    }
    const std::size_t from = start + open.size();
    return text.substr(from, text.find(close, from) - from);
}

// Registers recordBlock before a test builds its page. Members are destroyed in reverse order, so
// the transaction in guarded goes before the helper it was built on.
class BlockPageTest : public ::testing::Test {
  protected:
    BlockPageTest() { helper.registerBlockCallback(recordBlock, &reports); }

    std::unique_ptr<ZTK::BlockPage> page(const std::string& url, const ScanResults& results,
                                         const std::string& fields = "") {
        // Kept in the fixture because the page is created from a reference to it. A second call
        // replaces the transaction, so a test that makes two pages ends the first one before
        // asking for the next.
        guarded = transactionWith(helper, fields);
        return ZTK::BlockPage::createNQXBlockPage(helper, url, *guarded, results);
    }

    ZTK::BusinessLogicHelper helper;
    Reports reports;
    std::unique_ptr<ZTK::HTTPTransaction> guarded;
};

// The expected Content-Length is computed from the body that was read, so the test fails if the
// head announces even one byte more or less than the client gets.
TEST_F(BlockPageTest, HeadNamesThePageLengthAndTheClientGetsExactlyThat) {
    auto blockPage = page("http://198.51.100.10/bad", kTrojan);
    const std::string response = ZTK::StringUtil::output(*blockPage->left());
    const std::string head = headOf(response);
    const std::string body = bodyOf(response);
    EXPECT_EQ(head, "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n"
                        "Connection: close\r\nProxy-Connection: close\r\n\r\n");
    EXPECT_FALSE(blockPage->left()->hasOutput());
    EXPECT_FALSE(blockPage->left()->needsInput());
    EXPECT_FALSE(blockPage->right()->needsInput());
    // Both sides still take what they are given, all 3 bytes of it, although neither needs input,
    // and nothing comes out on the server side as a result.
    EXPECT_EQ(blockPage->right()->input("abc", 3), 3u);
    EXPECT_EQ(blockPage->left()->input("abc", 3), 3u);
    EXPECT_FALSE(blockPage->right()->hasOutput());
}

TEST_F(BlockPageTest, ReportsOnceBeforeTheFirstByteAndNotForCapacityZeroOrAnUnreadPage) {
    { auto unread = page("http://198.51.100.10/bad", kTrojan); }
    // Creating and destroying a page does not report; the report hangs on reading its output.
    EXPECT_EQ(reports.count, 0);

    auto blockPage = page("http://198.51.100.10/bad", kTrojan, "Referer: http://a.example/\r\n");
    char byte = 0;
    // Neither of these two calls can deliver a byte, so neither may set off the report.
    EXPECT_EQ(blockPage->left()->output(&byte, 0), 0u);
    EXPECT_EQ(blockPage->left()->output(nullptr, 1), 0u);
    EXPECT_EQ(reports.count, 0);
    std::string response;
    // Reading one byte at a time shows that the report is made by the time the first byte arrives
    // and is not repeated by the later reads, nor by the one that finds the end.
    while (blockPage->left()->output(&byte, 1) == 1) {
        EXPECT_EQ(reports.count, 1);
        response.push_back(byte);
    }
    EXPECT_EQ(reports.count, 1);
    EXPECT_EQ(headOf(response).find("HTTP/1.1 403"), 0u);
    EXPECT_EQ(reports.url, "http://198.51.100.10/bad");
    EXPECT_EQ(reports.referer, "http://a.example/");
    EXPECT_EQ(reports.texts, (std::vector<std::string>{"Trojan.Web", "h", "r", "m"}));
}

TEST_F(BlockPageTest, NullTextsReachTheReportAsEmptyTexts) {
    auto blockPage = page("http://198.51.100.10/bad", kNoTexts);
    // The text is dropped on purpose: draining the page is what triggers the report.
    ZTK::StringUtil::output(*blockPage->left());
    ASSERT_EQ(reports.count, 1);
    EXPECT_EQ(reports.texts, (std::vector<std::string>{"", "", "", ""}));
}

TEST_F(BlockPageTest, OnlyTheHeadIsSubstitutedAndTheFooterPassRunsAfterTheUrl) {
    auto blockPage = page("http://198.51.100.10/{CONTENT-LENGTH}/{PRODUCT}", kTrojan);
    const std::string body = bodyOf(ZTK::StringUtil::output(*blockPage->left()));
    // The URL brings two placeholders into the page. {CONTENT-LENGTH} survives because that
    // substitution covers the head alone, while {PRODUCT} is replaced because its pass runs once
    // the URL is already in the text.
    EXPECT_NE(body.find("http://198.51.100.10/{CONTENT-LENGTH}/web protection"), std::string::npos);
}

TEST_F(BlockPageTest, UrlCharactersAreEscapedInTitleAndLocation) {
    // Holds the five characters with a special meaning in HTML, with letters between them so that
    // each replacement can be told apart.
    const std::string url = "http://198.51.100.10/a<b>c&d\"e'f";
    const std::string escaped = "http://198.51.100.10/a&lt;b&gt;c&amp;d&quot;e&apos;f";
    auto blockPage = page(url, kTrojan);
    const std::string body = bodyOf(ZTK::StringUtil::output(*blockPage->left()));
    EXPECT_EQ(between(body, "<title>", "</title>"), "TRANSLATED_RISK_TITLE: " + escaped);
    EXPECT_EQ(between(body, "<li class=\"url\">", "</li>"), "TRANSLATED_LOCATION: " + escaped);
    // Searches the whole body, so a raw copy of the URL outside the title and the location would
    // be noticed too.
    EXPECT_EQ(body.find("a<b>"), std::string::npos);
}

// No translate callback is registered here, so each text falls back to the name of its key.
TEST_F(BlockPageTest, WithoutTranslationsThePageShowsKeyNamesAndKeepsTheFormPlaceholders) {
    auto blockPage = page("http://198.51.100.10/bad", kTrojan);
    const std::string body = bodyOf(ZTK::StringUtil::output(*blockPage->left()));
    EXPECT_EQ(between(body, "<div id=\"msg_title\" class=\"title\">", "</div>"),
              "TRANSLATED_RISK_TITLE");
    EXPECT_EQ(between(body, "<div id=\"msg_long_reason\"><li>", "</li>"),
              "TRANSLATED_RISK_MESSAGE");
    EXPECT_EQ(between(body, "<div class=\"footer\">", "</div>"), "tavrel <b>web protection</b>");
    EXPECT_EQ(between(body, "<div id=\"pageType\" style=\"display:none;\">", "</div>"),
              "BLOCK_NQX_FAILURE");
    EXPECT_NE(body.find("style=\"display:none;\">\n        <li>TRANSLATED_PRE_SUBMIT"),
              std::string::npos);
    std::vector<std::string> left;
    // Matches braces around letters, underscores and hyphens; braces with a blank, colon or digit
    // inside do not count as placeholders.
    static const std::regex placeholder("\\{[A-Za-z_-]+\\}");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), placeholder);
         it != std::sregex_iterator(); ++it) {
        left.push_back(it->str());
    }
    // The matches are gathered in page order, so the test fixes which placeholders remain and also
    // their sequence. A new placeholder that nothing fills in would show up here.
    EXPECT_EQ(left, (std::vector<std::string>{"{FORM_URL}", "{FEEDBACK_POLICY_NAME}",
                                              "{FEEDBACK_TAG_ID}", "{kTranslatedNoChange}"}));
}

TEST_F(BlockPageTest, TextsComeInTheRequestsLanguagesWithTheThreatLink) {
    Translations translations;
    // The table has this one key. Other keys take the fallback with "@" and the languages, which
    // lets one page show both paths.
    translations.table["TRANSLATED_RISK_MESSAGE"] = "Gefahr: {THREAT_AND_LINK}";
    helper.registerTranslateCallback(translate, &translations);
    auto blockPage =
        page("http://198.51.100.10/bad", kTrojan, "Accept-Language: de-AT, fr;q=0.5\r\n");
    const std::string body = bodyOf(ZTK::StringUtil::output(*blockPage->left()));
    // The text ends at the first colon, which cuts off the URL behind the title. The quality value
    // and the blank of the header field are gone from the list.
    EXPECT_EQ(between(body, "<title>", ":"), "TRANSLATED_RISK_TITLE@de-AT,fr");
    // The two blanks after "Gefahr:" are one from the translated text and one that the inserted
    // link begins with. The placeholder came from the translation, so it is filled in after
    // translating.
    EXPECT_EQ(between(body, "<div id=\"msg_long_reason\"><li>", "</li>"),
              "Gefahr:  <span class=\"url\"><a href=\"http://threats.tavrel.com/t/en/Trojan.Web\" "
              "target=\"_blank\">Trojan.Web</a></span> ");
    // An empty list would pass this loop, but the title above already proves that the callback was
    // asked.
    for (const std::string& asked : translations.languagesAsked) {
        EXPECT_EQ(asked, "de-AT,fr");
    }
}

TEST_F(BlockPageTest, ContentPageNamesTheThreatAndAnEmptyThreatGetsTheStandInName) {
    Translations translations;
    translations.table["TRANSLATED_SCAN_MESSAGE"] = "{THREAT_AND_LINK}";
    helper.registerTranslateCallback(translate, &translations);
    // Set here rather than through page(), which creates the other kind of block page.
    guarded = transactionWith(helper, "");
    const ScanResults content{ZTK::kScanKindContent, false, "", 0, nullptr, nullptr, nullptr};
    auto blockPage = ZTK::BlockPage::createContentBlockPage(helper, *guarded, content);
    const std::string body = bodyOf(ZTK::StringUtil::output(*blockPage->left()));
    EXPECT_NE(body.find("BLOCK_SCAN"), std::string::npos);
    // The URL is not an argument of this page: it is put together from the request's Host field
    // and path.
    EXPECT_NE(body.find("http://198.51.100.10/bad"), std::string::npos);
    // The threat is an empty string, yet the link must still carry a name.
    EXPECT_NE(body.find("href=\"http://threats.tavrel.com/t/en/Vx/PageForge-K\""),
              std::string::npos);
    EXPECT_EQ(reports.count, 1);
    EXPECT_EQ(reports.url, "http://198.51.100.10/bad");
}

TEST_F(BlockPageTest, TheBlockPageHasNoURIRequestOrResponse) {
    auto blockPage = page("u", kTrojan);
    // The const reference selects the const overload of httpParts, so both overloads are checked.
    const ZTK::BlockPage& constPage = *blockPage;
    EXPECT_EQ(blockPage->httpParts(), nullptr);
    EXPECT_EQ(constPage.httpParts(), nullptr);
}

TEST(SubstituteTest, ReplacesLeftToRightWithoutSearchingTheValueAgain) {
    using ZTK::BlockpageConstructor;
    // The value contains the key twice. Searching the inserted text again would find new matches
    // without end; going on behind it turns three keys into six.
    EXPECT_EQ(BlockpageConstructor::substitute("{A}{A}x{A}", "{A}", "{A}{A}"),
              "{A}{A}{A}{A}x{A}{A}");
    EXPECT_EQ(BlockpageConstructor::substitute("", "{A}", "v"), "");
    // An empty key leaves the text as it is; a search for it would match at each position.
    EXPECT_EQ(BlockpageConstructor::substitute("abc", "", "v"), "abc");
    // The two bytes of the UTF-8 letter pass through untouched.
    EXPECT_EQ(BlockpageConstructor::escapeHTMLTags("\xc3\xa9<&>"), "\xc3\xa9&lt;&amp;&gt;");
}

TEST(PreferredLanguagesTest, OrdersTagsAsTheFieldAsks) {
    struct Case {
        std::string field;
        std::string list;
    };
    // A thousand tags without a q value must all stay, in their order, although they rank the
    // same.
    std::string thousand;
    std::string thousandList;
    for (int i = 0; i < 1000; ++i) {
        const std::string tag = "t" + std::to_string(i);
        thousand += (i == 0 ? "" : ",") + tag;
        thousandList += (i == 0 ? "" : ",") + tag;
    }
    // A tag without q ranks before an explicit q=1. Of two tags with the same explicit q the later
    // one remains, so "de;q=0.5, fr;q=0.5" gives "fr". A repeated tag is listed once, but "de" and
    // "DE" are different tags. An empty tag between commas stays and a trailing comma adds
    // nothing. A q of nan, abc or inf ranks behind 0.1, while a blank before 0.9 does no harm.
    const std::vector<Case> cases = {
        {"da, en-gb;q=0.8, en;q=0.7, *;q=0.1", "da,en-gb,en,*"},
        {"fr;q=1, de", "de,fr"},
        {"de;q=0.5, fr;q=0.5", "fr"},
        {"de, de;q=0.5", "de"},
        {"de;q=0.5, de", "de"},
        {"de, DE", "de,DE"},
        {"", ""},
        {"de,,fr", "de,,fr"},
        {"de,,fr,", "de,,fr"},
        {" de-AT , fr;q=0.5", "de-AT,fr"},
        {"../../tmp", "../../tmp"},
        {"de;q=nan, fr;q=0.1", "fr,de"},
        {"x;q=abc, fr;q=0.1", "fr,x"},
        {"x;q=inf, fr;q=0.1", "fr,x"},
        {"x;q= 0.9, fr;q=0.1", "x,fr"},
        {thousand, thousandList},
    };
    for (const Case& c : cases) {
        // Cut to 80 bytes because the field with a thousand tags would flood the failure message.
        SCOPED_TRACE(c.field.substr(0, 80));
        EXPECT_EQ(ZTK::getPreferredLanguages(c.field), c.list);
    }
}

// A head may carry a field of 250 KB: as many distinct tags must cost about what reading them
// costs, since the page is built on the daemon's one thread.
TEST(PreferredLanguagesTest, FiftyThousandDistinctTagsKeepTheirOrder) {
    std::string field;
    std::string expected;
    for (int i = 0; field.size() < 250000; ++i) {
        // Odd numbers get a leading blank, which the expected list leaves out.
        const std::string tag = (i % 2 == 0 ? "" : " ") + std::to_string(i);
        field += (i == 0 ? "" : ",") + tag;
        expected += (i == 0 ? "" : ",") + std::to_string(i);
    }
    // The 1 is already listed and must not appear again. The x comes first with q=0.5 and then
    // without q; the better rank wins, so it stands once, behind the numbers.
    field += ",1,x;q=0.5,x";
    EXPECT_EQ(ZTK::getPreferredLanguages(field), expected + ",x");
}

TEST(PreferredLanguagesTest, RequestDataIsEmptyWhereTheTransactionHasNone) {
    ZTK::BusinessLogicHelper helper;
    ZTK::HTTPTransaction incomplete(helper);
    // The request line breaks off in the middle, so there are no header fields to read yet, and
    // both getters must answer with an empty string.
    incomplete.left()->input("GET / HT", 8);
    EXPECT_EQ(ZTK::BlockpageConstructor::getLanguage(incomplete), "");
    EXPECT_EQ(ZTK::BlockpageConstructor::getReferer(incomplete), "");
    auto complete = transactionWith(helper, "Accept-Language: fr-CA,de\r\n");
    EXPECT_EQ(ZTK::BlockpageConstructor::getLanguage(*complete), "fr-CA,de");
    EXPECT_EQ(ZTK::BlockpageConstructor::getUrl(*complete), "http://198.51.100.10/bad");
    // A complete request without the field gives the same empty answer as an incomplete one.
    auto without = transactionWith(helper, "");
    EXPECT_EQ(ZTK::BlockpageConstructor::getLanguage(*without), "");
}

} // namespace
