// Bookkeeping of the objects a connection passes by reference, in both directions. Not locked:
// the owning connection guards each table with its own mutex.
//
// Exported: our objects the peer holds proxies for. Each time an object is sent, the peer holds
// one more reference to its id; the peer's release message gives back as many as it received,
// so an object sent again while a release is under way stays alive.
// Imported: the peer's objects we hold proxies for, at most one live proxy per id, with the count
// of times we received the id (what the release gives back).
//
// Not for: sending anything (connection.h does).
#pragma once

#include "platform/ipc/distant_object.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tavrel::ipc {

class Proxy;

class ExportTable {
  public:
    // The object's id, counting one more reference held by the peer.
    std::uint64_t exportObject(const std::shared_ptr<DistantObject>& object);
    // nullptr when the id is unknown.
    std::shared_ptr<DistantObject> find(std::uint64_t id) const;
    // Gives back count references; answers the object when its last reference went, so that the
    // caller can let it go outside its lock.
    std::shared_ptr<DistantObject> release(std::uint64_t id, std::uint64_t count);
    // Forgets everything; answers the objects for the same reason.
    std::vector<std::shared_ptr<DistantObject>> clear();
    std::size_t size() const { return byId_.size(); }

  private:
    struct Entry {
        std::shared_ptr<DistantObject> object;
        std::uint64_t references = 0;
    };
    std::unordered_map<std::uint64_t, Entry> byId_;
    std::unordered_map<const DistantObject*, std::uint64_t> byObject_;
    std::uint64_t nextId_ = 1; // 0 is the root object
};

class ImportTable {
  public:
    // The live proxy for id, or nullptr; either way one more reference is counted. The caller
    // makes a proxy when answered nullptr and hands it to adopt().
    std::shared_ptr<Proxy> acquire(std::uint64_t id);
    void adopt(std::uint64_t id, const std::shared_ptr<Proxy>& proxy);
    // A proxy for id was destroyed: the references to give back, 0 when a newer proxy for the
    // same id has taken its place (it will give them back).
    std::uint64_t dropped(std::uint64_t id);
    void clear() { byId_.clear(); }

  private:
    struct Entry {
        std::weak_ptr<Proxy> proxy;
        std::uint64_t received = 0;
    };
    std::unordered_map<std::uint64_t, Entry> byId_;
};

} // namespace tavrel::ipc
