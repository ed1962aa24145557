// What the two alert windows say, without a window: the on-access alert's seen set, count and
// texts, and the device-control alert's title and body for a set of device events.
//
// Threads: the GUI thread (one ThreatAlertState per agent); the free functions any thread.
#pragma once

#include "platform/plist/value.h"
#include "platform/runloop/thread_affinity.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::uiserver {

struct AlertTexts {
    std::string title;
    std::string body;
};

// localizedNameForDeviceType:withArticle:
enum class Article { Without, With };
std::string localizedNameForDeviceType(std::int64_t deviceType, Article article);

// The device-control alert for events the shell already chose; nullopt for no events.
std::optional<AlertTexts> deviceAlertTexts(const pl::Array& events);

// True when a file exists at `path` but this user may not read it (also when the user may not
// even look into its folder): such a threat is someone else's to see.
bool fileHiddenFromUser(const std::string& path);

class ThreatAlertState {
  public:
    enum class Outcome {
        Show,        // texts set: show the window
        AlreadySeen, // within this period: clear the icon's threat look again
        NotForUser,  // the file is not this user's to read: nothing, the icon keeps its look
    };
    struct Result {
        Outcome outcome = Outcome::Show;
        AlertTexts texts;
        // Set only for a several-threats body: whether the quarantine button is enabled.
        std::optional<bool> quarantineEnabled;
    };
    using HiddenFile = std::function<bool(const std::string& path)>;

    explicit ThreatAlertState(HiddenFile hidden = fileHiddenFromUser);

    Result displayAlertForThreat(const pl::Dictionary& threat);
    // The 300-second timer's reset, and nothing else's.
    void resetThreatsSeen();
    unsigned threatCount() const { return threatCount_; }

  private:
    HiddenFile hidden_;
    std::vector<pl::Value> threatsSeen_;
    unsigned threatCount_ = 0;
    ThreadAffinity affinity_;
};

} // namespace tavrel::uiserver
