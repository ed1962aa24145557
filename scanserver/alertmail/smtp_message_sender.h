// SMTPMessageSender: delivers alert mails through the relay named in the local common settings
// file, one message per recipient, on a mail thread of its own so that a slow relay never holds
// the scan server's main loop. Results come back to the loop that created the sender: a failure
// is logged there ("Tavrel SMTP Client Error: %i - %@ - %@") and the message is tried again 1 s
// later, at most 6 times in all, never again after the relay answered 550.
//
// As designed, the relay is spoken to in plain SMTP without authentication or TLS: alert mails
// carry no secret, and the relay is the site's own. `SMTPServerPort` (25 when missing) is used.
// An address holding CR, LF, "<" or ">" is refused and logged, so a settings value cannot add
// SMTP commands or headers.
//
// Not for: the mail texts (ss_msg.h).
// Threads: create, use and destroy on one run-loop thread (the scan server's main thread); the
// mail thread is private.
#pragma once

#include "platform/runloop/run_loop.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrel {

enum class SMTPMessageType { Threat = 1, Error = 3 };

// One message as it goes to the relay.
struct SMTPMessage {
    std::string relayHost;
    std::uint16_t relayPort = 25;
    std::string from; // "" for the null sender
    std::string to;
    std::string subject;
    std::string base64Body; // one line; cut into lines of 76 when the message is written
    int retryCount = 0;
};

// How one attempt ended.
struct SMTPResult {
    bool sent = false;
    int code = 0;            // the transfer library's error number
    long serverCode = 0;     // the relay's last reply code, 0 when none
    std::string description; // what failed
    std::string recovery;    // the library's detail text, or ""
};

// Where a device-control mail goes, as the device-control and common settings name it.
struct DeviceControlMailSettings {
    std::string relayHost;               // SMTPServerAddr
    std::uint16_t relayPort = 25;        // SMTPServerPort
    std::string sender;                  // EmailSender
    std::vector<std::string> recipients; // MessagingSMTPEmailSet, in order
};

// The whole message text: headers, a blank line and the body in base64 lines of 76 characters.
std::string formatSMTPMessage(const SMTPMessage& message);

// Why an address is refused, or nullopt when it may be used.
std::optional<std::string> refusedAddressReason(std::string_view address);

class SMTPMessageSender {
  public:
    static constexpr int kMaxRetries = 5;
    static constexpr std::chrono::milliseconds kRetryDelay{1000};
    // Messages waiting for the mail thread; more are dropped with a log line, so a relay that
    // never answers cannot make the queue grow without bound.
    static constexpr std::size_t kMaxQueuedMessages = 256;

    explicit SMTPMessageSender(RunLoop& loop);
    ~SMTPMessageSender(); // aborts a delivery in progress and joins the mail thread
    SMTPMessageSender(const SMTPMessageSender&) = delete;
    SMTPMessageSender& operator=(const SMTPMessageSender&) = delete;

    // Reads the local settings file and queues one message per recipient (`EmailRecipient`,
    // then `EmailRecipientList`). Nothing is sent when the file cannot be read.
    void sendSMTPMessage(const std::string& base64Body, SMTPMessageType type);

    // One message per recipient with the subject "Message from: <host>"; the addresses are
    // checked as for the other mails.
    void sendDeviceControlSMTPMessage(const std::string& base64Body,
                                      const DeviceControlMailSettings& settings);

    // The delegate answers, on the loop's thread.
    void messageSent(const SMTPMessage& message);
    void messageFailed(SMTPMessage message, const SMTPResult& result);

  private:
    void queueForRecipients(SMTPMessage message, const std::vector<std::string>& recipients);
    void enqueue(SMTPMessage message);
    void mailThreadMain();

    RunLoop& loop_;
    RunLoopRef loopRef_;
    std::vector<Timer> retryTimers_; // loop thread only
    std::mutex mutex_;               // guards queue_ and stopping_
    std::condition_variable wake_;
    std::deque<SMTPMessage> queue_;
    bool stopping_ = false;
    std::shared_ptr<bool> alive_; // loop thread: tasks posted back find it false after destruction
    std::thread mailThread_;
};

// The process's sender: created by AddSMTPClient, released by RemoveSMTPClient.
void AddSMTPClient(RunLoop& loop);
void RemoveSMTPClient();
SMTPMessageSender* gSMTPClient();

// Delivers one message (used by the mail thread; exposed for tests). `abort` is polled during
// the transfer: true ends it at once.
SMTPResult deliverSMTPMessage(const SMTPMessage& message, const std::function<bool()>& abort);

} // namespace tavrel
