#include "onaccess/orvex/orvex_stream.h"

#include "onaccess/vg_exit.h"
#include "onaccess/vg_log.h"
#include "onaccess/vg_worker_context.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <sys/socket.h>
#include <sys/uio.h>

namespace tavrel::onaccess {
namespace {

using kvq::kext_file_request_header;
using kvq::kext_reply_header;
using kvq::KVQ_MESSAGE_HEADER_SIZE;

constexpr std::uint32_t kStreamCapacity = 8001;
constexpr std::size_t kReplySizeOfGetSize = KVQ_MESSAGE_HEADER_SIZE + 8;

std::uint8_t provisionalResult(const CIOrvexStream2& stream) {
    return stream.threatFound != 0 ? kvq::KVQ_RESULT_DENY : kvq::KVQ_RESULT_ALLOW;
}

// Builds a request header in the buffer; the data (at least one byte) follows it.
void buildRequest(CIOrvexStream2& stream, std::uint32_t code, std::uint64_t offset,
                  std::uint32_t length) {
    kext_file_request_header header{};
    header.offset = offset;
    header.request = code;
    header.length = length;
    std::memcpy(stream.buffer, &header, sizeof header);
}

bool sendRequest(CIOrvexStream2& stream, std::size_t dataBytes) {
    const std::size_t size = KVQ_MESSAGE_HEADER_SIZE + std::max<std::size_t>(dataBytes, 1);
    const ssize_t sent = ::send(stream.socket, stream.buffer, size, MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(size);
}

// One reply, received whole into the buffer (at most `capacity` bytes; a longer message is cut
// and counted at its true size). The header when it answers `code` with no error, else nothing.
std::optional<kext_reply_header> receiveReply(CIOrvexStream2& stream, std::uint32_t code,
                                              std::size_t capacity, std::size_t& received) {
    const ssize_t got = ::recv(stream.socket, stream.buffer, capacity, MSG_TRUNC);
    if (got < static_cast<ssize_t>(kvq::KVQ_MESSAGE_MIN_SIZE)) {
        return std::nullopt;
    }
    received = std::min(static_cast<std::size_t>(got), capacity);
    kext_reply_header header;
    std::memcpy(&header, stream.buffer, sizeof header);
    if (header.error != 0 || header.request != code) {
        return std::nullopt;
    }
    return header;
}

// Receives and drops the answers to every read still in flight: the next request on the
// connection must meet its own answer.
void dropReadsInFlight(CIOrvexStream2& stream) {
    for (; stream.reads.count > 0; --stream.reads.count) {
        std::size_t received = 0;
        static_cast<void>(
            receiveReply(stream, kvq::KVQ_KCTL_REQ_READ, kvq::KVQ_MESSAGE_AREA_SIZE, received));
    }
    stream.reads.oldest = 0;
}

std::optional<std::uint64_t> remoteSize(CIOrvexStream2& stream) {
    dropReadsInFlight(stream);
    buildRequest(stream, kvq::KVQ_KCTL_REQ_GETSIZE, 0, 1);
    stream.buffer[KVQ_MESSAGE_HEADER_SIZE] = provisionalResult(stream);
    if (!sendRequest(stream, 1)) {
        return std::nullopt;
    }
    std::size_t received = 0;
    const auto header =
        receiveReply(stream, kvq::KVQ_KCTL_REQ_GETSIZE, kReplySizeOfGetSize, received);
    if (!header || received != kReplySizeOfGetSize) {
        return std::nullopt;
    }
    std::uint64_t size;
    std::memcpy(&size, stream.buffer + KVQ_MESSAGE_HEADER_SIZE, sizeof size);
    stream.knownSize = size;
    return size;
}

// Read requests that go out together, in one system call.
class ReadBatch {
  public:
    void add(std::uint64_t offset, std::uint32_t length, std::uint8_t provisional) {
        kext_file_request_header header{};
        header.offset = offset;
        header.request = kvq::KVQ_KCTL_REQ_READ;
        header.length = length;
        std::uint8_t* message = messages_[count_].data();
        std::memcpy(message, &header, sizeof header);
        message[KVQ_MESSAGE_HEADER_SIZE] = provisional;
        parts_[count_] = {message, kvq::KVQ_MESSAGE_MIN_SIZE};
        headers_[count_] = {};
        headers_[count_].msg_hdr.msg_iov = &parts_[count_];
        headers_[count_].msg_hdr.msg_iovlen = 1;
        ++count_;
    }
    std::size_t size() const { return count_; }

    // False when the connection is gone.
    bool send(int socket) {
        std::span<mmsghdr> left(headers_.data(), count_);
        while (!left.empty()) {
            const int sent =
                ::sendmmsg(socket, left.data(), static_cast<unsigned>(left.size()), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                return false;
            }
            left = left.subspan(static_cast<std::size_t>(sent));
        }
        count_ = 0;
        return true;
    }

  private:
    std::array<std::array<std::uint8_t, kvq::KVQ_MESSAGE_MIN_SIZE>, kReadsInFlight> messages_{};
    std::array<iovec, kReadsInFlight> parts_{};
    std::array<mmsghdr, kReadsInFlight> headers_{};
    std::size_t count_ = 0;
};

// Answers to reads, taken in one system call: the first waited for, then as many of the others
// as are there already. Each header goes to a slot of its own and each answer's bytes straight
// to the engine's buffer, where they belong when every answer before them came whole (the ones
// behind a short or failed answer are only dropped). A longer message is cut at its place.
class AnswerRun {
  public:
    // Answers to reads of `chunks` bytes each, in order, into `space` one after another: how
    // many came, 0 when the receive failed.
    std::size_t receive(int socket, std::span<const std::uint32_t> chunks,
                        std::span<std::uint8_t> space) {
        std::size_t placed = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const std::size_t room = std::min<std::size_t>(chunks[i], space.size() - placed);
            parts_[i][0] = {headers_[i].data(), KVQ_MESSAGE_HEADER_SIZE};
            parts_[i][1] = {space.data() + placed, room};
            spaces_[i] = room;
            messages_[i] = {};
            messages_[i].msg_hdr.msg_iov = parts_[i].data();
            messages_[i].msg_hdr.msg_iovlen = parts_[i].size();
            placed += room;
        }
        const int got = ::recvmmsg(socket, messages_.data(), static_cast<unsigned>(chunks.size()),
                                   MSG_WAITFORONE | MSG_TRUNC, nullptr);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

    // The count of bytes answer `i` carries when it answers a read with no error and that many
    // came, else nothing.
    std::optional<std::uint32_t> count(std::size_t i) const {
        const std::size_t got = messages_[i].msg_len;
        if (got < kvq::KVQ_MESSAGE_MIN_SIZE) {
            return std::nullopt;
        }
        const std::size_t came = std::min(got - KVQ_MESSAGE_HEADER_SIZE, spaces_[i]);
        kext_reply_header header;
        std::memcpy(&header, headers_[i].data(), sizeof header);
        if (header.error != 0 || header.request != kvq::KVQ_KCTL_REQ_READ || header.count > came) {
            return std::nullopt;
        }
        return header.count;
    }

  private:
    std::array<std::array<std::uint8_t, KVQ_MESSAGE_HEADER_SIZE>, kReadsInFlight> headers_{};
    std::array<std::array<iovec, 2>, kReadsInFlight> parts_{};
    std::array<std::size_t, kReadsInFlight> spaces_{};
    std::array<mmsghdr, kReadsInFlight> messages_{};
};

// Past the size the file had when the engine asked for it, chunks are asked for one at a time:
// the first short answer ends the call, so a window there would only be answered and dropped.
// The file may have grown meanwhile, so the answers still decide where the call ends.
bool pastKnownSize(const CIOrvexStream2& stream, std::uint64_t offset) {
    return stream.knownSize && offset >= *stream.knownSize;
}

// Reads still in flight when the window is filled again: once a quarter of it is answered.
constexpr std::size_t kAskAgainAt = kReadsInFlight * 3 / 4;

// Up to kReadsInFlight chunks are asked for ahead and answered in order. Once a quarter of them
// are answered the window is filled again in one send, so the extension's thread finds several
// requests waiting at each wake-up instead of one, and (on another processor) reads the next
// ones while this thread takes the answers before them. When the file's size is known, the window
// runs on past the call's end (as far again as the call asked, up to the size): the next call,
// which most often reads on from there, finds those answers waiting, and any other request
// first takes and drops them. After a short or failed answer every request in flight is
// answered and dropped.
ORVEX_RESULT readAhead(CIOrvexStream2& stream, std::uint64_t offset,
                       enginebinding::ReadTarget& target) {
    ReadsInFlight& reads = stream.reads;
    const std::uint64_t end = offset + target.room();
    if (reads.count > 0 && (reads.nextAnswered != offset || reads.askedEnd > end)) {
        dropReadsInFlight(stream);
    }
    if (reads.count == 0) {
        reads.nextAnswered = offset;
        reads.askedEnd = offset;
    }
    const std::uint64_t aheadEnd =
        stream.knownSize ? std::max(end, std::min(end + target.room(), *stream.knownSize)) : end;
    bool ended = false;
    bool failed = false;
    ReadBatch batch;
    AnswerRun answers;
    for (;;) {
        if (reads.count <= kAskAgainAt) {
            while (!ended && reads.askedEnd < aheadEnd && reads.count < reads.lengths.size() &&
                   !(reads.count > 0 && pastKnownSize(stream, reads.askedEnd))) {
                const std::uint64_t until = reads.askedEnd < end ? end : aheadEnd;
                const auto chunk = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(until - reads.askedEnd, kStreamChunkSize));
                batch.add(reads.askedEnd, chunk, provisionalResult(stream));
                reads.lengths[(reads.oldest + reads.count++) % reads.lengths.size()] = chunk;
                reads.askedEnd += chunk;
            }
            if (batch.size() > 0 && !batch.send(stream.socket)) {
                reads.count = 0; // the connection is gone: nothing more will answer
                return ORVEX_E_STREAM_READ;
            }
        }
        if (ended) {
            dropReadsInFlight(stream);
            break;
        }
        if (reads.count == 0 || reads.nextAnswered >= end) {
            break;
        }
        // The answers due to this call, each placed behind the one before it, up to where the
        // window is filled again.
        std::array<std::uint32_t, kReadsInFlight> chunks;
        const std::size_t most =
            reads.count > kAskAgainAt ? reads.count - kAskAgainAt : reads.count;
        std::size_t due = 0;
        std::uint64_t dueEnd = reads.nextAnswered;
        for (; due < most && dueEnd < end; ++due) {
            chunks[due] = reads.lengths[(reads.oldest + due) % reads.lengths.size()];
            dueEnd += chunks[due];
        }
        const std::size_t came =
            answers.receive(stream.socket, std::span(chunks.data(), due),
                            target.space(static_cast<std::uint32_t>(dueEnd - reads.nextAnswered)));
        for (std::size_t i = 0; i < std::max<std::size_t>(came, 1); ++i) {
            reads.oldest = (reads.oldest + 1) % reads.lengths.size();
            --reads.count;
            reads.nextAnswered += chunks[i];
            if (ended) {
                continue; // taken, and dropped
            }
            // Every answer before this one came whole, so its bytes are where the engine's
            // buffer is filled up to.
            const std::optional<std::uint32_t> count = came > 0 ? answers.count(i) : std::nullopt;
            if (!count || !target.receivedInPlace(*count, chunks[i])) {
                failed = ended = true;
                continue;
            }
            ended = *count < chunks[i];
        }
    }
    return failed ? ORVEX_E_STREAM_READ : ORVEX_S_OK;
}

ORVEX_RESULT writeInChunks(CIOrvexStream2& stream, std::uint64_t offset, const std::uint8_t* bytes,
                           std::uint32_t size, std::uint32_t& written) {
    dropReadsInFlight(stream);
    std::uint32_t left = size;
    for (;;) {
        const std::uint32_t chunk = std::min(left, kStreamChunkSize);
        buildRequest(stream, kvq::KVQ_KCTL_REQ_WRITE, offset + written, chunk);
        stream.buffer[KVQ_MESSAGE_HEADER_SIZE] = 0;
        if (chunk != 0) {
            std::memcpy(stream.buffer + KVQ_MESSAGE_HEADER_SIZE, bytes + written, chunk);
        }
        if (!sendRequest(stream, chunk)) {
            return ORVEX_E_STREAM_WRITE;
        }
        std::size_t received = 0;
        const auto reply =
            receiveReply(stream, kvq::KVQ_KCTL_REQ_WRITE, kvq::KVQ_MESSAGE_AREA_SIZE, received);
        if (!reply || received != kvq::KVQ_MESSAGE_MIN_SIZE || reply->count > chunk) {
            return ORVEX_E_STREAM_WRITE;
        }
        written += reply->count;
        if (left <= kStreamChunkSize || reply->count < chunk) {
            return ORVEX_S_OK;
        }
        left -= chunk;
    }
}

ORVEX_RESULT truncateRemote(CIOrvexStream2& stream, std::uint64_t length) {
    dropReadsInFlight(stream);
    buildRequest(stream, kvq::KVQ_KCTL_REQ_SETSIZE, length, 1);
    stream.buffer[KVQ_MESSAGE_HEADER_SIZE] = provisionalResult(stream);
    if (!sendRequest(stream, 1)) {
        return ORVEX_E_STREAM_TRUNCATE;
    }
    std::size_t received = 0;
    const auto reply =
        receiveReply(stream, kvq::KVQ_KCTL_REQ_SETSIZE, kvq::KVQ_MESSAGE_AREA_SIZE, received);
    if (!reply || received != kvq::KVQ_MESSAGE_MIN_SIZE) {
        return ORVEX_E_STREAM_TRUNCATE;
    }
    return ORVEX_S_OK;
}

// Every call of the stream is kext file requests on the worker's connection.
class KextFileAccess final : public enginebinding::StreamAccessTo<CIOrvexStream2> {
  public:
    ORVEX_RESULT read(enginebinding::HostStream& stream, std::uint64_t offset,
                      enginebinding::ReadTarget& target) override {
        return readAhead(own(stream), offset, target);
    }
    ORVEX_RESULT write(enginebinding::HostStream& stream, std::uint64_t offset,
                       const std::uint8_t* bytes, std::uint32_t size,
                       std::uint32_t& written) override {
        return writeInChunks(own(stream), offset, bytes, size, written);
    }
    std::optional<std::uint64_t> size(enginebinding::HostStream& stream) override {
        return remoteSize(own(stream));
    }
    ORVEX_RESULT truncate(enginebinding::HostStream& stream, std::uint64_t length) override {
        return truncateRemote(own(stream), length);
    }
};

KextFileAccess g_kextFileAccess;

// Stop once the pool says the worker is stopping, and note that the scan was cut.
ORVEX_RESULT answer(void* token, ORVEX_RESULT goOn) {
    auto* worker = static_cast<vg_worker_context*>(token);
    if (const int error = pthread_mutex_lock(&worker->stateMutex); error != 0) {
        vg_log_debug("CIOrvexNotify_OnVirusFound: pthread_mutex_lock failed: %s",
                     std::strerror(error));
        vg_exit(error, "CIOrvexNotify_OnVirusFound pthread_mutex_lock");
    }
    const bool stopping = worker->stopping;
    if (stopping) {
        worker->aborted = true;
    }
    if (const int error = pthread_mutex_unlock(&worker->stateMutex); error != 0) {
        vg_log_debug("vg_worker_thread: pthread_mutex_unlock failed: %s", std::strerror(error));
        vg_exit(error, "vg_worker_thread pthread_mutex_unlock");
    }
    return stopping ? ORVEX_S_STOP : goOn;
}

} // namespace

void finishReads(CIOrvexStream2& stream) {
    dropReadsInFlight(stream);
    stream.knownSize.reset();
}

CIOrvexStream2* new_CIOrvexStream() {
    auto* stream = new (std::nothrow) CIOrvexStream2{};
    if (stream == nullptr) {
        vg_log_debug("new_CIOrvexStream: malloc: %s", std::strerror(ENOMEM));
        vg_exit(ENOMEM, "new_CIOrvexStream malloc");
    }
    enginebinding::initialiseHostStream(*stream, g_kextFileAccess);
    stream->capacity = kStreamCapacity;
    return stream;
}

CIOrvexNotify* new_CIOrvexNotify() {
    CIOrvexNotify* notify =
        enginebinding::newHostNotify(enginebinding::NotifyInterface::Version2, answer);
    if (notify == nullptr) {
        vg_log_debug("new_CIOrvexNotify: malloc: %s", std::strerror(ENOMEM));
        vg_exit(ENOMEM, "new_CIOrvexNotify malloc");
    }
    return notify;
}

} // namespace tavrel::onaccess
