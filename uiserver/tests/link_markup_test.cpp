// The alerts' link-markup reader: which parts of an administrator's message become links, and
// that everything else reaches the label as escaped text.
#include "uiserver/link_markup.h"

#include <gtest/gtest.h>

namespace tavrel::uiserver {
namespace {

// Feeds messages to the markup reader at three levels: splitting a message into text and link
// runs, finding the bounds of one link element, and producing the escaped rich text that a label
// shows. An element that is not accepted as a link must come back unchanged as text, so nothing
// the administrator wrote is lost. The expected strings are exact, down to the quotes and line
// breaks.
struct MarkupCase {
    const char* name;
    const char* message;
    // A run pairs the shown text with an address, and an empty address marks plain text. Rejected
    // markup stays joined to the text around it in one run, as the smb row shows.
    std::vector<TextRun> runs;
};

TEST(LinkMarkup, RunsOfAMessage) {
    const MarkupCase cases[] = {
        {"empty", "", {}},
        {"plain", "Call the help desk.", {{"Call the help desk.", ""}}},
        {"text, link, text",
         "See <a href=\"https://help.example/av\">the policy</a> or call 12.",
         {{"See ", ""}, {"the policy", "https://help.example/av"}, {" or call 12.", ""}}},
        {"any case, single quotes, more attributes",
         "<A HREF='http://x.example/?a=1&amp;b=2' target=\"_blank\">Help</A>",
         {{"Help", "http://x.example/?a=1&b=2"}}},
        {"unquoted address", "<a href=http://x.example/>x</a>", {{"x", "http://x.example/"}}},
        {"no closing element",
         "Go <a href=\"https://x.example\">there",
         {{"Go <a href=\"https://x.example\">there", ""}}},
        {"javascript",
         "<a href=\"javascript:alert(1)\">run</a>",
         {{"<a href=\"javascript:alert(1)\">run</a>", ""}}},
        {"file",
         "<a href=\"file:///etc/passwd\">open</a>",
         {{"<a href=\"file:///etc/passwd\">open</a>", ""}}},
        {"smb",
         "x <a href='smb://server/share'>share</a> y",
         {{"x <a href='smb://server/share'>share</a> y", ""}}},
        {"scheme only", "<a href=\"https://\">t</a>", {{"<a href=\"https://\">t</a>", ""}}},
        {"markup inside the text",
         "<a href=\"https://x.example\"><img src=x>t</a>",
         {{"<a href=\"https://x.example\"><img src=x>t</a>", ""}}},
        {"no text",
         "<a href=\"https://x.example\"></a>",
         {{"<a href=\"https://x.example\"></a>", ""}}},
        {"two links",
         "<a href=\"https://a.example\">a</a>,<a href=\"http://b.example\">b</a>",
         {{"a", "https://a.example"}, {",", ""}, {"b", "http://b.example"}}},
    };
    for (const MarkupCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attributedStringWithHyperLink(c.message), c.runs);
    }
}

TEST(LinkMarkup, RangeOfLink) {
    const std::string text = "ab <A Href=x>y</a> <a href";
    // The element starts at offset 3 and is 15 characters long, so the range is 3 to 18 with the
    // end exclusive. It is found although "x" is no web address: this function only locates
    // elements.
    const auto range = rangeOfLink(text, 0);
    ASSERT_TRUE(range);
    EXPECT_EQ(text.substr(range->start, range->end - range->start), "<A Href=x>y</a>");
    // Searching on from 18 meets only an unclosed "<a href", which is no link. The next check
    // starts at 27 in a text of 26 characters and must also give nothing instead of throwing.
    EXPECT_FALSE(rangeOfLink(text, range->end));
    EXPECT_FALSE(rangeOfLink(text, text.size() + 1));
}

// The second argument is added after a blank line. Without a value nothing is added, but an empty
// string still brings the two line breaks.
TEST(LinkMarkup, RichTextEscapesAllButWebLinks) {
    EXPECT_EQ(alertRichText("'<b>x</b>' & co", std::nullopt),
              "<div style=\"white-space: pre-wrap\">&#39;&lt;b&gt;x&lt;/b&gt;&#39; &amp; "
              "co</div>");
    EXPECT_EQ(alertRichText("Body", std::string()),
              "<div style=\"white-space: pre-wrap\">Body\n\n</div>");
    // The stray q after the closing quote and the bare "<" in the text spoil this element, so all
    // of it is escaped, address included.
    EXPECT_EQ(alertRichText("Body", std::string("<a href=\"https://h.example/\"q\">x<</a>")),
              "<div style=\"white-space: pre-wrap\">Body\n\n&lt;a "
              "href=&quot;https://h.example/&quot;q&quot;&gt;x&lt;&lt;/a&gt;</div>");
    // The double quote is legal inside the single-quoted address, but the output puts addresses in
    // double quotes, where it would end the attribute unless written as &quot;. The "&lt;" in the
    // link text must not be escaped twice into "&amp;lt;".
    EXPECT_EQ(alertRichText("B", std::string("<a href='https://h.example/?q=\"'>t&lt;</a>")),
              "<div style=\"white-space: pre-wrap\">B\n\n<a "
              "href=\"https://h.example/?q=&quot;\">t&lt;</a></div>");
}

} // namespace
} // namespace tavrel::uiserver
