// The install helper's work on one package: reading its payload into a plan that is refused as a
// whole when any part of it is unsafe, then placing the plan's files into the product folder so
// that an interruption at any point leaves a data set the engine loads whole.
//
// Safety: the payload is a tree of folders and regular files below the product folder only; a
// link, device, FIFO or socket anywhere, or a file outside the product folder, refuses the whole
// package before anything is written. Each file is written under a temporary name, flushed and
// renamed; folders on the way are opened without following links. The engine's container goes
// last: its rename is the commit point. The data files the container in force lists are never
// overwritten (one with other bytes refuses the package); after the commit, data files the new
// container does not list are removed.
//
// Not for: the status file and the test hooks (the program does those).
// Threads: one thread; the hook runs on it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::fitwell {

// True when `relative` names a place below a folder: not empty, not absolute, and no component
// empty, "." or "..".
bool isSafeRelativePath(std::string_view relative);

// The data-file names a container text lists in its [datafiles] section.
std::vector<std::string> containerDataFiles(std::string_view text);

struct PlannedFile {
    std::string source; // in the payload
    std::string target; // relative to the product folder
};

struct Plan {
    std::vector<PlannedFile> files;       // every file but the container, in a stable order
    std::optional<PlannedFile> container; // the commit point, when the payload has one
    std::string packageInfo;              // the package's Info.plist, which becomes the receipt
};

// The plan for the package folder `package` (an absolute path) against the product folder
// `productFolder` (resolved). nullopt and *error when the package is refused.
std::optional<Plan> planInstallation(const std::string& package, const std::string& productFolder,
                                     std::string* error);

// Called with each stage's name once it is reached: "staged", "committed", "finished".
using StageHook = std::function<void(std::string_view stage)>;

// Places the plan's files, the container last, then the receipt, then removes data files that
// the new container does not list. False and *error at the first failure.
bool installPlan(const Plan& plan, const std::string& productFolder, const StageHook& reached,
                 std::string* error);

} // namespace tavrel::fitwell
