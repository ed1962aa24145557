// Fuzzes ZTK::URI with arbitrary text: every accessor gives a slice of the text (a position
// outside it would throw or read past it), and setScheme moves every position by the same
// amount, so that the components after the scheme stay what they were.
// The first byte chooses how much of the rest is the new scheme.

#include "web/engine/uri.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool inside(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct Components {
    std::string authority, userInfo, userName, password, host, path, query, fragment;
    std::uint16_t port;

    explicit Components(const ZTK::URI& u)
        : authority(u.authority()), userInfo(u.userInfo()), userName(u.userName()),
          password(u.password()), host(u.host()), path(u.path()), query(u.query()),
          fragment(u.fragment()), port(u.port(80)) {}

    bool operator==(const Components&) const = default;
};

void checkInside(const ZTK::URI& u) {
    const std::string text = u.fullUri();
    check((u.scheme() + u.authority()) == text.substr(0, u.scheme().size() + u.authority().size()));
    const Components c(u);
    for (const std::string* part :
         {&c.userInfo, &c.userName, &c.password, &c.host, &c.path, &c.query, &c.fragment}) {
        check(inside(text, *part));
    }
    check(u.uri().size() <= text.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t schemeLength = std::min<std::size_t>(data[0] % 16, rest.size());
    const std::string scheme = rest.substr(0, schemeLength);
    const std::string text = rest.substr(schemeLength);

    ZTK::URI u(text);
    checkInside(u);
    const Components before(u);
    const std::string afterScheme = text.substr(u.scheme().size());

    u.setScheme(scheme);
    checkInside(u);
    const std::string kept = scheme.substr(0, scheme.find(':'));
    const std::string prefix = kept.empty() ? "" : kept + "://";
    check(u.scheme() == prefix);
    check(u.fullUri() == prefix + afterScheme);
    check(Components(u) == before);

    const ZTK::URI copy(u);
    check(copy == u && !(copy != u));
    return 0;
}
