/*
 * Checks which protocol declarations are accepted, how they are registered by name, how a call's
 * arguments are matched to them, and how ProtocolChecker applies them before passing a call on.
 * The tests share one registered protocol, and a recording object stands behind the checker to
 * show which calls got through. A true result from mismatch means the arguments do not fit, so
 * EXPECT_FALSE marks the accepted ones.
 */
#include "platform/ipc/exception.h"
#include "platform/ipc/protocol.h"
#include "platform/ipc/protocol_checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrel::ipc {
namespace {

using enum ArgumentKind;

// Logs each selector before answering, and hands back the first argument so a test can see that it
// arrived unchanged.
class Recorder final : public DistantObject {
  public:
    Argument invoke(const std::string& selector, Arguments arguments, const CallContext&) override {
        calls.push_back(selector);
        return arguments.empty() ? Argument("done") : arguments.front();
    }
    std::vector<std::string> calls;
};

// Registered on first use and kept in a function static, so the tests can run alone or in any
// order and still get the same object.
const Protocol& sampleProtocol() {
    static const Protocol& protocol = registerProtocol(Protocol(
        "SampleProtocol", {
                              {"objectForKey:", Delivery::TwoWay, {ByCopy}, ResultKind::ByCopy},
                              {"scan:", Delivery::TwoWay, {ByReference}, ResultKind::None},
                              {"registerDefaults:", Delivery::OneWay, {ByCopy}, ResultKind::None},
                          }));
    return protocol;
}

TEST(ProtocolTest, RefusesDeclarationsThatCannotBeRight) {
    // In order: a colon without an argument, an argument without a colon, a one-way method that
    // promises a result, and an empty selector.
    const std::vector<Method> wrong = {
        {"objectForKey:", Delivery::TwoWay, {}, ResultKind::ByCopy},
        {"value", Delivery::TwoWay, {ByCopy}, ResultKind::ByCopy},
        {"setValue:", Delivery::OneWay, {ByCopy}, ResultKind::ByCopy},
        {"", Delivery::TwoWay, {}, ResultKind::None},
    };
    for (const Method& method : wrong) {
        EXPECT_THROW(Protocol("Wrong", {method}), std::invalid_argument) << method.selector;
    }
    // Each of the two methods is valid alone, so only the repeated selector can be the reason for
    // refusal.
    EXPECT_THROW(Protocol("Twice", {{"value", Delivery::TwoWay, {}, ResultKind::ByCopy},
                                    {"value", Delivery::TwoWay, {}, ResultKind::ByCopy}}),
                 std::invalid_argument);
}

TEST(ProtocolTest, RegistryKnowsRegisteredNamesOnly) {
    const Protocol& registered = sampleProtocol();
    // Compares addresses: the lookup has to return the registered object itself, not an equal
    // copy.
    EXPECT_EQ(protocolNamed("SampleProtocol"), &registered);
    EXPECT_EQ(protocolNamed("NoSuchProtocol"), nullptr);
    // The same declarations again are the same protocol; other ones are refused.
    EXPECT_EQ(&registerProtocol(Protocol(registered.name(), registered.methods())), &registered);
    EXPECT_THROW(registerProtocol(Protocol("SampleProtocol", {})), std::invalid_argument);
}

TEST(ProtocolTest, MismatchNamesArgumentsThatDoNotFit) {
    const Method& scan = *sampleProtocol().method("scan:");
    const Method& lookup = *sampleProtocol().method("objectForKey:");
    auto object = std::make_shared<Recorder>();
    EXPECT_FALSE(scan.mismatch({object}));
    // Nil fits where an object reference is declared, and below also where either kind is allowed.
    EXPECT_FALSE(scan.mismatch({Argument()}));
    EXPECT_TRUE(scan.mismatch({"not an object"}));
    EXPECT_FALSE(lookup.mismatch({"key"}));
    EXPECT_TRUE(lookup.mismatch({object}));
    // The number of arguments has to match exactly; one too few and one too many are both refused.
    EXPECT_TRUE(lookup.mismatch({}));
    EXPECT_TRUE(lookup.mismatch({"a", "b"}));

    const Method either{"scan:", Delivery::TwoWay, {ByCopyOrReference}, ResultKind::None};
    EXPECT_FALSE(either.mismatch({object}));
    EXPECT_FALSE(either.mismatch({pl::Value(pl::Dictionary{})}));
    EXPECT_FALSE(either.mismatch({Argument()}));
    EXPECT_TRUE(either.mismatch({object, object}));
}

TEST(ProtocolCheckerTest, PassesDeclaredSelectorsAndRefusesOthers) {
    auto target = std::make_shared<Recorder>();
    ProtocolChecker checker(target, sampleProtocol());
    EXPECT_EQ(checker.call("objectForKey:", {"key"}), Argument("key"));
    // Caught by hand because the exception's name and reason are checked, which EXPECT_THROW can't
    // do.
    try {
        checker.call("removeObjectForKey:", {"key"});
        FAIL() << "undeclared selector went through";
    } catch (const ns::Exception& exception) {
        EXPECT_EQ(exception.name, ns::NSInvalidArgumentException);
        EXPECT_THAT(exception.reason, testing::HasSubstr("removeObjectForKey:"));
    }
    EXPECT_THROW(checker.call("objectForKey:", {}), ns::Exception);
    // One entry after three calls: both the undeclared selector and the wrong argument count were
    // stopped before reaching the target.
    EXPECT_THAT(target->calls, testing::ElementsAre("objectForKey:"));
}

} // namespace
} // namespace tavrel::ipc
