/*
 * Stands in for the settings daemon by keeping values in a dictionary and matching messages by the
 * shape of their selector. The constructor starts a thread that owns the run loop and the
 * registered server, and waits until registration has succeeded or failed. From then on calls
 * arrive on that thread while the test thread inspects the stored values, so both go through one
 * mutex. The destructor stops the loop and joins the thread.
 */
#include "foundation/settingsclient/tests/fake_settings_server.h"

#include "foundation/settingsclient/settings_protocol.h"
#include "platform/ipc/protocol_checker.h"

#include <future>

namespace tavrel::settingsclient_testing {

using tavrel::ipc::Argument;
using tavrel::ipc::Arguments;

Argument FakeSettings::invoke(const std::string& selector, Arguments arguments,
                              const tavrel::ipc::CallContext&) {
    std::lock_guard lock(mutex_);
    // For a read of a key the last argument is its only one, the key. In the setters the last
    // argument is the sender, so they take their key from index 1 instead.
    const std::string key = arguments.empty() ? "" : arguments.back().value().stringOr("");
    // One branch serves all five typed setters, since each passes value, key and sender in that
    // order; the value keeps the type it arrived with.
    if (selector.starts_with("set") && selector.ends_with(":forKey:sender:")) {
        lastSender_ = arguments.at(2).value().stringOr("");
        values_[arguments.at(1).value().stringOr("")] = arguments.at(0).takeValue();
        return {};
    }
    if (selector == "removeObjectForKey:sender:") {
        lastSender_ = arguments.at(1).value().stringOr("");
        values_.erase(arguments.at(0).value().stringOr(""));
        return {};
    }
    if (selector == "dictionaryRepresentation") {
        return pl::Value(values_);
    }
    // Every read of a key: the stored value as it is, which is what the typed reads answer for
    // values of their own type.
    if (selector.ends_with("ForKey:")) {
        const auto found = values_.find(key);
        // An empty answer for an unknown key is what the client turns into nil, 0 or NO.
        return found != values_.end() ? Argument(found->second) : Argument();
    }
    // Messages not handled above, such as registerDefaults: and versionDictionary, end here:
    // nothing is stored and the answer is empty.
    return {};
}

pl::Dictionary FakeSettings::values() const {
    std::lock_guard lock(mutex_);
    return values_;
}

std::string FakeSettings::lastSender() const {
    std::lock_guard lock(mutex_);
    return lastSender_;
}

FakeSettingsServer::FakeSettingsServer(std::string name, pl::Dictionary values)
    : settings_(std::make_shared<FakeSettings>(std::move(values))),
      authenticator_(std::make_shared<KVQConnectionAuthenticator>()) {
    std::promise<std::string> started;
    std::future<std::string> result = started.get_future();
    thread_ = std::thread([this, name, &started] {
        tavrel::RunLoop loop;
        std::string error;
        std::unique_ptr<tavrel::ipc::Server> server = tavrel::ipc::Server::registerName(
            loop, name,
            std::make_shared<tavrel::ipc::ProtocolChecker>(settings_, KVQGlobalSettingsProtocol()),
            authenticator_, &error);
        // Must be set before the promise is fulfilled: the constructor may return right after
        // that, and the destructor needs the reference to stop the loop.
        loop_ = loop.ref();
        started.set_value(server != nullptr ? "" : "cannot register: " + error);
        if (server != nullptr) {
            loop.run();
        }
    });
    // Blocks until the thread has reported, so a test can connect as soon as the constructor
    // returns and error() is empty.
    error_ = result.get();
}

FakeSettingsServer::~FakeSettingsServer() {
    // The stop has to come first, because the thread leaves run() only when its loop ends and the
    // join would otherwise wait forever.
    loop_.stop();
    thread_.join();
}

} // namespace tavrel::settingsclient_testing
