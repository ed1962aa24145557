// After an installation: the engines are told to load the data it placed. Vigimon gets its
// restart command on its root-only socket (its cache purged, the data reloaded), each of
// TavrelScanD's two pools an updateData (its first worker loads the data for the pool). Only
// servers that run as root (or as this daemon's own user) are told; each exchange is bounded in
// time, and an absent or silent engine is logged, never failing the run: each engine loads the
// data in force at its next start anyway.
//
// Not for: TavrelAntiVirus's workers, which retire by themselves when the data folders change.
// Threads: the worker thread (blocking, at most a few bounded exchanges).
#pragma once

#include <chrono>

namespace tavrel::autoupdate {

inline constexpr std::chrono::milliseconds kGWEngineWait{10000};

// How each engine took the request, for the log and for tests.
struct GWEnginesTold {
    bool vigimon = false;
    bool onDemandPool = false;
    bool webPool = false;
};

GWEnginesTold gw_engines_reload(std::chrono::milliseconds wait = kGWEngineWait);

} // namespace tavrel::autoupdate
