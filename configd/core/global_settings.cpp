/*
 * Serves one group of settings: values in a preference domain, defaults in memory and credentials
 * in a separate store. Typed reads pass through typedRead(), which checks the caller for
 * credential keys, and then objectForKeyOfType(). Writes check the caller first, then compare,
 * store, write to disk and announce, in that order, so a failed write is never announced. mutex_
 * guards the domain's values and the defaults; methods that hold it call others that take it
 * again, so it has to be recursive. A derived class registers its defaults from its own
 * constructor.
 */
#include "configd/core/global_settings.h"

#include "foundation/crypto/kbqcoder.h"
#include "foundation/logger/logger.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/trustedfile/trusted_file.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace tavrel {
namespace {

constexpr std::string_view kUpdateDomain = "com.tavrel.dzr";
constexpr std::string_view kWarehouseTagFallback = "RECOMMENDED";
constexpr std::string_view kOrvexVersionKey = "OrvexVersion";

// The dictionary in a file of the suite, nullopt when the file cannot be read as one.
std::optional<pl::Dictionary> readDictionary(std::string_view suitePath) {
    pl::DecodeResult read = pl::readFile(paths::resolve(suitePath));
    if (!read || !read.value->isDictionary()) {
        return std::nullopt;
    }
    return std::move(*read.value->ifDictionary());
}

// The installed product's GUID, "" when the installed-product description does not say.
std::string installedProduct() {
    std::optional<pl::Dictionary> productInfo = readDictionary(paths::kProductInfo);
    if (!productInfo) {
        return {};
    }
    auto found = productInfo->find("Product");
    return found != productInfo->end() ? found->second.stringOr("") : std::string();
}

// The type test of objectForKeyOfType(): a value that fails it is treated as if it were not
// stored. Number covers integers and reals, so the numeric readers can convert between the two.
bool hasType(const pl::Value& value, SettingsValueType type) {
    switch (type) {
    case SettingsValueType::String:
        return value.isString();
    case SettingsValueType::Number:
        return value.isInteger() || value.isReal();
    case SettingsValueType::Boolean:
        return value.isBool();
    case SettingsValueType::Data:
        return value.isData();
    case SettingsValueType::Date:
        return value.isDate();
    case SettingsValueType::Array:
        return value.isArray();
    case SettingsValueType::Dictionary:
        return value.isDictionary();
    }
    // Reached by a type without a case above, which then matches no value.
    return false;
}

// A credential field of a credentials dictionary, restored from its obscured form; "" when
// missing, not a string or not obscured correctly.
std::string credentialField(const pl::Value& credentials, std::string_view key) {
    const pl::Value* field = credentials.find(key);
    const std::string* obscured = field != nullptr ? field->ifString() : nullptr;
    return obscured != nullptr ? decryptString(*obscured) : std::string();
}

// Converting a double outside the range of the integer type is undefined behaviour, so the limits
// are applied before the cast. The cast drops the fraction: -2.7 gives -2, while 1e19 gives
// INT64_MAX.
std::int64_t clampToInteger(double real) {
    if (std::isnan(real)) {
        return 0;
    }
    // 2^63 is the first double above INT64_MAX.
    if (real >= 9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // -2^63 is exactly INT64_MIN and a double can hold it, so including it in the comparison
    // changes no result.
    if (real <= -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(real);
}

// The content of a value read, when it has the accessor's type. (A credential read key answers a
// string whatever type was asked for.)
template <typename T>
std::optional<T> contentOf(const std::optional<pl::Value>& value,
                           const T* (pl::Value::*accessor)() const noexcept) {
    // content points into value, which may be the caller's temporary; the result is therefore a
    // copy.
    const T* content = value ? ((*value).*accessor)() : nullptr;
    return content != nullptr ? std::optional<T>(*content) : std::nullopt;
}

std::string describeCaller(const CallerIdentity& caller) {
    return "uid " + std::to_string(caller.uid) + " (pid " + std::to_string(caller.pid) + ")";
}

} // namespace

// domain_ is built from the member serviceIdentifier_ because the parameter has been moved from by
// then. Members are initialised in the order of their declaration, so serviceIdentifier_ must be
// declared before domain_.
KVQGlobalSettings::KVQGlobalSettings(std::string serviceName, std::string identifier,
                                     std::optional<std::string> serviceStartNotificationName,
                                     KVQSettingsEnvironment environment)
    : serviceName_(std::move(serviceName)), serviceIdentifier_(std::move(identifier)),
      serviceStartNotificationName_(std::move(serviceStartNotificationName)),
      environment_(std::move(environment)), domain_(serviceIdentifier_) {
    // Both are used later without another test, so a group cannot exist without them.
    // managedCredentials is optional and is tested where it is called.
    if (!environment_.poster || !environment_.credentials) {
        throw std::invalid_argument("a settings group needs a poster and a credential store");
    }
}

pl::Dictionary KVQGlobalSettings::defaults() {
    return {};
}

// Builds the dictionary before taking the lock, so slow work in an override, such as reading a
// file, does not hold up other users of the group. The new set replaces the old one as a whole.
void KVQGlobalSettings::registerDefaults() {
    pl::Dictionary built = defaults();
    std::lock_guard lock(mutex_);
    defaults_ = std::move(built);
}

pl::Dictionary KVQGlobalSettings::registeredDefaults() const {
    std::lock_guard lock(mutex_);
    return defaults_;
}

// Writes a default for each key that has no stored value and leaves the others alone. It uses a
// freshly built defaults(), not defaults_, so defaults registered by a caller play no part.
// Without a sender, ordinary keys are written silently.
void KVQGlobalSettings::standardizePreferenceFile() {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : defaults()) {
        // Each missing key is stored and written to disk on its own; a failure is logged and the
        // loop goes on with the next key.
        if (!storedValue(key)) {
            setObjectForKeyChangeTypeSender(value, key, KVQModificationType::Modified,
                                            std::nullopt);
        }
    }
}

// Brings the domain and its file into step. A false result makes store() undo its change.
bool KVQGlobalSettings::synchronize() {
    std::lock_guard lock(mutex_);
    std::string error;
    if (!domain_.synchronize(&error)) {
        tavrellogger_log(log::Level::Error,
                         "Cannot write the preferences of " + serviceIdentifier_ + ": " + error);
        return false;
    }
    return true;
}

// Answers only what is stored, never a default. It takes no lock itself: the methods here call it
// with mutex_ held.
std::optional<pl::Value> KVQGlobalSettings::storedValue(std::string_view key) {
    return domain_.get(key);
}

// Sets one value and writes it to disk at once; true means that the file has it. The caller holds
// mutex_, so nobody can read the value in between and then see it undone. A null value stands for
// no value, both in a removal and when a first write is undone.
bool KVQGlobalSettings::store(std::string_view key, const pl::Value& value) {
    // Has to be read before set(), as it is the only copy of the old value.
    std::optional<pl::Value> previous = storedValue(key);
    domain_.set(key, value);
    if (synchronize()) {
        return true;
    }
    // What is answered stays what the file holds: a change that did not reach the disk is
    // undone, so that nobody reads it and the next write of it is made again.
    domain_.set(key, previous ? std::move(*previous) : pl::Value());
    tavrellogger_log(log::Level::Error, "The change of " + std::string(key) + " in " +
                                            serviceIdentifier_ +
                                            " was not stored and is not announced");
    return false;
}

// Posts the key, the kind of change and, if given, the sender. The source entry is left out
// without a sender, which can happen only for credentials: the other paths do not post at all
// then.
void KVQGlobalSettings::postChange(std::string_view key, KVQModificationType type,
                                   std::optional<std::string_view> sender) {
    pl::Dictionary userInfo{
        {std::string(KVQGlobalSettingsKeyModified), pl::Value(key)},
        {std::string(KVQGlobalSettingsModificationType), pl::Value(modificationTypeName(type))},
    };
    if (sender) {
        userInfo.emplace(std::string(KVQGlobalSettingsModifiedSource), pl::Value(*sender));
    }
    environment_.poster->post(KVQGlobalSettingsDidChangeNotification, userInfo);
}

bool KVQGlobalSettings::writeCredentials(const CredentialLocation& location,
                                         const pl::Value& value) {
    const StoredCredentials credentials{credentialField(value, kCredentialsUserName),
                                        credentialField(value, kCredentialsPassword)};
    CredentialStore& store = *environment_.credentials;
    // The store has no call that does both, so find() chooses between update() and add(). A value
    // without usable fields gives two empty strings: update() is still asked to write them over an
    // existing item, while add() refuses to make an item without a user name.
    const bool stored =
        store.find(location.serviceName)
            ? store.update(location.serviceName, credentials)
            : store.add(location.serviceName, credentials, kCredentialItemDescription);
    if (!stored) {
        // The message names the location and, at most, the lack of a user name; neither credential
        // goes into the log.
        tavrellogger_log(log::Level::Warning,
                         "Cannot store the credentials of " + std::string(location.serviceName) +
                             (credentials.userName.empty() ? ": no user name" : ""));
    }
    return stored;
}

// The common end of the write paths, apart from booleans. It does not check the caller: the public
// setters do that first, and the service's own code calls it directly. Example: a credential key
// written with a sender is announced twice, first under its own key and then under
// kCredentialFollowUpKey; without a sender only the first is posted. An ordinary key is announced
// once, and only with a sender.
void KVQGlobalSettings::setObjectForKeyChangeTypeSender(const pl::Value& value,
                                                        std::string_view key,
                                                        KVQModificationType type,
                                                        std::optional<std::string_view> sender) {
    std::lock_guard lock(mutex_);
    std::string reportedKey(key);
    if (const CredentialLocation* location = credentialLocationForWriteKey(key)) {
        // Nothing changed, so nothing is announced: listeners would re-read what they have.
        if (!writeCredentials(*location, value)) {
            return;
        }
        // Announced whatever the sender: listeners cannot compare credentials themselves.
        postChange(reportedKey, type, sender);
        reportedKey = kCredentialFollowUpKey;
    } else {
        const std::optional<pl::Value> stored = storedValue(key);
        // There is nothing to remove, so neither the file nor the listeners are troubled.
        if (!stored && (type == KVQModificationType::Removed || value.isNull())) {
            return;
        }
        // Writing an equal value is no change. A removal must not stop here, and a null value
        // written over a stored one goes on to store() as well.
        if (type == KVQModificationType::Modified && stored && *stored == value) {
            return;
        }
        if (!store(key, value)) {
            return;
        }
    }
    if (sender) {
        postChange(reportedKey, type, sender);
    }
}

// Answers stored values of the wanted type only. Registered defaults are not consulted, so a key
// that has nothing but a default gives nullopt here, although objectForKey() would answer it.
// Permission to read credentials is checked in typedRead(), not here.
std::optional<pl::Value> KVQGlobalSettings::objectForKeyOfType(std::string_view key,
                                                               SettingsValueType type) {
    std::lock_guard lock(mutex_);
    // Looked up before the domain, since credentials are not kept there. The answer is a string
    // whatever type was wanted.
    if (std::optional<CredentialReadKey> readKey = credentialReadKey(key)) {
        return pl::Value(readCredential(*readKey));
    }
    std::optional<pl::Value> stored = storedValue(key);
    if (!stored || !hasType(*stored, type)) {
        return std::nullopt;
    }
    return stored;
}

// A missing item and an empty field both give the obscured form of "", so the reader is not told
// that there is no item.
std::string KVQGlobalSettings::readCredential(const CredentialReadKey& readKey) {
    std::optional<StoredCredentials> item =
        environment_.credentials->find(readKey.location->serviceName);
    std::string field;
    if (item) {
        field = readKey.field == CredentialField::UserName ? item->userName : item->password;
    }
    return encryptString(field);
}

// Names the key whose value takes precedence over the registered default in a restore:
// "WebProtectionScanningEnabled" gives "WebProtectionScanningEnabledDefault". Other keys have no
// such companion.
std::optional<std::string> KVQGlobalSettings::getDefaultKeyForKey(std::string_view key) {
    for (std::string_view webKey : {"WebProtectionFilteringEnabled", "WebProtectionScanningEnabled",
                                    "WebProtectionApprovedSites"}) {
        if (key == webKey) {
            return std::string(key) + "Default";
        }
    }
    return std::nullopt;
}

// The gate in front of the writes; what and key serve only the log message. The methods here call
// it before they take mutex_, because the check may have to wait for the authorization backend.
bool KVQGlobalSettings::acceptsChangeFrom(const CallerIdentity& caller, std::string_view what,
                                          std::string_view key) {
    if (mayChangeSettings(caller)) {
        return true;
    }
    tavrellogger_log(log::Level::Warning, "Refused " + std::string(what) + " of " +
                                              std::string(key) + " in " + serviceIdentifier_ +
                                              " from " + describeCaller(caller) +
                                              ": not root or an administrator");
    return false;
}

void KVQGlobalSettings::registerDefaults(const CallerIdentity& caller,
                                         const pl::Dictionary& newDefaults) {
    if (!mayRegisterDefaults(caller)) {
        tavrellogger_log(log::Level::Warning, "Refused to register defaults of " +
                                                  serviceIdentifier_ + " from " +
                                                  describeCaller(caller) + ": not root");
        return;
    }
    std::lock_guard lock(mutex_);
    // Replaces the whole set: a key missing from newDefaults has no default afterwards. Stored
    // values do not change until a restore or a write.
    defaults_ = newDefaults;
}

// nullopt means that the installed product is not the managed one; an empty dictionary means that
// it is, but nothing was supplied. The restore depends on this difference, because a managed
// installation does not use the registered defaults.
std::optional<pl::Dictionary> KVQGlobalSettings::managedDefaults() {
    if (installedProduct() != kManagedProductGuid) {
        return std::nullopt;
    }
    pl::Dictionary managed;
    auto add = [&managed](const pl::Dictionary& source) {
        for (const auto& [key, value] : source) {
            // The last source added wins: the common preferences file over the update preferences
            // file, and both over the managed credentials.
            managed.insert_or_assign(key, value);
        }
    };
    if (environment_.managedCredentials) {
        add(environment_.managedCredentials());
    }
    for (std::string_view file :
         {paths::kManagedUpdatePreferences, paths::kManagedCommonPreferences}) {
        std::string refusal;
        if (std::optional<pl::Dictionary> values = readTrustedDictionary(file, refusal)) {
            add(*values);
        } else if (!refusal.empty()) {
            tavrellogger_log(log::Level::Warning, refusal);
        }
    }
    return managed;
}

// Picks a value for each key and writes it like any other change. A managed value comes first and
// ends the search. Otherwise the companion key's value is taken, then the registered default, but
// the latter only if the product is not managed. A key for which none is found keeps its stored
// value.
void KVQGlobalSettings::restoreDefaultsForKeysSender(const CallerIdentity& caller,
                                                     const std::vector<std::string>& keys,
                                                     std::optional<std::string_view> sender) {
    (void)sender; // a restore always names itself as the source
    // One check covers the whole list, so the keys are either all served or all refused.
    if (!acceptsChangeFrom(caller, "restore", "defaults")) {
        return;
    }
    // Read once before the loop, so that all keys are restored from the same state of the files.
    const std::optional<pl::Dictionary> managed = managedDefaults();
    for (const std::string& key : keys) {
        if (managed) {
            if (auto found = managed->find(key); found != managed->end()) {
                setObjectForKeyChangeTypeSender(found->second, key, KVQModificationType::Modified,
                                                kSourceDefaults);
                continue;
            }
        }
        std::optional<pl::Value> value;
        if (!managed) {
            std::lock_guard lock(mutex_);
            if (auto found = defaults_.find(key); found != defaults_.end()) {
                value = found->second;
            }
        }
        if (std::optional<std::string> companion = getDefaultKeyForKey(key)) {
            // Replaces a registered default found above. Example: with a default of true for
            // "WebProtectionFilteringEnabled" and false stored under its companion, the restore
            // writes false.
            if (std::optional<pl::Value> companionValue = objectForKey(*companion)) {
                value = std::move(companionValue);
            }
        }
        if (!value) {
            tavrellogger_log(log::Level::Debug, "No default value for key:" + key);
            continue;
        }
        setObjectForKeyChangeTypeSender(*value, key, KVQModificationType::Modified,
                                        kSourceDefaults);
    }
}

// Answers the contents of the preference file, or the registered defaults when there are none; the
// two are not mixed, so a key missing from the file is missing here too.
pl::Dictionary KVQGlobalSettings::dictionaryRepresentation(const CallerIdentity& caller) {
    std::optional<pl::Dictionary> contents = domain_.fileContents();
    pl::Dictionary result = contents ? std::move(*contents) : registeredDefaults();
    if (serviceIdentifier_ == kUpdateDomain) {
        for (const CredentialLocation& location : kCredentialLocations) {
            for (std::string_view key : {location.userNameReadKey, location.passwordReadKey}) {
                // Read through typedRead() so that the credential check applies here as well: a
                // refused caller still gets the rest of the dictionary.
                std::optional<pl::Value> field = typedRead(caller, key, SettingsValueType::String);
                result.insert_or_assign(std::string(key), field ? *field : pl::Value(""));
            }
        }
    }
    return result;
}

// Starts from the installed-product description, or from nothing if it cannot be read. A stored
// engine version replaces the entry of the same name, provided that it is a dictionary.
pl::Dictionary KVQGlobalSettings::versionDictionary() {
    pl::Dictionary result = readDictionary(paths::kProductInfo).value_or(pl::Dictionary{});
    if (std::optional<pl::Value> engine =
            objectForKeyOfType(kOrvexVersionKey, SettingsValueType::Dictionary)) {
        result.insert_or_assign(std::string(kOrvexVersionKey), std::move(*engine));
    }
    return result;
}

// Falls back when the description cannot be read, has no tag or holds one that is not a string. A
// tag that is an empty string is answered as it is.
std::string KVQGlobalSettings::warehouseTagString() {
    if (std::optional<pl::Dictionary> description = readDictionary(paths::kProductDescription)) {
        if (auto found = description->find("WarehouseTag"); found != description->end()) {
            if (const std::string* tag = found->second.ifString()) {
                return *tag;
            }
        }
    }
    return std::string(kWarehouseTagFallback);
}

// Answers a value of any type, the stored one before the default. It checks no caller and does not
// look up credential keys.
std::optional<pl::Value> KVQGlobalSettings::objectForKey(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (std::optional<pl::Value> stored = storedValue(key)) {
        return stored;
    }
    // The default is answered, never stored: a read must not write for a caller who may not
    // change settings.
    auto found = defaults_.find(key);
    if (found == defaults_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<pl::Value> KVQGlobalSettings::typedRead(const CallerIdentity& caller,
                                                      std::string_view key,
                                                      SettingsValueType type) {
    // The key is tested first, so ordinary reads are open to every caller and never wait for a
    // rights check.
    if (credentialReadKey(key) && !mayReadCredentials(caller)) {
        tavrellogger_log(log::Level::Warning, "Refused read of " + std::string(key) + " from " +
                                                  describeCaller(caller) +
                                                  ": not root or an administrator");
        // What a missing item gives, so that the refusal reveals nothing.
        return pl::Value(encryptString(""));
    }
    return objectForKeyOfType(key, type);
}

std::optional<std::string> KVQGlobalSettings::stringForKey(const CallerIdentity& caller,
                                                           std::string_view key) {
    // The typed readers share this form: a missing value, or one of another type, gives nullopt
    // and never a converted value.
    return contentOf(typedRead(caller, key, SettingsValueType::String), &pl::Value::ifString);
}

std::optional<pl::Array> KVQGlobalSettings::arrayForKey(const CallerIdentity& caller,
                                                        std::string_view key) {
    return contentOf(typedRead(caller, key, SettingsValueType::Array), &pl::Value::ifArray);
}

std::optional<pl::Dictionary> KVQGlobalSettings::dictionaryForKey(const CallerIdentity& caller,
                                                                  std::string_view key) {
    return contentOf(typedRead(caller, key, SettingsValueType::Dictionary),
                     &pl::Value::ifDictionary);
}

std::optional<pl::Data> KVQGlobalSettings::dataForKey(const CallerIdentity& caller,
                                                      std::string_view key) {
    return contentOf(typedRead(caller, key, SettingsValueType::Data), &pl::Value::ifData);
}

// Converts whatever number is stored; 0 stands for a missing value as well as for a stored zero,
// and numberForKey() tells the two apart.
std::int64_t KVQGlobalSettings::integerForKey(const CallerIdentity& caller, std::string_view key) {
    std::optional<pl::Value> value = typedRead(caller, key, SettingsValueType::Number);
    if (!value) {
        return 0;
    }
    if (std::optional<std::int64_t> integer = value->ifInteger()) {
        return *integer;
    }
    // Reached when the number does not fit a signed integer, so the largest one is the nearest
    // answer: 2^63 gives 2^63 - 1.
    if (value->ifUnsigned()) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return clampToInteger(value->ifReal().value_or(0.0));
}

// The floating-point and boolean readers build on this. Integers beyond 2^53 may be rounded:
// 9007199254740993 becomes 9007199254740992.
std::optional<double> KVQGlobalSettings::numberForKey(const CallerIdentity& caller,
                                                      std::string_view key) {
    std::optional<pl::Value> value = typedRead(caller, key, SettingsValueType::Number);
    if (!value) {
        return std::nullopt;
    }
    if (std::optional<std::int64_t> integer = value->ifInteger()) {
        return static_cast<double>(*integer);
    }
    if (std::optional<std::uint64_t> large = value->ifUnsigned()) {
        return static_cast<double>(*large);
    }
    return value->ifReal();
}

// Converting a double beyond the range of float is undefined behaviour, so such values become
// infinity first: 1e39 gives +infinity. NaN fails both comparisons and stays NaN.
float floatFromDouble(double real) {
    if (real > std::numeric_limits<float>::max()) {
        return std::numeric_limits<float>::infinity();
    }
    if (real < -std::numeric_limits<float>::max()) {
        return -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(real);
}

float KVQGlobalSettings::floatForKey(const CallerIdentity& caller, std::string_view key) {
    return floatFromDouble(numberForKey(caller, key).value_or(0.0));
}

double KVQGlobalSettings::doubleForKey(const CallerIdentity& caller, std::string_view key) {
    return numberForKey(caller, key).value_or(0.0);
}

// A boolean answers for itself; a number counts as true unless it is zero, so 0.5 is true. A
// missing value or one of another type, even the string "true", gives false.
bool KVQGlobalSettings::boolForKey(const CallerIdentity& caller, std::string_view key) {
    if (std::optional<pl::Value> flag = typedRead(caller, key, SettingsValueType::Boolean)) {
        // The type has to be tested again, because a credential read key answers a string although
        // a boolean was asked for.
        if (std::optional<bool> boolean = flag->ifBool()) {
            return *boolean;
        }
    }
    std::optional<double> number = numberForKey(caller, key);
    return number && *number != 0.0;
}

// The checked way into setObjectForKeyChangeTypeSender(); the integer, float and double setters
// only wrap their value and come through here, so the caller is checked once.
void KVQGlobalSettings::setObjectForKeySender(const CallerIdentity& caller, const pl::Value& value,
                                              std::string_view key,
                                              std::optional<std::string_view> sender) {
    if (acceptsChangeFrom(caller, "write", key)) {
        setObjectForKeyChangeTypeSender(value, key, KVQModificationType::Modified, sender);
    }
}

void KVQGlobalSettings::setIntegerForKeySender(const CallerIdentity& caller, std::int64_t value,
                                               std::string_view key,
                                               std::optional<std::string_view> sender) {
    setObjectForKeySender(caller, pl::Value(value), key, sender);
}

void KVQGlobalSettings::setFloatForKeySender(const CallerIdentity& caller, float value,
                                             std::string_view key,
                                             std::optional<std::string_view> sender) {
    // Widening is exact but shows the float's rounding: 0.1f is stored as about 0.100000001.
    // floatForKey() gives the original float back, while doubleForKey() does not answer 0.1.
    setObjectForKeySender(caller, pl::Value(static_cast<double>(value)), key, sender);
}

void KVQGlobalSettings::setDoubleForKeySender(const CallerIdentity& caller, double value,
                                              std::string_view key,
                                              std::optional<std::string_view> sender) {
    setObjectForKeySender(caller, pl::Value(value), key, sender);
}

void KVQGlobalSettings::setBoolForKeySender(const CallerIdentity& caller, bool value,
                                            std::string_view key,
                                            std::optional<std::string_view> sender) {
    // Checked here because this setter calls store() directly and does not pass through
    // setObjectForKeySender().
    if (!acceptsChangeFrom(caller, "write", key)) {
        return;
    }
    std::lock_guard lock(mutex_);
    const std::optional<pl::Value> stored = storedValue(key);
    // A stored value that is not a boolean gives nullopt, which equals neither true nor false, so
    // it is replaced by a real boolean even if boolForKey() already read it as the same.
    if (stored && stored->ifBool() == value) {
        return;
    }
    if (!store(key, pl::Value(value))) {
        return;
    }
    if (sender) {
        postChange(key, KVQModificationType::Modified, sender);
    }
}

// Passes a null value marked as a removal; a key with nothing stored is neither written nor
// announced. Afterwards objectForKey() answers the registered default again, if there is one,
// while the typed readers find nothing.
void KVQGlobalSettings::removeObjectForKeySender(const CallerIdentity& caller, std::string_view key,
                                                 std::optional<std::string_view> sender) {
    if (acceptsChangeFrom(caller, "removal", key)) {
        setObjectForKeyChangeTypeSender(pl::Value(), key, KVQModificationType::Removed, sender);
    }
}

} // namespace tavrel
