// The stain-history configuration reader: history settings, audit and view settings, replay switch, box suppression.
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "support/log_capture.hpp"
#include "support/shipped_config.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/config/stain_history_config.hpp"

namespace
{

using nlohmann::json;
using tarvic_ns::RgbaColor;
using tarvic_ns::StainHistoryFileSettings;
using tarvic_test::LogCapture;
using tarvic_test::TempDir;
using tarvic_test::kConfigTestLogger;
using tarvic_test::shippedConfig;

constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;

// ---------------------------------------------------------------------------------------------
// Stain-history and visualisation configuration
// ---------------------------------------------------------------------------------------------

TEST(StainHistoryConfigPath, DerivesFromTheSpotConfiguration)
{
  // The first argument is an explicit path and wins outright; the second is the spot
  // configuration, whose directory is borrowed when no explicit path is given. So
  // "/etc/t/spot.yaml" gives "/etc/t/stain_history_config.yaml", and a bare "spot.yaml" gives a
  // bare file name with no "./" in front. With both empty the result stays empty, which the loader
  // then reports as a missing file.
  EXPECT_EQ(tarvic_ns::deriveStainHistoryConfigPath("", ""), "");
  EXPECT_EQ(tarvic_ns::deriveStainHistoryConfigPath("/x/h.yaml", "/etc/spot.yaml"), "/x/h.yaml");
  EXPECT_EQ(tarvic_ns::deriveStainHistoryConfigPath("", "/etc/t/spot.yaml"), "/etc/t/stain_history_config.yaml");
  EXPECT_EQ(tarvic_ns::deriveStainHistoryConfigPath("", "spot.yaml"), "stain_history_config.yaml");
}

// Fixture that gives each test its own temporary directory and log capture. Every load() in a test
// writes to the same path, so a later call replaces the earlier file, while the captured log keeps
// growing. A test that expects a message exactly once must therefore count it before it loads
// again.
class StainHistoryConfig : public ::testing::Test
{
protected:
  // Writes the text, reads it back through the real loader and returns the settings. EXPECT_TRUE
  // is used because the ASSERT macros need a function returning void; on a false result the test
  // is marked failed but still gets a settings object. An exception from the loader passes
  // straight through to the caller. The default alias is a null JSON value, meaning no body-part
  // aliases.
  StainHistoryFileSettings load(const std::string & yaml, const json & alias = json())
  {
    tarvic_test::writeTextFile(path(), yaml);
    StainHistoryFileSettings settings;
    EXPECT_TRUE(tarvic_ns::loadStainHistoryConfig(path(), alias, settings, kConfigTestLogger));
    return settings;
  }
  std::string path() const { return dir.file("stain_history_config.yaml"); }

  TempDir dir;
  LogCapture logs;
};

// Holds the built-in values that must survive when no file is read. These are the defaults of the
// settings structure itself and differ from the delivered file in places: filter_enabled is false
// here but true in the file checked at the end.
void expectDefaults(const StainHistoryFileSettings & s)
{
  const auto & cfg = s.stain_history_cfg;
  EXPECT_FALSE(cfg.filter_enabled);
  EXPECT_EQ(cfg.match_mode, 2);
  EXPECT_FLOAT_EQ(cfg.match_radius_m, 0.05F);
  EXPECT_EQ(cfg.confirmed_match_count, 6);
  EXPECT_EQ(cfg.expire_days, 7);
  EXPECT_TRUE(cfg.mesh_body_part_alias.empty());
  EXPECT_FALSE(s.bbox_nms_enabled);
  EXPECT_FLOAT_EQ(s.bbox_nms_iou_threshold, 0.9F);
  EXPECT_EQ(s.history_viz_statuses, (std::set<std::string>{"normal", "confirmed"}));
  EXPECT_FALSE(s.audit_save_glb);
  EXPECT_EQ(s.filtered_dirt_rgba, (RgbaColor{0, 0, 255, 255}));
  EXPECT_FLOAT_EQ(s.matched_edge_radius_m, 0.0015F);
}

TEST_F(StainHistoryConfig, MissingFileWarnsAndKeepsDefaults)
{
  // An empty path and a path to an absent file must behave alike: a false return and one warning,
  // with no exception. The capture is created inside the loop so that each pass counts only its
  // own message.
  for (const std::string & missing : {std::string(), dir.file("nothing.yaml")}) {
    LogCapture local;
    StainHistoryFileSettings s;
    // An alias is passed on purpose: expectDefaults requires mesh_body_part_alias to be empty, so
    // a missing file must leave even the caller's aliases unapplied.
    EXPECT_FALSE(tarvic_ns::loadStainHistoryConfig(missing, json{{"inner", "bodyinside"}}, s, kConfigTestLogger));
    EXPECT_EQ(local.count("stain_history_config not found at " + missing + "; stain history is disabled", kWarn), 1);
    expectDefaults(s);
    // Without a file scan_root stays empty; its default directory is filled in only once a file
    // has been read, as the next test shows.
    EXPECT_TRUE(s.scan_root.empty());
    EXPECT_FALSE(s.manual_service_enabled);
  }
}

TEST_F(StainHistoryConfig, BoxSuppressionOnlyFile)
{
  // The file has no stain_history block, yet loading succeeds and that block's defaults are filled
  // in. The threshold is clamped to the range 0 to 1, so 1.5 becomes 1.0 here and -2 becomes 0.0
  // in the last check.
  const auto s = load("bbox_nms: {enabled: true, iou_threshold: 1.5}\n");
  EXPECT_TRUE(s.bbox_nms_enabled);
  EXPECT_FLOAT_EQ(s.bbox_nms_iou_threshold, 1.0F);
  EXPECT_EQ(s.scan_root, "/opt/orvane/data/dirty_images");
  EXPECT_EQ(s.stain_history_cfg.history_dir, "stain_history");
  EXPECT_EQ(logs.count("Stain history config loaded: " + path(), kInfo), 1);
  // The logged threshold is the clamped one, printed with three decimals, not the 1.5 from the
  // file.
  EXPECT_EQ(logs.count("bbox_nms config: enabled=true iou_threshold=1.000", kInfo), 1);
  EXPECT_FLOAT_EQ(load("bbox_nms: {iou_threshold: -2}\n").bbox_nms_iou_threshold, 0.0F);
}

TEST_F(StainHistoryConfig, HistorySettingsAndTheirRules)
{
  // One block sets many keys at once, with values that exercise the limits. The foreground pixel
  // count 0 and the match count -3 are both raised to 1, -1 stays a legal number of expiry days,
  // and 5.9 hours is cut to 5. The alias argument comes from the caller, not from the YAML.
  const auto s = load(R"(
stain_history:
  filter_enabled: true
  match_mode: contour_only
  match_radius_m: 1
  contour_match_thresh: 0.4
  elongated_contour_dice_thresh: 0.7
  elongated_pca_ratio_thresh: 1.5
  elongated_skeleton_ratio_thresh: 9.0
  elongated_skeleton_diagonal_thresh: 1.1
  elongated_fill_ratio_thresh: 0.5
  elongated_min_foreground_pixels: 0
  confirmed_match_count: -3
  expire_days: -1
  normal_expire_hours: 5.9
  delete_non_hit: true
  cross_class_match: true
  ignore_class_ids: [1, "2", 3.5, 4, 4]
  storage: {history_dir: /var/hist}
  offline_replay: {manual_service_enabled: true, scan_root: /scan}
)", json{{"inner", "bodyinside"}, {"num", 3}, {"upper", "bodyupper"}});
  const auto & cfg = s.stain_history_cfg;
  EXPECT_TRUE(cfg.filter_enabled);
  EXPECT_EQ(cfg.match_mode, 1);
  EXPECT_FLOAT_EQ(cfg.match_radius_m, 1.0F);
  EXPECT_FLOAT_EQ(cfg.contour_match_thresh, 0.4F);
  EXPECT_FLOAT_EQ(cfg.elongated_contour_dice_thresh, 0.7F);
  EXPECT_FLOAT_EQ(cfg.elongated_pca_ratio_thresh, 1.5F);
  EXPECT_FLOAT_EQ(cfg.elongated_skeleton_ratio_thresh, 9.0F);
  EXPECT_FLOAT_EQ(cfg.elongated_skeleton_diagonal_thresh, 1.1F);
  EXPECT_FLOAT_EQ(cfg.elongated_fill_ratio_thresh, 0.5F);
  EXPECT_EQ(cfg.elongated_min_foreground_pixels, 1);
  EXPECT_EQ(cfg.confirmed_match_count, 1);
  EXPECT_EQ(cfg.expire_days, -1);
  EXPECT_EQ(cfg.normal_expire_hours, 5);
  EXPECT_TRUE(cfg.delete_non_hit);
  EXPECT_TRUE(cfg.cross_class_match);
  // Entries that are not integers are skipped without failing the load: the string "2" and 3.5
  // vanish, and the repeated 4 collapses in the set.
  EXPECT_EQ(cfg.ignore_class_ids, (std::set<int>{1, 4}));
  EXPECT_EQ(cfg.history_dir, "/var/hist");
  // The alias "num" maps to the number 3 and is dropped, because only string values are taken
  // over.
  EXPECT_EQ(cfg.mesh_body_part_alias,
    (std::map<std::string, std::string>{{"inner", "bodyinside"}, {"upper", "bodyupper"}}));
  EXPECT_TRUE(s.manual_service_enabled);
  EXPECT_EQ(s.scan_root, "/scan");
}

// One row of the conversion table: a YAML block with a single setting, a function that picks that
// setting out of the loaded record, and the value expected there.
struct HistorySettingCase
{
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char * name;
  std::string yaml;  // the "stain_history" block
  // Returning double lets integer and floating settings share one table; every int value is exact
  // in a double, so the clamped limits can be compared with plain equality.
  double (*taken)(const tarvic_ns::StainHistoryManager::Config &);
  double expected;   // NaN: the setting is NaN
  bool warns;        // a NaN integer: its default, with a WARN
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in reports; without
// it the structure would be shown as raw bytes.
void PrintTo(const HistorySettingCase & c, std::ostream * os) {*os << c.name;}

class StainHistorySetting : public StainHistoryConfig, public ::testing::WithParamInterface<HistorySettingCase> {};

// Values convert as the JSON library converts them (true is 1, 2.9 is 2), the integers clamped
// to their ranges instead of wrapping (the day and hour counts to what a timestamp can hold);
// floating settings are taken as they stand, NaN and infinities too.
TEST_P(StainHistorySetting, ConvertsAsTheJsonLibraryWithinItsRange)
{
  const HistorySettingCase & c = GetParam();
  const double taken = c.taken(load("stain_history: " + c.yaml + "\n").stain_history_cfg);
  // NaN never equals itself, so a NaN expectation needs its own branch; EXPECT_EQ would fail even
  // on the right result.
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(taken)) << taken;
  } else {
    EXPECT_EQ(taken, c.expected);
  }
  // Checked for every row, so a value that is silently clamped or a floating NaN that is kept must
  // not warn. Only a NaN meant for an integer setting does.
  EXPECT_EQ(logs.count("Ignoring non-finite number in stain_history.", kWarn), c.warns ? 1 : 0);
}

using HistoryConfig = tarvic_ns::StainHistoryManager::Config;
// The day and hour limits come from the configuration class, so the table follows if they change.
// The lower bound for both is the same number negated.
const double kMaxDays = HistoryConfig::kMaxExpireDays;
const double kMaxHours = HistoryConfig::kMaxNormalExpireHours;
const double kIntMax = 2147483647.0;
double expireDays(const HistoryConfig & c) {return c.expire_days;}
double expireHours(const HistoryConfig & c) {return c.normal_expire_hours;}
double confirmedCount(const HistoryConfig & c) {return c.confirmed_match_count;}
double foregroundPixels(const HistoryConfig & c) {return c.elongated_min_foreground_pixels;}
double matchRadius(const HistoryConfig & c) {return c.match_radius_m;}

// Large values appear both as floating literals (1e12) and as integers (99999999999), since the
// JSON value holds them in different types and each must clamp to the same limit. Clamping follows
// conversion: false becomes 0 and is then raised to 1 for the pixel count, but stays 0 for
// expire_days, which has no such floor. A NaN has no nearest limit, so integer settings fall back
// to 7 days or 6 matches.
INSTANTIATE_TEST_SUITE_P(Cases, StainHistorySetting, ::testing::Values(
  HistorySettingCase{"expire_days_true", "{expire_days: true}", expireDays, 1.0, false},
  HistorySettingCase{"expire_days_false", "{expire_days: false}", expireDays, 0.0, false},
  HistorySettingCase{"expire_days_fraction", "{expire_days: 2.9}", expireDays, 2.0, false},
  HistorySettingCase{"expire_days_negative", "{expire_days: -1}", expireDays, -1.0, false},
  HistorySettingCase{"expire_days_huge", "{expire_days: 1e12}", expireDays, kMaxDays, false},
  HistorySettingCase{"expire_days_huge_integer", "{expire_days: 99999999999}", expireDays, kMaxDays, false},
  HistorySettingCase{"expire_days_below", "{expire_days: -1e12}", expireDays, -kMaxDays, false},
  HistorySettingCase{"expire_days_inf", "{expire_days: .inf}", expireDays, kMaxDays, false},
  HistorySettingCase{"expire_days_nan", "{expire_days: .nan}", expireDays, 7.0, true},
  HistorySettingCase{"hours_huge", "{normal_expire_hours: 3000000000}", expireHours, kMaxHours, false},
  HistorySettingCase{"hours_below", "{normal_expire_hours: -3000000000}", expireHours, -kMaxHours, false},
  HistorySettingCase{"hours_true", "{normal_expire_hours: true}", expireHours, 1.0, false},
  HistorySettingCase{"count_huge", "{confirmed_match_count: 7.8e54}", confirmedCount, kIntMax, false},
  HistorySettingCase{"count_negative", "{confirmed_match_count: -3}", confirmedCount, 1.0, false},
  HistorySettingCase{"count_minus_inf", "{confirmed_match_count: -.inf}", confirmedCount, 1.0, false},
  HistorySettingCase{"count_true", "{confirmed_match_count: true}", confirmedCount, 1.0, false},
  HistorySettingCase{"count_nan", "{confirmed_match_count: .nan}", confirmedCount, 6.0, true},
  HistorySettingCase{"pixels_huge_integer", "{elongated_min_foreground_pixels: 18446744073709551615}",
    foregroundPixels, kIntMax, false},
  HistorySettingCase{"pixels_fraction", "{elongated_min_foreground_pixels: 2.9}", foregroundPixels, 2.0, false},
  HistorySettingCase{"pixels_false", "{elongated_min_foreground_pixels: false}", foregroundPixels, 1.0, false},
  HistorySettingCase{"radius_true", "{match_radius_m: true}", matchRadius, 1.0, false},
  HistorySettingCase{"radius_nan", "{match_radius_m: .nan}", matchRadius, std::nan(""), false},
  HistorySettingCase{"radius_inf", "{match_radius_m: .inf}", matchRadius, std::numeric_limits<double>::infinity(),
    false}),
  [](const auto & info) {return std::string(info.param.name);});

// A class id beyond int would wrap into another class: the file is refused, naming it.
TEST_F(StainHistoryConfig, IgnoredClassIdsBeyondIntRefuseTheFile)
{
  // Each list holds an id that would turn into a plausible one if narrowed to 32 bits: 4294967299
  // would become 3, -2147483649 would become 2147483647, and 18446744073709551615 would become -1.
  // The valid 1 in the first list does not save the file.
  for (const char * ids : {"[1, 4294967299]", "[-2147483649]", "[18446744073709551615]"}) {
    tarvic_test::writeTextFile(path(), std::string("stain_history: {ignore_class_ids: ") + ids + "}\n");
    StainHistoryFileSettings settings;
    try {
      tarvic_ns::loadStainHistoryConfig(path(), json(), settings, kConfigTestLogger);
      // Reached only when nothing is thrown. An exception of another type is not caught here and
      // fails the test by itself.
      ADD_FAILURE() << ids;
    } catch (const std::out_of_range & e) {
      // The message has to name the key, with an index after the bracket, and the file, so that a
      // user can find the offending entry.
      const std::string what = e.what();
      EXPECT_NE(what.find("stain_history.ignore_class_ids["), std::string::npos) << what;
      EXPECT_NE(what.find(path()), std::string::npos) << what;
    }
  }
  // Both ends of the int range are accepted, while 2.0 is skipped: a floating entry is not an id
  // even when it is whole. The minimum is written as -2147483647 - 1 because 2147483648 does not
  // fit an int literal.
  EXPECT_EQ(load("stain_history: {ignore_class_ids: [2147483647, -2147483648, 2.0]}\n").stain_history_cfg
    .ignore_class_ids, (std::set<int>{-2147483647 - 1, 2147483647}));
}

TEST_F(StainHistoryConfig, MatchModeIsCaseSensitive)
{
  // Names are compared exactly, and anything unknown, including "3D_ONLY", selects 2, the same
  // mode as 3d_and_contour. A misspelt mode therefore does not stop the load.
  const std::vector<std::pair<std::string, int>> cases = {
    {"3d_only", 0}, {"contour_only", 1}, {"3d_and_contour", 2}, {"3D_ONLY", 2}, {"other", 2}};
  for (const auto & c : cases) {
    EXPECT_EQ(load("stain_history: {match_mode: " + c.first + "}\n").stain_history_cfg.match_mode, c.second) << c.first;
  }
}

TEST_F(StainHistoryConfig, UnmatchedImageFilterForms)
{
  // The bare word all yields the empty set, as do a number and an absent key. Inside a list the
  // word loses that meaning and is kept as an ordinary entry. Any other single string becomes a
  // set of one, and non-string list entries such as 5 are dropped.
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
    {"all", {}},
    {"NO_HIST", {"NO_HIST"}},
    {"[NO_HIST, 5, \"3D\"]", {"3D", "NO_HIST"}},
    {"[all]", {"all"}},
    {"7", {}},
  };
  for (const auto & c : cases) {
    const auto s = load("stain_history: {audit: {unmatched_stain_image_filter: " + c.first + "}}\n");
    EXPECT_EQ(s.unmatched_stain_image_filter, c.second) << c.first;
  }
  EXPECT_TRUE(load("stain_history: {audit: {}}\n").unmatched_stain_image_filter.empty());
}

TEST_F(StainHistoryConfig, HistoryVizStatuses)
{
  auto s = load("stain_history: {audit: {history_viz_statuses: [confirmed, all, 3]}}\n");
  EXPECT_EQ(s.history_viz_statuses, (std::set<std::string>{"confirmed"}));
  EXPECT_EQ(logs.count("Ignoring invalid stain_history.audit.history_viz_statuses entry 'all'", kWarn), 1);
  // This shorter text also matches the 'all' message above, so a total of one shows that the
  // number 3 is dropped without a warning of its own.
  EXPECT_EQ(logs.count("history_viz_statuses entry", kWarn), 1);
  // An explicit empty list is respected and yields no statuses, whereas a value that is not a
  // list, such as the bare word normal, leaves the default pair in place.
  EXPECT_TRUE(load("stain_history: {audit: {history_viz_statuses: []}}\n").history_viz_statuses.empty());
  EXPECT_EQ(load("stain_history: {audit: {history_viz_statuses: normal}}\n").history_viz_statuses,
    (std::set<std::string>{"normal", "confirmed"}));
}

TEST_F(StainHistoryConfig, AuditSwitchesAndVisualisation)
{
  // An asset must have exactly two non-empty parts around one slash. Keys and values are trimmed
  // first, which is why the padded bodyinside and bodyupper entries are accepted. The four bad
  // entries cover three parts, one part, an empty first part and an empty second part.
  const auto s = load(R"(
stain_history:
  audit:
    save_glb: true
    save_html: true
    autosave_log: true
    autosave_log_dir: /var/audit
    save_filtered_dirt_image: true
    visualization:
      viz_save_dir: /var/viz
      show_filtered_points: true
      body_part_assets:
        bodyinside: " open/bodyinside "
        " bodyupper ": open/bodyupper
        bad1: open/body/inside
        bad2: bodyinside
        bad3: /bodyinside
        bad4: "open/"
        num: 5
      filtered_dirt_rgba: [300, -5, 10, 255]
      normal_rgba: [0, 0, 255]
      confirmed_rgba: [0, 0, 255.0, 255]
      matched_normal_rgba: [1, 2, 3, 4]
      matched_edge_radius_m: 0.002
)");
  EXPECT_TRUE(s.audit_save_glb);
  EXPECT_TRUE(s.audit_save_html);
  EXPECT_TRUE(s.audit_autosave_log);
  EXPECT_EQ(s.autosave_log_dir, "/var/audit");
  EXPECT_TRUE(s.save_filtered_dirt_image);
  EXPECT_EQ(s.viz_save_dir, "/var/viz");
  EXPECT_TRUE(s.show_filtered_points);
  EXPECT_EQ(s.body_part_assets,
    (std::map<std::string, std::string>{{"bodyinside", "open/bodyinside"}, {"bodyupper", "open/bodyupper"}}));
  EXPECT_EQ(logs.count("Ignoring invalid stain_history visualization asset 'open/body/inside' for body_part 'bad1'; "
    "expected toilet_state/body_part", kWarn), 1);
  // Counts bad1 to bad4 together. The numeric entry is worded "non-string" and so falls outside
  // this text.
  EXPECT_EQ(logs.count("Ignoring invalid stain_history visualization asset", kWarn), 4);
  EXPECT_EQ(logs.count("Ignoring non-string stain_history visualization asset for body_part 'num'", kWarn), 1);
  // Four integers are clamped per channel, so 300 becomes 255 and -5 becomes 0. A list of the
  // wrong length (normal_rgba) or with a floating entry (confirmed_rgba, 255.0) is discarded
  // whole, leaving that colour's default.
  EXPECT_EQ(s.filtered_dirt_rgba, (RgbaColor{255, 0, 10, 255}));
  EXPECT_EQ(s.normal_rgba, (RgbaColor{255, 215, 0, 255}));
  EXPECT_EQ(s.confirmed_rgba, (RgbaColor{255, 0, 0, 255}));
  EXPECT_EQ(s.matched_normal_rgba, (RgbaColor{1, 2, 3, 4}));
  // This key is absent from the YAML above, so its default is expected.
  EXPECT_EQ(s.matched_confirmed_edge_rgba, (RgbaColor{255, 0, 80, 255}));
  EXPECT_FLOAT_EQ(s.matched_edge_radius_m, 0.002F);
}

TEST_F(StainHistoryConfig, EdgeRadiusTakesOnlyPositiveFiniteNumbers)
{
  // Zero, negative, infinite and quoted values all leave the default 0.0015 instead of failing the
  // load; the integer 1 counts as a number and is accepted.
  const std::vector<std::pair<std::string, float>> cases = {
    {"0", 0.0015F}, {"-1", 0.0015F}, {"\"0.002\"", 0.0015F}, {".inf", 0.0015F}, {"0.002", 0.002F}, {"1", 1.0F}};
  for (const auto & c : cases) {
    const auto s = load("stain_history: {audit: {visualization: {matched_edge_radius_m: " + c.first + "}}}\n");
    EXPECT_FLOAT_EQ(s.matched_edge_radius_m, c.second) << c.first;
  }
}

TEST_F(StainHistoryConfig, WrongTypesFailTheLoad)
{
  // Unlike the lenient entries in the tests above, these mistakes reject the file. An empty file
  // is present but parses to null, so it throws where a missing file would only warn. Numbers are
  // not taken as booleans, so save_glb: 1 fails although expire_days: true is accepted.
  const std::vector<std::string> bad = {
    "- a\n",
    "",
    "stain_history: [1]\n",
    "stain_history: {filter_enabled: yes please}\n",
    "stain_history: {match_radius_m: far}\n",
    "stain_history: {storage: {history_dir: 5}}\n",
    "stain_history: {audit: {save_glb: 1}}\n",
    "stain_history: {audit: {visualization: {viz_save_dir: 3}}}\n",
    "stain_history: {offline_replay: [1]}\n",
    "stain_history: {offline_replay: {scan_root: 1}}\n",
    "bbox_nms: {enabled: 1}\n",
  };
  for (const auto & yaml : bad) {
    tarvic_test::writeTextFile(path(), yaml);
    StainHistoryFileSettings s;
    EXPECT_THROW(tarvic_ns::loadStainHistoryConfig(path(), json(), s, kConfigTestLogger), json::type_error) << yaml;
  }
}

TEST(StainHistoryConfigShipped, DefaultFileGivesItsDocumentedValues)
{
  StainHistoryFileSettings s;
  // Stops the test if the file is not found; otherwise many checks below would pass on the
  // structure's own defaults, such as match mode 2 and radius 0.05, and hide the cause.
  ASSERT_TRUE(tarvic_ns::loadStainHistoryConfig(shippedConfig("stain_history_config.yaml"), json(), s, kConfigTestLogger));
  const auto & cfg = s.stain_history_cfg;
  // These expectations mirror the delivered YAML, so a deliberate change of a value there needs
  // the same change here.
  EXPECT_TRUE(cfg.filter_enabled);
  EXPECT_EQ(cfg.match_mode, 2);
  EXPECT_FLOAT_EQ(cfg.match_radius_m, 0.05F);
  EXPECT_FLOAT_EQ(cfg.contour_match_thresh, 0.3F);
  EXPECT_FLOAT_EQ(cfg.elongated_contour_dice_thresh, 0.68F);
  EXPECT_FLOAT_EQ(cfg.elongated_skeleton_ratio_thresh, 8.0F);
  EXPECT_EQ(cfg.elongated_min_foreground_pixels, 20);
  EXPECT_EQ(cfg.confirmed_match_count, 6);
  EXPECT_EQ(cfg.expire_days, 7);
  EXPECT_EQ(cfg.normal_expire_hours, 0);
  EXPECT_FALSE(cfg.delete_non_hit);
  EXPECT_FALSE(cfg.cross_class_match);
  EXPECT_TRUE(cfg.ignore_class_ids.empty());
  EXPECT_EQ(cfg.history_dir, "stain_history");
  EXPECT_FALSE(s.audit_save_glb);
  EXPECT_FALSE(s.audit_save_html);
  EXPECT_FALSE(s.audit_autosave_log);
  EXPECT_TRUE(s.autosave_log_dir.empty());
  EXPECT_TRUE(s.unmatched_stain_image_filter.empty());
  EXPECT_EQ(s.history_viz_statuses, (std::set<std::string>{"normal", "confirmed"}));
  EXPECT_EQ(s.body_part_assets.size(), 3U);
  // at() throws when the key is absent, so a renamed body part fails the test instead of comparing
  // against an empty string.
  EXPECT_EQ(s.body_part_assets.at("circleoutside"), "cover_open/circleoutside");
  EXPECT_EQ(s.normal_rgba, (RgbaColor{255, 215, 0, 255}));
  EXPECT_EQ(s.matched_confirmed_rgba, (RgbaColor{160, 0, 255, 255}));
  EXPECT_FLOAT_EQ(s.matched_edge_radius_m, 0.0015F);
  EXPECT_FALSE(s.manual_service_enabled);
  EXPECT_EQ(s.scan_root, "/opt/orvane/data/dirty_images");
  EXPECT_FALSE(s.bbox_nms_enabled);
  EXPECT_FLOAT_EQ(s.bbox_nms_iou_threshold, 0.9F);
}

}  // namespace
