/*
 * Validates a protocol's declarations once, as it is built, and keeps registered protocols in a
 * process-wide list. registerProtocol and protocolNamed search that list under its mutex; what
 * they answer stays usable after the lock is released, since entries are neither removed nor
 * changed. For a call, Protocol::method finds the declaration and Method::mismatch then tests the
 * arguments against it, answering text for the caller to raise.
 */
#include "platform/ipc/protocol.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace tavrel::ipc {
namespace {

// Order counts: the same methods listed in another sequence compare as different. Lists of unequal
// length differ too, since std::equal is given both ends.
bool sameDeclarations(const Protocol& left, const Protocol& right) {
    const auto& a = left.methods();
    const auto& b = right.methods();
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Method& x, const Method& y) {
        return x.selector == y.selector && x.delivery == y.delivery && x.arguments == y.arguments &&
               x.result == y.result;
    });
}

struct Registry {
    std::mutex mutex; // guards protocols
    // A deque keeps every registered Protocol at its address for good.
    std::deque<Protocol> protocols;

    // Built on first use, which the language makes thread-safe, so a protocol may be registered
    // even from another file's static initialiser.
    static Registry& shared() {
        static Registry registry;
        return registry;
    }
};

// Caller holds registry.mutex, which is not recursive and so must not be taken again here.
const Protocol* findLocked(const Registry& registry, std::string_view name) {
    for (const Protocol& protocol : registry.protocols) {
        if (protocol.name() == name) {
            return &protocol;
        }
    }
    return nullptr;
}

} // namespace

std::optional<std::string> Method::mismatch(const Arguments& given) const {
    if (given.size() != arguments.size()) {
        return selector + " takes " + std::to_string(arguments.size()) + " argument(s), got " +
               std::to_string(given.size());
    }
    for (std::size_t index = 0; index < given.size(); ++index) {
        if (arguments[index] == ArgumentKind::ByCopyOrReference) {
            continue;
        }
        const bool byReference = arguments[index] == ArgumentKind::ByReference;
        if (byReference && !given[index].isNil() && !given[index].isObject()) {
            // Messages count arguments from 1: a misfit at index 0 is reported as argument 1.
            return selector + " argument " + std::to_string(index + 1) +
                   " is passed by reference and must be an object";
        }
        if (!byReference && given[index].isObject()) {
            return selector + " argument " + std::to_string(index + 1) +
                   " is passed by copy and cannot be an object";
        }
    }
    return std::nullopt;
}

Protocol::Protocol(std::string name, std::vector<Method> methods)
    : name_(std::move(name)), methods_(std::move(methods)) {
    for (std::size_t index = 0; index < methods_.size(); ++index) {
        const Method& method = methods_[index];
        // One colon stands for one argument: "setValue:forKey:" has two colons and needs two
        // argument kinds, while "count" has none and needs an empty list.
        const auto colons = static_cast<std::size_t>(
            std::count(method.selector.begin(), method.selector.end(), ':'));
        if (method.selector.empty() || colons != method.arguments.size()) {
            throw std::invalid_argument("protocol " + name_ + ": selector \"" + method.selector +
                                        "\" does not match its argument count");
        }
        if (method.isOneWay() && method.result != ResultKind::None) {
            throw std::invalid_argument("protocol " + name_ + ": one-way " + method.selector +
                                        " cannot have a result");
        }
        // method() answers the first match, so a second declaration of a selector could never be
        // reached.
        for (std::size_t earlier = 0; earlier < index; ++earlier) {
            if (methods_[earlier].selector == method.selector) {
                throw std::invalid_argument("protocol " + name_ + ": " + method.selector +
                                            " declared twice");
            }
        }
    }
}

const Method* Protocol::method(std::string_view selector) const {
    for (const Method& method : methods_) {
        if (method.selector == selector) {
            return &method;
        }
    }
    return nullptr;
}

const Protocol& registerProtocol(Protocol protocol) {
    Registry& registry = Registry::shared();
    std::lock_guard lock(registry.mutex);
    // Search and insertion share one lock; otherwise two threads registering the same name could
    // both miss it and both add it.
    if (const Protocol* existing = findLocked(registry, protocol.name())) {
        if (!sameDeclarations(*existing, protocol)) {
            throw std::invalid_argument("protocol " + protocol.name() +
                                        " is already registered with other declarations");
        }
        return *existing;
    }
    return registry.protocols.emplace_back(std::move(protocol));
}

const Protocol* protocolNamed(std::string_view name) {
    Registry& registry = Registry::shared();
    std::lock_guard lock(registry.mutex);
    return findLocked(registry, name);
}

// For receiver "NSDistantObject" and selector "foo:" this gives "-[NSDistantObject foo:]:
// unrecognized selector sent to instance".
std::string unrecognizedSelectorReason(std::string_view receiver, std::string_view selector) {
    return "-[" + std::string(receiver) + " " + std::string(selector) +
           "]: unrecognized selector sent to instance";
}

} // namespace tavrel::ipc
