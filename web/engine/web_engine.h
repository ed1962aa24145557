// ZTK::WebEngine: the filter of one intercepted browser connection. Its left hand faces the
// client, its right hand the server. It caches both sides' first bytes until they tell what the
// connection carries, then has its business logic helper build the connection's chain, moves
// the cached bytes into it and forwards every operation of its hands there. It keeps timing and
// volume statistics, which it logs when destroyed.
//
// Bound: before the chain exists at most kMaxHeadBytes of each side wait in the cache; more
// makes input raise WebEngineException.
// Threads: one at a time, the thread that drives it; it opens that thread's logger.
// Not for: sockets (its owner pumps them, through web/engine/engine.h).
#pragma once

#include "foundation/logger/logger.h"
#include "web/engine/business_logic_helper.h"
#include "web/engine/engine.h"
#include "web/engine/filter.h"

#include <memory>

namespace ZTK {

class WebEngine : public Filter, public Engine {
  public:
    WebEngine();
    ~WebEngine() override;
    WebEngine(const WebEngine&) = delete;
    WebEngine& operator=(const WebEngine&) = delete;

    using Filter::left;
    using Filter::right;
    Flow* left() override;
    Flow* right() override;

    EngineSide& client() override;
    EngineSide& server() override;
    // Stores the destination; once the chain exists, puts the IP logic over it when one is due.
    void setAddress(const std::string& address) override;
    void setCallbacks(EngineCallbacks& callbacks, unsigned requests,
                      std::uint64_t scanLimit) override;
    void scanResult(std::uint32_t token, const ScanResults& results) override;

    bool isBroken() const;

    void registerNQXIPCallback(NQXIPCallback callback, void* context);
    void registerNQXUrlCallback(NQXUrlCallback callback, void* context);
    void registerScanCallback(ScanCallback callback, void* context, std::uint64_t limit);
    void registerTranslateCallback(TranslateCallback callback, void* context);
    void registerBlockCallback(BlockCallback callback, void* context);

    // Hands an answer to the layer that asked under this token.
    void scan_result(std::uint32_t token, const ScanResults* results);

    BusinessLogicHelper& BLHelper();

    struct Impl;
    class LeftHand;
    class RightHand;
    class Side;

  private:
    tavrel::LoggerReference logger_;
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<LeftHand> left_;
    std::unique_ptr<RightHand> right_;
    std::unique_ptr<Side> client_;
    std::unique_ptr<Side> server_;
};

} // namespace ZTK
