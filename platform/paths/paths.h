// Every absolute path the suite uses, written as the suite names it, and the one place where
// such a path is mapped onto the machine: under the root prefix taken from TAVREL_ROOT (unset or
// "/" means the real root). Tests and the demo run whole daemons under a temporary root.
//
// Not for paths built from outside input: a name read from settings or a socket is checked with
// isSafeComponent before it is ever joined onto a folder.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace tavrel::paths {

// Folders.
inline constexpr std::string_view kRunDir = "/var/run";
inline constexpr std::string_view kPreferencesDir = "/Library/Preferences";
inline constexpr std::string_view kProductDir = "/Library/Tavrel Anti-Virus";
inline constexpr std::string_view kApplicationSupportDir =
    "/Library/Application Support/Tavrel Anti-Virus";
inline constexpr std::string_view kScansDir =
    "/Library/Application Support/Tavrel Anti-Virus/Scans";
inline constexpr std::string_view kLogsDir = "/Library/Logs";

// Files.
inline constexpr std::string_view kProductDescription = "/Library/Tavrel Anti-Virus/dzr.plist";
inline constexpr std::string_view kProductLog = "/Library/Logs/Tavrel Anti-Virus.log";
inline constexpr std::string_view kCommonPreferences = "/Library/Preferences/com.tavrel.kvq.plist";
inline constexpr std::string_view kUpdatePreferences = "/Library/Preferences/com.tavrel.dzr.plist";
inline constexpr std::string_view kDeviceControlPreferences =
    "/Library/Preferences/com.tavrel.dc.plist";
inline constexpr std::string_view kAppControlPreferences =
    "/Library/Preferences/com.tavrel.ac.plist";
// The managed copy of the common domain, read by the on-access daemon before the common file.
inline constexpr std::string_view kManagedCopyCommonPreferences =
    "/Library/Tavrel Anti-Virus/com.tavrel.kvq.plist";
inline constexpr std::string_view kProductInfo = "/Library/Tavrel Anti-Virus/product-info.plist";
inline constexpr std::string_view kLiveLookupConfiguration =
    "/Library/Tavrel Anti-Virus/com.tavrel.nqx.plist";
inline constexpr std::string_view kCustomerIdFile =
    "/Library/Caches/com.tavrel.dzr/CID/customer_ID.txt";
// Written by the remote-management agent, outside the suite; read when a managed product
// restores its defaults.
inline constexpr std::string_view kManagedUpdateConfigurationXml =
    "/Library/Caches/com.tavrel.tvk/dzrconfig.xml";
inline constexpr std::string_view kManagedUpdatePreferences =
    "/Library/Caches/com.tavrel.tvk/dzrconfig.plist";
inline constexpr std::string_view kManagedCommonPreferences =
    "/Library/Caches/com.tavrel.tvk/kvqconfig.plist";
// The product keychain, where the configuration daemon keeps the update credentials, and the
// system keychain (the platform's, here a keychain file of ours in the same format), where the
// previous major version kept them. Look-ups without a keychain search these two, in this order.
inline constexpr std::string_view kKVQTavrelKeychainPath =
    "/Library/Tavrel Anti-Virus/Tavrel.keychain";
inline constexpr std::string_view kKVQKeychainPath = "/Library/Keychains/System.keychain";
// The configuration daemon as installed: a trusted application of the product keychain's items.
inline constexpr std::string_view kConfigDaemonProgram = "/Library/Tavrel Anti-Virus/TavrelConfigD";
// Update preferences of the previous major version, merged into kUpdatePreferences once.
inline constexpr std::string_view kPreviousUpdatePreferences =
    "/Library/Tavrel Anti-Virus/com.tavrel.dzr.plist";
// Left by an installation package; applied once at start-up and deleted.
inline constexpr std::string_view kPreconfigurationFile =
    "/Library/Application Support/Tavrel/updateconfig.plist";

// The installer's choice of language for the product's log texts ("LANGUAGE=<name>").
inline constexpr std::string_view kLoggingLanguageFile = "/var/log/CDIS.custom";
// The on-access daemon's bundle; its localized message tables are
// Contents/Resources/<language>.lproj/Localizable.strings inside it.
inline constexpr std::string_view kVigimonBundle = "/Library/Tavrel Anti-Virus/Vigimon.app";
// The web-protection daemon's bundle; its block-page texts are
// Contents/Resources/<language>.lproj/blockpages.strings inside it.
inline constexpr std::string_view kTavrelWebDBundle = "/Library/Tavrel Anti-Virus/TavrelWebD.app";

// The privileged update-cancel helper, a setuid-root resource of the agent's bundle.
inline constexpr std::string_view kGantryProgram =
    "/Library/Tavrel Anti-Virus/TavrelUIServer.app/Contents/Resources/Gantry";

// Local sockets.
inline constexpr std::string_view kScanSocket = "/var/run/com.tavrel.kvq.scan";
inline constexpr std::string_view kQuarantineSocket = "/var/run/com.tavrel.kvq.quarantine";
inline constexpr std::string_view kNotificationSocket = "/var/run/com.tavrel.kvq.ipc";
inline constexpr std::string_view kNotificationSocketRoot = "/var/run/com.tavrel.kvq.ipcs";
inline constexpr std::string_view kUpdateSocket = "/var/run/com.tavrel.dzr.ipc";
inline constexpr std::string_view kUpdateSocketRoot = "/var/run/com.tavrel.dzr.ipcs";
inline constexpr std::string_view kOnAccessSocket = "/var/run/com.tavrel.kvq.vg.ipc";
inline constexpr std::string_view kOnAccessSocketRoot = "/var/run/com.tavrel.kvq.vg.ipcs";

// The suite's own run folder, home of the rendezvous points of the named-service and
// distributed-notification stand-ins.
inline constexpr std::string_view kSuiteRunDir = "/var/run/com.tavrel";
inline constexpr std::string_view kDistantObjectDir = "/var/run/com.tavrel/do";
// Names of services run by root: only root may write here, so no other user can take them.
inline constexpr std::string_view kRootDistantObjectDir = "/var/run/com.tavrel/do-root";
inline constexpr std::string_view kNotifyDir = "/var/run/com.tavrel/notify";
// Root's own files of the update road, beside the daemons' sockets: the update lock and the
// install helper's status file. Only root may write here, so no other user can place, cover or
// hold anything at their paths (the world-writable /tmp would let them).
inline constexpr std::string_view kUpdateRunDir = "/var/run/com.tavrel/dzr";
// Endpoints of loaded kernel extensions: kernel controls and sysctl nodes, one socket each.
inline constexpr std::string_view kKernelControlDir = "/var/run/com.tavrel/kctl";
inline constexpr std::string_view kSysctlDir = "/var/run/com.tavrel/sysctl";
// IOKit services of loaded extensions: one socket per service, named by its class.
inline constexpr std::string_view kIOKitServiceDir = "/var/run/com.tavrel/iokit";
// A loaded extension's host holds an flock on <this folder>/<bundle identifier>.lock.
inline constexpr std::string_view kLoadedExtensionsDir = "/var/run/com.tavrel/kext";
// Where the host programs of the kernel extensions are installed, each named by its bundle
// identifier ("com.tavrel.kext.kvq").
inline constexpr std::string_view kKernelExtensionsDir = "/Library/Extensions";

// Shares that the share helper Hatchway mounts: each on a folder of its own in this root-only
// folder, which Looseway empties again.
inline constexpr std::string_view kShareMountsDir = "/var/run/com.tavrel.dzr.mounts";
// Shares that Hatchway serves by bind-mounting a local folder instead of mounting from an SMB
// server (tests and the demo): a root-owned property list, "//host/share" to its entry.
inline constexpr std::string_view kShareMap = "/Library/Tavrel Anti-Virus/HatchwayShares.plist";

// The root prefix in force: TAVREL_ROOT without trailing slashes, "" for the real root.
std::string rootPrefix();

// Whether this process may act as a root daemon: it runs as root, or, under a root prefix, as the
// user who owns the prefix (tests and the demo run the root daemons so).
bool runsAsRootOfPrefix();

// Maps one of the suite's absolute paths onto the machine (prefix + path).
std::string resolve(std::string_view absolutePath);

// True when name can be joined onto a folder without leaving it: not empty, not "." or "..",
// no '/', no NUL, at most 255 bytes.
bool isSafeComponent(std::string_view name);

// joined = folder + "/" + name, or "" when name is not a safe component.
std::string joinChecked(std::string_view folder, std::string_view name);

enum class CreateResult { Created, Existed, Failed };

// Creates a folder of the suite (already resolved) and every missing parent; the last component
// gets owner and mode, also when it existed. Owner changes are skipped when not running as root,
// so tests under a temporary root work unprivileged. errorText receives the cause of a failure.
CreateResult ensureDirectory(const std::string& resolvedPath, uid_t owner, gid_t group, mode_t mode,
                             std::string* errorText = nullptr);

// Makes (when missing, with its parents) a folder of the suite that only root may write, and
// answers it resolved; "" with errorText when what stands there is not a folder of root's that
// nobody else may write (under a root prefix run by its owner, that owner stands for root). A
// folder found there is never taken over: its owner and mode are left as they are.
std::string ensureRootOnlyDirectory(std::string_view absolutePath,
                                    std::string* errorText = nullptr);

} // namespace tavrel::paths
