// The Quarantine Manager's script methods in process, over a quarantine socket the test plays:
// threats named by path with "~" expanded, and clean-up and removal that need the unlocked
// Quarantine Manager (locked: error 4, no window, nothing sent).
#include "app/quarantine/tests/window_fixture.h"
#include "app/scripting/scripting.h"

#include <QDir>
#include <map>

namespace tavrel::app::testing {
namespace {

namespace sc = scanclient;

// Collects the handlers that installQuarantineScripting adds in a map, so a test can call them
// directly with no session bus between.
class QuarantineScriptingTest : public QuarantineWindowTest {
  protected:
    void SetUp() override {
        QuarantineWindowTest::SetUp();
        installQuarantineScripting(
            [this](const QString& interface, const QString& name, const QString&,
                   std::function<QDBusMessage(const QDBusMessage&)> handler) {
                EXPECT_EQ(interface, QString::fromLatin1(kQuarantineManagerInterface));
                // The method name alone is key enough, because the expectation above admits one
                // interface only.
                handlers_[name] = std::move(handler);
            },
            [this]() -> QDMQuarantineManagerController& { return *controller; });
        home_ = QDir::homePath().toStdString();
        // One threat lies under the home folder, so a "~" path can reach it, and the other lies
        // outside.
        list({{1, "Vx.Home", home_ + "/Downloads/a.bin"}, {2, "Vx.Other", "/srv/b.bin"}});
    }
    // A null argument sends the call with no arguments, while an empty but non-null string is
    // still passed on. A method that was not installed makes at() throw, which fails the test.
    QDBusMessage call(const QString& method, const QString& argument = {}) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            "com.tavrel.AntiVirus", "/com/tavrel/AntiVirus", kQuarantineManagerInterface, method);
        if (!argument.isNull()) {
            message << argument;
        }
        return handlers_.at(method)(message);
    }
    std::map<QString, std::function<QDBusMessage(const QDBusMessage&)>> handlers_;
    std::string home_;
};

TEST_F(QuarantineScriptingTest, ThreatsAreNamedByTheirPrimaryPathWithTildeExpanded) {
    const QDBusMessage threats = call(QStringLiteral("Threats"));
    EXPECT_EQ(threats.arguments().value(0).toStringList().size(), 2);
    struct Case {
        QString name;
        QString threat;
    };
    // The last two names must find nothing: "~/srv/b.bin" becomes the home folder plus
    // "/srv/b.bin", not "/srv/b.bin", and the user after the other tilde is not expected to exist.
    // An empty threat marks a case that must be an error.
    const Case cases[] = {
        {QStringLiteral("~/Downloads/a.bin"), QStringLiteral("Vx.Home")},
        {QString::fromStdString(home_ + "/Downloads/a.bin"), QStringLiteral("Vx.Home")},
        {QStringLiteral("/srv/b.bin"), QStringLiteral("Vx.Other")},
        {QStringLiteral("~/srv/b.bin"), {}},
        {QStringLiteral("~nosuchuser-here/a.bin"), {}}};
    for (const Case& test : cases) {
        const QDBusMessage reply = call(QStringLiteral("ThreatName"), test.name);
        if (test.threat.isEmpty()) {
            EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage) << test.name.toStdString();
        } else {
            EXPECT_EQ(reply.arguments().value(0).toString(), test.threat)
                << test.name.toStdString();
        }
    }
}

TEST_F(QuarantineScriptingTest, ALockedQuarantineManagerRefusesWithoutOpeningItsWindow) {
    controller->authorization().authView()->click();
    // The refusals below prove nothing unless the manager is locked, so the test stops here if the
    // click left it authorised.
    ASSERT_FALSE(controller->authorization().isAuthorized());
    const std::pair<const char*, const char*> refusals[] = {
        {"Cleanup", "Cannot cleanup a threat without authenticating first."},
        {"RemoveFromList",
         "Cannot remove a threat from the quarantine database without authenticating first."}};
    for (const auto& [method, text] : refusals) {
        const QDBusMessage reply =
            call(QString::fromLatin1(method), QStringLiteral("~/Downloads/a.bin"));
        EXPECT_EQ(reply.errorName(), QStringLiteral("com.tavrel.AntiVirus.Error.Script4"));
        EXPECT_EQ(reply.errorMessage(), QString::fromLatin1(text));
    }
    EXPECT_FALSE(controller->window()->isVisible());
    // Requests already on their way are taken in first, as otherwise an empty list could just mean
    // that one had not been read yet.
    drainRequests();
    EXPECT_TRUE(server.of(sc::kScanMessageRequestCleanup).empty());
    EXPECT_TRUE(server.of(sc::kScanMessageRequestRemoval).empty());

    // Unlocked, the same call brings the window up and sends the clean-up.
    right->granted = true;
    controller->authorization().authView()->click();
    // The right's answer comes after the click returns, so the clean-up call has to wait for it.
    ASSERT_TRUE(waitFor([&] { return controller->authorization().isAuthorized(); }));
    EXPECT_EQ(call(QStringLiteral("Cleanup"), QStringLiteral("~/Downloads/a.bin")).type(),
              QDBusMessage::ReplyMessage);
    EXPECT_TRUE(controller->window()->isVisible());
    ASSERT_TRUE(waitFor([&] { return !server.of(sc::kScanMessageRequestCleanup).empty(); }));
    // Identifier 1 is the threat SetUp listed under the home folder, so the "~" path was resolved
    // to the right entry.
    EXPECT_EQ(identifiersOf(server.of(sc::kScanMessageRequestCleanup).front()),
              std::vector<std::uint64_t>{1});
}

} // namespace
} // namespace tavrel::app::testing
