// Least-recently-used cache of loaded meshes, keyed by mesh directory path.
//
// The owner keeps the cache state (mutex, recency list, map) in its own members; MeshCache is the
// behaviour over that state, so that a short-lived MeshCache per call sees what earlier calls
// left. The path is the key exactly as given: two spellings of one directory are two entries.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "tarvic/mesh/tarvic.hpp"

namespace tarvic_ns
{

/// Writes the INFO line "Cache evicting LRU: <path>" on the logger `logger_name`.
void logMeshCacheEviction(const std::string & logger_name, const std::string & path);

/// `Entry` holds the cached value in `mesh` and the path's place in the recency list in
/// `lru_position`. Every operation holds the mutex for its whole duration.
template<typename Entry>
class MeshCache
{
public:
  using Value = decltype(Entry::mesh);
  using Map = std::unordered_map<std::string, Entry>;

  MeshCache(std::mutex & mutex, std::list<std::string> & lru, Map & map, uint64_t capacity,
    std::string logger_name)
  : mutex_(mutex), lru_(lru), map_(map), capacity_(capacity), logger_name_(std::move(logger_name))
  {
  }

  /// The cached value, made the most recently used; null when the path is not cached. The
  /// pointer stays valid until the path is evicted or erased; a put of the same path keeps it
  /// and replaces what it points to.
  Value * get(const std::string & path)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = map_.find(path);
    if (it == map_.end()) {
      return nullptr;
    }
    touch(it->second);
    return &it->second.mesh;
  }

  /// Inserts or replaces the value of `path` and makes it the most recently used. Only a new
  /// path evicts: least recently used first, until there is room for it (a capacity of 0 keeps
  /// just the newest value).
  void put(const std::string & path, Value && value)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = map_.find(path);
    if (it != map_.end()) {
      touch(it->second);
      it->second.mesh = std::move(value);
      return;
    }
    while (static_cast<uint64_t>(map_.size()) >= capacity_ && !lru_.empty()) {
      const std::string victim = lru_.back();
      logMeshCacheEviction(logger_name_, victim);
      map_.erase(victim);
      lru_.pop_back();
    }
    lru_.push_front(path);
    Entry entry{std::move(value), lru_.begin()};
    map_.emplace(path, std::move(entry));
  }

  /// Drops `path` and its value; nothing happens when it is not cached.
  void erase(const std::string & path)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = map_.find(path);
    if (it == map_.end()) {
      return;
    }
    lru_.erase(it->second.lru_position);
    map_.erase(it);
  }

private:
  void touch(Entry & entry)
  {
    lru_.splice(lru_.begin(), lru_, entry.lru_position);
    entry.lru_position = lru_.begin();
  }

  std::mutex & mutex_;
  std::list<std::string> & lru_;
  Map & map_;
  uint64_t capacity_;
  std::string logger_name_;
};

/// One loaded mesh of the store's cache with its place in the recency list.
struct MeshCacheEntry
{
  Tarvic mesh;
  std::list<std::string>::iterator lru_position;
};

using TarvicMeshCache = MeshCache<MeshCacheEntry>;

}  // namespace tarvic_ns
