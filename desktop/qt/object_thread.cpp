/*
 * Compares the thread an object lives on with the calling one, and prints both to stderr and
 * aborts when they differ; under NDEBUG the header's empty inline version takes this function's
 * place.
 */
#include "desktop/qt/object_thread.h"

#include <QObject>
#include <QThread>
#include <cstdio>
#include <cstdlib>

namespace tavrel::app {

#ifndef NDEBUG
void checkObjectThread(const QObject& object, CallSite where) noexcept {
    const QThread* owner = object.thread();
    const QThread* caller = QThread::currentThread();
    if (owner == caller) {
        return;
    }
    std::fprintf(stderr, "%s:%u: %s: called off its thread (%s object of thread %p, caller %p)\n",
                 where.file, where.line, where.function, object.metaObject()->className(),
                 static_cast<const void*>(owner), static_cast<const void*>(caller));
    std::abort();
}
#endif

} // namespace tavrel::app
