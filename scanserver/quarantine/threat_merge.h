// How a new report of a listed threat changes it (updateThreatInfo:withNewInfo:fromRescan:): flags
// only ever gain YES, actions accumulate, components are matched by the place they were found,
// and the kit's limits apply to the result. The threat list decides whether a merge happened at
// all and whether its result differs from what is listed.
//
// mutableDictionaryDeepCopy: pl::Value copies are deep, so a copy is all a caller needs; the
// function stays so that the places that need their own copy say so.
//
// Not for: identity (threat_identity.h) or the store. Threads: pure functions, any thread.
#pragma once

#include "platform/plist/value.h"

namespace tavrel::quarantine {

enum class ReportOrigin { Scan, Rescan };

struct MergeContext {
    pl::Date now;
    // threatDetectedBeforeLastReboot of the listed threat, judged before the merge.
    bool listedDetectedBeforeLastReboot = false;
};

// Merges the new report into the listed copy, in place.
void updateThreatInfo(pl::Dictionary& listed, const pl::Dictionary& report, ReportOrigin origin,
                      const MergeContext& context);

inline pl::Dictionary mutableDictionaryDeepCopy(const pl::Dictionary& dictionary) {
    return dictionary;
}

} // namespace tavrel::quarantine
