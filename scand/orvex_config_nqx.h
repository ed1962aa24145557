// ZTKOrvexConfigNQX: gives one engine instance of this service its live-lookup settings (the
// machine's DNS servers; customer id, machine id, server list and lookup domain from the
// live-lookup configuration file, or defaults). The steps, texts and fallbacks are the scan kit's
// (outside/scankit/nqx_configuration.h), which the on-access daemon uses as well; this class
// chooses the product edition for them.
//
// Threads: any thread, one engine instance at a time.
#pragma once

#include "outside/orvex/orvex_abi.h"
#include "platform/plist/value.h"

#include <string>

namespace tavrel::scand {

class ZTKOrvexConfigNQX {
  public:
    static pl::Dictionary defaultNQXDictionary();
    static void configureNqxDnsServers(OrvexEngine* engine);
    static bool configureNQX(OrvexEngine* engine);
};

std::string GenerateCustomerID();
std::string GenerateMachineID();

} // namespace tavrel::scand
