// The scan server's quarantine socket played by a test (see FramedTestServer). Test code only;
// the GUI thread.
#pragma once

#include "clients/scanserver/tests/framed_test_server.h"

namespace tavrel::app::testing {

inline constexpr const char* kTestQuarantineSocket = "/qm.sock";

class QuarantineTestServer : public scanclient::testing::FramedTestServer {
  public:
    explicit QuarantineTestServer(RunLoop& loop) : FramedTestServer(loop, kTestQuarantineSocket) {}
};

} // namespace tavrel::app::testing
