// Keychain change events: the stand-in for the platform's keychain callbacks, which tell a
// process that an item of any keychain was updated or deleted, by any process.
//
// A watcher follows the keychain files it is given (a FileWatch on their folders); whenever a file
// is replaced or removed it reads the file again, compares the items with what it read before,
// and calls its callback once per item that changed (Update) or disappeared (Delete), in item
// order, on its run loop's thread. The item handed over is the one in the file: an item that
// was deleted can no longer be read (its reads answer ItemNotFound), as on the platform.
//
// Changes are found by comparing the file with what was read last, so changes that come
// together are reported once, and an item added and changed before the watcher read the file
// again counts as added. A file that cannot be read as a keychain is passed over until it can;
// what changed meanwhile is reported then. Changes made before the watcher started are not
// reported. A missing keychain folder is made (mode 0755) so that it can be watched.
//
// Not for: additions (nobody here listens for them) or the contents of the change.
//
// Threads: made, used and destroyed on the thread of the run loop it is given.
#pragma once

#include "platform/runloop/file_watch.h"
#include "platform/runloop/run_loop.h"
#include "platform/security/keychain.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrel::security {

namespace detail {
struct StoredItem;
}

enum class KeychainEventKind { Update, Delete };

struct KeychainEvent {
    KeychainEventKind kind;
    KeychainItem item;
};

class KeychainWatcher {
  public:
    using Callback = std::function<void(const KeychainEvent&)>;

    // Watches the keychain files at `paths` (resolved). nullptr with *error when inotify or a
    // folder cannot be set up.
    static std::unique_ptr<KeychainWatcher> start(RunLoop& loop,
                                                  const std::vector<std::string>& paths,
                                                  Callback callback, std::string* error);
    ~KeychainWatcher();
    KeychainWatcher(const KeychainWatcher&) = delete;
    KeychainWatcher& operator=(const KeychainWatcher&) = delete;

  private:
    struct Watched;

    explicit KeychainWatcher(Callback callback);
    void rescan(Watched& watched);

    ThreadAffinity affinity_;
    Callback callback_;
    std::vector<std::unique_ptr<Watched>> watched_;
    std::unique_ptr<FileWatch> fileWatch_;
};

} // namespace tavrel::security
