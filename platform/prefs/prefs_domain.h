// Preference domains: one property-list file per domain, "/Library/Preferences/<domain>.plist"
// under the root prefix, holding one dictionary of settings for every user of the machine.
//
// For: the configuration daemon, which owns the domains and writes them, and the daemons that
// read a domain's file directly. Changes are kept in memory until synchronize() writes the whole
// dictionary (XML, atomically, mode 0644, owned by root when run as root). Before each read the
// file is checked; when its inode, size or modification time differs from what this object last
// read or wrote, it is read again, so hand edits and other writers are seen. Changes not yet
// synchronised are kept on top of what is read.
//
// A file that is not a regular file (a symbolic link, a FIFO, a folder) is never followed or
// opened for reading: the domain then reads as empty, and synchronize() replaces that entry with
// a regular file. A file that does not parse, or whose root is not a dictionary, reads as empty
// too (logged once per version of the file) and is replaced by the next synchronize().
//
// Not for: change notification (the settings service announces changes itself), per-user or
// per-host domains, or locking between writing processes (the last writer's rename wins).
//
// Threads: every method may be called from any thread; calls are serialised inside.
#pragma once

#include "platform/plist/value.h"

#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tavrel::prefs {

class PrefsDomain {
  public:
    // Throws std::invalid_argument when `domain` cannot name a file in the preferences folder.
    // The path is resolved under the root prefix in force now.
    explicit PrefsDomain(std::string domain);
    PrefsDomain(const PrefsDomain&) = delete;
    PrefsDomain& operator=(const PrefsDomain&) = delete;

    const std::string& domain() const { return domain_; }
    // The domain's file, resolved.
    const std::string& filePath() const { return path_; }

    // The value stored under key, including changes not yet synchronised.
    std::optional<pl::Value> get(std::string_view key);
    // Stores a value; a null value removes the key (property lists cannot hold null).
    void set(std::string_view key, pl::Value value);
    void remove(std::string_view key);
    // Every key and value, including changes not yet synchronised.
    pl::Dictionary snapshot();

    // Writes the dictionary to the file when there are unsynchronised changes, first merging
    // them onto the file's current contents so that other keys edited on disk are kept. Creates
    // the preferences folder when missing. False with *error when the file cannot be written;
    // the changes then stay pending and the next synchronize() tries again.
    [[nodiscard]] bool synchronize(std::string* error = nullptr);

    // The file's dictionary as it is on disk now, without the pending changes; nullopt when the
    // file is missing, not a regular file, unreadable or not a dictionary.
    std::optional<pl::Dictionary> fileContents() const;

  private:
    // What identifies one version of the file; a missing or ignored file is `present == false`.
    struct FileIdentity {
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        bool operator==(const FileIdentity& other) const;
    };

    static FileIdentity identityOf(const std::string& path);
    // Re-reads the file when it changed since the last read or write. Caller holds mutex_.
    void refreshLocked();

    const std::string domain_;
    const std::string path_;

    std::mutex mutex_; // guards everything below
    bool loaded_ = false;
    FileIdentity identity_;
    pl::Dictionary values_; // file contents with pending_ applied
    // Changes not yet written: a value, or nullopt for a removal.
    std::map<std::string, std::optional<pl::Value>, std::less<>> pending_;
};

} // namespace tavrel::prefs
