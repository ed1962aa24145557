// Walks the paths of a scan's scope and hands each regular file to a visitor, opened by name in
// its checked folder. Links are never followed below a scope path (so a link cannot lead out of
// the scope, and a link loop cannot hang the walk); FIFOs, devices and sockets are skipped
// without being opened; a folder on another device is entered only when it is a local file
// system; a folder met twice (bind mounts, nested volumes) is walked once.
//
// The scope path itself is resolved as the user who named it meant, links and all; a scope the
// scanning identity did not choose (a threat's file, listed from another user's report) is
// opened one component at a time and never through a link, so a link swapped into that path
// cannot lead a root clean-up onto a file of root's.
//
// For: the scan executor's counting and scanning passes and the engine adaptor.
// Threads: a walker is used by one thread at a time.
#pragma once

#include "platform/posix/unique_fd.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace scankit {

// How links in a scope path itself are taken.
enum class ScopePathLinks {
    Follow, // the scanning user named the path
    Refuse, // the path came from a report: a link anywhere in it leaves the path unreadable
};

class ScopeWalker {
  public:
    struct Visitor {
        // A regular file `name` in the open folder `folder`; path is its whole path.
        std::function<void(int folder, const std::string& name, const std::string& path)> file;
        // A scope path or folder that could not be opened (errno tells why).
        std::function<void(const std::string& path, int error)> unreadable;
        // Asked before every entry; false ends the walk.
        std::function<bool()> keepGoing;
        // When set, asked for the scope path, each file and each folder by whole path: true
        // leaves it (and for a folder all inside it) out unopened.
        std::function<bool(const std::string& path)> skip;
    };

    // Reads the mount table for the devices of local file systems.
    explicit ScopeWalker(ScopePathLinks links = ScopePathLinks::Follow);

    // Walks one scope path, taking links in it as the walker was made to.
    void walk(const std::string& scopePath, const Visitor& visitor);

  private:
    // The scope path's own folder and last name, and its type; errno set when none.
    struct ScopeEntry {
        tavrel::UniqueFd folder;
        std::string name;
        std::string path;
        struct stat info {};
    };
    // Opens the folder of an absolute path without following a link anywhere in it; none, told
    // to the visitor, when that fails or the path names a link.
    static std::optional<ScopeEntry> entryWithoutLinks(const std::string& path,
                                                       const Visitor& visitor);

    void walkFolder(int folder, const std::string& path, dev_t device, int depth,
                    const Visitor& visitor);
    bool mayEnter(dev_t parentDevice, const struct stat& info);

    ScopePathLinks links_;
    std::set<dev_t> localDevices_;
    std::set<std::pair<dev_t, ino_t>> visited_;
};

} // namespace scankit
