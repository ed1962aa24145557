// The update road of tavrel-road: Update Now from the tray agent's status menu, beside an update
// daemon with a new data set to give. Not for the delivered programs.
//
// Threads: main only.
#pragma once

#include "tools/tavrel-road/road_program.h"

#include <QString>

namespace tavrel::road {

// Drives the agent (TavrelUIServer, started with the hook) through an update run the person
// starts: the tray settled, Update Now chosen from the status menu, the update monitor opening
// and following the run to "updated" while the icon animates, and the icon's look coming back.
// Each step prints a line; the monitor mid-download, the monitor at the end and the looks the
// icon took go to `pictures` as update-1-monitor-downloading.png, update-2-monitor-updated.png
// and update-3-tray-looks.png. `scratch` is a folder of the road's own. Stops the road with
// fail() at the first step that did not happen.
void runUpdateRoad(const Program& agent, const QString& pictures, const QString& scratch);

} // namespace tavrel::road
