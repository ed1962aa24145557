// Walks the paths of a scan's scope and hands each regular file to a visitor, opened by name in
// its checked folder. Links are never followed below a scope path (so a link cannot lead out of
// the scope, and a link loop cannot hang the walk); FIFOs, devices and sockets are skipped
// without being opened; a folder on another device is entered only when it is a local file
// system; a folder met twice (bind mounts, nested volumes) is walked once.
//
// For: the scan executor's counting and scanning passes and the engine adaptor.
// Threads: a walker is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace scankit {

class ScopeWalker {
  public:
    struct Visitor {
        // A regular file `name` in the open folder `folder`; path is its whole path.
        std::function<void(int folder, const std::string& name, const std::string& path)> file;
        // A scope path or folder that could not be opened (errno tells why).
        std::function<void(const std::string& path, int error)> unreadable;
        // Asked before every entry; false ends the walk.
        std::function<bool()> keepGoing;
    };

    // Reads the mount table for the devices of local file systems.
    ScopeWalker();

    // Walks one scope path (links in the path itself are followed: the user named it).
    void walk(const std::string& scopePath, const Visitor& visitor);

  private:
    void walkFolder(int folder, const std::string& path, dev_t device, int depth,
                    const Visitor& visitor);
    bool mayEnter(dev_t parentDevice, const struct stat& info);

    std::set<dev_t> localDevices_;
    std::set<std::pair<dev_t, ino_t>> visited_;
};

} // namespace scankit
