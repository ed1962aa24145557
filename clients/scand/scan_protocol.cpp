#include "clients/scand/scan_protocol.h"

#include <cstring>

namespace tavrel::scand {

using ipc::ArgumentKind;
using ipc::Delivery;
using ipc::ResultKind;

const ipc::Protocol& ZTKScanProtocol() {
    // scan: is two-way although it answers nothing: the pool reads a request passed by reference
    // back over the connection while the requester waits, so the requester needs no run loop of
    // its own; a request sent whole (ZTKScanRequest::propertyList) is answered once queued.
    static const ipc::Protocol& protocol = ipc::registerProtocol(ipc::Protocol(
        "ZTKScanProtocol",
        {
            {kScanSelector, Delivery::TwoWay, {ArgumentKind::ByCopyOrReference}, ResultKind::None},
            {kUpdateDataSelector, Delivery::TwoWay, {}, ResultKind::ByCopy},
            {kSetGlobalOptionsSelector,
             Delivery::TwoWay,
             {ArgumentKind::ByCopy, ArgumentKind::ByCopy},
             ResultKind::ByCopy},
            {kGetScanResultsSelector, Delivery::TwoWay, {ArgumentKind::ByCopy}, ResultKind::ByCopy},
            {kScanForResultsSelector, Delivery::TwoWay, {ArgumentKind::ByCopy}, ResultKind::ByCopy},
        }));
    return protocol;
}

const ipc::Protocol& ZTKStreamRequesterProtocol() {
    static const ipc::Protocol& protocol = ipc::registerProtocol(ipc::Protocol(
        "ZTKStreamRequesterProtocol",
        {{kSendRequestSelector, Delivery::TwoWay, {ArgumentKind::ByCopy}, ResultKind::ByCopy}}));
    return protocol;
}

pl::Data encodeStreamBlock(const ZTKStreamBlock& block) {
    pl::Data data(kStreamBlockSize);
    std::memcpy(data.data(), &block, kStreamBlockSize);
    return data;
}

std::optional<ZTKStreamBlock> decodeStreamBlock(const pl::Data& data) {
    if (data.size() != kStreamBlockSize) {
        return std::nullopt;
    }
    ZTKStreamBlock block;
    std::memcpy(&block, data.data(), kStreamBlockSize);
    return block;
}

} // namespace tavrel::scand
