#include "scand/orvex_host_objects.h"

#include "clients/scand/scan_protocol.h"
#include "platform/ipc/exception.h"
#include "scand/scand_log.h"
#include "scand/vg_orvex.h"

#include <algorithm>
#include <new>
#include <optional>

namespace tavrel::scand {
namespace {

// One sendRequest: exchange; the answered block, or nullopt for NO, an exception, or an answer
// that is not a whole block.
std::optional<ZTKStreamBlock> exchange(CIOrvexStream2& stream, const ZTKStreamBlock& block) {
    if (stream.requester == nullptr) {
        return std::nullopt;
    }
    try {
        const ipc::Argument answer =
            stream.requester->call(kSendRequestSelector, {pl::Value(encodeStreamBlock(block))});
        const pl::Data* data = answer.value().ifData();
        if (data == nullptr) {
            return std::nullopt;
        }
        return decodeStreamBlock(*data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ZTKStreamBlock request(const CIOrvexStream2& stream, std::uint32_t code) {
    ZTKStreamBlock block{};
    block.request = code;
    block.streamId = stream.streamId;
    return block;
}

std::optional<std::uint64_t> fileLength(CIOrvexStream2& stream) {
    const auto answer = exchange(stream, request(stream, kStreamRequestFileLength));
    if (!answer) {
        return std::nullopt;
    }
    return answer->fileLength;
}

// One exchange per chunk, in order, until the target is full or the requester delivers less.
ORVEX_RESULT readFromRequester(CIOrvexStream2& stream, std::uint64_t offset,
                               enginebinding::ReadTarget& target) {
    for (;;) {
        const std::uint32_t chunk = std::min(target.room(), kStreamBlockDataSize);
        ZTKStreamBlock block = request(stream, kStreamRequestRead);
        block.offset = offset;
        block.length = chunk;
        const auto answer = exchange(stream, block);
        if (!answer) {
            return ORVEX_E_STREAM_READ;
        }
        if (answer->error != 0) {
            target.discard();
            return ORVEX_E_STREAM_READ;
        }
        // The requester's count is taken only when it fits what was asked (and so the buffer).
        if (!target.append(answer->data, answer->length, chunk)) {
            scand_log(log::Level::Error,
                      "Orvex read callback: requester delivered %u bytes for %u asked",
                      answer->length, chunk);
            return ORVEX_E_STREAM_READ;
        }
        offset += answer->length;
        if (target.room() == 0 || answer->length < chunk) {
            return ORVEX_S_OK;
        }
    }
}

// Every read and size is an exchange with the request's requester; writes and truncation do
// nothing, as this service never changes what it scans.
class RequesterAccess final : public enginebinding::StreamAccessTo<CIOrvexStream2> {
  public:
    ORVEX_RESULT read(enginebinding::HostStream& stream, std::uint64_t offset,
                      enginebinding::ReadTarget& target) override {
        return readFromRequester(own(stream), offset, target);
    }
    ORVEX_RESULT write(enginebinding::HostStream&, std::uint64_t, const std::uint8_t*,
                       std::uint32_t, std::uint32_t&) override {
        return ORVEX_S_OK;
    }
    std::optional<std::uint64_t> size(enginebinding::HostStream& stream) override {
        return fileLength(own(stream));
    }
    ORVEX_RESULT truncate(enginebinding::HostStream&, std::uint64_t) override { return ORVEX_S_OK; }
};

RequesterAccess g_requesterAccess;

// This service stops a scan only on a lent engine (EngineContext::stopAtFirstQuestion); the
// token is the engine's context.
ORVEX_RESULT goOn(void* token, ORVEX_RESULT answer) {
    auto* context = static_cast<EngineContext*>(token);
    if (context != nullptr && context->stopAtFirstQuestion) {
        context->stoppedAtQuestion = true;
        return ORVEX_S_STOP;
    }
    return answer;
}

} // namespace

CIOrvexStream2* new_CIOrvexStream() {
    auto* stream = new (std::nothrow) CIOrvexStream2{};
    if (stream == nullptr) {
        scand_log(log::Level::Error, "couldt not allocate Orvex stream buffer");
        return nullptr;
    }
    enginebinding::initialiseHostStream(*stream, g_requesterAccess);
    return stream;
}

CIOrvexNotify* new_CIOrvexNotify() {
    CIOrvexNotify* notify =
        enginebinding::newHostNotify(enginebinding::NotifyInterface::Version3, goOn);
    if (notify == nullptr) {
        // Not std::exit: this runs on a worker thread while the others scan. The worker's set-up
        // fails instead, and the daemon ends through its own path (a failed start).
        scand_log(log::Level::Error, "new_CIOrvexNotify: could not allocate");
        return nullptr;
    }
    return notify;
}

} // namespace tavrel::scand
