/*
 * Turns the update configuration file into the dictionary of credentials that a managed product
 * falls back to. managedUpdateCredentials resolves the path, KbqDecryptFileToString reads the file
 * and restores its clear text, and ExtractDzrCredentialsFromDzrXmlConfig walks the XML with a
 * table of XPath queries. Each attribute value is obscured again before it enters the result, so
 * the dictionary holds no clear text. A failure on the way ends in nullopt, which
 * managedUpdateCredentials turns into an empty dictionary.
 */
#include "configd/keychain/managed_credentials.h"

#include "configd/core/settings_keys.h"
#include "foundation/crypto/kbqcoder.h"
#include "foundation/logger/logger.h"
#include "platform/paths/paths.h"
#include "platform/plist/utf8.h"
#include "platform/trustedfile/trusted_file.h"

#include <array>
#include <climits>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <memory>

namespace tavrel {
namespace {

// A remote-management agent writes a few kilobytes here.
constexpr std::size_t kMaxConfigurationFileSize = 4 * 1024 * 1024;

constexpr const char* kNamespacePrefix = "csc";
constexpr const char* kNamespaceHref = "com.tavrel\\vtrn\\csc";

// Frees the whole tree, so a node pointer taken from the document must not outlive its owner.
struct DocumentDeleter {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
struct XPathContextDeleter {
    void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
};
// Frees the result and its node set but not the nodes, which belong to the document. That is why
// firstMatch may return a node after its result is gone.
struct XPathObjectDeleter {
    void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};

const xmlChar* xml(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}

// The first element that `query` finds below `node`; nullptr when there is none.
xmlNode* firstMatch(xmlXPathContext* context, xmlNode* node, const char* query) {
    // Queries start with "./", so they are evaluated from this node. The context keeps it
    // afterwards, which is why it is set again on each call.
    context->node = node;
    std::unique_ptr<xmlXPathObject, XPathObjectDeleter> result(
        xmlXPathEvalExpression(xml(query), context));
    if (!result || result->nodesetval == nullptr) {
        return nullptr;
    }
    for (int index = 0; index < result->nodesetval->nodeNr; ++index) {
        xmlNode* found = result->nodesetval->nodeTab[index];
        // A node set can also hold attributes or text; callers read attributes from the match, so
        // it has to be an element.
        if (found != nullptr && found->type == XML_ELEMENT_NODE) {
            return found;
        }
    }
    return nullptr;
}

std::string obscuredAttribute(xmlNode* element, const char* name) {
    std::string value;
    // xmlGetProp hands back a copy that the caller must release with xmlFree, or null when the
    // attribute is absent. Absent and empty attributes therefore give the same result.
    if (xmlChar* attribute = xmlGetProp(element, xml(name))) {
        value = reinterpret_cast<const char*>(attribute);
        xmlFree(attribute);
    }
    return encryptString(value);
}

// Expects both strings already obscured; it only wraps them.
pl::Value credentials(std::string userName, std::string password) {
    return pl::Value(pl::Dictionary{
        {std::string(kCredentialsUserName), pl::Value(std::move(userName))},
        {std::string(kCredentialsPassword), pl::Value(std::move(password))},
    });
}

enum class ElementKind { Server, Proxy };

// One row of the extraction table: where to look, the key to store under, and which attribute pair
// to read. For example "./secondary_location/proxy" reads ProxyUserName and ProxyUserPassword and
// stores them under kSecondaryProxyCredentials.writeKey.
struct LocationQuery {
    const char* query;
    std::string_view writeKey;
    ElementKind kind;
};

constexpr std::array<LocationQuery, 4> kLocationQueries = {{
    {"./primary_location/server", kPrimaryServerCredentials.writeKey, ElementKind::Server},
    {"./primary_location/proxy", kPrimaryProxyCredentials.writeKey, ElementKind::Proxy},
    {"./secondary_location/server", kSecondaryServerCredentials.writeKey, ElementKind::Server},
    {"./secondary_location/proxy", kSecondaryProxyCredentials.writeKey, ElementKind::Proxy},
}};

} // namespace

std::string GetUserName(xmlNode* element) {
    return obscuredAttribute(element, "UserName");
}

std::string GetPassword(xmlNode* element) {
    return obscuredAttribute(element, "UserPassword");
}

std::string GetProxyUserName(xmlNode* element) {
    return obscuredAttribute(element, "ProxyUserName");
}

std::string GetProxyPassword(xmlNode* element) {
    return obscuredAttribute(element, "ProxyUserPassword");
}

std::optional<std::string> KbqDecryptFileToString(std::optional<std::string> path) {
    if (!path) {
        return std::nullopt;
    }
    TrustedFileRead read = readTrustedFile(*path, kMaxConfigurationFileSize);
    if (!read) {
        // A missing file is the normal case on an unmanaged machine and stays silent; other
        // refusals are logged.
        if (read.outcome != TrustedFileRead::Outcome::Missing) {
            tavrellogger_log(log::Level::Warning,
                             "Ignoring " + *path + ": " + describeRefusal(read));
        }
        return std::nullopt;
    }
    const std::string text(read.bytes.begin(), read.bytes.end());
    if (!pl::isValidUtf8(text)) {
        return std::nullopt;
    }
    return decryptString(text);
}

std::optional<pl::Dictionary> ExtractDzrCredentialsFromDzrXmlConfig(std::string_view xmlText) {
    // xmlReadMemory takes its length as an int, so a larger size would not survive the cast below.
    // The empty check also catches the "" that stands for a badly obscured file.
    if (xmlText.empty() || xmlText.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    xmlInitParser();
    // Recover mode tidies what it can; no network, and with neither XML_PARSE_NOENT nor any
    // DTD option no external entity is ever loaded or substituted.
    constexpr int kOptions =
        XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlDoc, DocumentDeleter> document(xmlReadMemory(
        xmlText.data(), static_cast<int>(xmlText.size()), nullptr, nullptr, kOptions));
    if (!document) {
        return std::nullopt;
    }
    // Recover mode can yield a document without a root element.
    xmlNode* root = xmlDocGetRootElement(document.get());
    if (root == nullptr) {
        return std::nullopt;
    }
    xmlNewNs(root, xml(kNamespaceHref), xml(kNamespacePrefix));
    // Declared after the document so that it is destroyed first, while the tree it points into
    // still exists.
    std::unique_ptr<xmlXPathContext, XPathContextDeleter> context(
        xmlXPathNewContext(document.get()));
    if (!context ||
        xmlXPathRegisterNs(context.get(), xml(kNamespacePrefix), xml(kNamespaceHref)) != 0) {
        return std::nullopt;
    }
    // Looks only at direct children of the root, and takes the first match when several carry this
    // platform.
    xmlNode* configuration = firstMatch(context.get(), root, "./AUConfig[@platform='MacOSX']");
    if (configuration == nullptr) {
        return std::nullopt;
    }
    pl::Dictionary result;
    for (const LocationQuery& location : kLocationQueries) {
        xmlNode* element = firstMatch(context.get(), configuration, location.query);
        // An absent location is skipped, so a configuration without locations gives an empty
        // dictionary, not nullopt.
        if (element == nullptr) {
            continue;
        }
        // An element that lacks the attributes still gets an entry, holding obscured empty
        // strings.
        result.emplace(std::string(location.writeKey),
                       location.kind == ElementKind::Server
                           ? credentials(GetUserName(element), GetPassword(element))
                           : credentials(GetProxyUserName(element), GetProxyPassword(element)));
    }
    return result;
}

pl::Dictionary managedUpdateCredentials() {
    std::optional<std::string> text =
        KbqDecryptFileToString(paths::resolve(paths::kManagedUpdateConfigurationXml));
    if (!text) {
        return {};
    }
    return ExtractDzrCredentialsFromDzrXmlConfig(*text).value_or(pl::Dictionary{});
}

} // namespace tavrel
