/*
 * Turns typed settings calls into selectors with argument lists, sends them through the
 * TavrelDistantObject base and converts the property-list answers back to C++ types. Reads come in
 * three forms: plain ones that return a bare result, IfAnswered ones that return nullopt when no
 * answer came, and Async ones that deliver the result to a callback. All three share the same
 * converters, so a given answer reads the same whichever way it was fetched. The factories pair
 * each settings service with the notification of its start, and serverDidStart passes a restart on
 * to the delegate.
 */
#include "foundation/settingsclient/settings_client.h"

#include "platform/log/client.h"

#include <cmath>
#include <limits>

namespace tavrel {

using tavrel::ipc::Argument;
using tavrel::ipc::Arguments;

namespace {

// The protocol must be registered before a client asks for it by name.
std::string settingsProtocolName() {
    return KVQGlobalSettingsProtocol().name();
}

// The deprecated factories' notice, naming the factory and the stem of its replacement.
void logDeprecated(const char* method, const char* stem) {
    // The stem is completed to a factory name: "updateSettings" gives
    // "updateSettingsClientWithDelegate:" followed by the delegate's type.
    tavrel::log::log(
        nullptr, tavrel::log::Level::Warning,
        std::string(method) + " is deprecated. Use " + stem +
            "ClientWithDelegate:(id<KVQGlobalSettingsClientDelegate>)delegate instead");
}

// Scalar answers arrive as the declared kind of value; any other number is taken for what it
// says, and anything else (nil included) is zero.
std::optional<double> realOf(const pl::Value& value) {
    if (const std::optional<double> real = value.ifReal()) {
        return real;
    }
    // A double holds integers exactly only up to 2^53, so larger ones are rounded here; integerOf
    // therefore takes integers before it comes to this function.
    if (const std::optional<std::int64_t> integer = value.ifInteger()) {
        return static_cast<double>(*integer);
    }
    if (const std::optional<std::uint64_t> large = value.ifUnsigned()) {
        return static_cast<double>(*large);
    }
    if (const std::optional<bool> boolean = value.ifBool()) {
        return *boolean ? 1.0 : 0.0;
    }
    // Text, data, lists and dictionaries end here too: a string such as "12" is not parsed as a
    // number.
    return std::nullopt;
}

// Converts an answer to a signed 64-bit integer, limiting what does not fit instead of wrapping.
// Integers are returned directly, since going through a double would turn 9007199254740993 into
// 9007199254740992.
std::int64_t integerOf(const pl::Value& value) {
    if (const std::optional<std::int64_t> integer = value.ifInteger()) {
        return *integer;
    }
    const double real = realOf(value).value_or(0.0);
    // 2^63 is exact as a double; anything from there on does not fit.
    constexpr double kLimit = 9223372036854775808.0;
    // NaN compares false with both limits and would otherwise reach the cast, whose result is
    // undefined for it.
    if (std::isnan(real)) {
        return 0;
    }
    // The limit itself is excluded because the largest value is 2^63 - 1. Unsigned numbers above
    // that also arrive here, as doubles, and become the maximum.
    if (real >= kLimit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // Strictly less, because -2^63 is itself a valid 64-bit integer and casts exactly.
    if (real < -kLimit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    // The cast cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<std::int64_t>(real);
}

double doubleOf(const pl::Value& value) {
    return realOf(value).value_or(0.0);
}

float floatOf(const pl::Value& value) {
    const double real = doubleOf(value);
    // Casting a double outside float's range is undefined, so it becomes an infinity of the same
    // sign: 1e39 gives +infinity and -1e39 gives -infinity.
    if (std::fabs(real) > static_cast<double>(std::numeric_limits<float>::max())) {
        return std::isnan(real) ? std::numeric_limits<float>::quiet_NaN()
                                : std::copysign(std::numeric_limits<float>::infinity(), real);
    }
    return static_cast<float>(real);
}

std::optional<pl::Data> dataOf(const pl::Value& value) {
    // The pointer refers into the value, so the bytes are copied out before the caller's value
    // goes away.
    if (const pl::Data* data = value.ifData()) {
        return *data;
    }
    return std::nullopt;
}

// Takes the value by copy or move so that the array can be moved out of it; a caller passing a
// temporary avoids copying the elements. Anything but an array gives nullopt, while an empty array
// is still a result.
std::optional<pl::Array> arrayOf(pl::Value value) {
    if (pl::Array* array = value.ifArray()) {
        return std::move(*array);
    }
    return std::nullopt;
}

// Works as arrayOf does, moving the dictionary out of its own parameter.
std::optional<pl::Dictionary> dictionaryOf(pl::Value value) {
    if (pl::Dictionary* dictionary = value.ifDictionary()) {
        return std::move(*dictionary);
    }
    return std::nullopt;
}

} // namespace

// Accepts a real boolean first and otherwise any number, where non-zero is true: 0 gives false,
// 0.5 gives true. Text is not interpreted, so the string "true" gives false, as nil does.
bool settingsBoolOf(const pl::Value& answer) {
    if (const std::optional<bool> boolean = answer.ifBool()) {
        return *boolean;
    }
    return realOf(answer).value_or(0.0) != 0.0;
}

// Only a string counts; a number is not turned into text. An empty string stays a present result,
// distinct from nullopt.
std::optional<std::string> settingsStringOf(const pl::Value& answer) {
    if (const std::string* string = answer.ifString()) {
        return *string;
    }
    return std::nullopt;
}

// ---- Making ----------------------------------------------------------------------------

KVQGlobalSettingsClient::KVQGlobalSettingsClient(std::string serviceName,
                                                 std::optional<std::string> startUpNotificationName,
                                                 std::weak_ptr<Delegate> delegate)
    : TavrelDistantObject(std::move(serviceName), settingsProtocolName(),
                          std::move(startUpNotificationName)),
      delegate_(std::move(delegate)) {}

// Without a notification name the base is given nullopt in its place.
KVQGlobalSettingsClient::KVQGlobalSettingsClient(std::string serviceName,
                                                 std::weak_ptr<Delegate> delegate)
    : KVQGlobalSettingsClient(std::move(serviceName), std::nullopt, std::move(delegate)) {}

// The empty weak pointer never locks, so serverDidStart finds no delegate to tell.
KVQGlobalSettingsClient::KVQGlobalSettingsClient(std::string serviceName)
    : KVQGlobalSettingsClient(std::move(serviceName), std::weak_ptr<Delegate>()) {}

KVQGlobalSettingsClient::KVQGlobalSettingsClient(std::string serviceName, Form form)
    : TavrelDistantObject(std::move(serviceName), settingsProtocolName(), std::nullopt, form) {}

// Each of the WithDelegate factories must pair a service with that same service's start
// notification. The client keeps the delegate only weakly, so the caller has to keep it alive for
// as long as it wants to hear of restarts.
std::shared_ptr<KVQGlobalSettingsClient>
KVQGlobalSettingsClient::commonSettingsClientWithDelegate(std::weak_ptr<Delegate> delegate) {
    return std::make_shared<KVQGlobalSettingsClient>(kKVQCommonPreferencesServiceName,
                                                     kKVQCommonPreferencesDidStartNotification,
                                                     std::move(delegate));
}

std::shared_ptr<KVQGlobalSettingsClient>
KVQGlobalSettingsClient::updateSettingsClientWithDelegate(std::weak_ptr<Delegate> delegate) {
    return std::make_shared<KVQGlobalSettingsClient>(kKVQUpdatePreferencesServiceName,
                                                     kKVQUpdatePreferencesDidStartNotification,
                                                     std::move(delegate));
}

std::shared_ptr<KVQGlobalSettingsClient>
KVQGlobalSettingsClient::deviceControlSettingsClientWithDelegateWithDelegate(
    std::weak_ptr<Delegate> delegate) {
    return std::make_shared<KVQGlobalSettingsClient>(
        kKVQDeviceControlServiceName, kKVQDeviceControlPreferencesDidStartNotification,
        std::move(delegate));
}

std::shared_ptr<KVQGlobalSettingsClient>
KVQGlobalSettingsClient::appControlSettingsClientWithDelegate(std::weak_ptr<Delegate> delegate) {
    return std::make_shared<KVQGlobalSettingsClient>(
        kKVQAppControlServiceName, kKVQAppPreferencesDidStartNotification, std::move(delegate));
}

// The deprecated factories log their notice on each call and then make a client with neither a
// start notification nor a delegate. Such a client still reads and writes, but it has nobody to
// tell when the server restarts.
std::shared_ptr<KVQGlobalSettingsClient> KVQGlobalSettingsClient::createUpdateSettingsClient() {
    logDeprecated("+[KVQGlobalSettingsClient createUpdateSettingsClient]", "updateSettings");
    return std::make_shared<KVQGlobalSettingsClient>(kKVQUpdatePreferencesServiceName);
}

std::shared_ptr<KVQGlobalSettingsClient> KVQGlobalSettingsClient::createCommonSettingsClient() {
    logDeprecated("+[KVQGlobalSettingsClient createCommonSettingsClient]", "commonSettings");
    return std::make_shared<KVQGlobalSettingsClient>(kKVQCommonPreferencesServiceName);
}

std::shared_ptr<KVQGlobalSettingsClient>
KVQGlobalSettingsClient::createDeviceControlSettingsClient() {
    logDeprecated("+[KVQGlobalSettingsClient createDeviceControlSettingsClient]",
                  "deviceControlSettings");
    return std::make_shared<KVQGlobalSettingsClient>(kKVQDeviceControlServiceName);
}

std::shared_ptr<KVQGlobalSettingsClient> KVQGlobalSettingsClient::createAppControlSettingsClient() {
    logDeprecated("+[KVQGlobalSettingsClient createAppControlSettingsClient]",
                  "appControlSettings");
    return std::make_shared<KVQGlobalSettingsClient>(kKVQAppControlServiceName);
}

// The base handles the restart first, so the delegate is called only after that and may use the
// client. Locking holds the delegate alive for the length of the call; one that is already gone is
// skipped.
void KVQGlobalSettingsClient::serverDidStart() {
    TavrelDistantObject::serverDidStart();
    if (const std::shared_ptr<Delegate> delegate = delegate_.lock()) {
        // The delegate may let this client go: nothing of it is touched afterwards.
        delegate->globalSettingsServerDidRestart(*this);
    }
}

// ---- Protocol --------------------------------------------------------------------------

pl::Value KVQGlobalSettingsClient::read(const char* selector, Arguments arguments) {
    // Common path of the plain reads: the value is moved out of the answer and the caller's
    // converter decides what an unexpected kind becomes.
    return forward(selector, std::move(arguments)).takeValue();
}

// Keeps a missing answer apart from an answer of any kind: nullopt means that none came, while a
// nil answer is still returned as a value.
std::optional<pl::Value> KVQGlobalSettingsClient::readIfAnswered(const char* selector,
                                                                 const std::string& key) {
    std::optional<Argument> answer = forwardIfAnswered(selector, {key});
    if (!answer) {
        return std::nullopt;
    }
    return answer->takeValue();
}

void KVQGlobalSettingsClient::registerDefaults(const pl::Dictionary& defaults) {
    forward("registerDefaults:", {defaults});
}

// The arguments travel as a list without names, so they must stand in the order of the selector's
// parts, one for each colon: here the keys and then the sender. The same holds for the setters
// below.
void KVQGlobalSettingsClient::restoreDefaultsForKeysSender(const std::vector<std::string>& keys,
                                                           const std::string& sender) {
    // The keys have to become one property-list array, since they fill a single argument.
    pl::Array keyArray(keys.begin(), keys.end());
    forward("restoreDefaultsForKeys:sender:", {std::move(keyArray), sender});
}

std::optional<pl::Dictionary> KVQGlobalSettingsClient::dictionaryRepresentation() {
    return dictionaryOf(read("dictionaryRepresentation", {}));
}

std::optional<pl::Dictionary> KVQGlobalSettingsClient::versionDictionary() {
    return dictionaryOf(read("versionDictionary", {}));
}

std::optional<std::string> KVQGlobalSettingsClient::warehouseTagString() {
    return settingsStringOf(read("warehouseTagString", {}));
}

// Returns the value unconverted, for a caller that has to see which kind it is.
pl::Value KVQGlobalSettingsClient::objectForKey(const std::string& key) {
    return read("objectForKey:", {key});
}

std::optional<std::string> KVQGlobalSettingsClient::stringForKey(const std::string& key) {
    return settingsStringOf(read("stringForKey:", {key}));
}

std::optional<pl::Array> KVQGlobalSettingsClient::arrayForKey(const std::string& key) {
    return arrayOf(read("arrayForKey:", {key}));
}

std::optional<pl::Dictionary> KVQGlobalSettingsClient::dictionaryForKey(const std::string& key) {
    return dictionaryOf(read("dictionaryForKey:", {key}));
}

std::optional<pl::Data> KVQGlobalSettingsClient::dataForKey(const std::string& key) {
    return dataOf(read("dataForKey:", {key}));
}

// A result of 0 may be a stored zero or an answer that held no number; the two cannot be told
// apart here.
std::int64_t KVQGlobalSettingsClient::integerForKey(const std::string& key) {
    return integerOf(read("integerForKey:", {key}));
}

float KVQGlobalSettingsClient::floatForKey(const std::string& key) {
    return floatOf(read("floatForKey:", {key}));
}

double KVQGlobalSettingsClient::doubleForKey(const std::string& key) {
    return doubleOf(read("doubleForKey:", {key}));
}

// Applies the same rule as the other boolean reads, so a numeric answer of 1 also counts as true.
bool KVQGlobalSettingsClient::boolForKey(const std::string& key) {
    return settingsBoolOf(read("boolForKey:", {key}));
}

void KVQGlobalSettingsClient::setObjectForKeySender(const pl::Value& value, const std::string& key,
                                                    const std::string& sender) {
    forward("setObject:forKey:sender:", {value, key, sender});
}

void KVQGlobalSettingsClient::setIntegerForKeySender(std::int64_t value, const std::string& key,
                                                     const std::string& sender) {
    forward("setInteger:forKey:sender:", {value, key, sender});
}

void KVQGlobalSettingsClient::setFloatForKeySender(float value, const std::string& key,
                                                   const std::string& sender) {
    // Widening to double is exact, so narrowing it again gives the same float, though the number
    // sent for 0.1f is about 0.10000000149 and not 0.1.
    forward("setFloat:forKey:sender:", {static_cast<double>(value), key, sender});
}

void KVQGlobalSettingsClient::setDoubleForKeySender(double value, const std::string& key,
                                                    const std::string& sender) {
    forward("setDouble:forKey:sender:", {value, key, sender});
}

void KVQGlobalSettingsClient::setBoolForKeySender(bool value, const std::string& key,
                                                  const std::string& sender) {
    forward("setBool:forKey:sender:", {value, key, sender});
}

void KVQGlobalSettingsClient::removeObjectForKeySender(const std::string& key,
                                                       const std::string& sender) {
    forward("removeObjectForKey:sender:", {key, sender});
}

// ---- Reads sent without waiting ------------------------------------------------------------

bool KVQGlobalSettingsClient::readAsync(const char* selector, const std::string& key,
                                        std::function<void(std::optional<pl::Value>)> answered) {
    // The call returns before the answer is in, so the callback is moved into the closure, which
    // then owns it. The returned flag is the one forwardAsync gives.
    return forwardAsync(selector, {key},
                        [answered = std::move(answered)](tavrel::ipc::CallOutcome outcome) {
                            // An exception is reported as nullopt, and returning at once keeps the
                            // callback from being called a second time with a value.
                            if (outcome.exception) {
                                answered(std::nullopt);
                                return;
                            }
                            answered(outcome.result.takeValue());
                        });
}

bool KVQGlobalSettingsClient::boolForKeyAsync(const std::string& key,
                                              std::function<void(std::optional<bool>)> answered) {
    return readAsync(
        "boolForKey:", key, [answered = std::move(answered)](std::optional<pl::Value> answer) {
            // An answered false arrives as an optional holding false, distinct from nullopt for a
            // failed call. Naming the type lets both arms of the conditional agree.
            answered(answer ? std::optional<bool>(settingsBoolOf(*answer)) : std::nullopt);
        });
}

bool KVQGlobalSettingsClient::objectForKeyAsync(
    const std::string& key, std::function<void(std::optional<pl::Value>)> answered) {
    // No conversion is needed, so the callback goes straight to readAsync.
    return readAsync("objectForKey:", key, std::move(answered));
}

// The two optionals answer two questions: the outer one is empty when the call failed, the inner
// one when the answer was not an array. A string answer therefore gives a filled outer optional
// with an empty inner one.
bool KVQGlobalSettingsClient::arrayForKeyAsync(
    const std::string& key, std::function<void(std::optional<std::optional<pl::Array>>)> answered) {
    return readAsync("arrayForKey:", key,
                     [answered = std::move(answered)](std::optional<pl::Value> answer) {
                         if (!answer) {
                             // This nullopt empties the outer optional, which is why the failed
                             // case is handled apart from the conversion below.
                             answered(std::nullopt);
                             return;
                         }
                         // The result of arrayOf becomes the inner optional, so even an empty one
                         // is delivered as an answer.
                         answered(arrayOf(std::move(*answer)));
                     });
}

// Reports in the same two layers as arrayForKeyAsync: a number under the key gives a filled outer
// and an empty inner optional.
bool KVQGlobalSettingsClient::stringForKeyAsync(
    const std::string& key,
    std::function<void(std::optional<std::optional<std::string>>)> answered) {
    return readAsync("stringForKey:", key,
                     [answered = std::move(answered)](std::optional<pl::Value> answer) {
                         if (!answer) {
                             answered(std::nullopt);
                             return;
                         }
                         answered(settingsStringOf(*answer));
                     });
}

// ---- Answered reads --------------------------------------------------------------------

std::optional<pl::Value> KVQGlobalSettingsClient::objectForKeyIfAnswered(const std::string& key) {
    return readIfAnswered("objectForKey:", key);
}

// Hands out the raw value and not a string, so the caller can tell an answer of another kind from
// no answer; settingsStringOf does the conversion when only text matters.
std::optional<pl::Value> KVQGlobalSettingsClient::stringForKeyIfAnswered(const std::string& key) {
    return readIfAnswered("stringForKey:", key);
}

// In the numeric and boolean forms nullopt stands only for a missing answer. One that came but
// held no number still converts to 0 or false, so a caller's fallback for nullopt does not cover
// it.
std::optional<std::int64_t>
KVQGlobalSettingsClient::integerForKeyIfAnswered(const std::string& key) {
    const std::optional<pl::Value> answer = readIfAnswered("integerForKey:", key);
    return answer ? std::optional(integerOf(*answer)) : std::nullopt;
}

std::optional<float> KVQGlobalSettingsClient::floatForKeyIfAnswered(const std::string& key) {
    const std::optional<pl::Value> answer = readIfAnswered("floatForKey:", key);
    // The float limits apply here as well: an answered 1e39 is returned as infinity, not as
    // nullopt.
    return answer ? std::optional(floatOf(*answer)) : std::nullopt;
}

std::optional<double> KVQGlobalSettingsClient::doubleForKeyIfAnswered(const std::string& key) {
    const std::optional<pl::Value> answer = readIfAnswered("doubleForKey:", key);
    return answer ? std::optional(doubleOf(*answer)) : std::nullopt;
}

std::optional<bool> KVQGlobalSettingsClient::boolForKeyIfAnswered(const std::string& key) {
    const std::optional<pl::Value> answer = readIfAnswered("boolForKey:", key);
    // Testing the result as a condition asks only whether an answer came; the setting itself has
    // to be read from inside the optional.
    return answer ? std::optional(settingsBoolOf(*answer)) : std::nullopt;
}

} // namespace tavrel
