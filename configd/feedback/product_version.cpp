/*
 * Streams an XML property list through libxml2's push parser and keeps the one text that follows a
 * marker text. productVersionFromPlist() feeds it chunks of 16 KiB; the SAX callbacks gather the
 * pieces of a node in ParseState and hand the whole to parserFoundCharacters(), which first arms
 * on the marker and then takes the next text. That answer stops the parser. The free functions
 * hold no parser state and turn dotted text such as "9.0.6" into "090006".
 */
#include "configd/feedback/product_version.h"

#include "platform/posix/unique_fd.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavrel {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";
constexpr std::string_view kShortVersionKey = "ProductVersion";
constexpr std::size_t kChunkSize = 16 * 1024;

// What the SAX callbacks share: the handler, and the text of the node being read. Text comes in
// pieces (around entity references, at buffer boundaries), so it is handed on whole when the
// node ends, that is when the next element starts or the current one ends.
struct ParseState {
    KVQProductVersionParser* parser = nullptr;
    xmlParserCtxtPtr context = nullptr;
    std::string text;
};

ParseState& stateOf(void* userData) {
    return *static_cast<ParseState*>(userData);
}

// Runs at each element boundary and empties the buffer, so that a text is delivered once. For a
// key element followed by a string element, the end of the key delivers "ProductVersion", the
// start of the string finds only white space or nothing, and its end delivers the version and
// stops the parser.
void handOverText(ParseState& state) {
    if (state.text.empty()) {
        return;
    }
    const std::string text = std::move(state.text);
    state.text.clear();
    state.parser->parserFoundCharacters(text);
    if (state.parser->isFinished()) {
        xmlStopParser(state.context);
    }
}

void onStartElement(void* userData, const xmlChar*, const xmlChar*, const xmlChar*, int,
                    const xmlChar**, int, int, const xmlChar**) {
    handOverText(stateOf(userData));
}

void onEndElement(void* userData, const xmlChar*, const xmlChar*, const xmlChar*) {
    handOverText(stateOf(userData));
}

void onEndDocument(void* userData) {
    handOverText(stateOf(userData));
}

void onCharacters(void* userData, const xmlChar* characters, int length) {
    if (length > 0) {
        stateOf(userData).text.append(reinterpret_cast<const char*>(characters),
                                      static_cast<std::size_t>(length));
    }
}

// A malformed description simply has no version; its errors are nobody's business.
void onError(void*, xmlErrorPtr) {}

// Only text and element boundaries are handled. Without entity, document-type or external
// subset handlers, nothing declared in the file is stored or expanded, and nothing is loaded.
xmlSAXHandler textHandler() {
    xmlSAXHandler handler{};
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = onStartElement;
    handler.endElementNs = onEndElement;
    handler.endDocument = onEndDocument;
    handler.characters = onCharacters;
    handler.ignorableWhitespace = onCharacters;
    handler.cdataBlock = onCharacters;
    handler.serror = onError;
    return handler;
}

// The parser makes a document of its own to hold what the file declares in its document type.
struct ContextDeleter {
    void operator()(xmlParserCtxtPtr context) const {
        if (context->myDoc != nullptr) {
            xmlFreeDoc(context->myDoc);
            context->myDoc = nullptr;
        }
        xmlFreeParserCtxt(context);
    }
};

UniqueFd openRegularFile(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. The type is checked on the open
    // descriptor, so the file checked is the file read.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return UniqueFd();
    }
    return file;
}

// Empty parts are kept and there is at least one part: "9.0.6" and "9..6" both give three, and an
// empty text gives one empty part. The views point into the caller's text, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

} // namespace

std::optional<std::string>
KVQProductVersionParser::productVersionFromPlist(const std::string& path) {
    isShortVersionExist_ = false;
    productVersion_.reset();
    UniqueFd file = openRegularFile(path);
    if (!file) {
        return std::nullopt;
    }
    xmlInitParser();
    xmlSAXHandler handler = textHandler();
    // The context holds a pointer to this state, so the state is declared first and destroyed
    // last.
    ParseState state;
    state.parser = this;
    std::unique_ptr<xmlParserCtxt, ContextDeleter> context(
        xmlCreatePushParserCtxt(&handler, &state, nullptr, 0, path.c_str()));
    if (!context) {
        return std::nullopt;
    }
    state.context = context.get();
    xmlCtxtUseOptions(context.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);

    std::array<char, kChunkSize> chunk{};
    for (;;) {
        const ssize_t count = ::read(file.get(), chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            break;
        }
        // A read of 0 bytes is the end of the file. The parser still gets that empty chunk, with
        // the terminate flag set, so that it can finish the document.
        const bool last = count == 0;
        const int failed =
            xmlParseChunk(context.get(), chunk.data(), static_cast<int>(count), last);
        if (last || failed != 0 || isFinished() || context->disableSAX != 0) {
            break;
        }
    }
    return productVersion_;
}

void KVQProductVersionParser::parserFoundCharacters(std::string_view text) {
    // White space between two elements arrives as a text of its own. It trims to nothing and
    // returns here, so it does not use up the armed flag between the key and its value.
    const std::string trimmed = trimmedWhiteSpace(text);
    if (trimmed.empty() || isFinished()) {
        return;
    }
    if (isShortVersionExist_) {
        productVersion_ = trimmed;
        isShortVersionExist_ = false;
        return;
    }
    if (trimmed == kShortVersionKey) {
        isShortVersionExist_ = true;
    }
}

std::string productVersionDigits(const std::optional<std::string>& version) {
    if (!version) {
        return "000000";
    }
    const std::vector<std::string_view> parts = split(*version, '.');
    if (parts.size() != 3) {
        return "000000";
    }
    std::string digits;
    for (std::string_view part : parts) {
        // Sixteen bytes hold the longest part possible, the eleven characters of "-2147483648",
        // and the terminator.
        std::array<char, 16> formatted{};
        std::snprintf(formatted.data(), formatted.size(), "%02d", intValueOfText(part));
        digits += formatted.data();
    }
    return digits;
}

int intValueOfText(std::string_view text) {
    std::size_t index = text.find_first_not_of(kWhiteSpace);
    if (index == std::string_view::npos) {
        return 0;
    }
    bool negative = false;
    if (text[index] == '+' || text[index] == '-') {
        negative = text[index] == '-';
        ++index;
    }
    long long value = 0;
    for (; index < text.size() && text[index] >= '0' && text[index] <= '9'; ++index) {
        value = value * 10 + (text[index] - '0');
        // Capping after each digit keeps the value from overflowing however many digits follow.
        // The cap is one above INT_MAX so that the negative limit survives: "-2147483648" comes
        // out exact, while "2147483648" is cut to 2147483647 at the end.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (negative) {
        return static_cast<int>(-value);
    }
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

std::string trimmedWhiteSpace(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(kWhiteSpace);
    return std::string(text.substr(first, last - first + 1));
}

} // namespace tavrel
