#include "kext/websocketfilter/netsift_service.h"

#include "kext/websocketfilter/hkb_log.h"

#include <chrono>
#include <mutex>
#include <vector>

namespace tavrel::hkb {
namespace {

using kernel::IOReturn;

// stop waits this many times this long for the kernel to report the filter gone.
constexpr int kUnregisterWaits = 300;
constexpr std::chrono::milliseconds kUnregisterWait{10};

// A filter the kernel has not let go of within the wait: a late callback may still reach it,
// so it is kept for the life of the process instead of freed.
void keepUntilExit(std::unique_ptr<com_tavrel_tervola_nke_SocketFilter> filter) {
    static std::mutex mutex;
    static std::vector<std::unique_ptr<com_tavrel_tervola_nke_SocketFilter>>* kept =
        new std::vector<std::unique_ptr<com_tavrel_tervola_nke_SocketFilter>>;
    std::lock_guard lock(mutex);
    kept->push_back(std::move(filter));
}

} // namespace

com_tavrel_tervola_nke_ZTKNetsift::com_tavrel_tervola_nke_ZTKNetsift(kernel::Kernel& kernel)
    : IOService(std::string(kNetsiftServiceClass)), kernel_(kernel) {}

com_tavrel_tervola_nke_ZTKNetsift::~com_tavrel_tervola_nke_ZTKNetsift() {
    stop();
}

void com_tavrel_tervola_nke_ZTKNetsift::publishLogLevel() {
    setProperty(kHKBLogLevelKey, static_cast<std::uint8_t>(tavrel_kext_log_get_level()));
}

bool com_tavrel_tervola_nke_ZTKNetsift::start() {
    tavrel_kext_log_reset_level();
    publishLogLevel();
    setProperty(kernel::kIOUserClientClassKey, std::string(kNetsiftUserClientClass));
    counterpart_ = nullptr;
    HKB_DEBUG("Registering service ...");
    // The filter comes before the service is found, so that no client ever meets a service
    // without its filter.
    filter_ = com_tavrel_tervola_nke_SocketFilter::create(kernel_);
    if (!filter_) {
        return false;
    }
    if (filter_->start() != 0) {
        filter_.reset();
        return false;
    }
    if (kernel_.registerService(*this) != 0) {
        filter_->stop();
        keepUntilExit(std::move(filter_));
        return false;
    }
    published_ = true;
    HKB_INFO("Started");
    return true;
}

void com_tavrel_tervola_nke_ZTKNetsift::stop() {
    if (published_) {
        // Ends every user client once its running call returns; the counterpart's detach
        // turns redirection off.
        kernel_.unregisterService(*this);
        published_ = false;
    }
    if (!filter_) {
        return;
    }
    filter_->stop();
    for (int wait = 0; wait < kUnregisterWaits && !filter_->unregisterComplete(); ++wait) {
        HKB_DEBUG("Waiting for unregister process to complete...");
        kernel_.delay(kUnregisterWait);
    }
    if (filter_->unregisterComplete() || !filter_->registered()) {
        filter_.reset();
    } else {
        keepUntilExit(std::move(filter_));
    }
    HKB_INFO("Stopped");
}

void com_tavrel_tervola_nke_ZTKNetsift::setLogLevel(int level) {
    tavrel_kext_log_set_level(level);
    publishLogLevel();
}

IOReturn com_tavrel_tervola_nke_ZTKNetsift::setProperties(const pl::Value& properties) {
    const pl::Value* level = properties.find(kHKBLogLevelKey);
    if (level == nullptr) {
        return kernel::kIOReturnUnsupported;
    }
    // Only a number is a level; anything else under the key is a caller's mistake.
    const std::optional<std::int64_t> number = level->ifInteger();
    if (!number) {
        return kernel::kIOReturnBadArgument;
    }
    setLogLevel(*number >= 0 && *number <= 0xff ? static_cast<int>(*number) : -1);
    return kernel::kIOReturnSuccess;
}

std::unique_ptr<kernel::IOUserClient> com_tavrel_tervola_nke_ZTKNetsift::newUserClient() {
    return std::make_unique<com_tavrel_tervola_nke_ZTKNetsiftInterface>(kernel_);
}

void com_tavrel_tervola_nke_ZTKNetsift::registerCounterpartClient(
    com_tavrel_tervola_nke_ZTKNetsiftInterface* client) {
    com_tavrel_tervola_nke_ZTKNetsiftInterface* none = nullptr;
    if (counterpart_.compare_exchange_strong(none, client)) {
        HKB_INFO("Did set counterpart client");
    }
}

void com_tavrel_tervola_nke_ZTKNetsift::userClientIsClosing(
    com_tavrel_tervola_nke_ZTKNetsiftInterface* client) {
    if (!filter_) {
        return;
    }
    com_tavrel_tervola_nke_ZTKNetsiftInterface* expected = client;
    if (counterpart_.compare_exchange_strong(expected, nullptr)) {
        HKB_DEBUG("Resetting the redirect port to 0 ...");
        filter_->setRedirectPort(0);
    }
}

std::unique_ptr<com_tavrel_tervola_nke_ZTKNetsift> netsift_start(kernel::Kernel& kernel) {
    tavrel_kext_log_attach(&kernel);
    auto service = std::make_unique<com_tavrel_tervola_nke_ZTKNetsift>(kernel);
    if (!service->start()) {
        service->stop();
        return nullptr;
    }
    return service;
}

void netsift_stop(std::unique_ptr<com_tavrel_tervola_nke_ZTKNetsift> service) {
    if (service) {
        service->stop();
    }
}

} // namespace tavrel::hkb
