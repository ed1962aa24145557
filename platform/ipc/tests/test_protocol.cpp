/*
 * Defines the messages the test servers answer and the service that answers them. testProtocol()
 * registers the table of selectors, and TestService::invoke() compares the selector it is given
 * with one name after another, so a new message needs both a table row and a branch. Two branches
 * call an object the caller passed in, which nests a second call inside the first. The helpers
 * below turn text into tokens, report an exception by name and print values.
 */
#include "platform/ipc/tests/test_protocol.h"

#include "platform/ipc/exception.h"

#include <chrono>
#include <thread>
#include <unistd.h>

namespace tavrel::ipc::testing {

const Protocol& testProtocol() {
    using enum ArgumentKind;
    // The static makes registration happen once, on the first call, even when several threads
    // arrive together. Each row lists one argument kind per colon in its selector: "add:to:" has
    // two, "value" none.
    static const Protocol& protocol = registerProtocol(Protocol(
        "IPCTestProtocol",
        {
            {"echo:", Delivery::TwoWay, {ByCopy}, ResultKind::ByCopy},
            {"add:to:", Delivery::TwoWay, {ByCopy, ByCopy}, ResultKind::ByCopy},
            {"setValue:", Delivery::OneWay, {ByCopy}, ResultKind::None},
            {"value", Delivery::TwoWay, {}, ResultKind::ByCopy},
            {"sleepFor:", Delivery::TwoWay, {ByCopy}, ResultKind::ByCopy},
            {"ask:about:", Delivery::TwoWay, {ByReference, ByCopy}, ResultKind::ByCopy},
            {"countDown:with:", Delivery::TwoWay, {ByCopy, ByReference}, ResultKind::ByCopy},
            {"raise:", Delivery::TwoWay, {ByCopy}, ResultKind::ByCopy},
            {"whoAmI", Delivery::TwoWay, {}, ResultKind::ByCopy},
            {"serverPid", Delivery::TwoWay, {}, ResultKind::ByCopy},
            {"acceptedConnections", Delivery::TwoWay, {}, ResultKind::ByCopy},
        }));
    return protocol;
}

Argument TestService::invoke(const std::string& selector, Arguments arguments,
                             const CallContext& context) {
    if (selector == "echo:") {
        return arguments.at(0);
    }
    if (selector == "add:to:") {
        return arguments.at(0).value().integerOr(0) + arguments.at(1).value().integerOr(0);
    }
    if (selector == "setValue:") {
        // Replaces the kept value, which "value" then returns until the next setValue:.
        value_ = arguments.at(0).takeValue();
        return {};
    }
    if (selector == "value") {
        return value_;
    }
    if (selector == "sleepFor:") {
        // Blocks the thread that runs this call, so the reply cannot leave before the time is up.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(arguments.at(0).value().integerOr(0)));
        return true;
    }
    if (selector == "ask:about:") {
        const std::shared_ptr<DistantObject>& asked = arguments.at(0).object();
        if (asked == nullptr) {
            return {};
        }
        return asked->call("answer:", {arguments.at(1)});
    }
    if (selector == "countDown:with:") {
        const std::int64_t count = arguments.at(0).value().integerOr(0);
        if (count <= 0) {
            return 0;
        }
        // The count is passed on unchanged, so the object must lower it before calling back here,
        // or the recursion never ends. If it passes n - 1, a count of 2 goes to 1 and then to 0,
        // which answers 0, and the two waiting levels add 1 each to give 2. An answer that is no
        // integer counts as -1000, so this level returns -999.
        const Argument below = arguments.at(1).object()->call("countDown:", {count});
        return below.value().integerOr(-1000) + 1;
    }
    if (selector == "raise:") {
        throw ns::Exception("TestException", arguments.at(0).value().stringOr(""));
    }
    if (selector == "whoAmI") {
        pl::Dictionary caller;
        caller.emplace("uid", context.caller.uid);
        caller.emplace("gid", context.caller.gid);
        caller.emplace("pid", context.caller.pid);
        return pl::Value(std::move(caller));
    }
    if (selector == "serverPid") {
        return getpid();
    }
    if (selector == "acceptedConnections") {
        return acceptedConnections_ ? acceptedConnections_->load() : 0;
    }
    if (selector == "secret") {
        return "secret";
    }
    throw ns::Exception(ns::NSInvalidArgumentException,
                        unrecognizedSelectorReason("TestService", selector));
}

pl::Data tokenFromText(const std::string& text) {
    return pl::Data(text.begin(), text.end());
}

namespace {

void print(const pl::Value& value, std::ostream& out) {
    switch (value.type()) {
    case pl::Type::Null:
        out << "nil";
        return;
    case pl::Type::Boolean:
        out << (*value.ifBool() ? "YES" : "NO");
        return;
    case pl::Type::Integer:
        // An integer too large for the signed type, such as 2^63, is printed through ifUnsigned()
        // instead.
        if (const std::optional<std::int64_t> signedValue = value.ifInteger()) {
            out << *signedValue;
        } else {
            out << *value.ifUnsigned();
        }
        return;
    case pl::Type::Real:
        out << *value.ifReal();
        return;
    case pl::Type::String:
        out << '"' << *value.ifString() << '"';
        return;
    case pl::Type::Data:
        out << "<" << value.ifData()->size() << " bytes>";
        return;
    case pl::Type::Date:
        out << "date " << value.ifDate()->secondsSinceReferenceDate;
        return;
    case pl::Type::Array:
        out << "(";
        // The separator follows each element, the last one too, so 1 and 2 print as (1, 2, ).
        for (const pl::Value& element : *value.ifArray()) {
            print(element, out);
            out << ", ";
        }
        out << ")";
        return;
    case pl::Type::Dictionary:
        out << "{";
        for (const auto& [key, element] : *value.ifDictionary()) {
            out << key << " = ";
            print(element, out);
            out << "; ";
        }
        out << "}";
        return;
    }
}

} // namespace

// Catches ns::Exception only; an exception of another type passes through to the caller.
std::string exceptionName(const std::function<void()>& call) {
    try {
        call();
    } catch (const ns::Exception& exception) {
        return exception.name;
    }
    return "";
}

} // namespace tavrel::ipc::testing

namespace tavrel::ipc {

// Stands in the namespace of Argument because GoogleTest finds PrintTo by argument-dependent
// lookup. An object is shown by its address, without calling it.
void PrintTo(const Argument& argument, std::ostream* out) {
    if (argument.isObject()) {
        *out << "object " << argument.object().get();
        return;
    }
    testing::print(argument.value(), *out);
}

} // namespace tavrel::ipc
