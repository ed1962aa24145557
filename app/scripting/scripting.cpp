#include "app/scripting/scripting.h"

#include "app/common/text_lookup.h"
#include "app/shell/application_bus.h"
#include "app/shell/application_delegate.h"
#include "outside/scankit/scan.h"
#include "outside/scankit/scan_keys.h"

#include <QFileInfo>
#include <QTimer>
#include <QUrl>
#include <array>

namespace tavrel::app {
namespace kit = scankit;

namespace {

constexpr const char* kFullSkorlOption = "FullSkorl";
constexpr const char* kScriptedDefaultScanName = "Scan This Mac";

// The four-character codes of the three actions, as numbers.
constexpr std::uint32_t fourCharacterCode(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(code[0]) << 24) |
           (static_cast<std::uint32_t>(code[1]) << 16) |
           (static_cast<std::uint32_t>(code[2]) << 8) | static_cast<std::uint32_t>(code[3]);
}

enum class ScriptAction { None, Move, Delete };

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

ScriptError scriptError(int number, std::string_view english) {
    return {number, text(english)};
}

QDBusMessage errorReply(const QDBusMessage& call, const ScriptError& error) {
    return call.createErrorReply(
        QString::fromLatin1(kScriptErrorPrefix) + QString::number(error.number), error.text);
}

QString booleanText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

std::optional<bool> booleanOf(const QString& value) {
    if (value == QLatin1String("true") || value == QLatin1String("1")) {
        return true;
    }
    if (value == QLatin1String("false") || value == QLatin1String("0")) {
        return false;
    }
    return std::nullopt;
}

void setOption(kit::QDMScan& scan, std::string_view key, pl::Value value) {
    auto configuration = scan.configuration();
    pl::Dictionary options = configuration->configOptions();
    options[std::string(key)] = std::move(value);
    configuration->setConfigOptions(std::move(options));
}

bool isRunnable(const kit::QDMScan& scan) {
    return scan.scope().isAllLocalVolumes() || !scan.scope().arrayWithAllScanPaths().empty();
}

ScanPtr scanNamed(KVQScanManager& manager, const QString& name) {
    if (name == QLatin1String(kScriptedDefaultScanName)) {
        return manager.scanForIdentifier(kit::QDMScan::defaultScanIdentifier());
    }
    return manager.scanForName(name.toStdString());
}

} // namespace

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
        return booleanText(configuration->orvexValueForKey(kFullSkorlOption).boolOr(false));
    }
    if (key == QLatin1String("infectedFolderPath")) {
        return QUrl::fromLocalFile(QString::fromStdString(configuration->infectedFolder()))
            .toString();
    }
    if (key == QLatin1String("scriptingInfectedFileAction")) {
        if (!configuration->handlesInfectedFiles()) {
            return QString::fromLatin1(kScriptActionNone);
        }
        const auto stored = configuration->configOptions().find(kit::QDMScanInfectedFileActionKey);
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
        return QStringLiteral(
                   "{QDMStatusThreats:%1, QDMStatusErrors:%2, QDMStatusFilesRemaining:%3}")
            .arg(scan.threats())
            .arg(scan.errors())
            .arg(scan.filesRemaining());
    }
    *error = {6, text("unknown property")};
    return std::nullopt;
}

bool setScriptProperty(kit::QDMScan& scan, const QString& key, const QString& value,
                       ScriptError* error) {
    if (key == QLatin1String("scanningArchives") || key == QLatin1String("disinfecting") ||
        key == QLatin1String("fullSkorl")) {
        const auto flag = booleanOf(value);
        if (!flag) {
            *error = {6, text("not a boolean value")};
            return false;
        }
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
        if (path.isEmpty() || !folder.isAbsolute() || !folder.isDir()) {
            *error = scriptError(3, "Argument is not a path to an existing folder");
            return false;
        }
        setOption(scan, kit::QDMScanInfectedFolderKey, path.toStdString());
        return true;
    }
    if (key == QLatin1String("scriptingInfectedFileAction")) {
        bool isNumber = false;
        const qulonglong number = value.toULongLong(&isNumber);
        for (const ActionForm& form : kActionForms) {
            if (value == QLatin1String(form.text) || (isNumber && number == form.code)) {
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

void installScripting(ApplicationBusObject& object, KVQApplicationDelegate& delegate,
                      std::function<KVQScanManager&()> manager, QDBusConnection bus) {
    // Windows open after the reply, so that a caller never waits on them.
    const auto later = [](std::function<void()> work) { QTimer::singleShot(0, std::move(work)); };
    const auto scanLocalVolumes = [&delegate, manager] {
        const ScanPtr scan = manager().scanForIdentifier(kit::QDMScan::defaultScanIdentifier());
        if (scan && !scan->isRunning()) {
            delegate.startOrCancelFullScan();
        }
    };
    const auto displayScanWindow = [&delegate] { delegate.showScanWindow(); };
    const auto displayPreferences = [&delegate] { delegate.showPreferencesWindow(); };
    const auto displayQuarantineManager = [&delegate] { delegate.showQuarantineManagerWindow(); };
    const std::pair<const char*, std::function<void()>> commands[] = {
        {"ScanLocalVolumes", scanLocalVolumes},
        {"DisplayScanWindow", displayScanWindow},
        {"DisplayPreferences", displayPreferences},
        {"DisplayQuarantineManager", displayQuarantineManager},
        {"DisplayAboutPanel",
         [&delegate] {
             if (delegate.hooks().showAboutPanel) {
                 delegate.hooks().showAboutPanel();
             }
         }},
    };
    for (const auto& [name, command] : commands) {
        object.addMethod(QString::fromLatin1(name), QString(),
                         [later, command](const QDBusMessage& call) {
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
                             if (command == QLatin1String(name)) {
                                 later(action);
                                 return call.createReply();
                             }
                         }
                         return call.createErrorReply(QDBusError::InvalidArgs,
                                                      QStringLiteral("unknown command"));
                     });

    const QString scans = QString::fromLatin1(kScansInterface);
    object.addMethod(scans, QStringLiteral("Names"), QString(),
                     [manager](const QDBusMessage& call) {
                         QStringList names;
                         for (const std::string& name : manager().scanNames()) {
                             names.push_back(QString::fromStdString(name));
                         }
                         return call.createReply(QVariant(names));
                     });
    const auto notFound = [](const QDBusMessage& call) {
        return call.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("no such scan"));
    };
    object.addMethod(scans, QStringLiteral("GetProperty"), QStringLiteral("ss"),
                     [manager, notFound](const QDBusMessage& call) {
                         const ScanPtr scan =
                             scanNamed(manager(), call.arguments().value(0).toString());
                         if (!scan) {
                             return notFound(call);
                         }
                         ScriptError error{};
                         const auto value =
                             scriptProperty(*scan, call.arguments().value(1).toString(), &error);
                         return value ? call.createReply(*value) : errorReply(call, error);
                     });
    object.addMethod(scans, QStringLiteral("SetProperty"), QStringLiteral("sss"),
                     [manager, notFound](const QDBusMessage& call) {
                         const ScanPtr scan =
                             scanNamed(manager(), call.arguments().value(0).toString());
                         if (!scan) {
                             return notFound(call);
                         }
                         ScriptError error{};
                         if (!setScriptProperty(*scan, call.arguments().value(1).toString(),
                                                call.arguments().value(2).toString(), &error)) {
                             return errorReply(call, error);
                         }
                         manager().updateScan(scan);
                         return call.createReply();
                     });
    object.addMethod(
        scans, QStringLiteral("Skorl"), QStringLiteral("s"),
        [manager, notFound, &delegate](const QDBusMessage& call) {
            const ScanPtr scan = scanNamed(manager(), call.arguments().value(0).toString());
            if (!scan) {
                return notFound(call);
            }
            if (scan->isRunning()) {
                return errorReply(call,
                                  scriptError(4, "Cannot skorl a scan that is already running."));
            }
            if (!isRunnable(*scan)) {
                return errorReply(call, scriptError(4, "This scan may not be skorled."));
            }
            delegate.showScanWindow();
            if (scan->group() == kit::QDMScanGroupSystem) {
                return errorReply(
                    call, scriptError(4, "ZRC scheduled scan can not be started manually."));
            }
            scan->start();
            return call.createReply();
        });
    // Stop and delete of a system scan wait for the right; the reply goes when it is answered.
    object.addMethod(
        scans, QStringLiteral("Stop"), QStringLiteral("s"),
        [manager, notFound, bus](const QDBusMessage& call) {
            const ScanPtr scan = scanNamed(manager(), call.arguments().value(0).toString());
            if (!scan) {
                return notFound(call);
            }
            if (!scan->isRunning()) {
                return errorReply(call,
                                  scriptError(4, "Cannot cancel a scan that is not running."));
            }
            call.setDelayedReply(true);
            manager().stopScan(scan, [call, bus](bool stopped) {
                QDBusConnection(bus).send(
                    stopped ? call.createReply()
                            : errorReply(call, scriptError(4, "Cannot stop a system scan "
                                                              "without authenticating first.")));
            });
            return QDBusMessage();
        });
    object.addMethod(
        scans, QStringLiteral("Delete"), QStringLiteral("s"),
        [manager, notFound, bus](const QDBusMessage& call) {
            KVQScanManager& model = manager();
            const ScanPtr scan = scanNamed(model, call.arguments().value(0).toString());
            if (!scan) {
                return notFound(call);
            }
            const auto index = model.indexOfScanWithIdentifier(scan->identifier());
            if (!index) {
                return notFound(call);
            }
            call.setDelayedReply(true);
            model.removeObjectFromScansAtIndex(*index, [call, bus](bool removed) {
                QDBusConnection(bus).send(
                    removed ? call.createReply()
                            : errorReply(call, scriptError(4, "Cannot delete a system scan "
                                                              "without authenticating first.")));
            });
            return QDBusMessage();
        });
}

} // namespace tavrel::app
