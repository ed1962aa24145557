/*
 * Changes the environment of the whole process, so construction must come before Qt reads these
 * variables; destruction takes back only the bus address.
 */
#include "desktop/testsupport/gui_environment.h"

#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>

namespace tavrel::app::testing {
namespace {

// The umask can narrow mkdir's mode, so chmod sets it exactly; an existing path throws too.
void makeFolder(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0 || ::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot make " + path);
    }
}

} // namespace

GuiTestEnvironment::GuiTestEnvironment() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const std::string path = folder() + "/" + name;
        makeFolder(path, 0700);
        ::setenv(name, path.c_str(), 1);
    }
    bus_ = std::make_unique<tavrel::testing::PrivateBus>(folder(), "bus");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
}

// Members go after this body, bus_ before folder_, so the bus never outlives its folder.
GuiTestEnvironment::~GuiTestEnvironment() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

} // namespace tavrel::app::testing
