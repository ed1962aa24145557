/*
 * Turns device control tickets into distributed notifications and, when SMTP is set up, one mail
 * per ticket. The client's delegate call only queues a ticket; a thread owned by the observer
 * takes tickets one at a time, fetches their events and reads the settings they need. Calls to the
 * services go out without blocking, and the thread turns its own run loop until the answer comes,
 * the time runs out or the observer stops. The queue, the stop flag and the thread's loop
 * reference are shared under one mutex. Finished mail is posted to the loop of the thread that
 * built the observer.
 */
#include "scanserver/relays/device_control_event_observer.h"

#include "foundation/settingsclient/common_settings.h"
#include "foundation/settingsclient/settings_client.h"
#include "platform/log/client.h"
#include "scanserver/alertmail/smtp_message_sender.h"
#include "scanserver/alertmail/ss_msg.h"
#include "scanserver/mailprefs/smtp_port.h"
#include "scanserver/relays/value_description.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <functional>

namespace tavrel {
namespace {

// These switches and the recipient list are read through the device control settings client;
// server, sender and port come from the common settings client.
constexpr std::string_view kScanningAlertOnly = "ScanningAlertOnly";
constexpr std::string_view kMessagingSMTPEnabled = "MessagingSMTPEnabled";
constexpr std::string_view kMessagingSMTPEmailSet = "MessagingSMTPEmailSet";
constexpr std::string_view kAccessType = "accessType";
// The access that alert-only mode leaves unreported.
constexpr std::int64_t kUnreportedAccessType = 1;

// The same numbers serve for the right carried by an event and for the accessType stored in a
// settings group, so the mail text compares both with them.
constexpr std::int64_t kRightAllowed = 1;
constexpr std::int64_t kRightBlocked = 2;
constexpr std::int64_t kRightReadOnly = 4;
// Device types that get empty device and instance IDs.
constexpr std::int64_t kModem = 3;
constexpr std::int64_t kWireless = 4;

// Tickets waiting for the device-event thread while it is held up by a daemon that does not
// answer; the service announces a ticket per batch, so more than this is a service gone wrong.
constexpr std::size_t kMaxWaitingTickets = 64;

// Every call ends at its own time-out (the process-wide one, a minute at most) with a failure for
// an answer; this bounds only a wait whose answer would never come at all.
constexpr std::chrono::minutes kLongestAnswerWait{2};

void logLine(const char* operation, int line, std::string_view text) {
    log::log(nullptr, log::Level::Notice,
             std::string(operation) + "(" + std::to_string(line) + ") | " + std::string(text));
}

// Fills each "%@" in turn. The search resumes behind the inserted value, so a device name that
// itself contains "%@" takes no later value: "type '%@' id %@" with "a%@b" and "X" finds the first
// mark at 6, goes on from 10 and gives "type 'a%@b' id X". Values left over are dropped, and marks
// left over stay in the text.
std::string format(std::string text, std::initializer_list<std::string_view> values) {
    std::size_t from = 0;
    for (std::string_view value : values) {
        const std::size_t at = text.find("%@", from);
        if (at == std::string::npos) {
            break;
        }
        text.replace(at, 2, value);
        from = at + value.size();
    }
    return text;
}

// A string value, or "" for null, missing or anything else.
std::string textOf(const pl::Dictionary& event, std::string_view key) {
    const auto found = event.find(key);
    if (found == event.end() || !found->second.isString()) {
        return "";
    }
    return *found->second.ifString();
}

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string upperCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Accepts integers and reals alike, so 4 and 4.0 both give 4; a fraction is cut off, 4.9 giving 4.
// A missing key gives nullopt, which callers keep apart from a real 0.
std::optional<std::int64_t> numberOf(const pl::Dictionary& event, std::string_view key) {
    const auto found = event.find(key);
    if (found == event.end()) {
        return std::nullopt;
    }
    if (auto integer = found->second.ifInteger()) {
        return *integer;
    }
    if (auto real = found->second.ifReal()) {
        return static_cast<std::int64_t>(*real);
    }
    return std::nullopt;
}

// A flag may be stored as a boolean or as an integer, where any value but 0 means yes. Everything
// else counts as no.
bool isYes(const pl::Value& value) {
    if (auto flag = value.ifBool()) {
        return *flag;
    }
    if (auto integer = value.ifInteger()) {
        return *integer != 0;
    }
    return false;
}

std::string stringOf(const pl::Value& value) {
    const std::string* text = value.ifString();
    return text != nullptr ? *text : std::string();
}

// The answer of a call that `send` puts out without waiting (handing it the function that takes
// the answer; false when the call did not go out), waited for through `wait`; nullopt when the
// call did not go out or the wait was given up.
template <class Answer, class Send>
std::optional<Answer> answerOf(const Send& send, const AnswerWait& wait) {
    // Shared with the completion: a wait given up leaves it to a later turn of the loop, or to
    // none once the client that sent the call is gone.
    auto slot = std::make_shared<std::optional<Answer>>();
    // Answer may itself be an optional. A nullopt delivered as the answer still fills the slot and
    // ends the wait, so the outer optional says whether an answer came and the inner one what it
    // was.
    if (!send([slot](Answer answer) { *slot = std::move(answer); })) {
        return std::nullopt;
    }
    if (!wait([&slot] { return slot->has_value(); })) {
        return std::nullopt;
    }
    return std::move(*slot);
}

// Makes an asynchronous settings call look like a plain read. It blocks the calling thread for as
// long as the wait it was given allows, and its share in the client keeps that client alive
// between reads.
class ServiceReader final : public SettingsReader {
  public:
    ServiceReader(std::shared_ptr<KVQGlobalSettingsClient> client, AnswerWait wait)
        : client_(std::move(client)), wait_(std::move(wait)) {}
    pl::Value objectForKey(const std::string& key) override {
        const std::optional<std::optional<pl::Value>> answer = answerOf<std::optional<pl::Value>>(
            [&](std::function<void(std::optional<pl::Value>)> answered) {
                return client_->objectForKeyAsync(key, std::move(answered));
            },
            wait_);
        // Unwraps both layers: no answer in time and an answer without a value both become a
        // default pl::Value, so a caller cannot tell them apart. Code that must not act on a read
        // cut short by the stop therefore checks isStopping() afterwards.
        return answer && *answer ? **answer : pl::Value();
    }

  private:
    std::shared_ptr<KVQGlobalSettingsClient> client_;
    AnswerWait wait_;
};

class ServiceSource final : public DeviceControlSettingsSource {
  public:
    explicit ServiceSource(AnswerWait wait) : wait_(std::move(wait)) {}
    std::unique_ptr<SettingsReader> createDeviceControlSettingsClient() override {
        return reader(
            KVQGlobalSettingsClient::deviceControlSettingsClientWithDelegateWithDelegate({}));
    }
    std::unique_ptr<SettingsReader> createCommonSettingsClient() override {
        return reader(KVQGlobalSettingsClient::commonSettingsClientWithDelegate({}));
    }

  private:
    std::unique_ptr<SettingsReader> reader(std::shared_ptr<KVQGlobalSettingsClient> client) const {
        // A null reader tells handleTicket and the mail code to leave off, instead of working with
        // settings that all read as absent.
        if (!client || !client->isConfigured()) {
            return nullptr;
        }
        return std::make_unique<ServiceReader>(std::move(client), wait_);
    }

    AnswerWait wait_;
};

} // namespace

// The wait is copied into each reader the source makes, so whatever it captures must outlive the
// source and its readers.
std::unique_ptr<DeviceControlSettingsSource> settingsServiceSource(AnswerWait wait) {
    return std::make_unique<ServiceSource>(std::move(wait));
}

KVQDeviceControlEventObserver::KVQDeviceControlEventObserver()
    : KVQDeviceControlEventObserver(Environment{nullptr, nullptr}) {}

KVQDeviceControlEventObserver::KVQDeviceControlEventObserver(Environment environment)
    : settings_(environment.settings), center_(environment.center) {
    logLine("-[KVQDeviceControlEventObserver init]", __LINE__, "Initializing DevCEvent Observer");
    // Keyed by the device type number in an event. Each row holds the name used in mail text, the
    // name used in records and the settings group with the type's access. Type 0 has no group, so
    // its access always reads as 0; a number without a row, such as 7, makes the event be skipped.
    deviceTypeMap_ = {
        {0, {"Invalid", "invalid", ""}},
        {1, {"Removable Storage", "removableStorage", "DevicesRemovableStorage"}},
        {2, {"Secure Removable Storage", "encryptedStorage", "DevicesEncryptedStorage"}},
        {3, {"Modem", "modem", "DevicesModem"}},
        {4, {"Wireless", "wireless", "DevicesWireless"}},
        {5, {"Bluetooth", "bluetooth", "DevicesBluetooth"}},
        {6, {"Optical Storage", "opticalDrive", "DevicesOpticalDrive"}},
    };
    // The action word a record carries for each right. A right that is not listed here leaves the
    // record without an action.
    zrcStatusDeviceRightMap_ = {
        {1, "allowed"}, {2, "blocked"}, {8, "blockBridged"}, {4, "readOnly"}, {0, "unknown"}};
    // Without a source from the environment the observer makes its own, whose reads go through
    // waitForAnswer and so end early when the observer is destroyed.
    if (settings_ == nullptr) {
        ownSettings_ = settingsServiceSource(
            [this](const std::function<bool()>& answered) { return waitForAnswer(answered); });
        settings_ = ownSettings_.get();
    }
    // Mail is handed to this loop later, so the observer has to be built on the thread whose loop
    // the mail sender lives on.
    if (const RunLoop* loop = RunLoop::current()) {
        ownerLoop_ = loop->ref();
    }
    // From here tickets may arrive, even before the thread runs. None is missed, because
    // serveTickets looks at the queue itself before it sleeps and does not rely on the
    // notification alone.
    deviceControlClient_ = KVQDCClient::KVQDClientWithDelegate(this, center_);
    // Started last, since the thread uses the maps, the settings source and the owner loop set up
    // above without locking.
    deviceEventThread_ = std::thread([this] { serveTickets(); });
}

KVQDeviceControlEventObserver::~KVQDeviceControlEventObserver() {
    // Detached first, so that the client no longer has this observer to call while it is being
    // torn down.
    deviceControlClient_->setDelegate(nullptr);
    RunLoopRef deviceEventLoop;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Tickets not yet begun are dropped; only the one in hand is wound up, and it gives up at
        // its next stop check.
        tickets_.clear();
        // Copied under the lock because the device-event thread publishes it under the same lock,
        // possibly at this very moment.
        deviceEventLoop = deviceEventLoop_;
    }
    ticketsChanged_.notify_one();
    // Wakes a wait for an answer, which then gives up instead of waiting out the call's time-out.
    deviceEventLoop.post([] {});
    // The thread uses members through this, so it has to end before any of them is destroyed.
    deviceEventThread_.join();
}

// Only queues the ticket, so the thread that delivers notifications is never held up by a fetch or
// a settings read.
void KVQDeviceControlEventObserver::deviceControlClientDidReceiveDeviceEventWithTicket(
    KVQDCClient&, const std::string& ticket) {
    logLine("-[KVQDeviceControlEventObserver deviceControlClient:didReceiveDeviceEventWithTicket:]",
            __LINE__, "Notification received, ticket is " + ticket);
    {
        std::lock_guard lock(mutex_);
        // The ticket being served has already left the queue and does not count. With 64 waiting,
        // the 65th is logged and dropped, and the older ones keep their places.
        if (tickets_.size() >= kMaxWaitingTickets) {
            log::log(nullptr, log::Level::Error,
                     "Device control ticket " + ticket +
                         " dropped: " + std::to_string(tickets_.size()) + " tickets wait");
            return;
        }
        tickets_.push_back(ticket);
    }
    ticketsChanged_.notify_one();
}

void KVQDeviceControlEventObserver::serveTickets() {
    // The answers of this thread's calls arrive here.
    std::optional<RunLoop> loop;
    // An exception that left the thread function would end the whole process, so a loop that
    // cannot be made ends only this thread.
    try {
        loop.emplace();
    } catch (const std::exception& failure) {
        log::log(nullptr, log::Level::Error,
                 std::string("Device control events are not fetched: ") + failure.what());
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Published for the destructor, which posts to this loop to end a wait in progress.
        deviceEventLoop_ = loop->ref();
    }
    // This thread's own proxy: the client that hears the tickets belongs to the main thread.
    TavrelDistantObject service(std::string(kDeviceControlServiceName),
                                DCEventRequestProtocol().name(), std::nullopt);
    for (;;) {
        std::string ticket;
        {
            std::unique_lock lock(mutex_);
            // The predicate reads stopping_ directly because the lock is already held here;
            // isStopping() would take the same mutex again.
            ticketsChanged_.wait(lock, [this] { return stopping_ || !tickets_.empty(); });
            if (stopping_) {
                return;
            }
            ticket = std::move(tickets_.front());
            tickets_.pop_front();
        }
        // Runs with the mutex released. Fetching and reading settings can take minutes, and new
        // tickets and the destructor need the lock meanwhile.
        handleTicket(fetchEvents(service, ticket));
    }
}

std::optional<pl::Array> KVQDeviceControlEventObserver::fetchEvents(TavrelDistantObject& service,
                                                                    const std::string& ticket) {
    const std::optional<std::optional<pl::Array>> events = answerOf<std::optional<pl::Array>>(
        [&](std::function<void(std::optional<pl::Array>)> answered) {
            return deviceEventsForTicketAsync(service, ticket, std::move(answered));
        },
        [this](const std::function<bool()>& answered) { return waitForAnswer(answered); });
    // Folds a call that failed or was given up and an answer without events into one nullopt,
    // which handleTicket ignores.
    return events ? *events : std::nullopt;
}

// Turns the loop of the calling thread, so it must be called on the device-event thread, where the
// answers arrive. An answer that comes together with the stop is reported as none, so that nobody
// starts new work with it.
bool KVQDeviceControlEventObserver::waitForAnswer(const std::function<bool()>& answered) {
    RunLoop::current()->runUntil([&] { return answered() || isStopping(); }, kLongestAnswerWait);
    return answered() && !isStopping();
}

// Takes mutex_, so it must not be called with that lock held.
bool KVQDeviceControlEventObserver::isStopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void KVQDeviceControlEventObserver::handleTicket(const std::optional<pl::Array>& events) {
    if (!events || events->empty()) {
        return;
    }
    // One reader serves the whole ticket, the records as well as the mail, but it keeps no values:
    // each objectForKey is a new call to the service.
    std::unique_ptr<SettingsReader> deviceControlSettings =
        settings_->createDeviceControlSettingsClient();
    if (!deviceControlSettings) {
        return;
    }
    const bool alertOnly =
        isYes(deviceControlSettings->objectForKey(std::string(kScanningAlertOnly)));
    notify::DistributedNotificationCenter& center =
        center_ != nullptr ? *center_ : notify::DistributedNotificationCenter::defaultCenter();
    for (const pl::Value& value : *events) {
        if (!isDeviceControlEventValid(value)) {
            continue;
        }
        const pl::Dictionary& event = *value.ifDictionary();
        const DeviceTypeRow* row = rowFor(event);
        if (row == nullptr) {
            logLine("-[KVQDeviceControlEventObserver "
                    "deviceControlClient:didReceiveDeviceEventWithTicket:]",
                    __LINE__, "Device type out of range: " + describeValue(value));
            continue;
        }
        // In alert-only mode an event is left out when its type's configured access is 1. A
        // missing setting reads as 0, so such an event is still reported.
        if (alertOnly && accessTypeFor(*row, *deviceControlSettings) == kUnreportedAccessType) {
            continue;
        }
        // A read given up for the stop answered nothing that a record may be made of.
        if (isStopping()) {
            return;
        }
        // The record is dereferenced unchecked below. That holds because recordForEvent returns
        // nullopt only for an event without a row, and such events were skipped above.
        std::optional<pl::Dictionary> record = recordForEvent(event, alertOnly);
        logLine(
            "-[KVQDeviceControlEventObserver deviceControlClient:didReceiveDeviceEventWithTicket:]",
            __LINE__, "ZRC notification " + describeValue(pl::Value(*record)));
        std::string error;
        // A failed post is logged and the loop goes on, so one failure does not cost the other
        // events their notifications.
        if (!center.post(kKVQDeviceControlEventNotification, kKVQDeviceControlEventObject, *record,
                         &error)) {
            log::log(nullptr, log::Level::Error, "KVQDeviceControlEvent not posted: " + error);
        }
    }

    if (isStopping()) {
        return;
    }
    std::unique_ptr<SettingsReader> common = settings_->createCommonSettingsClient();
    if (!common) {
        return;
    }
    // Read here only to decide whether a mail is worth building; the mail code reads server and
    // sender again for the message itself.
    const std::string server =
        stringOf(common->objectForKey(std::string(commonsettings::kSMTPServerAddrKey)));
    const std::string sender =
        stringOf(common->objectForKey(std::string(commonsettings::kEmailSenderKey)));
    if (isYes(deviceControlSettings->objectForKey(std::string(kMessagingSMTPEnabled))) &&
        !server.empty() && !sender.empty()) {
        logLine(
            "-[KVQDeviceControlEventObserver deviceControlClient:didReceiveDeviceEventWithTicket:]",
            __LINE__,
            "SMTP is enabled and SMTP server: " + server + " and email sender: " + sender +
                " were specified");
        createAndSendDeviceControlEventEmail(*events, alertOnly, deviceControlSettings.get());
    }
}

// Text fields may be missing, null or strings, while the right and the type may be missing or
// numeric but not null. Beyond that a non-empty vendor ID or vendor name is required: an event
// with only a product name fails, one with only a vendor name passes. A missing type passes here
// and is caught later by rowFor.
bool KVQDeviceControlEventObserver::isDeviceControlEventValid(const pl::Value& value) const {
    logLine("-[KVQDeviceControlEventObserver isDeviceControlEventValid:]", __LINE__,
            "Device control event: " + describeValue(value));
    const pl::Dictionary* event = value.ifDictionary();
    if (event == nullptr || event->empty()) {
        return false;
    }
    for (std::string_view key :
         {devicekeys::kVendorId, devicekeys::kProductId, devicekeys::kVendorName,
          devicekeys::kProductName, devicekeys::kSerialNumber}) {
        const auto found = event->find(key);
        if (found != event->end() && !found->second.isString() && !found->second.isNull()) {
            return false;
        }
    }
    for (std::string_view key : {devicekeys::kRight, devicekeys::kDeviceType}) {
        const auto found = event->find(key);
        if (found != event->end() && !found->second.isInteger() && !found->second.isReal()) {
            return false;
        }
    }
    return !textOf(*event, devicekeys::kVendorId).empty() ||
           !textOf(*event, devicekeys::kVendorName).empty();
}

// Vendor "1a2b" and product "3c4d" give VID_1A2B\PID_3C4D; a missing part stays empty behind its
// prefix. An event without a type compares unequal to both excluded types and gets an ID.
std::string KVQDeviceControlEventObserver::deviceIdForEvent(const pl::Dictionary& event) {
    if (const auto type = numberOf(event, devicekeys::kDeviceType);
        type == kModem || type == kWireless) {
        return "";
    }
    return "VID_" + upperCased(textOf(event, devicekeys::kVendorId)) + "\\PID_" +
           upperCased(textOf(event, devicekeys::kProductId));
}

std::string KVQDeviceControlEventObserver::instanceIdForEvent(const pl::Dictionary& event) {
    // The type is tested again here because the empty device ID of a modem or wireless device
    // would otherwise still get a serial part appended.
    if (const auto type = numberOf(event, devicekeys::kDeviceType);
        type == kModem || type == kWireless) {
        return "";
    }
    return deviceIdForEvent(event) + "\\SER_" +
           upperCased(textOf(event, devicekeys::kSerialNumber));
}

std::optional<pl::Dictionary>
KVQDeviceControlEventObserver::recordForEvent(const pl::Dictionary& event, bool isAlertOnly) {
    const DeviceTypeRow* row = rowFor(event);
    if (row == nullptr) {
        return std::nullopt;
    }
    pl::Dictionary record = {
        {"deviceType", pl::Value(row->recordTypeName)},
        {"instanceID", pl::Value(instanceIdForEvent(event))},
        {"deviceID", pl::Value(deviceIdForEvent(event))},
        {"description", pl::Value(textOf(event, devicekeys::kVendorName) + " " +
                                  textOf(event, devicekeys::kProductName))},
    };
    // Alert-only mode replaces whatever right the event carries. Otherwise right 2 gives
    // "blocked", and a missing or unlisted right leaves the "action" key out altogether.
    if (isAlertOnly) {
        record["action"] = pl::Value("alertedOnly");
    } else if (const auto right = numberOf(event, devicekeys::kRight)) {
        if (auto action = zrcStatusDeviceRightMap_.find(*right);
            action != zrcStatusDeviceRightMap_.end()) {
            record["action"] = pl::Value(action->second);
        }
    }
    return record;
}

// Builds one text for all the reported events of a ticket, using the same type and alert-only
// filters as the records, then collects the mail settings and hands both to the owner's loop.
void KVQDeviceControlEventObserver::createAndSendDeviceControlEventEmail(
    const pl::Array& events, bool isAlertOnly, SettingsReader* deviceControlSettingsProxy) {
    if (events.empty() || deviceControlSettingsProxy == nullptr) {
        return;
    }
    std::string body;
    bool headerWritten = false;
    for (const pl::Value& value : events) {
        if (!isDeviceControlEventValid(value)) {
            logLine("-[KVQDeviceControlEventObserver "
                    "createAndSendDeviceControlEventEmail:isAlertOnly:deviceControlSettingsProxy:]",
                    __LINE__,
                    "createAndSendDeviceControlEventEmail:isAlertOnly: Invalid device control "
                    "event");
            return;
        }
        const pl::Dictionary& event = *value.ifDictionary();
        const DeviceTypeRow* row = rowFor(event);
        if (row == nullptr) {
            continue; // logged when its record was skipped
        }
        if (isAlertOnly &&
            accessTypeFor(*row, *deviceControlSettingsProxy) == kUnreportedAccessType) {
            continue;
        }
        // Written only once an event has passed the filters, so a body that is still empty after
        // the loop means there is nothing to mail.
        if (!headerWritten) {
            body += createDeviceControlEventMsgHeader();
            headerWritten = true;
        }
        body += createDeviceControlEventMsgBody(event, isAlertOnly, *deviceControlSettingsProxy);
    }
    logLine("-[KVQDeviceControlEventObserver "
            "createAndSendDeviceControlEventEmail:isAlertOnly:deviceControlSettingsProxy:]",
            __LINE__, "MessageBody: " + body);
    if (body.empty() || isStopping()) {
        return;
    }
    std::unique_ptr<SettingsReader> common = settings_->createCommonSettingsClient();
    if (!common) {
        return;
    }
    DeviceControlMailSettings mail;
    mail.relayHost =
        stringOf(common->objectForKey(std::string(commonsettings::kSMTPServerAddrKey)));
    mail.sender = stringOf(common->objectForKey(std::string(commonsettings::kEmailSenderKey)));
    // Without a configured port relayPort keeps the default of DeviceControlMailSettings.
    if (pl::Value port = common->objectForKey(std::string(commonsettings::kSMTPServerPortKey));
        !port.isNull()) {
        mail.relayPort = mailprefs::portFromValue(port);
    }
    pl::Value recipients =
        deviceControlSettingsProxy->objectForKey(std::string(kMessagingSMTPEmailSet));
    // Entries that are not strings are passed over, and a setting that is not an array leaves the
    // recipients empty.
    if (const pl::Array* list = recipients.ifArray()) {
        for (const pl::Value& recipient : *list) {
            if (const std::string* address = recipient.ifString()) {
                mail.recipients.push_back(*address);
            }
        }
    }
    // A read given up for the stop answered nothing that a mail may be made of.
    if (isStopping()) {
        return;
    }
    // The sender lives on the owner's loop; it may be gone by the time the mail gets there.
    ownerLoop_.post([text = ss_msg_string_create_base64_encoded(body), mail = std::move(mail)] {
        // Looked up when the task runs, on the loop's own thread. The task holds its own text and
        // settings and nothing of the observer, so it can still run after the observer is gone.
        if (SMTPMessageSender* mailSender = gSMTPClient()) {
            mailSender->sendDeviceControlSMTPMessage(text, mail);
        }
    });
}

std::string KVQDeviceControlEventObserver::createDeviceControlEventMsgHeader() const {
    return format("A device control event occurred on machine %@.\n\n", {ss_msg_host_name()});
}

// The event's right picks the wording. A plain allowed right says nothing about what the policy
// would have done, so in alert-only mode the type's configured access decides: right 1 with access
// 4 says that a write attempt "will be detected", right 1 with access 2 says that the type is
// enabled and was detected.
std::string KVQDeviceControlEventObserver::createDeviceControlEventMsgBody(
    const pl::Dictionary& event, bool isAlertOnly, SettingsReader& deviceControlSettingsProxy) {
    const DeviceTypeRow* row = rowFor(event);
    const std::string type = row != nullptr ? row->displayName : std::string();
    const std::string product = textOf(event, devicekeys::kProductName);
    const std::string instance = instanceIdForEvent(event);
    // -1 stands for a missing right and matches none of the cases below.
    const std::int64_t right = numberOf(event, devicekeys::kRight).value_or(-1);

    if (right == kRightBlocked) {
        std::string text =
            format("Use of controlled device type '%@' has been disabled by the administrator.\n\n",
                   {type});
        // Modem and wireless events have no instance ID, so their text ends with the first
        // sentence.
        if (!instance.empty()) {
            text += format("Use of controlled device type '%@' disabled: deviceId=%@, "
                           "status=present.",
                           {type, instance});
        }
        return text;
    }
    if (right == kRightReadOnly) {
        return format("Write access to controlled device type '%@' blocked by the "
                      "administrator.\n\n",
                      {type}) +
               format("Attempt to write to controlled device, name: '%@' will be blocked: "
                      "deviceId=%@.",
                      {product, instance});
    }
    if (right == kRightAllowed && isAlertOnly && row != nullptr) {
        const std::int64_t access = accessTypeFor(*row, deviceControlSettingsProxy);
        if (access == kRightReadOnly) {
            return format("Attempt to write to controlled device, name: '%@' will be detected: "
                          "deviceId=%@.",
                          {product, instance});
        }
        if (access == kRightBlocked) {
            return format("Use of controlled device type '%@' enabled: deviceId=%@, "
                          "status=present.\n\n",
                          {type, instance}) +
                   format("Controlled device type '%@' detected: deviceId=%@.", {type, instance});
        }
    }
    return "Not implemented";
}

// Null for an event without a type as well as for a type outside the table. The pointer leads into
// deviceTypeMap_, so it is good only while the observer lives.
const DeviceTypeRow* KVQDeviceControlEventObserver::rowFor(const pl::Dictionary& event) const {
    const auto type = numberOf(event, devicekeys::kDeviceType);
    if (!type) {
        return nullptr;
    }
    const auto row = deviceTypeMap_.find(*type);
    return row != deviceTypeMap_.end() ? &row->second : nullptr;
}

// Looks up the accessType number in the settings group of the device type: a group DevicesModem
// with accessType 2 gives 2. A type without a group, a group that is not a dictionary and a
// missing or non-numeric accessType all give 0, which matches none of the rights. Each call for a
// type with a group costs one settings read.
std::int64_t KVQDeviceControlEventObserver::accessTypeFor(const DeviceTypeRow& row,
                                                          SettingsReader& deviceControlSettings) {
    if (row.settingsGroupKey.empty()) {
        return 0;
    }
    pl::Value group = deviceControlSettings.objectForKey(row.settingsGroupKey);
    const pl::Dictionary* settings = group.ifDictionary();
    if (settings == nullptr) {
        return 0;
    }
    return numberOf(*settings, kAccessType).value_or(0);
}

} // namespace tavrel
