/*
 * Asks isHomeEdition() for the product edition on each call that needs one and passes it to the
 * scan kit. DNS set-up and the machine id take no edition and are handed straight on, so nothing
 * is stored between calls here.
 */
#include "scand/orvex_config_nqx.h"

#include "foundation/systeminfo/home_edition.h"
#include "outside/scankit/nqx_configuration.h"

namespace tavrel::scand {
namespace {

scankit::ProductEdition edition() {
    return isHomeEdition() ? scankit::ProductEdition::Home : scankit::ProductEdition::Business;
}

} // namespace

pl::Dictionary ZTKOrvexConfigNQX::defaultNQXDictionary() {
    return scankit::defaultNQXDictionary(edition());
}

void ZTKOrvexConfigNQX::configureNqxDnsServers(OrvexEngine* engine) {
    scankit::configureNqxDnsServers(engine);
}

bool ZTKOrvexConfigNQX::configureNQX(OrvexEngine* engine) {
    return scankit::ConfigureNQX(engine, edition());
}

std::string GenerateCustomerID() {
    return scankit::GenerateCustomerID(edition());
}

std::string GenerateMachineID() {
    return scankit::GenerateMachineID();
}

} // namespace tavrel::scand
