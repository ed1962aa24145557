/*
 * Keeps the daemon's update preferences in one record, built from two property-list files and from
 * server credentials that a settings service supplies asynchronously. A reload merges the files,
 * rebuilds the record at once with the credentials already in force, then asks the service for the
 * keys the merged dictionary calls for; when the answers are in, the record is built again and a
 * listener is told if it changed. State sits in a single unlocked PrefsState, so initialisation
 * has to come first and bind the thread that reloads and answers run on. The remaining functions
 * turn stored values into usable ones: escaped or decoded URLs, share addresses, proxy hosts and
 * deciphered credentials.
 */
#include "autoupdate/core/gw_prefs.h"

#include "autoupdate/core/gw_syslog.h"
#include "foundation/crypto/kbqcoder.h"
#include "foundation/settingsclient/settings_client.h"
#include "foundation/settingsclient/update_settings.h"
#include "platform/cfurl/percent_escapes.h"
#include "platform/paths/paths.h"
#include "platform/plist/codec.h"
#include "platform/plist/utf8.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"
#include "platform/trustedfile/trusted_file.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace tavrel::autoupdate {
namespace {

constexpr std::size_t kMaxPreferencesSize = 1024 * 1024;
constexpr std::size_t kMaxObscuredBytes = 1022;
constexpr std::size_t kMaxEncipheredArea = 1024;

// One read of the credentials: its keys, the answers come so far and how many are awaited.
struct CredentialRead {
    // Asked in this order. The list is kept with the read so that a retry sends the same
    // questions.
    std::vector<std::string> keys;
    GWCredentialAnswers answers;
    // Set once the questions have gone out, then counted down by credentialAnswered; reaching zero
    // ends the read.
    std::size_t awaited = 0;
    // Sticky: one failed or unsent question discards the answers of the whole read, so a user name
    // is not put in force without its password.
    bool failed = false;
    int attempts = 0;
};

// All of the module's mutable state, with no lock around it. `merged` is kept so that credentials
// arriving later can rebuild the record without reading the files again.
struct PrefsState {
    gw_prefs_hooks hooks;
    GWPreferences prefs;
    // What the files held at the last reload; none: no dictionary in either file.
    std::optional<pl::Dictionary> merged;
    // The credentials in force: the answers of the last read that succeeded.
    GWCredentialAnswers credentials;
    // Called by readEnded when fresh answers have altered the record. The rebuild inside
    // gw_prefs_update does not call it.
    std::function<void()> credentialsChanged;
    // The client is kept: its connection is made again when the service has restarted.
    std::shared_ptr<KVQGlobalSettingsClient> client;
    // Holds the read alive between callbacks. Callbacks carry weak pointers, so resetting this
    // cancels a read without having to recall its questions.
    std::shared_ptr<CredentialRead> read; // the read under way
    bool readAgain = false;               // a reload came while it was under way
    Timer retry;
    // Callbacks parked by gw_prefs_when_read until no read is under way, including a repeated one.
    std::vector<std::function<void()>> afterRead;
    ThreadAffinity affinity; // bound by gw_prefs_init: the main thread
};

PrefsState& prefsState() {
    static PrefsState instance;
    return instance;
}

// The entry for functions bound to the main thread. The call site is a default argument so that it
// is evaluated at the caller and not here.
PrefsState& mainThreadState(CallSite where = CallSite::current()) {
    PrefsState& s = prefsState();
    s.affinity.check(where);
    return s;
}

using Answers = std::pair<std::optional<std::string>, std::optional<std::string>>;
// Both answers of one server or proxy: {user name, password}.
using CredentialSource =
    std::function<Answers(std::string_view userKey, std::string_view passwordKey)>;

// A missing answer and one that deciphers to nothing both give an empty string; a caller that must
// tell them apart tests the optional first, as readServer does for a Vendor server.
std::string decoded(const std::optional<std::string>& answer) {
    return answer ? CreateDecryptedString(*answer) : std::string();
}

const pl::Value* find(const pl::Dictionary& dictionary, std::string_view key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : &found->second;
}

// Accepts integers and finite reals. An infinity or NaN counts as a missing key, so the range
// checks and integer casts of the callers do not meet one.
std::optional<double> number(const pl::Dictionary& dictionary, std::string_view key) {
    const pl::Value* value = find(dictionary, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (const auto integer = value->ifInteger()) {
        return static_cast<double>(*integer);
    }
    if (const auto real = value->ifReal(); real && std::isfinite(*real)) {
        return *real;
    }
    return std::nullopt;
}

// Leaves the field as it was when the key is missing or not a boolean, so the value already in the
// record acts as the default.
void readBool(const pl::Dictionary& dictionary, std::string_view key, bool& field) {
    if (const pl::Value* value = find(dictionary, key)) {
        if (const auto boolean = value->ifBool()) {
            field = *boolean;
        }
    }
}

// '%' counts as legal so that escapes already present in a URL are not escaped a second time.
bool isUrlLegal(unsigned char c) {
    return std::isalnum(c) != 0 || std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr;
}

// Fills `entry` for location `which` (0 primary, 1 secondary) and tells whether it is usable.
// Missing credentials make a Vendor server unusable; the other kinds need a URL and may go without
// a user name or password.
bool readServer(const pl::Dictionary& dictionary, int which, const CredentialSource& credentials,
                GWServerPrefs& entry) {
    const updatesettings::LocationKeys& keys = updatesettings::kLocations[which];
    GWServerKind kind = GWServerKind::Vendor;
    if (const auto value = number(dictionary, keys.serverType)) {
        // Checked before the cast and before anything is cleared: a type such as 3 leaves the
        // entry exactly as it was. That matters for the secondary server, whose entry outlives
        // gw_prefs_default.
        if (*value < 0 || *value > 2) {
            return false;
        }
        kind = static_cast<GWServerKind>(static_cast<std::uint32_t>(*value));
    }
    // From here on a failure leaves these three empty, so a server rejected now does not keep the
    // address or credentials of an earlier reload. The kind changes only on success.
    entry.url.clear();
    entry.userName.clear();
    entry.password.clear();
    const std::string* url = QDMCFDictionaryGetStringValue(dictionary, keys.serverURL);
    const auto [user, password] = credentials(keys.serverUserName, keys.serverPassword);
    // The URL stays empty for this kind. Both answers must exist and both must decipher to
    // something, otherwise neither half is kept.
    if (kind == GWServerKind::Vendor) {
        if (!user || !password) {
            return false;
        }
        entry.kind = kind;
        entry.userName = decoded(user);
        entry.password = decoded(password);
        if (entry.userName.empty() || entry.password.empty()) {
            entry.userName.clear();
            entry.password.clear();
            return false;
        }
        return true;
    }
    if (url == nullptr) {
        return false;
    }
    std::string userName = decoded(user);
    std::string text = *url;
    // The share's domain moves from the user name into the URL, so both are replaced together, and
    // before escaping, which would turn the backslashes into %5C.
    if (kind == GWServerKind::Share) {
        std::tie(text, userName) = gw_prefs_share_url(text, userName);
    }
    const std::string escaped = gw_prefs_escape_url(text);
    if (escaped.empty()) {
        return false;
    }
    entry.kind = kind;
    entry.url = escaped;
    entry.userName = userName;
    entry.password = decoded(password);
    return true;
}

// Without a numeric proxy kind the entry is left alone; with one it starts from the defaults, so
// nothing of an earlier manual proxy remains.
void readProxy(const pl::Dictionary& dictionary, int which, const CredentialSource& credentials,
               GWProxyPrefs& entry) {
    const updatesettings::LocationKeys& keys = updatesettings::kLocations[which];
    const auto kind = number(dictionary, keys.proxy);
    if (!kind) {
        return;
    }
    entry = GWProxyPrefs{};
    // These two kinds need no host, port or credentials, so the credential source is not asked for
    // them.
    if (*kind == 0 || *kind == 2) {
        entry.kind = static_cast<GWProxyKind>(static_cast<std::uint32_t>(*kind));
        return;
    }
    if (*kind != 1) {
        return;
    }
    const std::string* url = QDMCFDictionaryGetStringValue(dictionary, keys.proxyURL);
    const auto port = number(dictionary, keys.proxyPort);
    const auto [user, password] = credentials(keys.proxyUserName, keys.proxyPassword);
    if (url == nullptr) {
        return;
    }
    entry.host = gw_prefs_proxy_host(*url);
    entry.userName = decoded(user);
    entry.password = decoded(password);
    // A missing port or one outside 1 to 65535, such as 0 or 70000, gives the default port. The
    // range check also keeps the cast within the type.
    entry.port = port && *port >= 1 && *port <= 65535
                     ? static_cast<std::uint32_t>(*port)
                     : static_cast<std::uint32_t>(updatesettings::kDefaultProxyPort);
    // Set last, so an entry marked Manual has passed the URL check and has its other fields
    // filled.
    entry.kind = GWProxyKind::Manual;
}

// The dictionary of one preferences file; a file root did not write is deleted.
std::optional<pl::Value> readPreferencesFile(std::string_view suitePath) {
    const std::string path = paths::resolve(suitePath);
    TrustedFileRead read = readTrustedFile(path, kMaxPreferencesSize);
    // A file in these states is removed, so the next reload does not meet it again. The other
    // failed reads below leave the file in place.
    if (read.outcome == TrustedFileRead::Outcome::NotRegular ||
        read.outcome == TrustedFileRead::Outcome::Untrusted) {
        ::unlink(path.c_str());
        gw_syslog(log::Level::Error, "Deleted preferences file \"" + std::string(suitePath) +
                                         "\" because it was not owned by root.");
        return std::nullopt;
    }
    if (!read) {
        return std::nullopt;
    }
    pl::DecodeResult decodedFile = pl::decode(read.bytes);
    if (!decodedFile) {
        return std::nullopt;
    }
    return std::move(*decodedFile.value);
}

// The URL without "user:password@" in its authority.
std::string withoutUserInfo(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return std::string(url);
    }
    const std::size_t start = scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// Builds a record from the dictionary, asking `credentials` for each pair it needs.
// gw_prefs_credential_keys runs this same walk to learn the keys, so a credential must be obtained
// through that source to be requested from the service.
GWPreferences buildPreferences(const pl::Dictionary& merged, const CredentialSource& credentials) {
    // Starts from the record in force: a key that is missing or of the wrong type keeps its
    // present value. rebuild restores the defaults first for this reason.
    GWPreferences prefs = prefsState().prefs;
    prefs.active = readServer(merged, 0, credentials, prefs.primary);
    readBool(merged, updatesettings::kUpdateOnConnectionKey, prefs.updateOnConnection);
    readBool(merged, "UpdateLogIntoFile", prefs.logIntoFile);
    readBool(merged, updatesettings::kUpdateLogIntoSyslogKey, prefs.logIntoSyslog);
    if (const std::string* folder = QDMCFDictionaryGetStringValue(merged, "UpdateLogFileLocation");
        folder != nullptr && !folder->empty()) {
        prefs.logFolder = *folder;
    }
    if (const std::string* name = QDMCFDictionaryGetStringValue(merged, "UpdateLogFileName");
        name != nullptr && !name->empty()) {
        prefs.logFileName = *name;
    }
    readProxy(merged, 0, credentials, prefs.primaryProxy);
    readBool(merged, updatesettings::kSecondaryServerKey, prefs.secondaryEnabled);
    if (prefs.secondaryEnabled) {
        // readServer stands on the left of || so that it runs even when the primary is usable; the
        // other way round, the secondary entry would not be filled in.
        prefs.active = readServer(merged, 1, credentials, prefs.secondary) || prefs.active;
        readProxy(merged, 1, credentials, prefs.secondaryProxy);
    }
    if (const auto interval = number(merged, updatesettings::kUpdateIntervalKey);
        interval && *interval >= 0) {
        // Must follow both readServer calls, which set the kinds. With a Vendor server in use, 30
        // is raised to 60 while 0 stays 0; without one, 30 stays 30. A negative or missing
        // interval keeps the default.
        const bool vendor =
            prefs.primary.kind == GWServerKind::Vendor ||
            (prefs.secondaryEnabled && prefs.secondary.kind == GWServerKind::Vendor);
        prefs.updateInterval = vendor && *interval >= 1 && *interval <= 59 ? 60 : *interval;
    }
    return prefs;
}

// The managed copy, then the domain file over it, key by key; none when neither holds a
// dictionary.
std::optional<pl::Dictionary> readMergedFiles() {
    const std::optional<pl::Value> managed = readPreferencesFile(paths::kPreviousUpdatePreferences);
    std::optional<pl::Value> domain;
    // A managed file that decodes to something other than a dictionary stops the merge: the domain
    // file is not read and the result is none. A managed file that is absent or unreadable does
    // not.
    if (!managed || managed->isDictionary()) {
        domain = readPreferencesFile(paths::kUpdatePreferences);
    }
    pl::Dictionary merged;
    bool any = false;
    if (managed && managed->isDictionary()) {
        merged = *managed->ifDictionary();
        any = true;
    }
    if (domain && domain->isDictionary()) {
        // Replaces whole values: a nested dictionary in the domain file takes the place of the
        // managed one and is not merged with it.
        for (const auto& [key, value] : *domain->ifDictionary()) {
            merged[key] = value;
        }
        any = true;
    }
    if (!any) {
        return std::nullopt;
    }
    return merged;
}

// The record of the files last read with the credentials in force.
void rebuild() {
    PrefsState& s = prefsState();
    // With no dictionary in either file this is the final result: defaults, with the secondary
    // entry carried over.
    gw_prefs_default();
    if (s.merged) {
        s.prefs = gw_prefs_from_dictionary(*s.merged, s.credentials);
    }
}

void runAfterRead() {
    std::vector<std::function<void()>> waiting;
    // Emptied before the calls, so a callback that registers another one adds to a fresh list and
    // does not disturb the loop.
    waiting.swap(prefsState().afterRead);
    for (const auto& then : waiting) {
        then();
    }
}

void readCredentials();

// Closes the read under way: takes over its answers or keeps the old ones, then either starts the
// repeat asked for meanwhile or releases the waiting callbacks.
void readEnded(const std::shared_ptr<CredentialRead>& read) {
    PrefsState& s = prefsState();
    s.read.reset();
    s.retry.remove();
    if (read->failed) {
        gw_syslog(log::Level::Error,
                  "Cannot read the update servers' credentials; those in force are kept");
    } else {
        // Merged key by key: credentials for keys this read did not ask about stay in force.
        for (auto& [key, answer] : read->answers) {
            s.credentials[key] = std::move(answer);
        }
        // A copy, because rebuild changes the record in place and the comparison needs the old
        // values.
        const GWPreferences before = s.prefs;
        rebuild();
        if (s.prefs != before && s.credentialsChanged) {
            s.credentialsChanged();
        }
    }
    // The flag is cleared before the new read starts, so a reload during that one can set it
    // again. The waiting callbacks stay parked until the repeat is done.
    if (std::exchange(s.readAgain, false)) {
        // The answers may predate the change that the reload announced.
        readCredentials();
        return;
    }
    runAfterRead();
}

// The outer optional is empty when the question failed; an empty inner one is a valid answer
// saying there is no string, and is stored as such.
void credentialAnswered(const std::weak_ptr<CredentialRead>& weak, const std::string& key,
                        std::optional<std::optional<std::string>> answer) {
    const std::shared_ptr<CredentialRead> read = weak.lock();
    // Drops answers that arrive after gw_prefs_destroy or belong to a read no longer under way;
    // they must not count towards the present one.
    if (read == nullptr || read != mainThreadState().read) {
        return;
    }
    if (answer) {
        read->answers[key] = std::move(*answer);
    } else {
        read->failed = true;
    }
    // Failed questions are counted too, so the read ends after its last answer whatever the
    // outcomes were.
    if (--read->awaited == 0) {
        readEnded(read);
    }
}

// Sends the read's questions; when none could go out (the service is absent), tries again later
// as long as attempts remain. A read of which only some went out fails once those have answered.
void sendRead(const std::shared_ptr<CredentialRead>& read) {
    PrefsState& s = prefsState();
    ++read->attempts;
    RunLoop* loop = RunLoop::current();
    if (loop == nullptr) {
        read->failed = true;
        readEnded(read);
        return;
    }
    if (s.client == nullptr) {
        s.client = std::make_shared<KVQGlobalSettingsClient>(kKVQUpdatePreferencesServiceName,
                                                             TavrelDistantObject::Form::Older);
    }
    std::size_t sent = 0;
    for (const std::string& key : read->keys) {
        const bool went = s.client->stringForKeyAsync(
            key,
            [weak = std::weak_ptr(read), key](std::optional<std::optional<std::string>> answer) {
                credentialAnswered(weak, key, std::move(answer));
            });
        if (!went) {
            break;
        }
        ++sent;
    }
    // Set after the loop, so the answers have to come later through the run loop: one delivered
    // inside stringForKeyAsync would count down from zero.
    read->awaited = sent;
    if (sent == read->keys.size()) {
        return;
    }
    // With proxyAttempts at 3, the first and second fruitless attempts each arm the timer and the
    // third does not.
    if (sent == 0 && read->attempts < s.hooks.proxyAttempts) {
        s.retry = loop->addTimer(s.hooks.proxyRetryDelay, [weak = std::weak_ptr(read)] {
            const std::shared_ptr<CredentialRead> again = weak.lock();
            if (again != nullptr && again == prefsState().read) {
                sendRead(again);
            }
        });
        return;
    }
    // Some questions went out but not all. With 2 of 4 sent, the read is already lost, yet it
    // stays under way until those 2 have answered, so that their replies are matched to it.
    read->failed = true;
    if (sent == 0) {
        readEnded(read);
    }
}

// One read at a time: a reload during a read reads again once it has ended.
void readCredentials() {
    PrefsState& s = prefsState();
    if (s.read != nullptr) {
        s.readAgain = true;
        return;
    }
    std::vector<std::string> keys;
    if (s.merged) {
        keys = gw_prefs_credential_keys(*s.merged);
    }
    // The hook answers on the spot, so the record is complete before this returns. Clearing the
    // keys then leads into the branch that runs the waiting callbacks without contacting the
    // service.
    if (!keys.empty() && s.hooks.credential) {
        for (const std::string& key : keys) {
            s.credentials[key] = s.hooks.credential(key);
        }
        rebuild();
        keys.clear();
    }
    if (keys.empty()) {
        runAfterRead();
        return;
    }
    s.read = std::make_shared<CredentialRead>();
    s.read->keys = std::move(keys);
    sendRead(s.read);
}

} // namespace

void gw_prefs_set_hooks(gw_prefs_hooks hooks) {
    prefsState().hooks = std::move(hooks);
}

// The secondary server's entry survives the reset, so it is still there while the secondary server
// is switched off. gw_prefs_destroy clears it as well.
void gw_prefs_default() {
    GWPreferences& prefs = prefsState().prefs;
    const GWServerPrefs secondary = prefs.secondary;
    prefs = GWPreferences{};
    prefs.secondary = secondary;
}

// The thread is bound first because gw_prefs_update checks it. Hooks have to be set before this
// call to take part in the first read.
void gw_prefs_init(std::function<void()> credentialsChanged) {
    PrefsState& s = prefsState();
    s.affinity.bindToCurrentThread();
    s.credentialsChanged = std::move(credentialsChanged);
    gw_prefs_default();
    gw_prefs_update();
}

const std::string* QDMCFDictionaryGetStringValue(const pl::Dictionary& dictionary,
                                                 std::string_view key) {
    const pl::Value* value = find(dictionary, key);
    return value == nullptr ? nullptr : value->ifString();
}

// Keys absent from `merged` take their values from the record in force, not from the defaults, so
// the result depends on that record as well as on the arguments.
GWPreferences gw_prefs_from_dictionary(const pl::Dictionary& merged,
                                       const GWCredentialAnswers& credentials) {
    const auto answer = [&](std::string_view key) -> std::optional<std::string> {
        const auto found = credentials.find(key);
        return found == credentials.end() ? std::nullopt : found->second;
    };
    return buildPreferences(merged, [&](std::string_view userKey, std::string_view passwordKey) {
        return Answers{answer(userKey), answer(passwordKey)};
    });
}

// Runs the build with a source that notes each key and answers nothing, then drops the record.
// Server and proxy kinds come from the dictionary alone, so the empty answers do not change which
// keys are visited.
std::vector<std::string> gw_prefs_credential_keys(const pl::Dictionary& merged) {
    std::vector<std::string> keys;
    (void)buildPreferences(merged, [&](std::string_view userKey, std::string_view passwordKey) {
        keys.emplace_back(userKey);
        keys.emplace_back(passwordKey);
        return Answers{};
    });
    return keys;
}

// The first rebuild makes changed addresses and switches count immediately. A Vendor server whose
// credentials have not been answered yet stays unusable until the read ends.
void gw_prefs_update() {
    PrefsState& s = mainThreadState();
    s.merged = readMergedFiles();
    rebuild();
    readCredentials();
}

// Refers to the live record, which a reload or a finished read rewrites in place;
// AutoUpdateCopyPreferences gives a copy that stays as it is.
const GWPreferences& gw_prefs_get() {
    return prefsState().prefs;
}

bool gw_prefs_active() {
    return prefsState().prefs.active;
}

bool gw_prefs_reading() {
    return mainThreadState().read != nullptr;
}

// With no read under way the callback runs before this returns, so the caller must be ready for it
// at once.
void gw_prefs_when_read(std::function<void()> then) {
    PrefsState& s = mainThreadState();
    if (s.read == nullptr) {
        then();
        return;
    }
    s.afterRead.push_back(std::move(then));
}

GWPreferences AutoUpdateCopyPreferences() {
    return prefsState().prefs;
}

// Parked callbacks are dropped without being run. Letting go of the read makes the weak pointers
// in unanswered questions expire. The hooks and the thread binding remain.
void gw_prefs_destroy() {
    PrefsState& s = prefsState();
    s.retry.remove();
    s.read.reset();
    s.readAgain = false;
    s.afterRead.clear();
    s.client.reset();
    s.credentials.clear();
    s.credentialsChanged = {};
    s.merged.reset();
    s.prefs = GWPreferences{};
}

// Works on bytes, so a two-byte character gives two escapes: "é" in UTF-8 becomes "%C3%A9". An
// existing "%20" passes through unchanged.
std::string gw_prefs_escape_url(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isUrlLegal(byte)) {
            escaped += c;
        } else {
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0xF];
        }
    }
    return escaped;
}

std::pair<std::string, std::string> gw_prefs_share_url(std::string_view url,
                                                       std::string_view userName) {
    if (!url.starts_with("\\\\")) {
        return {std::string(url), std::string(userName)};
    }
    std::string text(url);
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string user(userName);
    const std::size_t slash = user.find('\\');
    if (slash != std::string::npos && slash > 0) {
        const std::string domain = user.substr(0, slash);
        user.erase(0, slash + 1);
        text = "//" + domain + ";" + text.substr(2);
    }
    return {"smb:" + text, user};
}

std::string gw_prefs_proxy_host(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return std::string(url);
    }
    std::string_view authority = url.substr(scheme + 3);
    authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    if (host.starts_with('[')) {
        // Brackets are handled before the colon search, which would otherwise cut an IPv6 address
        // at its first colon. For "[::1]:80" the ']' is at 4, so 3 characters are taken from
        // position 1.
        host = host.substr(1, std::min(host.find(']'), host.size()) - 1);
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    return host.empty() ? std::string(url) : std::string(host);
}

// Returns 1 with a terminated string in `buffer`, or -1 with the buffer untouched.
int decodeAndSetUrl(std::string_view url, char (&buffer)[kGWTextSize]) {
    if (url.empty()) {
        return -1;
    }
    // User information goes before decoding: an escaped "%40" or "%2F" in a password would
    // otherwise become a delimiter and shift the cut.
    const std::optional<std::string> decoded = cfurl::replacingPercentEscapes(withoutUserInfo(url));
    if (!decoded) {
        return -1;
    }
    const std::string& plain = *decoded;
    // A decoded "%00" would end the C string early, so it is refused. The size test counts the
    // terminator.
    if (!pl::isValidUtf8(plain) || plain.find('\0') != std::string::npos ||
        plain.size() + 1 > kGWTextSize) {
        return -1;
    }
    std::memcpy(buffer, plain.data(), plain.size());
    buffer[plain.size()] = '\0';
    return 1;
}

std::string CreateDecryptedString(std::string_view obscured) {
    if (obscured.size() > kMaxObscuredBytes) {
        return "";
    }
    std::string plain = decryptString(obscured, defaultCredentialKey());
    // The enciphered area is the count's units, two bytes each, in whole 8-byte blocks.
    std::size_t units = 0;
    // Counts UTF-16 units from UTF-8: continuation bytes add nothing, the lead byte of a four-byte
    // character adds 2 for its surrogate pair, and other lead bytes add 1.
    for (const char c : plain) {
        const auto byte = static_cast<unsigned char>(c);
        units += (byte & 0xC0) != 0x80 ? (byte >= 0xF0 ? 2 : 1) : 0;
    }
    // 508 units round up to 1016 bytes and pass; 509 need 1018, round up to 1024 and give an empty
    // string, which makes a Vendor server unusable.
    if ((2 * units + 7) / 8 * 8 >= kMaxEncipheredArea) {
        return "";
    }
    return plain;
}

} // namespace tavrel::autoupdate
