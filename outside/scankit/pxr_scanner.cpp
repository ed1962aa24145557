/*
 * Loads an XML list of numbered subtypes into a map once, in the constructor, and answers name
 * lookups from that map. The file is read into memory under a size limit, parsed with document
 * type declarations refused, and checked for its root element before any entry is taken. Each
 * failure on the way is logged and leaves the map empty, so the object stays usable and finds no
 * names.
 */
#include "outside/scankit/pxr_scanner.h"

#include "outside/scankit/safe_path.h"
#include "platform/log/client.h"
#include "platform/posix/unique_fd.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <memory>
#include <mutex>

namespace scankit {

namespace {

// The list names a few hundred subtypes; anything far larger is not ours.
constexpr std::size_t kMaxListSize = 1 << 20;

// These deleters let unique_ptr release libxml2 objects through the library's own functions, on
// the early returns too.
struct DocumentFree {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
struct ContextFree {
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

void logRefusal(const std::string& path, const std::string& why) {
    tavrel::log::log(nullptr, tavrel::log::Level::Error,
                     "KVQPXRScanner: subtype list " + path + " not used: " + why);
}

// A document type declaration is the only road to entities, external or expanding; the list
// never needs one, so the parse stops at the first.
void refuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* parser = static_cast<xmlParserCtxt*>(context);
    // Setting _private to a non-null value is the signal the constructor checks after the parse;
    // the pointer itself is not used for anything else.
    parser->_private = parser;
    xmlStopParser(parser);
}

std::optional<std::string> readList(const std::string& path, std::string* why) {
    const auto parts = safe_path::splitParent(path);
    // The folder is opened first and the file is then read relative to that descriptor. If the
    // path cannot be split or the folder cannot be opened, the empty descriptor leads to no bytes.
    const tavrel::UniqueFd folder =
        parts ? safe_path::openDirectory(parts->first) : tavrel::UniqueFd();
    std::optional<std::string> bytes =
        folder ? safe_path::readRegularFileAt(folder.get(), parts->second, kMaxListSize)
               : std::nullopt;
    if (!bytes) {
        *why = errno == EINVAL ? "not a regular file" : std::strerror(errno);
    }
    return bytes;
}

std::optional<std::string> attribute(const xmlNode* element, const char* name) {
    xmlChar* value = xmlGetNoNsProp(element, reinterpret_cast<const xmlChar*>(name));
    // Null means that the attribute is absent; an attribute that is present but empty gives an
    // empty string instead.
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(value));
    // libxml2 hands over its own copy of the value, which has to be released once the text has
    // been copied.
    xmlFree(value);
    return text;
}

bool named(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::optional<std::uint32_t> number(const std::string& text) {
    std::uint32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    // The whole text must be a decimal number that fits 32 bits: "007" gives 7, while "7x", " 7",
    // "-1" and "4294967296" give none.
    if (error != std::errc() || stop != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

KVQPXRScanner::KVQPXRScanner(const std::string& path) {
    std::string why;
    const std::optional<std::string> bytes = readList(path, &why);
    if (!bytes) {
        logRefusal(path, why);
        return;
    }
    static std::once_flag initialised;
    // Runs the library's global initialisation once, even if several scanners are constructed at
    // the same time.
    std::call_once(initialised, [] { xmlInitParser(); });
    std::unique_ptr<xmlParserCtxt, ContextFree> context(xmlNewParserCtxt());
    if (!context) {
        logRefusal(path, "out of memory");
        return;
    }
    // Has to be installed before the parse starts. The handler replaces the default one, so no
    // internal subset is created for the document.
    context->sax->internalSubset = refuseDocumentType;
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlDoc, DocumentFree> document(xmlCtxtReadMemory(
        context.get(), bytes->data(), static_cast<int>(bytes->size()), nullptr, nullptr, options));
    // Tested before the general check, because a stopped parse would also fail that one and be
    // logged with the less exact reason.
    if (context->_private != nullptr) {
        logRefusal(path, "a document type declaration is not allowed");
        return;
    }
    if (!document || !context->wellFormed) {
        logRefusal(path, "not well-formed XML");
        return;
    }
    const xmlNode* root = xmlDocGetRootElement(document.get());
    if (root == nullptr || !named(root, "pxr")) {
        logRefusal(path, "the root element is not <pxr>");
        return;
    }
    for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
        // Also skips the whitespace text nodes and comments between the entries.
        if (!named(child, "subtype")) {
            continue;
        }
        const auto numberText = attribute(child, "number");
        const auto parsed = numberText ? number(*numberText) : std::nullopt;
        // An entry with a missing or unreadable number is passed over, and the rest of the list
        // still loads.
        if (!parsed) {
            continue;
        }
        const auto name = attribute(child, "name");
        if (name && !name->empty()) {
            // Entries apply in document order, so a later one for the same number replaces the
            // earlier name. A later one with a missing or empty name removes it, as if the number
            // had never been listed.
            names_[*parsed] = *name;
        } else {
            names_.erase(*parsed);
        }
    }
}

std::optional<std::string> KVQPXRScanner::getNameForSubtype(std::uint32_t subtype) const {
    const auto found = names_.find(subtype);
    if (found == names_.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace scankit
