/*
 * Checks StainHistoryManager against real files in a temporary directory, from time stamps and
 * validation on load through saving, backups, the lookup of confirmed stains, the update after
 * cleaning and the drawing query. The fixture StainHistoryTest builds its manager at the first
 * store() call from the config as it stands then, so a test that changes the config later must
 * call resetStore(). A typical test puts a history in place, makes one call on the manager, and
 * then compares the returned flags and metadata, the bytes on disk and the captured warnings. Log
 * texts and file bytes are compared literally, so changing either in the manager means changing it
 * here. Tables of cases drive the validation rules, and the last update test forks processes to
 * show that the lock file serialises read-modify-write cycles.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rcutils/logging.h>

#include "history/history_stage_hook.hpp"
#include "input/input_limits.hpp"
#include "support/file_size_limit.hpp"
#include "support/file_snapshot.hpp"
#include "support/log_capture.hpp"
#include "support/occupied_names.hpp"
#include "support/stage_action.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/history/file_lock_utils.hpp"
#include "tarvic/history/stain_history_manager.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::DirtCloudMeta;
using tarvic_ns::ScopedFileLock;
using tarvic_ns::StainHistoryManager;
using Record = StainHistoryManager::StainRecord;
using History = StainHistoryManager::HistoryFile;
using Instances = std::map<std::string, std::vector<DirtCloudMeta>>;

namespace
{

constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
// These two stamps fix whether a record counts as expired without reading the clock. They hold as
// long as the machine date lies between the two years.
constexpr const char * kFarFuture = "2099-01-01T00:00:00+08:00";
constexpr const char * kPast = "2020-01-01T00:00:00+08:00";

rclcpp::Logger testLogger() { return rclcpp::get_logger("stain_history_test"); }

/// Runs a block with another machine time zone: stored stamps must not depend on it.
class ScopedTimeZone
{
public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be valid once the variable is overwritten. tzset then makes the C library take up
  // the new zone at once.
  explicit ScopedTimeZone(const char * tz)
  {
    const char * old = std::getenv("TZ");
    had_old_ = old != nullptr;
    if (had_old_) {
      old_ = old;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was not set is removed again rather than set to an empty text, since the C
  // library reads an empty TZ as UTC and an absent one as the system's zone.
  ~ScopedTimeZone()
  {
    if (had_old_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

private:
  // Tells an unset TZ apart from one that was set to an empty text, which old_ alone could not do.
  bool had_old_ = false;
  std::string old_;
};

// Reference formatter that does not go through the manager. It adds 28800 seconds, which is eight
// hours, and breaks the result down with gmtime_r, so the zone set by ScopedTimeZone has no
// influence. For t = 0 it gives 1970-01-01T08:00:00+08:00.
std::string beijingStampOf(std::time_t t)
{
  t += 28800;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%S+08:00", &tm);
  return buffer;
}

DirtCloudMeta makeInstance(int32_t class_id, std::array<float, 3> c, const std::string & contour = "")
{
  DirtCloudMeta m;
  m.class_id = class_id;
  m.cls_str = std::to_string(class_id);
  m.bbox_2d = {10.0F, 20.0F, 50.0F, 60.0F};
  m.contour_b64 = contour;
  m.has_center_3d = true;
  m.center_3d = c;
  m.has_bbox_3d = true;
  m.bbox_3d_min = {c[0] - 0.01F, c[1] - 0.01F, c[2] - 0.01F};
  m.bbox_3d_max = {c[0] + 0.01F, c[1] + 0.01F, c[2] + 0.01F};
  return m;
}

// Builds a stored record without setting a 3D box. The stamps are fixed, so files made from it
// have the same bytes on each run.
Record makeRecord(
  const std::string & id, std::array<float, 3> c, const std::string & status = "normal",
  int32_t count = 1, const std::string & expires_at = "")
{
  Record r;
  r.stain_id = id;
  r.center_3d = c;
  r.bbox_2d = {1.0F, 2.0F, 3.0F, 4.0F};
  r.status = status;
  r.lifetime_match_count = count;
  r.first_seen_at = "2024-01-01T08:00:00+08:00";
  r.last_seen_at = "2024-01-01T08:00:00+08:00";
  if (status == "confirmed") {
    r.confirmed_at = "2024-01-01T08:00:00+08:00";
    // A confirmed record needs a readable expiry or the whole file is refused on load, so an
    // omitted one becomes the far-future stamp. For other statuses an empty expiry is valid and
    // means that the record does not expire.
    r.expires_at = expires_at.empty() ? kFarFuture : expires_at;
  } else {
    r.expires_at = expires_at;
  }
  return r;
}

// The four points are lopsided in z on purpose of telling two centres apart: their mean lies at c2
// + 0.04 / 4 = c2 + 0.01, while the middle of their bounding box lies at c2 + 0.02. The expected
// distances and log lines below rest on the mean.
StainHistoryManager::PointCloud cloudAround(std::array<float, 3> c)
{
  // Centre (c0, c1, c2 + 0.01).
  return {{c[0] - 0.01F, c[1], c[2]}, {c[0] + 0.01F, c[1], c[2]}, {c[0], c[1] - 0.02F, c[2]},
    {c[0], c[1] + 0.02F, c[2] + 0.04F}};
}

// Returns a pointer into the given history, or null if no record has the id. The pointer dies with
// the history, so a result taken from a temporary, as in findRecord(load(), id), may be
// dereferenced only within that same expression. Keep the history in a named variable to use the
// record longer.
const Record * findRecord(const History & h, const std::string & id)
{
  for (const auto & part : h.body_parts) {
    for (const auto & bucket : part.second) {
      for (const auto & r : bucket.second) {
        if (r.stain_id == id) {
          return &r;
        }
      }
    }
  }
  return nullptr;
}

// Counts over the whole history, all body parts and classes together, so a test also notices a
// record that landed in the wrong bucket.
std::size_t recordCount(const History & h)
{
  std::size_t n = 0;
  for (const auto & part : h.body_parts) {
    for (const auto & bucket : part.second) {
      n += bucket.second.size();
    }
  }
  return n;
}

// Shared state is the temporary directory, the config and one manager that is built on demand. The
// manager is declared after the directory, and members are destroyed in reverse order, so it is
// gone before the directory is.
class StainHistoryTest : public ::testing::Test
{
protected:
  StainHistoryTest()
  {
    // The switch has to be on, because with it off an update returns true without writing a file.
    config.filter_enabled = true;
    config.match_mode = 0;
  }

  // Creates the manager on first use. With the filter on, its constructor also creates the history
  // directory, which is why helpers may write files as soon as they have asked for a path.
  StainHistoryManager & store()
  {
    if (!store_) {
      store_ = std::make_unique<StainHistoryManager>(dir.path(), config, testLogger());
    }
    return *store_;
  }
  // Drops the manager so that the next store() call builds one from the changed config. Files on
  // disk stay, which also makes this a model of a restart, apart from the stain id counter of the
  // process.
  void resetStore() { store_.reset(); }

  // Going through store() means that asking for the path is enough to have the directory in place.
  std::string historyFile(const std::string & uuid = "u1") { return store().historyPath(uuid).string(); }

  // Writes the text as given and bypasses the manager, so a test can plant damaged files that
  // saveHistory would not produce.
  void writeHistory(const std::string & text, const std::string & uuid = "u1")
  {
    tarvic_test::writeTextFile(historyFile(uuid), text);
  }

  // A failed load is recorded as a test failure but the test goes on with what is in h. An absent
  // file is a successful load of an empty history, so this also works before anything was saved.
  History load(const std::string & uuid = "u1")
  {
    History h;
    EXPECT_TRUE(store().loadHistory(uuid, h));
    return h;
  }

  // Appends to what is already stored instead of replacing it, so several calls build up one
  // history. The ASSERT leaves only this helper when the save fails, not the test that called it.
  void saveRecords(
    const std::string & body_part, const std::map<int32_t, std::vector<Record>> & buckets,
    const std::string & uuid = "u1")
  {
    History h = load(uuid);
    for (const auto & b : buckets) {
      auto & target = h.body_parts[body_part][b.first];
      target.insert(target.end(), b.second.begin(), b.second.end());
    }
    ASSERT_TRUE(store().saveHistory(uuid, h));
  }

  // Runs the update on the caller's map, which is changed in place: stain ids, counts and statuses
  // are read back from it afterwards.
  bool update(Instances & instances, StainHistoryManager::UpdateResult * result = nullptr,
    const std::string & uuid = "u1")
  {
    return store().updateHistoryAfterCleaning(uuid, instances, result);
  }

  tarvic_test::TempDir dir;
  StainHistoryManager::Config config;

private:
  std::unique_ptr<StainHistoryManager> store_;
};

// ---------------------------------------------------------------------------------------------
// Time stamps
// ---------------------------------------------------------------------------------------------

struct StampCase
{
  // The text is also what the failure output shows for the case.
  const char * text;
  bool valid;
  const char * beijing;  // history form of the instant when valid
};

// Without this operator GoogleTest would print the raw bytes of the struct for a failing case.
std::ostream & operator<<(std::ostream & os, const StampCase & c) { return os << c.text; }

class HistoryTimestamp : public ::testing::TestWithParam<StampCase> {};

// Whether a stamp parses is read off addHours, which hands an unreadable text back unchanged. A
// shift by one hour must therefore alter each valid row and leave each invalid row as it was. The
// zones include one with daylight saving and one with a half-hour offset, so any use of local time
// would show.
TEST_P(HistoryTimestamp, ParsesOnlyExistingInstantsInEitherForm)
{
  const auto & c = GetParam();
  for (const char * tz : {"UTC", "America/New_York", "Asia/Kolkata"}) {
    ScopedTimeZone zone(tz);
    // Shifting by zero hours reformats a stamp that parses and returns any other text unchanged.
    const std::string shifted = StainHistoryManager::addHours(c.text, 1);
    if (c.valid) {
      EXPECT_EQ(StainHistoryManager::addHours(c.text, 0), c.beijing) << tz;
      EXPECT_NE(shifted, c.text) << tz;
    } else {
      EXPECT_EQ(shifted, c.text) << tz;
      EXPECT_FALSE(StainHistoryManager::isExpired(c.text)) << "an unparsable stamp never expires";
    }
  }
}

// The form is strict: a T in the middle, no fractions, and a zone of either Z or +08:00. Thus
// 20:30 in UTC becomes 04:30 of the next day, while an hour of 24, a second of 60 and days that
// the month lacks are refused. The row 1970-01-01T07:59:59+08:00 is the instant -1, one second
// before the epoch. Several C time functions return -1 as an error, so it must not be mistaken for
// one here.
INSTANTIATE_TEST_SUITE_P(Stamps, HistoryTimestamp, ::testing::Values(
  StampCase{"2024-01-01T08:00:00+08:00", true, "2024-01-01T08:00:00+08:00"},
  StampCase{"2024-01-01T00:00:00Z", true, "2024-01-01T08:00:00+08:00"},
  StampCase{"2024-01-01T20:30:00Z", true, "2024-01-02T04:30:00+08:00"},
  StampCase{"2024-02-29T23:59:59+08:00", true, "2024-02-29T23:59:59+08:00"},
  StampCase{"1970-01-01T07:59:59+08:00", true, "1970-01-01T07:59:59+08:00"},
  StampCase{"2024-02-30T10:00:00+08:00", false, ""},
  StampCase{"2023-02-29T10:00:00+08:00", false, ""},
  StampCase{"2024-01-01T24:00:00+08:00", false, ""},
  StampCase{"2024-01-01T23:59:60+08:00", false, ""},
  StampCase{"2024-13-01T00:00:00+08:00", false, ""},
  StampCase{"2024-00-10T00:00:00+08:00", false, ""},
  StampCase{"2024-01-01T08:00:00+0800", false, ""},
  StampCase{"2024-01-01 08:00:00+08:00", false, ""},
  StampCase{"2024-01-01T08:00:00.000Z", false, ""},
  StampCase{"2024-01-01T08:00:00+09:00", false, ""},
  StampCase{"2024-1-01T08:00:00+08:00Z", false, ""},
  StampCase{"", false, ""},
  StampCase{"yesterday", false, ""}));

// In Berlin the clocks go forward on 2024-03-31. A one-day shift computed on the local calendar
// would come out an hour off there, whereas the fixed offset keeps 12:00 at 12:00. The shift by -1
// day from 1 March lands on 29 February because 2024 is a leap year.
TEST(HistoryTime, ShiftsByDaysAndHoursInFixedOffset)
{
  ScopedTimeZone zone("Europe/Berlin");  // has daylight saving; the history must not
  // Midnight UTC is already 08:00 at +08:00, so the result carries that hour on top of the seven
  // days.
  EXPECT_EQ(StainHistoryManager::addDays("2024-01-01T00:00:00Z", 7), "2024-01-08T08:00:00+08:00");
  EXPECT_EQ(StainHistoryManager::addDays("2024-03-30T12:00:00+08:00", 1),
    "2024-03-31T12:00:00+08:00");
  EXPECT_EQ(StainHistoryManager::addDays("2024-03-01T00:00:00+08:00", -1),
    "2024-02-29T00:00:00+08:00");
  EXPECT_EQ(StainHistoryManager::addHours("2024-01-01T23:00:00+08:00", 2),
    "2024-01-02T01:00:00+08:00");
  // A text that does not parse comes back as it went in, with no error reported. Callers that need
  // a valid stamp have to check it themselves.
  EXPECT_EQ(StainHistoryManager::addHours("", 5), "");
  EXPECT_EQ(StainHistoryManager::addDays("not a stamp", 7), "not a stamp");
}

TEST(HistoryTime, ComputedStampsStopAtTheLatestStampTheFileHolds)
{
  using Config = StainHistoryManager::Config;
  // The largest stamp with a four-digit year. A later year would need a fifth digit and would
  // break the fixed 25-character form that the loader accepts, so sums are held at this value.
  const std::string latest = "9999-12-31T23:59:59+08:00";
  EXPECT_EQ(StainHistoryManager::addDays("1970-01-01T08:00:00+08:00", Config::kMaxExpireDays), latest);
  EXPECT_EQ(StainHistoryManager::addHours("1970-01-01T08:00:00+08:00", Config::kMaxNormalExpireHours),
    latest);
  // 2930000 days are about 8022 years, so the sum would fall after the year 10000 and is held
  // back. The 70000000 hours in the next check are about 7985 years and pass the limit too.
  EXPECT_EQ(StainHistoryManager::addDays("2026-12-17T10:00:00+08:00", 2930000), latest);
  EXPECT_EQ(StainHistoryManager::addHours("2026-12-17T10:00:00+08:00", 70000000), latest);
  // The largest int in days is about 1.9e14 seconds, far beyond 32 bits, so the product must be
  // formed in a wider type before it is limited.
  EXPECT_EQ(StainHistoryManager::addDays("2026-12-17T10:00:00+08:00", std::numeric_limits<int>::max()),
    latest);
  EXPECT_EQ(StainHistoryManager::addDays(latest, 1), latest);
  // One second below the limit with a shift of zero must come through untouched: the limit applies
  // to later instants and does not round up.
  EXPECT_EQ(StainHistoryManager::addDays("9999-12-31T23:59:58+08:00", 0), "9999-12-31T23:59:58+08:00");
}

// The zones reach from west of UTC to 14 hours east of it, so a local time used by mistake would
// differ by hours and often by a day.
TEST(HistoryTime, NowAndExpiryUseUtcPlusEightWhateverTheZone)
{
  for (const char * tz : {"America/Los_Angeles", "Pacific/Kiritimati", "UTC"}) {
    ScopedTimeZone zone(tz);
    // The clock is read before and after the call because the second may change in between. The
    // stamp has to equal one of the two readings.
    const std::time_t before = std::time(nullptr);
    const std::string now = StainHistoryManager::nowBeijingString();
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(now == beijingStampOf(before) || now == beijingStampOf(after)) << tz << " " << now;
    EXPECT_FALSE(StainHistoryManager::isExpired(""));
    // Two seconds in the past and a minute in the future stay clear of the boundary. The boundary
    // itself follows below: a stamp expires once the clock has passed it, not in the same second.
    EXPECT_TRUE(StainHistoryManager::isExpired(beijingStampOf(before - 2)));
    EXPECT_FALSE(StainHistoryManager::isExpired(beijingStampOf(after + 60)));
    EXPECT_FALSE(StainHistoryManager::isExpired(StainHistoryManager::nowBeijingString()))
      << "a stamp of the current second is not yet expired";
  }
}

// ---------------------------------------------------------------------------------------------
// Store: uuid rule, construction, paths
// ---------------------------------------------------------------------------------------------

TEST(StainHistoryUuid, AcceptsOnlySingleSafePathComponents)
{
  // A uuid becomes part of a file name, so it must be one path component of at most 128 letters,
  // digits, dots, underscores and hyphens. The names with a meaning to the file system, one dot
  // and two dots, are refused, while three dots are an ordinary name. The rows with a trailing
  // line break and a non-ASCII letter show that each character is checked.
  const struct
  {
    std::string uuid;
    bool valid;
  } cases[] = {
    {"", false}, {".", false}, {"..", false}, {"...", true}, {"_", true}, {"Room_12.A-3", true},
    {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"a/b", false},
    {"a\\b", false}, {"a b", false}, {"caf\xc3\xa9", false}, {"u1\n", false}, {"a:b", false},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(StainHistoryManager::isValidUuid(c.uuid), c.valid) << "'" << c.uuid << "'";
  }
}

TEST(StainHistoryConstruction, ResolvesAndCreatesHistoryDirectory)
{
  // A relative setting is placed under the base directory, an absolute one is used as it is, and
  // an empty one falls back to stain_history. The row rel/hist also needs its parent created.
  tarvic_test::TempDir dir;
  const struct
  {
    fs::path setting;
    fs::path expected;
  } cases[] = {
    {"", dir.path() / "stain_history"},
    {"rel/hist", dir.path() / "rel/hist"},
    {dir.path() / "abs", dir.path() / "abs"},
    {"stain_history", dir.path() / "stain_history"},
  };
  for (const auto & c : cases) {
    // The first and the last row resolve to the same directory, so it has to be removed again
    // before each pass. Otherwise the check that a disabled manager creates nothing would find the
    // directory of an earlier row.
    fs::remove_all(c.expected);
    StainHistoryManager::Config config;
    config.history_dir = c.setting;
    config.filter_enabled = false;
    StainHistoryManager disabled(dir.path(), config, testLogger());
    EXPECT_EQ(disabled.historyDir(), c.expected);
    EXPECT_FALSE(fs::exists(c.expected)) << "nothing is created while disabled";
    // The same setting is used a second time with the switch on, so the only difference between
    // the two managers is the switch.
    config.filter_enabled = true;
    StainHistoryManager enabled(dir.path(), config, testLogger());
    EXPECT_TRUE(fs::is_directory(c.expected));
    EXPECT_TRUE(enabled.filterEnabled());
  }

  StainHistoryManager::Config config;
  config.filter_enabled = true;
  config.history_dir = "hist";
  StainHistoryManager store(dir.path(), config, testLogger());
  EXPECT_EQ(store.historyPath("u1"), dir.path() / "hist" / "u1.json");
  EXPECT_EQ(store.historyBackupPath("u1"), dir.path() / "hist" / "u1_backup.json");
  // The lock has a file of its own beside the history. A save renames a new file over u1.json, so
  // a lock taken on u1.json itself would stay with the replaced file and no longer cover the new
  // one.
  EXPECT_EQ(store.historyLockPath("u1").string(), (dir.path() / "hist" / "u1.json.lock").string());
}

TEST(StainHistoryConstruction, UncreatableDirectoryDisablesHistory)
{
  tarvic_test::TempDir dir;
  // A regular file stands where a parent directory is needed. Creating the directory then fails
  // for root as well, which a lack of permissions would not ensure.
  tarvic_test::writeTextFile(dir.file("blocker"), "x");
  StainHistoryManager::Config config;
  config.filter_enabled = true;
  config.history_dir = dir.path() / "blocker" / "hist";
  // The capture has to exist before the manager does, since both warnings are logged by the
  // constructor.
  tarvic_test::LogCapture capture;
  StainHistoryManager store(dir.path(), config, testLogger());
  // The config asked for the filter, but the manager turns it off for itself, so callers must ask
  // filterEnabled() rather than rely on the setting.
  EXPECT_FALSE(store.filterEnabled());
  EXPECT_EQ(capture.count("StainHistoryManager: 无法创建目录 " + config.history_dir.string(), kWarn), 1);
  EXPECT_EQ(capture.count("功能禁用", kWarn), 1);
}

TEST(StainHistoryConstruction, MutexIsOnePerUuid)
{
  tarvic_test::TempDir dir;
  StainHistoryManager store(dir.path(), StainHistoryManager::Config(), testLogger());
  // Addresses are compared because identity is what counts: threads working on the same uuid must
  // get the same mutex object, and a second uuid must not make them wait.
  EXPECT_EQ(&store.getFileMutex("a"), &store.getFileMutex("a"));
  EXPECT_NE(&store.getFileMutex("a"), &store.getFileMutex("b"));
}

// ---------------------------------------------------------------------------------------------
// Loading: one row per validation rule
// ---------------------------------------------------------------------------------------------

constexpr const char * kReadFailed = "StainHistoryManager: 读取历史文件失败 ";
// These messages end just before the file path, so a test appends the path and searches for both
// as one text. Wording and order are thereby part of what is checked.
constexpr const char * kRootInvalid = "StainHistoryManager: 历史文件根节点无效 ";
constexpr const char * kSchemaMismatch =
  "StainHistoryManager: history schema/content mismatch, expected schema_version=5 or 6; path=";
constexpr const char * kUpdatedAtInvalid = "StainHistoryManager: updated_at format invalid ";
constexpr const char * kBucketInvalid = "body_part/class_id buckets invalid; path=";
constexpr const char * kFieldInvalid = "StainHistoryManager: 历史记录字段无效或 ID 重复 ";
constexpr const char * kExpiresInvalid = "StainHistoryManager: confirmed 记录 expires_at 缺失或格式无效 ";
constexpr const char * kStampInvalid = "StainHistoryManager: history timestamp format invalid ";
constexpr const char * kBoxInvalid = "StainHistoryManager: invalid 3D bbox range in ";

// One history text with its expected outcome. A faulty record is reported twice, once with its own
// rule and once for the bucket that holds it, so rows with a record message also expect the bucket
// message. A text that fails as a whole gives a single other message.
struct LoadCase
{
  const char * name;
  std::string text;
  bool ok;
  const char * record_message;  // nullptr: none
  // Also true on its own, for faults in the body part or class level, where no record has been
  // looked at.
  bool bucket_message;
  const char * other_message;   // nullptr: none
};

std::ostream & operator<<(std::ostream & os, const LoadCase & c) { return os << c.name; }

// Wraps one record text in a minimal file without checking it, so broken records get through. For
// the record 5 the result is {"schema_version": 6, "bodyinside": {"3": [5]}}.
std::string fileWith(const std::string & record, int version = 6, const std::string & cls = "3")
{
  return R"({"schema_version": )" + std::to_string(version) + R"(, "bodyinside": {")" + cls +
         R"(": [)" + record + "]}}";
}

// The fields that a record cannot do without, kept without braces so that rec() can add more. A
// status, stamps and boxes may all be left out.
const std::string kGood = R"("stain_id": "a1", "center_3d": [0.1, 0.2, 0.3], "lifetime_match_count": 2)";
// Appends the extra fields behind the base. Naming a key of the base again therefore gives a
// record with a duplicate key, which the DuplicateRecordField row makes use of.
std::string rec(const std::string & extra = "", const std::string & base = kGood)
{
  return "{" + base + (extra.empty() ? "" : ", " + extra) + "}";
}

class HistoryLoad : public StainHistoryTest, public ::testing::WithParamInterface<LoadCase> {};

// Loads one text and compares the result and the full set of warnings. The history passed in
// already holds a record, so a failed load that left old content behind would be noticed.
TEST_P(HistoryLoad, ValidatesEveryRuleWithItsWarning)
{
  const auto & c = GetParam();
  writeHistory(c.text);
  tarvic_test::LogCapture capture;
  History h;
  h.body_parts["stale"][1].push_back(makeRecord("old", {0, 0, 0}));
  EXPECT_EQ(store().loadHistory("u1", h), c.ok);
  const std::string path = historyFile();
  const auto warns = [&](const std::string & text) { return capture.count(text + path, kWarn); };
  EXPECT_EQ(h.body_parts.count("stale"), 0u) << "the output is reset first";
  if (c.record_message != nullptr) {
    EXPECT_EQ(warns(c.record_message), 1);
  }
  EXPECT_EQ(capture.count(kBucketInvalid + path, kWarn), c.bucket_message ? 1 : 0);
  if (c.other_message != nullptr) {
    EXPECT_EQ(capture.count(std::string(c.other_message) + path, kWarn), 1);
  }
  // The total is compared as well as the single messages, so an extra warning fails the test too.
  // A record that is no object expects 1 + 1 + 0 = 2 warnings, and a valid file expects none.
  int expected_warnings = (c.record_message ? 1 : 0) + (c.bucket_message ? 1 : 0) +
    (c.other_message ? 1 : 0);
  int actual_warnings = 0;
  for (const auto & line : capture.lines()) {
    actual_warnings += line.severity == kWarn ? 1 : 0;
  }
  EXPECT_EQ(actual_warnings, expected_warnings);
}

// The version must be an integer, 5 or 6; 6.0 and a quoted 6 are refused. Version 6 takes stamps
// at +08:00 and version 5 takes them in UTC. Limits are tested just beyond their edge: 1e39
// exceeds the largest float, about 3.4e38, and 2147483648 is one more than a 32-bit int holds. A
// wrong JSON type in a text field such as contour_b64 ends as a read failure instead of a field
// warning. The last row shows that a confirmed record whose expiry has passed still loads.
INSTANTIATE_TEST_SUITE_P(Rules, HistoryLoad, ::testing::Values(
  LoadCase{"ZeroBytes", "", false, nullptr, false, kReadFailed},
  LoadCase{"TextAfterValue", R"({"schema_version": 6} x)", false, nullptr, false, kReadFailed},
  LoadCase{"TextAfterNul", R"({"schema_version": 6})" + std::string(1, '\0') + "x", false, nullptr,
    false, kReadFailed},
  LoadCase{"Comment", "{\"schema_version\": 6 /* c */}", false, nullptr, false, kReadFailed},
  LoadCase{"InvalidUtf8", "{\"schema_version\": 6, \"b\xff\": {}}", false, nullptr, false,
    kReadFailed},
  LoadCase{"RootArray", "[]", false, nullptr, false, kRootInvalid},
  LoadCase{"EmptyObject", "{}", false, nullptr, false, kSchemaMismatch},
  LoadCase{"SchemaFloat", R"({"schema_version": 6.0})", false, nullptr, false, kSchemaMismatch},
  LoadCase{"SchemaSeven", R"({"schema_version": 7})", false, nullptr, false, kSchemaMismatch},
  LoadCase{"SchemaText", R"({"schema_version": "6"})", false, nullptr, false, kSchemaMismatch},
  LoadCase{"SchemaNegative", R"({"schema_version": -6})", false, nullptr, false, kSchemaMismatch},
  LoadCase{"SchemaOnly", R"({"schema_version": 6})", true, nullptr, false, nullptr},
  LoadCase{"UpdatedAtUtcInV6", R"({"schema_version": 6, "updated_at": "2024-01-01T00:00:00Z"})",
    false, nullptr, false, kUpdatedAtInvalid},
  LoadCase{"UpdatedAtBeijingInV5",
    R"({"schema_version": 5, "updated_at": "2024-01-01T08:00:00+08:00"})", false, nullptr, false,
    kUpdatedAtInvalid},
  LoadCase{"UpdatedAtNumber", R"({"schema_version": 6, "updated_at": 5})", false, nullptr, false,
    kReadFailed},
  LoadCase{"BodyPartNotObject", R"({"schema_version": 6, "bodyinside": []})", false, nullptr, true,
    nullptr},
  LoadCase{"EmptyBodyPartKey", R"({"schema_version": 6, "": {}})", false, nullptr, true, nullptr},
  LoadCase{"ClassNegative", fileWith(rec(), 6, "-1"), false, nullptr, true, nullptr},
  LoadCase{"ClassLetters", fileWith(rec(), 6, "1a"), false, nullptr, true, nullptr},
  LoadCase{"ClassEmpty", fileWith(rec(), 6, ""), false, nullptr, true, nullptr},
  LoadCase{"ClassOverflow", fileWith(rec(), 6, "99999999999"), false, nullptr, true, nullptr},
  LoadCase{"ClassNotArray", R"({"schema_version": 6, "bodyinside": {"3": {}}})", false, nullptr,
    true, nullptr},
  LoadCase{"RecordNotObject", fileWith("5"), false, kFieldInvalid, true, nullptr},
  LoadCase{"NoStainId", fileWith(R"({"center_3d": [0,0,0], "lifetime_match_count": 1})"), false,
    kFieldInvalid, true, nullptr},
  LoadCase{"EmptyStainId", fileWith(R"({"stain_id": "", "center_3d": [0,0,0], "lifetime_match_count": 1})"),
    false, kFieldInvalid, true, nullptr},
  LoadCase{"DotStainId", fileWith(R"({"stain_id": "..", "center_3d": [0,0,0], "lifetime_match_count": 1})"),
    false, kFieldInvalid, true, nullptr},
  LoadCase{"SlashStainId", fileWith(R"({"stain_id": "a/b", "center_3d": [0,0,0], "lifetime_match_count": 1})"),
    false, kFieldInvalid, true, nullptr},
  LoadCase{"BackslashStainId",
    fileWith(R"({"stain_id": "a\\b", "center_3d": [0,0,0], "lifetime_match_count": 1})"), false,
    kFieldInvalid, true, nullptr},
  LoadCase{"LongStainId", fileWith("{\"stain_id\": \"" + std::string(257, 'x') +
    R"(", "center_3d": [0,0,0], "lifetime_match_count": 1})"), false, kFieldInvalid, true, nullptr},
  LoadCase{"CenterTooShort", fileWith(R"({"stain_id": "a", "center_3d": [0,0], "lifetime_match_count": 1})"),
    false, kFieldInvalid, true, nullptr},
  LoadCase{"CenterText", fileWith(R"({"stain_id": "a", "center_3d": [0,"0",0], "lifetime_match_count": 1})"),
    false, kFieldInvalid, true, nullptr},
  LoadCase{"CenterBeyondFloat",
    fileWith(R"({"stain_id": "a", "center_3d": [0,1e39,0], "lifetime_match_count": 1})"), false,
    kFieldInvalid, true, nullptr},
  LoadCase{"Bbox2dThree", fileWith(rec(R"("bbox_2d": [1,2,3])")), false, kFieldInvalid, true, nullptr},
  LoadCase{"Bbox2dNull", fileWith(rec(R"("bbox_2d": null)")), false, kFieldInvalid, true, nullptr},
  LoadCase{"OnlyBoxMin", fileWith(rec(R"("bbox_3d_min": [0,0,0])")), false, kFieldInvalid, true,
    nullptr},
  LoadCase{"CountZero", fileWith(R"({"stain_id": "a", "center_3d": [0,0,0], "lifetime_match_count": 0})"),
    false, kFieldInvalid, true, nullptr},
  LoadCase{"CountFloat", fileWith(R"({"stain_id": "a", "center_3d": [0,0,0], "lifetime_match_count": 3.0})"),
    false, kFieldInvalid, true, nullptr},
  LoadCase{"CountNegative", fileWith(R"({"stain_id": "a", "center_3d": [0,0,0], "lifetime_match_count": -1})"),
    false, kFieldInvalid, true, nullptr},
  LoadCase{"CountTooLarge",
    fileWith(R"({"stain_id": "a", "center_3d": [0,0,0], "lifetime_match_count": 2147483648})"), false,
    kFieldInvalid, true, nullptr},
  LoadCase{"StatusCase", fileWith(rec(R"("status": "Confirmed")")), false, kFieldInvalid, true,
    nullptr},
  LoadCase{"DuplicateIdAcrossBodyParts", R"({"schema_version": 6, "a": {"1": [)" + rec() +
    R"(]}, "b": {"2": [)" + rec() + "]}}", false, kFieldInvalid, true, nullptr},
  LoadCase{"ConfirmedWithoutExpiry", fileWith(rec(R"("status": "confirmed")")), false,
    kExpiresInvalid, true, nullptr},
  LoadCase{"ConfirmedEmptyExpiry", fileWith(rec(R"("status": "confirmed", "expires_at": "")")), false,
    kExpiresInvalid, true, nullptr},
  LoadCase{"ContourNumber", fileWith(rec(R"("contour_b64": 5)")), false, nullptr, false, kReadFailed},
  LoadCase{"StampNotString", fileWith(rec(R"("first_seen_at": 5)")), false, nullptr, false,
    kReadFailed},
  LoadCase{"StampFeb30", fileWith(rec(R"("last_seen_at": "2024-02-30T10:00:00+08:00")")), false,
    kStampInvalid, true, nullptr},
  LoadCase{"StampUtcInV6", fileWith(rec(R"("confirmed_at": "2024-01-01T00:00:00Z")")), false,
    kStampInvalid, true, nullptr},
  LoadCase{"BoxInverted", fileWith(rec(R"("bbox_3d_min": [0,0.5,0], "bbox_3d_max": [1,0.4,1])")),
    false, kBoxInvalid, true, nullptr},
  // A key twice in one object: the parser would keep the last value and the next save would
  // drop the records under the others.
  LoadCase{"DuplicateBodyPart", R"({"schema_version": 6, "bodyinside": {"1": [)" + rec() +
    R"(]}, "bodyinside": {"2": []}})", false, nullptr, false, kReadFailed},
  LoadCase{"DuplicateClass", R"({"schema_version": 6, "bodyinside": {"1": [)" + rec() +
    R"(], "1": []}})", false, nullptr, false, kReadFailed},
  LoadCase{"DuplicateRootField", R"({"schema_version": 6, "schema_version": 6})", false, nullptr,
    false, kReadFailed},
  LoadCase{"DuplicateRecordField", fileWith(rec(R"("lifetime_match_count": 2)")), false, nullptr,
    false, kReadFailed},
  LoadCase{"SameKeyInSiblingObjects", R"({"schema_version": 6, "a": {"1": [)" + rec() +
    R"(]}, "b": {"1": []}})", true, nullptr, false, nullptr},
  LoadCase{"UnknownKeysIgnored", fileWith(rec(R"("colour": "red", "status": "candidate")")), true,
    nullptr, false, nullptr},
  LoadCase{"ConfirmedWithExpiry",
    fileWith(rec(R"("status": "confirmed", "expires_at": "2024-01-01T08:00:00+08:00")")), true,
    nullptr, false, nullptr}),
  [](const ::testing::TestParamInfo<LoadCase> & info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// One damaged record makes the whole file invalid: loading it fails with that record's warning,
// and an update sets the file aside byte for byte and starts afresh, so the sound records beside
// it leave the live history with it (they stay in the backup). A record at the edge of what is
// sound keeps itself and the rest of the file.
// ---------------------------------------------------------------------------------------------

struct RecordCheckCase
{
  const char * name;
  // Text of the record that goes into class 3. The sound rows use the id a1, which the test looks
  // for afterwards.
  std::string record;
  const char * warning;  // nullptr: the record is sound
};

std::ostream & operator<<(std::ostream & os, const RecordCheckCase & c) { return os << c.name; }

class HistoryRecordCheck : public StainHistoryTest,
  public ::testing::WithParamInterface<RecordCheckCase> {};

// Puts a sound record in class 1 and the record under test in class 3, then follows the file
// through a load and an update. With a bad record the update must still succeed, but on a fresh
// history, and the backup must hold the old text unchanged.
TEST_P(HistoryRecordCheck, DamagedRecordSetsTheWholeFileAsideSoundRecordStays)
{
  const auto & c = GetParam();
  const std::string sound = R"({"stain_id": "sound1", "center_3d": [0.5, 0.5, 0.5], "lifetime_match_count": 4})";
  const std::string text = R"({"schema_version": 6, "bodyinside": {"1": [)" + sound +
    R"(], "3": [)" + c.record + "]}}";
  writeHistory(text);
  {
    tarvic_test::LogCapture capture;
    History h;
    EXPECT_EQ(store().loadHistory("u1", h), c.warning == nullptr);
    if (c.warning != nullptr) {
      EXPECT_EQ(capture.count(c.warning + historyFile(), kWarn), 1);
      EXPECT_EQ(capture.count(kBucketInvalid + historyFile(), kWarn), 1);
    }
  }

  // Class 2 holds no stored record and the position is far from both, so the instance cannot
  // match. It always adds one new record.
  Instances in{{"bodyinside", {makeInstance(2, {-1, -1, -1})}}};
  ASSERT_TRUE(update(in));
  History after = load();
  std::set<std::string> ids;
  for (const auto & bucket : after.body_parts["bodyinside"]) {
    for (const Record & r : bucket.second) {
      ids.insert(r.stain_id);
    }
  }
  // The id of the new record is drawn at run time, so it is taken out first. What remains are the
  // ids that survived from the file.
  ids.erase(in.at("bodyinside").front().stain_id);
  if (c.warning != nullptr) {
    EXPECT_EQ(tarvic_test::readTextFile(store().historyBackupPath("u1").string()), text);
    EXPECT_TRUE(ids.empty()) << "the live history starts afresh with the new dirt only";
  } else {
    EXPECT_FALSE(fs::exists(store().historyBackupPath("u1")));
    EXPECT_EQ(ids, (std::set<std::string>{"a1", "sound1"}));
  }
}

// The pairs sit on either side of a rule. A box whose minimum equals its maximum is sound, as is a
// count of 2147483647, the largest 32-bit int. JSON true is not accepted as a count although it
// would convert to 1.
INSTANTIATE_TEST_SUITE_P(Records, HistoryRecordCheck, ::testing::Values(
  // Missing fields.
  RecordCheckCase{"MissingCenter", R"({"stain_id": "a1", "lifetime_match_count": 2})", kFieldInvalid},
  RecordCheckCase{"MissingCount", R"({"stain_id": "a1", "center_3d": [0.1, 0.2, 0.3]})", kFieldInvalid},
  RecordCheckCase{"OnlyBoxMax", rec(R"("bbox_3d_max": [1, 1, 1])"), kFieldInvalid},
  // Wrong types.
  RecordCheckCase{"StainIdNumber", R"({"stain_id": 7, "center_3d": [0, 0, 0], "lifetime_match_count": 1})",
    kFieldInvalid},
  RecordCheckCase{"CenterObject", R"({"stain_id": "a1", "center_3d": {"x": 0}, "lifetime_match_count": 1})",
    kFieldInvalid},
  RecordCheckCase{"Bbox2dTextCorner", rec(R"("bbox_2d": [1, 2, "3", 4])"), kFieldInvalid},
  RecordCheckCase{"CountText", R"({"stain_id": "a1", "center_3d": [0, 0, 0], "lifetime_match_count": "2"})",
    kFieldInvalid},
  RecordCheckCase{"CountBoolean", R"({"stain_id": "a1", "center_3d": [0, 0, 0], "lifetime_match_count": true})",
    kFieldInvalid},
  RecordCheckCase{"StatusNumber", rec(R"("status": 1)"), kFieldInvalid},
  RecordCheckCase{"ConfirmedExpiryNumber", rec(R"("status": "confirmed", "expires_at": 5)"), kExpiresInvalid},
  // Out-of-range or malformed values.
  RecordCheckCase{"CenterFourValues",
    R"({"stain_id": "a1", "center_3d": [0, 0, 0, 0], "lifetime_match_count": 1})", kFieldInvalid},
  RecordCheckCase{"BoxMinTwoValues", rec(R"("bbox_3d_min": [0, 0], "bbox_3d_max": [1, 1, 1])"), kFieldInvalid},
  RecordCheckCase{"BoxMaxBeyondFloat", rec(R"("bbox_3d_min": [0, 0, 0], "bbox_3d_max": [1, 1e39, 1])"),
    kFieldInvalid},
  RecordCheckCase{"StatusUnknown", rec(R"("status": "old")"), kFieldInvalid},
  RecordCheckCase{"StampWords", rec(R"("first_seen_at": "yesterday")"), kStampInvalid},
  // Sound at the edge.
  RecordCheckCase{"BoxMinEqualsMax", rec(R"("bbox_3d_min": [1, 1, 1], "bbox_3d_max": [1, 1, 1])"), nullptr},
  RecordCheckCase{"CountLargest",
    R"({"stain_id": "a1", "center_3d": [0, 0, 0], "lifetime_match_count": 2147483647})", nullptr},
  RecordCheckCase{"CountOne", R"({"stain_id": "a1", "center_3d": [0, 0, 0], "lifetime_match_count": 1})",
    nullptr},
  RecordCheckCase{"NoStatusNoBoxes", rec(), nullptr},
  RecordCheckCase{"EmptyContourAndStamps", rec(R"("contour_b64": "", "first_seen_at": "", "expires_at": "")"),
    nullptr}),
  [](const ::testing::TestParamInfo<RecordCheckCase> & info) { return std::string(info.param.name); });

TEST_F(StainHistoryTest, MissingFileLoadsAsEmptyHistoryWithoutWarning)
{
  tarvic_test::LogCapture capture;
  History h;
  // Set to a value other than the expected one, so the check for 6 proves that the load resets the
  // version even though there is no file to read.
  h.schema_version = 5;
  EXPECT_TRUE(store().loadHistory("u1", h));
  EXPECT_EQ(h.schema_version, 6);
  EXPECT_TRUE(h.updated_at.empty());
  EXPECT_TRUE(h.body_parts.empty());
  EXPECT_EQ(capture.count("", kWarn), 0);
}

// Version 5 keeps its stamps in UTC, and the load turns them into the +08:00 form: 20:30 UTC on 1
// January becomes 04:30 on 2 January. The version number in memory stays 5, so code that gets a
// loaded history must not assume 6.
TEST_F(StainHistoryTest, LoadsSchemaFiveIntoHistoryForm)
{
  writeHistory(R"({"schema_version": 5, "updated_at": "2024-01-01T00:00:00Z",
    "bodyinside": {"007": [{"stain_id": "s1", "center_3d": [0.5, -1, 2e-3], "lifetime_match_count": 6,
      "status": "confirmed", "confirmed_at": "2024-01-01T20:30:00Z", "expires_at": "2024-01-08T20:30:00Z",
      "bbox_2d": [1, 2, 3, 4], "bbox_3d_min": [0, 0, 0], "bbox_3d_max": [1, 1, 1], "contour_b64": "QUJD"}],
      "2": [{"stain_id": "s2", "center_3d": [0, 0, 0], "lifetime_match_count": 1}]}})");
  const History h = load();
  EXPECT_EQ(h.schema_version, 5);
  EXPECT_EQ(h.updated_at, "2024-01-01T08:00:00+08:00");
  ASSERT_EQ(h.body_parts.count("bodyinside"), 1u);
  const auto & part = h.body_parts.at("bodyinside");
  // Class keys are compared as numbers once loaded, so leading zeros disappear.
  ASSERT_EQ(part.count(7), 1u) << "class key 007 is class 7";
  const Record & r = part.at(7).front();
  EXPECT_EQ(r.confirmed_at, "2024-01-02T04:30:00+08:00");
  EXPECT_EQ(r.expires_at, "2024-01-09T04:30:00+08:00");
  EXPECT_EQ(r.status, "confirmed");
  EXPECT_TRUE(r.has_bbox_3d);
  EXPECT_FLOAT_EQ(r.center_3d[2], 0.002F);
  EXPECT_EQ(r.contour_b64, "QUJD");
  EXPECT_EQ(part.at(2).front().status, "normal") << "a record without status is normal";
  EXPECT_FALSE(part.at(2).front().has_bbox_3d);
}

TEST_F(StainHistoryTest, AliasRenamesAndMergesBodyParts)
{
  // Set before writeHistory(), which builds the manager. Two old names lead to one new name, so
  // the records of class 1 must be joined in one bucket rather than one list replacing the other.
  config.mesh_body_part_alias = {{"old", "new"}, {"older", "new"}};
  writeHistory(R"({"schema_version": 6,
    "old": {"1": [{"stain_id": "a", "center_3d": [0,0,0], "lifetime_match_count": 1}]},
    "older": {"1": [{"stain_id": "b", "center_3d": [0,0,0], "lifetime_match_count": 1}]}})");
  const History h = load();
  ASSERT_EQ(h.body_parts.size(), 1u);
  const auto & records = h.body_parts.at("new").at(1);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].stain_id, "a");
  EXPECT_EQ(records[1].stain_id, "b");
}

TEST_F(StainHistoryTest, AliasOntoRootFieldIsIgnored)
{
  // Body parts share the root object with schema_version and updated_at. Records renamed to
  // updated_at would collide with that field on the next save, so the manager drops such an alias
  // with a warning.
  config.mesh_body_part_alias = {{"old", "updated_at"}};
  writeHistory(R"({"schema_version": 6,
    "old": {"1": [{"stain_id": "a", "center_3d": [0,0,0], "lifetime_match_count": 1}]}})");
  tarvic_test::LogCapture capture;
  Instances in{{"bodyinside", {makeInstance(1, {5, 5, 5})}}};
  ASSERT_TRUE(update(in));
  EXPECT_TRUE(capture.contains("body part alias 'old' -> 'updated_at' ignored", kWarn));
  const History h = load();
  ASSERT_EQ(h.body_parts.count("old"), 1u) << "the records stay under their own name";
  // One record kept under its own name plus the new one from the update.
  EXPECT_EQ(recordCount(h), 2u);
}

// ---------------------------------------------------------------------------------------------
// Saving
// ---------------------------------------------------------------------------------------------

TEST_F(StainHistoryTest, SaveWritesExactBytes)
{
  History h;
  h.updated_at = "2024-05-06T07:08:09+08:00";
  // 0.05 has no exact binary form. The float is widened to double when written, which gives
  // 0.05000000074505806 in the file, while -1.0 and 2.5 are exact and stay short.
  Record a = makeRecord("0000000a", {0.05F, -1.0F, 2.5F});
  a.contour_b64 = "QUJD";
  a.first_seen_at = "";
  a.last_seen_at = "";
  Record b = makeRecord("0000000b", {0.0F, 0.0F, 0.0F}, "confirmed", 7,
    "2024-01-08T08:00:00+08:00");
  b.has_bbox_3d = true;
  b.bbox_3d_min = {-0.25F, 0.0F, 1.0F};
  b.bbox_3d_max = {0.25F, 0.5F, 1.0F};
  b.bbox_2d = {0.0F, 0.0F, 0.0F, 0.0F};
  h.body_parts["bodyupper"][2].push_back(a);
  h.body_parts["bodyupper"][10].push_back(b);
  h.body_parts["bodyupper"][11];            // empty class: not written
  h.body_parts["circleoutside"][1];          // body part without records: not written
  ASSERT_TRUE(store().saveHistory("u1", h));

  // Keys come out in text order, which puts class "10" before class "2". The record without a 3D
  // box lacks both of its keys, whereas empty stamps and an empty contour are written as empty
  // texts. The file ends at the closing brace without a line break.
  const std::string expected =
    "{\n"
    "  \"bodyupper\": {\n"
    "    \"10\": [\n"
    "      {\n"
    "        \"bbox_2d\": [\n          0.0,\n          0.0,\n          0.0,\n          0.0\n        ],\n"
    "        \"bbox_3d_max\": [\n          0.25,\n          0.5,\n          1.0\n        ],\n"
    "        \"bbox_3d_min\": [\n          -0.25,\n          0.0,\n          1.0\n        ],\n"
    "        \"center_3d\": [\n          0.0,\n          0.0,\n          0.0\n        ],\n"
    "        \"confirmed_at\": \"2024-01-01T08:00:00+08:00\",\n"
    "        \"contour_b64\": \"\",\n"
    "        \"expires_at\": \"2024-01-08T08:00:00+08:00\",\n"
    "        \"first_seen_at\": \"2024-01-01T08:00:00+08:00\",\n"
    "        \"last_seen_at\": \"2024-01-01T08:00:00+08:00\",\n"
    "        \"lifetime_match_count\": 7,\n"
    "        \"stain_id\": \"0000000b\",\n"
    "        \"status\": \"confirmed\"\n"
    "      }\n"
    "    ],\n"
    "    \"2\": [\n"
    "      {\n"
    "        \"bbox_2d\": [\n          1.0,\n          2.0,\n          3.0,\n          4.0\n        ],\n"
    "        \"center_3d\": [\n          0.05000000074505806,\n          -1.0,\n          2.5\n        ],\n"
    "        \"confirmed_at\": \"\",\n"
    "        \"contour_b64\": \"QUJD\",\n"
    "        \"expires_at\": \"\",\n"
    "        \"first_seen_at\": \"\",\n"
    "        \"last_seen_at\": \"\",\n"
    "        \"lifetime_match_count\": 1,\n"
    "        \"stain_id\": \"0000000a\",\n"
    "        \"status\": \"normal\"\n"
    "      }\n"
    "    ]\n"
    "  },\n"
    "  \"schema_version\": 6,\n"
    "  \"updated_at\": \"2024-05-06T07:08:09+08:00\"\n"
    "}";
  EXPECT_EQ(tarvic_test::readTextFile(historyFile()), expected);
  // A finished save leaves no temporary file under this name.
  EXPECT_FALSE(fs::exists(historyFile() + ".tmp"));

  // What is written loads back unchanged.
  const History back = load();
  ASSERT_TRUE(store().saveHistory("u1", back));
  EXPECT_EQ(tarvic_test::readTextFile(historyFile()), expected);
}

TEST_F(StainHistoryTest, EmptyHistoryGetsCurrentTimeAndTwoRootKeys)
{
  // A history without its own time stamp is given the current one while it is turned into JSON, so
  // the document is complete even when there are no records.
  const json doc = store().historyToJson(History());
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.at("schema_version"), 6);
  const std::string stamp = doc.at("updated_at").get<std::string>();
  // Nineteen characters of date and time plus the six of +08:00.
  EXPECT_EQ(stamp.size(), 25u);
  // The second alternative covers a clock that moved on between the two calls. It then accepts a
  // stamp that the formatter reproduces unchanged.
  EXPECT_TRUE(stamp == StainHistoryManager::nowBeijingString() ||
    StainHistoryManager::addHours(stamp, 0) == stamp);
}

TEST_F(StainHistoryTest, SaveRecreatesRemovedDirectory)
{
  // store() creates the directory in the constructor, and it is removed right afterwards. The save
  // has to create it again itself, as the manager lives longer than it can rely on the directory.
  fs::remove_all(store().historyDir());
  ASSERT_TRUE(store().saveHistory("u1", History()));
  const std::string text = tarvic_test::readTextFile(historyFile());
  EXPECT_EQ(text.back(), '}');
}

TEST_F(StainHistoryTest, FailedSaveKeepsPreviousFile)
{
  saveRecords("bodyinside", {{1, {makeRecord("keep", {0, 0, 0})}}});
  const std::string before = tarvic_test::readTextFile(historyFile());
  // The snapshot is compared after each failed save, so a temporary file left behind would show as
  // well as a changed history.
  const tarvic_test::FileSnapshot files = tarvic_test::snapshotFiles(store().historyDir());

  // The temporary file cannot be written: the history stays as it was, nothing is left behind.
  {
    tarvic_test::LogCapture capture;
    {
      // Even an empty history has two root keys and takes more than 8 bytes, so writing the
      // temporary file must fail. The inner block ends the limit before the log is examined and
      // further files are touched.
      const tarvic_test::FileSizeLimit limit(8);
      EXPECT_FALSE(store().saveHistory("u1", History()));
    }
    EXPECT_EQ(capture.count("StainHistoryManager: 写入历史文件失败 " + historyFile() +
      ": cannot write temporary file ", kWarn), 1);
  }
  EXPECT_EQ(tarvic_test::readTextFile(historyFile()), before);
  EXPECT_TRUE(tarvic_test::snapshotFiles(store().historyDir()) == files);

  // The rename fails (the target became a non-empty directory): no temporary file stays.
  const std::string other = store().historyPath("u2").string();
  // A file cannot be renamed over a directory, so this failure comes at the last step, when the
  // temporary file is already complete and must be removed again.
  fs::create_directories(fs::path(other) / "inner");
  {
    tarvic_test::LogCapture capture;
    EXPECT_FALSE(store().saveHistory("u2", History()));
    EXPECT_EQ(capture.count("StainHistoryManager: 写入历史文件失败 " + other + ": cannot replace " + other, kWarn),
      1);
  }
  EXPECT_TRUE(fs::is_empty(fs::path(other) / "inner"));
  EXPECT_TRUE(tarvic_test::snapshotFiles(store().historyDir()) == files);
}

TEST_F(StainHistoryTest, HistoryNeverGrowsPastTheCapItIsReadWith)
{
  // Both histories start with the same record. The update of u2 then shows how many bytes the same
  // update of u1 will need, as ids and stamps have a fixed width.
  for (const char * uuid : {"u1", "u2"}) {
    saveRecords("bodyinside", {{1, {makeRecord("a", {0, 0, 0})}}}, uuid);
  }
  // What the update saves, measured on a copy of the history.
  const auto newStain = [] { return Instances{{"bodyinside", {makeInstance(2, {5, 5, 5}, "iVBORw0KGgo=")}}}; };
  Instances probe = newStain();
  ASSERT_TRUE(update(probe, nullptr, "u2"));
  const std::size_t saved_size = fs::file_size(historyFile("u2"));
  // Kept for the direct save further down, which would write a file of saved_size bytes.
  const History grown = load("u2");
  const std::string before = tarvic_test::readTextFile(historyFile());

  // One byte below what the update needs, so the refusal is tested right at the edge. resetStore()
  // makes the next store() build a manager with this cap.
  config.max_file_bytes = saved_size - 1;
  resetStore();
  Instances in = newStain();
  StainHistoryManager::UpdateResult result;
  {
    tarvic_test::LogCapture capture;
    EXPECT_FALSE(update(in, &result));
    EXPECT_EQ(capture.count("StainHistoryManager: history not saved " + historyFile() + ": ", kWarn), 1);
  }
  EXPECT_EQ(result.failure, "the history would be " + std::to_string(saved_size) + " bytes, more than the " +
    std::to_string(saved_size - 1) + " bytes the history reader accepts (kMaxDataFileBytes); nothing was changed");
  EXPECT_EQ(tarvic_test::readTextFile(historyFile()), before);
  // The size is judged before anything on disk is touched, so neither a temporary file nor a
  // backup may appear.
  for (const auto & entry : fs::directory_iterator(store().historyDir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.find(".tmp") == std::string::npos && name.find("_backup") == std::string::npos) << name;
  }
  // A direct save is held to the same cap, and so is the reader.
  EXPECT_FALSE(store().saveHistory("u1", grown));
  EXPECT_EQ(tarvic_test::readTextFile(historyFile()), before);
  History unread;
  // The file of u2 is one byte over the cap, so the reader refuses it. A writer with a looser
  // limit than the reader would produce a history that can no longer be opened.
  EXPECT_FALSE(store().loadHistory("u2", unread));

  // At exactly the cap the update is saved, and a store with that cap reads it back.
  config.max_file_bytes = saved_size;
  resetStore();
  Instances again = newStain();
  ASSERT_TRUE(update(again, &result));
  EXPECT_TRUE(result.failure.empty());
  EXPECT_EQ(fs::file_size(historyFile()), saved_size);
  // The record stored at the start and the one added by this update.
  EXPECT_EQ(recordCount(load()), 2u);
}

class OccupiedHistoryNames : public StainHistoryTest,
  public ::testing::WithParamInterface<tarvic_test::Occupant> {};

TEST_P(OccupiedHistoryNames, AreReplacedNotWaitedOnOrWrittenThrough)
{
  // Detects writes that go through an occupied name: text meant for the history must not turn up
  // in this file.
  const fs::path victim = dir.path() / "victim.txt";
  tarvic_test::writeVictim(victim);
  // An invalid history, so that the update backs it up first; the names of the backup in the
  // making and of a fixed temporary file beside the history are taken.
  writeHistory("{");
  tarvic_test::occupy(store().historyBackupPath("u1").string() + ".new", GetParam(), victim);
  tarvic_test::occupy(historyFile() + ".tmp", GetParam(), victim);
  Instances in{{"bodyinside", {makeInstance(1, {0, 0, 0})}}};
  bool done = false;
  // The call has to come back without help. Opening a name that is, say, a pipe can block until
  // somebody opens the other end, so the names must be replaced and not opened as found.
  EXPECT_TRUE(tarvic_test::returnsByItself([&] { done = update(in); }, store().historyDir()));
  EXPECT_TRUE(done);
  EXPECT_EQ(tarvic_test::readTextFile(store().historyBackupPath("u1").string()), "{");
  EXPECT_EQ(recordCount(load()), 1u);

  // A save straight over whatever is at the history's name.
  fs::remove(historyFile());
  tarvic_test::occupy(historyFile(), GetParam(), victim);
  EXPECT_TRUE(tarvic_test::returnsByItself([&] { done = store().saveHistory("u1", History()); },
    store().historyDir()));
  EXPECT_TRUE(done);
  // The history must end as an ordinary file of its own, with whatever held the name before
  // replaced by it.
  EXPECT_TRUE(tarvic_test::isPlainFile(historyFile()));
  EXPECT_TRUE(tarvic_test::victimUntouched(victim));
}

INSTANTIATE_TEST_SUITE_P(Occupants, OccupiedHistoryNames, ::testing::ValuesIn(tarvic_test::allOccupants()),
  tarvic_test::OccupantTestName());

TEST_F(StainHistoryTest, WritingNeverLetsBodyPartReplaceRootKey)
{
  History h;
  h.updated_at = "2024-05-06T07:08:09+08:00";
  // Records under the name of a root field have no place in the file. They are left out with one
  // warning each and the remaining record is still saved, so a save can succeed with fewer records
  // than the history in memory had.
  h.body_parts["updated_at"][1].push_back(makeRecord("x1", {0, 0, 0}));
  h.body_parts["schema_version"][1].push_back(makeRecord("x2", {0, 0, 0}));
  h.body_parts["bodyinside"][1].push_back(makeRecord("x3", {0, 0, 0}));
  tarvic_test::LogCapture capture;
  const json doc = store().historyToJson(h);
  EXPECT_EQ(doc.at("schema_version"), 6);
  EXPECT_EQ(doc.at("updated_at"), "2024-05-06T07:08:09+08:00");
  EXPECT_EQ(capture.count("cannot be stored", kWarn), 2);
  ASSERT_TRUE(store().saveHistory("u1", h));
  const History back = load();
  EXPECT_EQ(recordCount(back), 1u);
}

// ---------------------------------------------------------------------------------------------
// Backup and reset
// ---------------------------------------------------------------------------------------------

TEST_F(StainHistoryTest, PrepareBacksUpInvalidFileAndStartsAfresh)
{
  // Valid JSON with an unknown version, so the file fails on its content and not on its syntax.
  const std::string bad = R"({"schema_version": 7, "keep": "me"})";
  writeHistory(bad);
  tarvic_test::LogCapture capture;
  History h;
  // Called here without the save that normally follows in an update. This shows the state in
  // between: the backup exists, the caller holds an empty version 6 history, and the live file is
  // still the old one. A process that stops at this point loses nothing.
  ASSERT_TRUE(store().prepareHistoryForUpdate("u1", h));
  EXPECT_TRUE(h.body_parts.empty());
  EXPECT_EQ(h.schema_version, 6);
  EXPECT_EQ(tarvic_test::readTextFile(store().historyBackupPath("u1").string()), bad);
  EXPECT_EQ(tarvic_test::readTextFile(historyFile()), bad) << "the bad file stays until the save";
  EXPECT_EQ(capture.count("StainHistoryManager: history schema/content mismatch; backup=" +
    store().historyBackupPath("u1").string() + " action=reset_to_latest_schema", kWarn), 1);
  EXPECT_TRUE(capture.contains("Stain history directory: " + store().historyDir().string()));
  EXPECT_TRUE(capture.contains("Stain history file: " + historyFile()));
}

TEST_F(StainHistoryTest, PrepareReportsFailedBackup)
{
  writeHistory("{");
  // A non-empty directory at the backup name cannot be replaced, so no backup can be made. The
  // update must then stop, since saving would overwrite the only copy of the file.
  fs::create_directories(fs::path(store().historyBackupPath("u1")) / "inner");
  tarvic_test::LogCapture capture;
  History h;
  EXPECT_FALSE(store().prepareHistoryForUpdate("u1", h));
  EXPECT_EQ(capture.count("StainHistoryManager: schema/content mismatch; backup failed path=" +
    historyFile() + " backup=" + store().historyBackupPath("u1").string() + " error=", kWarn), 1);
  Instances in{{"bodyinside", {makeInstance(1, {0, 0, 0})}}};
  EXPECT_FALSE(update(in));
  EXPECT_EQ(tarvic_test::readTextFile(historyFile()), "{") << "the bad file is not replaced";
}

TEST_F(StainHistoryTest, DirectoryInPlaceOfTheFileIsReportedAsUnopenable)
{
  // Opening fails here before any content is seen, and the message for it differs from the one for
  // content that could not be read.
  fs::create_directories(historyFile());
  tarvic_test::LogCapture capture;
  History h;
  EXPECT_FALSE(store().loadHistory("u1", h));
  EXPECT_EQ(capture.count("StainHistoryManager: 打开历史文件失败 " + historyFile(), kWarn), 1);
  EXPECT_FALSE(capture.contains("读取历史文件失败"));
}

TEST_F(StainHistoryTest, UpdateOfZeroByteFileBacksUpAndReplaces)
{
  // An empty file is present but invalid, which is not the same as no file. It is therefore backed
  // up, with its zero bytes, and history_before holds an empty history instead of the null that
  // stands for no file.
  writeHistory("");
  Instances in{{"bodyinside", {makeInstance(1, {0, 0, 0})}}};
  StainHistoryManager::UpdateResult result;
  ASSERT_TRUE(update(in, &result));
  EXPECT_TRUE(fs::exists(store().historyBackupPath("u1")));
  EXPECT_EQ(fs::file_size(store().historyBackupPath("u1")), 0u);
  ASSERT_TRUE(result.history_before.is_object()) << "the file existed: the empty replacement";
  EXPECT_EQ(result.history_before.size(), 2u);
  EXPECT_EQ(recordCount(load()), 1u);
}

TEST_F(StainHistoryTest, DuplicateBodyPartIsAnInvalidFileThatIsBackedUp)
{
  // The first body part would be dropped silently by a save after loading the last one.
  const std::string text = R"({"schema_version": 6, "bodyinside": {"1": [)" +
    rec("", R"("stain_id": "kept1", "center_3d": [0, 0, 0], "lifetime_match_count": 1)") +
    R"(]}, "bodyinside": {"2": [)" +
    rec("", R"("stain_id": "kept2", "center_3d": [1, 1, 1], "lifetime_match_count": 1)") +
    "]}}";
  writeHistory(text);
  Instances in{{"bodyupper", {makeInstance(1, {0, 0, 0})}}};
  ASSERT_TRUE(update(in));
  EXPECT_EQ(tarvic_test::readTextFile(store().historyBackupPath("u1").string()), text);
  // Only the new record is live. Both stored records, the one under the first key and the one
  // under the second, are found in the backup.
  EXPECT_EQ(recordCount(load()), 1u);
}

// Several invalid files in turn: each one's backup is kept, the newest under the fixed name, the
// earlier ones moved down the numbered names, the oldest dropped past the bound.
TEST_F(StainHistoryTest, BackupsNeverReplaceEachOtherAndTheOldestGoesFirst)
{
  // Enough rounds to push two backups out. With K earlier backups kept there are K + 3 events: the
  // fixed name ends up with event K + 3, number 1 with K + 2 and number K with event 3, while
  // events 1 and 2 are gone.
  const int events = StainHistoryManager::kEarlierBackupsKept + 3;
  const auto badText = [](int k) { return "{\"schema_version\": 7, \"event\": " + std::to_string(k) + "}"; };
  for (int k = 1; k <= events; ++k) {
    // Overwrites the valid history that the previous round saved, so each round starts with a bad
    // file again.
    writeHistory(badText(k));
    Instances in{{"bodyinside", {makeInstance(1, {0, 0, 0})}}};
    ASSERT_TRUE(update(in)) << k;
    EXPECT_EQ(tarvic_test::readTextFile(store().historyBackupPath("u1").string()), badText(k));
  }
  for (int n = 1; n <= StainHistoryManager::kEarlierBackupsKept; ++n) {
    EXPECT_EQ(tarvic_test::readTextFile(store().earlierBackupPath("u1", n).string()),
      badText(events - n)) << n;
  }
  std::size_t files = 0;
  for (const auto & entry : fs::directory_iterator(store().historyDir())) {
    // rfind with position 0 tests for a prefix. It counts the fixed name, the numbered names and
    // any leftover of a backup in the making.
    files += entry.path().filename().string().rfind("u1_backup", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(files, static_cast<std::size_t>(StainHistoryManager::kEarlierBackupsKept) + 1)
    << "nothing beyond the bound, no side file left behind";
  EXPECT_EQ(store().earlierBackupPath("u1", 2), store().historyDir() / "u1_backup.json.2");
}

TEST_F(StainHistoryTest, FailedBackupMovesNoEarlierBackup)
{
  writeHistory("{");
  tarvic_test::writeTextFile(store().historyBackupPath("u1").string(), "newest");
  tarvic_test::writeTextFile(store().earlierBackupPath("u1", 1).string(), "earlier");
  // A directory where the earlier backup would move to: moving the backups down cannot finish.
  fs::create_directories(store().earlierBackupPath("u1", 2) / "x");
  Instances in{{"bodyinside", {makeInstance(1, {0, 0, 0})}}};
  // The shift of the older backups fails, so the update must give up with all files under their
  // former names. The newest backup in particular must not have been overwritten before the
  // failure was noticed.
  EXPECT_FALSE(update(in));
  EXPECT_EQ(tarvic_test::readTextFile(historyFile()), "{");
  EXPECT_EQ(tarvic_test::readTextFile(store().historyBackupPath("u1").string()), "newest");
  EXPECT_EQ(tarvic_test::readTextFile(store().earlierBackupPath("u1", 1).string()), "earlier");
}

// ---------------------------------------------------------------------------------------------
// A read that fails is not an invalid file
// ---------------------------------------------------------------------------------------------

/// Throws, at one named stage of the store, what a failed allocation or length check throws.
std::unique_ptr<tarvic_test::StageAction> stageFault(const char * stage, bool length_error)
{
  // Both exceptions can come from growing a string while a large file is read. The caller keeps
  // the returned object for the span of the call under test and then drops it, after which reads
  // work again.
  return std::make_unique<tarvic_test::StageAction>(stage, [length_error] {
      if (length_error) {
        throw std::length_error("basic_string::_M_create");
      }
      throw std::bad_alloc();
    });
}

/// What keeps the history file from being read when no stage fault is injected.
enum class FileFault { kNone, kNoReadPermission, kDirectory, kOverSizeCap };

struct ReadFailureCase
{
  const char * name;
  const char * stage;  // nullptr: `file` makes the file itself unreadable
  // Chooses between the two exceptions and has a meaning only when a stage is named.
  bool length_error;
  FileFault file;
  /// What result.failure holds after its fixed start.
  std::string reason;
};

std::ostream & operator<<(std::ostream & os, const ReadFailureCase & c) { return os << c.name; }

class HistoryReadFailure : public StainHistoryTest, public ::testing::WithParamInterface<ReadFailureCase> {};

// A failed read says nothing about the content, so it must not lead to the backup and fresh start
// used for invalid files. Otherwise a short lack of memory would replace twenty good records with
// an empty history. The test then removes the cause and checks that a later update still finds all
// of them.
TEST_P(HistoryReadFailure, LeavesTheHistoryUntouchedAndFailsTheUpdate)
{
  const ReadFailureCase & c = GetParam();
  std::vector<Record> records;
  for (int k = 0; k < 20; ++k) {
    records.push_back(makeRecord("r" + std::to_string(k), {0.1F * static_cast<float>(k), 0, 0}));
  }
  saveRecords("bodyinside", {{1, records}});
  const std::string before = tarvic_test::readTextFile(historyFile());
  switch (c.file) {
    case FileFault::kNone:
      break;
    case FileFault::kNoReadPermission:
      if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads a file of mode 000";
      }
      fs::permissions(historyFile(), fs::perms::none);
      break;
    case FileFault::kDirectory:
      fs::remove(historyFile());
      fs::create_directories(fs::path(historyFile()) / "inner");
      break;
    case FileFault::kOverSizeCap:
      // Zeros past the end, not stored on disk: one byte more than the reader reads. Root may
      // read anything, so this is the row that runs wherever the suite runs.
      fs::resize_file(historyFile(), config.max_file_bytes + 1);
      break;
  }
  {
    // Declared outside the if so that the fault stays in place until the update has returned.
    std::unique_ptr<tarvic_test::StageAction> fault;
    if (c.stage != nullptr) {
      fault = stageFault(c.stage, c.length_error);
    }
    tarvic_test::LogCapture capture;
    Instances in{{"bodyinside", {makeInstance(2, {5, 5, 5})}}};
    StainHistoryManager::UpdateResult result;
    EXPECT_FALSE(update(in, &result));
    EXPECT_NE(result.failure.find(c.reason), std::string::npos) << result.failure;
    // The other stage fails after the file was read, with a message of its own, so the fixed start
    // is expected only for faults of the read itself.
    if (c.stage == nullptr || std::string(c.stage) == "read") {
      EXPECT_EQ(result.failure.rfind("the history file cannot be read, so it is left as it is: ", 0), 0u)
        << result.failure;
    }
    EXPECT_FALSE(capture.contains("action=reset_to_latest_schema"));
    for (const auto & entry : fs::directory_iterator(store().historyDir())) {
      EXPECT_EQ(entry.path().filename().string().find("_backup"), std::string::npos)
        << "no backup of a file that was never read: " << entry.path();
    }
  }
  // The original file was removed to make room for the directory, so there is nothing to compare
  // or restore and the case ends here.
  if (c.file == FileFault::kDirectory) {
    EXPECT_TRUE(fs::is_directory(historyFile()));
    return;
  }
  if (c.file == FileFault::kOverSizeCap) {
    EXPECT_EQ(fs::file_size(historyFile()), config.max_file_bytes + 1);
    // Cuts off the zeros again, which brings the file back to its former bytes.
    fs::resize_file(historyFile(), before.size());
  }
  // Needed for the row that took away the read permission; for the others it makes no difference
  // to the outcome.
  fs::permissions(historyFile(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(tarvic_test::readTextFile(historyFile()), before);
  // Once the read works again, the next update builds on every stored record.
  Instances again{{"bodyinside", {makeInstance(2, {5, 5, 5})}}};
  ASSERT_TRUE(update(again));
  // The twenty stored records and one new one, which is of another class and far away, so it
  // cannot match: 21 in all.
  EXPECT_EQ(recordCount(load()), records.size() + 1);
}

// The last row takes its numbers from kMaxDataFileBytes, while the test sizes the file by
// config.max_file_bytes. It therefore also holds the default of that setting to the reader's
// limit.
INSTANTIATE_TEST_SUITE_P(Cases, HistoryReadFailure, ::testing::Values(
  ReadFailureCase{"AllocationWhileReading", "read", false, FileFault::kNone, "u1.json: std::bad_alloc"},
  ReadFailureCase{"LengthErrorWhileReading", "read", true, FileFault::kNone, "u1.json: basic_string::_M_create"},
  ReadFailureCase{"AllocationForHistoryBefore", "history_before", false, FileFault::kNone,
    "cannot record the history before the update: std::bad_alloc"},
  ReadFailureCase{"FileWithoutReadPermission", nullptr, false, FileFault::kNoReadPermission,
    "cannot open /"},
  ReadFailureCase{"DirectoryInPlaceOfTheFile", nullptr, false, FileFault::kDirectory, "u1.json is not a regular file"},
  ReadFailureCase{"FileOverTheSizeCap", nullptr, false, FileFault::kOverSizeCap,
    "u1.json has " + std::to_string(orvane_base_utils::kMaxDataFileBytes + 1) + " bytes, more than " +
    std::to_string(orvane_base_utils::kMaxDataFileBytes)}),
  [](const ::testing::TestParamInfo<ReadFailureCase> & info) { return std::string(info.param.name); });

TEST_F(StainHistoryTest, LoadFailsWhenTheReadRunsOutOfMemory)
{
  saveRecords("bodyinside", {{1, {makeRecord("a", {0, 0, 0})}}});
  const auto fault = stageFault("read", false);
  tarvic_test::LogCapture capture;
  History h;
  // The exception must be caught inside the manager and come out as false with a warning, as
  // callers of loadHistory check only the return value.
  EXPECT_FALSE(store().loadHistory("u1", h));
  EXPECT_EQ(capture.count("StainHistoryManager: 读取历史文件失败 " + historyFile() + ": std::bad_alloc",
    kWarn), 1);
}

// ---------------------------------------------------------------------------------------------
// Old-stain lookup
// ---------------------------------------------------------------------------------------------

class OldStainLookup : public StainHistoryTest
{
protected:
  // Class 1 has one usable confirmed record, c1, and a normal one. Class 2 has a normal record and
  // a confirmed one that has expired, so nothing there may be reported. Class 5 is used for
  // matching across classes. The save builds the manager before the test body runs, so tests of
  // this fixture that alter the config call resetStore().
  void SetUp() override
  {
    saveRecords("bodyinside", {
      {1, {makeRecord("c1", {0.0F, 0.0F, 0.0F}, "confirmed", 6),
        makeRecord("n1", {0.5F, 0.0F, 0.0F}, "normal", 3)}},
      {2, {makeRecord("n2", {0.0F, 0.0F, 0.0F}, "normal", 2),
        makeRecord("x2", {0.0F, 0.0F, 0.0F}, "confirmed", 6, kPast)}},
      {5, {makeRecord("c5", {1.0F, 1.0F, 1.0F}, "confirmed", 9)}},
    });
  }

  // Builds one cloud and one instance for each centre; both vectors need the same length. The
  // instances carry a wrong centre, which is marked as absent, and leftover texts, so a test can
  // tell that the lookup resets them and takes the centre from the cloud. That centre lies 0.01
  // above the given one in z.
  bool lookup(std::vector<std::array<float, 3>> centres, std::vector<int32_t> classes,
    const std::string & body_part = "bodyinside")
  {
    clouds.clear();
    metas.clear();
    for (std::size_t i = 0; i < centres.size(); ++i) {
      clouds.push_back(cloudAround(centres[i]));
      DirtCloudMeta m = makeInstance(classes[i], {9, 9, 9});
      m.has_center_3d = false;
      m.stain_id = "stale";
      m.no_match_reason = "stale";
      metas.push_back(m);
    }
    return store().matchConfirmedOldStains("u1", "open", body_part, clouds, metas);
  }

  std::vector<StainHistoryManager::PointCloud> clouds;
  std::vector<DirtCloudMeta> metas;
};

TEST_F(OldStainLookup, OutcomeTable)
{
  // Class 9 has no bucket in the history, so the answer IGNORED instead of NO_CLASS shows that
  // ignored classes are sorted out before the history is consulted.
  config.ignore_class_ids = {9};
  resetStore();
  // Each row stops at another stage of the lookup, and the reason names it. For the row beyond the
  // radius the cloud centre is (0.2, 0, 0.01), which is 0.20025 from c1 and prints as 0.200
  // against the limit of 0.050.
  const struct
  {
    const char * name;
    std::array<float, 3> centre;
    int32_t class_id;
    const char * body_part;
    bool old_stain;
    const char * stain_id;
    const char * reason;
  } cases[] = {
    {"matched", {0.01F, 0.0F, 0.0F}, 1, "bodyinside", true, "c1", ""},
    {"beyond radius", {0.2F, 0.0F, 0.0F}, 1, "bodyinside", false, "", "3D:0.200m>[0.050m]"},
    {"only normal and expired", {0.0F, 0.0F, 0.0F}, 2, "bodyinside", false, "", "NO_CONF"},
    {"no class bucket", {0.0F, 0.0F, 0.0F}, 3, "bodyinside", false, "", "NO_CLASS"},
    {"no body part", {0.0F, 0.0F, 0.0F}, 1, "bodyupper", false, "", "NO_HIST"},
    {"ignored class", {0.0F, 0.0F, 0.0F}, 9, "bodyinside", false, "", "IGNORED"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(lookup({c.centre}, {c.class_id}, c.body_part));
    const DirtCloudMeta & m = metas[0];
    EXPECT_EQ(m.is_old_stain, c.old_stain);
    EXPECT_EQ(m.hit_confirmed, c.old_stain);
    EXPECT_EQ(m.history_matched, c.old_stain);
    EXPECT_EQ(m.stain_id, c.stain_id);
    EXPECT_EQ(m.no_match_reason, c.reason);
    EXPECT_TRUE(m.has_center_3d);
    EXPECT_FLOAT_EQ(m.center_3d[0], c.centre[0]);
    if (c.old_stain) {
      EXPECT_EQ(m.lifetime_match_count, 6);
      EXPECT_EQ(m.history_status, "confirmed");
      // The cloud centre is (0.01, 0, 0.01), and the root of 0.0001 + 0.0001 is 0.01414.
      EXPECT_NEAR(m.history_match_distance_m, 0.01414F, 1e-4F);
    } else {
      // Without a match the distance is infinite, so code that compares distances needs no special
      // case for it.
      EXPECT_TRUE(std::isinf(m.history_match_distance_m));
    }
  }
}

TEST_F(OldStainLookup, LogsMatchAndNoMatchLines)
{
  tarvic_test::LogCapture capture;
  // The second cloud centre is (0.3, 0, 0.01), about 0.3002 from c1. The normal record n1 at x =
  // 0.5 is nearer, about 0.2002, yet the line reports c1 and a single candidate: only confirmed
  // records take part in the lookup.
  ASSERT_TRUE(lookup({{0.0F, 0.0F, 0.0F}, {0.3F, 0.0F, 0.0F}}, {1, 1}));
  EXPECT_TRUE(capture.contains("[StainHistory] match result: uuid=u1 body_part=bodyinside "
    "dirt_index=0 cls=1 hist_cls=1 center_3d=[0.000,0.000,0.010] => MATCHED stain_id=c1 "
    "dist_3d=0.0100m contour_dist=N/A(limit=0.3000) elongated_dice=N/A(limit=0.6800) count=6 "
    "candidates=1", RCUTILS_LOG_SEVERITY_INFO));
  EXPECT_TRUE(capture.contains("[StainHistory] match result: uuid=u1 body_part=bodyinside "
    "dirt_index=1 cls=1 center_3d=[0.300,0.000,0.010] => NO_MATCH candidates=1 "
    "nearest_3d=0.3002m(limit=0.0500) nearest_contour=N/A(limit=0.3000)",
    RCUTILS_LOG_SEVERITY_INFO));
}

TEST_F(OldStainLookup, InstancesNeverConsumeRecordsAndTiesGoToSmallerId)
{
  saveRecords("bodyinside", {{1, {makeRecord("b0", {0.0F, 0.02F, 0.0F}, "confirmed"),
      makeRecord("a0", {0.0F, -0.02F, 0.0F}, "confirmed")}}});
  // The z of -0.01 makes up for the 0.01 that the cloud adds, so the centres fall on the origin
  // and the distance to c1 is zero.
  ASSERT_TRUE(lookup({{0.0F, 0.0F, -0.01F}, {0.0F, 0.0F, -0.01F}}, {1, 1}));
  // Both instances sit on c1 (a0 and b0 are 0.02 away): both get it.
  EXPECT_EQ(metas[0].stain_id, "c1");
  EXPECT_EQ(metas[1].stain_id, "c1");

  History h;
  // b0 is stored before a0, so a lookup that kept the first of two equal distances would return
  // b0. The rule by id makes the answer independent of the order in the file.
  h.body_parts["bodyupper"][1] = {makeRecord("b0", {0.0F, 0.02F, 0.0F}, "confirmed"),
    makeRecord("a0", {0.0F, -0.02F, 0.0F}, "confirmed")};
  ASSERT_TRUE(store().saveHistory("u1", h));
  ASSERT_TRUE(lookup({{0.0F, 0.0F, -0.01F}}, {1}, "bodyupper"));
  EXPECT_EQ(metas[0].stain_id, "a0") << "equal distance: byte-wise smaller id";
}

TEST_F(OldStainLookup, CrossClassMatchSearchesEveryBucket)
{
  // With this switch on an instance may match a record of any class. Class 3 has no bucket at all,
  // and the match comes from class 5 at the same spot. The log line names both classes.
  config.cross_class_match = true;
  resetStore();
  tarvic_test::LogCapture capture;
  ASSERT_TRUE(lookup({{1.0F, 1.0F, 0.99F}}, {3}));
  EXPECT_EQ(metas[0].stain_id, "c5");
  EXPECT_TRUE(capture.contains("cls=3 hist_cls=5"));
}

TEST_F(OldStainLookup, InvalidInstancesAreSkippedOthersMatched)
{
  // Four clouds for five instances. The first is sound, the second has a NaN coordinate, the third
  // cloud is empty and the fourth instance has a negative class. The fifth has no cloud at all.
  // None of them may stop the first from being matched, and the call still returns true.
  clouds = {cloudAround({0, 0, 0}), cloudAround({0, 0, 0}), {}, cloudAround({0, 0, 0})};
  clouds[1][2][1] = std::numeric_limits<float>::quiet_NaN();
  metas = {makeInstance(1, {9, 9, 9}), makeInstance(1, {9, 9, 9}), makeInstance(1, {9, 9, 9}),
    makeInstance(-1, {9, 9, 9}), makeInstance(1, {9, 9, 9})};
  for (auto & m : metas) {
    m.has_center_3d = false;
  }
  tarvic_test::LogCapture capture;
  ASSERT_TRUE(store().matchConfirmedOldStains("u1", "", "bodyinside", clouds, metas));
  EXPECT_TRUE(metas[0].is_old_stain);
  for (std::size_t i : {1u, 2u, 3u}) {
    EXPECT_FALSE(metas[i].has_center_3d) << i;
    EXPECT_TRUE(metas[i].no_match_reason.empty()) << i;
    EXPECT_EQ(capture.count("StainHistoryManager: 跳过非法规划脏污实例 index=" + std::to_string(i),
      kWarn), 1);
  }
  EXPECT_FALSE(metas[4].has_center_3d) << "a record without cloud is only reset";
  EXPECT_TRUE(metas[4].no_match_reason.empty());
}

TEST_F(OldStainLookup, BusyLockGivesUpAtOnce)
{
  config.ignore_class_ids = {9};
  resetStore();
  // The lookup asks for a shared lock without waiting, so this exclusive one makes it fail at
  // once. The update behaves differently and waits for the lock.
  ScopedFileLock writer(store().historyLockPath("u1"), ScopedFileLock::Mode::Exclusive, true,
    testLogger());
  ASSERT_TRUE(writer.held());
  tarvic_test::LogCapture capture;
  EXPECT_FALSE(lookup({{0, 0, 0}, {0, 0, 0}}, {1, 9}));
  EXPECT_EQ(capture.count("StainHistoryManager: 获取历史文件共享锁失败 " + historyFile() +
    ": acquire lock", kWarn), 1);
  EXPECT_FALSE(metas[0].is_old_stain);
  // Centres and the answer for ignored classes do not depend on the history, so they are filled in
  // even though the call returns false. Callers must go by the return value and not by a filled
  // field.
  EXPECT_TRUE(metas[0].has_center_3d);
  EXPECT_EQ(metas[1].no_match_reason, "IGNORED");
}

TEST_F(OldStainLookup, ScopeAndSwitchFailures)
{
  tarvic_test::LogCapture capture;
  std::vector<StainHistoryManager::PointCloud> c{cloudAround({0, 0, 0})};
  std::vector<DirtCloudMeta> m{makeInstance(1, {0, 0, 0})};
  // A marker that shows whether the lookup touched the instance. A request refused for its uuid or
  // body part leaves the instances alone.
  m[0].stain_id = "keep";
  EXPECT_FALSE(store().matchConfirmedOldStains("../x", "", "bodyinside", c, m));
  EXPECT_EQ(capture.count("StainHistoryManager: 拒绝非法 uuid='../x'", kWarn), 1);
  EXPECT_FALSE(store().matchConfirmedOldStains("u1", "", "", c, m));
  EXPECT_EQ(m[0].stain_id, "keep");

  writeHistory("{broken");
  EXPECT_FALSE(store().matchConfirmedOldStains("u1", "", "bodyinside", c, m));
  EXPECT_FALSE(fs::exists(store().historyBackupPath("u1"))) << "the lookup never repairs";

  config.filter_enabled = false;
  resetStore();
  // Set anew, because the lookup on the broken file may have cleared it. With the history switched
  // off the call reports success and leaves the marker in place.
  m[0].stain_id = "keep";
  EXPECT_TRUE(store().matchConfirmedOldStains("u1", "", "bodyinside", c, m));
  EXPECT_EQ(m[0].stain_id, "keep");
}

TEST_F(OldStainLookup, MissingHistoryGivesNoHist)
{
  // The assignments yield references to the fixture's members, so the lookup works on those and
  // its results can be read from metas afterwards.
  ASSERT_TRUE(store().matchConfirmedOldStains("nohist", "", "bodyinside",
    clouds = {cloudAround({0, 0, 0})}, metas = {makeInstance(1, {0, 0, 0})}));
  EXPECT_EQ(metas[0].no_match_reason, "NO_HIST");
  EXPECT_FALSE(fs::exists(store().historyPath("nohist")));
}

// ---------------------------------------------------------------------------------------------
// Update after cleaning
// ---------------------------------------------------------------------------------------------

TEST_F(StainHistoryTest, LifeCyclePromotesConfirmsAndReportsOldStain)
{
  // One stain seen six times at the same spot. The first run creates the record with a count of 1
  // and each later run adds one, so the sixth brings it to 6 and turns it from normal to
  // confirmed. The test relies on 6 being the default threshold.
  const std::array<float, 3> spot{0.1F, 0.2F, 0.3F};
  std::string id;
  for (int run = 1; run <= 6; ++run) {
    Instances in{{"bodyinside", {makeInstance(1, spot)}}};
    StainHistoryManager::UpdateResult result;
    ASSERT_TRUE(update(in, &result)) << run;
    const DirtCloudMeta & m = in["bodyinside"][0];
    if (run == 1) {
      id = m.stain_id;
      EXPECT_EQ(id.size(), 8u);
      EXPECT_FALSE(m.history_matched);
      EXPECT_EQ(result.new_records, 1u);
      EXPECT_TRUE(result.history_before.is_null()) << "no file existed";
    } else {
      EXPECT_EQ(m.stain_id, id);
      EXPECT_TRUE(m.history_matched);
      EXPECT_EQ(result.matched_existing, 1u);
      EXPECT_FALSE(result.history_before.is_null());
    }
    // Also false in the sixth run. The flag tells whether the record was confirmed when it was
    // matched, and at that moment it was still normal.
    EXPECT_FALSE(m.hit_confirmed);
    EXPECT_EQ(m.lifetime_match_count, run);
    EXPECT_EQ(m.history_status, run == 6 ? "confirmed" : "normal");
    // The JSON handed back must equal the file, so callers can use it without reading the file
    // again.
    EXPECT_EQ(result.history_after, json::parse(tarvic_test::readTextFile(historyFile())));
  }
  // Kept in a variable because the record pointer below points into it.
  const History promoted = load();
  const Record * r = findRecord(promoted, id);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, "confirmed");
  EXPECT_EQ(r->expires_at, StainHistoryManager::addDays(r->confirmed_at, 7));

  tarvic_test::LogCapture capture;
  // A confirmed stain should have been filtered out before cleaning, so meeting it here gives a
  // warning. The unmatched instance comes first to show that input_index=1 in that warning is the
  // position in the list and not a count.
  Instances in{{"bodyinside", {makeInstance(1, {9, 9, 9}), makeInstance(1, spot)}}};
  StainHistoryManager::UpdateResult result;
  ASSERT_TRUE(update(in, &result));
  const DirtCloudMeta & old = in["bodyinside"][1];
  EXPECT_TRUE(old.hit_confirmed);
  EXPECT_TRUE(old.is_old_stain);
  EXPECT_EQ(old.stain_id, id);
  EXPECT_EQ(old.lifetime_match_count, 6);
  EXPECT_EQ(capture.count("StainHistoryManager: filtered dirt unexpectedly matches confirmed history "
    "uuid=u1 body_part=bodyinside class_id=1 input_index=1 confirmed_hits=1", kWarn), 1);
  EXPECT_EQ(result.input_instances, 2u);
  // The hit on a confirmed record is not counted as a match, and the record's count stays at 6.
  // Only the other instance contributes, as a new record.
  EXPECT_EQ(result.matched_existing, 0u);
  EXPECT_EQ(result.new_records, 1u);
  EXPECT_EQ(result.by_body_part.at("bodyinside").new_records, 1u);
  EXPECT_EQ(findRecord(load(), id)->lifetime_match_count, 6) << "a confirmed record is not counted";
}

TEST_F(StainHistoryTest, SharedAndAmbiguousHits)
{
  // The radius is 0.05. Instances at -0.01 and -0.02 reach r1, but r2 is 0.07 and 0.08 away from
  // them. The instance at 1.02 has both r3 and r4 within about 0.02.
  saveRecords("bodyinside", {{1, {makeRecord("r1", {0.0F, 0, 0}), makeRecord("r2", {0.06F, 0, 0}),
      makeRecord("r3", {1.0F, 0, 0}), makeRecord("r4", {1.04F, 0, 0})}}});
  // Instances 0 and 1 both hit r1 only; instance 2 hits r3 and r4.
  Instances in{{"bodyinside", {makeInstance(1, {-0.01F, 0, 0}), makeInstance(1, {-0.02F, 0, 0}),
      makeInstance(1, {1.02F, 0, 0})}}};
  StainHistoryManager::UpdateResult result;
  ASSERT_TRUE(update(in, &result));
  const auto & m = in["bodyinside"];
  EXPECT_EQ(m[0].stain_id, "r1");
  EXPECT_EQ(m[1].stain_id, "r1");
  EXPECT_NEAR(m[0].history_match_distance_m, 0.01F, 1e-6F);
  EXPECT_NEAR(m[1].history_match_distance_m, 0.02F, 1e-6F);
  EXPECT_EQ(m[2].stain_id, "r3") << "the nearer of the two hits";
  // Counts instances and not records: three instances found a match, although two of them share r1
  // and the third raised two records.
  EXPECT_EQ(result.matched_existing, 3u);
  EXPECT_EQ(result.new_records, 0u);

  const History h = load();
  EXPECT_EQ(findRecord(h, "r1")->lifetime_match_count, 2) << "counted once for two instances";
  EXPECT_FLOAT_EQ(findRecord(h, "r1")->center_3d[0], 0.0F) << "shared hit keeps the geometry";
  EXPECT_EQ(findRecord(h, "r2")->lifetime_match_count, 1);
  EXPECT_EQ(findRecord(h, "r3")->lifetime_match_count, 2);
  // An ambiguous instance counts for each record it reaches, though it is given the id of only
  // one.
  EXPECT_EQ(findRecord(h, "r4")->lifetime_match_count, 2);
  EXPECT_FLOAT_EQ(findRecord(h, "r3")->center_3d[0], 1.0F) << "ambiguous hit keeps the geometry";

  // An unambiguous hit moves the stain to the new sighting.
  Instances again{{"bodyinside", {makeInstance(1, {0.07F, 0, 0})}}};
  again["bodyinside"][0].contour_b64 = "QUJD";
  ASSERT_TRUE(update(again));
  const History moved = load();
  const Record * r2 = findRecord(moved, "r2");
  EXPECT_FLOAT_EQ(r2->center_3d[0], 0.07F);
  EXPECT_EQ(r2->contour_b64, "QUJD");
  EXPECT_TRUE(r2->has_bbox_3d);
}

TEST_F(StainHistoryTest, ConfirmedHitWinsOverNormalAndDeleteNonHitPrunes)
{
  // With this setting a record of a cleaned body part that is not confirmed must be hit in this
  // update or it is removed.
  config.delete_non_hit = true;
  saveRecords("bodyinside", {
    {1, {makeRecord("c1", {0, 0, 0}, "confirmed", 6), makeRecord("n1", {0.01F, 0, 0}, "normal", 2),
      makeRecord("cand", {5, 5, 5}, "candidate", 2)}},
    {2, {makeRecord("n2", {3, 3, 3}), makeRecord("c2", {4, 4, 4}, "confirmed", 6)}}});
  saveRecords("bodyupper", {{1, {makeRecord("u1", {0, 0, 0})}}});
  // Equally near to c1 and n1, at 0.005 each. The confirmed record takes the instance, and n1 gets
  // no credit for it and is removed.
  Instances in{{"bodyinside", {makeInstance(1, {0.005F, 0, 0})}}};
  ASSERT_TRUE(update(in));
  EXPECT_TRUE(in["bodyinside"][0].hit_confirmed);
  const History h = load();
  EXPECT_NE(findRecord(h, "c1"), nullptr);
  EXPECT_NE(findRecord(h, "c2"), nullptr);
  EXPECT_EQ(findRecord(h, "n1"), nullptr) << "hit only through a confirmed instance: pruned";
  EXPECT_EQ(findRecord(h, "cand"), nullptr);
  EXPECT_EQ(findRecord(h, "n2"), nullptr) << "classes without input are pruned too";
  EXPECT_NE(findRecord(h, "u1"), nullptr) << "body parts not in the input keep their records";

  // A body part given with no instances loses all its unconfirmed records, and is still saved.
  Instances empty{{"bodyupper", {}}};
  ASSERT_TRUE(update(empty));
  EXPECT_EQ(load().body_parts.count("bodyupper"), 0u);
}

TEST_F(StainHistoryTest, ExpiryAndIgnoredClassesApplyToWholeHistory)
{
  config.normal_expire_hours = 24;
  // One record for each outcome: two that have expired, one normal and one confirmed, one that has
  // time left, and one in a class that is about to be ignored. The expired record in bodyupper
  // shows that removal is not limited to the body parts in the request.
  saveRecords("bodyinside", {{1, {makeRecord("gone", {0, 0, 0}, "normal", 1, kPast),
      makeRecord("stay", {1, 0, 0}, "normal", 1, kFarFuture),
      makeRecord("cgone", {2, 0, 0}, "confirmed", 6, kPast)}},
    {7, {makeRecord("ign", {0, 0, 0})}}});
  saveRecords("bodyupper", {{1, {makeRecord("gone2", {0, 0, 0}, "normal", 1, kPast)}}});
  config.ignore_class_ids = {7};
  // The records were saved by a manager with the former config, so a new one is needed for the
  // ignored class to take effect.
  resetStore();
  // The second instance lies exactly on the expired record. Getting a new id instead of that match
  // proves that expired records are dropped before matching.
  Instances in{{"bodyinside", {makeInstance(7, {0, 0, 0}), makeInstance(1, {0, 0, 0}),
      makeInstance(1, {0.5F, 0, 0})}}};
  StainHistoryManager::UpdateResult result;
  ASSERT_TRUE(update(in, &result));
  const auto & m = in["bodyinside"];
  EXPECT_TRUE(m[0].stain_id.empty()) << "ignored instances get no stain";
  // The ignored instance is still part of the input count, although it produces no record.
  EXPECT_EQ(result.by_body_part.at("bodyinside").input_instances, 3u);
  EXPECT_EQ(result.new_records, 2u) << "the expired record no longer matches";
  const History h = load();
  EXPECT_EQ(h.body_parts.count("bodyupper"), 0u);
  EXPECT_EQ(h.body_parts.at("bodyinside").count(7), 0u);
  EXPECT_EQ(findRecord(h, "gone"), nullptr);
  EXPECT_EQ(findRecord(h, "cgone"), nullptr);
  EXPECT_NE(findRecord(h, "stay"), nullptr);
  const Record * fresh = findRecord(h, m[1].stain_id);
  ASSERT_NE(fresh, nullptr);
  // The expiry runs from the first sighting, which is why it is not moved by later ones, as the
  // end of this test checks.
  EXPECT_EQ(fresh->expires_at, StainHistoryManager::addHours(fresh->first_seen_at, 24));
  EXPECT_TRUE(fresh->confirmed_at.empty());
  // Two unmatched instances of one class: two records with consecutive ids.
  const auto a = std::stoul(m[1].stain_id, nullptr, 16);
  const auto b = std::stoul(m[2].stain_id, nullptr, 16);
  // The mask covers the counter running over: after ffffffff comes 00000000.
  EXPECT_EQ(b, (a + 1) & 0xFFFFFFFFUL);

  // Seen again: the expiry of a new record is not postponed.
  const std::string expiry = fresh->expires_at;
  Instances again{{"bodyinside", {makeInstance(1, {0, 0, 0})}}};
  ASSERT_TRUE(update(again));
  EXPECT_EQ(findRecord(load(), m[1].stain_id)->expires_at, expiry);
}

TEST_F(StainHistoryTest, NeverExpiringSettingsWriteStampsThatLoad)
{
  // Two sightings confirm, so one record passes through both expiry settings: the hours for normal
  // records first and the days for confirmed ones afterwards.
  config.confirmed_match_count = 2;
  config.expire_days = StainHistoryManager::Config::kMaxExpireDays;
  config.normal_expire_hours = StainHistoryManager::Config::kMaxNormalExpireHours;
  Instances first{{"bodyinside", {makeInstance(1, {0, 0, 0})}}};
  ASSERT_TRUE(update(first));
  Instances second{{"bodyinside", {makeInstance(1, {0, 0, 0})}}};
  tarvic_test::LogCapture capture;
  ASSERT_TRUE(update(second));
  EXPECT_EQ(second["bodyinside"][0].history_status, "confirmed");
  const History h = load();
  const Record * record = findRecord(h, first["bodyinside"][0].stain_id);
  ASSERT_NE(record, nullptr);
  // The sum lies beyond the year 9999 and is held at the last stamp. A longer year would be
  // written without complaint but refused by the next load, and the whole history would be set
  // aside as invalid.
  EXPECT_EQ(record->expires_at, "9999-12-31T23:59:59+08:00");
  EXPECT_FALSE(std::filesystem::exists(store().historyBackupPath("u1")));
  EXPECT_EQ(capture.count("mismatch"), 0);
}

TEST_F(StainHistoryTest, OversizedContourIsNotStoredButTheRecordIs)
{
  // Over the limit (zlib's worst case for the largest frame's outline) only an absurd text: left
  // out of its record with a warning. Up to it, and whatever it holds, a text is stored as it came.
  constexpr std::size_t kLimit = tarvic_ns::input_limits::kMaxContourBase64Chars;
  // The positions are far apart, so each contour belongs to a record of its own and can be checked
  // alone.
  Instances in{{"bodyinside", {makeInstance(1, {0, 0, 0}, std::string(kLimit + 1, 'A')),
    makeInstance(1, {1, 1, 1}, "iVBORw0KGgo="), makeInstance(1, {2, 2, 2}, std::string(kLimit, 'B'))}}};
  tarvic_test::LogCapture capture;
  ASSERT_TRUE(update(in));
  const History h = load();
  const Record * big = findRecord(h, in["bodyinside"][0].stain_id);
  const Record * small = findRecord(h, in["bodyinside"][1].stain_id);
  const Record * at_limit = findRecord(h, in["bodyinside"][2].stain_id);
  ASSERT_NE(big, nullptr);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(at_limit, nullptr);
  EXPECT_TRUE(big->contour_b64.empty());
  EXPECT_EQ(small->contour_b64, "iVBORw0KGgo=");
  EXPECT_EQ(at_limit->contour_b64.size(), kLimit);
  EXPECT_EQ(capture.count("kept without contour", kWarn), 1);
}

TEST_F(StainHistoryTest, ConfirmCountOfOneConfirmsAtOnce)
{
  // The first sighting already counts as one, which meets this threshold. The record is created as
  // confirmed and needs its expiry at once, while history_matched stays false because there was
  // nothing to match.
  config.confirmed_match_count = 1;
  Instances in{{"bodyinside", {makeInstance(1, {0, 0, 0})}}};
  ASSERT_TRUE(update(in));
  EXPECT_EQ(in["bodyinside"][0].history_status, "confirmed");
  EXPECT_FALSE(in["bodyinside"][0].history_matched);
  EXPECT_FALSE(findRecord(load(), in["bodyinside"][0].stain_id)->expires_at.empty());
}

TEST_F(StainHistoryTest, InvalidInputChangesNothing)
{
  saveRecords("bodyinside", {{1, {makeRecord("keep", {0, 0, 0})}}});
  const std::string before = tarvic_test::readTextFile(historyFile());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each entry is a body part name and an instance with one fault. The last three have a sound
  // instance under a name that cannot be stored: empty, or equal to a root field.
  std::vector<std::pair<std::string, DirtCloudMeta>> cases;
  {
    DirtCloudMeta m = makeInstance(-1, {0, 0, 0});
    cases.emplace_back("bodyinside", m);
    m = makeInstance(1, {0, 0, 0});
    m.has_center_3d = false;
    cases.emplace_back("bodyinside", m);
    m = makeInstance(1, {0, 0, 0});
    m.has_bbox_3d = false;
    cases.emplace_back("bodyinside", m);
    m = makeInstance(1, {0, 0, 0});
    m.bbox_2d[3] = nan;
    cases.emplace_back("bodyinside", m);
    m = makeInstance(1, {0, 0, 0});
    m.center_3d[1] = std::numeric_limits<float>::infinity();
    cases.emplace_back("bodyinside", m);
    m = makeInstance(1, {0, 0, 0});
    m.bbox_3d_min[0] = 1.0F;  // inverted box: the file would not load again
    cases.emplace_back("bodyinside", m);
    cases.emplace_back("", makeInstance(1, {0, 0, 0}));
    cases.emplace_back("schema_version", makeInstance(1, {0, 0, 0}));
    cases.emplace_back("updated_at", makeInstance(1, {0, 0, 0}));
  }
  for (const auto & c : cases) {
    // A sound instance travels with each bad one. The map is ordered by name, so the bad one comes
    // before bodyupper in some cases and after it in others. The whole request must be checked
    // before anything is assigned, as the sound instance may not receive an id either.
    Instances in{{"bodyupper", {makeInstance(2, {0, 0, 0})}}, {c.first, {c.second}}};
    EXPECT_FALSE(update(in)) << c.first;
    EXPECT_TRUE(in["bodyupper"][0].stain_id.empty());
    EXPECT_EQ(tarvic_test::readTextFile(historyFile()), before) << c.first;
  }
  EXPECT_FALSE(fs::exists(store().historyBackupPath("u1")));
  Instances in{{"bodyinside", {makeInstance(1, {0, 0, 0})}}};
  EXPECT_FALSE(update(in, nullptr, "a/b"));
}

TEST_F(StainHistoryTest, ReservedBodyPartRequestCannotDestroyHistoryOrBackup)
{
  // A valid history and an older backup: a request naming a root key must touch neither.
  saveRecords("bodyinside", {{1, {makeRecord("keep", {0, 0, 0})}}});
  tarvic_test::writeTextFile(store().historyBackupPath("u1").string(), "older backup");
  // Two rounds, because damage could show up late: had the first written records under updated_at,
  // the file would no longer load, and the second would set it aside under the backup's name.
  for (int i = 0; i < 2; ++i) {
    Instances in{{"updated_at", {makeInstance(1, {0, 0, 0})}}};
    EXPECT_FALSE(update(in));
  }
  EXPECT_NE(findRecord(load(), "keep"), nullptr);
  EXPECT_EQ(tarvic_test::readTextFile(store().historyBackupPath("u1").string()), "older backup");
}

TEST_F(StainHistoryTest, NewIdsAvoidStoredIds)
{
  // The next ids the process counter will hand out are already stored (as after a restart).
  const unsigned long next = std::stoul(StainHistoryManager::generateStainId(), nullptr, 16) + 1;
  char ids[3][16];
  for (int i = 0; i < 3; ++i) {
    std::snprintf(ids[i], sizeof(ids[i]), "%08lx", (next + static_cast<unsigned long>(i)) & 0xFFFFFFFFUL);
  }
  // The first two are stored in different classes, and the new stain goes to another body part. It
  // must still skip both and take the third, since ids have to be unique in the whole file or the
  // next load refuses it.
  saveRecords("bodyinside", {{1, {makeRecord(ids[0], {5, 5, 5})}}, {2, {makeRecord(ids[1], {5, 5, 5})}}});
  Instances in{{"bodyupper", {makeInstance(1, {0, 0, 0})}}};
  ASSERT_TRUE(update(in));
  EXPECT_EQ(in["bodyupper"][0].stain_id, ids[2]);
  EXPECT_EQ(recordCount(load()), 3u) << "the file still loads";
}

TEST_F(StainHistoryTest, DisabledAndLockedUpdates)
{
  {
    // The update needs the lock for itself and so has to wait for even a shared one.
    ScopedFileLock reader(store().historyLockPath("u1"), ScopedFileLock::Mode::Shared, true,
      testLogger());
    ASSERT_TRUE(reader.held());
    // Another holder's shared lock makes the update wait, not fail: release it from a thread.
    std::thread releaser([&reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reader.release();
      });
    Instances in{{"bodyinside", {makeInstance(1, {0, 0, 0})}}};
    EXPECT_TRUE(update(in));
    // The thread uses reader, so it must have ended before the lock object leaves this block.
    releaser.join();
  }

  fs::create_directories(store().historyLockPath("u2"));  // a lock file that cannot be opened
  tarvic_test::LogCapture capture;
  Instances in{{"bodyinside", {makeInstance(1, {0, 0, 0})}}};
  EXPECT_FALSE(update(in, nullptr, "u2"));
  EXPECT_EQ(capture.count("StainHistoryManager: 获取历史文件锁失败 " + store().historyPath("u2").string() +
    ": open lock file", kWarn), 1);

  config.filter_enabled = false;
  resetStore();
  StainHistoryManager::UpdateResult result;
  // A value from an earlier call, to show that the result is cleared even when the update does
  // nothing because the history is switched off.
  result.new_records = 5;
  EXPECT_TRUE(update(in, &result, "u3"));
  EXPECT_EQ(result.new_records, 0u);
  EXPECT_FALSE(fs::exists(store().historyPath("u3")));
}

TEST_F(StainHistoryTest, CloudOverloadDerivesCentresAndRejectsBadClouds)
{
  std::vector<DirtCloudMeta> metas{makeInstance(1, {9, 9, 9}), makeInstance(1, {9, 9, 9})};
  // Three clouds for two instances. The call refuses the mismatch before it derives any geometry,
  // so the centre stays at 9.
  std::vector<StainHistoryManager::PointCloud> clouds{{{0, 0, 0}, {0.02F, 0.04F, -0.02F}},
    cloudAround({1, 1, 1}), cloudAround({2, 2, 2})};
  EXPECT_FALSE(store().updateHistoryAfterCleaning("u1", "open", "bodyinside", clouds, metas));
  EXPECT_FLOAT_EQ(metas[0].center_3d[0], 9.0F) << "count mismatch: nothing touched";

  clouds.pop_back();
  clouds[1][1][2] = std::numeric_limits<float>::quiet_NaN();
  // The first cloud is sound, so its instance already has the derived values although the call
  // fails: the mean of 0 and 0.02 is 0.01, and the box runs from 0 to 0.04 in y. Callers must not
  // take filled geometry for success, as nothing was saved.
  EXPECT_FALSE(store().updateHistoryAfterCleaning("u1", "open", "bodyinside", clouds, metas));
  EXPECT_FLOAT_EQ(metas[0].center_3d[0], 0.01F);
  EXPECT_FLOAT_EQ(metas[0].bbox_3d_max[1], 0.04F);
  EXPECT_FLOAT_EQ(metas[0].bbox_3d_min[2], -0.02F);
  EXPECT_FALSE(fs::exists(historyFile()));

  clouds[1] = cloudAround({1, 1, 1});
  ASSERT_TRUE(store().updateHistoryAfterCleaning("u1", "open", "bodyinside", clouds, metas));
  EXPECT_EQ(metas.size(), 2u);
  EXPECT_EQ(recordCount(load()), 2u);
  EXPECT_FALSE(metas[1].stain_id.empty());
}

// Eight processes fold 200 updates each into one history: the lock file must serialise them so
// that no read-modify-write overwrites another.
TEST_F(StainHistoryTest, ConcurrentProcessesLoseNoUpdate)
{
  constexpr int kProcesses = 8;
  constexpr int kUpdates = 200;
  constexpr int kNewPerProcess = 20;
  // Far above the 8 * 200 = 1600 sightings of the shared stain. Once confirmed a record is no
  // longer counted, and a lost update could not be told from a finished one.
  config.confirmed_match_count = 1000000;
  const fs::path base = dir.path();
  (void)store();
  // The id counter is started in the parent, so every child draws the same ids: stored ids
  // must still stay unique.
  (void)StainHistoryManager::generateStainId();

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Keeps the children from flooding the output with the messages of 1600 updates.
      const rcutils_ret_t level_ret =
        rcutils_logging_set_logger_level("stain_history_child", RCUTILS_LOG_SEVERITY_ERROR);
      (void)level_ret;
      // Each child has its own manager, and a mutex protects only threads of one process. What
      // keeps the children apart is the lock file alone.
      StainHistoryManager child(base, config, rclcpp::get_logger("stain_history_child"));
      // A failed EXPECT in a child would not reach the parent, so failures are counted and passed
      // on through the exit code. The child leaves with _exit, which skips the destructors of
      // objects copied by the fork, such as the temporary directory that its siblings still use.
      int failures = 0;
      for (int i = 0; i < kUpdates; ++i) {
        // Every update counts two stored stains; the first 20 also create one new stain each.
        Instances in{
          {"shared", {makeInstance(1, {0, 0, 0})}},
          {"part" + std::to_string(p), {makeInstance(1, {0, 0, 0})}}};
        if (i < kNewPerProcess) {
          // The positions are a whole unit apart and of another class than the repeated stain, so
          // each becomes a record of its own.
          in["part" + std::to_string(p)].push_back(makeInstance(2, {static_cast<float>(i), 0, 0}));
        }
        failures += child.updateHistoryAfterCleaning("u1", in, nullptr) ? 0 : 1;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    // Waits for each child in turn. A child that was ended by a signal counts as failed too, since
    // WIFEXITED is then false.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const History h = load();
  const auto & shared = h.body_parts.at("shared").at(1);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].lifetime_match_count, kProcesses * kUpdates);
  for (int p = 0; p < kProcesses; ++p) {
    const auto & part = h.body_parts.at("part" + std::to_string(p));
    ASSERT_EQ(part.at(1).size(), 1u);
    EXPECT_EQ(part.at(1)[0].lifetime_match_count, kUpdates);
    EXPECT_EQ(part.at(2).size(), static_cast<std::size_t>(kNewPerProcess));
  }
  // One shared record and, for each of the 8 processes, one repeated stain and 20 new ones: 1 + 8
  // * 21 = 169. Fewer would mean that one process wrote over the result of another.
  EXPECT_EQ(recordCount(h), 1u + kProcesses * (1u + kNewPerProcess));
  EXPECT_FALSE(fs::exists(historyFile() + ".tmp"));
  EXPECT_FALSE(fs::exists(store().historyBackupPath("u1")));
}

// ---------------------------------------------------------------------------------------------
// Drawing records
// ---------------------------------------------------------------------------------------------

TEST_F(StainHistoryTest, VisualizationRecordsFilterByStatus)
{
  Record boxed = makeRecord("b", {1, 2, 3}, "confirmed", 6);
  boxed.has_bbox_3d = true;
  boxed.bbox_3d_min = {0, 1, 2};
  boxed.bbox_3d_max = {2, 3, 4};
  // Class 10 is stored first and sorts first as text in the file. The query goes by the number and
  // returns class 2 before it.
  saveRecords("bodyinside", {{10, {makeRecord("c", {0, 0, 0}, "candidate", 2)}},
    {2, {boxed, makeRecord("a", {0, 0, 0})}}});
  // Starts with three empty entries, so results appended to old content would give six.
  std::vector<StainHistoryManager::VisualizationRecord> out(3);
  ASSERT_TRUE(store().getVisualizationRecords("u1", "bodyinside", {}, out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].stain_id, "b") << "class 2 before class 10";
  EXPECT_EQ(out[1].stain_id, "a");
  EXPECT_EQ(out[2].stain_id, "c");
  EXPECT_TRUE(out[0].has_bbox_3d);
  EXPECT_FLOAT_EQ(out[0].bbox_3d_max[2], 4.0F);
  EXPECT_EQ(out[0].lifetime_match_count, 6);
  EXPECT_FLOAT_EQ(out[0].center_3d[1], 2.0F);
  EXPECT_FALSE(out[1].has_bbox_3d);

  // An empty filter, as used above, lets each status through; a filled one lets only the listed
  // ones through. A status that no record has, or an unknown body part, gives an empty list and
  // still counts as success.
  ASSERT_TRUE(store().getVisualizationRecords("u1", "bodyinside", {"confirmed"}, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].status, "confirmed");
  ASSERT_TRUE(store().getVisualizationRecords("u1", "bodyinside", {"candidate", "normal"}, out));
  EXPECT_EQ(out.size(), 2u);
  ASSERT_TRUE(store().getVisualizationRecords("u1", "bodyinside", {"gone"}, out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(store().getVisualizationRecords("u1", "bodyupper", {}, out));
  EXPECT_TRUE(out.empty());
}

TEST_F(StainHistoryTest, VisualizationFailuresLeaveFilesAlone)
{
  // Filled beforehand to show that a refused query empties the list, so a caller that ignores the
  // return value does not draw old records.
  std::vector<StainHistoryManager::VisualizationRecord> out(2);
  tarvic_test::LogCapture capture;
  EXPECT_FALSE(store().getVisualizationRecords("..", "bodyinside", {}, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(capture.count("StainHistoryManager: visualization query has invalid scope uuid='..' "
    "part='bodyinside'", kWarn), 1);
  // One character more than a uuid may have.
  EXPECT_FALSE(store().getVisualizationRecords(std::string(129, 'a'), "p", {}, out));
  EXPECT_FALSE(store().getVisualizationRecords("u1", "", {}, out));

  out.resize(1);
  EXPECT_TRUE(store().getVisualizationRecords("none", "bodyinside", {}, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(fs::exists(store().historyPath("none")));

  writeHistory("[1]");
  // The root is an array, so the file is invalid. The query reports that and leaves the repair to
  // the next update, with no backup made here.
  EXPECT_FALSE(store().getVisualizationRecords("u1", "bodyinside", {}, out));
  EXPECT_EQ(tarvic_test::readTextFile(historyFile()), "[1]");
  EXPECT_FALSE(fs::exists(store().historyBackupPath("u1")));

  // Works while the history is disabled: drawing only reads.
  config.filter_enabled = false;
  resetStore();
  // saveHistory() writes with the filter switched off as well, which allows the record to be
  // stored through the disabled manager.
  saveRecords("p", {{1, {makeRecord("z", {0, 0, 0})}}}, "u5");
  EXPECT_TRUE(store().getVisualizationRecords("u5", "p", {}, out));
  EXPECT_EQ(out.size(), 1u);
}

}  // namespace
