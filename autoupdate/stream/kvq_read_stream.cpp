// Threads: the stream thread ("kvq-streams") owns the multi handle and every easy handle while a
// stream is open; the reader thread owns its KVQCFReadStream otherwise. A stream's buffer, header
// and end state are shared under the stream's mutex; commands reach the stream thread through
// the manager's queue (its own mutex) and curl_multi_wakeup. Lock order: a stream's mutex is
// never held while the manager's is taken, nor the other way round.
#include "autoupdate/stream/kvq_read_stream.h"

#include "platform/netconfig/curl_setup.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <curl/curl.h>
#include <deque>
#include <future>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace tavrel::autoupdate {
namespace {

using Clock = std::chrono::steady_clock;

// Counts buffered body bytes, 1,048,576 in all. With 1,040,000 bytes waiting, a chunk of 16,384
// would make 1,056,384, so receiveBody pauses the transfer instead of storing it.
constexpr std::size_t kBufferCapacity = 1 << 20;
// Upper bound of one wait in KVQCFReadStreamRead, and so the longest a silent server can keep the
// reader from asking its callback.
constexpr auto kLongestWait = std::chrono::seconds(1);

// Process-wide, not per stream. It is atomic because any thread may set it while a read waits; the
// read loads it again on each turn of its loop, so a change also reaches streams already open.
std::atomic<std::int64_t> stallLimitMilliseconds{kKVQStreamStallLimit.count()};

// Field names are compared without regard to case. The casts matter: std::tolower is undefined for
// a negative char, and received bytes above 127 can be negative where char is signed.
bool sameWord(std::string_view left, std::string_view right) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

long curlAuthentication(KVQHTTPAuthenticationScheme scheme) {
    switch (scheme) {
    case KVQHTTPAuthenticationScheme::Basic:
        return CURLAUTH_BASIC;
    case KVQHTTPAuthenticationScheme::Digest:
        return CURLAUTH_DIGEST;
    case KVQHTTPAuthenticationScheme::NTLM:
        return CURLAUTH_NTLM;
    case KVQHTTPAuthenticationScheme::Negotiate:
        return CURLAUTH_NEGOTIATE;
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new scheme is left out.
    return CURLAUTH_BASIC;
}

// Sorts libcurl results into the domains the caller tells apart. A time-out that libcurl reports
// itself gets the same Posix ETIMEDOUT as the stall measured in KVQCFReadStreamRead, so the caller
// has one case to handle. Results not listed, such as a refused connection or a body cut short,
// count as Network.
KVQStreamError errorOf(CURLcode result) {
    switch (result) {
    case CURLE_OK:
        return {};
    case CURLE_OPERATION_TIMEDOUT:
        return {KVQStreamErrorDomain::Posix, ETIMEDOUT};
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING: // the server ended the connection without an answer
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_BAD_CONTENT_ENCODING:
        return {KVQStreamErrorDomain::HTTP, static_cast<int>(result)};
    default:
        return {KVQStreamErrorDomain::Network, static_cast<int>(result)};
    }
}

} // namespace

std::optional<std::string> KVQHTTPResponseHeader::field(std::string_view name) const {
    std::optional<std::string> found;
    // The loop runs on past a match so that a repeated field overwrites the earlier one.
    for (const auto& [key, value] : fields) {
        if (sameWord(key, name)) {
            found = value;
        }
    }
    return found;
}

void KVQHTTPResponseHeaderAddLine(KVQHTTPResponseHeader& header, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        // Cleared before the status is parsed: one transfer may bring several headers (an interim
        // 100, a proxy's answer to CONNECT, a 401 that libcurl answers itself), and fields of an
        // earlier one must not mix with the last. A malformed status line therefore leaves status
        // 0 and no fields.
        header = {};
        const std::size_t blank = line.find(' ');
        // Three characters must follow the blank. In "HTTP/1.1 200" the blank is at 8, so the line
        // needs at least 12 characters and the digits are taken from 9 to 11. Three digits at most
        // keep the status within 0 to 999.
        if (blank != std::string_view::npos && line.size() >= blank + 4) {
            int status = 0;
            for (const char digit : line.substr(blank + 1, 3)) {
                if (digit < '0' || digit > '9') {
                    return;
                }
                status = status * 10 + (digit - '0');
            }
            header.status = status;
        }
        return;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    const std::size_t colon = line.find(':');
    // Drops the empty line that ends a header, lines without a colon, and lines with an empty
    // name, so a stored field always has a name to be found by.
    if (colon == std::string_view::npos || colon == 0) {
        return;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    header.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
}

// State of one request, shared by the reader thread and the stream thread through a raw pointer.
// It is made by KVQCFReadStreamCreateForHTTPRequest and deleted by KVQCFReadStreamFree, which
// first has the stream thread let go of it. The fields above the mutex are not locked: the reader
// fills in the request before the open command is posted, and opened and closed are written on the
// stream thread.
struct KVQCFReadStream {
    KVQHTTPMessage message;
    pl::Dictionary proxy;
    bool persistent = false;

    // Set once, by configure. A non-null handle also marks the stream as opened: properties are
    // refused from then on and a second open does nothing.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    bool opened = false;
    bool closed = false;

    std::mutex lock; // guards everything below
    std::condition_variable changed;
    std::vector<std::uint8_t> body;
    KVQHTTPResponseHeader receiving; // the header being received
    // Stays empty until the first body bytes arrive or the transfer ends, so the reader does not
    // see a half-received header or an interim one.
    std::optional<KVQHTTPResponseHeader> header;
    bool paused = false;
    // Set while an unpause command is on its way, so that many small reads from a full buffer post
    // one command and not one each.
    bool unpausePosted = false;
    bool finished = false;
    KVQStreamError error;
    Clock::time_point lastByte;

    // The easy handle goes first because it still refers to the header list. It must already be
    // out of the multi handle, which the close before the delete sees to.
    ~KVQCFReadStream() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(headerList);
    }
};

namespace {

// Runs on the stream thread inside libcurl, once per header line. The reader is not woken, since
// nothing is published yet; it finds the newer lastByte when its own wait ends. Returning the full
// length tells libcurl to go on.
size_t receiveHeader(char* data, size_t size, size_t count, void* context) {
    auto* stream = static_cast<KVQCFReadStream*>(context);
    std::lock_guard guard(stream->lock);
    stream->lastByte = Clock::now();
    KVQHTTPResponseHeaderAddLine(stream->receiving, std::string_view(data, size * count));
    return size * count;
}

size_t receiveBody(char* data, size_t size, size_t count, void* context) {
    auto* stream = static_cast<KVQCFReadStream*>(context);
    const std::size_t length = size * count;
    std::lock_guard guard(stream->lock);
    stream->lastByte = Clock::now();
    // The page of a challenge is never data: the caller answers the status alone, and libcurl
    // may answer a Digest challenge within the same attempt.
    if (stream->receiving.status == 401 || stream->receiving.status == 407) {
        return length;
    }
    // An empty buffer takes any chunk, so a chunk larger than the buffer cannot wedge the stream.
    if (!stream->body.empty() && stream->body.size() + length > kBufferCapacity) {
        stream->paused = true;
        // libcurl keeps the refused chunk and delivers it again after CURLPAUSE_CONT, so no byte
        // may be stored before this return.
        return CURL_WRITEFUNC_PAUSE;
    }
    // The first bytes that are kept prove the header is complete and final, so it is published
    // together with them.
    if (!stream->header) {
        stream->header = stream->receiving;
    }
    stream->body.insert(stream->body.end(), data, data + length);
    stream->lastByte = Clock::now();
    stream->changed.notify_all();
    return length;
}

// The one stream thread and its multi handle, made at the first open and kept for the life of
// the process (it is never destroyed, so no exit path joins a thread that might be in a call).
class StreamThread {
  public:
    static StreamThread& shared() {
        static StreamThread* instance = new StreamThread();
        return *instance;
    }

    void open(KVQCFReadStream* stream) { post({Command::Open, stream, nullptr}); }

    void unpause(KVQCFReadStream* stream) { post({Command::Unpause, stream, nullptr}); }

    // Blocks until the stream thread has performed the command. The promise may live on this stack
    // because the wait outlasts its use. Commands run in the order posted, so an earlier unpause
    // of the same stream is finished before the caller can delete it.
    void close(KVQCFReadStream* stream) {
        std::promise<void> done;
        post({Command::Close, stream, &done});
        done.get_future().wait();
    }

  private:
    struct Command {
        enum Kind { Open, Unpause, Close } kind;
        KVQCFReadStream* stream;
        std::promise<void>* done;
    };

    StreamThread() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        // Started in the body, when the multi handle is made and all members, the mutex and queue
        // included, are constructed; run uses them at once.
        thread_ = std::thread([this] { run(); });
        // Named before the detach, after which native_handle no longer refers to the thread.
        pthread_setname_np(thread_.native_handle(), "kvq-streams");
        thread_.detach();
    }

    void post(Command command) {
        {
            std::lock_guard guard(lock_);
            queue_.push_back(command);
        }
        // The one multi call libcurl allows from another thread while the stream thread is
        // polling. It ends the current poll, or the next one if none is running, so a command does
        // not wait out the second.
        curl_multi_wakeup(multi_);
    }

    void run() {
        for (;;) {
            std::deque<Command> commands;
            {
                std::lock_guard guard(lock_);
                // The queue is swapped out so that commands run without the manager's mutex:
                // perform takes stream mutexes, and the two must not be held together.
                commands.swap(queue_);
            }
            for (const Command& command : commands) {
                perform(command);
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg == CURLMSG_DONE) {
                    // The finished handle stays in the multi handle until the Close command
                    // removes it, so opened remains true here.
                    finish(message->easy_handle, message->data.result);
                }
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    void perform(const Command& command) {
        KVQCFReadStream* stream = command.stream;
        switch (command.kind) {
        case Command::Open:
            if (!stream->closed && curl_multi_add_handle(multi_, stream->easy) == CURLM_OK) {
                stream->opened = true;
            } else {
                // A stream that cannot be added would get no callback at all; the failure is
                // recorded here so that a waiting read ends.
                std::lock_guard guard(stream->lock);
                stream->finished = true;
                stream->error = {KVQStreamErrorDomain::Network, CURLE_FAILED_INIT};
                stream->changed.notify_all();
            }
            break;
        case Command::Unpause: {
            {
                std::lock_guard guard(stream->lock);
                stream->unpausePosted = false;
                if (!stream->paused || stream->closed) {
                    break;
                }
                // Cleared, and the mutex released, before curl_easy_pause: that call may deliver
                // the held chunk at once through receiveBody, which takes the same mutex and may
                // set paused again.
                stream->paused = false;
            }
            curl_easy_pause(stream->easy, CURLPAUSE_CONT);
            break;
        }
        case Command::Close:
            if (stream->opened) {
                curl_multi_remove_handle(multi_, stream->easy);
                stream->opened = false;
            }
            stream->closed = true;
            command.done->set_value();
            break;
        }
    }

    void finish(CURL* easy, CURLcode result) {
        KVQCFReadStream* stream = nullptr;
        // Gives back the pointer that configure stored with CURLOPT_PRIVATE.
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&stream));
        long connectCode = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        std::lock_guard guard(stream->lock);
        stream->finished = true;
        // This branch leaves the error empty, so a read ends with 0 as after any answered request
        // and the caller finds the status, for example 407, in the header.
        if (result != CURLE_OK && connectCode >= 300) {
            // A proxy that refused the tunnel answered in its own right: its status is the
            // answer, so that a 407 on CONNECT is handled as one on a plain request.
            // Its challenge fields came through the header callback like any other answer's.
            stream->header = stream->receiving.status == connectCode
                                 ? stream->receiving
                                 : KVQHTTPResponseHeader{static_cast<int>(connectCode), {}};
        } else {
            stream->error = errorOf(result);
            // For answers that published nothing through receiveBody: an empty body, a redirect
            // without a page, or a 401 or 407 whose page was dropped.
            if (result == CURLE_OK && !stream->header && stream->receiving.status != 0) {
                stream->header = stream->receiving;
            }
        }
        stream->changed.notify_all();
    }

    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex lock_; // guards queue_
    std::deque<Command> queue_;
};

// Turns the message and properties into an easy handle. It runs on the reader thread before the
// stream thread knows the stream, hence without the mutex. libcurl copies the strings given as
// options, so the local proxy text may go out of scope; the header list is not copied and lives in
// the stream.
bool configure(KVQCFReadStream* stream) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        return false;
    }
    stream->easy = easy;
    const KVQHTTPMessage& message = stream->message;
    curl_easy_setopt(easy, CURLOPT_URL, message.url.c_str());
    netconfig::setVerifiedHTTP(easy);
    // A null method leaves libcurl's default, which is GET.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST,
                     message.method == "GET" ? nullptr : message.method.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    // Keeps libcurl from using signals for its time-outs, which would not work in a process with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, stream);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, receiveHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, stream);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, receiveBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, stream);
    // The proxy comes only from the dictionary: never from this process's environment.
    const std::string proxy = netconfig::proxyURL(stream->proxy, message.url.starts_with("https:"));
    // Set even when empty: an empty string turns proxies off, while leaving the option unset would
    // let libcurl read the environment variables.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    if (message.server) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, curlAuthentication(message.server->scheme));
        curl_easy_setopt(easy, CURLOPT_USERNAME, message.server->user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, message.server->password.c_str());
    }
    if (message.proxy && !proxy.empty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, curlAuthentication(message.proxy->scheme));
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, message.proxy->user.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, message.proxy->password.c_str());
    }
    for (const auto& [name, value] : message.headers) {
        stream->headerList = curl_slist_append(stream->headerList, (name + ": " + value).c_str());
    }
    if (stream->persistent) {
        // HTTP 1.0 closes the connection after each answer unless both sides agree to keep it, so
        // reuse has to be asked for.
        stream->headerList = curl_slist_append(stream->headerList, "Connection: keep-alive");
    } else {
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, stream->headerList);
    return true;
}

} // namespace

void KVQCFReadStreamSetStallLimit(std::chrono::milliseconds limit) {
    stallLimitMilliseconds = limit.count();
}

KVQCFReadStream* KVQCFReadStreamCreateForHTTPRequest(const void* /*allocator*/,
                                                     const KVQHTTPMessage& message) {
    auto* stream = new KVQCFReadStream();
    stream->message = message;
    return stream;
}

bool KVQCFReadStreamSetProperty(KVQCFReadStream* stream, KVQStreamProperty key,
                                const pl::Value& value) {
    // Properties are read once, by configure; a later change would have no effect and is refused.
    if (stream == nullptr || stream->easy != nullptr) {
        return false;
    }
    switch (key) {
    case KVQStreamProperty::HTTPProxy:
        if (const pl::Dictionary* proxy = value.ifDictionary()) {
            stream->proxy = *proxy;
            return true;
        }
        return false;
    case KVQStreamProperty::HTTPShouldAutoredirect:
        // Nothing is stored: the answer merely says whether the wish matches what streams do
        // anyway.
        return !value.boolOr(true);
    case KVQStreamProperty::HTTPAttemptPersistentConnection:
        stream->persistent = value.boolOr(false);
        return true;
    case KVQStreamProperty::HTTPResponseHeader:
        return false;
    }
    return false;
}

bool KVQCFReadStreamOpen(KVQCFReadStream* stream) {
    if (stream == nullptr || stream->easy != nullptr) {
        return true;
    }
    // The stall clock starts here, so name lookup and connect count towards the limit.
    stream->lastByte = Clock::now();
    if (!configure(stream)) {
        std::lock_guard guard(stream->lock);
        stream->finished = true;
        stream->error = {KVQStreamErrorDomain::Network, CURLE_FAILED_INIT};
        // Still true: a failed set-up is reported like a failed transfer, by a read of -1 and the
        // stored error.
        return true;
    }
    StreamThread::shared().open(stream);
    return true;
}

// Waits until there are bytes, an end or an error. Buffered bytes are handed out before either end
// state is looked at, so what arrived ahead of a broken connection still reaches the caller.
long KVQCFReadStreamRead(KVQCFReadStream* stream, std::uint8_t* buffer, std::size_t length,
                         const KVQStreamWaitCallback& keepWaiting) {
    if (stream == nullptr || stream->easy == nullptr) {
        return -1;
    }
    std::unique_lock guard(stream->lock);
    for (;;) {
        if (!stream->body.empty()) {
            const std::size_t taken = std::min(length, stream->body.size());
            std::memcpy(buffer, stream->body.data(), taken);
            stream->body.erase(stream->body.begin(),
                               stream->body.begin() + static_cast<std::ptrdiff_t>(taken));
            if (stream->paused && !stream->unpausePosted) {
                stream->unpausePosted = true;
                // The server was held by us, not silent: its stall clock starts again.
                stream->lastByte = Clock::now();
                // Released before the command is posted, since posting takes the manager's mutex.
                guard.unlock();
                StreamThread::shared().unpause(stream);
            }
            return static_cast<long>(taken);
        }
        if (stream->error.domain != KVQStreamErrorDomain::None) {
            return -1;
        }
        if (stream->finished) {
            return 0;
        }
        const auto stallLimit = std::chrono::milliseconds(stallLimitMilliseconds.load());
        const auto now = Clock::now();
        if (now - stream->lastByte >= stallLimit) {
            stream->error = {KVQStreamErrorDomain::Posix, ETIMEDOUT};
            return -1;
        }
        // Wakes at whichever comes first, the next question to the caller or the stall limit. With
        // a 60 s limit and 59.5 s of silence the wait is half a second.
        const auto wait =
            std::min<Clock::duration>(kLongestWait, stallLimit - (now - stream->lastByte));
        if (stream->changed.wait_for(guard, wait) == std::cv_status::timeout && keepWaiting) {
            // The callback is foreign code of unknown length; holding the mutex through it would
            // block the stream thread and with it every other stream. Bytes that arrive meanwhile
            // are found on the next turn.
            guard.unlock();
            const bool goOn = keepWaiting();
            guard.lock();
            if (!goOn) {
                stream->error = {KVQStreamErrorDomain::Posix, ECANCELED};
                return -1;
            }
        }
    }
}

std::optional<KVQHTTPResponseHeader> KVQCFReadStreamCopyProperty(KVQCFReadStream* stream,
                                                                 KVQStreamProperty key) {
    if (stream == nullptr || key != KVQStreamProperty::HTTPResponseHeader) {
        return std::nullopt;
    }
    std::lock_guard guard(stream->lock);
    return stream->header;
}

KVQStreamError KVQCFReadStreamGetError(KVQCFReadStream* stream) {
    if (stream == nullptr) {
        return {};
    }
    std::lock_guard guard(stream->lock);
    return stream->error;
}

void KVQCFReadStreamClose(KVQCFReadStream* stream) {
    // Without a handle no command was ever posted for the stream, so the stream thread does not
    // know it and there is nothing to wait for.
    if (stream == nullptr || stream->easy == nullptr || stream->closed) {
        return;
    }
    StreamThread::shared().close(stream);
}

void KVQCFReadStreamFree(KVQCFReadStream* stream) {
    if (stream == nullptr) {
        return;
    }
    // Must come before the delete: libcurl's callbacks and queued commands hold the raw pointer.
    KVQCFReadStreamClose(stream);
    delete stream;
}

} // namespace tavrel::autoupdate
