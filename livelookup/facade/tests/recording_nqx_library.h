// A recording fake of the lookup service library for the facade's tests and fuzzer: every call
// is written down as one short line ("u94=4096", "s98=...", "init 4194304", "ip 1.2.3.4",
// "url host path"), codes can be scripted per attribute id or call, and start() blocks until
// stop() as the real event loop does.
#pragma once

#include "livelookup/facade/nqx_library.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tavrel::testing {

// Stands in for the service while the facade owns it. All state sits in Shared, held jointly with
// the test, so the recorded calls can still be read after the facade has destroyed the fake.
class RecordingNQXLibrary final : public NQXLibrary {
  public:
    // The service thread writes here too, from start(), so once a service runs, a test takes the
    // mutex to read the calls.
    struct Shared {
        std::mutex mutex; // guards everything below
        // Notified when start() begins and when stop() is called; a test can wait on it until
        // running is true.
        std::condition_variable changed;
        std::vector<std::string> calls;
        // Codes handed out in turn for an attribute id (set or get); 0 once used up.
        std::map<std::uint32_t, std::deque<int>> attributeCodes;
        int initCode = 0;
        int requestCode = 0;
        // Not advanced by a request: every request gets this same id until a test changes it.
        std::uint32_t nextRequestId = 7;
        // What the next response check gives: its code and answer bytes (size = length).
        int checkCode = 0;
        // Held as raw bytes, so a NUL inside or at the end counts towards the length and is copied
        // too.
        std::string checkAnswer;
        std::string version = "3.1.0";
        bool running = false;
        // Never reset by the fake, so a start() after a stop() on the same Shared returns without
        // blocking.
        bool stopped = false;
    };

    explicit RecordingNQXLibrary(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    int setAttributeUnsigned(std::uint32_t id, std::uint32_t value) override {
        return record("u" + std::to_string(id) + "=" + std::to_string(value), id);
    }
    int setAttributeString(std::uint32_t id, const std::string& text) override {
        return record("s" + std::to_string(id) + "=" + text, id);
    }
    int getAttributeString(std::uint32_t id, char* buffer, std::uint32_t* length) override {
        // record() takes the mutex itself, and std::mutex cannot be locked twice by one thread, so
        // the lock below has to come after this call.
        const int code = record("g" + std::to_string(id), id);
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (code == 0) {
            // The incoming length bounds the copy including its NUL; the outgoing one leaves the
            // NUL out, so "3.1.0" gives 5.
            std::snprintf(buffer, *length, "%s", shared_->version.c_str());
            *length = static_cast<std::uint32_t>(std::strlen(buffer));
        }
        return code;
    }
    // The response callback is dropped: the fake never reports an answer by itself.
    int init(std::uint64_t memorySize, NQX3_RESPONSE_CALLBACK) override {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->calls.push_back("init " + std::to_string(memorySize));
        return shared_->initCode;
    }
    int start() override {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        shared_->calls.push_back("start");
        shared_->running = true;
        shared_->changed.notify_all();
        // The wait releases the mutex, so other threads can go on recording calls. The predicate
        // also covers a stop() that came before start().
        shared_->changed.wait(lock, [this] { return shared_->stopped; });
        shared_->running = false;
        return 0;
    }
    int stop() override {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->calls.push_back("stop");
        shared_->stopped = true;
        shared_->changed.notify_all();
        return 0;
    }
    int requestUrl(std::uint32_t* requestId, const char* host, std::uint32_t hostLength,
                   const char* path, std::uint32_t pathLength) override {
        std::string call = "url " + std::string(host, hostLength);
        // A null path leaves just "url host", which tells a missing path from a given one.
        if (path != nullptr) {
            call += " " + std::string(path, pathLength);
        }
        return request(call, requestId);
    }
    int requestIp(std::uint32_t* requestId, const char* address,
                  std::uint32_t addressLength) override {
        return request("ip " + std::string(address, addressLength), requestId);
    }
    int responseCheck(std::uint32_t requestId, char* description, std::uint32_t* descriptionLength,
                      std::uint32_t flags) override {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->calls.push_back("check " + std::to_string(requestId) + " " +
                                 std::to_string(flags) + " " + std::to_string(*descriptionLength));
        // Cuts the answer to the caller's buffer and adds no NUL: a 68-byte answer for a 65-byte
        // buffer fills all 65 bytes.
        const std::size_t length =
            std::min<std::size_t>(shared_->checkAnswer.size(), *descriptionLength);
        std::memcpy(description, shared_->checkAnswer.data(), length);
        *descriptionLength = static_cast<std::uint32_t>(length);
        return shared_->checkCode;
    }

  private:
    // Writes the line down even when the scripted code is a failure. Setting and getting an id
    // draw on the same queue, front first.
    int record(std::string call, std::uint32_t id) {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->calls.push_back(std::move(call));
        auto codes = shared_->attributeCodes.find(id);
        if (codes == shared_->attributeCodes.end() || codes->second.empty()) {
            return 0;
        }
        const int code = codes->second.front();
        codes->second.pop_front();
        return code;
    }
    // Sets the request id whatever code is returned, so a caller has to go by the code.
    int request(std::string call, std::uint32_t* requestId) {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->calls.push_back(std::move(call));
        *requestId = shared_->nextRequestId;
        return shared_->requestCode;
    }

    std::shared_ptr<Shared> shared_;
};

} // namespace tavrel::testing
