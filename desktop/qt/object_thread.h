// Turns "this Qt object is used on its own thread" from a comment into a check: the public
// entry points of the desktop programs' widgets, models and controllers call checkObjectThread
// with their object, and in debug builds a call from another thread aborts with the place, the
// object's class and both threads named; optimised builds (NDEBUG) compile it out, as
// ThreadAffinity does for plain classes (platform/runloop/thread_affinity.h). The object's own
// thread is asked each time, so an object moved to another thread is checked against that one.
//
// Not for: objects shared between threads on purpose (a QObject's queued signals are), nor plain
// classes (ThreadAffinity serves those).
//
// Threads: any; the check reads the object's thread, which Qt lets any thread read.
#pragma once

#include "platform/runloop/thread_affinity.h"

class QObject;

namespace tavrel::app {

#ifdef NDEBUG
inline void checkObjectThread(const QObject&, CallSite = CallSite::current()) noexcept {}
#else
// Aborts, naming `where`, when called off `object`'s thread.
void checkObjectThread(const QObject& object, CallSite where = CallSite::current()) noexcept;
#endif

} // namespace tavrel::app
