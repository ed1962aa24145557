#include "uiserver/application_commands.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace tavrel::uiserver {

void DBusApplicationCommands::runCommand(const std::string& command) {
    affinity_.check();
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(kApplicationBusName), QString::fromLatin1(kApplicationObjectPath),
        QString::fromLatin1(kApplicationInterface), QStringLiteral("RunCommand"));
    call << QString::fromStdString(command);
    call.setAutoStartService(true);
    // The reply (or error) is dropped: a missing application shows nothing.
    QDBusConnection::sessionBus().send(call);
}

} // namespace tavrel::uiserver
