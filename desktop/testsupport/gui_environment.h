// The surroundings a GUI test process gets before its QApplication exists: the offscreen
// platform (unless the caller chose one, as the screenshot run chooses xcb under Xvfb), US
// English, XDG folders of its own under a temporary folder, and a private session bus from a
// dbus-daemon of its own, so that tests never touch the desktop of whoever runs them.
//
// Test code only. Threads: made and destroyed on the main thread, around the QApplication.
#pragma once

#include "platform/security/tests/private_bus.h"
#include "platform/testsupport/testsupport.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace tavrel::app::testing {

// A GUI program's input from the test that started it: the variable's value, "" when unset.
inline std::string environmentText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

class GuiTestEnvironment {
  public:
    // Sets the environment and starts the bus; throws std::runtime_error when the bus does not
    // come up.
    GuiTestEnvironment();
    ~GuiTestEnvironment();
    GuiTestEnvironment(const GuiTestEnvironment&) = delete;
    GuiTestEnvironment& operator=(const GuiTestEnvironment&) = delete;

    const std::string& folder() const { return folder_.path(); }
    const std::string& sessionBusAddress() const { return bus_->address(); }

  private:
    tavrel::testing::ScopedTempDir folder_;
    std::unique_ptr<tavrel::testing::PrivateBus> bus_;
};

} // namespace tavrel::app::testing
