// The outside update library's one class, UpdaterWrapper, as the update daemon calls it: made
// from a configuration dictionary, told a user pointer and a progress callback, then asked whether
// an update is available and to download it into the configuration's distribution directory.
// Results are integers: kFMQUpdateAvailable and kFMQUpToDate after a check of the repository,
// kFMQSuccess after a download, anything else an error that stringFromResult names.
//
// Two libraries define it: `fmq` (the stand-in linked by the daemon, which reads a vendor
// repository over HTTP(S): fmq.cpp) and `fmq_double` (double/fmq_double.h, scripted by tests).
// A program links exactly one.
//
// Not for: anything of the daemon's (status records, reports, installation).
// Threads: one wrapper is used by one thread; cancel may be called from inside its callback or
// from any other thread.
#pragma once

#include "platform/plist/value.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tavrel::fmq {

inline constexpr int kFMQSuccess = 0;
inline constexpr int kFMQUpdateAvailable = 16;
inline constexpr int kFMQUpToDate = 17;
// Errors: 18 and above.
inline constexpr int kFMQBadConfiguration = 18;
inline constexpr int kFMQConnectionFailed = 19;
inline constexpr int kFMQAccessDenied = 20;
inline constexpr int kFMQNoIndex = 21;
inline constexpr int kFMQServerError = 22;
inline constexpr int kFMQInvalidIndex = 23;
inline constexpr int kFMQFileMismatch = 24;
inline constexpr int kFMQWriteFailed = 25;
inline constexpr int kFMQTimedOut = 26;
inline constexpr int kFMQCancelled = 27;

// Keys of the configuration dictionary.
inline constexpr const char* kFMQLocalRepository = "localRepository";
inline constexpr const char* kFMQCertificateDirectory = "certificateDirectory";
inline constexpr const char* kFMQDistributionDirectory = "distributionDirectory";
inline constexpr const char* kFMQCacheDirectory = "cacheDirectory";
inline constexpr const char* kFMQRepository = "repository";
inline constexpr const char* kFMQRepositoryName = "repositoryName";
inline constexpr const char* kFMQProductIDs = "productIDs";
inline constexpr const char* kFMQAlwaysUse = "alwaysUse";
inline constexpr const char* kFMQLocalVersion = "localVersion";
inline constexpr const char* kFMQProxy = "proxy";
inline constexpr const char* kFMQCredentials = "credentials";

class UpdaterWrapper;

// Called for each progress event: the wrapper, the user pointer, the event's text (a text that
// begins with 'D' tells of a downloaded file) and its byte count. Answers 1 to go on, 0 to cancel.
using ProgressCallback = int (*)(UpdaterWrapper* wrapper, void* user, const char* event,
                                 std::uint64_t bytes);

class UpdaterWrapper {
  public:
    virtual ~UpdaterWrapper() = default;

    // alloc + initWithConfiguration:; null when the configuration is unusable.
    static std::unique_ptr<UpdaterWrapper>
    initWithConfiguration(const pl::Dictionary& configuration);
    // Stops the wrapper's running operation; the operation then answers an error.
    static void cancel(UpdaterWrapper& wrapper);

    virtual void progressUser(void* user) = 0;
    virtual void callback(ProgressCallback callback) = 0;
    virtual int updateAvailable() = 0;
    virtual int downloadUpdate() = 0;
    virtual std::string stringFromResult(int result) = 0;
    virtual std::string getErrorDetails() = 0;

  protected:
    virtual void cancelOperation() = 0;
};

// The library's text of a result.
std::string fmq_result_text(int result);

} // namespace tavrel::fmq
