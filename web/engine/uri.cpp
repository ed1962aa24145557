/*
 * Parses a URL text once into positions, from which the component accessors cut their answers. The
 * constructors that are given content store it and run Offsets::set on it; the accessors then only
 * read, so they depend on text and offsets matching. setScheme edits the stored text in place and
 * shifts the positions instead of parsing again. hostIn runs the same parse over a caller's text
 * with offsets of its own.
 */
#include "web/engine/uri.h"

#include <cstdlib>
#include <string_view>
#include <utility>

namespace ZTK {

namespace {

// A position that does not exist: all ones.
constexpr std::uint64_t kNone = ~std::uint64_t{0};

} // namespace

struct URI::Impl {
    struct Offsets {
        std::uint64_t start = 0; // first character of the authority; never kNone
        // The positions that exist rise in the order of these fields, and query and fragment exist
        // only together with path. The accessors rely on both when they choose where a component
        // ends.
        std::uint64_t userColon = kNone;
        std::uint64_t at = kNone;
        std::uint64_t portColon = kNone;
        std::uint64_t path = kNone;
        std::uint64_t query = kNone;
        std::uint64_t fragment = kNone;

        void set(std::string_view text);
    };

    Impl() = default;
    Impl(const Impl&) = default;
    Impl& operator=(const Impl&) = default;
    virtual ~Impl() = default;

    std::string text;
    Offsets offsets;
};

namespace {

// Searched as a substring, so a tail of a listed scheme ("ttp:") counts as known too.
constexpr std::string_view kKnownSchemes =
    "aaa:aaas:acap:afs:cap:cid:crid:data:dav:dict:dns:dtn:dvb:fax:file:ftp:geo:go:gopher:h323:"
    "http:https:iax:icap:icon:im:imap:info:ipp:iris:iris.beep:iris.lwz:iris.xpc:iris.xpcs:jms:"
    "ldap:mailserver:mailto:mid:modem:msrp:msrps:mtqp:mupdate:news:nfs:nntp:oid:opaquelocktoken:"
    "pack:pop:pres:prospero:rsync:rtsp:service:shttp:sieve:sip:sips:sms:snews:snmp:soap.beep:"
    "soap.beeps:tag:tel:telnet:tftp:thismessage:tip:tn3270:tv:urn:vemmi:videotex:wais:ws:wss:"
    "xmlrpc.beep:xmlrpc.beeps:xmpp:z39.50r:z39.50s:";

std::uint64_t found(std::string::size_type position) {
    // npos is as wide as size_type; where that is under 64 bits, widening it would not give all
    // ones, so it is translated here.
    return position == std::string::npos ? kNone : position;
}

// find_first_of for a set of two or three characters, in one pass over the text: the library's
// looks each character of the text up in the set with a call of its own.
template <std::size_t N>
std::string::size_type findFirstOf(std::string_view text, const char (&set)[N],
                                   std::string::size_type from) {
    static_assert(N == 3 || N == 4, "a set of two or three characters");
    for (std::string::size_type at = from; at < text.size(); ++at) {
        const char c = text[at];
        // N counts the closing null: ":/" has N 3 and ":@/" has N 4. For both, set[N - 2] is the
        // last real character, so the index stays inside the array.
        if (c == set[0] || c == set[1] || (N == 4 && c == set[N - 2])) {
            return at;
        }
    }
    return std::string::npos;
}

// The first of the positions that exist, else the end of the text.
std::uint64_t firstOf(std::string_view text, std::uint64_t a, std::uint64_t b = kNone,
                      std::uint64_t c = kNone) {
    // The arguments are taken in the order given, not compared, so callers must pass them in text
    // order.
    if (a != kNone) {
        return a;
    }
    if (b != kNone) {
        return b;
    }
    return c != kNone ? c : text.size();
}

std::string between(const std::string& text, std::uint64_t from, std::uint64_t to) {
    return text.substr(from, to - from);
}

// The host's place in a text whose offsets are `o`.
template <class Offsets> std::string_view hostPlace(std::string_view text, const Offsets& o) {
    const std::uint64_t from = o.at != kNone ? o.at + 1 : o.start;
    return text.substr(from, firstOf(text, o.portColon, o.path) - from);
}

} // namespace

void URI::Impl::Offsets::set(std::string_view t) {
    *this = Offsets{};
    const std::string::size_type k = t.find(':');
    if (k != std::string::npos) {
        // The colon is part of what is searched for, so "htt:" is not found although "htt" begins
        // a listed scheme.
        if (kKnownSchemes.find(t.substr(0, k + 1)) != std::string_view::npos) {
            start = k + 1;
            for (int slash = 0; slash < 2 && start < t.size() && t[start] == '/'; ++slash) {
                ++start;
            }
        } else if (t.size() > k + 3 && t[k + 1] == '/' && t[k + 2] == '/') {
            start = k + 3;
        }
    }

    std::uint64_t next = found(findFirstOf(t, ":@/", start));
    if (next == kNone) {
        return;
    }
    if (t[next] == ':') {
        portColon = next;
        next = found(findFirstOf(t, ":@/", next + 1));
        if (next == kNone) {
            return;
        }
    }
    if (t[next] == '@') {
        userColon = portColon;
        portColon = kNone;
        at = next;
        next = found(findFirstOf(t, ":/", next + 1));
        if (next == kNone) {
            return;
        }
    }
    if (t[next] == ':') {
        portColon = next;
        next = found(t.find('/', next + 1));
        if (next == kNone) {
            return;
        }
    }
    path = next;

    // When '#' comes first, query stays kNone and a later '?' belongs to the fragment.
    next = found(findFirstOf(t, "?#", path));
    if (next == kNone) {
        return;
    }
    if (t[next] == '?') {
        query = next;
        next = found(t.find('#', next + 1));
    }
    fragment = next;
}

Address::Address() = default;

Address::Address(const std::string& dottedQuad) : dottedQuad_(dottedQuad) {}

Address::~Address() = default;

std::string Address::getDottedQuad() const {
    return dottedQuad_;
}

// Each constructor makes an Impl, and URI declares copies but no moves, so moving from a URI
// copies it and impl_ is never null.
URI::URI() : impl_(std::make_unique<Impl>()) {}

URI::URI(std::string text) : URI() {
    impl_->text = std::move(text);
    impl_->offsets.set(impl_->text);
}

URI::URI(const Address& address) : URI(address.getDottedQuad()) {}

URI::URI(const Address& address, const std::string& path) : URI() {
    impl_->text = address.getDottedQuad();
    // An empty path adds no slash, which leaves the same text as URI(address).
    if (!path.empty() && path.front() != '/') {
        impl_->text += '/';
    }
    impl_->text += path;
    impl_->offsets.set(impl_->text);
}

URI::URI(const URI& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}

URI& URI::operator=(const URI& other) {
    *impl_ = *other.impl_;
    return *this;
}

URI::~URI() = default;

std::string URI::scheme() const {
    return impl_->text.substr(0, impl_->offsets.start);
}

std::string URI::authority() const {
    const Impl::Offsets& o = impl_->offsets;
    return between(impl_->text, o.start, firstOf(impl_->text, o.path));
}

std::string URI::userInfo() const {
    const Impl::Offsets& o = impl_->offsets;
    return o.at == kNone ? std::string() : between(impl_->text, o.start, o.at);
}

std::string URI::userName() const {
    const Impl::Offsets& o = impl_->offsets;
    if (o.at == kNone) {
        return {};
    }
    // Without a colon before the '@', all of the user info is the name.
    return between(impl_->text, o.start, o.userColon != kNone ? o.userColon : o.at);
}

std::string URI::password() const {
    const Impl::Offsets& o = impl_->offsets;
    if (o.at == kNone || o.userColon == kNone) {
        return {};
    }
    return between(impl_->text, o.userColon + 1, o.at);
}

std::string URI::host() const {
    return std::string(hostPlace(impl_->text, impl_->offsets));
}

// The result points into the caller's characters and is valid only as long as they are.
std::string_view URI::hostIn(std::string_view text) {
    Impl::Offsets offsets;
    offsets.set(text);
    return hostPlace(text, offsets);
}

std::uint16_t URI::port(std::uint16_t defaultPort) const {
    const Impl::Offsets& o = impl_->offsets;
    if (o.portColon == kNone) {
        return defaultPort;
    }
    const std::string digits = between(impl_->text, o.portColon + 1, firstOf(impl_->text, o.path));
    // A colon with no digits after it gives 0, not defaultPort; "70000" gives 4464, which is 70000
    // - 65536.
    return static_cast<std::uint16_t>(std::atoi(digits.c_str()));
}

std::string URI::path() const {
    const Impl::Offsets& o = impl_->offsets;
    if (o.path == kNone) {
        return {};
    }
    return between(impl_->text, o.path + 1, firstOf(impl_->text, o.query, o.fragment));
}

std::string URI::query() const {
    const Impl::Offsets& o = impl_->offsets;
    if (o.query == kNone) {
        return {};
    }
    return between(impl_->text, o.query + 1, firstOf(impl_->text, o.fragment));
}

std::string URI::fragment() const {
    const Impl::Offsets& o = impl_->offsets;
    return o.fragment == kNone ? std::string() : impl_->text.substr(o.fragment + 1);
}

std::string URI::fullUri() const {
    return impl_->text;
}

std::string URI::uri() const {
    const Impl::Offsets& o = impl_->offsets;
    const std::string& t = impl_->text;
    if (o.portColon == kNone) {
        return t.substr(0, firstOf(t, o.query));
    }
    std::string result = t.substr(0, o.portColon);
    if (o.path != kNone) {
        result += between(t, o.path, firstOf(t, o.query));
    }
    return result;
}

void URI::setScheme(const std::string& scheme) {
    const std::string::size_type colon = scheme.find(':');
    const std::uint64_t k = colon == std::string::npos ? scheme.size() : colon;
    const std::string_view separator = k == 0 ? "" : "://";
    Impl::Offsets& o = impl_->offsets;
    // In place: a text with room for the scheme takes it without another allocation.
    std::string prefix = scheme.substr(0, k);
    prefix += separator;
    impl_->text.replace(0, o.start, prefix);
    // Unsigned arithmetic wraps, which moves each position by the signed difference.
    const std::uint64_t shift = k + separator.size() - o.start;
    for (std::uint64_t* position :
         {&o.start, &o.userColon, &o.at, &o.portColon, &o.path, &o.query, &o.fragment}) {
        // Shifting kNone would turn a missing component into one that seems to exist.
        if (*position != kNone) {
            *position += shift;
        }
    }
}

bool URI::operator==(const URI& other) const {
    return impl_->text == other.impl_->text;
}

bool URI::operator!=(const URI& other) const {
    return !(*this == other);
}

bool URI::empty() const {
    return impl_->text.empty();
}

const std::string& URI::text() const {
    // The reference is to the stored string itself: setScheme or an assignment changes what it
    // reads, and it must not outlive the URI.
    return impl_->text;
}

} // namespace ZTK
