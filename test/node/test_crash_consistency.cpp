// The three stores whose loss hurts most, the stain history, the mesh index "roster.json" and a
// mesh directory, under a writer that dies at any moment or runs out of disk space.
//
// A child process saves version after version and reports each save that returned through a
// pipe; the parent kills it with SIGKILL at a random moment, then loads what is on disk: it must
// be the last reported version or the one in progress, complete. For the disk-full case the child
// saves under an RLIMIT_FSIZE smaller than the file: the save must report failure and leave the
// previous content as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <orvane_base_utils/json_utils.hpp>
#include <rclcpp/rclcpp.hpp>

#include "support/history_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/mesh_fixtures.hpp"
#include "support/processes.hpp"
#include "support/ros_environment.hpp"
#include "support/store_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/history/stain_history_manager.hpp"
#include "tarvic/mesh/tarvic.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace
{

namespace fs = std::filesystem;
using tarvic_ns::StainHistoryManager;
using tarvic_ns::Tarvic;
using tarvic_test::TempDir;

const auto * const g_ros = ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

constexpr int kKills = 12;
/// How long the parent waits for the child's first completed save of a round before giving up.
constexpr int kFirstSaveTimeoutMs = 120000;

rclcpp::Logger logger()
{
  return rclcpp::get_logger("crash_test");
}

/// Saves version `first`, `first + 1`, ... in a child until killed, writing each version number
/// to the pipe once its save returned.
pid_t startSavingChild(int64_t first, const std::function<void(int64_t)> & save, int & read_fd)
{
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    for (int64_t version = first; version < first + 1000000; ++version) {
      save(version);
      if (::write(fds[1], &version, sizeof(version)) != static_cast<ssize_t>(sizeof(version))) {
        ::_exit(3);
      }
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  read_fd = fds[0];
  return pid;
}

/// Kills the child at a random moment after its first completed save and returns the last
/// version it reported (`first - 1` when none).
int64_t killAtRandomMoment(pid_t pid, int read_fd, int64_t first, std::mt19937 & random)
{
  int64_t last = first - 1;
  pollfd ready{read_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, kFirstSaveTimeoutMs), 1) << "the child never completed a save";
  std::this_thread::sleep_for(std::chrono::microseconds(
      std::uniform_int_distribution<int>(0, 20000)(random)));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended on its own, status " << status;
  int64_t version = 0;
  while (::read(read_fd, &version, sizeof(version)) == static_cast<ssize_t>(sizeof(version))) {
    last = std::max(last, version);
  }
  ::close(read_fd);
  return last;
}

/// Runs kKills rounds of save-and-kill; after each, `loaded_version` reads the store back and
/// must give the last reported version or the next one.
void killWhileSaving(int64_t initial_version, const std::function<void(int64_t)> & save,
  const std::function<int64_t()> & loaded_version)
{
  std::mt19937 random(20261217);
  int64_t on_disk = initial_version;
  for (int round = 0; round < kKills && !::testing::Test::HasFailure(); ++round) {
    int read_fd = -1;
    const pid_t pid = startSavingChild(on_disk + 1, save, read_fd);
    ASSERT_GT(pid, 0);
    const int64_t reported = killAtRandomMoment(pid, read_fd, on_disk + 1, random);
    const int64_t loaded = loaded_version();
    EXPECT_TRUE(loaded == reported || loaded == reported + 1)
      << "round " << round << ": loaded version " << loaded << ", last reported " << reported;
    on_disk = loaded;
  }
}

/// Runs `save` in a child whose files may not grow beyond `limit_bytes`; returns its exit status:
/// 0 when the save reported failure, 1 when it claimed success.
int saveWithFileSizeLimit(rlim_t limit_bytes, const std::function<bool()> & save)
{
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    const rlimit limit{limit_bytes, limit_bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(save() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// --- stain history ------------------------------------------------------------------------------

const char * const kUuid = "crash_toilet";
const char * const kBodyPart = "bodyinside";

StainHistoryManager::Config historyConfig(const fs::path & dir)
{
  StainHistoryManager::Config config;
  config.filter_enabled = true;
  config.match_mode = 0;
  config.history_dir = dir;
  return config;
}

/// One update: a stain of class 3 at x = version metres, far from every other one.
bool addStain(StainHistoryManager & store, int64_t version)
{
  tarvic_ns::DirtCloudMeta meta;
  meta.class_id = 3;
  meta.cls_str = "3";
  meta.bbox_2d = {1.0F, 1.0F, 9.0F, 9.0F};
  meta.has_center_3d = true;
  meta.center_3d = {static_cast<float>(version), 0.0F, 0.0F};
  meta.has_bbox_3d = true;
  meta.bbox_3d_min = {static_cast<float>(version) - 0.01F, -0.01F, -0.01F};
  meta.bbox_3d_max = {static_cast<float>(version) + 0.01F, 0.01F, 0.01F};
  std::vector<tarvic_ns::DirtCloudMeta> metas{meta};
  return store.updateHistoryAfterCleaning(kUuid, kBodyPart, metas);
}

/// The number of stains in the history; every stain 1..n must be there, in order.
int64_t storedStains(const StainHistoryManager & store)
{
  StainHistoryManager::HistoryFile history;
  EXPECT_TRUE(store.loadHistory(kUuid, history));
  const auto & records = history.body_parts[kBodyPart][3];
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].center_3d[0], static_cast<float>(i + 1)) << "stain " << i << " is not update " << i + 1;
  }
  return static_cast<int64_t>(records.size());
}

TEST(CrashConsistency, StainHistoryKeepsEveryReturnedUpdate)
{
  tarvic_test::LogCapture quiet;
  TempDir dir;
  StainHistoryManager store(dir.path(), historyConfig(dir.path() / "history"), logger());
  killWhileSaving(0, [&store](int64_t version) {addStain(store, version);},
    [&store]() {return storedStains(store);});
}

TEST(CrashConsistency, StainHistoryOnFullDiskKeepsThePreviousFile)
{
  tarvic_test::LogCapture quiet;
  TempDir dir;
  StainHistoryManager store(dir.path(), historyConfig(dir.path() / "history"), logger());
  for (int64_t version = 1; version <= 3; ++version) {
    ASSERT_TRUE(addStain(store, version));
  }
  const std::string before = tarvic_test::readTextFile(store.historyPath(kUuid).string());
  EXPECT_EQ(saveWithFileSizeLimit(256, [&store]() {return addStain(store, 4);}), 0);
  EXPECT_EQ(tarvic_test::readTextFile(store.historyPath(kUuid).string()), before);
  EXPECT_EQ(storedStains(store), 3);
}

TEST(CrashConsistency, StainHistoryServiceOnFullDiskRepliesFailureAndKeepsTheFile)
{
  tarvic_test::LogCapture quiet;
  tarvic_test::HistoryNode h(tarvic_test::HistorySettings{});
  const std::string uuid = h.toilet.uuid();
  const auto update = [&h, &uuid](double x) {
      const nlohmann::json list = {{kBodyPart, {{"3", {tarvic_test::historyDirt(3, {x, 0.0, 0.0})}}}}};
      return tarvic_test::callHistoryUpdate(*h.node, tarvic_test::historyRequest(uuid, list).dump());
    };
  ASSERT_TRUE(nlohmann::json::parse(update(0.0)).at("success").get<bool>());
  const std::string before = tarvic_test::readTextFile(h.historyFile(uuid).string());

  // The reply comes back through a pipe, which the file size limit does not cover.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{256, 256};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string reply = update(1.0);
    const bool written = ::write(fds[1], reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(fds[1]);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0; ) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const nlohmann::json parsed = nlohmann::json::parse(reply);
  EXPECT_EQ(parsed.at("success"), false) << reply;
  EXPECT_EQ(parsed.at("error_code"), "HISTORY_UPDATE_FAILED") << reply;
  EXPECT_EQ(tarvic_test::readTextFile(h.historyFile(uuid).string()), before);
}

// --- roster.json (written by the build through saveJson) -----------------------------------------

nlohmann::json rosterOf(int64_t version)
{
  // A roster of realistic size, so that a save takes several writes.
  nlohmann::json roster{{"uuid", "crash_toilet"}, {"version", version}};
  for (int part = 0; part < 40; ++part) {
    roster["open"]["part" + std::to_string(part)] = {{"pcd", "pcd/open/task.pcd"}, {"tool_id", "brush"},
      {"trajs", {{"1", {{"abs_path", "/map/meshes/open/part/1"}, {"rel_path", "open/part/1"}}}}}};
  }
  return roster;
}

int64_t rosterVersion(const std::string & path)
{
  const nlohmann::json roster = orvane_base_utils::readJson(path, logger());
  EXPECT_TRUE(roster.is_object()) << "roster.json does not load";
  if (!roster.is_object()) {
    return -1;
  }
  EXPECT_EQ(roster, rosterOf(roster.value("version", int64_t{-1})));
  return roster.value("version", int64_t{-1});
}

TEST(CrashConsistency, RosterIsAlwaysWhole)
{
  tarvic_test::LogCapture quiet;
  TempDir dir;
  const std::string path = dir.file("roster.json");
  ASSERT_TRUE(orvane_base_utils::saveJson(rosterOf(0), path, 2, logger()));
  killWhileSaving(0, [&path](int64_t version) {orvane_base_utils::saveJson(rosterOf(version), path, 2, logger());},
    [&path]() {return rosterVersion(path);});
}

TEST(CrashConsistency, RosterOnFullDiskKeepsThePreviousFile)
{
  tarvic_test::LogCapture quiet;
  TempDir dir;
  const std::string path = dir.file("roster.json");
  ASSERT_TRUE(orvane_base_utils::saveJson(rosterOf(1), path, 2, logger()));
  const std::string before = tarvic_test::readTextFile(path);
  EXPECT_EQ(saveWithFileSizeLimit(256,
    [&path]() {return orvane_base_utils::saveJson(rosterOf(2), path, 2, logger());}), 0);
  EXPECT_EQ(tarvic_test::readTextFile(path), before);
}

// --- roster.json (merged by the lookups of two processes) ----------------------------------------

/// Toilet states per lookup process; each lookup rebuilds the rim top of a state of its own.
constexpr int kStatesPerProcess = 300;

std::string lookupState(int process, int64_t version)
{
  return "s" + std::to_string(process) + "_" + std::to_string(version);
}

/// The sample toilet with kStatesPerProcess states per process, each a copy of "open"'s rim top
/// (its point clouds and trajectories linked to those of "open").
std::string writeManyStates(const tarvic_test::SampleToilet & toilet)
{
  std::string yaml =
    "PnT_register:\n"
    "  base: &rim\n"
    "    bodyupper:\n"
    "      tool_id: 1\n"
    "      pcd: [task_bodyupper.pcd, task_bodyupperinner.pcd]\n"
    "      block_names: [{pattern: outer}, {pattern: middle}, {pattern: inner}]\n";
  for (int process = 0; process < 2; ++process) {
    for (int64_t version = 1; version <= kStatesPerProcess; ++version) {
      const std::string state = lookupState(process, version);
      yaml += "  " + state + ": *rim\n";
      fs::create_directory_symlink(toilet.toiletDir() / "pcd" / "open", toilet.toiletDir() / "pcd" / state);
      fs::create_directory_symlink(toilet.toiletDir() / "traj" / "open", toilet.toiletDir() / "traj" / state);
    }
  }
  return toilet.writeSpotConfig("many_states.yaml", yaml);
}

/// One lookup that must rebuild and file its entry: the rim top in the state of `version`.
void lookUpNewState(tarvic_ns::TarvicNode & node, const std::string & uuid, int process, int64_t version)
{
  if (version > kStatesPerProcess) {
    ::pause();  // out of states: wait for the kill
  }
  tarvic_ns::TarvicNode::DirtRequestParams params;
  params.uuid = uuid;
  params.toilet_state = lookupState(process, version);
  params.body_part = "bodyupper";
  if (node.resolveMeshForDirtQuery(params).mesh == nullptr) {
    ::_exit(5);
  }
}

/// Every state of every process up to its last reported version has its rim-top entry.
void expectRosterHolds(const fs::path & roster_path, const std::array<int64_t, 2> & reported, int round)
{
  const nlohmann::json roster = orvane_base_utils::readJson(roster_path.string(), logger());
  ASSERT_TRUE(roster.is_object()) << "round " << round << ": roster.json does not load";
  for (int process = 0; process < 2; ++process) {
    for (int64_t version = 1; version <= reported[process]; ++version) {
      const std::string state = lookupState(process, version);
      EXPECT_TRUE(roster.contains(state) && roster.at(state).contains("bodyupper"))
        << "round " << round << ": the finished lookup " << state << " is missing";
    }
  }
}

TEST(CrashConsistency, RosterKeepsEveryEntryOfTwoLookupProcessesKilledWhileRebuilding)
{
  tarvic_test::LogCapture quiet;
  tarvic_test::SampleToilet toilet;
  const std::string spot_config = writeManyStates(toilet);
  const std::array<std::shared_ptr<tarvic_ns::TarvicNode>, 2> nodes = {toilet.makeNode(spot_config),
    toilet.makeNode(spot_config)};
  std::mt19937 random(20261218);
  std::array<int64_t, 2> reported = {0, 0};
  for (int round = 0; round < kKills && !::testing::Test::HasFailure(); ++round) {
    std::array<pid_t, 2> pids{};
    std::array<int, 2> fds{};
    for (int process = 0; process < 2; ++process) {
      tarvic_ns::TarvicNode & node = *nodes[process];
      pids[process] = startSavingChild(reported[process] + 1, [&node, &toilet, process](int64_t version) {
          lookUpNewState(node, toilet.uuid(), process, version);
        }, fds[process]);
      ASSERT_GT(pids[process], 0);
    }
    // Both are killed at one random moment after each finished a lookup of this round.
    pollfd ready{fds[1], POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, kFirstSaveTimeoutMs), 1) << "the second process never finished a lookup";
    reported[0] = killAtRandomMoment(pids[0], fds[0], reported[0] + 1, random);
    reported[1] = killAtRandomMoment(pids[1], fds[1], reported[1] + 1, random);
    expectRosterHolds(toilet.meshesDir() / "roster.json", reported, round);
  }
}

// --- mesh directory -------------------------------------------------------------------------------

/// The bowl mesh with `version` written into every file of its directory: a vertex, a face
/// record, a trajectory point and the metadata.
Tarvic meshOf(int64_t version)
{
  Tarvic mesh = tarvic_test::makeBowlMesh(6);
  const double v = static_cast<double>(version);
  mesh.vertices[0].x() = v;
  mesh.face_attributes[0].facet_id = static_cast<int>(version);
  mesh.trajectories = {{Eigen::Vector3d(v, 0.0, 0.05), Eigen::Vector3d(0.0, 0.0, 0.05)}};
  mesh.voxel_size = v;
  return mesh;
}

int64_t meshVersion(const std::string & dir)
{
  try {
    const Tarvic mesh = Tarvic::load(dir, logger());
    const auto version = static_cast<int64_t>(mesh.voxel_size);
    EXPECT_EQ(mesh.vertices.at(0).x(), static_cast<double>(version)) << "mesh.json of another save";
    EXPECT_EQ(mesh.face_attributes.at(0).facet_id, version) << "face_attributes.json of another save";
    EXPECT_EQ(mesh.trajectories.at(0).at(0).x(), static_cast<double>(version)) << "traj_data.json of another save";
    return version;
  } catch (const std::exception & e) {
    ADD_FAILURE() << "the mesh directory does not load: " << e.what();
    return -1;
  }
}

/// Entries of `dir` other than `keep`: what a save left behind beside its directory.
std::vector<std::string> leftovers(const fs::path & dir, const std::string & keep)
{
  std::vector<std::string> names;
  for (const auto & entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != keep) {
      names.push_back(entry.path().filename().string());
    }
  }
  return names;
}

TEST(CrashConsistency, MeshDirectoryIsAlwaysWhole)
{
  tarvic_test::LogCapture quiet;
  TempDir dir;
  const std::string mesh_dir = (dir.path() / "meshes" / "1").string();
  meshOf(0).save(mesh_dir);
  killWhileSaving(0, [&mesh_dir](int64_t version) {meshOf(version).save(mesh_dir);},
    [&mesh_dir]() {return meshVersion(mesh_dir);});
  // The next save clears what the killed saves left beside the directory.
  meshOf(1000000).save(mesh_dir);
  EXPECT_EQ(meshVersion(mesh_dir), 1000000);
  EXPECT_EQ(leftovers(dir.path() / "meshes", "1"), std::vector<std::string>{});
}

TEST(CrashConsistency, MeshSaveRemovesOnlyTheLeftoversOfEndedWriters)
{
  tarvic_test::LogCapture quiet;
  TempDir dir;
  const fs::path meshes = dir.path() / "meshes";
  meshOf(1).save((meshes / "1").string());
  tarvic_test::LiveProcess live;
  const std::string ended = std::to_string(tarvic_test::endedProcess());
  const std::string self = std::to_string(::getpid());
  struct Entry
  {
    std::string name;
    bool directory;
    bool removed;
  };
  const std::vector<Entry> entries = {
    {".1.saving-" + ended + "-a1B2c3", true, true},             // a writer killed midway
    {".1.saving-" + ended + "-d4E5f6.previous", true, true},    // ... after moving the old one aside
    {".1.saving-" + std::to_string(live.pid) + "-g7H8i9", true, false},  // a writer still at work
    {".1.saving-" + self + "-j0K1l2", true, false},             // a save of another thread
    {".1.saving-" + ended + "-locked", true, false},            // locked: a writer seen under another pid
    {".1.saving-m3N4o5", true, false},                          // no writer named
    {".1.saving-" + ended + "-file", false, false},             // not a directory
    {".10.saving-" + ended + "-p6Q7r8", true, false},           // another mesh's
    {"1.saving-" + ended + "-s9T0u1", true, false}};            // not hidden
  for (const Entry & entry : entries) {
    if (entry.directory) {
      fs::create_directories(meshes / entry.name / "sub");
      tarvic_test::writeTextFile((meshes / entry.name / "sub" / "mesh.json").string(), "partial");
    } else {
      tarvic_test::writeTextFile((meshes / entry.name).string(), "partial");
    }
  }
  const int lock_fd = ::open((meshes / (".1.saving-" + ended + "-locked")).c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);

  meshOf(2).save((meshes / "1").string());
  ::close(lock_fd);
  EXPECT_EQ(meshVersion((meshes / "1").string()), 2);
  for (const Entry & entry : entries) {
    EXPECT_EQ(fs::exists(meshes / entry.name), !entry.removed) << entry.name;
  }
}

TEST(CrashConsistency, MeshDirectoryOnFullDiskKeepsThePreviousDirectory)
{
  tarvic_test::LogCapture quiet;
  TempDir dir;
  const std::string mesh_dir = (dir.path() / "meshes" / "1").string();
  meshOf(1).save(mesh_dir);
  EXPECT_EQ(saveWithFileSizeLimit(256, [&mesh_dir]() {
      try {
        meshOf(2).save(mesh_dir);
        return true;
      } catch (const std::exception &) {
        return false;
      }
    }), 0);
  EXPECT_EQ(meshVersion(mesh_dir), 1);
  EXPECT_TRUE(leftovers(dir.path() / "meshes", "1").empty());
}

TEST(CrashConsistency, MeshSaveReplacesTheDirectoryAndLeavesNothingBeside)
{
  tarvic_test::LogCapture quiet;
  TempDir dir;
  const fs::path mesh_dir = dir.path() / "meshes" / "1";
  meshOf(1).save(mesh_dir.string());
  tarvic_test::writeTextFile((mesh_dir / "viz_smesh.glb").string(), "scene of the previous mesh");
  fs::permissions(mesh_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  meshOf(2).save(mesh_dir.string() + "/");
  EXPECT_EQ(meshVersion(mesh_dir.string()), 2);
  EXPECT_FALSE(fs::exists(mesh_dir / "viz_smesh.glb"));
  EXPECT_EQ(fs::status(mesh_dir).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_TRUE(leftovers(dir.path() / "meshes", "1").empty());
}

}  // namespace
