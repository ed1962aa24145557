// The Quarantine Manager window under test: offscreen, scripted dialogs, a quarantine socket
// played by the test, a lock whose answers the test sets, and fake desktop services
// (FileManager1, login1) on the private session bus. Test code only; the GUI thread.
#pragma once

#include "app/quarantine/quarantine_window.h"
#include "app/quarantine/tests/quarantine_test_server.h"
#include "app/quarantine/tests/threat_samples.h"
#include "desktop/testsupport/scripted_dialogs.h"
#include "desktop/testsupport/settable_right.h"
#include "platform/runloop/clock.h"
#include "platform/testsupport/testsupport.h"

#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QSettings>
#include <atomic>
#include <gtest/gtest.h>

namespace tavrel::app::testing {

using namespace std::chrono_literals;

// One D-Bus service of the desktop, recording the calls it gets.
class FakeBusService : public QDBusVirtualObject {
  public:
    struct Call {
        QString member;
        QVariantList arguments;
    };
    // Records the call before answering, so a caller that has its reply can count on finding the
    // call here. Returning true tells Qt the message was handled; on false Qt would answer with an
    // error itself. The reply is empty whichever method was called.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        calls.push_back({message.member(), message.arguments()});
        if (!message.isReplyRequired()) {
            return true;
        }
        QDBusConnection(connection).send(message.createReply());
        return true;
    }
    QString introspect(const QString&) const override { return {}; }
    std::vector<Call> calls;
};

// A connection of its own on the session bus that owns a name and serves one object.
class FakeDesktopService {
  public:
    // The service name also names the Qt connection, which keeps it apart from the shared session
    // bus connection the window uses. Two fakes alive at once need different names, as
    // connectToBus hands back an existing connection of the same name.
    FakeDesktopService(const QString& name, const QString& path)
        : connection_(QDBusConnection::connectToBus(
              QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")), name)),
          name_(name) {
        // The object is registered before the name is claimed, so whoever sees the name on the bus
        // also finds the object.
        connection_.registerVirtualObject(path, &service);
        // False when the name could not be had, for instance because another connection owns it.
        registered = connection_.registerService(name);
    }
    ~FakeDesktopService() {
        connection_.unregisterService(name_);
        QDBusConnection::disconnectFromBus(name_);
    }
    // Declared before the connection and so destroyed after it: the connection never outlives the
    // object it serves.
    FakeBusService service;
    bool registered = false;

  private:
    QDBusConnection connection_;
    QString name_;
};

class QuarantineWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Settings saved by an earlier test would otherwise change how this window behaves.
        QSettings().clear();
        previousDialogs_ = DialogService::setShared(std::make_unique<ScriptedDialogs>());
        // DialogService owns the object; this pointer is good only until TearDown puts the
        // previous service back.
        dialogs = static_cast<ScriptedDialogs*>(&DialogService::shared());
        QuarantineDesktop desktop;
        // Services normally found on the system bus, such as login1, are looked up on the private
        // session bus, where the fakes are.
        desktop.systemBus = QDBusConnection::sessionBus();
        desktop.openUrl = [this](const QUrl& url) { opened.push_back(url); };
        controller = std::make_unique<QDMQuarantineManagerController>(loop, connection, right,
                                                                      desktop, center);
        // A test body starts only once the server has seen the request for the list and the lock
        // has opened. If either fails to happen, the assertion ends SetUp and the body is not run.
        ASSERT_TRUE(waitFor([&] {
            return !server.of(scanclient::kScanMessageRequestThreats).empty() &&
                   controller->authorization().isAuthorized();
        }));
    }
    void TearDown() override {
        // The controller goes first, while the scripted dialogs are still in place.
        controller.reset();
        DialogService::setShared(std::move(previousDialogs_));
    }

    bool waitFor(const std::function<bool()>& condition) { return loop.runUntil(condition, 10s); }
    // The server lists these threats; the batch is applied.
    void list(const std::vector<ThreatSample>& threats) {
        // The message travels over a socket, so its arrival shows only as a longer queue. The
        // clock is advanced after that, to make the batch due; the final check proves it was
        // applied and not left waiting.
        const std::size_t queued = controller->adaptor().queuedMessageCount();
        server.send(threatList(threats));
        ASSERT_TRUE(waitFor([&] { return controller->adaptor().queuedMessageCount() > queued; }));
        clock->advance(2s);
        loop.runFor(0s);
        ASSERT_EQ(controller->adaptor().queuedMessageCount(), 0u);
    }
    void select(const std::set<std::uint64_t>& identifiers) {
        selectionAccessFor(controller->selection(), controller->arrangedThreats())
            .selectThreatIDs(identifiers);
    }
    // Everything the window sent before this point has reached the server.
    void drainRequests() {
        // The rescan request serves as a marker: it is sent last on the same connection, so once
        // it arrives the earlier ones have too. Counting from the present number lets a test drain
        // more than once, but each drain adds a rescan to what the server recorded.
        const std::size_t rescans = server.of(scanclient::kScanMessageRequestRescan).size();
        controller->adaptor().requestRescan();
        ASSERT_TRUE(waitFor(
            [&] { return server.of(scanclient::kScanMessageRequestRescan).size() > rescans; }));
    }
    // Only for requests that carry a list of unsigned identifiers, as neither the list nor its
    // values are checked before use. The order of the request is kept.
    std::vector<std::uint64_t> identifiersOf(const pl::Dictionary& request) const {
        std::vector<std::uint64_t> identifiers;
        for (const pl::Value& value :
             *request.at(std::string(scanclient::kThreatIdListKey)).ifArray()) {
            identifiers.push_back(*value.ifUnsigned());
        }
        return identifiers;
    }

    // Declared first, so the temporary root is there before the server and the connection are
    // built and goes after them.
    tavrel::testing::ScopedRoot root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RunLoop loop{clock};
    QuarantineTestServer server{loop};
    QDMQuarantineServerConnection connection{kTestQuarantineSocket};
    notify::LocalNotificationCenter center;
    std::shared_ptr<SettableRight> right = std::make_shared<SettableRight>();
    ScriptedDialogs* dialogs = nullptr;
    std::vector<QUrl> opened;
    std::unique_ptr<QDMQuarantineManagerController> controller;

  private:
    // Held here between SetUp and TearDown so that the next test finds the service it would have
    // had.
    std::unique_ptr<DialogService> previousDialogs_;
};

} // namespace tavrel::app::testing
