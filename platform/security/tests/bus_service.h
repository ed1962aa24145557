// A test's service on a private bus: a connection of its own, whose calls are served on a thread
// of its own from serve() until the service is destroyed. An owner whose objects' callbacks use
// its other members declares the service last, so that serving ends before those go. Test code
// only.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>

namespace tavrel::testing {

class BusService {
  public:
    // Connects to `address`; throws std::runtime_error when it cannot.
    explicit BusService(const std::string& address) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
            sd_bus_flush_close_unref(bus_);
            throw std::runtime_error("cannot connect to " + address);
        }
    }
    ~BusService() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        sd_bus_flush_close_unref(bus_);
    }
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    sd_bus* bus() const { return bus_; }

    // Starts serving, once the objects are in place.
    void serve() {
        thread_ = std::thread([this] {
            while (!stop_) {
                if (sd_bus_process(bus_, nullptr) > 0) {
                    continue;
                }
                sd_bus_wait(bus_, 20'000); // wakes at most 20 ms later to see stop_
            }
        });
    }

  private:
    sd_bus* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_ = false;
};

} // namespace tavrel::testing
