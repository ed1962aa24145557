/*
 * Passes activity from one node of a connection to the other by way of the run loop. A request
 * finds the holder of the given filter stream, marks the opposite slot as queued and posts a
 * closure that looks the node up again when it runs. Pair and closures share the Queue, so a
 * closure that runs after a release finds nothing to call.
 */
#include "web/pump/node_pair.h"

#include "platform/runloop/run_loop.h"

namespace tavrel::web {

// What queued actions reach; the pair clears it when its nodes go.
struct ZTKNodePair::Queue {
    // Slot 0 is the local node and slot 1 the remote one; the second index of queued is 0 for
    // FeedFilter and 1 for FeedOutputStream.
    ZTKNode* nodes[2] = {nullptr, nullptr};
    bool queued[2][2] = {{false, false}, {false, false}};
};

ZTKNodePair::ZTKNodePair() : queue_(std::make_shared<Queue>()) {}

ZTKNodePair::~ZTKNodePair() {
    releaseNodes();
}

void ZTKNodePair::setLocalNode(std::unique_ptr<ZTKNode> node) {
    affinity_.check();
    local_ = std::move(node);
    queue_->nodes[0] = local_.get();
}

void ZTKNodePair::setRemoteNode(std::unique_ptr<ZTKNode> node) {
    affinity_.check();
    remote_ = std::move(node);
    queue_->nodes[1] = remote_.get();
}

void ZTKNodePair::releaseNodes() {
    affinity_.check();
    // Actions already queued must find no node, whatever order the nodes go in.
    queue_->nodes[0] = nullptr;
    queue_->nodes[1] = nullptr;
    local_.reset();
    remote_.reset();
}

void ZTKNodePair::handleActionForFilterStream(Action action, const ZTKFilterStream& stream) {
    affinity_.check();
    int opposite = -1;
    if (local_ && &local_->filterStream() == &stream) {
        opposite = 1;
    } else if (remote_ && &remote_->filterStream() == &stream) {
        opposite = 0;
    }
    if (opposite < 0 || queue_->nodes[opposite] == nullptr) {
        return;
    }
    const int kind = action == Action::FeedFilter ? 0 : 1;
    if (queue_->queued[opposite][kind]) {
        return;
    }
    RunLoop* loop = RunLoop::current();
    if (loop == nullptr) {
        return;
    }
    queue_->queued[opposite][kind] = true;
    std::weak_ptr<Queue> weak = queue_;
    loop->post([weak, opposite, kind] {
        const std::shared_ptr<Queue> queue = weak.lock();
        if (!queue) {
            return;
        }
        // Cleared before the feed runs, so that a request made during the feed is queued for
        // another pass instead of being dropped.
        queue->queued[opposite][kind] = false;
        ZTKNode* node = queue->nodes[opposite];
        if (node == nullptr) {
            return;
        }
        if (kind == 0) {
            node->feedFilter();
        } else {
            node->feedOutputStream();
        }
    });
}

} // namespace tavrel::web
