/*
 * Sends alert mails through an SMTP relay without holding up the caller. A mail is built from the
 * settings, checked, split into one message per recipient and queued; a thread of its own takes
 * the messages one by one and delivers them with libcurl. Each result is posted back to the run
 * loop, where a failure may arm a timer that queues the message again. The mutex guards the queue
 * and the stop flag, while the retry timers are touched on the run loop only.
 */
#include "scanserver/alertmail/smtp_message_sender.h"

#include "foundation/settingsclient/common_settings.h"
#include "platform/log/client.h"
#include "platform/paths/paths.h"
#include "scanserver/alertmail/ss_msg.h"
#include "scanserver/mailprefs/settings_file.h"
#include "scanserver/mailprefs/smtp_port.h"

#include <algorithm>
#include <ctime>
#include <curl/curl.h>

namespace tavrel {
namespace {

// A relay that accepts the connection and then stalls would hold the mail thread for ever.
constexpr long kConnectTimeoutSeconds = 10;
// Covers the whole delivery, connecting included.
constexpr long kTransferTimeoutSeconds = 60;
// The longest line that base64 content may have in a mail, not counting the line break.
constexpr std::size_t kBase64LineLength = 76;
// "550 mailbox unavailable": the relay will not take this message, so trying again is useless.
constexpr long kPermanentRefusal = 550;

// These texts are also the keys for looking up the translated subject. withHost puts the host name
// in place of "%@".
constexpr std::string_view kThreatSubjectKey = "Tavrel Anti-Virus THREAT ALERT from %@";
constexpr std::string_view kErrorSubjectKey = "Tavrel Anti-Virus ERROR ALERT from %@";
constexpr std::string_view kDeviceControlSubjectKey = "Message from: %@";

// Null before AddSMTPClient and after RemoveSMTPClient.
std::unique_ptr<SMTPMessageSender> gSender;

// Replaces the first "%@" only; a text without one comes back unchanged.
std::string withHost(std::string text, std::string_view host) {
    if (std::size_t at = text.find("%@"); at != std::string::npos) {
        text.replace(at, 2, host);
    }
    return text;
}

// Control characters fail the test as well, so a subject with a line break ends up inside the
// encoded word and cannot begin a header line of its own.
bool isPlainHeaderText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7f;
    });
}

// A subject in plain ASCII stands as it is; any other is an RFC 2047 encoded word.
std::string headerSubject(std::string_view subject) {
    if (isPlainHeaderText(subject)) {
        return std::string(subject);
    }
    return "=?UTF-8?B?" + ss_msg_string_create_base64_encoded(subject) + "?=";
}

// Host names and address literals only: anything else could change what the URL means.
bool isRelayHost(std::string_view host) {
    // Colons and brackets let IPv6 literals such as [::1] through, while '/', '@' and '%' are
    // refused.
    return !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
}

// The offset never passes the end of the text, so the subtraction in readUpload cannot wrap
// around.
struct Upload {
    std::string text;
    std::size_t offset = 0;
};

// libcurl calls this until it returns 0, which marks the end of the mail. With 1000 bytes of text
// and room for 600, the calls return 600, 400 and 0.
std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* context) {
    auto* upload = static_cast<Upload*>(context);
    std::size_t length = std::min(size * count, upload->text.size() - upload->offset);
    std::copy_n(upload->text.data() + upload->offset, length, buffer);
    upload->offset += length;
    return length;
}

// A value other than 0 makes libcurl break off the transfer.
int checkAbort(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return (*static_cast<const std::function<bool()>*>(context))() ? 1 : 0;
}

std::string dateHeader() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64] = {};
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    return text;
}

// The single recipient comes first, then the list. Entries that are empty or not strings are
// skipped, and an address found in both places is returned twice.
std::vector<std::string> recipientsOf(const pl::Dictionary& settings) {
    std::vector<std::string> recipients;
    if (auto found = settings.find(commonsettings::kEmailRecipientKey);
        found != settings.end() && found->second.isString() && !found->second.ifString()->empty()) {
        recipients.push_back(*found->second.ifString());
    }
    if (auto found = settings.find(commonsettings::kEmailRecipientListKey);
        found != settings.end() && found->second.isArray()) {
        for (const pl::Value& entry : *found->second.ifArray()) {
            if (entry.isString() && !entry.ifString()->empty()) {
                recipients.push_back(*entry.ifString());
            }
        }
    }
    return recipients;
}

// A missing key and a value of another type both give an empty text. An empty relay host is
// refused later, an empty sender is allowed.
std::string stringSetting(const pl::Dictionary& settings, std::string_view key) {
    auto found = settings.find(key);
    return found != settings.end() && found->second.isString() ? *found->second.ifString() : "";
}

void logRefusal(std::string_view what, std::string_view reason) {
    log::log(nullptr, log::Level::Error,
             "Refusing the mail " + std::string(what) + ": " + std::string(reason));
}

} // namespace

std::optional<std::string> refusedAddressReason(std::string_view address) {
    for (char c : address) {
        // A line break would end the header or SMTP command that the address is put into, and a
        // bracket would end the <...> around it. An empty address passes, since a mail may have an
        // empty sender.
        if (c == '\r' || c == '\n' || c == '<' || c == '>' || c == '\0') {
            return "it holds a line break or an angle bracket";
        }
    }
    return std::nullopt;
}

std::string formatSMTPMessage(const SMTPMessage& message) {
    std::string text;
    text += "Date: " + dateHeader() + "\r\n";
    text += "From: " + (message.from.empty() ? std::string("<>") : message.from) + "\r\n";
    text += "To: " + message.to + "\r\n";
    text += "Subject: " + headerSubject(message.subject) + "\r\n";
    text += "MIME-Version: 1.0\r\n";
    text += "Content-Type: text/plain; charset=UTF-8\r\n";
    // The second line break makes the empty line that separates headers from body.
    text += "Content-Transfer-Encoding: base64\r\n\r\n";
    // A body of 200 characters becomes lines of 76, 76 and 48; append stops at the end of the text
    // by itself.
    for (std::size_t at = 0; at < message.base64Body.size(); at += kBase64LineLength) {
        text.append(message.base64Body, at, kBase64LineLength).append("\r\n");
    }
    return text;
}

// Blocks until the mail is delivered, has failed or is aborted, so it belongs on the mail thread.
SMTPResult deliverSMTPMessage(const SMTPMessage& message, const std::function<bool()>& abort) {
    SMTPResult result;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        result.code = CURLE_FAILED_INIT;
        result.description = curl_easy_strerror(CURLE_FAILED_INIT);
        return result;
    }
    // libcurl keeps the addresses of this buffer, the upload, the recipient list and the abort
    // function, so they all have to live until the transfer is over.
    char detail[CURL_ERROR_SIZE] = {};
    Upload upload{formatSMTPMessage(message)};
    std::string url = "smtp://" + message.relayHost + ":" + std::to_string(message.relayPort);
    std::string from = "<" + message.from + ">";
    curl_slist* recipients = curl_slist_append(nullptr, ("<" + message.to + ">").c_str());

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp");
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
    // Progress reporting is off by default, and without this line checkAbort would never be
    // called.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkAbort);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort);

    CURLcode code = curl_easy_perform(curl);
    // Has to be read before the cleanup frees the handle. messageFailed uses it to recognise a
    // permanent refusal.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.serverCode);
    result.sent = code == CURLE_OK;
    result.code = static_cast<int>(code);
    result.description = curl_easy_strerror(code);
    result.recovery = detail;
    curl_slist_free_all(recipients);
    curl_easy_cleanup(curl);
    return result;
}

// The thread starts running as soon as mailThread_ is initialised. Members are initialised in the
// order the class declares them, so those that mailThreadMain uses must be declared before it.
SMTPMessageSender::SMTPMessageSender(RunLoop& loop)
    : loop_(loop), loopRef_(loop.ref()), alive_(std::make_shared<bool>(true)),
      mailThread_([this] { mailThreadMain(); }) {}

// Must run on the run loop's thread, because alive_ is written here and read there without a lock.
// Clearing it turns results already posted into no-ops. The stop flag wakes an idle mail thread
// and also aborts a running transfer; messages still queued are dropped.
SMTPMessageSender::~SMTPMessageSender() {
    *alive_ = false;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    mailThread_.join();
}

void SMTPMessageSender::sendSMTPMessage(const std::string& base64Body, SMTPMessageType type) {
    // The settings are read anew for each mail, so a change takes effect with the next one.
    // Without readable settings nothing is sent.
    auto settings =
        mailprefs::readRootOwnedSettings(paths::kCommonPreferences, mailprefs::ForeignFile::Refuse);
    if (!settings) {
        return;
    }
    SMTPMessage message;
    message.relayHost = stringSetting(*settings, commonsettings::kSMTPServerAddrKey);
    if (auto port = settings->find(commonsettings::kSMTPServerPortKey); port != settings->end()) {
        message.relayPort = mailprefs::portFromValue(port->second);
    }
    message.from = stringSetting(*settings, commonsettings::kEmailSenderKey);
    message.subject = withHost(
        ss_msg_string(type == SMTPMessageType::Threat ? kThreatSubjectKey : kErrorSubjectKey),
        ss_msg_host_name());
    message.base64Body = base64Body;
    queueForRecipients(std::move(message), recipientsOf(*settings));
}

void SMTPMessageSender::sendDeviceControlSMTPMessage(const std::string& base64Body,
                                                     const DeviceControlMailSettings& settings) {
    SMTPMessage message;
    message.relayHost = settings.relayHost;
    message.relayPort = settings.relayPort;
    message.from = settings.sender;
    message.subject = withHost(ss_msg_string(kDeviceControlSubjectKey), ss_msg_host_name());
    message.base64Body = base64Body;
    queueForRecipients(std::move(message), settings.recipients);
}

// An unusable relay host or sender stops the mail for everybody, an unusable recipient only its
// own copy. Each copy carries its own retry count, so one refused address does not cause repeats
// to the others.
void SMTPMessageSender::queueForRecipients(SMTPMessage message,
                                           const std::vector<std::string>& recipients) {
    if (!isRelayHost(message.relayHost)) {
        logRefusal("relay \"" + message.relayHost + "\"", "it is not a host name or address");
        return;
    }
    if (auto reason = refusedAddressReason(message.from)) {
        logRefusal("sender", *reason);
        return;
    }
    for (const std::string& recipient : recipients) {
        if (auto reason = refusedAddressReason(recipient)) {
            logRefusal("recipient", *reason);
            continue;
        }
        SMTPMessage copy = message;
        copy.to = recipient;
        enqueue(std::move(copy));
    }
}

void SMTPMessageSender::enqueue(SMTPMessage message) {
    {
        std::lock_guard lock(mutex_);
        // Retries pass through here too, so a message whose timer fires while the queue is full is
        // dropped like a new one.
        if (queue_.size() >= kMaxQueuedMessages) {
            log::log(nullptr, log::Level::Error,
                     "Tavrel SMTP Client: too many mails waiting; "
                     "one to " +
                         message.to + " is dropped");
            return;
        }
        queue_.push_back(std::move(message));
    }
    wake_.notify_one();
}

void SMTPMessageSender::messageSent(const SMTPMessage&) {}

void SMTPMessageSender::messageFailed(SMTPMessage message, const SMTPResult& result) {
    log::log(nullptr, log::Level::Error,
             "Tavrel SMTP Client Error: " + std::to_string(result.code) + " - " +
                 result.description + " - " + result.recovery);
    // The count starts with the first failure, so a message is tried at most kMaxRetries times
    // after its first attempt.
    if (message.retryCount >= kMaxRetries || result.serverCode == kPermanentRefusal) {
        return;
    }
    ++message.retryCount;
    // Timers that have fired are cleared out here; otherwise the list would grow with each retry.
    std::erase_if(retryTimers_, [](const Timer& timer) { return !timer.isArmed(); });
    retryTimers_.push_back(loop_.addTimer(
        kRetryDelay, [this, retry = std::move(message)]() mutable { enqueue(std::move(retry)); }));
}

void SMTPMessageSender::mailThreadMain() {
    // Takes the mutex itself, so the delivery must not be started while this thread holds it.
    std::function<bool()> abort = [this] {
        std::lock_guard lock(mutex_);
        return stopping_;
    };
    for (;;) {
        SMTPMessage message;
        {
            std::unique_lock lock(mutex_);
            // The condition is checked again after each wake-up, and a stop request wins over
            // messages that are still waiting.
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            message = std::move(queue_.front());
            queue_.pop_front();
        }
        SMTPResult result = deliverSMTPMessage(message, abort);
        // The lambda shares ownership of the flag, which therefore outlives the sender. It has to
        // be tested before anything reached through `this` is touched.
        loopRef_.post([this, alive = alive_, message = std::move(message), result]() mutable {
            if (!*alive) {
                return;
            }
            if (result.sent) {
                messageSent(message);
            } else {
                messageFailed(std::move(message), result);
            }
        });
    }
}

void AddSMTPClient(RunLoop& loop) {
    // libcurl's global set-up has to be finished before the sender exists, because its constructor
    // starts the thread that uses libcurl.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    gSender = std::make_unique<SMTPMessageSender>(loop);
}

void RemoveSMTPClient() {
    gSender.reset();
}

SMTPMessageSender* gSMTPClient() {
    return gSender.get();
}

} // namespace tavrel
