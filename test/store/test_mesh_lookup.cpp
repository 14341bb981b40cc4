/*
 * Looks up meshes for a temporary sample toilet. A query is turned into a recommended trajectory
 * index, then into a directory through roster.json, then into a mesh from the cache, with a
 * rebuild of that one index where the roster or directory fails. Tests edit the roster or the
 * files between lookups and drop cached meshes to force a load from disk. Captured log lines show
 * which route was taken, so they are cleared just before the lookup of interest. Two tests hold a
 * lookup in a child process while the parent changes the roster.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <rcutils/logging.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "input/input_rejected.hpp"
#include "input/input_rejected.hpp"
#include "support/bowl_surface.hpp"
#include "support/log_capture.hpp"
#include "support/pcd_files.hpp"
#include "support/ros_environment.hpp"
#include "support/roster_faults.hpp"
#include "support/store_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/mesh/tarvic.hpp"
#include "tarvic/store/mesh_lookup.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::MeshQueryResult;
using tarvic_ns::MeshQuery;
using tarvic_ns::TarvicMeshCache;
using tarvic_test::LogCapture;
using tarvic_test::RosterReadFault;
using tarvic_test::SampleToilet;
using tarvic_test::UnreadableRoster;
using tarvic_test::readTextFile;
using tarvic_test::writeTextFile;

constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;
constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
constexpr int kError = RCUTILS_LOG_SEVERITY_ERROR;

const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

/// The sample toilet whose rim top recommends the trajectories 3 and 5, in this order.
class MeshLookupTest : public ::testing::Test
{
protected:
  // Indexes come from the file names, not from list positions: the first recommended entry is "3"
  // and the second "5". The existing trajectories are copied under those names, so both have
  // usable content.
  void SetUp() override
  {
    const fs::path dir = toilet.trajDir("open", "bodyupper");
    fs::copy_file(dir / "path-1.yaml", dir / "path-3.yaml", fs::copy_options::overwrite_existing);
    fs::copy_file(dir / "path-2.yaml", dir / "path-5.yaml");
    writeTextFile((dir / "recommend_poses.yaml").string(), "- {file: path-3.yaml}\n- {file: path-5.yaml}\n");
  }

  /// The store as a node on the sample sets it up, with its own cache.
  struct Store
  {
    explicit Store(const std::string & spot_config, const fs::path & map_dir)
    : spot(tarvic_test::readSpotConfig(spot_config)), settings(tarvic_test::meshStoreSettingsFor(spot, map_dir))
    {
    }

    // Builds a cache object over state that the Store keeps. Entries therefore outlive the
    // short-lived object, and a later lookup through a new one still finds them.
    TarvicMeshCache cache() { return TarvicMeshCache(mutex, lru, map, settings.max_cache_size, settings.logger_name); }
    MeshQueryResult lookUp(const MeshQuery & query)
    {
      TarvicMeshCache over_state = cache();
      return tarvic_ns::lookUpMesh(settings, tarvic_ns::MeshRebuildHooks{}, over_state, query);
    }
    // Drops just the loaded copy. The directory and the roster entry stay, so the next lookup has
    // to load from disk.
    void erase(const std::string & path) { cache().erase(path); }

    // Has to come before settings, which the constructor derives from it.
    tarvic_ns::SpotConfigSettings spot;
    tarvic_ns::MeshStoreSettings settings;
    std::mutex mutex;
    std::list<std::string> lru;
    TarvicMeshCache::Map map;
  };

  /// A store on the sample's spot configuration, `yaml_extra` appended to it.
  std::unique_ptr<Store> makeStore(const std::string & yaml_extra = "")
  {
    // The sample's own file is left alone and the extended copy goes next to it. Two stores with
    // different settings can thus share one map, as the mismatch test needs.
    std::string spot = toilet.map().spot_config.string();
    if (!yaml_extra.empty()) {
      spot = (toilet.map().config_dir / "lookup.yaml").string();
      writeTextFile(spot, readTextFile(toilet.map().spot_config.string()) + yaml_extra);
    }
    return std::make_unique<Store>(spot, toilet.map().map_dir);
  }

  // An empty traj_index means that no index is asked for, and the lookup then takes the first
  // recommended one.
  static MeshQuery query(const std::string & traj_index = "", const std::string & body_part = "bodyupper")
  {
    MeshQuery params;
    params.uuid = "toilet_t1";
    params.toilet_state = "open";
    params.body_part = body_part;
    params.traj_index = traj_index;
    return params;
  }

  fs::path rosterPath() const { return toilet.meshesDir() / "roster.json"; }
  json roster() const { return json::parse(readTextFile(rosterPath().string())); }
  void writeRoster(const json & value) const
  {
    // The directory does not exist before the first build, and a test may plant a roster earlier
    // than that.
    fs::create_directories(toilet.meshesDir());
    writeTextFile(rosterPath().string(), value.dump(2));
  }
  // The same text serves as the build directory, the cache key for erase and the path in the
  // expected log lines, so it has to match what the lookup forms.
  std::string meshDir(const std::string & index, const std::string & part = "bodyupper") const
  {
    return (toilet.meshesDir() / "open" / part / index).string();
  }

  SampleToilet toilet;
  LogCapture logs;
};

// The lookup starts with nothing on disk, so the null type in the log stands for a missing roster.
// The entry in the result has to equal the one written, not an earlier state of it.
TEST_F(MeshLookupTest, MissingRosterRebuildsTheFirstRecommendedIndexAndWritesItBack)
{
  auto store = makeStore();
  const MeshQueryResult result = store->lookUp(query());
  ASSERT_NE(result.mesh, nullptr);
  EXPECT_EQ(result.used_recommend_traj, "3");
  EXPECT_EQ(result.errmsg, "");
  EXPECT_EQ(result.roster_entry.at("tool_id"), 1);
  EXPECT_TRUE(logs.contains("Roster [open][bodyupper] type=null", kInfo));
  EXPECT_TRUE(logs.contains("Rebuilding missing recommended traj_index='3' for [open][bodyupper]...", kWarn));
  EXPECT_TRUE(logs.contains("Rebuilt mesh (targeted): " + meshDir("3"), kInfo));
  EXPECT_TRUE(logs.contains("Using cached mesh: " + meshDir("3"), kInfo));
  // Only the chosen index was built, and the new roster holds only that entry.
  EXPECT_FALSE(fs::exists(meshDir("5")));
  const json written = roster();
  EXPECT_EQ(written.size(), 1U);
  EXPECT_EQ(written.at("open").size(), 1U);
  EXPECT_EQ(written.at("open").at("bodyupper").at("trajs"),
    json::parse("{\"3\": {\"abs_path\": \"" + meshDir("3") + "\", \"rel_path\": \"open/bodyupper/3\"}}"));
  EXPECT_EQ(result.roster_entry, written.at("open").at("bodyupper"));
}

TEST_F(MeshLookupTest, RequestedIndexIsUsedOnlyWhenItIsARecommendedOneByExactText)
{
  auto store = makeStore();
  // "9" is not in the list, and "03" is refused because indexes are compared as text and not as
  // numbers. Both fall back to "3".
  const struct
  {
    const char * requested;
    const char * used;
    bool fallback;
  } cases[] = {{"5", "5", false}, {"9", "3", true}, {"03", "3", true}, {"3", "3", false}};
  for (const auto & c : cases) {
    logs.clear();
    const MeshQueryResult result = store->lookUp(query(c.requested));
    ASSERT_NE(result.mesh, nullptr) << c.requested;
    EXPECT_EQ(result.used_recommend_traj, c.used);
    const std::string message = std::string("Requested recommend_traj '") + c.requested +
      "' is not a valid entry in recommend_poses.yaml for [open][bodyupper]; fallback to first valid "
      "recommend_traj '3'.";
    // A fallback still delivers a mesh, so errmsg is a notice here and not a sign of failure. The
    // same text is logged once.
    EXPECT_EQ(result.errmsg, c.fallback ? message : "");
    EXPECT_EQ(logs.count(message, kWarn), c.fallback ? 1 : 0);
  }
}

TEST_F(MeshLookupTest, SecondLookupIsServedFromTheCache)
{
  auto store = makeStore();
  const MeshQueryResult first = store->lookUp(query("5"));
  ASSERT_NE(first.mesh, nullptr);
  logs.clear();
  const MeshQueryResult second = store->lookUp(query("5"));
  // The same address means that the cached object was handed out, not an equal one loaded again.
  // The resolved line logged below shows that the path is still worked out on a cache hit.
  EXPECT_EQ(second.mesh, first.mesh);
  EXPECT_FALSE(logs.contains("Loading mesh into cache"));
  EXPECT_FALSE(logs.contains("Rebuilding"));
  EXPECT_TRUE(logs.contains("Resolved mesh (structured): " + meshDir("5"), kInfo));
  EXPECT_TRUE(logs.contains("Using cached mesh: " + meshDir("5"), kInfo));
}

TEST_F(MeshLookupTest, StructuredEntryWithoutTheIndexGrowsByATargetedRebuild)
{
  auto store = makeStore();
  ASSERT_NE(store->lookUp(query("3")).mesh, nullptr);
  // Adds data that the lookup for "5" has no use for: a top-level uuid, another tool_id and an
  // index "7" without a directory. The targeted rebuild has to add its index and keep all of
  // these.
  json grown = roster();
  grown["uuid"] = "toilet_t1";
  grown["open"]["bodyupper"]["tool_id"] = 42;
  grown["open"]["bodyupper"]["trajs"]["7"] = {{"rel_path", "open/bodyupper/7"}};
  writeRoster(grown);

  logs.clear();
  const MeshQueryResult result = store->lookUp(query("5"));
  ASSERT_NE(result.mesh, nullptr);
  EXPECT_TRUE(logs.contains("traj_index '5' not found in roster for [open][bodyupper]", kInfo));
  const json written = roster();
  EXPECT_EQ(written.at("uuid"), "toilet_t1");
  const json & entry = written.at("open").at("bodyupper");
  EXPECT_EQ(entry.at("tool_id"), 42);
  EXPECT_EQ(entry.at("trajs").size(), 3U);  // 3 and 7 kept, 5 added
  EXPECT_EQ(entry.at("trajs").at("5").at("rel_path"), "open/bodyupper/5");
  // The caller gets the merged entry, including the indexes that it did not ask for.
  EXPECT_EQ(result.roster_entry, entry);
}

TEST_F(MeshLookupTest, LegacyRosterForms)
{
  auto store = makeStore();
  ASSERT_NE(store->lookUp(query("3")).mesh, nullptr);
  // Without this the mesh would come from the cache, and the legacy path would not be proved to
  // load.
  store->erase(meshDir("3"));

  // A legacy string serves a query without an index ...
  writeRoster(json{{"open", {{"bodyupper", "open/bodyupper/3"}}}});
  logs.clear();
  MeshQueryResult result = store->lookUp(query());
  ASSERT_NE(result.mesh, nullptr);
  EXPECT_TRUE(logs.contains("Resolved mesh (legacy string): " + meshDir("3") +
    " — consider re-running build to upgrade roster", kWarn));
  EXPECT_FALSE(logs.contains("Rebuilding"));
  // The entry is returned in the form the roster holds, so callers may get a string instead of an
  // object.
  EXPECT_EQ(result.roster_entry, "open/bodyupper/3");

  // ... and is replaced by a structured entry when a query names an index.
  logs.clear();
  // A legacy string does not say which index it was built for, so it cannot answer a query that
  // names one.
  result = store->lookUp(query("3"));
  ASSERT_NE(result.mesh, nullptr);
  EXPECT_TRUE(logs.contains(
    "Ignoring legacy string roster for explicit traj_index='3'; will rebuild from recommend_poses.yaml", kWarn));
  EXPECT_TRUE(roster().at("open").at("bodyupper").contains("trajs"));

  // A legacy dict maps indexes to paths directly.
  store->erase(meshDir("3"));
  // The dict form holds an absolute path here, while the string above was relative to the meshes
  // directory. Both have to resolve to the same mesh.
  writeRoster(json{{"open", {{"bodyupper", {{"3", meshDir("3")}}}}}});
  logs.clear();
  result = store->lookUp(query("3"));
  ASSERT_NE(result.mesh, nullptr);
  EXPECT_TRUE(logs.contains("Resolved mesh (legacy dict): " + meshDir("3") +
    " — consider re-running build to upgrade roster", kWarn));
  EXPECT_FALSE(logs.contains("Rebuilding"));

  // An empty dict counts as no mesh.
  writeRoster(json{{"open", {{"bodyupper", json::object()}}}});
  logs.clear();
  result = store->lookUp(query("3"));
  ASSERT_NE(result.mesh, nullptr);
  EXPECT_TRUE(logs.contains("Roster [open][bodyupper] type=object", kInfo));
  EXPECT_TRUE(logs.contains("Rebuilding missing recommended traj_index='3'", kWarn));
}

TEST_F(MeshLookupTest, RosterWithoutAUsableEntryIsRebuiltAndRepaired)
{
  auto store = makeStore();
  // The shapes go from the outside inwards: a wrong root, a wrong state value, trajs as a list,
  // trajs as a number, and a well-formed entry whose directory is missing.
  const json rosters[] = {
    json::array({1, 2}),
    json{{"open", "not a mapping"}},
    json{{"open", {{"bodyupper", {{"trajs", json::array({"3"})}, {"tool_id", 1}}}}}},
    json{{"open", {{"bodyupper", {{"trajs", 7}}}}}},
    // The index names a directory that is gone: the rebuilt one takes its place.
    json{{"open", {{"bodyupper", {{"trajs", {{"3", {{"rel_path", "open/bodyupper/gone"}}}}}, {"tool_id", 1}}}}}},
  };
  for (const json & bad : rosters) {
    writeRoster(bad);
    // A mesh cached in the previous round must not hide that this roster is unusable.
    store->erase(meshDir("3"));
    const MeshQueryResult result = store->lookUp(query("3"));
    ASSERT_NE(result.mesh, nullptr) << bad.dump();
    const json written = roster();
    ASSERT_TRUE(written.at("open").at("bodyupper").at("trajs").is_object()) << written.dump();
    EXPECT_TRUE(written.at("open").at("bodyupper").at("trajs").contains("3"));
    // Repaired once: the next lookup is served from the roster without a rebuild.
    logs.clear();
    // Dropped again so that the second lookup has to go through the repaired roster to the disk.
    store->erase(meshDir("3"));
    ASSERT_NE(store->lookUp(query("3")).mesh, nullptr) << bad.dump();
    EXPECT_FALSE(logs.contains("Rebuilding")) << bad.dump();
  }
}

TEST_F(MeshLookupTest, DeletedMeshDirectoryIsRebuiltAndLoaded)
{
  auto store = makeStore();
  ASSERT_NE(store->lookUp(query("3")).mesh, nullptr);
  store->erase(meshDir("3"));
  // Only the directory goes. The roster still names it, so the lookup resolves the path and fails
  // at the load, not at the roster.
  fs::remove_all(meshDir("3"));

  logs.clear();
  const MeshQueryResult result = store->lookUp(query("3"));
  ASSERT_NE(result.mesh, nullptr);
  EXPECT_TRUE(logs.contains("Failed to load mesh '" + meshDir("3") + "': ", kWarn));
  EXPECT_TRUE(logs.contains("Rebuilding traj_index='3' after mesh load failure...", kWarn));
  EXPECT_TRUE(fs::is_regular_file(fs::path(meshDir("3")) / "mesh.json"));
  // One attempt fails on the missing directory and the second follows the rebuild.
  EXPECT_EQ(logs.count("Loading mesh into cache: " + meshDir("3"), kInfo), 2);
}

// Index "5" is found in bodyupper's recommended list, while the roster key and the build directory
// use rim_mesh. The alias must not be applied to the trajectory side.
TEST_F(MeshLookupTest, AliasKeysTheRosterWhileTrajectoriesComeFromTheRequestedBodyPart)
{
  auto store = makeStore("mesh_body_part_alias: {bodyupper: rim_mesh}\n");
  const MeshQueryResult result = store->lookUp(query("5"));
  ASSERT_NE(result.mesh, nullptr);
  EXPECT_TRUE(logs.contains("Roster [open][rim_mesh] type=null", kInfo));
  const json written = roster();
  EXPECT_TRUE(written.at("open").contains("rim_mesh"));
  EXPECT_FALSE(written.at("open").contains("bodyupper"));
  EXPECT_TRUE(fs::is_directory(meshDir("5", "rim_mesh")));
}

TEST_F(MeshLookupTest, StrategyMismatchOnlyWarns)
{
  auto store = makeStore();
  ASSERT_NE(store->lookUp(query("3")).mesh, nullptr);
  // Works on the same map but has its own empty cache, so it loads the mesh that the first store
  // built and compares its recorded marking with the radius of 0.05. The mesh is still returned
  // without a rebuild.
  auto other = makeStore("mesh_params: {default_capsule_radius: 0.05}\n");
  logs.clear();
  const MeshQueryResult result = other->lookUp(query("3"));
  ASSERT_NE(result.mesh, nullptr);
  EXPECT_TRUE(logs.contains("Mesh traj_marking mismatch: mesh=", kWarn));
  EXPECT_TRUE(logs.contains("\"radius\":0.05", kWarn));
  EXPECT_FALSE(logs.contains("Rebuilding"));
}

TEST_F(MeshLookupTest, EndsWithoutAMeshForUnusableQueries)
{
  auto store = makeStore();
  // These values would become parts of a path. Each has to end the lookup with an empty result
  // before anything is created on disk, which the check after the loop confirms.
  const struct
  {
    const char * name;
    std::string uuid, state, part;
  } unsafe[] = {
    {"state with a slash", "toilet_t1", "../open", "bodyupper"},
    {"dot-dot part", "toilet_t1", "open", ".."},
    {"empty part", "toilet_t1", "open", ""},
    {"uuid escaping the map", "../toilet_t1", "open", "bodyupper"},
  };
  for (const auto & c : unsafe) {
    MeshQuery params = query();
    params.uuid = c.uuid;
    params.toilet_state = c.state;
    params.body_part = c.part;
    const MeshQueryResult result = store->lookUp(params);
    EXPECT_EQ(result.mesh, nullptr) << c.name;
    EXPECT_TRUE(result.roster_entry.is_null()) << c.name;
    EXPECT_EQ(result.used_recommend_traj, "") << c.name;
  }
  EXPECT_FALSE(fs::exists(toilet.meshesDir()));

  // No recommended entry.
  logs.clear();
  EXPECT_EQ(store->lookUp(query("", "tank")).mesh, nullptr);
  EXPECT_TRUE(logs.contains("No valid recommended traj entry for [open][tank] under " +
    toilet.trajDir("open", "tank").string(), kWarn));

  // A recommended list that is not a sequence.
  writeTextFile((toilet.trajDir("open", "bodyinside") / "recommend_poses.yaml").string(), "file: path-1.yaml\n");
  logs.clear();
  EXPECT_EQ(store->lookUp(query("", "bodyinside")).mesh, nullptr);
  EXPECT_TRUE(logs.contains("Failed to read recommend_poses.yaml for [open][bodyinside]: "
    "recommend_poses.yaml root is not a sequence", kError));
}

TEST_F(MeshLookupTest, BodyPartMissingFromTheLayoutEndsWithoutAMesh)
{
  // The copied directory includes the recommended list, so index "3" is still chosen for seat. The
  // lookup gets as far as the build and stops at the missing layout entry.
  auto store = makeStore();
  // Trajectories exist for a body part that the layout does not know.
  fs::copy(toilet.trajDir("open", "bodyupper"), toilet.trajDir("open", "seat"));
  MeshQueryResult result;
  ASSERT_NO_THROW(result = store->lookUp(query("", "seat")));
  EXPECT_EQ(result.mesh, nullptr);
  EXPECT_TRUE(logs.contains("No PnT_register layout entry for open/seat; no mesh can be built", kWarn));
  EXPECT_TRUE(logs.contains("Targeted rebuild produced no mesh for [open][seat] traj_index='3'", kWarn));
  EXPECT_TRUE(logs.contains("No mesh path resolved for [open][seat], aborting dirt query", kError));
  EXPECT_EQ(result.failure, "the mesh of open/seat traj_index '3' could not be built: "
    "no PnT_register layout entry for open/seat");
  // A build that produced nothing must not leave a roster entry pointing at it.
  EXPECT_FALSE(fs::exists(rosterPath()));
}

// --- a lookup of another process, held between its roster read and its write -----------------

int g_reached_fd = -1;
// Globals, because a log output handler is a plain function without a context argument. The value
// -1 means not in use, and the pair is set in the child alone.
int g_resume_fd = -1;

/// In the child: at the lookup's rebuild line (the roster has been read, nothing written yet) it
/// tells the parent and waits until the parent lets it go on.
void pauseAtRebuildHandler(const rcutils_log_location_t *, int, const char *, rcutils_time_point_value_t,
  const char * format, va_list * args)
{
  char message[512];
  va_list copy;
  // Formatting uses up an argument list, so it works on a copy and the caller's list stays as it
  // was.
  va_copy(copy, *args);
  std::vsnprintf(message, sizeof(message), format, copy);
  va_end(copy);
  // The descriptor check makes the pause happen once: it is set to -1 below, and later rebuild
  // lines pass straight through. The searched words open the message, so cutting it at 512 bytes
  // does no harm.
  if (g_reached_fd >= 0 && std::string(message).find("Rebuilding missing recommended") != std::string::npos) {
    char byte = 1;
    const bool told = ::write(g_reached_fd, &byte, 1) == 1;
    ::close(g_reached_fd);
    g_reached_fd = -1;
    // Blocks until the parent sends its byte. If the parent closes its end without sending one,
    // the read returns 0 and the child leaves with status 4.
    if (!told || ::read(g_resume_fd, &byte, 1) != 1) {
      ::_exit(4);
    }
  }
}

/// Runs `lookup` in a child process and `meanwhile` here while the child's lookup has read the
/// roster but not yet rebuilt and written its entry. Returns the child's exit status (0: the
/// lookup found a mesh).
int lookupInterleavedWith(const std::function<bool()> & lookup, const std::function<void()> & meanwhile)
{
  // One pipe for each direction: reached carries the child's signal and resume the parent's
  // answer.
  int reached[2];
  int resume[2];
  if (::pipe(reached) != 0 || ::pipe(resume) != 0) {
    ADD_FAILURE() << "pipe failed";
    return -1;
  }
  const pid_t pid = ::fork();
  // The child leaves through _exit. A normal return would run the rest of the tests and the
  // fixture's destructors a second time, on the directories that the parent still uses.
  if (pid == 0) {
    ::close(reached[0]);
    ::close(resume[1]);
    // The child has closed the ends it does not use. Without that it would itself hold the writing
    // end of resume open and would not see the parent go away.
    g_reached_fd = reached[1];
    g_resume_fd = resume[0];
    rcutils_logging_set_output_handler(&pauseAtRebuildHandler);
    ::_exit(lookup() ? 0 : 1);
  }
  ::close(reached[1]);
  ::close(resume[0]);
  // Waits up to 300000 ms, which is five minutes. A child that ends without pausing closes its
  // end, so poll returns at once, the read gives 0 bytes and meanwhile is not run. This relies on
  // the parent having closed its own copy of reached[1].
  pollfd ready{reached[0], POLLIN, 0};
  char byte = 0;
  const bool paused = ::poll(&ready, 1, 300000) == 1 && ::read(reached[0], &byte, 1) == 1;
  EXPECT_TRUE(paused) << "the child lookup never reached its rebuild";
  if (paused) {
    meanwhile();
  }
  byte = 1;
  // Sent even when no pause was seen, so that a child arriving late is released and waitpid does
  // not block on it.
  EXPECT_EQ(::write(resume[1], &byte, 1), 1);
  ::close(resume[1]);
  ::close(reached[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 0 means a mesh was found, 1 none and 4 a broken pause. A signal is moved above those, for
  // example 9 becomes 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child has seen no roster when the parent writes bodyinside. Both entries survive only if the
// child merges its own into the file as it is at the time of writing, not into what it read
// earlier.
TEST_F(MeshLookupTest, LookupOfAnotherProcessKeepsTheEntryWrittenMeanwhile)
{
  // Used in the forked copy alone, so in this process its cache stays empty.
  auto child = makeStore();
  auto store = makeStore();
  const int status = lookupInterleavedWith(
    [&child]() {return child->lookUp(query("3")).mesh != nullptr;},
    [&]() {ASSERT_NE(store->lookUp(query("", "bodyinside")).mesh, nullptr);});
  EXPECT_EQ(status, 0);
  const json written = roster();
  EXPECT_TRUE(written.at("open").contains("bodyinside")) << written.dump();
  EXPECT_TRUE(written.at("open").at("bodyupper").at("trajs").contains("3")) << written.dump();
}

// Here the whole roster is replaced during the pause. The child's write must neither bring back
// older content nor alter what the build recorded.
TEST_F(MeshLookupTest, LookupAfterANewerBuildKeepsTheBuildsRoster)
{
  auto child = makeStore();
  // The newer writer is the build service, which replaces the whole roster.
  auto builder = toilet.makeNode(toilet.map().spot_config.string());
  json built;
  const int status = lookupInterleavedWith(
    [&child]() {return child->lookUp(query("3")).mesh != nullptr;},
    [&]() {
      built = json::parse(tarvic_test::callBuild(*builder, R"({"uuid": "toilet_t1"})"));
      ASSERT_TRUE(built.at("success").get<bool>());
    });
  EXPECT_EQ(status, 0);
  // The reply is the roster plus this flag, so without it the two can be compared as a whole.
  built.erase("success");
  // The lookup's entry names the same directory the build wrote for index 3.
  EXPECT_EQ(roster(), built);
}

TEST_F(MeshLookupTest, DamagedRosterIsMovedAsideBeforeANewOneIsWritten)
{
  auto store = makeStore();
  // Text that cannot be parsed and valid JSON with a root that is not an object are treated alike.
  const std::string damaged[] = {"{\"uuid\": \"toilet_t1\", \"mesh_params\": {\"downsample\": tr", "", "[1, 2]"};
  for (const std::string & text : damaged) {
    // Each round starts from an empty directory, so the single backup counted below belongs to
    // this text.
    fs::remove_all(toilet.meshesDir());
    fs::create_directories(toilet.meshesDir());
    writeTextFile(rosterPath().string(), text);
    store->erase(meshDir("3"));
    logs.clear();
    ASSERT_NE(store->lookUp(query("3")).mesh, nullptr) << text;
    EXPECT_TRUE(roster().at("open").at("bodyupper").at("trajs").contains("3")) << text;
    std::vector<fs::path> backups;
    for (const auto & item : fs::directory_iterator(toilet.meshesDir())) {
      if (item.path().filename().string().rfind("roster_backup", 0) == 0) {
        backups.push_back(item.path());
      }
    }
    ASSERT_EQ(backups.size(), 1U) << text;
    // The backup holds the exact old text, so nothing is lost by writing the new roster.
    EXPECT_EQ(readTextFile(backups[0].string()), text);
    EXPECT_TRUE(logs.contains("moved aside to " + backups[0].string(), kWarn)) << text;
  }
}

class RosterReadFailureLookup : public MeshLookupTest, public ::testing::WithParamInterface<RosterReadFault> {};

// A roster that cannot be read for a moment is not a damaged one: the query rebuilds its mesh
// and answers, and the roster with every other entry is there again once it can be read.
TEST_P(RosterReadFailureLookup, AnswersFromTheRebuiltMeshAndLeavesTheRosterAsItIs)
{
  auto store = makeStore();
  ASSERT_NE(store->lookUp(query("3")).mesh, nullptr);
  // Extended beyond what the earlier lookup wrote, so that a roster put together again from the
  // rebuilt mesh alone would differ from it.
  json good = roster();
  good["uuid"] = "toilet_t1";
  good["mesh_params"] = {{"downsample", true}};
  good["open"]["bodyinside"] = {{"tool_id", 2}, {"trajs", {{"1", {{"rel_path", "open/bodyinside/1"}}}}}};
  const std::string text = good.dump(2);
  writeTextFile(rosterPath().string(), text);
  store->erase(meshDir("3"));

  UnreadableRoster unreadable(GetParam(), rosterPath(), text);
  // Permission bits do not stop a privileged user such as root, so this fault cannot be set up
  // there and the test is skipped.
  if (!unreadable.inPlace()) {
    GTEST_SKIP() << "this user reads a file of mode 000";
  }
  const std::string before = unreadable.state();
  logs.clear();
  // Index "5" has been neither built nor cached, so the answer has to come from a rebuild.
  const MeshQueryResult result = store->lookUp(query("5"));
  ASSERT_NE(result.mesh, nullptr);
  EXPECT_EQ(result.used_recommend_traj, "5");
  // The result carries the new entry although the roster is not written, so callers do not depend
  // on the write.
  EXPECT_EQ(result.roster_entry.at("trajs").at("5").at("rel_path"), "open/bodyupper/5");
  EXPECT_TRUE(logs.contains("Roster " + rosterPath().string() + " could not be read (" + unreadable.reason() +
    "); it is left as it is and not written", kWarn));
  EXPECT_EQ(unreadable.state(), before);
  // Moving the file aside is meant for damaged content. Doing it here would take a good roster
  // away from later lookups.
  for (const auto & item : fs::directory_iterator(toilet.meshesDir())) {
    EXPECT_NE(item.path().filename().string().rfind("roster_backup", 0), 0U) << item.path();
  }

  unreadable.heal();
  EXPECT_EQ(readTextFile(rosterPath().string()), text);
  logs.clear();
  // Index "3" was dropped from the cache before the fault, so it can be found without a rebuild
  // only through the restored roster.
  ASSERT_NE(store->lookUp(query("3")).mesh, nullptr);
  EXPECT_FALSE(logs.contains("Rebuilding")) << "the other meshes are still found through the roster";
}

INSTANTIATE_TEST_SUITE_P(Faults, RosterReadFailureLookup, ::testing::Values(RosterReadFault::OverTheSizeCap,
  RosterReadFault::DirectoryInItsPlace, RosterReadFault::FifoInItsPlace, RosterReadFault::SymlinkLoop,
  RosterReadFault::WithoutReadPermission, RosterReadFault::MemoryExhausted, RosterReadFault::IoError),
  [](const ::testing::TestParamInfo<RosterReadFault> & info) { return tarvic_test::rosterReadFaultName(info.param); });

TEST_F(MeshLookupTest, CoveringSegmentOutsideTheTrajectoriesMakesTheMeshBrokenAndRebuilt)
{
  auto store = makeStore();
  ASSERT_NE(store->lookUp(query("3")).mesh, nullptr);
  store->erase(meshDir("3"));
  const std::string records_path = (fs::path(meshDir("3")) / "face_attributes.json").string();
  json records = json::parse(readTextFile(records_path));
  // One negative id, and the largest int just below, which is beyond any point count here. The
  // files still parse, so the ids themselves have to be checked against the trajectory points
  // during the load.
  records[0]["cl_segments"] = {-7, 23};
  records[1]["cl_segments"] = {2147483647};
  writeTextFile(records_path, records.dump());

  logs.clear();
  const MeshQueryResult result = store->lookUp(query("3"));
  ASSERT_NE(result.mesh, nullptr);
  EXPECT_TRUE(logs.contains("Rebuilding traj_index='3' after mesh load failure...", kWarn));
  // Ids refer to trajectory points, so after the rebuild the valid range is 0 to points - 1.
  const std::size_t points = result.mesh->orig_idx.size();
  for (const auto & face : result.mesh->face_attributes) {
    for (int id : face.cl_segments) {
      ASSERT_TRUE(id >= 0 && static_cast<std::size_t>(id) < points) << id;
    }
  }
}

TEST_F(MeshLookupTest, CloudsWithoutASurfaceOrRefusedGiveNoMeshAndSayWhy)
{
  auto store = makeStore();
  const std::string upper = toilet.pcdPath("open", "task_bodyupper.pcd").string();
  const std::string inner = toilet.pcdPath("open", "task_bodyupperinner.pcd").string();
  std::vector<Eigen::Vector3d> line;
  // 200 points on a straight line, from x = -0.2, y = 0 to x = 0.198, y = 0.0995 at a constant
  // height. They can be read without trouble but span no area. Both clouds get them, as the build
  // reads the two together.
  for (int i = 0; i < 200; ++i) {
    line.emplace_back(-0.2 + 0.002 * i, 0.0005 * i, 0.01);
  }
  tarvic_test::writeAsciiPcd(upper, line);
  tarvic_test::writeAsciiPcd(inner, line);
  const MeshQueryResult result = store->lookUp(query("3"));
  EXPECT_EQ(result.mesh, nullptr);
  // Compared as a prefix: the trajectory file and both clouds have to be named, while the measured
  // detail after "its " is left open.
  EXPECT_EQ(result.failure.rfind("the mesh of open/bodyupper traj_index '3' could not be built: traj file " +
    (toilet.trajDir("open", "bodyupper") / "path-3.yaml").string() + ": the mesh built from " + upper + ", " + inner +
    " has no area: its ", 0), 0U) << result.failure;
  EXPECT_FALSE(fs::exists(rosterPath()));
  EXPECT_FALSE(fs::exists(meshDir("3")));

  tarvic_test::writeTextFile(upper, tarvic_test::pcdHeaderBombs().front().content);
  // A refused cloud file comes out of the lookup as an exception, unlike the flat cloud above,
  // which gives an empty result with a reason. Callers have to handle both, and neither may leave
  // a roster behind.
  EXPECT_THROW(store->lookUp(query("3")), tarvic_ns::PointCloudReadFailed);
  EXPECT_FALSE(fs::exists(rosterPath()));
}

}  // namespace
