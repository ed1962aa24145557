/*
 * Reads one URL at a time through libcurl and passes the body of a 200 answer, chunk by chunk, to
 * the caller's sink. get resets the state of the read, sets proxy and URL, and lets `drive` pump
 * the multi handle until the read finishes, is cancelled or stalls. The libcurl callbacks run
 * inside that loop on the caller's thread and leave their findings in Impl, from which `finished`
 * picks the result. The easy handle and its options live on between reads, so whatever depends on
 * the URL must be set anew each time.
 */
#include "outside/fmq/fmq_transfer.h"

#include "outside/fmq/updater_wrapper.h"
#include "platform/netconfig/curl_setup.h"

#include <curl/curl.h>
#include <mutex>

namespace tavrel::fmq {
namespace {

using Clock = std::chrono::steady_clock;

// Shared by all transfers of the process; `drive` loads it once per read, so a change does not
// touch a read already running.
std::atomic<std::int64_t> stallLimitMilliseconds{kFMQStallLimit.count()};

const pl::Value* entry(const pl::Dictionary& dictionary, const std::string& key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : &found->second;
}

// 401 and 403 come from the server, 407 from a proxy. The rest, 404 included, is a server error,
// and the caller can still tell them apart by the outcome's status.
int resultOfStatus(long status) {
    return status == 401 || status == 403 || status == 407 ? kFMQAccessDenied : kFMQServerError;
}

} // namespace

void fmq_set_stall_limit(std::chrono::milliseconds limit) {
    stallLimitMilliseconds = limit.count();
}

// Takes the URL apart and rebuilds it without user and password, so that the texts made for errors
// do not carry them.
std::string fmq_url_for_log(const std::string& url) {
    CURLU* parts = curl_url();
    std::string shown = url;
    if (parts != nullptr && curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        curl_url_set(parts, CURLUPART_USER, nullptr, 0);
        curl_url_set(parts, CURLUPART_PASSWORD, nullptr, 0);
        char* text = nullptr;
        if (curl_url_get(parts, CURLUPART_URL, &text, 0) == CURLUE_OK) {
            shown = text;
        }
        curl_free(text);
    }
    curl_url_cleanup(parts);
    return shown;
}

// Escapes "/" too: "a/b c" gives "a%2Fb%20c". `name` must not be empty, because libcurl takes a
// length of 0 as a request to measure the text up to a NUL, which a view need not have.
std::string fmq_escape_part(std::string_view name) {
    std::string escaped;
    char* text = curl_easy_escape(nullptr, name.data(), static_cast<int>(name.size()));
    if (text != nullptr) {
        escaped = text;
    }
    curl_free(text);
    return escaped;
}

// Escapes part by part to keep the separators: "a b/c" gives "a%20b/c". The parts must not be
// empty, as fmq_is_safe_relative_path ensures for index entries.
std::string fmq_escape_path(std::string_view path) {
    std::string escaped;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        escaped += fmq_escape_part(path.substr(start, slash - start));
        if (slash == std::string_view::npos) {
            return escaped;
        }
        escaped += '/';
        start = slash + 1;
    }
}

// libcurl holds this object's address and that of errorText, so it must not move; FMQTransfer
// keeps it behind a unique_ptr for that. The cancel flag is only referenced and has to outlive it.
struct FMQTransfer::Impl {
    Impl(FMQTransferSettings given, const std::atomic<bool>& flag)
        : settings(std::move(given)), cancelled(flag) {}

    FMQTransferSettings settings;
    const std::atomic<bool>& cancelled;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};

    // The read in progress.
    const std::function<int(std::string_view)>* sink = nullptr;
    // Tells a sink that refused from a network failure, since libcurl reports just a failed write
    // for the first.
    int sinkResult = kFMQSuccess;
    // 0 until the response code has been asked for.
    long status = 0;
    Clock::time_point lastByte;

    // Headers only count as a sign of life for the stall limit. Any return other than the full
    // size would make libcurl abort the read.
    static std::size_t receiveHeader(char* data, std::size_t size, std::size_t count, void* self) {
        static_cast<Impl*>(self)->lastByte = Clock::now();
        (void)data;
        return size * count;
    }

    // Looks at the cancel flag first, so no chunk reaches the sink once a cancel has been seen.
    // The sink's code is kept before the read is aborted, for `finished` to return.
    static std::size_t receiveBody(char* data, std::size_t size, std::size_t count, void* self) {
        auto* impl = static_cast<Impl*>(self);
        impl->lastByte = Clock::now();
        if (impl->cancelled.load()) {
            impl->sinkResult = kFMQCancelled;
            return CURL_WRITEFUNC_ERROR;
        }
        if (impl->status == 0) {
            curl_easy_getinfo(impl->easy, CURLINFO_RESPONSE_CODE, &impl->status);
        }
        if (impl->status != 200) {
            return CURL_WRITEFUNC_ERROR; // the body of an error answers nothing we read
        }
        impl->sinkResult = (*impl->sink)(std::string_view(data, size * count));
        return impl->sinkResult == kFMQSuccess ? size * count : CURL_WRITEFUNC_ERROR;
    }

    // Sets what holds for every read. On false one handle may still exist, and the constructor
    // frees it.
    bool configure() {
        multi = curl_multi_init();
        easy = curl_easy_init();
        if (multi == nullptr || easy == nullptr) {
            return false;
        }
        netconfig::setVerifiedHTTP(easy);
        // Signals stay allowed: libcurl then keeps a peer's closed connection from ending the
        // host program with SIGPIPE (names are resolved on libcurl's own thread, without alarms).
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 0L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, receiveHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, receiveBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        if (!settings.user.empty() || !settings.password.empty()) {
            curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
            curl_easy_setopt(easy, CURLOPT_USERNAME, settings.user.c_str());
            curl_easy_setopt(easy, CURLOPT_PASSWORD, settings.password.c_str());
        }
        return true;
    }

    // The proxy of this URL's scheme; an empty one also keeps libcurl from the environment's.
    void useProxyFor(const std::string& url) {
        const std::string proxy = netconfig::proxyURL(settings.proxy, url.starts_with("https:"));
        // libcurl copies string options, so the local and temporary strings here may end with
        // their statement.
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
        const pl::Value* user = entry(settings.proxy, "HTTPUser");
        const pl::Value* password = entry(settings.proxy, "HTTPPassword");
        if (!proxy.empty() && user != nullptr && !user->stringOr("").empty()) {
            curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, user->stringOr("").c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD,
                             password != nullptr ? password->stringOr("").c_str() : "");
        } else {
            // The handle remembers options, so the proxy credentials of an earlier read have to be
            // taken off again.
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, nullptr);
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, nullptr);
        }
    }

    // Drives the read until it ends; kFMQSuccess when libcurl finished it (with any status).
    FMQReadOutcome drive(const std::string& shown) {
        const auto stallLimit = std::chrono::milliseconds(stallLimitMilliseconds.load());
        while (true) {
            int running = 0;
            // Does what is possible without waiting and calls the receive callbacks from inside.
            // Completion is checked before cancel and stall, so a read that has just ended is
            // reported by its own result.
            curl_multi_perform(multi, &running);
            int queued = 0;
            if (CURLMsg* message = curl_multi_info_read(multi, &queued);
                message != nullptr && message->msg == CURLMSG_DONE) {
                return finished(message->data.result, shown);
            }
            if (cancelled.load()) {
                return {kFMQCancelled, status, shown + ": cancelled"};
            }
            // Measures silence, not total time: with a limit of 1000 ms, a slow file that sends
            // something every 900 ms goes on.
            if (Clock::now() - lastByte >= stallLimit) {
                return {kFMQTimedOut, status,
                        shown + ": nothing received for " + std::to_string(stallLimit.count()) +
                            " ms"};
            }
            // Wakes on network activity or after kFMQCancelLook at the latest, which bounds how
            // long a cancel goes unnoticed on a quiet connection.
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(kFMQCancelLook.count()), nullptr);
        }
    }

    // The order of the tests matters. A 403 with a body ends as a write error, because receiveBody
    // refuses it, yet must be reported as kFMQAccessDenied; so the status is judged before
    // libcurl's code. A connection lost in the middle of a 200 body falls through to the end.
    FMQReadOutcome finished(CURLcode code, const std::string& shown) {
        // An answer without a body never reaches receiveBody, so the status is still to be asked
        // for.
        if (status == 0) {
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        }
        if (code == CURLE_OK && status == 200) {
            return {kFMQSuccess, status, {}};
        }
        if (sinkResult != kFMQSuccess) {
            return {sinkResult, status, {}};
        }
        if (status != 0 && status != 200) {
            return {resultOfStatus(status), status,
                    shown + ": HTTP status " + std::to_string(status)};
        }
        const std::string cause = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
        return {code == CURLE_OPERATION_TIMEDOUT ? kFMQTimedOut : kFMQConnectionFailed, status,
                shown + ": " + cause};
    }
};

FMQTransfer::FMQTransfer(FMQTransferSettings settings, const std::atomic<bool>& cancelled)
    : impl_(std::make_unique<Impl>(std::move(settings), cancelled)) {
    static std::once_flag initialised;
    // Has to come before the first handle is made, and once for the whole process, whichever
    // transfer is built first.
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!impl_->configure()) {
        curl_easy_cleanup(impl_->easy);
        curl_multi_cleanup(impl_->multi);
        // A null easy handle marks the transfer as unusable: get tests it, and the destructor's
        // cleanup calls accept null.
        impl_->easy = nullptr;
        impl_->multi = nullptr;
    }
}

FMQTransfer::~FMQTransfer() {
    curl_easy_cleanup(impl_->easy);
    curl_multi_cleanup(impl_->multi);
}

// Borrows `sink` for this call only. One object serves one read at a time, as the state reset
// below is shared by its reads.
FMQReadOutcome FMQTransfer::get(const std::string& url,
                                const std::function<int(std::string_view)>& sink) {
    const std::string shown = fmq_url_for_log(url);
    if (impl_->easy == nullptr) {
        return {kFMQConnectionFailed, 0, shown + ": libcurl could not be set up"};
    }
    impl_->sink = &sink;
    impl_->sinkResult = kFMQSuccess;
    impl_->status = 0;
    impl_->errorText[0] = '\0';
    // Starts the stall clock now, so the time spent connecting counts against the limit as well.
    impl_->lastByte = Clock::now();
    impl_->useProxyFor(url);
    curl_easy_setopt(impl_->easy, CURLOPT_URL, url.c_str());
    if (curl_multi_add_handle(impl_->multi, impl_->easy) != CURLM_OK) {
        return {kFMQConnectionFailed, 0, shown + ": libcurl could not start the read"};
    }
    FMQReadOutcome outcome = impl_->drive(shown);
    // Also ends a read that was cancelled or stalled, and frees the easy handle to be added again
    // by the next get.
    curl_multi_remove_handle(impl_->multi, impl_->easy);
    impl_->sink = nullptr;
    return outcome;
}

} // namespace tavrel::fmq
