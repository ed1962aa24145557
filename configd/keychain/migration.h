// The migrations the configuration daemon runs at every start, before its services are
// published, to bring an earlier installation's update settings into the current layout. Each
// finds nothing to do once it has done its work. They post no change notification.
//
// - migrateV8toV9: the previous major version's update preferences
//   ("/Library/Tavrel Anti-Virus/com.tavrel.dzr.plist") are merged under the current file, whose
//   values win, and then deleted.
// - migrateCredentials: obscured credentials left in the update preference file move into a new
//   product keychain; a key leaves the file only once its item was stored.
// - migrateKeyChainItems: the previous version's items ("TavrelAUPrimaryServer", ...) move from
//   the system keychain into a new product keychain; an old item is deleted only once its copy
//   was added and reads back the same.
//
// Not for: pre-configuration (preconfiguration.h) or standardising the file (the group does).
//
// Threads: the daemon's main thread, before the services are published.
#pragma once

namespace tavrel::KVQUpdatePreferencesMigration {

void migrateV8toV9();
void migrateCredentials();
// True when it ran (the product keychain was missing).
bool migrateKeyChainItems();

} // namespace tavrel::KVQUpdatePreferencesMigration
