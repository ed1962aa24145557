// The desktop application on the session bus: it owns "com.tavrel.AntiVirus" (one instance per
// user) and serves the object "/com/tavrel/AntiVirus" with the interface
// "com.tavrel.AntiVirus.Application" of com.tavrel.AntiVirus.Application.xml, whose text is also
// its introspection. A second launch hands its files (or a reopen) to the owner and ends.
//
// The session bus lets only the user's own processes in, so every caller is the user; paths must
// still be absolute, as the caller's working folder means nothing here.
//
// More methods (scripting) are added with addMethod and declared in the XML file.
//
// Threads: the GUI thread.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tavrel::app {

class KVQApplicationDelegate;

inline constexpr const char* kApplicationBusName = "com.tavrel.AntiVirus";
inline constexpr const char* kApplicationObjectPath = "/com/tavrel/AntiVirus";
inline constexpr const char* kApplicationInterface = "com.tavrel.AntiVirus.Application";

class ApplicationBusObject : public QDBusVirtualObject {
  public:
    // A method's handler answers the reply (or an error reply) to the call. A handler that
    // answers later sets the call's delayed reply and returns an invalid message; it then sends
    // the reply itself.
    using Handler = std::function<QDBusMessage(const QDBusMessage&)>;

    explicit ApplicationBusObject(KVQApplicationDelegate& delegate);

    // `signature` is the D-Bus signature of the arguments ("as", "s", "").
    void addMethod(const QString& name, const QString& signature, Handler handler);
    // A method of another interface of the object (scripting's scans and quarantine manager).
    void addMethod(const QString& interface, const QString& name, const QString& signature,
                   Handler handler);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

  private:
    struct Method {
        QString signature;
        Handler handler;
    };
    // By interface, then name.
    std::map<std::pair<QString, QString>, Method> methods_;
};

// The interface elements of the repository's XML text.
QString applicationInterfaceXml();

enum class Registration { Owner, AnotherInstanceRuns, NoBus };
// Serves `object` and takes the name.
Registration registerApplication(QDBusConnection bus, ApplicationBusObject& object);

// The launch's files as the running instance's ScanFinderItems, or Reopen without files.
bool handToRunningInstance(QDBusConnection bus, const std::vector<std::string>& paths,
                           QString* error);

} // namespace tavrel::app
