// ZTKNodePair: the two nodes of one connection and the passing of activity between them. Bytes
// that entered the engine from one peer make the other node write (feedOutputStream); bytes
// that left the engine for one peer make the other node read again (feedFilter), which lifts its
// back-pressure. The action runs on the run loop's next pass, never inside the call that caused
// it, and an action already waiting for a node is not queued twice.
// Threads: the run loop thread of its nodes.
// Not for: what the connection's owner does with the engine (web/proxy/).
#pragma once

#include "platform/runloop/thread_affinity.h"
#include "web/pump/node.h"

#include <memory>

namespace tavrel::web {

class ZTKNodePair {
  public:
    enum class Action { FeedFilter, FeedOutputStream };

    ZTKNodePair();
    // Drops the nodes; actions still queued then do nothing.
    ~ZTKNodePair();
    ZTKNodePair(const ZTKNodePair&) = delete;
    ZTKNodePair& operator=(const ZTKNodePair&) = delete;

    void setLocalNode(std::unique_ptr<ZTKNode> node);
    void setRemoteNode(std::unique_ptr<ZTKNode> node);
    ZTKNode* localNode() const { return local_.get(); }
    ZTKNode* remoteNode() const { return remote_.get(); }
    // The local node first; null nodes are skipped.
    void releaseNodes();

    // Queues the action on the node opposite to the one that holds `stream`; nothing when no
    // node holds it.
    void handleActionForFilterStream(Action action, const ZTKFilterStream& stream);

  private:
    struct Queue;

    std::unique_ptr<ZTKNode> local_;
    std::unique_ptr<ZTKNode> remote_;
    std::shared_ptr<Queue> queue_;
    ThreadAffinity affinity_;
};

} // namespace tavrel::web
