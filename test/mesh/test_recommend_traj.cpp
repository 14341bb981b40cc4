/*
 * Checks how a directory's recommend_poses.yaml becomes a list of trajectory entries, and how the
 * index of each entry is taken from its file name. The fixture gives every test its own directory
 * and log capture; a test creates files, writes the list and then collects. An element that cannot
 * be used is skipped with a warning while the rest are still read, whereas a root that is not a
 * sequence throws. Indexes are text throughout, so "3" and "03" differ both as duplicates and as
 * filters.
 */
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/mesh/recommend_traj_entry.hpp"

namespace
{

using tarvic_ns::collectRecommendTrajEntries;
using tarvic_ns::extractTrajIndex;
using tarvic_ns::RecommendTrajEntry;
using tarvic_test::LogCapture;
using tarvic_test::TempDir;
using tarvic_test::writeTextFile;

constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;
constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;

const rclcpp::Logger kLogger = rclcpp::get_logger("test_recommend_traj");

// Reduces the entries to their indexes in order, so that one comparison checks the count, the
// order and which entries were kept.
std::vector<std::string> indexes(const std::vector<RecommendTrajEntry> & entries)
{
  std::vector<std::string> out;
  for (const auto & entry : entries) {
    out.push_back(entry.traj_index);
  }
  return out;
}

TEST(TrajIndexFromFileName, TakesTheDigitsAfterTheLastDashOfTheStem)
{
  // An empty index means that the name gives none. Only the file name counts, so
  // "dir-9/path-4.yaml" gives 4 and "dir-9/path.yaml" gives nothing. Only the last extension is
  // removed: "path-12.yaml.bak" leaves "path-12.yaml", where the text after the dash is not all
  // digits. Leading zeros are kept.
  const struct
  {
    const char * file;
    const char * index;
  } cases[] = {
    {"path-12.yaml", "12"},
    {"a-b-3.yaml", "3"},
    {"path-07.yaml", "07"},
    {"-5.yaml", "5"},
    {"path-12", "12"},
    {"sub/path-4.yaml", "4"},
    {"dir-9/path-4.yaml", "4"},
    {"path12.yaml", ""},
    {"path-.yaml", ""},
    {"path-1a.yaml", ""},
    {"path-12.yaml.bak", ""},
    {"dir-9/path.yaml", ""},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(extractTrajIndex(c.file), c.index) << c.file;
  }
}

// The log capture lasts for the whole test, so lines from several collect() calls add up in it. A
// check after a later call can also match a line logged by an earlier one.
class RecommendListTest : public ::testing::Test
{
protected:
  // The tests depend on such a file existing, not on the empty pose list written into it.
  void touch(const std::string & name) { writeTextFile(dir.file(name), "pose_info: []\n"); }
  void writeList(const std::string & yaml) { writeTextFile(dir.file("recommend_poses.yaml"), yaml); }
  // An empty filter keeps every index.
  std::vector<RecommendTrajEntry> collect(const std::string & filter = "")
  {
    return collectRecommendTrajEntries(dir.path(), filter, kLogger);
  }

  TempDir dir;
  LogCapture logs;
};

TEST_F(RecommendListTest, KeepsValidEntriesInListOrderWithTheirFields)
{
  // The list below has the indexes 12, 3, 07 and 4 in that order, which matches neither a numeric
  // nor an alphabetical sort, so sorted output would fail the test.
  touch("path-12.yaml");
  touch("a-b-3.yaml");
  touch("path-07.yaml");
  std::filesystem::create_directories(dir.path() / "sub");
  touch("sub/path-4.yaml");
  writeList(
    "- {file: path-12.yaml, tool_type: brush, cost: 2.5, extra: ignored}\n"
    "- {file: a-b-3.yaml, tool_type: 7, cost: cheap}\n"
    "- {file: path-07.yaml, cost: 4}\n"
    "- {file: sub/path-4.yaml}\n");

  const auto entries = collect();
  ASSERT_EQ(indexes(entries), (std::vector<std::string>{"12", "3", "07", "4"}));
  EXPECT_EQ(entries[0].path, dir.path() / "path-12.yaml");
  EXPECT_EQ(entries[0].file, "path-12.yaml");
  EXPECT_EQ(entries[0].tool_type, "brush");
  EXPECT_DOUBLE_EQ(entries[0].cost, 2.5);
  // A cost that is no number and a tool type that is no string count as absent.
  EXPECT_EQ(entries[1].tool_type, "");
  EXPECT_DOUBLE_EQ(entries[1].cost, 0.0);
  EXPECT_DOUBLE_EQ(entries[2].cost, 4.0);
  EXPECT_EQ(entries[3].file, "sub/path-4.yaml");
  EXPECT_EQ(logs.count("Loaded 4 valid traj entry(ies) from recommend_poses.yaml: " +
    (dir.path() / "recommend_poses.yaml").string(), kInfo), 1);
}

TEST_F(RecommendListTest, SkipsBadElementsWithTheirWarningsAndReadsTheRest)
{
  // path12.yaml exists, so only its name can get it skipped. The files path-.yaml and path-1a.yaml
  // do not exist, yet the warning expected for them is about the index, which shows that the name
  // is judged before the disk is looked at. Only path-9.yaml has a good name and no file.
  touch("path-1.yaml");
  touch("path12.yaml");
  writeList(
    "- just a string\n"
    "- {tool_type: brush}\n"
    "- {file: 5}\n"
    "- {file: path12.yaml}\n"
    "- {file: path-.yaml}\n"
    "- {file: path-1a.yaml}\n"
    "- {file: path-9.yaml}\n"
    "- {file: path-1.yaml}\n");

  EXPECT_EQ(indexes(collect()), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(logs.contains("Skipping recommend_poses[0]: entry is not an object", kWarn));
  EXPECT_TRUE(logs.contains("Skipping recommend_poses[1]: missing string field 'file'", kWarn));
  EXPECT_TRUE(logs.contains("Skipping recommend_poses[2]: missing string field 'file'", kWarn));
  for (const char * name : {"path12.yaml", "path-.yaml", "path-1a.yaml"}) {
    EXPECT_TRUE(logs.contains("Skipping recommend traj file " + dir.file(name) +
      ": failed to extract numeric traj index", kWarn)) << name;
  }
  EXPECT_TRUE(logs.contains("Skipping recommend traj file " + dir.file("path-9.yaml") + ": file does not exist", kWarn));
}

TEST_F(RecommendListTest, FirstExistingFileOfAnIndexWins)
{
  // Both files exist and both give index 3, so the second is dropped as a duplicate.
  touch("path-3.yaml");
  touch("other-3.yaml");
  writeList("- {file: path-3.yaml}\n- {file: other-3.yaml}\n");
  auto entries = collect();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].file, "path-3.yaml");
  EXPECT_TRUE(logs.contains("Skipping duplicate recommend traj index=3 file=" + dir.file("other-3.yaml"), kWarn));

  // A missing first file does not claim the index.
  writeList("- {file: missing-3.yaml}\n- {file: other-3.yaml}\n");
  entries = collect();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].file, "other-3.yaml");

  // "03" and "3" are different indexes.
  touch("path-03.yaml");
  writeList("- {file: path-3.yaml}\n- {file: path-03.yaml}\n");
  EXPECT_EQ(indexes(collect()), (std::vector<std::string>{"3", "03"}));
}

TEST_F(RecommendListTest, FilterKeepsOneIndexAndSilencesOtherValidIndexes)
{
  touch("path-3.yaml");
  touch("path-5.yaml");
  // With the filter "3", the elements for 5 and 7 drop out silently. again-3.yaml has the wanted
  // index, already taken by path-3.yaml, but no file. It is reported as missing and not as a
  // duplicate, so existence is checked before duplication. Elements are numbered from 0, which
  // makes the 42 number 5.
  writeList(
    "- {file: path-5.yaml}\n"
    "- {file: gone-7.yaml}\n"
    "- {file: path-3.yaml}\n"
    "- {file: again-3.yaml}\n"
    "- {file: noindex.yaml}\n"
    "- 42\n");
  const auto entries = collect("3");
  EXPECT_EQ(indexes(entries), (std::vector<std::string>{"3"}));
  // Elements of other indexes are not looked at, even when their files are missing ...
  EXPECT_FALSE(logs.contains("gone-7.yaml"));
  // ... while elements without a usable index are still reported.
  EXPECT_TRUE(logs.contains("failed to extract numeric traj index", kWarn));
  EXPECT_TRUE(logs.contains("Skipping recommend_poses[5]: entry is not an object", kWarn));
  // A missing file of the filtered index is reported and does not claim it.
  EXPECT_TRUE(logs.contains("again-3.yaml: file does not exist", kWarn));
  // The filter is compared as text, so "03" does not select the listed "3".
  EXPECT_TRUE(collect("03").empty());
}

TEST_F(RecommendListTest, MissingDirectoryOrListGivesAnEmptyListWithTheReason)
{
  // A missing directory is only an information message, while a directory without its list is a
  // warning. Neither throws.
  const auto missing_dir = dir.path() / "nope";
  EXPECT_TRUE(collectRecommendTrajEntries(missing_dir, "", kLogger).empty());
  EXPECT_TRUE(logs.contains("traj directory not found: " + missing_dir.string(), kInfo));

  EXPECT_TRUE(collect().empty());
  EXPECT_TRUE(logs.contains("recommend_poses.yaml not found at " + dir.file("recommend_poses.yaml") +
    "; no traj will be selected", kWarn));

  // A directory in the list's place is not a list file.
  std::filesystem::create_directories(dir.path() / "recommend_poses.yaml");
  EXPECT_TRUE(collect().empty());
}

TEST_F(RecommendListTest, EmptySequenceIsReportedWithZero)
{
  // An empty sequence is a valid list with nothing in it, unlike the empty document in the next
  // test, which throws.
  writeList("[]\n");
  EXPECT_TRUE(collect().empty());
  EXPECT_TRUE(logs.contains("Loaded 0 valid traj entry(ies)", kInfo));
}

TEST_F(RecommendListTest, RootThatIsNotASequenceThrows)
{
  // The three documents have a mapping, a plain scalar and nothing at all as their root.
  for (const char * yaml : {"file: path-1.yaml\n", "just text\n", ""}) {
    writeList(yaml);
    try {
      collect();
      // ADD_FAILURE lets the loop go on to the remaining documents, where FAIL would leave the
      // test.
      ADD_FAILURE() << "no exception for: " << yaml;
    } catch (const std::runtime_error & e) {
      EXPECT_EQ(std::string(e.what()),
        "recommend_poses.yaml root is not a sequence: " + dir.file("recommend_poses.yaml"));
    }
  }
}

}  // namespace
