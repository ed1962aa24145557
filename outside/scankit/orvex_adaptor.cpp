#include "outside/scankit/orvex_adaptor.h"

#include "outside/scankit/engine_session.h"
#include "outside/scankit/file_scanner.h"
#include "outside/scankit/scan_keys.h"
#include "outside/scankit/scan_localization.h"
#include "outside/scankit/scope_walker.h"

#include <climits>
#include <cstdlib>

namespace scankit {

namespace {

// Length of the UTF-8 sequence starting at `at`, or 0 when it is not one.
std::size_t utf8Length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t offset) {
        return static_cast<unsigned char>(text[at + offset]);
    };
    const unsigned char lead = byte(0);
    std::size_t length = lead < 0x80         ? 1
                         : (lead >> 5) == 6  ? 2
                         : (lead >> 4) == 14 ? 3
                         : (lead >> 3) == 30 ? 4
                                             : 0;
    if (length == 0 || at + length > text.size() || (length == 2 && lead < 0xc2) ||
        (length == 4 && lead > 0xf4)) {
        return 0;
    }
    for (std::size_t offset = 1; offset < length; ++offset) {
        if ((byte(offset) & 0xc0) != 0x80) {
            return 0;
        }
    }
    return length;
}

bool isUnder(const std::string& path, const std::string& scope) {
    return scope == "/" || path == scope || path.starts_with(scope + "/");
}

} // namespace

QDMOrvexAdaptor::QDMOrvexAdaptor() = default;
QDMOrvexAdaptor::~QDMOrvexAdaptor() = default;

std::string QDMOrvexAdaptor::stringForLocation(std::string_view location) {
    std::string readable;
    for (std::size_t at = 0; at < location.size();) {
        const std::size_t length = utf8Length(location, at);
        const unsigned char c = static_cast<unsigned char>(location[at]);
        if (length == 0 || c < 0x20 || c == 0x7f) {
            readable.push_back('?');
            ++at;
            continue;
        }
        readable.append(location.substr(at, length));
        at += length;
    }
    return readable;
}

void QDMOrvexAdaptor::configureWithExecutorItemPath(std::shared_ptr<QDMScanExecutor> executor,
                                                    const std::string& itemPath) {
    executor_ = executor;
    char resolved[PATH_MAX];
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
    if (archiveScanning_ && !configuration->configOptions().contains(QDMScanArchivesKey)) {
        session_->setArchiveScanning(*archiveScanning_);
    }
    FileScanner scanner(executor, *session_, *configuration);
    // The items are paths of threat reports, not paths anyone asked this identity to follow.
    ScopeWalker walker(ScopePathLinks::Refuse);
    ScopeWalker::Visitor visitor;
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
    if (::realpath(item.path.c_str(), resolved) != nullptr && !isUnder(resolved, itemPath_)) {
        return;
    }
    walker.walk(item.path, visitor);
}

void QDMOrvexAdaptor::currentScanFinished() {
    fatalReported_ = false;
}

} // namespace scankit
