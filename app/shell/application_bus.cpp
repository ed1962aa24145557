/*
 * Serves the application's D-Bus methods and keeps the bus name with a single running instance.
 * Methods sit in one table keyed by interface and member, filled by the constructor and through
 * addMethod; handleMessage finds the entry, checks the argument signature, runs the handler and
 * sends its reply. The handlers set up here queue their work on the event loop, so the caller is
 * answered before any window opens. A second program gets AnotherInstanceRuns from
 * registerApplication, and handToRunningInstance passes its files to the first.
 */
#include "app/shell/application_bus.h"

#include "app/shell/application_delegate.h"
#include "desktop/qt/object_thread.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <application_interface_xml.h>

namespace tavrel::app {
namespace {

QDBusMessage invalidArguments(const QDBusMessage& call, const QString& why) {
    return call.createErrorReply(QDBusError::InvalidArgs, why);
}

} // namespace

// Cuts from the first "<interface" to the end of the last "</interface>", because Qt puts its own
// node element around what introspect returns. The sizeof counts the closing zero, hence the -1.
// Empty if either tag is missing.
QString applicationInterfaceXml() {
    const QString document = QString::fromUtf8(kApplicationInterfaceXml);
    const qsizetype begin = document.indexOf(QLatin1String("<interface"));
    const qsizetype end = document.lastIndexOf(QLatin1String("</interface>"));
    if (begin < 0 || end < begin) {
        return QString();
    }
    QString interfaces = document.mid(begin, end + qsizetype(sizeof("</interface>") - 1) - begin);
    // The shortest match is needed, or one match could run from the first comment to the last and
    // remove the interfaces between them.
    static const QRegularExpression comments(QStringLiteral("<!--.*?-->"),
                                             QRegularExpression::DotMatchesEverythingOption);
    return interfaces.remove(comments);
}

// The handlers and their queued timers hold the delegate by reference, so it must outlive both.
ApplicationBusObject::ApplicationBusObject(KVQApplicationDelegate& delegate) {
    addMethod(QStringLiteral("ScanFinderItems"), QStringLiteral("as"),
              [&delegate](const QDBusMessage& call) {
                  std::vector<std::string> paths;
                  for (const QString& path : call.arguments().value(0).toStringList()) {
                      if (!QDir::isAbsolutePath(path)) {
                          // One relative path refuses the whole call, and nothing has been queued
                          // by then.
                          return invalidArguments(call, QStringLiteral("not an absolute path"));
                      }
                      paths.push_back(QDir::cleanPath(path).toStdString());
                  }
                  // The reply goes first: the scan's window and prompts must not hold the caller.
                  QTimer::singleShot(0,
                                     [&delegate, paths] { delegate.applicationOpenFiles(paths); });
                  return call.createReply();
              });
    addMethod(QStringLiteral("ScanUrl"), QStringLiteral("s"),
              [&delegate](const QDBusMessage& call) {
                  // In strict mode a malformed text gives an invalid URL, which is not a local
                  // file and so ends in badUrlError. The caller gets an empty reply either way.
                  const QUrl url(call.arguments().value(0).toString(), QUrl::StrictMode);
                  QTimer::singleShot(0, [&delegate, url] {
                      if (url.isLocalFile() && QDir::isAbsolutePath(url.toLocalFile())) {
                          delegate.servicesProvider().scanUrl(url);
                      } else {
                          delegate.servicesProvider().badUrlError();
                      }
                  });
                  return call.createReply();
              });
    addMethod(QStringLiteral("Reopen"), QString(), [&delegate](const QDBusMessage& call) {
        QTimer::singleShot(0, [&delegate] { delegate.applicationShouldHandleReopen(); });
        return call.createReply();
    });
}

void ApplicationBusObject::addMethod(const QString& name, const QString& signature,
                                     Handler handler) {
    checkObjectThread(*this);
    addMethod(QLatin1String(kApplicationInterface), name, signature, std::move(handler));
}

void ApplicationBusObject::addMethod(const QString& interface, const QString& name,
                                     const QString& signature, Handler handler) {
    checkObjectThread(*this);
    // Adding the same interface and name again replaces the earlier handler.
    methods_[{interface, name}] = Method{signature, std::move(handler)};
}

QString ApplicationBusObject::introspect(const QString& /*path*/) const {
    checkObjectThread(*this);
    return applicationInterfaceXml();
}

bool ApplicationBusObject::handleMessage(const QDBusMessage& message,
                                         const QDBusConnection& connection) {
    checkObjectThread(*this);
    if (message.type() != QDBusMessage::MethodCallMessage) {
        return false;
    }
    // D-Bus lets a caller leave the interface out. Such a call is looked up among the
    // application's own methods only.
    const QString interface = message.interface().isEmpty()
                                  ? QString::fromLatin1(kApplicationInterface)
                                  : message.interface();
    const auto found = methods_.find({interface, message.member()});
    if (found == methods_.end()) {
        // On false, Qt answers the caller with an unknown-method error.
        return false;
    }
    // Handlers read their arguments by position without checking types, relying on this exact
    // match. ScanUrl called with a number is told "expected arguments (s)".
    if (message.signature() != found->second.signature) {
        connection.send(invalidArguments(
            message, QStringLiteral("expected arguments (%1)").arg(found->second.signature)));
        return true;
    }
    const QDBusMessage reply = found->second.handler(message);
    // An invalid message means the handler sends its own reply later, as when it waits for a
    // right.
    if (reply.type() != QDBusMessage::InvalidMessage) {
        connection.send(reply);
    }
    return true;
}

Registration registerApplication(QDBusConnection bus, ApplicationBusObject& object) {
    if (!bus.isConnected()) {
        return Registration::NoBus;
    }
    // The object goes up before the name, so whoever sees the name can already call it. If the
    // name is taken, the object is withdrawn again.
    if (!bus.registerVirtualObject(QLatin1String(kApplicationObjectPath), &object)) {
        return Registration::NoBus;
    }
    if (!bus.registerService(QLatin1String(kApplicationBusName))) {
        bus.unregisterObject(QLatin1String(kApplicationObjectPath));
        return Registration::AnotherInstanceRuns;
    }
    return Registration::Owner;
}

bool handToRunningInstance(QDBusConnection bus, const std::vector<std::string>& paths,
                           QString* error) {
    QDBusMessage call;
    if (paths.empty()) {
        call = QDBusMessage::createMethodCall(
            QLatin1String(kApplicationBusName), QLatin1String(kApplicationObjectPath),
            QLatin1String(kApplicationInterface), QStringLiteral("Reopen"));
    } else {
        QStringList list;
        for (const std::string& path : paths) {
            // The running instance has its own current folder and refuses relative paths, so they
            // are resolved here: "a.bin" given in /srv becomes "/srv/a.bin".
            list << QDir(QDir::currentPath()).absoluteFilePath(QString::fromStdString(path));
        }
        call = QDBusMessage::createMethodCall(
            QLatin1String(kApplicationBusName), QLatin1String(kApplicationObjectPath),
            QLatin1String(kApplicationInterface), QStringLiteral("ScanFinderItems"));
        call << list;
    }
    // Blocks for up to 30 seconds. The other side replies before it starts the scan, so the wait
    // does not include scanning.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 30000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        *error = reply.errorMessage();
        return false;
    }
    return true;
}

} // namespace tavrel::app
