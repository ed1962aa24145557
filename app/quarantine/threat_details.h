// What the details area below the Quarantine Manager's table says about the selection
// (QDMThreatDetailsController's composite): the name, the dates, what can be done, and the paths
// of the components and where they were first found.
//
// Paths and locations come from the scan server, which masks what this user may not read as
// "...". A location inside a file (an archive member) is shown after its path in brackets only
// when the location really continues the path; anything else shows the path alone.
//
// Threads: the GUI thread (the locale's date formats).
#pragma once

#include "app/quarantine/quarantine_item.h"

#include <QString>
#include <memory>
#include <optional>
#include <vector>

namespace tavrel::app {

struct ComponentDetails {
    std::optional<QString> path;
    std::optional<QString> originalPath;
    bool requiresAuthorizationToView = false;
};

ComponentDetails detailsForComponent(const pl::Dictionary& component);

struct CompositeThreat {
    QString name;
    QString date;
    QString location;
    std::optional<QString> originalFilePaths;
    QString availableActions;
    // Which of the three the selection was.
    enum class Kind { NoSelection, OneThreat, MultipleSelection } kind = Kind::NoSelection;
};

CompositeThreat
compositeThreatFromSelection(const std::vector<std::shared_ptr<QDMQuarantineItem>>& rows);

// "medium date, short time" in the current locale, for a Unix time.
QString detectionDateText(double unixTime);

} // namespace tavrel::app
