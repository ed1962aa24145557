/*
 * Publishes the application to scripts as D-Bus methods: commands that open windows or start
 * scans, the user's scans with their properties, items and exclusions, and the threats in
 * quarantine. installScripting() is the way in; it registers the commands and scan methods, then
 * has two helpers add the scan elements and the quarantine methods. A scan method finds its scan
 * by the name in the first argument, changes it in memory and passes it to the manager's
 * updateScan() to be saved. The manager is fetched through a function on each call and not kept.
 * Failures go back either as numbered script errors or as D-Bus InvalidArgs for unknown names,
 * indexes and paths.
 */
#include "app/scripting/scripting.h"

#include "app/quarantine/quarantine_window.h"
#include "app/shell/application_bus.h"
#include "app/shell/application_delegate.h"
#include "desktop/common/text_lookup.h"
#include "outside/scankit/scan.h"
#include "outside/scankit/scan_keys.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>
#include <array>
#include <pwd.h>

namespace tavrel::app {
namespace kit = scankit;

namespace {

constexpr const char* kFullSkorlOption = "FullSkorl";
// The fixed name by which scripts address the default scan. It is compared exactly and not
// translated, and Make refuses it for new scans.
constexpr const char* kScriptedDefaultScanName = "Scan This Mac";

// The four-character codes of the three actions, as numbers.
constexpr std::uint32_t fourCharacterCode(const char (&code)[5]) {
    // The first character lands in the highest byte, so "inon" becomes 0x696E6F6E, or 1768845166.
    // The parameter type takes exactly four characters and the terminator; any other length fails
    // to compile.
    return (static_cast<std::uint32_t>(code[0]) << 24) |
           (static_cast<std::uint32_t>(code[1]) << 16) |
           (static_cast<std::uint32_t>(code[2]) << 8) | static_cast<std::uint32_t>(code[3]);
}

enum class ScriptAction { None, Move, Delete };

// One action in the two spellings a script may send: its text, or its four-character code as a
// decimal number.
struct ActionForm {
    ScriptAction action;
    const char* text;
    std::uint32_t code;
};
constexpr std::array<ActionForm, 3> kActionForms = {{
    {ScriptAction::None, kScriptActionNone, fourCharacterCode("inon")},
    {ScriptAction::Move, kScriptActionMove, fourCharacterCode("imov")},
    {ScriptAction::Delete, kScriptActionDelete, fourCharacterCode("idel")},
}};

QString text(std::string_view english) {
    return QString::fromStdString(localizedString(english));
}

// The English text is also the lookup key for the translation, so changing its wording here alone
// loses the translated message.
ScriptError scriptError(int number, std::string_view english) {
    return {number, text(english)};
}

// The number becomes the end of the D-Bus error name, so a caller can tell errors apart by name
// without reading the translated text.
QDBusMessage errorReply(const QDBusMessage& call, const ScriptError& error) {
    return call.createErrorReply(
        QString::fromLatin1(kScriptErrorPrefix) + QString::number(error.number), error.text);
}

QString booleanText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Accepts exactly "true", "1", "false" and "0". Other spellings such as "TRUE" or "yes" give no
// value, so that the caller can refuse them and not take them as false. What booleanText() writes
// can be read back here.
std::optional<bool> booleanOf(const QString& value) {
    if (value == QLatin1String("true") || value == QLatin1String("1")) {
        return true;
    }
    if (value == QLatin1String("false") || value == QLatin1String("0")) {
        return false;
    }
    return std::nullopt;
}

// Takes the options out, replaces one entry and sets the whole dictionary again, so the scan's
// other options are kept. This changes the scan object only; saving is left to the caller.
void setOption(kit::QDMScan& scan, std::string_view key, pl::Value value) {
    auto configuration = scan.configuration();
    pl::Dictionary options = configuration->configOptions();
    options[std::string(key)] = std::move(value);
    configuration->setConfigOptions(std::move(options));
}

// A scan needs something to look at: either all local volumes or at least one path.
bool isRunnable(const kit::QDMScan& scan) {
    return scan.scope().isAllLocalVolumes() || !scan.scope().arrayWithAllScanPaths().empty();
}

// The scripted default name is turned into the default scan's identifier, so it works whatever
// name that scan is shown under. The result may be null, which onNamedScan() answers with an
// error.
ScanPtr scanNamed(KVQScanManager& manager, const QString& name) {
    if (name == QLatin1String(kScriptedDefaultScanName)) {
        return manager.scanForIdentifier(kit::QDMScan::defaultScanIdentifier());
    }
    return manager.scanForName(name.toStdString());
}

QStringList fileUrlsOf(const std::vector<std::string>& paths) {
    QStringList urls;
    for (const std::string& path : paths) {
        urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path)).toString());
    }
    return urls;
}

// The path of a file URL or of a plain absolute path, as scripts hand them; colon-separated
// paths are not converted.
std::optional<std::string> pathOfUrl(const QString& value) {
    const QUrl url(value);
    const QString path = url.isLocalFile() ? url.toLocalFile() : value;
    if (!QDir::isAbsolutePath(path)) {
        return std::nullopt;
    }
    return path.toStdString();
}

// "~" and "~user" at the start of a path, as a shell expands them.
QString expandTilde(const QString& path) {
    if (!path.startsWith(QLatin1Char('~'))) {
        return path;
    }
    // For "~user/x" the slash is at 5, so the name is the 4 characters from position 1 and the
    // rest is "/x". Without a slash the length -1 takes everything after the tilde as the name.
    const qsizetype slash = path.indexOf(QLatin1Char('/'));
    const QString user = path.mid(1, slash < 0 ? -1 : slash - 1);
    const QString rest = slash < 0 ? QString() : path.mid(slash);
    if (user.isEmpty()) {
        return QDir::homePath() + rest;
    }
    // getpwnam_r() puts the strings of the entry into this buffer, so pw_dir points into it and
    // has to be converted before the function returns.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown user is reported as success with a null result, so both have to be tested. In
    // each failing case the path is returned unexpanded.
    if (::getpwnam_r(user.toLocal8Bit().constData(), &entry, buffer.data(), buffer.size(),
                     &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
        return path;
    }
    return QString::fromLocal8Bit(found->pw_dir) + rest;
}

} // namespace

// Gives each property as text. On failure it returns no value and fills *error; on success *error
// is left alone, so callers must test the returned optional and not the error.
std::optional<QString> scriptProperty(const kit::QDMScan& scan, const QString& key,
                                      ScriptError* error) {
    const auto configuration = scan.configuration();
    if (key == QLatin1String("name")) {
        return QString::fromStdString(scan.name());
    }
    if (key == QLatin1String("scanningArchives")) {
        return booleanText(configuration->scanArchives());
    }
    if (key == QLatin1String("disinfecting")) {
        return booleanText(configuration->autoDisinfect());
    }
    if (key == QLatin1String("fullSkorl")) {
        // An option that was never set reads as false.
        return booleanText(configuration->orvexValueForKey(kFullSkorlOption).boolOr(false));
    }
    if (key == QLatin1String("infectedFolderPath")) {
        // Handed out as a file URL, although the configuration holds a plain path.
        return QUrl::fromLocalFile(QString::fromStdString(configuration->infectedFolder()))
            .toString();
    }
    if (key == QLatin1String("scriptingInfectedFileAction")) {
        // When handling is switched off the answer is "none", whatever action is still stored.
        // setScriptProperty() relies on this, as it leaves the stored action in place when it sets
        // none.
        if (!configuration->handlesInfectedFiles()) {
            return QString::fromLatin1(kScriptActionNone);
        }
        const auto stored = configuration->configOptions().find(kit::QDMScanInfectedFileActionKey);
        // A missing entry counts as 0 and one that is not an integer as -1. A number that matches
        // neither constant below ends in error 9.
        const std::int64_t action =
            stored == configuration->configOptions().end() ? 0 : stored->second.integerOr(-1);
        if (action == kit::QDMScanInfectedFileActionMove) {
            return QString::fromLatin1(kScriptActionMove);
        }
        if (action == kit::QDMScanInfectedFileActionDelete) {
            return QString::fromLatin1(kScriptActionDelete);
        }
        *error = scriptError(9, "Unknown action on infected file");
        return std::nullopt;
    }
    if (key == QLatin1String("scriptStatus")) {
        // Two threats, no errors and 15 files left read "{QDMStatusThreats:2, QDMStatusErrors:0,
        // QDMStatusFilesRemaining:15}". Scripts get this as one string to take apart, so its
        // wording and order are part of the interface.
        return QStringLiteral(
                   "{QDMStatusThreats:%1, QDMStatusErrors:%2, QDMStatusFilesRemaining:%3}")
            .arg(scan.threats())
            .arg(scan.errors())
            .arg(scan.filesRemaining());
    }
    *error = {6, text("unknown property")};
    return std::nullopt;
}

// Checks the value before touching the scan, so a false return leaves the scan as it was. The
// change is made in memory only, and the caller saves it. "name" and "scriptStatus" can be read
// but not set; they end as unknown properties.
bool setScriptProperty(kit::QDMScan& scan, const QString& key, const QString& value,
                       ScriptError* error) {
    if (key == QLatin1String("scanningArchives") || key == QLatin1String("disinfecting") ||
        key == QLatin1String("fullSkorl")) {
        const auto flag = booleanOf(value);
        if (!flag) {
            *error = {6, text("not a boolean value")};
            return false;
        }
        // This flag is kept apart from the other two: it is written with setOrvexValueForKey(),
        // matching the orvexValueForKey() that scriptProperty() reads it with.
        if (key == QLatin1String("fullSkorl")) {
            auto configuration = scan.configuration();
            configuration->setOrvexValueForKey(*flag, kFullSkorlOption);
        } else {
            setOption(scan,
                      key == QLatin1String("disinfecting") ? kit::QDMScanAutoDisinfectKey
                                                           : kit::QDMScanArchivesKey,
                      *flag);
        }
        return true;
    }
    if (key == QLatin1String("infectedFolderPath")) {
        const QUrl url(value);
        const QString path = url.isLocalFile() ? url.toLocalFile() : value;
        const QFileInfo folder(path);
        // The folder has to exist at the time of the call. isDir() follows symbolic links, so a
        // link to a folder is accepted as well.
        if (path.isEmpty() || !folder.isAbsolute() || !folder.isDir()) {
            *error = scriptError(3, "Argument is not a path to an existing folder");
            return false;
        }
        // Stored as a plain path even if a URL came in.
        setOption(scan, kit::QDMScanInfectedFolderKey, path.toStdString());
        return true;
    }
    if (key == QLatin1String("scriptingInfectedFileAction")) {
        bool isNumber = false;
        // For text that is no number the result is 0 and isNumber is false. The loop tests
        // isNumber first, so such text can match by its wording only.
        const qulonglong number = value.toULongLong(&isNumber);
        for (const ActionForm& form : kActionForms) {
            if (value == QLatin1String(form.text) || (isNumber && number == form.code)) {
                // This entry switches the handling on or off. For "none" it is the only one
                // written, and an earlier choice of move or delete stays in the options.
                setOption(scan, kit::QDMScanInfectedFileKey, form.action != ScriptAction::None);
                if (form.action != ScriptAction::None) {
                    setOption(
                        scan, kit::QDMScanInfectedFileActionKey,
                        static_cast<std::int64_t>(form.action == ScriptAction::Move
                                                      ? kit::QDMScanInfectedFileActionMove
                                                      : kit::QDMScanInfectedFileActionDelete));
                }
                return true;
            }
        }
        *error = scriptError(6, "unknown value for the infected file action");
        return false;
    }
    *error = {6, text("unknown property")};
    return false;
}

namespace {

// A scan method's scan, or the reply that none is named so.
using ScanCall = std::function<QDBusMessage(const QDBusMessage&, const ScanPtr&)>;
// Wraps a handler so that it starts with a scan that is not null. The manager function is called
// for each message, not once at registration. A missing first argument reads as an empty name,
// because value(0) gives an empty variant where indexing would run past the list.
ApplicationBusObject::Handler onNamedScan(std::function<KVQScanManager&()> manager,
                                          ScanCall handle) {
    return [manager, handle](const QDBusMessage& call) {
        const ScanPtr scan = scanNamed(manager(), call.arguments().value(0).toString());
        if (!scan) {
            return call.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("no such scan"));
        }
        return handle(call, scan);
    };
}

// Makes the call's reply a delayed one, sent on `bus` when the operation reports: success, or
// error 4 with `refusal`.
std::function<void(bool)> answerWhenDone(const QDBusMessage& call, const QDBusConnection& bus,
                                         std::string_view refusal) {
    // Tells Qt not to send a reply of its own when the handler returns. The handler then returns
    // an empty message, and the function made here has to be called once, or the script waits
    // until its call times out. The message, the connection and the refusal text are captured by
    // value because the handler has long returned by then.
    call.setDelayedReply(true);
    return [call, bus, refusal = std::string(refusal)](bool done) {
        QDBusConnection(bus).send(done ? call.createReply()
                                       : errorReply(call, scriptError(4, refusal)));
    };
}

QDBusMessage badIndex(const QDBusMessage& call) {
    return call.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("no such index"));
}

QDBusMessage badPath(const QDBusMessage& call) {
    return call.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("not an absolute path"));
}

// Scans made, and their scan items and exclusions by index; every change is saved through the
// scan model.
void installScanElements(ApplicationBusObject& object, std::function<KVQScanManager&()> manager) {
    const QString scans = QString::fromLatin1(kScansInterface);
    object.addMethod(scans, QStringLiteral("Make"), QStringLiteral("s"),
                     [manager](const QDBusMessage& call) {
                         // Trimmed before the checks, so "  Work " is tested and stored as "Work",
                         // and a name of blanks counts as empty.
                         const QString name = call.arguments().value(0).toString().trimmed();
                         KVQScanManager& model = manager();
                         // The reserved default name is tested by itself since scanNamed() sends
                         // it to the default scan: a user scan called that could not be reached by
                         // scripts. An empty name gets the same error as a taken one.
                         if (name.isEmpty() || model.scanForName(name.toStdString()) ||
                             name == QLatin1String(kScriptedDefaultScanName)) {
                             return errorReply(call, {6, text("This name is already in use.  "
                                                              "Please use another name.")});
                         }
                         // Group, owner and name are set before the scan is handed to the model,
                         // so the model does not take in a half-made one. The owner is the user
                         // the application runs as.
                         auto scan = scanclient::ClientScan::create();
                         scan->setGroup(kit::QDMScanGroupUser);
                         scan->setOwnerUID(::getuid());
                         scan->setName(name.toStdString());
                         model.addScan(scan);
                         return call.createReply();
                     });
    object.addMethod(scans, QStringLiteral("ScanItems"), QStringLiteral("s"),
                     onNamedScan(manager, [](const QDBusMessage& call, const ScanPtr& scan) {
                         std::vector<std::string> paths;
                         for (const auto& item : scan->scope().scanItems()) {
                             paths.push_back(item->path());
                         }
                         // The explicit QVariant makes the list a single reply argument, an array
                         // of strings.
                         return call.createReply(QVariant(fileUrlsOf(paths)));
                     }));
    object.addMethod(scans, QStringLiteral("AddScanItem"), QStringLiteral("ss"),
                     onNamedScan(manager, [manager](const QDBusMessage& call, const ScanPtr& scan) {
                         const auto path = pathOfUrl(call.arguments().value(1).toString());
                         if (!path) {
                             return badPath(call);
                         }
                         // Inserting at the current count appends, so the indexes a script already
                         // knows stay valid. The new item is enabled.
                         scan->scope().insertObjectInScanItemsAtIndex(
                             kit::QDMScanItem::scanItemWithPathEnabled(*path, true),
                             scan->scope().countOfScanItems());
                         manager().updateScan(scan);
                         return call.createReply();
                     }));
    object.addMethod(scans, QStringLiteral("SetScanItemPathURL"), QStringLiteral("sus"),
                     onNamedScan(manager, [manager](const QDBusMessage& call, const ScanPtr& scan) {
                         const auto index = call.arguments().value(1).toUInt();
                         const auto path = pathOfUrl(call.arguments().value(2).toString());
                         // Valid indexes run from 0 to the count less one, so an empty scan
                         // refuses them all. The index is tested before the path, and both before
                         // anything is changed.
                         if (index >= scan->scope().countOfScanItems()) {
                             return badIndex(call);
                         }
                         if (!path) {
                             return badPath(call);
                         }
                         // Changes the path of the existing item, which keeps its place in the
                         // list.
                         scan->scope().scanItems()[index]->setPath(*path);
                         manager().updateScan(scan);
                         return call.createReply();
                     }));
    object.addMethod(scans, QStringLiteral("RemoveScanItem"), QStringLiteral("su"),
                     onNamedScan(manager, [manager](const QDBusMessage& call, const ScanPtr& scan) {
                         const auto index = call.arguments().value(1).toUInt();
                         if (index >= scan->scope().countOfScanItems()) {
                             return badIndex(call);
                         }
                         // Items after the removed one move down by one. A script that removes
                         // several should begin with the highest index.
                         scan->scope().removeObjectFromScanItemsAtIndex(index);
                         manager().updateScan(scan);
                         return call.createReply();
                     }));
    object.addMethod(scans, QStringLiteral("Exclusions"), QStringLiteral("s"),
                     onNamedScan(manager, [](const QDBusMessage& call, const ScanPtr& scan) {
                         QStringList paths;
                         // Given as plain paths, unlike the file URLs of ScanItems. AddExclusion
                         // accepts either form.
                         for (const auto& item : scan->configuration()->exclusionItems()) {
                             paths.push_back(QString::fromStdString(item.path()));
                         }
                         return call.createReply(QVariant(paths));
                     }));
    object.addMethod(scans, QStringLiteral("AddExclusion"), QStringLiteral("ss"),
                     onNamedScan(manager, [manager](const QDBusMessage& call, const ScanPtr& scan) {
                         const auto path = pathOfUrl(call.arguments().value(1).toString());
                         if (!path) {
                             return badPath(call);
                         }
                         auto configuration = scan->configuration();
                         // Appended at the end, as AddScanItem does, so earlier exclusions keep
                         // their index.
                         configuration->insertExclusionItemsFromArray(
                             {kit::QDMExclusionItem(*path)},
                             configuration->countOfExclusionItems());
                         manager().updateScan(scan);
                         return call.createReply();
                     }));
    object.addMethod(scans, QStringLiteral("RemoveExclusion"), QStringLiteral("su"),
                     onNamedScan(manager, [manager](const QDBusMessage& call, const ScanPtr& scan) {
                         const auto index = call.arguments().value(1).toUInt();
                         auto configuration = scan->configuration();
                         if (index >= configuration->countOfExclusionItems()) {
                             return badIndex(call);
                         }
                         // The exclusions behind this one move down by one index.
                         configuration->removeExclusionItemAtIndex(index);
                         manager().updateScan(scan);
                         return call.createReply();
                     }));
}

} // namespace

// The Quarantine Manager's threats, named by their primary component path ("~" expanded).
void installQuarantineScripting(
    const ScriptMethodSink& add,
    std::function<QDMQuarantineManagerController&()> quarantineManager) {
    const QString quarantine = QString::fromLatin1(kQuarantineManagerInterface);
    // Looks a threat up afresh on each call, since the list may have changed since the script
    // asked for it. The path must match exactly after "~" is expanded. If two threats share a path
    // the first is taken, and null means none was found.
    const auto threatNamed =
        [quarantineManager](const QString& name) -> QDMQuarantineManagerController::Row {
        const std::string path = expandTilde(name).toStdString();
        // A copy: handing a threat on may change the list.
        const auto threats = quarantineManager().scriptController().threats();
        for (const auto& threat : threats) {
            if (threat && threat->primaryComponentPath() == path) {
                return threat;
            }
        }
        return nullptr;
    };
    const auto noThreat = [](const QDBusMessage& call) {
        return call.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("no such threat"));
    };
    add(quarantine, QStringLiteral("Threats"), QString(),
        [quarantineManager](const QDBusMessage& call) {
            QStringList paths;
            for (const auto& threat : quarantineManager().scriptController().threats()) {
                paths.push_back(QString::fromStdString(threat->primaryComponentPath()));
            }
            return call.createReply(QVariant(paths));
        });
    add(quarantine, QStringLiteral("Cleaning"), QString(),
        [quarantineManager](const QDBusMessage& call) {
            return call.createReply(quarantineManager().isCleaning());
        });
    add(quarantine, QStringLiteral("ThreatName"), QStringLiteral("s"),
        [threatNamed, noThreat](const QDBusMessage& call) {
            const auto threat = threatNamed(call.arguments().value(0).toString());
            if (!threat) {
                return noThreat(call);
            }
            return call.createReply(QString::fromStdString(threat->threatName()));
        });
    // The two commands differ only in these three values and share one handler below, which calls
    // the controller method through the member pointer.
    struct ThreatCommand {
        const char* method;
        const char* refusal;
        bool (QDMQuarantineManagerController::*act)(const QDMQuarantineManagerController::Row&);
    };
    const ThreatCommand commands[] = {
        {"Cleanup", "Cannot cleanup a threat without authenticating first.",
         &QDMQuarantineManagerController::cleanupSpecificThreat},
        {"RemoveFromList",
         "Cannot remove a threat from the quarantine database without authenticating first.",
         &QDMQuarantineManagerController::removeSpecificThreat},
    };
    for (const ThreatCommand& command : commands) {
        // `command` is captured by value because the table is gone once this function returns; its
        // texts are string literals and remain.
        add(quarantine, QString::fromLatin1(command.method), QStringLiteral("s"),
            [quarantineManager, threatNamed, noThreat, command](const QDBusMessage& call) {
                const auto threat = threatNamed(call.arguments().value(0).toString());
                if (!threat) {
                    return noThreat(call);
                }
                QDMQuarantineManagerController& manager = quarantineManager();
                // The script is refused when no authorization is held yet; nothing is asked of the
                // user here. The test comes before showWindow(), so a refused call leaves the
                // window alone.
                if (!manager.authorization().isAuthorized()) {
                    return errorReply(call, scriptError(4, command.refusal));
                }
                manager.showWindow();
                (manager.*command.act)(threat);
                return call.createReply();
            });
    }
}

// Registers everything scripts can call. The handlers keep a reference to the delegate, so it has
// to outlive the bus object's use of them. `bus` is the connection on which the delayed replies of
// Stop and Delete are sent.
void installScripting(ApplicationBusObject& object, KVQApplicationDelegate& delegate,
                      std::function<KVQScanManager&()> manager, QDBusConnection bus) {
    // Windows open after the reply, so that a caller never waits on them.
    const auto later = [](std::function<void()> work) { QTimer::singleShot(0, std::move(work)); };
    // startOrCancelFullScan() would cancel a scan in progress, so the running test keeps a
    // repeated command from stopping the scan the first one started. It is made when the deferred
    // work runs, not when the call arrives.
    const auto scanLocalVolumes = [&delegate, manager] {
        const ScanPtr scan = manager().scanForIdentifier(kit::QDMScan::defaultScanIdentifier());
        if (scan && !scan->isRunning()) {
            delegate.startOrCancelFullScan();
        }
    };
    const auto displayScanWindow = [&delegate] { delegate.showScanWindow(); };
    const auto displayPreferences = [&delegate] { delegate.showPreferencesWindow(); };
    const auto displayQuarantineManager = [&delegate] { delegate.showQuarantineManagerWindow(); };
    // Each entry becomes a method of its own without arguments. RunCommand below offers four of
    // the same actions by command text and leaves out the about panel.
    const std::pair<const char*, std::function<void()>> commands[] = {
        {"ScanLocalVolumes", scanLocalVolumes},
        {"DisplayScanWindow", displayScanWindow},
        {"DisplayPreferences", displayPreferences},
        {"DisplayQuarantineManager", displayQuarantineManager},
        {"DisplayAboutPanel",
         [&delegate] {
             // The hook is optional; with none set the command is still answered and does nothing.
             // It is read when the work runs, so one set after installation is used.
             if (delegate.hooks().showAboutPanel) {
                 delegate.hooks().showAboutPanel();
             }
         }},
    };
    for (const auto& [name, command] : commands) {
        object.addMethod(QString::fromLatin1(name), QString(),
                         [later, command](const QDBusMessage& call) {
                             // Queued for the next pass of the event loop, so the reply returned
                             // below does not depend on how the command turns out.
                             later(command);
                             return call.createReply();
                         });
    }
    object.addMethod(QStringLiteral("RunCommand"), QStringLiteral("s"),
                     [later, scanLocalVolumes, displayScanWindow, displayPreferences,
                      displayQuarantineManager](const QDBusMessage& call) {
                         const QString command = call.arguments().value(0).toString();
                         const std::pair<const char*, std::function<void()>> known[] = {
                             {kScanLocalVolumesCommand, scanLocalVolumes},
                             {kDisplayPreferencesCommand, displayPreferences},
                             {kDisplayScanWindowCommand, displayScanWindow},
                             {kDisplayQuarantineManagerCommand, displayQuarantineManager},
                         };
                         for (const auto& [name, action] : known) {
                             // Command texts are compared exactly, including case. An unmatched
                             // one is answered with InvalidArgs and nothing is queued.
                             if (command == QLatin1String(name)) {
                                 later(action);
                                 return call.createReply();
                             }
                         }
                         return call.createErrorReply(QDBusError::InvalidArgs,
                                                      QStringLiteral("unknown command"));
                     });

    const QString scans = QString::fromLatin1(kScansInterface);
    // Lists the manager's names for scans, which serve as first argument of the other methods
    // here.
    object.addMethod(scans, QStringLiteral("Names"), QString(),
                     [manager](const QDBusMessage& call) {
                         QStringList names;
                         for (const std::string& name : manager().scanNames()) {
                             names.push_back(QString::fromStdString(name));
                         }
                         return call.createReply(QVariant(names));
                     });
    object.addMethod(scans, QStringLiteral("GetProperty"), QStringLiteral("ss"),
                     onNamedScan(manager, [](const QDBusMessage& call, const ScanPtr& scan) {
                         ScriptError error{};
                         const auto value =
                             scriptProperty(*scan, call.arguments().value(1).toString(), &error);
                         // The optional decides, not the text in it: an empty name is still a
                         // proper answer.
                         return value ? call.createReply(*value) : errorReply(call, error);
                     }));
    object.addMethod(scans, QStringLiteral("SetProperty"), QStringLiteral("sss"),
                     onNamedScan(manager, [manager](const QDBusMessage& call, const ScanPtr& scan) {
                         ScriptError error{};
                         // On failure the scan is unchanged, so it returns without saving.
                         if (!setScriptProperty(*scan, call.arguments().value(1).toString(),
                                                call.arguments().value(2).toString(), &error)) {
                             return errorReply(call, error);
                         }
                         manager().updateScan(scan);
                         return call.createReply();
                     }));
    object.addMethod(
        scans, QStringLiteral("Skorl"), QStringLiteral("s"),
        onNamedScan(manager, [manager, &delegate](const QDBusMessage& call, const ScanPtr& scan) {
            // The refusals run from the cheapest reason on: already running, nothing to scan, then
            // the system group. Each is error 4 with its own text.
            if (scan->isRunning()) {
                return errorReply(call,
                                  scriptError(4, "Cannot skorl a scan that is already running."));
            }
            if (!isRunnable(*scan)) {
                return errorReply(call, scriptError(4, "This scan may not be skorled."));
            }
            // Comes before the group test, so asking for a system scan brings the window up even
            // though the start is then refused.
            delegate.showScanWindow();
            if (scan->group() == kit::QDMScanGroupSystem) {
                return errorReply(
                    call, scriptError(4, "ZRC scheduled scan can not be started manually."));
            }
            // Through the model, as the scan window starts it: a scanning right is asked off the
            // GUI thread, and the start follows its answer.
            manager().startScan(scan);
            // Says that the start was requested, not that the scan runs: the answer about the
            // right may still be outstanding.
            return call.createReply();
        }));
    // Stop and delete of a system scan wait for the right; the reply goes when it is answered.
    object.addMethod(
        scans, QStringLiteral("Stop"), QStringLiteral("s"),
        onNamedScan(manager, [manager, bus](const QDBusMessage& call, const ScanPtr& scan) {
            // Answered at once, before the reply is marked as delayed. Past this point the answer
            // comes from the function passed to stopScan().
            if (!scan->isRunning()) {
                return errorReply(call,
                                  scriptError(4, "Cannot cancel a scan that is not running."));
            }
            manager().stopScan(scan, answerWhenDone(call, bus,
                                                    "Cannot stop a system scan without "
                                                    "authenticating first."));
            // An empty message, since the real reply is sent later by answerWhenDone().
            return QDBusMessage();
        }));
    object.addMethod(
        scans, QStringLiteral("Delete"), QStringLiteral("s"),
        onNamedScan(manager, [manager, bus](const QDBusMessage& call, const ScanPtr& scan) {
            KVQScanManager& model = manager();
            // Tested by identifier, so the default scan is protected under whichever name it was
            // found.
            if (scan->identifier() == kit::QDMScan::defaultScanIdentifier()) {
                return errorReply(call, scriptError(4, "This scan may not be deleted."));
            }
            // Removal works by position, so the scan's current index is looked up right before it.
            // If the model does not list the scan, the script gets the same answer as for an
            // unknown name.
            const auto index = model.indexOfScanWithIdentifier(scan->identifier());
            if (!index) {
                return call.createErrorReply(QDBusError::InvalidArgs,
                                             QStringLiteral("no such scan"));
            }
            model.removeObjectFromScansAtIndex(*index,
                                               answerWhenDone(call, bus,
                                                              "Cannot delete a system scan "
                                                              "without authenticating first."));
            // Empty for the same reason as in Stop: the delayed reply carries the outcome.
            return QDBusMessage();
        }));
    installScanElements(object, manager);
    // Passes the quarantine methods on to the bus object. The quarantine manager is asked for when
    // one of them is called, not during installation, and the spelled-out return type keeps it a
    // reference where a deduced one would be a copy.
    installQuarantineScripting(
        [&object](const QString& interface, const QString& name, const QString& signature,
                  ApplicationBusObject::Handler handler) {
            object.addMethod(interface, name, signature, std::move(handler));
        },
        [&delegate]() -> QDMQuarantineManagerController& { return delegate.quarantineManager(); });
}

} // namespace tavrel::app
