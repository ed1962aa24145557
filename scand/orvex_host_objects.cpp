#include "scand/orvex_host_objects.h"

#include "clients/scand/scan_protocol.h"
#include "platform/ipc/exception.h"
#include "platform/ipc/proxy.h"
#include "scand/scand_log.h"
#include "scand/vg_orvex.h"

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

namespace tavrel::scand {
namespace {

// Read exchanges sent to a requester before the first answer is awaited: a read of many chunks
// waits about once per window instead of once per chunk. 8 blocks of 8040 bytes, and as many
// answers, fit the socket buffers both ways, so a requester that answers before it reads on
// never finds its replies held up by requests not yet taken.
constexpr std::size_t kExchangesInFlight = 8;

// The answered block of one sendRequest: exchange, or nullopt for NO, an exception, or an answer
// that is not a whole block.
std::optional<ZTKStreamBlock> answeredBlock(const ipc::CallOutcome& outcome) {
    if (outcome.exception) {
        return std::nullopt;
    }
    const pl::Data* data = outcome.result.value().ifData();
    if (data == nullptr) {
        return std::nullopt;
    }
    return decodeStreamBlock(*data);
}

// The sendRequest: exchanges of `blocks`, in order: all sent before any answer is awaited when
// the requester is remote, one after the other when it is in this process.
std::vector<std::optional<ZTKStreamBlock>> exchange(CIOrvexStream2& stream,
                                                    const std::vector<ZTKStreamBlock>& blocks) {
    std::vector<std::optional<ZTKStreamBlock>> answers;
    if (stream.requester == nullptr) {
        answers.resize(blocks.size());
        return answers;
    }
    try {
        if (auto* remote = dynamic_cast<ipc::Proxy*>(stream.requester.get())) {
            std::vector<ipc::Invocation> calls;
            for (const ZTKStreamBlock& block : blocks) {
                calls.push_back({kSendRequestSelector,
                                 ipc::movedArguments(pl::Value(encodeStreamBlock(block)))});
            }
            for (const ipc::CallOutcome& outcome : remote->sendAll(std::move(calls))) {
                answers.push_back(answeredBlock(outcome));
            }
            return answers;
        }
        for (const ZTKStreamBlock& block : blocks) {
            ipc::CallOutcome outcome;
            try {
                outcome.result = stream.requester->call(kSendRequestSelector,
                                                        {pl::Value(encodeStreamBlock(block))});
            } catch (const ns::Exception& failure) {
                outcome.exception = failure;
            }
            answers.push_back(answeredBlock(outcome));
        }
    } catch (const std::exception&) {
    }
    answers.resize(blocks.size());
    return answers;
}

ZTKStreamBlock request(const CIOrvexStream2& stream, std::uint32_t code) {
    ZTKStreamBlock block{};
    block.request = code;
    block.streamId = stream.streamId;
    return block;
}

std::optional<std::uint64_t> fileLength(CIOrvexStream2& stream) {
    const auto answer = exchange(stream, {request(stream, kStreamRequestFileLength)}).front();
    if (!answer) {
        return std::nullopt;
    }
    return answer->fileLength;
}

// The chunks a window asks for, each at the offset where the one before it would end if
// delivered whole; at least one, as a read of nothing is still asked of the requester.
std::vector<ZTKStreamBlock> readWindow(const CIOrvexStream2& stream, std::uint64_t offset,
                                       std::uint32_t room) {
    std::vector<ZTKStreamBlock> blocks;
    do {
        ZTKStreamBlock& block = blocks.emplace_back(request(stream, kStreamRequestRead));
        block.offset = offset;
        block.length = std::min(room, kStreamBlockDataSize);
        offset += block.length;
        room -= block.length;
    } while (room > 0 && blocks.size() < kExchangesInFlight);
    return blocks;
}

// One exchange per chunk, taken in order, until the target is full or the requester delivers
// less; the answers to chunks asked beyond a short one are not looked at.
ORVEX_RESULT readFromRequester(CIOrvexStream2& stream, std::uint64_t offset,
                               enginebinding::ReadTarget& target) {
    for (;;) {
        const std::vector<ZTKStreamBlock> blocks = readWindow(stream, offset, target.room());
        const auto answers = exchange(stream, blocks);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const std::uint32_t chunk = blocks[i].length;
            const auto& answer = answers[i];
            if (!answer) {
                return ORVEX_E_STREAM_READ;
            }
            if (answer->error != 0) {
                target.discard();
                return ORVEX_E_STREAM_READ;
            }
            // The requester's count is taken only when it fits what was asked (and so the
            // buffer).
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
