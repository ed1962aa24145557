// Reading an inotify descriptor: every queued event, with its name cut at its NUL padding, until
// the non-blocking descriptor is drained. Events the kernel wrote incompletely are never read
// past their buffer.
//
// For: the file and folder watches built on inotify (file_watch.h, the scan server's virus-data
// watch). Threads: the caller's.
#pragma once

#include <functional>
#include <string_view>
#include <sys/inotify.h>

namespace tavrel {

// Calls `event` for each event queued on the non-blocking inotify descriptor, in order.
void readInotifyEvents(
    int inotify,
    const std::function<void(const inotify_event& event, std::string_view name)>& handle);

} // namespace tavrel
