// The web extension's IOKit service `com_tavrel_tervola_nke_ZTKNetsift` and its user client
// `com_tavrel_tervola_nke_ZTKNetsiftInterface`. The service owns the socket filter and the log
// level; the web-protection daemon opens a user client on it, registers as the privileged
// counterpart (selector 3, role 4) and through selectors 0 to 2 fetches socket records, sets
// the redirect port and the trusted subnets; selector 4 sets the log level.
//
// Only the service's counterpart (the first privileged client to take role 4, until it closes)
// may use selectors 0 to 2, so that no second client can move the redirect port.
//
// Threads: selectors on the calling daemons' threads (one call at a time per client), filter
// callbacks on any thread. The counterpart is an atomic; the filter exists from start to stop,
// and stop first ends every user client (waiting for a running call).
// Not for: the filter's logic (socket_filter.h).
#pragma once

#include "kext/websocketfilter/socket_filter.h"
#include "platform/kernel/kernel.h"

#include <array>
#include <atomic>
#include <memory>

namespace tavrel::hkb {

inline constexpr std::string_view kNetsiftServiceClass = "com_tavrel_tervola_nke_ZTKNetsift";
inline constexpr std::string_view kNetsiftUserClientClass =
    "com_tavrel_tervola_nke_ZTKNetsiftInterface";
inline constexpr std::string_view kHKBLogLevelKey = "HKBLogLevel";

enum ZTKNetsiftClientType : std::uint32_t { ZTKNetsiftClientTypeCounterpart = 4 };

enum ZTKNetsiftSelector : std::uint32_t {
    kNetsiftGetSocketInfo = 0,
    kNetsiftSetRedirectPortNumber = 1,
    kNetsiftSetTrustedIPAddresses = 2,
    kNetsiftRegisterUserlandClient = 3,
    kNetsiftSetLogLevel = 4,
    kNetsiftSelectorCount = 5,
};

class com_tavrel_tervola_nke_ZTKNetsiftInterface;

class com_tavrel_tervola_nke_ZTKNetsift final : public kernel::IOService {
  public:
    explicit com_tavrel_tervola_nke_ZTKNetsift(kernel::Kernel& kernel);
    ~com_tavrel_tervola_nke_ZTKNetsift() override;

    bool start();
    void stop();

    kernel::IOReturn setProperties(const pl::Value& properties) override;
    std::unique_ptr<kernel::IOUserClient> newUserClient() override;

    void setLogLevel(int level);
    void registerCounterpartClient(com_tavrel_tervola_nke_ZTKNetsiftInterface* client);
    void userClientIsClosing(com_tavrel_tervola_nke_ZTKNetsiftInterface* client);
    com_tavrel_tervola_nke_ZTKNetsiftInterface* filterCounterpartClient() const {
        return counterpart_;
    }
    com_tavrel_tervola_nke_SocketFilter* socketFilter() const { return filter_.get(); }
    kernel::Kernel& kernel() const { return kernel_; }

  private:
    void publishLogLevel();

    kernel::Kernel& kernel_;
    std::atomic<com_tavrel_tervola_nke_ZTKNetsiftInterface*> counterpart_{nullptr};
    std::unique_ptr<com_tavrel_tervola_nke_SocketFilter> filter_;
    bool published_ = false;
};

class com_tavrel_tervola_nke_ZTKNetsiftInterface final : public kernel::IOUserClient {
  public:
    explicit com_tavrel_tervola_nke_ZTKNetsiftInterface(kernel::Kernel& kernel);

    bool initWithTask(const kernel::Task* owningTask, const kernel::Task* securityId,
                      std::uint32_t type) override;
    bool start(kernel::IOService* provider) override;
    kernel::IOReturn externalMethod(std::uint32_t selector,
                                    kernel::ExternalMethodArguments& arguments,
                                    const kernel::ExternalMethodDispatch* dispatch, void* target,
                                    void* reference) override;
    kernel::IOReturn clientClose() override;
    kernel::IOReturn clientDied() override;
    void detach(kernel::IOService* provider) override;

    bool privileged() const { return privileged_; }
    std::uint32_t role() const { return role_; }

    // The selectors' functions (dispatch table targets).
    static kernel::IOReturn getSocketInfo(void* target, void* reference,
                                          kernel::ExternalMethodArguments& arguments);
    static kernel::IOReturn setRedirectPortNumber(void* target, void* reference,
                                                  kernel::ExternalMethodArguments& arguments);
    static kernel::IOReturn setTrustedIPAddresses(void* target, void* reference,
                                                  kernel::ExternalMethodArguments& arguments);
    static kernel::IOReturn registerUserlandClient(void* target, void* reference,
                                                   kernel::ExternalMethodArguments& arguments);
    static kernel::IOReturn setLogLevel(void* target, void* reference,
                                        kernel::ExternalMethodArguments& arguments);

  private:
    kernel::Kernel& kernel_;
    com_tavrel_tervola_nke_ZTKNetsift* provider_ = nullptr;
    kernel::Task owningTask_;
    bool privileged_ = false;
    std::uint32_t role_ = 0;
};

// Loading and unloading the extension: the log module attached to `kernel`, the service made,
// started and published. Null when it cannot start.
std::unique_ptr<com_tavrel_tervola_nke_ZTKNetsift> netsift_start(kernel::Kernel& kernel);
void netsift_stop(std::unique_ptr<com_tavrel_tervola_nke_ZTKNetsift> service);

} // namespace tavrel::hkb
