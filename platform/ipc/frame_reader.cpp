/*
 * Alternates between emptying the decoder and one non-blocking receive, so the socket is asked
 * only when the buffered bytes hold no whole frame. The count of calls runs on across the receives
 * of one read, while the byte budget is checked between them, so a single receive may overshoot
 * it. Messages appended before an end or an error stay in the caller's vector.
 */
#include "platform/ipc/frame_reader.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace tavrel::ipc {
namespace {

constexpr std::size_t kChunkSize = 64 * 1024;

} // namespace

FrameReader::Status FrameReader::takeBuffered(std::vector<Message>* messages, std::size_t* calls,
                                              std::size_t maxCalls) {
    while (*calls < maxCalls) {
        std::span<const std::uint8_t> payload;
        FrameDecoder::Status status = decoder_.nextPayload(&payload);
        if (status == FrameDecoder::Status::NeedMore) {
            return Status::Drained;
        }
        std::string error;
        bool notAMessage = false;
        std::optional<Message> message;
        if (status == FrameDecoder::Status::Frame) {
            message = decodeMessagePayload(payload, &error, &notAMessage);
            // A payload that decodes but is no message is still taken, which keeps the decoder in
            // step; one that does not decode makes the decoder malformed for good. The payload
            // lies in the decoder's buffer, which takeFrame may release, so it is not read
            // afterwards.
            if (message || notAMessage) {
                decoder_.takeFrame();
            } else {
                status = decoder_.refuseFrame(error);
            }
        }
        if (status == FrameDecoder::Status::Malformed) {
            error_ = decoder_.error();
            return Status::Malformed;
        }
        if (!message) {
            error_ = "malformed message: " + error;
            return Status::Malformed;
        }
        // Release counts as a call here. With maxCalls 2 and Call, Reply, Release, Call buffered,
        // three messages are taken and the last Call waits.
        if (message->kind != MessageKind::Reply && message->kind != MessageKind::ExceptionReply) {
            ++*calls;
        }
        messages->push_back(std::move(*message));
    }
    return Status::Budget;
}

FrameReader::Status FrameReader::read(int socket, std::size_t budget,
                                      std::vector<Message>* messages, std::size_t maxCalls) {
    std::size_t total = 0;
    std::size_t calls = 0;
    for (;;) {
        const Status buffered = takeBuffered(messages, &calls, maxCalls);
        if (buffered != Status::Drained) {
            return buffered;
        }
        if (total >= budget) {
            return Status::Budget;
        }
        const std::span<std::uint8_t> space = decoder_.receiveSpace(kChunkSize);
        if (space.empty()) {
            return takeBuffered(messages, &calls, maxCalls); // the decoder refused: Malformed
        }
        const ssize_t received = ::recv(socket, space.data(), space.size(), MSG_DONTWAIT);
        // Runs on failure too: receiveSpace has already counted the whole room as held, and a
        // count of 0 cuts that back before unread memory could be parsed as a frame.
        decoder_.received(space, received > 0 ? static_cast<std::size_t>(received) : 0);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return Status::Drained;
            }
            error_ = std::string("cannot read from the peer: ") + std::strerror(errno);
            return Status::Failed;
        }
        // The room asked for is never empty here, so 0 can only mean the end of the stream.
        if (received == 0) {
            error_ = decoder_.hasPartialFrame() ? "the peer closed the connection mid-frame"
                                                : "the peer closed the connection";
            return Status::Closed;
        }
        total += static_cast<std::size_t>(received);
        // A short read emptied the socket; asking again would only answer EAGAIN.
        if (static_cast<std::size_t>(received) < space.size()) {
            return takeBuffered(messages, &calls, maxCalls);
        }
    }
}

} // namespace tavrel::ipc
