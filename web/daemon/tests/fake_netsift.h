// A scripted web extension for the daemon's tests: answers opening, loading and the four
// selectors as a test scripts them, writes down every call, and stands for the extension's
// user-client socket with a socket pair whose far end a test can close (the host going away).
// Test code.
#pragma once

#include "kext/websocketfilter/socket_info.h"
#include "platform/posix/unique_fd.h"
#include "web/daemon/netsift_driver.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <vector>

namespace tavrel::web::testing {

struct FakeNetsift {
    // Answers of successive opens and loads; the defaults once a queue is empty.
    std::deque<int> openResults;
    int openDefault = 0;
    std::deque<int> loadResults;
    int loadDefault = 0;
    kernel::IOReturn registerResult = kernel::kIOReturnSuccess;
    kernel::IOReturn trustedResult = kernel::kIOReturnSuccess;
    std::deque<kernel::IOReturn> trustedResults; // answered first, one per call
    kernel::IOReturn portResult = kernel::kIOReturnSuccess;
    // Runs on the link's thread before a port is taken (it may hold the call there).
    std::function<void(std::uint64_t port)> beforePortTaken;
    // Selector 0: the record for the peer, or a refusal; zero-filled when unset.
    std::function<kernel::client::MethodResult(const kernel::client::MethodCall&)> socketInfo;

    int opens = 0;
    int loads = 0;
    int closes = 0;
    std::vector<std::vector<std::uint64_t>> registrations;
    std::vector<std::vector<hkb::trusted_subnet_entry>> trustedCalls;
    std::vector<std::uint64_t> ports;
    std::vector<int> socketInfoDescriptors;

    UniqueFd clientEnd; // the daemon's
    UniqueFd hostEnd;   // closing it is the host going away

    static int next(std::deque<int>& queue, int fallback) {
        if (queue.empty()) {
            return fallback;
        }
        const int value = queue.front();
        queue.pop_front();
        return value;
    }
};

// A zero-filled selector 0 answer, or one whose remote address is `family` / `address` / `port`
// (network order) for `uid`.
inline kernel::client::MethodResult socketInfoAnswer(std::uint8_t family, std::uint32_t address,
                                                     std::uint16_t port, std::int32_t uid) {
    hkb::socket_info record{};
    std::strcpy(record.process_name, "curl");
    record.pid = 4242;
    record.uid = uid;
    record.remote_address[0] = 16;
    record.remote_address[1] = family;
    std::memcpy(record.remote_address + 2, &port, 2);
    std::memcpy(record.remote_address + 4, &address, 4);
    kernel::client::MethodResult result;
    const auto* bytes = reinterpret_cast<const std::byte*>(&record);
    result.structureOutput.assign(bytes, bytes + sizeof record);
    return result;
}

class FakeNetsiftDriver final : public NetsiftDriver {
  public:
    explicit FakeNetsiftDriver(std::shared_ptr<FakeNetsift> state) : state_(std::move(state)) {}

    int openService() override {
        ++state_->opens;
        const int result = FakeNetsift::next(state_->openResults, state_->openDefault);
        if (result == 0) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
                return errno;
            }
            state_->clientEnd = UniqueFd(pair[0]);
            state_->hostEnd = UniqueFd(pair[1]);
        }
        return result;
    }
    kernel::client::MethodResult callMethod(const kernel::client::MethodCall& call) override {
        kernel::client::MethodResult result;
        if (!state_->clientEnd) {
            result.result = kernel::kIOReturnNotOpen;
            return result;
        }
        switch (call.selector) {
        case 3:
            state_->registrations.push_back(call.scalarInput);
            result.result = state_->registerResult;
            break;
        case 2: {
            std::vector<hkb::trusted_subnet_entry> entries(call.structureInput.size() /
                                                           sizeof(hkb::trusted_subnet_entry));
            if (!entries.empty()) {
                std::memcpy(entries.data(), call.structureInput.data(),
                            entries.size() * sizeof(hkb::trusted_subnet_entry));
            }
            if (call.scalarInput.empty() || call.scalarInput[0] != entries.size()) {
                result.result = kernel::kIOReturnBadArgument;
                break;
            }
            state_->trustedCalls.push_back(entries);
            result.result = state_->trustedResult;
            if (!state_->trustedResults.empty()) {
                result.result = state_->trustedResults.front();
                state_->trustedResults.pop_front();
            }
            break;
        }
        case 1:
            if (state_->beforePortTaken) {
                state_->beforePortTaken(call.scalarInput.empty() ? ~0ULL : call.scalarInput[0]);
            }
            state_->ports.push_back(call.scalarInput.empty() ? ~0ULL : call.scalarInput[0]);
            result.result = state_->portResult;
            break;
        case 0:
            state_->socketInfoDescriptors.push_back(call.descriptor);
            if (state_->socketInfo) {
                result = state_->socketInfo(call);
            } else {
                result.structureOutput.resize(sizeof(hkb::socket_info));
            }
            break;
        default:
            result.result = kernel::kIOReturnBadArgument;
        }
        return result;
    }
    int loadExtension() override {
        ++state_->loads;
        return FakeNetsift::next(state_->loadResults, state_->loadDefault);
    }
    void close() override {
        if (state_->clientEnd) {
            ++state_->closes;
        }
        state_->clientEnd.reset();
        state_->hostEnd.reset();
    }
    int hangUpDescriptor() const override { return state_->clientEnd.get(); }
    bool hasHungUp() override {
        char byte = 0;
        return ::recv(state_->clientEnd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

  private:
    std::shared_ptr<FakeNetsift> state_;
};

} // namespace tavrel::web::testing
