/*
 * Runs short sequences of put, get and erase against a least-recently-used cache and compares the
 * outcome with tables. The cache works on a mutex, a list, a map and a capacity that the test
 * owns, so recency and contents can be read directly afterwards. Evictions are read from the log,
 * where the cache reports them in order. A separate test fixes what happens to a pointer from get
 * when its entry is replaced or erased.
 */
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <cstdint>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/log_capture.hpp"
#include "support/ros_environment.hpp"
#include "tarvic/store/mesh_cache.hpp"

namespace
{

using tarvic_test::LogCapture;

constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;

const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

/// A cached value that tells which put it came from.
struct Entry
{
  std::string mesh;
  // Refers to the list node that holds this entry's own path. List iterators stay valid while
  // other nodes come and go.
  std::list<std::string>::iterator lru_position;
};

/// Cache state as the node holds it, with the cache over it.
struct CacheState
{
  explicit CacheState(uint64_t capacity_in)
  : capacity(capacity_in), cache(mutex, lru, map, capacity, "test_mesh_cache")
  {
  }

  std::vector<std::string> recency() const { return {lru.begin(), lru.end()}; }

  std::mutex mutex;
  std::list<std::string> lru;
  std::unordered_map<std::string, Entry> map;
  uint64_t capacity;
  // Has to stay the last member: members are initialised in declaration order, and the cache is
  // built over the four above it.
  tarvic_ns::MeshCache<Entry> cache;
};

struct Op
{
  char kind;            // 'p' put, 'g' get, 'e' erase
  const char * path;
  const char * value;   // put: the value; get: the expected value, nullptr for a miss
};

struct CapacityCase
{
  const char * name;
  uint64_t capacity;
  std::vector<Op> ops;
  std::vector<std::string> recency;   // most recent first, after all ops
  std::vector<std::string> evicted;   // in order
};

TEST(MeshCacheTable, EvictsLeastRecentlyUsedWithinCapacity)
{
  // In the first case the puts leave B, A; the get makes it A, B; then C is the third entry and
  // pushes out B, leaving C, A. The capacity of max() - 1 is what -2 becomes as uint64_t, a count
  // that is not reached in practice.
  const std::vector<CapacityCase> cases = {
    {"capacity 2: a get refreshes A, so C evicts B", 2,
      {{'p', "A", "a1"}, {'p', "B", "b1"}, {'g', "A", "a1"}, {'p', "C", "c1"}, {'g', "B", nullptr}},
      {"C", "A"}, {"B"}},
    {"capacity 2: replacing A refreshes it without evicting", 2,
      {{'p', "A", "a1"}, {'p', "B", "b1"}, {'p', "A", "a2"}, {'g', "A", "a2"}, {'p', "C", "c1"}},
      {"C", "A"}, {"B"}},
    {"capacity 2: a replace in a full cache keeps the count", 2,
      {{'p', "A", "a1"}, {'p', "B", "b1"}, {'p', "B", "b2"}, {'g', "A", "a1"}},
      {"A", "B"}, {}},
    {"capacity 0 keeps only the newest", 0,
      {{'p', "A", "a1"}, {'p', "B", "b1"}, {'g', "A", nullptr}, {'g', "B", "b1"}, {'p', "C", "c1"}},
      {"C"}, {"A", "B"}},
    {"capacity 1", 1,
      {{'p', "A", "a1"}, {'p', "A", "a2"}, {'p', "B", "b1"}},
      {"B"}, {"A"}},
    {"erase frees room and is harmless twice", 2,
      {{'p', "A", "a1"}, {'p', "B", "b1"}, {'e', "A", nullptr}, {'e', "A", nullptr}, {'g', "A", nullptr},
        {'p', "C", "c1"}, {'e', "unknown", nullptr}},
      {"C", "B"}, {}},
    {"a negative parameter never evicts", std::numeric_limits<uint64_t>::max() - 1,
      {{'p', "A", "a1"}, {'p', "B", "b1"}, {'p', "C", "c1"}, {'p', "D", "d1"}},
      {"D", "C", "B", "A"}, {}},
    {"paths are keys exactly as given", 5,
      {{'p', "/m/open/1", "x"}, {'g', "/m/open/./1", nullptr}, {'g', "/m/open/1", "x"}},
      {"/m/open/1"}, {}},
  };

  for (const CapacityCase & c : cases) {
    SCOPED_TRACE(c.name);
    CacheState state(c.capacity);
    LogCapture logs;
    for (const Op & op : c.ops) {
      if (op.kind == 'p') {
        state.cache.put(op.path, std::string(op.value));
      } else if (op.kind == 'e') {
        state.cache.erase(op.path);
      } else {
        const std::string * got = state.cache.get(op.path);
        if (op.value == nullptr) {
          EXPECT_EQ(got, nullptr) << "get " << op.path;
        } else {
          // Stops the test before the null pointer would be read in the next line.
          ASSERT_NE(got, nullptr) << "get " << op.path;
          EXPECT_EQ(*got, op.value);
        }
      }
    }
    EXPECT_EQ(state.recency(), c.recency);
    EXPECT_EQ(state.map.size(), state.lru.size());
    // Equal sizes, together with each entry pointing at a node with its own path, mean that map
    // and list match one to one.
    for (const auto & [path, entry] : state.map) {
      EXPECT_EQ(*entry.lru_position, path);
    }
    std::vector<std::string> evicted;
    for (const auto & line : logs.lines()) {
      const std::string prefix = "Cache evicting LRU: ";
      if (line.message.rfind(prefix, 0) == 0) {
        EXPECT_EQ(line.severity, kInfo);
        evicted.push_back(line.message.substr(prefix.size()));
      }
    }
    EXPECT_EQ(evicted, c.evicted);
  }
}

TEST(MeshCache, PointerFollowsTheReplacementMeshAndDiesWithErase)
{
  CacheState state(2);
  state.cache.put("A", "first");
  std::string * first = state.cache.get("A");
  ASSERT_NE(first, nullptr);
  state.cache.put("A", "second");
  // A replacement is written into the existing entry, so a pointer taken earlier stays good and
  // shows the new value. After the erase below it must not be read any more, which is why the test
  // then goes through get again.
  EXPECT_EQ(state.cache.get("A"), first);
  EXPECT_EQ(*first, "second");
  state.cache.erase("A");
  EXPECT_EQ(state.cache.get("A"), nullptr);
  EXPECT_TRUE(state.lru.empty());
}

}  // namespace
