// KVQGlobalSettingsProtocol: the interface of the four settings services (common, update, device
// control, application control), the names under which the settings daemon registers them and
// announces their start, and the names of its change notification. Shared by the daemon that
// serves the protocol and by KVQGlobalSettingsClient that speaks it.
//
// How the declarations travel: every argument and result is a property-list value passed by copy
// (the "in bycopy" objects, the sender strings and the scalars alike); nothing is passed by
// reference. Scalars are carried as these values:
//   integer   an integer value (64 bits)          integerForKey:, setInteger:forKey:sender:
//   float     a real value, rounded to 32 bits    floatForKey:,   setFloat:forKey:sender:
//   double    a real value                        doubleForKey:,  setDouble:forKey:sender:
//   boolean   a boolean value                     boolForKey:,    setBool:forKey:sender:
// The array of restoreDefaultsForKeys:sender: holds key strings. A read with nothing to answer
// answers nil. The writes, registerDefaults: and restoreDefaultsForKeys:sender: are one-way.
//
// Not for: what the daemon does with each call, nor who may make it (the daemon decides on the
// caller's kernel-verified credentials).
#pragma once

#include "platform/ipc/protocol.h"

namespace tavrel {

inline constexpr const char* kKVQGlobalSettingsProtocolName = "KVQGlobalSettingsProtocol";

// The registered descriptor (registered on first use; any thread).
const tavrel::ipc::Protocol& KVQGlobalSettingsProtocol();

// Registered service names and the distributed notifications posted once each is published.
inline constexpr const char* kKVQCommonPreferencesServiceName = "com.tavrel.CommonPreferences";
inline constexpr const char* kKVQCommonPreferencesDidStartNotification =
    "com.tavrel.CommonPreferences.didStart";
inline constexpr const char* kKVQUpdatePreferencesServiceName = "com.tavrel.UpdatePreferences";
inline constexpr const char* kKVQUpdatePreferencesDidStartNotification =
    "com.tavrel.UpdatePreferences.didStart";
inline constexpr const char* kKVQDeviceControlServiceName = "com.tavrel.DeviceControl";
inline constexpr const char* kKVQDeviceControlPreferencesDidStartNotification =
    "com.tavrel.DeviceControlPreferences.didStart";
inline constexpr const char* kKVQAppControlServiceName = "com.tavrel.AppControl";
inline constexpr const char* kKVQAppPreferencesDidStartNotification =
    "com.tavrel.AppPreferences.didStart";

// The change notification (distributed, no object) and its user-info keys and values.
inline constexpr const char* KVQGlobalSettingsDidChangeNotification =
    "KVQGlobalSettingsDidChangeNotification";
inline constexpr const char* KVQGlobalSettingsKeyModified = "KVQGlobalSettingsKeyModified";
inline constexpr const char* KVQGlobalSettingsModificationType =
    "KVQGlobalSettingsModificationType";
inline constexpr const char* KVQGlobalSettingsModifiedSource = "KVQGlobalSettingsModifiedSource";
inline constexpr const char* KVQGlobalSettingsValueModified = "KVQGlobalSettingsValueModified";
inline constexpr const char* KVQGlobalSettingsValueRemoved = "KVQGlobalSettingsValueRemoved";

} // namespace tavrel
