/*
 * Turns the selected rows into the texts of the details area. An empty selection and one of
 * several rows give fixed phrases; a single row has its property list read for the dates and the
 * component paths. Each component goes through detailsForComponent(), which keeps a masked path as
 * it is and otherwise adds the place inside an archive in brackets. Values that are absent or of
 * another type are treated alike, as not there, so an incomplete threat still yields a composite.
 * Nothing is kept between calls.
 */
#include "app/quarantine/threat_details.h"

#include "desktop/common/text_lookup.h"
#include "desktop/qt/display_texts.h"
#include "outside/scankit/threat_keys.h"

#include <QDateTime>
#include <QLocale>
#include <QStringList>

namespace tavrel::app {

namespace kit = scankit;

namespace {

// None both for a missing key and for a value that is not a string, so callers need no type check
// of their own.
std::optional<QString> stringOf(const pl::Dictionary& dictionary, std::string_view key) {
    const auto found = dictionary.find(key);
    const std::string* text = found == dictionary.end() ? nullptr : found->second.ifString();
    return text ? std::optional<QString>(QString::fromStdString(*text)) : std::nullopt;
}

QString localizedThreat(std::string_view english) {
    return QString::fromStdString(localizedString(english));
}

// The text of `location` after `path` and its separator, when the location continues the path;
// none otherwise (another prefix, a shorter or masked location, nothing after the separator).
std::optional<QString> innerLocation(const QString& path, const QString& location) {
    // The location must be at least two characters longer than the path, one for the separator and
    // one for the rest. This also keeps at(path.size()) in range. For "/a/f.zip" (8 characters),
    // "/a/f.zip:" has 9 and is refused.
    if (location.size() <= path.size() + 1 || !location.startsWith(path)) {
        return std::nullopt;
    }
    // A shared prefix is not enough: "/a/f.zip2/x" starts with "/a/f.zip" but goes on with "2", so
    // it names another file.
    const QChar separator = location.at(path.size());
    if (separator != QLatin1Char('/') && separator != QLatin1Char(':')) {
        return std::nullopt;
    }
    QString inner = location.mid(path.size() + 1);
    // Drops one slash after the separator, so "/a/f.zip:/in/x" gives "in/x". If that slash was all
    // there was, the result is empty and counts as none.
    if (inner.startsWith(QLatin1Char('/'))) {
        inner.remove(0, 1);
    }
    return inner.isEmpty() ? std::nullopt : std::optional<QString>(inner);
}

QString joinedPaths(const QStringList& paths) {
    return paths.join(QStringLiteral(",\n"));
}

std::optional<double> dateOf(const pl::Dictionary& threat, std::string_view key) {
    const auto found = threat.find(key);
    const auto date = found == threat.end() ? std::nullopt : found->second.ifDate();
    return date ? std::optional<double>(date->unixTime()) : std::nullopt;
}

CompositeThreat compositeOfOne(const QDMQuarantineItem& row) {
    const pl::Dictionary& threat = row.valuesDictionary();
    CompositeThreat composite;
    composite.kind = CompositeThreat::Kind::OneThreat;
    composite.name = QString::fromStdString(row.threatName());
    const auto first = dateOf(threat, kit::QDMThreatDateDetected);
    const auto last = dateOf(threat, QDMThreatDateDetectedLast);
    const QString firstText = first ? detectionDateText(*first) : QString();
    const QString lastText = last ? detectionDateText(*last) : QString();
    // Compares the formatted texts, not the times, so two detections that read the same are shown
    // as one date and not as "X and X".
    composite.date = !last || lastText == firstText
                         ? firstText
                         : QString::fromStdString(localizedFormat(
                               "%@ and %@", firstText.toStdString(), lastText.toStdString()));
    composite.availableActions = QString::fromStdString(row.detailedActionAvailable());

    QStringList paths;
    QStringList originalPaths;
    bool requiresAuthorization = false;
    const auto components = threat.find(kit::QDMThreatComponents);
    const pl::Array* list = components == threat.end() ? nullptr : components->second.ifArray();
    // The conditional makes a temporary array, which the range-for keeps alive for the whole loop.
    // A missing or wrongly typed component list simply gives no rounds.
    for (const pl::Value& value : list ? *list : pl::Array{}) {
        const pl::Dictionary* component = value.ifDictionary();
        if (component == nullptr) {
            continue;
        }
        const ComponentDetails details = detailsForComponent(*component);
        if (details.path) {
            paths.append(*details.path);
        }
        if (details.originalPath) {
            originalPaths.append(*details.originalPath);
        }
        // Set only by masked components, so readable ones that follow do not clear it.
        if (details.path && *details.path == QStringLiteral("...")) {
            requiresAuthorization = details.requiresAuthorizationToView;
        }
    }
    composite.location = joinedPaths(paths);
    // The notice becomes the first line, above the paths, which still include the "..." entries.
    if (requiresAuthorization) {
        composite.location =
            localizedThreat("To view all components of the threat, you must authenticate as an "
                            "administrator.") +
            QLatin1Char('\n') + composite.location;
    }
    // Left unset when no component has an original path; the view hides the label and its field on
    // that.
    if (!originalPaths.isEmpty()) {
        composite.originalFilePaths = joinedPaths(originalPaths);
    }
    return composite;
}

} // namespace

QString detectionDateText(double unixTime) {
    return QString::fromStdString(display::dateAndTimeOfUnixTime(unixTime));
}

ComponentDetails detailsForComponent(const pl::Dictionary& component) {
    ComponentDetails details;
    const auto path = stringOf(component, kit::QDMThreatComponentFilePath);
    const auto location = stringOf(component, kit::QDMThreatComponentLocationInformation);
    const auto originalPath = stringOf(component, kit::QDMThreatComponentOriginalFilePath);
    // Taken over before the path is looked at, so a component without a path still reports where
    // it came from.
    details.originalPath = originalPath;
    if (!path) {
        return details;
    }
    // A masked path is passed on unchanged, and its location is not consulted.
    if (*path == QStringLiteral("...")) {
        details.path = *path;
        details.requiresAuthorizationToView = true;
        return details;
    }
    details.path = *path;
    const auto inner = location ? innerLocation(*path, *location) : std::nullopt;
    if (inner) {
        // "/a/f.zip" with the location "/a/f.zip/in/x" becomes "/a/f.zip [in/x]". Both values go
        // into one arg() call, which fills them in a single pass; chained calls would also replace
        // a "%2" occurring in the path itself.
        details.path = QStringLiteral("%1 [%2]").arg(*path, *inner);
        if (originalPath) {
            details.originalPath = QStringLiteral("%1 [%2]").arg(*originalPath, *inner);
        }
    }
    return details;
}

CompositeThreat
compositeThreatFromSelection(const std::vector<std::shared_ptr<QDMQuarantineItem>>& rows) {
    CompositeThreat composite;
    if (rows.empty()) {
        composite.name = localizedThreat("No selection");
        return composite;
    }
    if (rows.size() == 1) {
        return compositeOfOne(*rows.front());
    }
    // Only the name and the action text are set for several rows; the date and the paths stay
    // empty.
    composite.kind = CompositeThreat::Kind::MultipleSelection;
    composite.name = localizedThreat("Multiple selection");
    std::size_t cleanable = 0;
    for (const auto& row : rows) {
        cleanable += row->isCleanupable() ? 1 : 0;
    }
    // At least two rows get here, so equality cannot mean zero out of zero.
    if (cleanable == rows.size()) {
        composite.availableActions = localizedThreat("All the selected threats can be cleaned up.");
    } else if (cleanable > 0) {
        composite.availableActions =
            localizedThreat("Only some of the selected threats can be cleaned up.");
    } else {
        composite.availableActions = localizedThreat(
            "The threats cannot be cleaned up. Please click the threat name above for "
            "manual cleanup instructions.");
    }
    return composite;
}

} // namespace tavrel::app
