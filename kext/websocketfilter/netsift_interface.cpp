/*
 * Carries a client's numbered calls to the socket filter or the service, after deciding whether
 * that client may make them. initWithTask settles the privilege, start keeps the service, and
 * selector 3 claims the counterpart role that selectors 0 to 2 then need. externalMethod picks the
 * target object for a selector and hands it, with the table's row, to the base class, which runs
 * the matching static function; a refused client shows up there as a null target. clientClose
 * drops the service pointer, and detach gives the counterpart place back.
 */
#include "kext/websocketfilter/hkb_log.h"
#include "kext/websocketfilter/netsift_service.h"

#include <cstring>

namespace tavrel::hkb {
namespace {

using kernel::ExternalMethodArguments;
using kernel::ExternalMethodDispatch;
using kernel::IOReturn;
using Interface = com_tavrel_tervola_nke_ZTKNetsiftInterface;

constexpr std::uint32_t kSocketAddressInSize = 16;

// Indexed by selector, so the rows must stay in the order of ZTKNetsiftSelector. A row holds the
// function, the scalar count and structure size expected in, then the same two for output. The
// functions that read scalarInput[0] do not check that it is there; they rely on the count given
// here.
const std::array<ExternalMethodDispatch, kNetsiftSelectorCount> kDispatchTable = {{
    {&Interface::getSocketInfo, 0, kSocketAddressInSize, 0, sizeof(socket_info)},
    {&Interface::setRedirectPortNumber, 1, 0, 0, 0},
    {&Interface::setTrustedIPAddresses, 1, kernel::kIOUCVariableStructureSize, 0, 0},
    {&Interface::registerUserlandClient, 2, 0, 0, 0},
    {&Interface::setLogLevel, 1, 0, 0, 0},
}};

} // namespace

Interface::com_tavrel_tervola_nke_ZTKNetsiftInterface(kernel::Kernel& kernel) : kernel_(kernel) {}

// A missing securityId does not fail the call; it leaves the client unprivileged, and so unable to
// take the counterpart role.
bool Interface::initWithTask(const kernel::Task* owningTask, const kernel::Task* securityId,
                             std::uint32_t) {
    if (owningTask == nullptr) {
        HKB_INFO("owning task is NULL ");
        return false;
    }
    owningTask_ = *owningTask;
    // Taken once: a task does not gain or lose the privilege while its client is open.
    privileged_ =
        securityId != nullptr &&
        kernel_.clientHasPrivilege(*securityId, kernel::kIOClientPrivilegeAdministrator) ==
            kernel::kIOReturnSuccess;
    role_ = 0;
    return true;
}

bool Interface::start(kernel::IOService* provider) {
    if (provider == nullptr) {
        return false;
    }
    // A provider of another class gives null here. Selectors 0 to 2 and 4 then end in
    // kIOReturnError, because their functions refuse a null target.
    provider_ = dynamic_cast<com_tavrel_tervola_nke_ZTKNetsift*>(provider);
    return true;
}

IOReturn Interface::externalMethod(std::uint32_t selector, ExternalMethodArguments& arguments,
                                   const ExternalMethodDispatch*, void*, void*) {
    if (selector >= kNetsiftSelectorCount) {
        HKB_ERROR("Selector not supported ");
        return kernel::kIOReturnUnsupported;
    }
    void* target = nullptr;
    void* reference = nullptr;
    switch (selector) {
    case kNetsiftRegisterUserlandClient:
        target = this;
        break;
    case kNetsiftSetLogLevel:
        target = provider_;
        break;
    default:
        // Only the service's own counterpart, not merely any privileged client in role 4.
        if (role_ == ZTKNetsiftClientTypeCounterpart && privileged_ && provider_ != nullptr &&
            provider_->filterCounterpartClient() == this) {
            // Role and privilege alone do not prove the counterpart: a second privileged client
            // also gets role_ 4 from selector 3, but the service keeps the first one, so the
            // comparison fails and target stays null.
            target = provider_->socketFilter();
            reference = this;
        } else {
            HKB_DEBUG("%p is not priveleged to dispatch selector %d", static_cast<void*>(this),
                      static_cast<int>(selector));
        }
        break;
    }
    const IOReturn result = IOUserClient::externalMethod(
        selector, arguments, &kDispatchTable[selector], target, reference);
    if (result != kernel::kIOReturnSuccess) {
        HKB_ERROR("Unable to dispatch selector %d", static_cast<int>(selector));
    }
    return result;
}

IOReturn Interface::getSocketInfo(void* target, void*, ExternalMethodArguments& arguments) {
    auto* filter = static_cast<com_tavrel_tervola_nke_SocketFilter*>(target);
    if (filter == nullptr) {
        return kernel::kIOReturnError;
    }
    // Without a record the caller gets a zero-filled one (family 0), never stale bytes.
    socket_info record{};
    filter->copySocketInfoForAddress(arguments.structureInput, record);
    const auto* bytes = reinterpret_cast<const std::byte*>(&record);
    arguments.structureOutput.assign(bytes, bytes + sizeof record);
    return kernel::kIOReturnSuccess;
}

IOReturn Interface::setRedirectPortNumber(void* target, void*, ExternalMethodArguments& arguments) {
    auto* filter = static_cast<com_tavrel_tervola_nke_SocketFilter*>(target);
    if (filter == nullptr) {
        return kernel::kIOReturnError;
    }
    filter->setRedirectPort(static_cast<std::uint16_t>(arguments.scalarInput[0]));
    return kernel::kIOReturnSuccess;
}

IOReturn Interface::setTrustedIPAddresses(void* target, void*, ExternalMethodArguments& arguments) {
    auto* filter = static_cast<com_tavrel_tervola_nke_SocketFilter*>(target);
    if (filter == nullptr) {
        return kernel::kIOReturnError;
    }
    const std::uint64_t count = arguments.scalarInput[0];
    // The web-protection daemon empties the set with a count of 0 and no structure.
    if (arguments.structureInput.empty() && count != 0) {
        return kernel::kIOReturnError;
    }
    HKB_DEBUG("Number of trusted IPs to set: %d ", static_cast<int>(count));
    // Only whole entries count, and the smaller of the claimed and the present number wins, so the
    // copy below stays inside the structure. A count of 3 with bytes for 2 entries takes 2; a
    // count of 1 with the same bytes takes 1.
    const std::size_t present = arguments.structureInput.size() / sizeof(trusted_subnet_entry);
    const std::size_t taken = count < present ? static_cast<std::size_t>(count) : present;
    std::vector<trusted_subnet_entry> entries(taken);
    if (taken != 0) {
        std::memcpy(entries.data(), arguments.structureInput.data(),
                    taken * sizeof(trusted_subnet_entry));
    }
    filter->setTrustedIPAddresses(std::move(entries));
    return kernel::kIOReturnSuccess;
}

IOReturn Interface::registerUserlandClient(void* target, void*,
                                           ExternalMethodArguments& arguments) {
    auto* client = static_cast<Interface*>(target);
    const auto role = static_cast<std::uint32_t>(arguments.scalarInput[0]);
    // Other roles are stored without a privilege check, as they open no selector. A counterpart
    // that switches to one loses selectors 0 to 2, yet the service goes on holding it as
    // counterpart until it detaches.
    if (role != ZTKNetsiftClientTypeCounterpart) {
        client->role_ = role;
        return kernel::kIOReturnSuccess;
    }
    if (client->privileged_) {
        HKB_DEBUG("Setting %p's role to ZTKNetsiftClientTypeCounterpart",
                  static_cast<void*>(client));
        client->role_ = role;
        if (client->provider_ != nullptr) {
            client->provider_->registerCounterpartClient(client);
        }
    }
    return kernel::kIOReturnSuccess;
}

IOReturn Interface::setLogLevel(void* target, void*, ExternalMethodArguments& arguments) {
    auto* service = static_cast<com_tavrel_tervola_nke_ZTKNetsift*>(target);
    if (service == nullptr) {
        return kernel::kIOReturnError;
    }
    const auto level = static_cast<std::uint32_t>(arguments.scalarInput[0]);
    // The comparison is unsigned: a caller's -1 arrives as 0xffffffff, lies above the limit and is
    // passed on as -1, like other values out of range.
    service->setLogLevel(level <= TAVREL_KEXT_LOG_ERROR ? static_cast<int>(level) : -1);
    return kernel::kIOReturnSuccess;
}

IOReturn Interface::clientClose() {
    terminate();
    provider_ = nullptr;
    return kernel::kIOReturnSuccess;
}

IOReturn Interface::clientDied() {
    return clientClose();
}

// Works from its argument, since clientClose may already have cleared provider_. The service
// compares the client with its counterpart, so the redirect port goes back to 0 only when the
// counterpart itself detaches.
void Interface::detach(kernel::IOService* provider) {
    if (auto* service = dynamic_cast<com_tavrel_tervola_nke_ZTKNetsift*>(provider)) {
        service->userClientIsClosing(this);
    } else {
        HKB_ERROR("Last ditch effort to acquire a suitable provider failed... I feel doomed");
    }
}

} // namespace tavrel::hkb
