/*
 * Forwards the driver interface to one kernel client connection held by the object, so opening,
 * calling, closing and the hang-up check all act on the same client.
 */
#include "web/daemon/netsift_driver.h"

#include "platform/kernel/client/kernel_client.h"

#include <cerrno>
#include <sys/socket.h>

namespace tavrel::web {
namespace {

class SystemNetsiftDriver final : public NetsiftDriver {
  public:
    int openService() override {
        return kernel::client::openService(kNetsiftServiceClass, connection_);
    }
    kernel::client::MethodResult callMethod(const kernel::client::MethodCall& call) override {
        return connection_.callMethod(call);
    }
    int loadExtension() override { return kernel::client::loadExtension(kNetsiftBundleIdentifier); }
    void close() override { connection_.close(); }
    int hangUpDescriptor() const override { return connection_.descriptor(); }
    bool hasHungUp() override {
        if (!connection_.isOpen()) {
            return true;
        }
        char byte = 0;
        // Peeking leaves a waiting byte in place and does not block. A result of 0 is the peer's
        // close; EAGAIN, EWOULDBLOCK and EINTR prove nothing, so the client still counts as open.
        const ssize_t got = ::recv(connection_.descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

  private:
    kernel::client::ServiceConnection connection_;
};

} // namespace

std::unique_ptr<NetsiftDriver> systemNetsiftDriver() {
    return std::make_unique<SystemNetsiftDriver>();
}

} // namespace tavrel::web
