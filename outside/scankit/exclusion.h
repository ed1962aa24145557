// Exclusions of a scan: paths the scan leaves alone. A rule is an absolute path; a rule ending in
// "/" excludes that folder and everything below it, any other rule excludes exactly that file.
// The configuration keeps them as texts under QDMScanExclusionsKey (README, "Exclusions").
//
// For: scan settings editors (what a user may enter) and the executors (what they skip). Not for:
// the on-access daemon's exclusions, which its settings hold.
//
// Threads: values and free functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace scankit {

class QDMExclusionItem {
  public:
    QDMExclusionItem() = default;
    explicit QDMExclusionItem(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }
    void setPath(std::string path) { path_ = std::move(path); }
    friend bool operator==(const QDMExclusionItem&, const QDMExclusionItem&) = default;

  private:
    std::string path_;
};

class QDMPathBasedExclusion {
  public:
    // An absolute path without empty, "." or ".." components and without control characters,
    // at most PATH_MAX bytes. A name of its own, so "/" alone (the whole machine) is refused.
    static bool validateRule(std::string_view rule);
    // Whether a valid rule excludes `path`: the file itself, or for a folder rule the folder
    // (with or without its final "/") and everything below it.
    static bool ruleExcludesPath(std::string_view rule, std::string_view path);
};

} // namespace scankit
