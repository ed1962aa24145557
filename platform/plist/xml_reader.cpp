// XML property lists, parsed by libxml2 (which bounds element depth and checks well-formedness
// and encoding) and interpreted here with the same depth and size budget as binary ones.
// Numbers are parsed without the C locale's help, so a process that set a locale with a decimal
// comma still reads "1.5" as one and a half.
#include "platform/plist/date_text.h"
#include "platform/plist/decode_budget.h"
#include "platform/plist/readers.h"
#include "platform/plist/xml_space.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace pl::detail {
namespace {

// Frees the context only; libxml2 leaves the document it built to the caller, which is why the
// document has a deleter of its own.
struct ParserContextDeleter {
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};
struct DocumentDeleter {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

// Entity declarations are the road to exponential expansion; property lists never need them.
void refuseEntityDeclaration(void* context, const xmlChar*, int, const xmlChar*, const xmlChar*,
                             xmlChar*) {
    // libxml2 passes the parser context as the callback's user data. Setting _private to a
    // non-null pointer is the mark that parse() looks for afterwards, to tell this stop from an
    // ordinary syntax error.
    auto* parser = static_cast<xmlParserCtxt*>(context);
    parser->_private = parser;
    xmlStopParser(parser);
}

bool isBlank(const xmlChar* content) {
    for (const xmlChar* c = content; c != nullptr && *c != 0; ++c) {
        if (!isXmlSpace(static_cast<char>(*c))) {
            return false;
        }
    }
    return true;
}

bool named(const xmlNode* node, const char* name) {
    return std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Reads an optional sign and a decimal magnitude, then applies the sign. Going through an unsigned
// magnitude lets one parse cover INT64_MIN up to UINT64_MAX.
std::optional<Value> parseInteger(std::string_view text) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // from_chars stops at the first character it can't use, so end must be the end of the text:
    // "12x" and "0x10" fail here. A number above UINT64_MAX sets error.
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    if (!negative) {
        return Value(magnitude);
    }
    // 2^63 is the magnitude of INT64_MIN, the largest a negative number can have:
    // "-9223372036854775808" passes and "-9223372036854775809" is refused.
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (magnitude > kMinMagnitude) {
        return std::nullopt;
    }
    // Negating in unsigned arithmetic and converting back is exact, INT64_MIN included.
    return Value(static_cast<std::int64_t>(~magnitude + 1));
}

std::optional<double> parseReal(std::string_view text) {
    text = trim(text);
    // from_chars accepts no leading plus, so it is removed, but only before a non-sign: without
    // that test "+-1" would read as -1.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
        text.remove_prefix(1); // "+infinity", as our writer and others write it
    }
    double real = 0.0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), real);
    // The whole text must be used. A number too large for a double, such as "1e999", sets error
    // and is refused rather than read as infinity.
    if (error != std::errc{} || text.empty() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return real;
}

// Base64 with any XML whitespace between characters; padding optional.
std::optional<Data> parseBase64(std::string_view text) {
    Data data;
    data.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    unsigned bitCount = 0;
    std::size_t symbols = 0;
    std::size_t padding = 0;
    for (char c : text) {
        if (isXmlSpace(c)) {
            continue;
        }
        if (c == '=') {
            ++padding;
            continue;
        }
        int sextet = -1;
        if (c >= 'A' && c <= 'Z') {
            sextet = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            sextet = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            sextet = c - '0' + 52;
        } else if (c == '+') {
            sextet = 62;
        } else if (c == '/') {
            sextet = 63;
        }
        if (sextet < 0 || padding > 0) {
            return std::nullopt;
        }
        ++symbols;
        // Gathers six bits per symbol and emits a byte once eight are waiting. "TWE=" gives 19, 22
        // and 4: the first two make 1238, and 1238 >> 4 is 77; the third completes 97 and leaves
        // two spare bits, which are dropped. Bits that run off the top have already been emitted.
        bits = (bits << 6) | static_cast<std::uint32_t>(sextet);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            data.push_back(static_cast<std::uint8_t>(bits >> bitCount));
        }
    }
    // A single symbol left over carries only six bits, too few for a byte. Padding that is present
    // must complete a group of four: "TWE" and "TWE=" pass, "TWE==" doesn't.
    if (symbols % 4 == 1 || padding > 2 || (padding > 0 && (symbols + padding) % 4 != 0)) {
        return std::nullopt;
    }
    return data;
}

// Turns one XML text into a Value: parse() builds the libxml2 tree, readDocument() finds the
// single value in it, and readElement() recurses through the containers. A step that fails stores
// a message in error_ and returns false, which the callers pass up. The budget and the error
// belong to one read, so a reader is meant for a single use.
class XmlReader {
  public:
    DecodeResult read(std::span<const std::uint8_t> bytes) {
        DecodeResult result;
        result.format = Format::Xml;
        Value top;
        if (parse(bytes) && readDocument(top)) {
            // top is moved over only on success, so a failed read doesn't hand out a half-built
            // value.
            result.value = std::move(top);
        } else {
            result.error = "XML property list: " + error_;
        }
        return result;
    }

  private:
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    bool parse(std::span<const std::uint8_t> bytes) {
        static std::once_flag initialised;
        std::call_once(initialised, [] { xmlInitParser(); });
        context_.reset(xmlNewParserCtxt());
        if (!context_) {
            return fail("out of memory");
        }
        // Must be set before the parse below, which calls it on meeting an entity declaration.
        context_->sax->entityDecl = refuseEntityDeclaration;
        // HUGE lifts libxml2's 10 MB text limit (large data values) and its element depth
        // limit to 2048; our own kMaxDepth and kMaxInputSize still apply.
        const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                            XML_PARSE_NOCDATA | XML_PARSE_HUGE;
        document_.reset(
            xmlCtxtReadMemory(context_.get(), reinterpret_cast<const char*>(bytes.data()),
                              static_cast<int>(bytes.size()), nullptr, nullptr, options));
        // Tested before well-formedness, so that a parse stopped by the callback gets its own
        // message instead of a general syntax error.
        if (context_->_private != nullptr) {
            return fail("entity declarations are not allowed");
        }
        if (!document_ || !context_->wellFormed) {
            const xmlError& error = context_->lastError;
            std::string message = error.message != nullptr ? error.message : "not well-formed";
            while (!message.empty() && isXmlSpace(message.back())) {
                message.pop_back();
            }
            return fail("line " + std::to_string(error.line) + ": " + message);
        }
        return true;
    }

    bool readDocument(Value& out) {
        const xmlNode* root = xmlDocGetRootElement(document_.get());
        if (root == nullptr || !named(root, "plist")) {
            return fail("root element is not <plist>");
        }
        const xmlNode* top = nullptr;
        // Goes on after the first value so that a second one, or stray text, is refused rather
        // than ignored.
        for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
            if (!skippable(child)) {
                if (child->type != XML_ELEMENT_NODE || top != nullptr) {
                    return fail("<plist> must hold exactly one value");
                }
                top = child;
            }
        }
        if (top == nullptr) {
            return fail("<plist> must hold exactly one value");
        }
        return readElement(top, 0, out);
    }

    // Comments, processing instructions and whitespace between elements.
    static bool skippable(const xmlNode* node) {
        return node->type == XML_COMMENT_NODE || node->type == XML_PI_NODE ||
               (node->type == XML_TEXT_NODE && isBlank(node->content));
    }

    bool readElement(const xmlNode* element, std::size_t depth, Value& out) {
        if (!budget_.takeObjects(1)) {
            return fail("too many objects");
        }
        if (named(element, "dict")) {
            return readDictionary(element, depth, out);
        }
        if (named(element, "array")) {
            return readArray(element, depth, out);
        }
        if (named(element, "true") || named(element, "false")) {
            std::string text;
            // A failure in textOf() ends here too; its message is replaced by the one below.
            if (!textOf(element, text) || !trim(text).empty()) {
                return fail("<true/> and <false/> hold no content");
            }
            out = Value(named(element, "true"));
            return true;
        }
        // The kinds left are scalars, so the text is gathered once here. An unknown element that
        // has child elements therefore fails in textOf(), before its name is refused at the end.
        std::string text;
        if (!textOf(element, text)) {
            return false;
        }
        if (named(element, "string")) {
            if (!budget_.takeBytes(text.size())) {
                return fail("too much string data");
            }
            // The text is kept as it stands, outer whitespace included, whereas integers and reals
            // are trimmed.
            out = Value(std::move(text));
            return true;
        }
        if (named(element, "integer")) {
            auto integer = parseInteger(text);
            return integer ? (out = std::move(*integer), true) : fail("bad <integer>");
        }
        if (named(element, "real")) {
            auto real = parseReal(text);
            return real ? (out = Value(*real), true) : fail("bad <real>");
        }
        if (named(element, "date")) {
            auto date = parseDate(text);
            return date ? (out = Value(*date), true) : fail("bad <date>");
        }
        if (named(element, "data")) {
            auto data = parseBase64(text);
            if (!data) {
                return fail("bad base64 in <data>");
            }
            if (!budget_.takeBytes(data->size())) {
                return fail("too much data");
            }
            out = Value(std::move(*data));
            return true;
        }
        return fail("unexpected element <" +
                    std::string(reinterpret_cast<const char*>(element->name)) + ">");
    }

    // The character content of a scalar element; any child element is an error.
    bool textOf(const xmlNode* element, std::string& text) {
        // A comment can split the text into several nodes, so the pieces are joined: "ab" and "cd"
        // with a comment between them read as "abcd".
        for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
            if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
                text += reinterpret_cast<const char*>(child->content);
            } else if (child->type != XML_COMMENT_NODE && child->type != XML_PI_NODE) {
                return fail("unexpected content in <" +
                            std::string(reinterpret_cast<const char*>(element->name)) + ">");
            }
        }
        return true;
    }

    // Only containers are checked. The top value has depth 0, so kMaxDepth containers may nest,
    // and the innermost may still hold scalars at depth kMaxDepth.
    bool enterContainer(std::size_t depth) {
        return depth < kMaxDepth || fail("nested too deeply");
    }

    bool readArray(const xmlNode* element, std::size_t depth, Value& out) {
        if (!enterContainer(depth)) {
            return false;
        }
        Array array;
        for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
            if (skippable(child)) {
                continue;
            }
            if (child->type != XML_ELEMENT_NODE) {
                return fail("text inside <array>");
            }
            // The element is built in place. Its reference stays valid during the call, because
            // nested reads fill their own containers and don't touch this array.
            if (!readElement(child, depth + 1, array.emplace_back())) {
                return false;
            }
        }
        out = Value(std::move(array));
        return true;
    }

    bool readDictionary(const xmlNode* element, std::size_t depth, Value& out) {
        if (!enterContainer(depth)) {
            return false;
        }
        Dictionary dictionary;
        // Holds the key element waiting for its value and is null between entries, so the children
        // must alternate between key and value.
        const xmlNode* key = nullptr;
        for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
            if (skippable(child)) {
                continue;
            }
            if (child->type != XML_ELEMENT_NODE) {
                return fail("text inside <dict>");
            }
            if (key == nullptr) {
                if (!named(child, "key")) {
                    return fail("<dict> entry without <key>");
                }
                key = child;
                continue;
            }
            std::string name;
            // The key counts as an object of its own, besides the one readElement() takes for the
            // value: an entry with a scalar value costs two.
            if (!budget_.takeObjects(1)) {
                return fail("too many objects");
            }
            if (!textOf(key, name)) {
                return false;
            }
            if (!budget_.takeBytes(name.size())) {
                return fail("too much string data");
            }
            // A repeated key finds the entry already there and readElement() overwrites it, so the
            // last value wins.
            if (!readElement(child, depth + 1, dictionary[std::move(name)])) {
                return false;
            }
            key = nullptr;
        }
        if (key != nullptr) {
            return fail("<key> without a value");
        }
        out = Value(std::move(dictionary));
        return true;
    }

    std::unique_ptr<xmlParserCtxt, ParserContextDeleter> context_;
    std::unique_ptr<xmlDoc, DocumentDeleter> document_;
    DecodeBudget budget_;
    std::string error_;
};

} // namespace

DecodeResult readXml(std::span<const std::uint8_t> bytes) {
    // A fresh reader gives each text its own budget and frees the libxml2 context and tree on
    // return; the result holds copies and doesn't point into the tree.
    return XmlReader().read(bytes);
}

} // namespace pl::detail
