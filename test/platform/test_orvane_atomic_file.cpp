// Whole-file writes through a temporary file and a rename, whatever sits at the target's name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <orvane_base_utils/atomic_file.hpp>

#include "support/occupied_names.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using orvane_base_utils::FileSync;
using orvane_base_utils::FileWriteResult;
using orvane_base_utils::writeFileAtomically;
using orvane_base_utils::writeImageAtomically;
using tarvic_test::Occupant;
using tarvic_test::TempDir;

const std::string kContent = "new content\n";

/// A directory with a victim file beside the output directory, so that a link at the target can
/// point outside of it.
struct Scene
{
  TempDir root;
  fs::path out = root.path() / "out";
  fs::path victim = root.path() / "victim.txt";

  Scene()
  {
    fs::create_directories(out);
    tarvic_test::writeVictim(victim);
  }
};

struct WriteCase
{
  const char * name;
  /// Prepares the scene and returns the path to write.
  std::function<fs::path(Scene &)> target;
  /// Empty when the write succeeds, else a text its error holds.
  std::string error;
};

std::ostream & operator<<(std::ostream & out, const WriteCase & c) { return out << c.name; }

std::function<fs::path(Scene &)> occupied(Occupant occupant)
{
  return [occupant](Scene & s) {
           const fs::path path = s.out / "file.json";
           tarvic_test::occupy(path, occupant, s.victim);
           return path;
         };
}

class WriteFileAtomically : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteFileAtomically, ReplacesTheEntryOrFailsLeavingNothingBehind)
{
  const WriteCase & c = GetParam();
  Scene s;
  const fs::path target = c.target(s);
  const bool directory_exists = fs::is_directory(target.parent_path());
  const std::vector<std::string> names_before = directory_exists ? tarvic_test::entryNames(target.parent_path()) :
    std::vector<std::string>();
  FileWriteResult result;
  ASSERT_TRUE(tarvic_test::returnsByItself(
    [&] { result = writeFileAtomically(target.string(), kContent, FileSync::kDurable); }, s.root.path()))
    << "the write waited on the FIFO";

  EXPECT_TRUE(tarvic_test::victimUntouched(s.victim));
  if (c.error.empty()) {
    EXPECT_TRUE(result) << result.error;
    ASSERT_TRUE(tarvic_test::isPlainFile(target));
    EXPECT_EQ(tarvic_test::readTextFile(target.string()), kContent);
    std::vector<std::string> names_after = names_before;
    names_after.push_back(target.filename().string());
    std::sort(names_after.begin(), names_after.end());
    names_after.erase(std::unique(names_after.begin(), names_after.end()), names_after.end());
    EXPECT_EQ(tarvic_test::entryNames(target.parent_path()), names_after);
  } else {
    EXPECT_FALSE(result);
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    EXPECT_NE(result.error.find(target.filename().string()), std::string::npos) << result.error;
    if (directory_exists) {
      EXPECT_EQ(tarvic_test::entryNames(target.parent_path()), names_before);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WriteFileAtomically, ::testing::Values(
  WriteCase{"new_file", [](Scene & s) { return s.out / "file.json"; }, ""},
  WriteCase{"existing_file", [](Scene & s) {
      tarvic_test::writeTextFile((s.out / "file.json").string(), "old content, longer than the new one\n");
      return s.out / "file.json";
    }, ""},
  WriteCase{"fifo", occupied(Occupant::kFifo), ""},
  WriteCase{"link_to_victim", occupied(Occupant::kLinkToVictim), ""},
  WriteCase{"dangling_link", occupied(Occupant::kDanglingLink), ""},
  WriteCase{"name_longer_than_temporary_names_may_be", [](Scene & s) {
      return s.out / (std::string(240, 'n') + ".json");
    }, ""},
  WriteCase{"directory_at_the_name", [](Scene & s) {
      tarvic_test::writeTextFile((s.out / "file.json" / "inside.txt").string(), "x");
      return s.out / "file.json";
    }, "cannot replace"},
  WriteCase{"missing_directory", [](Scene & s) { return s.out / "absent" / "file.json"; },
    "cannot create temporary file"},
  // Not even root may create files here.
  WriteCase{"unwritable_directory", [](Scene &) { return fs::path("/proc/self/file.json"); },
    "cannot create temporary file"},
  WriteCase{"no_file_name", [](Scene & s) { return s.out / ""; }, "names no file"}),
  [](const ::testing::TestParamInfo<WriteCase> & info) { return std::string(info.param.name); });

TEST(WriteFileAtomicallyModes, ExistingFileKeepsItsPermissionBitsAndANewOneGetsReadableOnes)
{
  TempDir dir;
  const fs::path kept = dir.path() / "kept.json";
  tarvic_test::writeTextFile(kept.string(), "old");
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(writeFileAtomically(kept.string(), kContent, FileSync::kCached));
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(tarvic_test::readTextFile(kept.string()), kContent);

  const fs::path fresh = dir.path() / "fresh.json";
  ASSERT_TRUE(writeFileAtomically(fresh.string(), kContent, FileSync::kDurable));
  EXPECT_TRUE((fs::status(fresh).permissions() & fs::perms::owner_read) != fs::perms::none);
  EXPECT_TRUE((fs::status(fresh).permissions() & fs::perms::others_write) == fs::perms::none);
}

// --- what a replaced file hands on ----------------------------------------------------------

/// The umask of the test's process while it lives: the writer must not depend on it.
class Umask
{
public:
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }
  Umask(const Umask &) = delete;
  Umask & operator=(const Umask &) = delete;

private:
  mode_t previous_;
};

struct LstatResult
{
  bool ok = false;
  struct stat st {};
};

LstatResult lstatOf(const fs::path & path)
{
  LstatResult out;
  out.ok = ::lstat(path.c_str(), &out.st) == 0;
  return out;
}

/// `path` is a regular file of exactly `mode`, `uid` and `gid` that holds `content`.
void expectWritten(const fs::path & path, mode_t mode, uid_t uid, gid_t gid, const std::string & content = kContent)
{
  const LstatResult now = lstatOf(path);
  ASSERT_TRUE(now.ok && S_ISREG(now.st.st_mode));
  EXPECT_EQ(now.st.st_mode & 07777, mode) << std::oct << (now.st.st_mode & 07777);
  EXPECT_EQ(now.st.st_uid, uid);
  EXPECT_EQ(now.st.st_gid, gid);
  EXPECT_EQ(tarvic_test::readTextFile(path.string()), content);
}

/// A write of "u1.json" in a fresh directory under umask 022, by root only: the tests give files
/// to other accounts.
template <typename Case>
class RootWrite : public ::testing::TestWithParam<Case>
{
protected:
  void SetUp() override
  {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "only root can give files to another account or take on one";
    }
  }

  const Umask umask_{022};
  TempDir dir_;
  const fs::path path_ = dir_.path() / "u1.json";
};

/// An old file, as another account left it.
struct OldFile
{
  const char * name;
  mode_t mode;
  uid_t uid;
  gid_t gid;
};

std::ostream & operator<<(std::ostream & out, const OldFile & c) { return out << c.name; }

/// Puts an old file of `c`'s owner and mode at `path`.
void plantOldFile(const fs::path & path, const OldFile & c)
{
  tarvic_test::writeTextFile(path.string(), "old content\n");
  ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);  // after the owner, whose change clears set-id bits
}

class ReplacedFile : public RootWrite<OldFile> {};

TEST_P(ReplacedFile, HandsOnItsPermissionBitsExactlyAndItsOwnerAndGroup)
{
  const OldFile & c = GetParam();
  ASSERT_NO_FATAL_FAILURE(plantOldFile(path_, c));
  for (const FileSync sync : {FileSync::kDurable, FileSync::kCached}) {
    const FileWriteResult result = writeFileAtomically(path_.string(), kContent, sync);
    ASSERT_TRUE(result) << result.error;
    ASSERT_NO_FATAL_FAILURE(expectWritten(path_, c.mode, c.uid, c.gid));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ReplacedFile, ::testing::Values(
  OldFile{"group_writable_of_another_account", 0664, 1000, 1000},
  OldFile{"writable_by_all", 0666, 0, 0},
  OldFile{"private_of_another_account", 0600, 1000, 1000},
  OldFile{"readable_by_another_group", 0640, 0, 1000},
  OldFile{"read_only", 0444, 1000, 0},
  OldFile{"set_user_id_of_another_account", 04755, 1000, 1000},
  OldFile{"set_group_id_of_another_group", 02775, 0, 1000},
  OldFile{"no_permission_at_all", 0000, 1000, 1000},
  OldFile{"set_group_id_readable_by_the_group", 02750, 1000, 1000},
  OldFile{"sticky_bit", 01644, 1000, 0}),
  [](const ::testing::TestParamInfo<OldFile> & info) { return std::string(info.param.name); });

/// A process of uid 1000 in `groups` replaces a file of uid 2000, group 2000, mode 0664.
struct AccountCase
{
  const char * name;
  std::vector<gid_t> groups;
  /// The group the new file has.
  gid_t gid;
};

std::ostream & operator<<(std::ostream & out, const AccountCase & c) { return out << c.name; }

class ReplacedFileOfAnotherAccount : public RootWrite<AccountCase> {};

TEST_P(ReplacedFileOfAnotherAccount, KeepsTheGroupWhereTheWriterMayAndIsWrittenAnyway)
{
  const AccountCase & c = GetParam();
  fs::permissions(dir_.path(), fs::perms::all);
  ASSERT_NO_FATAL_FAILURE(plantOldFile(path_, OldFile{"", 0664, 2000, 2000}));

  const pid_t child = ::fork();
  if (child == 0) {
    const bool became = ::setgroups(c.groups.size(), c.groups.data()) == 0 && ::setgid(1000) == 0 &&
      ::setuid(1000) == 0;
    ::_exit(!became ? 2 : writeFileAtomically(path_.string(), kContent, FileSync::kDurable) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "could not take on uid 1000";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write failed";
  ASSERT_NO_FATAL_FAILURE(expectWritten(path_, 0664, 1000, c.gid));
}

INSTANTIATE_TEST_SUITE_P(Table, ReplacedFileOfAnotherAccount, ::testing::Values(
  AccountCase{"writer_in_the_group", {1000, 2000}, 2000},
  AccountCase{"writer_outside_the_group", {1000}, 1000}),
  [](const ::testing::TestParamInfo<AccountCase> & info) { return std::string(info.param.name); });

TEST(WriteFileAtomicallyModes, ALinkAtTheNameLendsNeitherItsTargetsBitsNorItsOwner)
{
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give the link's target to another account";
  }
  const Umask umask(022);
  for (const mode_t target_mode : {mode_t{0600}, mode_t{0777}}) {
    Scene s;
    const fs::path path = s.out / "file.json";
    ASSERT_EQ(::chown(s.victim.c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chmod(s.victim.c_str(), target_mode), 0);
    fs::create_symlink(s.victim, path);

    const FileWriteResult result = writeFileAtomically(path.string(), kContent, FileSync::kCached);
    ASSERT_TRUE(result) << result.error;
    ASSERT_NO_FATAL_FAILURE(expectWritten(path, 0644, ::geteuid(), ::getegid()));
    EXPECT_TRUE(tarvic_test::victimUntouched(s.victim));
    const LstatResult victim = lstatOf(s.victim);
    EXPECT_EQ(victim.st.st_mode & 07777, target_mode);
    EXPECT_EQ(victim.st.st_uid, 1000U);
  }
}

// --- temporary files ---------------------------------------------------------------------------

/// The name the writer gives a temporary file of `target`.
std::string temporaryName(const std::string & target, const std::string & pid, const std::string & n)
{
  return target + ".tarvic-" + pid + "-" + n + ".tmp";
}

/// The name writers of earlier versions gave them, which other programs may give their files too.
std::string oldTemporaryName(const std::string & target, const std::string & pid, const std::string & n)
{
  return target + "." + pid + "." + n + ".tmp";
}

/// The bound below which this system hands out pids: a number at or above it is no process's.
std::string pidBound()
{
  std::string bound = "4194304";
  std::ifstream in("/proc/sys/kernel/pid_max");
  in >> bound;
  return bound;
}

/// The number the next temporary file of this process gets: a write into a missing directory
/// names the temporary file it could not create, and the numbers go up by one per attempt.
uint64_t nextTemporaryNumber(const fs::path & dir)
{
  const FileWriteResult probe = writeFileAtomically((dir / "absent" / "probe").string(), kContent, FileSync::kCached);
  const std::string marker = "probe.tarvic-" + std::to_string(::getpid()) + "-";
  const std::size_t at = probe.error.find(marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no temporary name in: " << probe.error;
    return 0;
  }
  return std::stoull(probe.error.substr(at + marker.size())) + 1;
}

TEST(WriteFileAtomicallyTemporaries, StepsOverFifosAtItsOwnNextTemporaryNames)
{
  const std::string pid = std::to_string(::getpid());
  for (const FileSync sync : {FileSync::kCached, FileSync::kDurable}) {
    TempDir dir;
    const fs::path target = dir.path() / "file.json";
    const uint64_t next = nextTemporaryNumber(dir.path());
    // Each FIFO has a reader, so a write that opened one would not wait but leave its bytes there.
    std::vector<fs::path> fifos;
    std::vector<int> readers;
    for (uint64_t n = next; n < next + 3; ++n) {
      fifos.push_back(dir.path() / temporaryName("file.json", pid, std::to_string(n)));
      ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0644), 0);
      readers.push_back(::open(fifos.back().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_GE(readers.back(), 0);
    }

    const FileWriteResult result = writeFileAtomically(target.string(), kContent, sync);
    EXPECT_TRUE(result) << result.error;
    EXPECT_TRUE(tarvic_test::isPlainFile(target));
    if (tarvic_test::isPlainFile(target)) {
      EXPECT_EQ(tarvic_test::readTextFile(target.string()), kContent);
    }
    for (std::size_t i = 0; i < fifos.size(); ++i) {
      EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifos[i]))) << fifos[i];
      char byte = 0;
      EXPECT_LE(::read(readers[i], &byte, 1), 0) << "the write went into " << fifos[i];
      ::close(readers[i]);
    }
    // The write met each planted name in turn and took the one after them.
    EXPECT_EQ(nextTemporaryNumber(dir.path()), next + 5);
  }
}

/// An entry beside the target before the write, and whether the write removes it.
struct Sibling
{
  std::string name;
  enum Kind { kFile, kLockedFile, kDirectory, kLink, kFifo } kind;
  bool removed;
};

/// Puts each sibling into `s.out`; `lock_fd` holds the lock of the locked one (the last of them).
void plantSiblings(const Scene & s, const std::vector<Sibling> & siblings, int & lock_fd)
{
  for (const Sibling & sibling : siblings) {
    const fs::path path = s.out / sibling.name;
    switch (sibling.kind) {
      case Sibling::kFile:
      case Sibling::kLockedFile:
        tarvic_test::writeTextFile(path.string(), "partial");
        break;
      case Sibling::kDirectory:
        tarvic_test::writeTextFile((path / "inside.txt").string(), "x");
        break;
      case Sibling::kLink:
        fs::create_symlink(s.victim, path);
        break;
      case Sibling::kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
    }
    if (sibling.kind == Sibling::kLockedFile) {
      lock_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(lock_fd, 0);
      ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
    }
  }
}

TEST(WriteFileAtomicallyTemporaries, RemovesOnlyTheTemporaryFilesOfEndedWritersOfTheSameName)
{
  Scene s;
  const fs::path target = s.out / "u1.json";
  tarvic_test::writeTextFile(target.string(), "old content\n");
  const tarvic_test::LiveProcess live;
  const std::string ended = std::to_string(tarvic_test::endedProcess());
  ASSERT_NE(::kill(std::stoi(ended), 0), 0) << "pid " << ended << " was taken again";
  const std::string self = std::to_string(::getpid());
  const std::vector<Sibling> siblings = {
    {temporaryName("u1.json", ended, "0"), Sibling::kFile, true},      // a writer killed midway
    {temporaryName("u1.json", ended, "4711"), Sibling::kFile, true},   // ... after many writes
    {temporaryName("u1.json", std::to_string(live.pid), "0"), Sibling::kFile, false},  // still at work
    {temporaryName("u1.json", self, "999999"), Sibling::kFile, false},  // another write of this process
    {temporaryName("u1.json", "1", "0"), Sibling::kFile, false},        // pid 1 always runs
    {temporaryName("u1.json", ended, "2"), Sibling::kDirectory, false},
    {temporaryName("u1.json", ended, "3"), Sibling::kLink, false},
    {temporaryName("u1.json", ended, "5"), Sibling::kFifo, false},
    {"u1.json.tarvic-abc.tmp", Sibling::kFile, false},
    {"u1.json.tarvic-" + ended + ".tmp", Sibling::kFile, false},          // no number
    {temporaryName("u1.json", ended, "6") + ".old", Sibling::kFile, false},
    {temporaryName("u1.json", "0" + ended, "7"), Sibling::kFile, false},  // not a number the writer writes
    {temporaryName("u1.json", ended, "x"), Sibling::kFile, false},
    {temporaryName("u1.json", "-" + ended, "8"), Sibling::kFile, false},
    {temporaryName("u1.json", "0", "9"), Sibling::kFile, false},
    {temporaryName("u1.json", pidBound(), "10"), Sibling::kFile, false},  // no pid this system hands out
    {temporaryName("u1.json", "4194304", "11"), Sibling::kFile, false},   // nor any Linux system
    {temporaryName("u1.json", "20250301", "1"), Sibling::kFile, false},
    {"u1.json.tarvic." + ended + ".12.tmp", Sibling::kFile, false},       // not the writer's mark
    {"u1.json.Tarvic-" + ended + "-13.tmp", Sibling::kFile, false},
    {"u1.json.tarvic-" + ended + "-15.new", Sibling::kFile, false},       // a writer about to lock its file
    // Named as other programs name their files, and as earlier versions of this writer did.
    {oldTemporaryName("u1.json", ended, "0"), Sibling::kFile, false},
    {oldTemporaryName("u1.json", "20250301", "1"), Sibling::kFile, false},
    {temporaryName("u2.json", ended, "0"), Sibling::kFile, false},      // another file's
    {temporaryName("xu1.json", ended, "0"), Sibling::kFile, false},
    {temporaryName("u1.json", ended, "1"), Sibling::kLockedFile, false}};  // its pid seen from another namespace
  int lock_fd = -1;
  ASSERT_NO_FATAL_FAILURE(plantSiblings(s, siblings, lock_fd));

  const FileWriteResult result = writeFileAtomically(target.string(), kContent, FileSync::kDurable);
  ::close(lock_fd);
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(tarvic_test::readTextFile(target.string()), kContent);
  for (const Sibling & sibling : siblings) {
    EXPECT_EQ(fs::exists(fs::symlink_status(s.out / sibling.name)), !sibling.removed) << sibling.name;
  }
  EXPECT_TRUE(tarvic_test::victimUntouched(s.victim));
}

TEST(RemoveStaleTemporaryFiles, RemovesTheTemporaryFilesOfEndedWritersOfEveryName)
{
  Scene s;
  const tarvic_test::LiveProcess live;
  const std::string ended = std::to_string(tarvic_test::endedProcess());
  ASSERT_NE(::kill(std::stoi(ended), 0), 0) << "pid " << ended << " was taken again";
  const std::string self = std::to_string(::getpid());
  const std::string stamp = "20260105_093012_417";
  const std::vector<Sibling> siblings = {
    // Records, scenes and pages of one call each, whose names never come round again.
    {temporaryName("autosave_case_" + stamp + ".json", ended, "0"), Sibling::kFile, true},
    {temporaryName("history_update_bodyinside_" + stamp + ".glb", ended, "17"), Sibling::kFile, true},
    {temporaryName("history_update_bodyinside_" + stamp + ".html", ended, "18"), Sibling::kFile, true},
    {temporaryName("history_update_" + stamp + ".json", ended, "4711"), Sibling::kFile, true},
    {temporaryName("u1", ended, "2"), Sibling::kFile, true},
    {temporaryName(std::string(200, 'n'), ended, "3"), Sibling::kFile, true},  // a long name, shortened
    {temporaryName("autosave_x_" + stamp + ".json", std::to_string(live.pid), "0"), Sibling::kFile, false},
    {temporaryName("autosave_y_" + stamp + ".json", self, "0"), Sibling::kFile, false},
    {temporaryName("autosave_z_" + stamp + ".json", "1", "0"), Sibling::kFile, false},
    {temporaryName("history_update_" + stamp + ".json", ended, "1"), Sibling::kDirectory, false},
    {temporaryName("history_update_" + stamp + ".glb", ended, "5"), Sibling::kLink, false},
    {temporaryName("history_update_" + stamp + ".html", ended, "6"), Sibling::kFifo, false},
    {temporaryName("", ended, "7"), Sibling::kFile, false},                  // no stem
    {temporaryName(std::string(201, 'n'), ended, "8"), Sibling::kFile, false},  // longer than any stem
    {"u1.tarvic-" + ended + ".tmp", Sibling::kFile, false},
    {"tarvic-" + ended + "-9.tmp", Sibling::kFile, false},
    {temporaryName("u1", ended, "10") + ".old", Sibling::kFile, false},
    {temporaryName("u1", "0" + ended, "11"), Sibling::kFile, false},
    {temporaryName("u1", ended, "012"), Sibling::kFile, false},
    {temporaryName("u1", ended, "-13"), Sibling::kFile, false},
    {temporaryName("u1", ended, "14") + "x", Sibling::kFile, false},
    {"autosave_case_" + stamp + ".json", Sibling::kFile, false},
    // What other programs leave in the folders the node writes to, under names they chose.
    {"operator_notes.20250301.1.tmp", Sibling::kFile, false},
    {"other.json.4000001.7.tmp", Sibling::kFile, false},
    {oldTemporaryName("autosave_case_" + stamp + ".json", ended, "20"), Sibling::kFile, false},
    {temporaryName("operator_notes", "20250301", "1"), Sibling::kFile, false},
    {temporaryName("other.json", pidBound(), "7"), Sibling::kFile, false},
    {temporaryName("autosave_case_" + stamp + ".json", ended, "19"), Sibling::kLockedFile, false}};
  int lock_fd = -1;
  ASSERT_NO_FATAL_FAILURE(plantSiblings(s, siblings, lock_fd));
  // One directory down is not searched.
  const fs::path nested = s.out / "viz_case" / temporaryName("scene.glb", ended, "0");
  tarvic_test::writeTextFile(nested.string(), "partial");

  std::size_t removed = 0;
  ASSERT_TRUE(tarvic_test::returnsByItself(
    [&] { removed = orvane_base_utils::removeStaleTemporaryFiles(s.out.string()); }, s.root.path()))
    << "the sweep waited on the FIFO";
  ::close(lock_fd);
  EXPECT_EQ(removed, static_cast<std::size_t>(std::count_if(siblings.begin(), siblings.end(),
    [](const Sibling & sibling) { return sibling.removed; })));
  for (const Sibling & sibling : siblings) {
    EXPECT_EQ(fs::exists(fs::symlink_status(s.out / sibling.name)), !sibling.removed) << sibling.name;
  }
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_TRUE(tarvic_test::victimUntouched(s.victim));

  // The locked file once its writer let go, and nothing more.
  EXPECT_EQ(orvane_base_utils::removeStaleTemporaryFiles(s.out.string()), 1U);
  EXPECT_EQ(orvane_base_utils::removeStaleTemporaryFiles(s.out.string()), 0U);
}

TEST(RemoveStaleTemporaryFiles, SkipsWhatIsNoDirectory)
{
  Scene s;
  tarvic_test::writeTextFile((s.out / temporaryName("u1", std::to_string(tarvic_test::endedProcess()), "0")).string(),
    "partial");
  for (const fs::path & directory : {s.out / "absent", fs::path(), s.victim}) {
    EXPECT_EQ(orvane_base_utils::removeStaleTemporaryFiles(directory.string()), 0U) << directory;
  }
  EXPECT_EQ(tarvic_test::entryNames(s.out).size(), 1U);
  EXPECT_TRUE(tarvic_test::victimUntouched(s.victim));
}

TEST(WriteFileAtomicallyTemporaries, FindsTheTemporaryFileOfALongNameByItsShortenedName)
{
  TempDir dir;
  const std::string name = std::string(240, 'n') + ".json";
  const std::string stale = temporaryName(name.substr(0, 200), std::to_string(tarvic_test::endedProcess()), "0");
  tarvic_test::writeTextFile(dir.file(stale), "partial");

  const FileWriteResult result = writeFileAtomically(dir.file(name), kContent, FileSync::kCached);
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(tarvic_test::entryNames(dir.path()), std::vector<std::string>{name});
}

// --- writers and sweeps this process cannot see into --------------------------------------------

/// Given to a child that cannot take on what its test needs (an account, a namespace, a pid).
constexpr int kCannotSetUp = 99;

/// The exit code of `body` run in a child process; -1 when it did not exit.
int exitCodeInChild(const std::function<int()> & body)
{
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(body());
  }
  int status = -1;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

/// Takes on the account "nobody" (uid and gid 65534, no other group) for good.
bool becomeNobody()
{
  constexpr uid_t kNobody = 65534;
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

/// Hides /proc from this process and its children (a mount namespace of their own with an
/// empty file system there), as on a system without it: the writer then cannot name a file it
/// created without a name.
bool hideProc()
{
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0 && !fs::exists("/proc/self");
}

/// A way to meet the temporary files of killed writers: the start-up sweep of a directory or the
/// next write of "u1.json" there.
struct SweepCase
{
  const char * name;
  /// Sweeps `dir`; returns how many files the sweep removed, or for the write 1 when it succeeded
  /// (it does not tell what it removed).
  std::function<int(const fs::path & dir)> sweep;
};

std::ostream & operator<<(std::ostream & out, const SweepCase & c) { return out << c.name; }

const auto kSweeps = ::testing::Values(
  SweepCase{"start_up_sweep", [](const fs::path & dir) {
      return static_cast<int>(orvane_base_utils::removeStaleTemporaryFiles(dir.string()));
    }},
  SweepCase{"next_write", [](const fs::path & dir) {
      return writeFileAtomically((dir / "u1.json").string(), kContent, FileSync::kCached) ? 1 : 0;
    }});

std::string sweepName(const ::testing::TestParamInfo<SweepCase> & info) { return info.param.name; }

class SweepOfAnotherAccount : public ::testing::TestWithParam<SweepCase> {};

TEST_P(SweepOfAnotherAccount, KeepsTheFilesOfProcessesItMayNotSignal)
{
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can take on another account";
  }
  Scene s;
  fs::permissions(s.root.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(s.out, fs::perms::all);
  const std::string ended = std::to_string(tarvic_test::endedProcess());
  // pid 1 runs as root: "nobody" may not signal it, which says that it runs.
  const fs::path of_init = s.out / temporaryName("u1.json", "1", "0");
  const fs::path of_ended = s.out / temporaryName("u1.json", ended, "0");
  tarvic_test::writeTextFile(of_init.string(), "partial");
  tarvic_test::writeTextFile(of_ended.string(), "partial");

  const int removed = exitCodeInChild([&] {
      if (!becomeNobody() || ::kill(1, 0) == 0 || errno != EPERM) {
        return kCannotSetUp;
      }
      return GetParam().sweep(s.out);
    });
  ASSERT_NE(removed, kCannotSetUp) << "could not become an account that may not signal pid 1";
  EXPECT_EQ(removed, 1);
  EXPECT_TRUE(fs::exists(of_init));
  EXPECT_FALSE(fs::exists(of_ended)) << "the account could not sweep at all";
}

INSTANTIATE_TEST_SUITE_P(Table, SweepOfAnotherAccount, kSweeps, sweepName);

/// A sweep whose open of a stale temporary file waits until the test has put another file at that
/// name (fanotify permission events, root only).
class SweepRacedByARename : public ::testing::TestWithParam<SweepCase> {};

TEST_P(SweepRacedByARename, RemovesTheFileItCheckedNotTheOneNowAtItsName)
{
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can hold another process's open of a file";
  }
  TempDir dir;
  const fs::path stale = dir.path() / temporaryName("u1.json", std::to_string(tarvic_test::endedProcess()), "0");
  const fs::path precious = dir.path() / "precious.json";
  tarvic_test::writeTextFile(stale.string(), "partial");
  tarvic_test::writeTextFile(precious.string(), "keep me\n");
  const int group = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (group < 0 || ::fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, stale.c_str()) != 0) {
    if (group >= 0) {
      ::close(group);
    }
    GTEST_SKIP() << "no fanotify permission events here";
  }
  // The sweep runs in a child, which closes `done` when it ends.
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(done[0]);
    ::_exit(GetParam().sweep(dir.path()));
  }
  ::close(done[1]);
  bool swapped = false;
  for (;;) {
    pollfd fds[2] = {{group, POLLIN, 0}, {done[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || (fds[0].revents & POLLIN) == 0) {
      break;  // the sweep ended
    }
    fanotify_event_metadata event {};
    if (::read(group, &event, sizeof(event)) != static_cast<ssize_t>(sizeof(event))) {
      break;
    }
    if (!swapped) {
      // The sweep is opening the stale file: another file takes its name first.
      swapped = ::rename(precious.c_str(), stale.c_str()) == 0;
    }
    const fanotify_response allow{event.fd, FAN_ALLOW};
    EXPECT_EQ(::write(group, &allow, sizeof(allow)), static_cast<ssize_t>(sizeof(allow)));
    ::close(event.fd);
  }
  ::close(done[0]);
  ::close(group);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(swapped) << "the sweep never opened the stale file";
  EXPECT_TRUE(tarvic_test::isPlainFile(stale)) << "the file put at the name was removed unchecked";
  if (tarvic_test::isPlainFile(stale)) {
    EXPECT_EQ(tarvic_test::readTextFile(stale.string()), "keep me\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SweepRacedByARename, kSweeps, sweepName);

/// The pipes of a writer held mid-write: at the file size limit it says so on `g_held` and waits
/// until `g_release` is closed.
int g_held = -1;
int g_release = -1;

extern "C" void holdTheWrite(int)
{
  const char byte = 1;
  if (::write(g_held, &byte, 1) == 1) {
    char back = 0;
    while (::read(g_release, &back, 1) > 0) {
    }
  }
}

/// In a child: runs `body` as process `pid` of a new pid namespace, without /proc when
/// `without_proc`, and returns its exit code; kCannotSetUp when that cannot be.
int exitCodeAsPidOfAnotherNamespace(pid_t pid, bool without_proc, const std::function<int()> & body)
{
  if (::unshare(CLONE_NEWPID) != 0) {
    return kCannotSetUp;
  }
  // The first child is the namespace's pid 1; the next pid it hands out is `pid`.
  return exitCodeInChild([&] {
      std::ofstream last_pid("/proc/sys/kernel/ns_last_pid");
      if (!(last_pid << pid - 1 << std::flush)) {
        return kCannotSetUp;
      }
      return exitCodeInChild([&] {
          return ::getpid() != pid || (without_proc && !hideProc()) ? kCannotSetUp : body();
        });
    });
}

/// Writes 64 KiB to `path` with a file size limit of 4 KiB at which the write is held. 0 when the
/// write then failed at the limit.
int writeHeldAtTheFileSizeLimit(const fs::path & path)
{
  const rlimit limit{4096, RLIM_INFINITY};
  if (std::signal(SIGXFSZ, holdTheWrite) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    return kCannotSetUp;
  }
  const FileWriteResult result = writeFileAtomically(path.string(), std::string(65536, 'x'), FileSync::kCached);
  return !result && result.error.find("File too large") != std::string::npos ? 0 : 1;
}

/// Whether the writer has /proc, without which it creates its file under a name no sweep takes.
class WriterInAnotherPidNamespace : public ::testing::TestWithParam<bool> {};

TEST_P(WriterInAnotherPidNamespace, KeepsItsFileMidWriteThroughSweepsFromOutside)
{
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can make a pid namespace and choose a pid in it";
  }
  TempDir dir;
  const fs::path target = dir.path() / "u1.json";
  // Seen from here, the writer's pid is one of a process that has ended.
  const pid_t pid = tarvic_test::endedProcess();
  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  g_held = held[1];
  g_release = release[0];
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(held[0]);
    ::close(release[1]);
    ::_exit(exitCodeAsPidOfAnotherNamespace(pid, GetParam(), [&] { return writeHeldAtTheFileSizeLimit(target); }));
  }
  ::close(held[1]);
  ::close(release[0]);
  char byte = 0;
  const bool is_held = ::read(held[0], &byte, 1) == 1;
  std::vector<std::string> while_held;
  if (is_held) {
    EXPECT_NE(::kill(pid, 0), 0) << "pid " << pid << " was taken again";
    EXPECT_EQ(orvane_base_utils::removeStaleTemporaryFiles(dir.path().string()), 0U);
    const FileWriteResult result = writeFileAtomically(target.string(), kContent, FileSync::kCached);
    EXPECT_TRUE(result) << result.error;
    while_held = tarvic_test::entryNames(dir.path());
  }
  ::close(release[1]);
  ::close(held[0]);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (!is_held && WEXITSTATUS(status) == kCannotSetUp) {
    GTEST_SKIP() << "no new pid namespace, no pid of choice in it (/proc/sys/kernel/ns_last_pid) or no mount "
      "namespace to hide /proc in";
  }
  ASSERT_TRUE(is_held);
  const std::string prefix = "u1.json.tarvic-" + std::to_string(pid) + "-";
  EXPECT_EQ(std::count_if(while_held.begin(), while_held.end(),
    [&](const std::string & name) { return name.rfind(prefix, 0) == 0; }), 1) << "the held write lost its file";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the held write did not fail at the limit as it should";
  EXPECT_EQ(tarvic_test::entryNames(dir.path()), std::vector<std::string>{"u1.json"});
  EXPECT_EQ(tarvic_test::readTextFile(target.string()), kContent);
}

/// Answers a fanotify permission event with "allow".
void allowEvent(int group, int event_fd)
{
  const fanotify_response allow{event_fd, FAN_ALLOW};
  EXPECT_EQ(::write(group, &allow, sizeof(allow)), static_cast<ssize_t>(sizeof(allow)));
  ::close(event_fd);
}

TEST_P(WriterInAnotherPidNamespace, KeepsItsFileFromItsCreationOnThroughSweepsFromOutside)
{
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can make a pid namespace, choose a pid in it and hold its opens";
  }
  TempDir dir;
  const fs::path target = dir.path() / "u1.json";
  const pid_t pid = tarvic_test::endedProcess();
  // Each open of the writer in the directory (of its temporary file, and of the name it takes
  // before it locks it) waits until a sweep from outside has run.
  const int group = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (group < 0 ||
    ::fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.path().c_str()) != 0)
  {
    if (group >= 0) {
      ::close(group);
    }
    GTEST_SKIP() << "no fanotify permission events here";
  }
  int writer_done[2];
  ASSERT_EQ(::pipe(writer_done), 0);
  std::fflush(nullptr);
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(group);
    ::close(writer_done[0]);
    ::_exit(exitCodeAsPidOfAnotherNamespace(pid, GetParam(), [&] {
        return writeFileAtomically(target.string(), kContent, FileSync::kCached) ? 0 : 1;
      }));
  }
  ::close(writer_done[1]);
  int held = -1;
  pid_t sweeper = -1;
  int sweep_done[2] = {-1, -1};
  int sweeps = 0;
  int removed = 0;
  for (;;) {
    pollfd fds[3] = {{group, POLLIN, 0}, {writer_done[0], POLLIN, 0}, {sweep_done[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      ADD_FAILURE() << "poll failed";
      break;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      fanotify_event_metadata event {};
      if (::read(group, &event, sizeof(event)) != static_cast<ssize_t>(sizeof(event))) {
        ADD_FAILURE() << "no fanotify event read";
        break;
      }
      if (sweeper >= 0) {  // the sweep's own
        allowEvent(group, event.fd);
        continue;
      }
      held = event.fd;
      if (::pipe(sweep_done) != 0) {
        ADD_FAILURE() << "pipe failed";
        allowEvent(group, held);
        break;
      }
      std::fflush(nullptr);
      sweeper = ::fork();
      if (sweeper == 0) {
        ::close(sweep_done[0]);
        ::_exit(static_cast<int>(orvane_base_utils::removeStaleTemporaryFiles(dir.path().string())));
      }
      ::close(sweep_done[1]);
    } else if (sweep_done[0] >= 0 && fds[2].revents != 0) {
      ::close(sweep_done[0]);
      sweep_done[0] = -1;
      int status = -1;
      EXPECT_EQ(::waitpid(sweeper, &status, 0), sweeper);
      removed += WIFEXITED(status) ? WEXITSTATUS(status) : 100;
      ++sweeps;
      sweeper = -1;
      allowEvent(group, held);
    } else if (fds[1].revents != 0) {
      break;
    }
  }
  ::close(group);
  ::close(writer_done[0]);
  int status = -1;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status));
  if (sweeps == 0 && WEXITSTATUS(status) == kCannotSetUp) {
    GTEST_SKIP() << "no new pid namespace, no pid of choice in it (/proc/sys/kernel/ns_last_pid) or no mount "
      "namespace to hide /proc in";
  }
  ASSERT_GT(sweeps, 0) << "the writer opened nothing in the directory";
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write failed";
  EXPECT_EQ(tarvic_test::entryNames(dir.path()), std::vector<std::string>{"u1.json"});
  EXPECT_EQ(tarvic_test::readTextFile(target.string()), kContent);
}

INSTANTIATE_TEST_SUITE_P(Table, WriterInAnotherPidNamespace, ::testing::Values(false, true),
  [](const ::testing::TestParamInfo<bool> & info) { return info.param ? "without_proc" : "with_proc"; });

TEST(WriteFileAtomicallyTemporaries, LeavesADirectoryWhoseListingIsLargerThan32KiBUnsearched)
{
  TempDir dir;
  const fs::path stale = dir.path() / temporaryName("u1.json", std::to_string(tarvic_test::endedProcess()), "0");
  tarvic_test::writeTextFile(stale.string(), "partial");
  // Long names: the listing outgrows 32 KiB in some 150 entries on ext4.
  const std::string filler(200, 'f');
  struct stat st {};
  for (int i = 0; i < 5000 && ::stat(dir.path().c_str(), &st) == 0 && st.st_size <= 32 * 1024; ++i) {
    tarvic_test::writeTextFile(dir.file(filler + std::to_string(i)), "");
  }
  if (st.st_size <= 32 * 1024) {
    GTEST_SKIP() << "this file system gives directories no size that grows with their entries";
  }
  const FileWriteResult result = writeFileAtomically(dir.file("u1.json"), kContent, FileSync::kCached);
  ASSERT_TRUE(result) << result.error;
  EXPECT_TRUE(fs::exists(stale));
}

TEST(WriteFileAtomicallyTemporaries, WithoutProcTheFileIsLockedUnderANameNoSweepTakesThenRenamed)
{
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can hide /proc in a mount namespace";
  }
  TempDir dir;
  const fs::path target = dir.path() / "file.json";
  constexpr int kPlanted = 6;
  const int code = exitCodeInChild([&] {
      if (!hideProc()) {
        return kCannotSetUp;
      }
      // The next names, taken in turn by FIFOs at the name the file is created under or the one
      // it is moved to.
      const std::string pid = std::to_string(::getpid());
      const uint64_t next = nextTemporaryNumber(dir.path());
      for (uint64_t n = next; n < next + kPlanted; ++n) {
        const std::string tmp = temporaryName("file.json", pid, std::to_string(n));
        const std::string name = n % 2 == 0 ? tmp.substr(0, tmp.size() - 4) + ".new" : tmp;
        if (::mkfifo(dir.file(name).c_str(), 0644) != 0) {
          return kCannotSetUp;
        }
      }
      const FileWriteResult result = writeFileAtomically(target.string(), kContent, FileSync::kDurable);
      return result ? 0 : 1;
    });
  ASSERT_NE(code, kCannotSetUp) << "could not hide /proc";
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(tarvic_test::isPlainFile(target));
  EXPECT_EQ(tarvic_test::readTextFile(target.string()), kContent);
  // The FIFOs, untouched, and nothing else.
  const std::vector<std::string> names = tarvic_test::entryNames(dir.path());
  EXPECT_EQ(names.size(), kPlanted + 1U);
  for (const std::string & name : names) {
    if (name != "file.json") {
      EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir.path() / name))) << name;
    }
  }
}

TEST(WriteImageAtomically, EncodesByTheExtensionAndReplacesAFifo)
{
  TempDir dir;
  cv::Mat image(12, 16, CV_8UC3, cv::Scalar(10, 20, 30));
  image.at<cv::Vec3b>(3, 4) = cv::Vec3b(200, 100, 50);
  const fs::path path = dir.path() / "view.png";
  tarvic_test::occupy(path, Occupant::kFifo, dir.path() / "victim");
  FileWriteResult result;
  ASSERT_TRUE(tarvic_test::returnsByItself(
    [&] { result = writeImageAtomically(path.string(), image, FileSync::kCached); }, dir.path()));
  ASSERT_TRUE(result) << result.error;
  const cv::Mat back = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(back.size(), image.size());
  EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);
}

TEST(WriteImageAtomically, ExtensionWithoutAnEncoderThrowsAndWritesNothing)
{
  TempDir dir;
  const cv::Mat image(4, 4, CV_8UC1, cv::Scalar(7));
  EXPECT_THROW(writeImageAtomically((dir.path() / "view.unknownext").string(), image, FileSync::kCached),
    cv::Exception);
  EXPECT_TRUE(tarvic_test::entryNames(dir.path()).empty());
}

}  // namespace
