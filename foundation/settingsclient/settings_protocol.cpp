/*
 * Builds the descriptor of the settings protocol, a table that gives each selector its argument
 * count, delivery and result, and registers it with the IPC layer on first use. Two small helpers
 * allow just two shapes of method: one-way with no result, and two-way with a result by copy. The
 * same descriptor serves both ends of a connection, so a selector must be listed here before it
 * can be called.
 */
#include "foundation/settingsclient/settings_protocol.h"

namespace tavrel {

using tavrel::ipc::ArgumentKind;
using tavrel::ipc::Delivery;
using tavrel::ipc::Method;
using tavrel::ipc::Protocol;
using tavrel::ipc::ResultKind;

namespace {

Method oneWay(const char* selector, std::size_t argumentCount) {
    // One ByCopy entry is made per argument: a count of 3, as for setBool:forKey:sender:, gives
    // three entries, for value, key and sender.
    return {selector, Delivery::OneWay, std::vector(argumentCount, ArgumentKind::ByCopy),
            ResultKind::None};
}

// A count of 0, as for dictionaryRepresentation, leaves the argument list empty.
Method read(const char* selector, std::size_t argumentCount) {
    return {selector, Delivery::TwoWay, std::vector(argumentCount, ArgumentKind::ByCopy),
            ResultKind::ByCopy};
}

} // namespace

const Protocol& KVQGlobalSettingsProtocol() {
    // The static is initialised once, even when several threads make the first call together. It
    // is a reference to the registered object, not a copy, so that a lookup by name yields the
    // same address. When adding a row, keep the count equal to the colons in the selector:
    // setObject:forKey:sender: has three.
    static const Protocol& protocol = tavrel::ipc::registerProtocol(
        Protocol(kKVQGlobalSettingsProtocolName, {
                                                     oneWay("registerDefaults:", 1),
                                                     oneWay("restoreDefaultsForKeys:sender:", 2),
                                                     read("dictionaryRepresentation", 0),
                                                     read("versionDictionary", 0),
                                                     read("warehouseTagString", 0),
                                                     read("objectForKey:", 1),
                                                     read("stringForKey:", 1),
                                                     read("arrayForKey:", 1),
                                                     read("dictionaryForKey:", 1),
                                                     read("dataForKey:", 1),
                                                     read("integerForKey:", 1),
                                                     read("floatForKey:", 1),
                                                     read("doubleForKey:", 1),
                                                     read("boolForKey:", 1),
                                                     oneWay("setObject:forKey:sender:", 3),
                                                     oneWay("setInteger:forKey:sender:", 3),
                                                     oneWay("setFloat:forKey:sender:", 3),
                                                     oneWay("setDouble:forKey:sender:", 3),
                                                     oneWay("setBool:forKey:sender:", 3),
                                                     oneWay("removeObjectForKey:sender:", 2),
                                                 }));
    return protocol;
}

} // namespace tavrel
