/*
 * Runs single items through an engine session that is created on first use and kept for later
 * items. Each item first has the current configuration applied to the session, then is walked, and
 * each file found is handed to a FileScanner, provided that it lies under the configured item
 * path. The scope is tested on the resolved item before the walk and again on each file. A
 * cancelled executor stops the work before it starts or during the walk.
 */
#include "outside/scankit/orvex_adaptor.h"

#include "outside/scankit/engine_session.h"
#include "outside/scankit/file_scanner.h"
#include "outside/scankit/scan_keys.h"
#include "outside/scankit/scan_localization.h"
#include "outside/scankit/scope_walker.h"
#include "platform/plist/utf8.h"

#include <climits>
#include <cstdlib>

namespace scankit {

namespace {

// The added "/" keeps siblings out: with scope "/a/b", "/a/b/c" matches and "/a/bc" does not. The
// root needs its own case because appending "/" to it would give "//".
bool isUnder(const std::string& path, const std::string& scope) {
    return scope == "/" || path == scope || path.starts_with(scope + "/");
}

} // namespace

QDMOrvexAdaptor::QDMOrvexAdaptor() = default;
QDMOrvexAdaptor::~QDMOrvexAdaptor() = default;

std::string QDMOrvexAdaptor::stringForLocation(std::string_view location) {
    std::string readable;
    for (std::size_t at = 0; at < location.size();) {
        const auto character = pl::decodeUtf8(location, at);
        if (!character || character->codePoint < 0x20 || character->codePoint == 0x7f) {
            readable.push_back('?');
            // Moves on by a single byte, so decoding can pick up again at the next valid
            // character; "a", 0x01, "b" becomes "a?b".
            ++at;
            continue;
        }
        readable.append(location.substr(at, character->length));
        at += character->length;
    }
    return readable;
}

void QDMOrvexAdaptor::configureWithExecutorItemPath(std::shared_ptr<QDMScanExecutor> executor,
                                                    const std::string& itemPath) {
    executor_ = executor;
    char resolved[PATH_MAX];
    // Resolved because the scope test compares plain text, and the item is resolved before its own
    // test as well. A path that cannot be resolved is kept as given.
    itemPath_ = ::realpath(itemPath.c_str(), resolved) != nullptr ? resolved : itemPath;
}

void QDMOrvexAdaptor::setArchiveScanning(bool enabled) {
    archiveScanning_ = enabled;
}

void QDMOrvexAdaptor::scanInfoWithExecutor(const QDMScanItemRecord& item,
                                           QDMScanExecutor& executor) {
    if (executor.isCancelled()) {
        return;
    }
    if (!session_) {
        std::uint32_t fatal = kFatalEngine;
        std::string reason;
        session_ = EngineSession::create(&fatal, &reason);
        // Creation is tried again for each item, but the event is posted once until
        // currentScanFinished resets the flag.
        if (!session_) {
            if (!fatalReported_) {
                fatalReported_ = true;
                executor.postEvent(
                    fatalErrorEvent(fatal, executor.localized(std::string(kTextFatalErrorPrefix) +
                                                              std::to_string(fatal))));
            }
            return;
        }
    }
    const std::shared_ptr<QDMScanConfiguration> configuration =
        executor.configuration() ? executor.configuration()
                                 : QDMScanConfiguration::defaultConfiguration();
    session_->applyConfiguration(*configuration);
    // Comes after applyConfiguration so that the adaptor's own choice takes effect, and only when
    // the configuration does not mention archives. If setArchiveScanning was never called, the
    // optional is empty and nothing is overridden.
    if (archiveScanning_ && !configuration->configOptions().contains(QDMScanArchivesKey)) {
        session_->setArchiveScanning(*archiveScanning_);
    }
    FileScanner scanner(executor, *session_, *configuration);
    // The items are paths of threat reports, not paths anyone asked this identity to follow.
    ScopeWalker walker(ScopePathLinks::Refuse);
    ScopeWalker::Visitor visitor;
    // The callbacks hold references to locals of this method, so the visitor must not outlive this
    // call.
    visitor.keepGoing = [&executor] { return !executor.isCancelled(); };
    visitor.unreadable = [&scanner](const std::string& path, int error) {
        scanner.reportUnreadable(path, error);
    };
    visitor.file = [&](int folder, const std::string& name, const std::string& path) {
        if (isUnder(path, itemPath_)) {
            scanner.scanFileAt(folder, name, path);
        }
    };
    char resolved[PATH_MAX];
    // An item that resolves to a place outside the scope is dropped silently. One that cannot be
    // resolved still goes to the walk, where the test on each file applies.
    if (::realpath(item.path.c_str(), resolved) != nullptr && !isUnder(resolved, itemPath_)) {
        return;
    }
    walker.walk(item.path, visitor);
}

void QDMOrvexAdaptor::currentScanFinished() {
    fatalReported_ = false;
}

} // namespace scankit
