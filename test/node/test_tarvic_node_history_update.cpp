/*
 * Tests the stain history update service from request text to reply, stored history, view files
 * and audit record. Requests are built as JSON, or as raw text where they must be malformed, and
 * sent to a HistoryNode; the checks then read the reply, the captured log and the files on disk.
 * Four themes follow each other: refused requests, contour decoding and its cost ledger,
 * successful replies with their side products, and the audit record. A refused request must leave
 * the history as it was, while a failing view or audit file must not turn a saved update into an
 * error. The decoding tests also read a process-wide decode counter, so nothing else may decode
 * images while they measure.
 */
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <orvane_base_utils/base64.hpp>
#include <orvane_base_utils/image_header.hpp>

#include "history/history_stage_hook.hpp"
#include "input/decode_ledger.hpp"
#include "input/input_files.hpp"
#include "input/input_limits.hpp"
#include "node/tarvic_node_history_audit.hpp"
#include "support/file_snapshot.hpp"
#include "support/outline_masks.hpp"
#include "support/history_fixtures.hpp"
#include "support/large_images.hpp"
#include "support/log_capture.hpp"
#include "support/occupied_names.hpp"
#include "support/ros_environment.hpp"
#include "support/temp_dir.hpp"
#include "support/yolo_fixtures.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::DirtCloudMeta;
using tarvic_ns::TarvicNode;
using tarvic_test::LogCapture;
using tarvic_test::TempDir;

constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;
constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
constexpr int kError = RCUTILS_LOG_SEVERITY_ERROR;

const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

// Starts the message of the parse errors, including the colon and the space, so an expected
// message is this text followed directly by the detail.
const char * const kParsePrefix = "请求字段解析失败: ";
// The one message a client gets for each kind of store failure tested here. The actual reason goes
// to the log, so the tests look for it there.
const char * const kUpdateFailed = "failed to validate, back up/reset, lock, or atomically save stain history";

using tarvic_test::HistoryNode;
using tarvic_test::HistorySettings;

json dirt(int class_id, const std::array<double, 3> & center)
{
  return tarvic_test::historyDirt(class_id, center);
}

json request(const std::string & uuid, const json & filtered_dirt_list)
{
  return tarvic_test::historyRequest(uuid, filtered_dirt_list);
}

// Sends the text unchanged and returns the raw reply, which is needed for requests that are not
// valid JSON. callJson is the form for well-formed ones.
std::string call(TarvicNode & node, const std::string & text)
{
  return tarvic_test::callHistoryUpdate(node, text);
}

json callJson(TarvicNode & node, const json & body)
{
  return tarvic_test::callHistoryUpdate(node, body);
}

std::string readIfExists(const fs::path & path)
{
  // A missing file yields a marker instead of an error, so a before and after comparison also
  // notices a file that appeared or vanished.
  return fs::exists(path) ? tarvic_test::readTextFile(path.string()) : std::string("<absent>");
}


// --- request checks -----------------------------------------------------------------------------

struct BadRequest
{
  // Names the row in failure output through PrintTo, so it should say what is wrong with the
  // request.
  const char * what;
  std::string text;
  /// Expected message after the parse prefix; empty: only the prefix is checked (parser texts).
  std::string message;
};

// gtest finds this by argument-dependent lookup and prints the row's name, rather than the bytes
// of a struct whose request may be huge or invalid UTF-8.
void PrintTo(const BadRequest & c, std::ostream * out)
{
  *out << c.what;
}

// Wraps one dirt as a full list. The class key is independent of the dirt's own class_id, so a row
// can make the two disagree.
json oneDirtList(const json & d, const std::string & cls = "3")
{
  return {{"bodyinside", {{cls, json::array({d})}}}};
}

// Takes the dirt by value and returns the changed copy, so the shared good dirt of the table stays
// intact and calls can be nested to break two fields.
json withMember(json d, const std::string & key, const json & value)
{
  d[key] = value;
  return d;
}

json without(json d, const std::string & key)
{
  d.erase(key);
  return d;
}

/// `count` distinct dirts spread over two body parts and two classes.
json dirtsOverParts(std::size_t count)
{
  json list = {{"bodyinside", {{"3", json::array()}, {"4", json::array()}}}, {"bodyupper", {{"3", json::array()}}}};
  for (std::size_t i = 0; i < count; ++i) {
    // A grid 100 dirts wide with steps of 0.002, so no two share a position. Dirt 205 lands at x =
    // 0.01, y = 0.004 and, as 205 % 3 is 1, in class 4 of bodyinside.
    const double x = 0.002 * static_cast<double>(i % 100);
    const double y = 0.002 * static_cast<double>(i / 100);
    if (i % 3 == 0) {
      list["bodyinside"]["3"].push_back(dirt(3, {x, y, -0.1}));
    } else if (i % 3 == 1) {
      list["bodyinside"]["4"].push_back(dirt(4, {x, y, -0.1}));
    } else {
      list["bodyupper"]["3"].push_back(dirt(3, {x, y, 0.1}));
    }
  }
  return list;
}

// Builds the table of requests that must be refused, each with the exact detail expected after the
// parse prefix. Requests are stored as serialised text, because some rows are not JSON at all.
std::vector<BadRequest> badRequests()
{
  const json good = dirt(3, {0.0, 0.0, -0.1});
  const std::string u = "toilet_t1";
  // Expected for null, for a string and for a non-empty array alike. An empty array is accepted,
  // as EmptyListsStillReachTheStore shows.
  const std::string old_protocol =
    "filtered_dirt_list 必须是对象 body_part -> class_id -> list_of_dirts；旧的非空数组缺少最新协议所需的 3D 几何，"
    "请先调用 /tarvic_dirt_yolo 重新生成";
  // Several rows fix the order of the checks. With contour_b64 and bbox_3d_max both missing, the
  // contour is named. Class keys sort as text, "10" before "2", so two good dirts of class 10 take
  // indexes 0 and 1 and the bad one of class 2 is index 2. The index starts at 0 again for each
  // body part. A mismatched class in list 4 is reported before a missing box in list 3, since the
  // lists are checked first. 1e39 is a valid double but lies beyond float's range.
  std::vector<BadRequest> rows = {
    {"not JSON", "hello", ""},
    {"invalid UTF-8", "{\"uuid\": \"toilet\xff\xfe\", \"filtered_dirt_list\": {}}", ""},
    {"root array", "[1]", "request root must be an object"},
    {"no uuid", json{{"filtered_dirt_list", json::object()}}.dump(), "missing non-empty string field 'uuid'"},
    {"blank uuid", request("  ", json::object()).dump(), "missing non-empty string field 'uuid'"},
    {"number uuid", json{{"uuid", 5}, {"filtered_dirt_list", json::object()}}.dump(),
      "missing non-empty string field 'uuid'"},
    {"slash uuid", request("a/b", json::object()).dump(), "field 'uuid' is not a safe history file name"},
    {"null viz_save_dir", json{{"uuid", u}, {"viz_save_dir", nullptr}, {"filtered_dirt_list", json::object()}}.dump(),
      "field 'viz_save_dir' must be a string"},
    {"no dirt list", json{{"uuid", u}}.dump(), "missing field 'filtered_dirt_list'"},
    {"null dirt list", request(u, nullptr).dump(), old_protocol},
    {"string dirt list", request(u, "x").dump(), old_protocol},
    {"old flat array", request(u, json::array({good})).dump(), old_protocol},
    {"blank body part", request(u, {{" ", {{"3", json::array({good})}}}}).dump(),
      "filtered_dirt_list.  must be a non-empty body_part with a class_id object"},
    {"body part not an object", request(u, {{" bodyinside", json::array()}}).dump(),
      "filtered_dirt_list. bodyinside must be a non-empty body_part with a class_id object"},
    {"list not an array", request(u, {{"bodyinside", {{"3", json::object()}}}}).dump(),
      "filtered_dirt_list.bodyinside.3 must be a list_of_dirts"},
    {"class_id 3.0", request(u, oneDirtList(withMember(good, "class_id", 3.0))).dump(),
      "filtered_dirt_list.bodyinside.3 contains a dirt with mismatched class_id"},
    {"class_id of another class", request(u, oneDirtList(withMember(good, "class_id", 4))).dump(),
      "filtered_dirt_list.bodyinside.3 contains a dirt with mismatched class_id"},
    {"dirt not an object", request(u, {{"bodyinside", {{"3", json::array({1})}}}}).dump(),
      "filtered_dirt_list.bodyinside.3 contains a dirt with mismatched class_id"},
    {"missing center_3d", request(u, oneDirtList(without(good, "center_3d"))).dump(),
      "filtered_dirt_list[0] direct geometry is incomplete: missing center_3d"},
    {"missing contour before boxes", request(u, oneDirtList(without(without(good, "contour_b64"), "bbox_3d_max"))).dump(),
      "filtered_dirt_list[0] direct geometry is incomplete: missing contour_b64"},
    {"missing bbox_2d", request(u, oneDirtList(without(good, "bbox_2d"))).dump(),
      "filtered_dirt_list[0] direct geometry requires bbox_2d"},
    {"five numbers in bbox_2d", request(u, oneDirtList(withMember(good, "bbox_2d", {1, 2, 3, 4, 5}))).dump(),
      "filtered_dirt_list[0].bbox_2d must contain 4 numbers"},
    {"string in center_3d", request(u, oneDirtList(withMember(good, "center_3d", {1, "2", 3}))).dump(),
      "filtered_dirt_list[0].center_3d must contain finite numbers"},
    {"beyond float range", request(u, oneDirtList(withMember(good, "bbox_3d_max", {1e39, 0, 0}))).dump(),
      "filtered_dirt_list[0].bbox_3d_max must contain finite numbers"},
    {"empty 2-D box", request(u, oneDirtList(withMember(good, "bbox_2d", {10, 10, 10, 20}))).dump(),
      "filtered_dirt_list[0] has invalid direct geometry"},
    {"contour not a string", request(u, oneDirtList(withMember(good, "contour_b64", 5))).dump(),
      "filtered_dirt_list[0] has invalid direct geometry"},
    {"3-D box inside out", request(u, oneDirtList(withMember(good, "bbox_3d_min", {0, 0, 1}))).dump(),
      "filtered_dirt_list[0] has invalid direct geometry"},
    {"index runs over the class lists in key order",
      request(u, {{"bodyupper", {{"10", json::array({dirt(10, {0, 0, 0}), dirt(10, {0.1, 0, 0})})},
        {"2", json::array({without(dirt(2, {0, 0, 0}), "center_3d")})}}}}).dump(),
      "filtered_dirt_list[2] direct geometry is incomplete: missing center_3d"},
    {"index restarts per body part",
      request(u, {{"bodyinside", {{"3", json::array({good, good})}}},
        {"bodyupper", {{"3", json::array({without(good, "bbox_2d")})}}}}).dump(),
      "filtered_dirt_list[0] direct geometry requires bbox_2d"},
    {"every class list checked before any dirt",
      request(u, {{"bodyinside", {{"3", json::array({without(good, "bbox_2d")})}, {"4", json::array({good})}}}}).dump(),
      "filtered_dirt_list.bodyinside.4 contains a dirt with mismatched class_id"},
  };
  // 1001 dirts split into lists of 334, 334 and 333. No single list passes the limit of 1000, so
  // only a count over the whole request can refuse this.
  rows.push_back({"dirts past the budget, counted over body parts and classes",
    request(u, dirtsOverParts(1001)).dump(),
    "filtered_dirt_list (dirts) holds 1001, more than kMaxHistoryUpdateDirts (1000)"});
  // Only plain decimal digits that fit an int are accepted: 2147483648 is one more than the
  // largest 32-bit int. The lists are empty, so the key alone causes the refusal. The message
  // names the body part trimmed, while the non-empty body_part message above quotes the key as it
  // came.
  for (const std::string key : {"", "+3", "3.0", " 3", "2147483648", "-1"}) {
    rows.push_back({"class key", request(u, {{" bodyinside ", {{key, json::array()}}}}).dump(),
      "filtered_dirt_list.bodyinside has invalid non-negative class_id key '" + key + "'"});
  }
  return rows;
}

// Shares one node between all rows, which works because a refused request must leave nothing
// behind. One accepted update comes first, so there is a real history file that a faulty refusal
// could damage.
class HistoryUpdateBadRequest : public ::testing::TestWithParam<BadRequest>
{
protected:
  static void SetUpTestSuite()
  {
    node_ = std::make_unique<HistoryNode>(HistorySettings{});
    const json reply = callJson(*node_->node, request("toilet_t1", oneDirtList(dirt(3, {0.0, 0.0, -0.1}))));
    ASSERT_TRUE(reply.at("success").get<bool>());
  }
  // Destroys the node when the suite ends, which is before gtest tears down the ROS environment.
  // Left to static destruction, it would outlive that environment.
  static void TearDownTestSuite() { node_.reset(); }
  static std::unique_ptr<HistoryNode> node_;
};

// A static data member that is not inline needs this definition outside the class, or the program
// does not link.
std::unique_ptr<HistoryNode> HistoryUpdateBadRequest::node_;

TEST_P(HistoryUpdateBadRequest, IsRefusedWithItsMessageAndLeavesTheHistoryAlone)
{
  const BadRequest & c = GetParam();
  // The file belongs to the uuid stored by SetUpTestSuite. Its full text is compared before and
  // after, whichever uuid the row itself carries.
  const fs::path history = node_->historyFile("toilet_t1");
  const std::string before = readIfExists(history);
  LogCapture logs;
  const std::string text = call(*node_->node, c.text);
  const json reply = json::parse(text);  // a reply of valid UTF-8 whatever the request held
  EXPECT_EQ(reply.at("success"), false);
  EXPECT_EQ(reply.at("error_code"), "REQUEST_PARSE_ERROR");
  const std::string message = reply.at("message").get<std::string>();
  // An empty expectation marks the rows where the detail is the JSON parser's own wording, so only
  // the service's prefix is compared.
  if (c.message.empty()) {
    EXPECT_EQ(message.rfind(kParsePrefix, 0), 0u) << message;
  } else {
    EXPECT_EQ(message, kParsePrefix + c.message);
  }
  EXPECT_EQ(readIfExists(history), before);
  // Exactly one error, one exit line with its reason and one end marker are expected for a refused
  // request.
  EXPECT_EQ(logs.count("[REQUEST_PARSE_ERROR] ", kError), 1);
  EXPECT_EQ(logs.count("Stain history update service exit: request_parse_error total_call_ms=", kInfo), 1);
  EXPECT_EQ(logs.count("[SPOT_STAIN_HISTORY_UPDATE END]", kInfo), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, HistoryUpdateBadRequest, ::testing::ValuesIn(badRequests()));

TEST(HistoryUpdateService, RefusedStoreUpdateIsHistoryUpdateFailed)
{
  HistoryNode h(HistorySettings{});
  LogCapture logs;
  // The dirt itself is well formed and the request checks let the body part name pass, so the
  // refusal comes from the store. That separates HISTORY_UPDATE_FAILED from REQUEST_PARSE_ERROR.
  const json reply = callJson(*h.node, request("toilet_t1", {{"schema_version", {{"3", json::array({dirt(3, {0, 0, 0})})}}}}));
  // The reply is the service's fixed text; the store's reason is logged.
  EXPECT_EQ(reply, json({{"success", false}, {"error_code", "HISTORY_UPDATE_FAILED"}, {"message", kUpdateFailed}}));
  EXPECT_EQ(logs.count("Stain history update failed: uuid=toilet_t1 reason=the update names an unsafe uuid or body "
    "part, or holds a dirt without a usable class, centre or box", kWarn), 1);
  EXPECT_EQ(logs.count(std::string("[HISTORY_UPDATE_FAILED] ") + kUpdateFailed, kError), 1);
  // The store refuses before it writes, so no history file exists even though this is the uuid's
  // first update.
  EXPECT_FALSE(fs::exists(h.historyFile("toilet_t1")));
  EXPECT_EQ(logs.count("Stain history update service exit: history_update_failed", kInfo), 1);
  // The node keeps serving.
  EXPECT_TRUE(callJson(*h.node, request("toilet_t1", json::object())).at("success").get<bool>());
}

TEST(HistoryUpdateService, HistoryThatCannotBeReadIsLeftAloneAndTheUpdateFails)
{
  HistoryNode h(HistorySettings{});
  // Three stored stains give the failing update something to lose.
  ASSERT_TRUE(callJson(*h.node, request("toilet_t1", {{"bodyinside", {{"3", json::array({dirt(3, {0, 0, -0.1}),
    dirt(3, {0.1, 0, -0.1}), dirt(3, {0.2, 0, -0.1})})}}}})).at("success").get<bool>());
  const fs::path history = h.historyFile("toilet_t1");
  const std::string before = tarvic_test::readTextFile(history.string());
  // Memory runs out while the stored history is read: that says nothing about the file.
  const auto failAllocation = [](const char * stage) {
      // Throws only at the stage named "read", so the other stages that call the hook run as
      // usual.
      if (std::string(stage) == "read") {
        throw std::bad_alloc();
      }
    };
  // The hook is global to the process. install returns the one that was there, which is needed to
  // put it back.
  const auto previous = tarvic_ns::history_stage_hook::install(failAllocation);
  LogCapture logs;
  const json reply = callJson(*h.node, request("toilet_t1", {{"bodyinside", {{"5", json::array({dirt(5, {0, 0.3, -0.1})})}}}}));
  // Restored right after the call, so the later tests in this process do not run with the failing
  // read.
  tarvic_ns::history_stage_hook::install(previous);
  // The reply is the fixed text; the log says why: the read error, naming the file.
  EXPECT_EQ(reply, json({{"success", false}, {"error_code", "HISTORY_UPDATE_FAILED"}, {"message", kUpdateFailed}}));
  EXPECT_EQ(logs.count("Stain history update failed: uuid=toilet_t1 reason=the history file cannot be read, so it is "
    "left as it is: " + history.string() + ": std::bad_alloc", kWarn), 1);
  EXPECT_EQ(tarvic_test::readTextFile(history.string()), before);
  // No backup may appear either: a failed read must not be handled like a damaged file that is
  // backed up and reset.
  EXPECT_FALSE(fs::exists(h.node->stain_history->historyBackupPath("toilet_t1")));
  EXPECT_EQ(logs.count("Stain history update service exit: history_update_failed", kInfo), 1);
}

TEST(HistoryUpdateService, UpdateThatWouldPassTheReadersCapIsRefusedNamingTheLimit)
{
  // The audit directory is separate from the history directory, so a snapshot of each shows
  // changes in either one.
  TempDir audit;
  HistorySettings settings;
  settings.autosave_log = true;
  settings.autosave_log_dir = audit.path().string();
  HistoryNode h(settings);
  ASSERT_TRUE(callJson(*h.node, request("toilet_t1", oneDirtList(dirt(3, {0, 0, -0.1})))).at("success").get<bool>());
  const fs::path history = h.historyFile("toilet_t1");
  const std::string before = tarvic_test::readTextFile(history.string());
  // Taken after the first update, so both snapshots already hold that update's files and a
  // difference can only come from the refused one.
  const tarvic_test::FileSnapshot history_dir = tarvic_test::snapshotFiles(history.parent_path());
  const tarvic_test::FileSnapshot audits = tarvic_test::snapshotFiles(audit.path());
  // The store's cap lowered to the history as it is: it still reads, but cannot grow.
  tarvic_ns::StainHistoryManager::Config config = h.node->stain_history->getConfig();
  // The cap equals the present file size: the stored file still passes, but one more record makes
  // it longer. This way the test needs no huge history.
  config.max_file_bytes = before.size();
  // The new manager takes over the old one's directory with the lowered cap. It is fully built
  // before the assignment destroys the old one, so reading baseDir() from the old one here is
  // valid.
  h.node->stain_history = std::make_unique<tarvic_ns::StainHistoryManager>(
    h.node->stain_history->baseDir(), config, h.node->get_logger());
  LogCapture logs;
  const json reply = callJson(*h.node, request("toilet_t1", oneDirtList(dirt(3, {0.2, 0, -0.1}))));
  EXPECT_EQ(reply, json({{"success", false}, {"error_code", "HISTORY_UPDATE_FAILED"}, {"message", kUpdateFailed}}));
  const std::regex reason("Stain history update failed: uuid=toilet_t1 reason=the history would be [0-9]+ bytes, "
    "more than the " + std::to_string(before.size()) + " bytes the history reader accepts \\(kMaxDataFileBytes\\); "
    "nothing was changed");
  // The refused size is not known in advance, so the captured lines are matched against a pattern
  // and counted by hand. The cap inside the pattern is the exact value set above.
  std::size_t reasons = 0;
  for (const auto & line : logs.lines()) {
    reasons += line.severity == kWarn && std::regex_match(line.message, reason) ? 1 : 0;
  }
  EXPECT_EQ(reasons, 1U);
  EXPECT_TRUE(tarvic_test::snapshotFiles(history.parent_path()) == history_dir) << "no change, backup or temporary";
  EXPECT_TRUE(tarvic_test::snapshotFiles(audit.path()) == audits) << "no audit record of a refused update";
  EXPECT_EQ(logs.count("Stain history update service exit: history_update_failed", kInfo), 1);
}

TEST(HistoryUpdateService, DisabledHistoryAnswersBeforeReadingTheRequest)
{
  HistorySettings settings;
  settings.filter_enabled = false;
  HistoryNode h(settings);
  // "not json" would be a parse error if it were read. Getting the same answer for it as for a
  // valid request shows that the switch is tested first.
  for (const std::string & text : std::vector<std::string>{"not json", request("toilet_t1", json::object()).dump()}) {
    LogCapture logs;
    EXPECT_EQ(json::parse(call(*h.node, text)), json({{"success", false}, {"error_code", "STAIN_HISTORY_DISABLED"},
      {"message", "stain_history.filter_enabled is false"}}));
    EXPECT_EQ(logs.count("Stain history update service exit: stain_history_disabled", kInfo), 1);
  }
}

// --- decoding contours -----------------------------------------------------------------------------

HistorySettings outlineMatching()
{
  // Selects the matching mode that also compares outlines, so that contours are decoded. Views
  // stay off, which keeps other images out of the decode count.
  HistorySettings settings;
  settings.match_mode = "3d_and_contour";
  return settings;
}

/// `dirts` of class 1 on bodyinside.
json bodyinsideList(const json & dirts)
{
  // The class key is fixed to "1", so the dirts passed in must carry class_id 1 or the request is
  // refused.
  return {{"bodyinside", {{"1", dirts}}}};
}

/// The images one call of `action` decodes: contours only, as outlineMatching() writes no views.
template<typename Action>
uint64_t contourDecodes(Action action)
{
  // Takes the difference of a running counter, so earlier tests do not matter. The action runs
  // exactly once, and its result has to leave through a captured variable.
  const uint64_t before = tarvic_ns::inputImageDecodeCount();
  action();
  return tarvic_ns::inputImageDecodeCount() - before;
}

/// What the update's decode ledger charges for `text`: decoding it and finding its outline.
uint64_t ledgerCharge(const std::string & text)
{
  // Prices the text with the node's own functions, so the tests compare with the real charge
  // instead of a copied number.
  return tarvic_ns::DecodeLedger::outlinedCost(tarvic_ns::checkInputContour(text, "contour_b64"));
}

/// The records stored under bodyinside, class 1: stain id -> contour text.
std::map<std::string, std::string> storedContours(HistoryNode & h)
{
  // Reads the history through the store instead of parsing the file. Indexing creates a missing
  // body part or class, so an empty history gives an empty map; records sharing an id would fall
  // together.
  tarvic_ns::StainHistoryManager::HistoryFile history;
  EXPECT_TRUE(h.node->stain_history->loadHistory(h.toilet.uuid(), history));
  std::map<std::string, std::string> out;
  for (const auto & record : history.body_parts["bodyinside"][1]) {
    out[record.stain_id] = record.contour_b64;
  }
  return out;
}

TEST(HistoryUpdateDecoding, ScanHeavyContoursBeyondTheLedgerAreStoredAndLeftUnmeasured)
{
  HistoryNode h(outlineMatching());
  json dirts = json::array();
  // Adds up what measuring the twenty contours would cost. The smallest single charge is kept as
  // well, to bound the number of decodes later.
  uint64_t estimate = 0;
  uint64_t cheapest = UINT64_MAX;
  for (std::size_t i = 0; i < 20; ++i) {
    // The dirts lie 0.001 apart, yet the first update stores twenty records: dirts arriving
    // together are not matched with each other.
    json d = dirt(1, {0.001 * static_cast<double>(i), 0.0, -0.1});
    d["contour_b64"] = tarvic_test::scanHeavyContour(i);
    const uint64_t charge = ledgerCharge(d["contour_b64"].get<std::string>());
    estimate += charge;
    cheapest = std::min(cheapest, charge);
    dirts.push_back(d);
  }
  // Each contour alone would be decoded for a good part of a second: together they pass the
  // ledger. The update is taken, each dirt stored with its contour as it came.
  ASSERT_GT(estimate, tarvic_ns::input_limits::kMaxRequestDecodeCost);
  const json body = request(h.toilet.uuid(), bodyinsideList(dirts));
  ASSERT_EQ(callJson(*h.node, body).at("success"), true);
  std::map<std::string, std::string> stored = storedContours(h);
  ASSERT_EQ(stored.size(), 20U);
  // The same dirts again meet the twenty stored ones, with the same texts: the ledger measures
  // what it pays for, the rest stays unmeasured for this call, and nothing stored is lost.
  LogCapture logs;
  json reply;
  const uint64_t decodes = contourDecodes([&] { reply = callJson(*h.node, body); });
  ASSERT_EQ(reply.at("success"), true) << reply.dump();
  // No more contours can be paid for than the budget divided by the cheapest one. If that cost
  // 200,000,000 ns, the budget of 1,000,000,000 ns would allow at most five decodes.
  EXPECT_LE(decodes, tarvic_ns::input_limits::kMaxRequestDecodeCost / cheapest);
  EXPECT_EQ(logs.count("contours unmeasured (", kWarn), 1);
  EXPECT_EQ(logs.count("decoding and outlining them would pass kMaxRequestDecodeCost (1000000000 ns)", kWarn), 1);
  const std::map<std::string, std::string> after = storedContours(h);
  // Walks the earlier records instead of comparing the maps for equality, because dirts left
  // unmeasured may add records of their own. What must hold is that each old id still has its old
  // text.
  for (const auto & [id, contour] : stored) {
    ASSERT_EQ(after.count(id), 1U) << id;
    EXPECT_TRUE(after.at(id) == contour) << id;
  }
}

TEST(HistoryUpdateDecoding, OneContourTextUnderSeveralDirtsAndRecordsIsChargedOnce)
{
  HistoryNode h(outlineMatching());
  // A 16-bit outline of a 4096 x 3072 frame: one charge fits the ledger, two would not.
  cv::Mat image = cv::Mat::zeros(3072, 4096, CV_16UC1);
  // A thin ring, so the encoded text stays small although the frame is large.
  cv::circle(image, {2048, 1536}, 1200, cv::Scalar(65535), 1);
  const std::string outline = tarvic_test::encodeMaskPng(image);
  const uint64_t estimate = ledgerCharge(outline);
  // These two bounds give the test its meaning: one charge fits the budget and two do not. If the
  // text were charged per dirt or per record, the unmeasured warning would have to appear.
  ASSERT_LE(estimate, tarvic_ns::input_limits::kMaxRequestDecodeCost);
  ASSERT_GT(2 * estimate, tarvic_ns::input_limits::kMaxRequestDecodeCost);
  // The two dirts sit under different body parts, so sharing the one charge has to work across the
  // whole request and not just within one class list.
  json inside = dirt(1, {0.0, 0.0, -0.1});
  json upper = dirt(1, {0.0, 0.0, 0.1});
  inside["contour_b64"] = outline;
  upper["contour_b64"] = outline;
  const json body = request(h.toilet.uuid(),
    {{"bodyinside", {{"1", json::array({inside})}}}, {"bodyupper", {{"1", json::array({upper})}}}});
  ASSERT_EQ(callJson(*h.node, body).at("success"), true);
  // Again: two new dirts and two stored records carry the one text, decoded once, and each dirt
  // matches its record by outline.
  LogCapture logs;
  json reply;
  const uint64_t decodes = contourDecodes([&] { reply = callJson(*h.node, body); });
  ASSERT_EQ(reply.at("success"), true) << reply.dump();
  EXPECT_EQ(reply.at("input_instances"), 2);
  EXPECT_EQ(decodes, 1U);
  EXPECT_FALSE(logs.contains("contours unmeasured"));
  // Both dirts must also match. An outline that was skipped to save cost would fail this line even
  // if the decode count were right.
  EXPECT_EQ(logs.count("input_instances=2 matched_existing=2 new_records=0", kInfo), 1);
}

/// Dirts whose contour the node cannot judge or decode, or that older limits refused: each is
/// stored with its text as it came, and the update is answered; such a text simply does not
/// match by outline.
struct TakenContour
{
  // Becomes part of the test name, so it may hold only letters, digits and underscores.
  const char * name;
  // A function instead of a string, so the expensive images are built when their test runs and not
  // when the table is registered at program start.
  std::function<std::string()> text;
};

void PrintTo(const TakenContour & c, std::ostream * out)
{
  *out << c.name;
}

std::string base64Of(const std::vector<unsigned char> & bytes)
{
  // Encodes raw file bytes the way contour_b64 carries them, so a row can supply data that no
  // image encoder would produce.
  return orvane_base_utils::encodeBase64(bytes);
}

/// The largest outline of a random maze over a whole 4096 x 4096 frame, as the projection draws it
/// (255 on 0, one pixel wide) and writes it (an 8-bit PNG): the longest outline text known of the
/// largest frame.
std::string largestFrameOutline()
{
  // The arguments are fixed, so the test does not pick a different size on each run.
  const cv::Mat maze = tarvic_test::randomMazeMask({4096, 4096}, std::size_t{4096} * 4096, 7);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(maze.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  // Index 0 is the first candidate and the loop starts at 1, so the maze has to yield at least one
  // contour. Size means the number of points, which is what makes the encoded text long.
  std::size_t largest = 0;
  for (std::size_t i = 1; i < contours.size(); ++i) {
    largest = contours[i].size() > contours[largest].size() ? i : largest;
  }
  cv::Mat outline = cv::Mat::zeros(maze.size(), CV_8UC1);
  cv::drawContours(outline, contours, static_cast<int>(largest), cv::Scalar(255), 1, cv::LINE_8);
  return tarvic_test::encodeMaskPng(outline);
}

std::vector<TakenContour> takenContours()
{
  // The first two rows are not usable Base64: "abc" has a length that is no multiple of four, and
  // "@@@@" has the right length but characters outside the alphabet. The others decode to bytes
  // the node may reject or find costly, such as a bare GIF header, or a PNG whose header claims
  // 20000 x 20000 over the data of an 8 x 8 image.
  return {
    {"three_letters", [] { return std::string("abc"); }},
    {"not_base64", [] { return std::string("@@@@"); }},
    {"bmp", [] {
        std::vector<unsigned char> bytes;
        cv::imencode(".bmp", cv::Mat(32, 32, CV_8UC1, cv::Scalar(255)), bytes);
        return base64Of(bytes);
      }},
    {"gif_header", [] { return base64Of({'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}); }},
    {"png_announcing_20000x20000", [] {
        return base64Of(tarvic_test::pngAnnouncing(cv::Mat::zeros(8, 8, CV_8UC1), 20000, 20000));
      }},
    {"jpeg_scan_bomb_of_66812_characters", [] { return base64Of(tarvic_test::jpegScanBomb()); }},
    {"jpeg_of_4000_scans", [] { return base64Of(tarvic_test::progressiveJpeg(4096, 4096, 4000)); }},
    {"largest_8bit_outline_of_a_4096x4096_maze", [] {
        const std::string text = largestFrameOutline();
        // Both bounds are checked where the text is made: it must fit the contour limit and be
        // longer than 1,048,576 characters, or the row would no longer test what its name says.
        EXPECT_LE(text.size(), tarvic_ns::input_limits::kMaxContourBase64Chars);
        EXPECT_GT(text.size(), std::size_t{1} << 20) << "an outline far over the old limit";
        return text;
      }},
  };
}

class HistoryUpdateTakesAnyContour : public ::testing::TestWithParam<TakenContour>
{
};

// Each text goes in twice. The first update only stores it; the second meets it both as an
// arriving and as a stored contour, which is where the outline comparison has to cope with it.
TEST_P(HistoryUpdateTakesAnyContour, StoresItAsItCameAndAnswers)
{
  HistoryNode h(outlineMatching());
  const std::string text = GetParam().text();
  json d = dirt(1, {0.0, 0.0, -0.1});
  d["contour_b64"] = text;
  const json body = request(h.toilet.uuid(), bodyinsideList(json::array({d})));
  const json first = callJson(*h.node, body);
  // Failure output is cut to 400 characters, since a reply could be very long.
  ASSERT_EQ(first.at("success"), true) << first.dump().substr(0, 400);
  std::map<std::string, std::string> stored = storedContours(h);
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_TRUE(stored.begin()->second == text) << "stored with its contour as it came";
  // Met again at the same spot, stored and arriving: still answered, nothing stored lost.
  LogCapture logs;
  const json second = callJson(*h.node, body);
  ASSERT_EQ(second.at("success"), true) << second.dump().substr(0, 400);
  // A text that cannot be used for matching is not the same as one the ledger could not pay for,
  // so this warning must stay away.
  EXPECT_FALSE(logs.contains("contours unmeasured"));
  stored = storedContours(h);
  // The number of records is left open, because a dirt that does not match its own unreadable
  // outline may be stored again. Each record must still carry the text unchanged.
  for (const auto & entry : stored) {
    EXPECT_TRUE(entry.second == text);
  }
}

// The name generator makes each row a test named after its contour, instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Table, HistoryUpdateTakesAnyContour, ::testing::ValuesIn(takenContours()),
  [](const ::testing::TestParamInfo<TakenContour> & info) { return std::string(info.param.name); });

/// `count` distinct outlines of stains on a camera frame, Base64 PNG.
std::vector<std::string> frameOutlines(std::size_t count)
{
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    cv::Mat image = cv::Mat::zeros(480, 640, CV_8UC1);
    // Axes and angle change with the index, so the texts differ: number 3 has half axes 61 and 34
    // and is turned by 33 degrees.
    cv::ellipse(image, {320, 240}, {40 + 7 * static_cast<int>(i), 25 + 3 * static_cast<int>(i % 5)},
      11.0 * static_cast<double>(i), 0.0, 360.0, cv::Scalar(255), 1);
    out.push_back(tarvic_test::encodeMaskPng(image));
  }
  return out;
}

TEST(HistoryUpdateDecoding, IdenticalUpdatesDecodeEachContourAtMostOnce)
{
  // Sends one update three times. The first stores, the second may decode each text once, and the
  // third has to manage with results that outlived the call before it.
  HistoryNode h(outlineMatching());
  const std::vector<std::string> outlines = frameOutlines(20);
  json dirts = json::array();
  for (std::size_t i = 0; i < outlines.size(); ++i) {
    json d = dirt(1, {0.001 * static_cast<double>(i), 0.0, -0.1});
    d["contour_b64"] = outlines[i];
    dirts.push_back(d);
  }
  const json body = request(h.toilet.uuid(), bodyinsideList(dirts));
  json replies[3];
  const uint64_t first = contourDecodes([&] { replies[0] = callJson(*h.node, body); });
  // Each new contour meets all twenty stored ones, its own text among them.
  const uint64_t later = contourDecodes([&] {
      replies[1] = callJson(*h.node, body);
      replies[2] = callJson(*h.node, body);
    });
  for (const json & reply : replies) {
    ASSERT_EQ(reply.at("success"), true) << reply.dump();
  }
  EXPECT_EQ(first, 0U) << "nothing stored to match against";
  // The bound covers the second and third update together: 20 decodes for two updates that each
  // bring twenty dirts to twenty stored stains.
  EXPECT_LE(later, outlines.size()) << "each contour decoded at most once over both updates";
  EXPECT_EQ(replies[2].at("input_instances"), 20);
}

TEST(HistoryUpdateDecoding, StoredContoursOverTheLedgerLeaveTheUpdateAnsweringWithAWarning)
{
  HistoryNode h(outlineMatching());
  // Stored outlines of whole 4096 x 4096 frames near the new dirt, a few more than the budget for
  // stored contours pays for.
  std::vector<unsigned char> probe;
  // A blank frame of the same size serves to estimate what one stored outline costs.
  cv::imencode(".png", cv::Mat::zeros(4096, 4096, CV_8UC1), probe);
  const uint64_t cost = ledgerCharge(base64Of(probe));
  // The number of whole charges the budget covers, plus three. If one cost 300,000,000 ns, that
  // would be 3 + 3 = 6 records, so some must stay unmeasured.
  const std::size_t count = static_cast<std::size_t>(tarvic_ns::input_limits::kMaxRequestDecodeCost / cost) + 3;
  tarvic_ns::StainHistoryManager::HistoryFile history;
  // Refers into `history`, which has to stay alive until the comparison at the end of the test.
  auto & bucket = history.body_parts["bodyinside"][1];
  for (std::size_t i = 0; i < count; ++i) {
    cv::Mat image = cv::Mat::zeros(4096, 4096, CV_8UC1);
    // Each ring has its own radius, so no two texts are equal and none can share a charge. The
    // rings fit inside the frame up to index 26.
    cv::circle(image, {2048, 2048}, 1000 + 40 * static_cast<int>(i), cv::Scalar(255), 1);
    tarvic_ns::StainHistoryManager::StainRecord record;
    record.stain_id = "stored" + std::to_string(i);
    // The centres start at the new dirt's position and move away in steps of 0.001, so the stored
    // stains are near enough to be considered.
    record.center_3d = {0.001F * static_cast<float>(i), 0.0F, -0.1F};
    record.contour_b64 = tarvic_test::encodeMaskPng(image);
    ASSERT_LE(record.contour_b64.size(), tarvic_ns::input_limits::kMaxContourBase64Chars);
    record.status = "normal";
    record.lifetime_match_count = 1;
    bucket.push_back(record);
  }
  const std::string uuid = h.toilet.uuid();
  // Written straight through the store, which gives each record a chosen id and keeps this set-up
  // from spending on contours.
  ASSERT_TRUE(h.node->stain_history->saveHistory(uuid, history));

  // A thin streak, unlike every stored ring: it matches none of them, so none is refreshed.
  cv::Mat streak = cv::Mat::zeros(480, 640, CV_8UC1);
  cv::rectangle(streak, cv::Rect(100, 200, 300, 3), cv::Scalar(255), 1);
  json d = dirt(1, {0.0, 0.0, -0.1});
  d["contour_b64"] = tarvic_test::encodeMaskPng(streak);
  LogCapture logs;
  const json reply = callJson(*h.node, request(uuid, bodyinsideList(json::array({d}))));
  ASSERT_EQ(reply.at("success"), true) << reply.dump();
  EXPECT_EQ(logs.count("contours unmeasured (", kWarn), 1);
  // The word "stored" at the start shows that the warning is about stored contours, not the
  // arriving one.
  EXPECT_EQ(logs.count("stored): decoding and outlining them would pass kMaxRequestDecodeCost", kWarn), 1);
  // Nothing stored is lost: every record keeps its outline.
  tarvic_ns::StainHistoryManager::HistoryFile after;
  ASSERT_TRUE(h.node->stain_history->loadHistory(uuid, after));
  std::map<std::string, std::string> kept;
  for (const auto & record : after.body_parts["bodyinside"][1]) {
    kept[record.stain_id] = record.contour_b64;
  }
  for (const auto & record : bucket) {
    // Indexing gives an empty string for a lost id, which differs from each saved outline, so a
    // missing record fails here too.
    EXPECT_TRUE(kept[record.stain_id] == record.contour_b64) << record.stain_id;
  }
}

/// Outline `variant` (below 625) of a small stain as an 8-bit PNG carrying six zTXt chunks, each
/// inflating to 7 MiB: some 58,000 characters, within every text limit, that a decoder inflates for
/// a good part of a second.
std::string zTxtOutline(int variant)
{
  cv::Mat image = cv::Mat::zeros(64, 64, CV_8UC1);
  // The variant selects one of 25 x 25 centres: variant 30 gives x = 25 and y = 21. The largest
  // centre is 44, and with a radius of 12 the circle stays inside the 64 pixels.
  cv::circle(image, {20 + variant % 25, 20 + variant / 25 % 25}, 12, cv::Scalar(255), 1);
  // Each chunk inflates to 7,340,032 bytes, so the six together would cost a full decoder 42 MiB
  // for an image of 64 x 64 pixels.
  return base64Of(tarvic_test::pngWithCompressedChunks(image, tarvic_test::CompressedPngChunk::kZtxt, 6,
    std::size_t{7} << 20));
}

/// A plain outline of a thin streak, cheap to decode, unlike the round stains of zTxtOutline.
std::string plainOutline(int variant)
{
  cv::Mat image = cv::Mat::zeros(64, 64, CV_8UC1);
  // The width depends on variant % 20, so there are only 20 different texts however many variants
  // are requested. The decode bounds of 240 + 20 below rest on this.
  cv::rectangle(image, cv::Rect(4, 30, 40 + variant % 20, 3), cv::Scalar(255), 1);
  return tarvic_test::encodeMaskPng(image);
}

/// Dirt `i` of the zTXt updates: all of them within the match radius of each other.
json spotDirt(int i, const std::string & contour)
{
  // Lays the dirts on a grid 20 wide with steps of 0.0001; i / 20 is an integer division. Dirt
  // 239, the last one used, is at x = 0.0019, y = 0.0011.
  json d = dirt(1, {0.0001 * (i % 20), 0.0001 * (i / 20), -0.1});
  d["contour_b64"] = contour;
  return d;
}

/// `count` stored stains at the spots of spotDirt, with the outlines `outline` makes.
void storeStains(HistoryNode & h, int count, const std::function<std::string(int)> & outline)
{
  tarvic_ns::StainHistoryManager::HistoryFile history;
  auto & bucket = history.body_parts["bodyinside"][1];
  for (int i = 0; i < count; ++i) {
    tarvic_ns::StainHistoryManager::StainRecord record;
    record.stain_id = "stored" + std::to_string(i);
    // The centre comes from the same function as the arriving dirts, so stain i and dirt i lie at
    // the same position.
    const json d = spotDirt(i, "");
    for (int k = 0; k < 3; ++k) {
      record.center_3d[k] = d.at("center_3d")[k].get<float>();
    }
    record.contour_b64 = outline(i);
    record.status = "normal";
    record.lifetime_match_count = 1;
    // The record is moved because its outline can be long; it is built anew in each round.
    bucket.push_back(std::move(record));
  }
  ASSERT_TRUE(h.node->stain_history->saveHistory(h.toilet.uuid(), history));
}

TEST(HistoryUpdateDecoding, ArrivingOutlinesWithCompressedTextChunksAreTakenWithinTheLedger)
{
  // 240 dirts at spots where stains are stored, each outline carrying six zTXt chunks: decoding
  // them all once took a minute, and pricing the chunks half of that. Matching reads only the
  // pixels' chunks, so each outline costs what its 64 x 64 pixels cost: all are measured, once.
  HistoryNode h(outlineMatching());
  // The stored stains are streaks and the arriving dirts are rings, so their outlines do not match
  // although their positions do.
  storeStains(h, 240, plainOutline);
  json dirts = json::array();
  for (int i = 0; i < 240; ++i) {
    dirts.push_back(spotDirt(i, zTxtOutline(i)));
  }
  LogCapture logs;
  json reply;
  const uint64_t decodes = contourDecodes([&] {
      reply = callJson(*h.node, request(h.toilet.uuid(), bodyinsideList(dirts)));
    });
  ASSERT_EQ(reply.at("success"), true) << reply.dump().substr(0, 400);
  // 240 different arriving outlines plus the 20 different texts among the stored streaks. Decoding
  // per pair instead of per text would go far beyond this.
  EXPECT_LE(decodes, 240U + 20U) << "each distinct outline decoded at most once";
  EXPECT_FALSE(logs.contains("contours unmeasured"));
  EXPECT_EQ(logs.count("input_instances=240 ", kInfo), 1);
  // Every dirt is stored with its outline as it came, every stored stain kept.
  const std::map<std::string, std::string> stored = storedContours(h);
  // 240 stored and 240 new records: no dirt matched a streak, so nothing was merged or replaced.
  EXPECT_EQ(stored.size(), 480U);
  std::size_t with_chunks = 0;
  for (const auto & [id, contour] : stored) {
    // The length tells the two kinds apart: the outlines with chunks run to some 58,000
    // characters, while a streak on 64 x 64 pixels stays far below 10,000.
    with_chunks += contour.size() > 10000 ? 1 : 0;
  }
  EXPECT_EQ(with_chunks, 240U);
}

TEST(HistoryUpdateDecoding, StoredOutlinesWithCompressedTextChunksCostAPlainUpdateOnlyItsLedger)
{
  // A history that holds 240 such outlines: a plain update at their spots once took a minute,
  // at every update. It is taken within the ledger, the stored outlines measured from their
  // pixels, and loses no stain.
  HistoryNode h(outlineMatching());
  // The reverse of the test before: here the costly outlines are the stored ones and the arriving
  // dirts are cheap.
  storeStains(h, 240, zTxtOutline);
  const std::map<std::string, std::string> before = storedContours(h);
  json dirts = json::array();
  for (int i = 0; i < 20; ++i) {
    // Variants 0 to 19 give twenty different streaks, which is the 20 in the bound below.
    dirts.push_back(spotDirt(i, plainOutline(i)));
  }
  LogCapture logs;
  json reply;
  const uint64_t decodes = contourDecodes([&] {
      reply = callJson(*h.node, request(h.toilet.uuid(), bodyinsideList(dirts)));
    });
  ASSERT_EQ(reply.at("success"), true) << reply.dump().substr(0, 400);
  EXPECT_LE(decodes, 240U + 20U) << "each distinct outline decoded at most once";
  EXPECT_FALSE(logs.contains("contours unmeasured"));
  const std::map<std::string, std::string> after = storedContours(h);
  for (const auto & [id, contour] : before) {
    ASSERT_EQ(after.count(id), 1U) << id;
    EXPECT_TRUE(after.at(id) == contour) << id;
  }
}

// --- replies ------------------------------------------------------------------------------------

TEST(HistoryUpdateService, DirtsUpToTheBudgetAreTaken)
{
  HistoryNode h(HistorySettings{});
  // Exactly the limit. Together with the refused request of 1001 dirts in the table, this fixes
  // the budget as inclusive.
  const json reply = callJson(*h.node, request("toilet_t1", dirtsOverParts(1000)));
  ASSERT_TRUE(reply.at("success").get<bool>()) << reply.dump().substr(0, 400);
  EXPECT_EQ(reply.at("input_instances"), 1000);
}

TEST(HistoryUpdateService, SuccessReplyCountsTheRequestAndNamesTheHistoryFile)
{
  HistoryNode h(HistorySettings{});
  LogCapture logs;
  // Two names carry no dirt, one with an empty object and one with an empty list, yet both count
  // as body parts. The key "007" is read as class 7, matches class_id 7 and is stored under "7".
  const json list = {{"bodyinside", {{"3", json::array({dirt(3, {0, 0, -0.1}), dirt(3, {0.05, 0, -0.1})})},
    {"007", json::array({dirt(7, {-0.05, 0, -0.1})})}}}, {"bodyupper", json::object()},
    {"circleoutside", {{"1", json::array()}}}};
  // The blanks and the tab around the uuid are trimmed before it is used for the reply, the log
  // and the file name.
  const json reply = callJson(*h.node, {{"uuid", "  toilet_t1\t"}, {"filtered_dirt_list", list}});
  ASSERT_TRUE(reply.at("success").get<bool>()) << reply.dump();
  EXPECT_EQ(reply.at("message"), "stain history updated after one cleaning");
  EXPECT_EQ(reply.at("uuid"), "toilet_t1");
  EXPECT_EQ(reply.at("history_file"), h.historyFile("toilet_t1").string());
  EXPECT_EQ(reply.at("body_part_count"), 3);
  EXPECT_EQ(reply.at("input_instances"), 3);
  EXPECT_TRUE(reply.at("history_update_ms").is_number_float());
  // No side product is enabled, but the three members are still present, as empty objects and an
  // empty string, so a client need not test for them.
  EXPECT_EQ(reply.at("history_update_glb"), json::object());
  EXPECT_EQ(reply.at("history_update_html"), json::object());
  EXPECT_EQ(reply.at("history_update_audit"), "");
  EXPECT_EQ(logs.count("Stain history update latest protocol: uuid=toilet_t1 history_dir=" +
    h.node->stain_history->historyDir().string() + " body_parts=3 instances=3", kInfo), 1);
  EXPECT_EQ(logs.count("input_instances=3 matched_existing=0 new_records=3 delete_non_hit=false audit=", kInfo), 1);
  EXPECT_EQ(logs.count("Stain history update service exit: completed total_call_ms=", kInfo), 1);

  const json history = json::parse(tarvic_test::readTextFile(reply.at("history_file")));
  const json & inside = history.at("bodyinside");
  EXPECT_EQ(inside.at("3").size(), 2u);
  EXPECT_EQ(inside.at("7").size(), 1u);
}

TEST(HistoryUpdateService, EmptyListsStillReachTheStore)
{
  HistoryNode h(HistorySettings{});
  // An empty array is accepted like an empty object, although a non-empty array is refused as the
  // old protocol.
  for (const json & list : {json::array(), json::object()}) {
    const json reply = callJson(*h.node, request("toilet_t1", list));
    ASSERT_TRUE(reply.at("success").get<bool>());
    EXPECT_EQ(reply.at("body_part_count"), 0);
    EXPECT_EQ(reply.at("input_instances"), 0);
  }
}

TEST(HistoryUpdateService, KeysEqualAfterTrimmingKeepTheFirstAndCountBoth)
{
  HistoryNode h(HistorySettings{});
  // A space sorts before a letter, so " bodyinside" is read first and its single dirt is kept. The
  // two dirts under the untrimmed twin still count, which gives one body part and 1 + 2 = 3
  // instances but only one stored record.
  const json list = {{" bodyinside", {{"3", json::array({dirt(3, {0, 0, -0.1})})}}},
    {"bodyinside", {{"3", json::array({dirt(3, {0.1, 0, -0.1}), dirt(3, {-0.1, 0, -0.1})})}}}};
  const json reply = callJson(*h.node, request("toilet_t1", list));
  ASSERT_TRUE(reply.at("success").get<bool>());
  EXPECT_EQ(reply.at("body_part_count"), 1);
  EXPECT_EQ(reply.at("input_instances"), 3);
  const json history = json::parse(tarvic_test::readTextFile(h.historyFile("toilet_t1").string()));
  const json & records = history.at("bodyinside").at("3");
  ASSERT_EQ(records.size(), 1u);
  // The stored centre has x = 0 and not 0.1 or -0.1, so it is the dirt of the first key.
  EXPECT_FLOAT_EQ(records[0].at("center_3d")[0].get<float>(), 0.0F);
}

// One combination of the three switches and the two possible directories. `request_dir` is a
// keyword, not a path: "named" sends the requested directory, "blank" sends only spaces, and ""
// leaves the member out.
struct ViewCase
{
  const char * what;
  bool glb;
  bool html;
  bool audit;
  bool configured_dir;
  std::string request_dir;  // "" absent
};

void PrintTo(const ViewCase & c, std::ostream * out)
{
  *out << c.what;
}

class HistoryUpdateViews : public ::testing::TestWithParam<ViewCase> {};

TEST_P(HistoryUpdateViews, EachSideProductFollowsItsSwitchAndDirectory)
{
  const ViewCase & c = GetParam();
  TempDir dirs;
  const fs::path configured = dirs.path() / "configured";
  const fs::path requested = dirs.path() / "requested";
  HistorySettings settings;
  settings.save_glb = c.glb;
  settings.save_html = c.html;
  settings.autosave_log = c.audit;
  // The audit directory is left unset, so the record falls back to the configured view directory;
  // the audit checks below rely on that.
  settings.viz_save_dir = c.configured_dir ? configured.string() : "";
  HistoryNode h(settings, c.glb || c.html);
  json body = request(h.toilet.uuid(), oneDirtList(dirt(3, {0.0, 0.0, -0.1})));
  if (c.request_dir == "blank") {
    body["viz_save_dir"] = "   ";
  } else if (!c.request_dir.empty()) {
    // The spaces around the path must be trimmed, since the expected file names below start with
    // the clean path.
    body["viz_save_dir"] = " " + requested.string() + " ";
  }
  LogCapture logs;
  const json reply = callJson(*h.node, body);
  ASSERT_TRUE(reply.at("success").get<bool>()) << reply.dump();

  // A blank directory counts as none, so the configured one applies if there is one. A named
  // directory in the request wins over the configuration.
  const bool any_dir = c.configured_dir || c.request_dir == "named";
  const fs::path view_dir = c.request_dir == "named" ? requested : configured;
  const std::string stamp_re = "\\d{8}_\\d{6}_\\d{3}";
  if (c.glb && any_dir) {
    ASSERT_EQ(reply.at("history_update_glb").size(), 1u);
    const std::string path = reply.at("history_update_glb").at("bodyinside");
    EXPECT_TRUE(std::regex_match(path, std::regex(view_dir.string() + "/history_update_bodyinside_" + stamp_re + "\\.glb")))
      << path;
  } else {
    EXPECT_EQ(reply.at("history_update_glb"), json::object());
  }
  if (c.html && any_dir) {
    ASSERT_EQ(reply.at("history_update_html").size(), 1u);
    const std::string path = reply.at("history_update_html").at("bodyinside");
    EXPECT_TRUE(std::regex_match(path, std::regex(view_dir.string() + "/history_update_bodyinside_" + stamp_re + "\\.html")))
      << path;
  } else {
    EXPECT_EQ(reply.at("history_update_html"), json::object());
  }
  // The warning is due only when the switch is on and no directory is known; with the switch off,
  // a missing directory is no reason to warn.
  EXPECT_EQ(logs.count("[VIZ] history-update GLB skipped: save_glb=true but neither request viz_save_dir nor "
    "configured visualization.viz_save_dir is set", kWarn), c.glb && !any_dir ? 1 : 0);
  EXPECT_EQ(logs.count("[VIZ] history-update HTML skipped: save_html=true but neither request viz_save_dir nor "
    "configured visualization.viz_save_dir is set", kWarn), c.html && !any_dir ? 1 : 0);
  // The audit record ignores the request's directory.
  if (c.audit && c.configured_dir) {
    const std::string path = reply.at("history_update_audit");
    EXPECT_TRUE(std::regex_match(path, std::regex(configured.string() + "/history_update_" + stamp_re + "\\.json")))
      << path;
  } else {
    EXPECT_EQ(reply.at("history_update_audit"), "");
  }
  // A request directory does not help the audit, so this warning appears even in the row that
  // names one.
  EXPECT_EQ(logs.count("[AUDIT] history update succeeded but autosave_log could not be written", kWarn),
    c.audit && !c.configured_dir ? 1 : 0);
  // A directory that was not chosen must not be created as a by-product.
  if (!c.configured_dir) {
    EXPECT_FALSE(fs::exists(configured));
  }
  if (c.request_dir != "named") {
    EXPECT_FALSE(fs::exists(requested));
  }
}

// After the name come the switches for GLB, HTML and audit, then whether a directory is
// configured, then the request's directory keyword.
INSTANTIATE_TEST_SUITE_P(Table, HistoryUpdateViews, ::testing::Values(
  ViewCase{"all_off", false, false, false, true, "named"},
  ViewCase{"glb_only_configured", true, false, false, true, ""},
  ViewCase{"html_only_requested", false, true, false, false, "named"},
  ViewCase{"audit_only_configured", false, false, true, true, ""},
  ViewCase{"audit_ignores_requested_dir", false, false, true, false, "named"},
  ViewCase{"blank_request_dir_takes_configured", true, true, true, true, "blank"},
  ViewCase{"no_directory_at_all", true, true, true, false, ""},
  ViewCase{"request_dir_wins_for_views", true, true, true, true, "named"}));

TEST(HistoryUpdateService, SideProductsFailingAfterTheSaveStillAnswerSuccess)
{
  TempDir dirs;
  // Regular files where the directories should be: nothing can be written below them.
  const fs::path blocked = dirs.path() / "blocked";
  tarvic_test::writeTextFile(blocked.string(), "x");
  HistorySettings settings;
  settings.save_glb = true;
  settings.save_html = true;
  settings.autosave_log = true;
  // Also serves as the audit directory, as none is set for it, so the three side products fail for
  // the same reason and each has to report it.
  settings.viz_save_dir = (blocked / "views").string();
  HistoryNode h(settings, true);
  LogCapture logs;
  const json reply = callJson(*h.node, request(h.toilet.uuid(), oneDirtList(dirt(3, {0.0, 0.0, -0.1}))));
  // The history is saved before the side products are written. Answering with an error would
  // invite the client to send the cleaning again and count it twice.
  ASSERT_TRUE(reply.at("success").get<bool>()) << reply.dump();
  EXPECT_EQ(reply.at("history_update_glb"), json::object());
  EXPECT_EQ(reply.at("history_update_html"), json::object());
  EXPECT_EQ(reply.at("history_update_audit"), "");
  EXPECT_EQ(logs.count("[VIZ] direct history-update GLB failed for body_part=bodyinside asset=open/bodyinside: ", kWarn), 1);
  EXPECT_EQ(logs.count("[VIZ-HTML] cannot open output path: " + (blocked / "views").string(), kWarn), 1);
  EXPECT_EQ(logs.count("[AUDIT] history-update log directory unavailable: " + (blocked / "views").string(), kWarn), 1);
  EXPECT_EQ(logs.count("[AUDIT] history update succeeded but autosave_log could not be written", kWarn), 1);
  const json history = json::parse(tarvic_test::readTextFile(reply.at("history_file")));
  EXPECT_EQ(history.at("bodyinside").at("3").size(), 1u);
}

// --- audit record -------------------------------------------------------------------------------

TEST(HistoryUpdateAudit, RecordsEachUpdateUnderItsStamp)
{
  TempDir dirs;
  HistorySettings settings;
  settings.save_glb = true;
  settings.autosave_log = true;
  settings.autosave_log_dir = (dirs.path() / "audit").string();
  settings.viz_save_dir = (dirs.path() / "views").string();
  HistoryNode h(settings, true);
  // The extra member "note" and the trailing space in "bodyupper " must reach the record's copy of
  // the request unchanged, while the match summary uses the trimmed name.
  const json list = {{"bodyinside", {{"3", json::array({withMember(dirt(3, {0.0, 0.0, -0.1}), "note", "kept")})}}},
    {"bodyupper ", json::object()}};
  const json first = callJson(*h.node, request(h.toilet.uuid(), list));
  ASSERT_TRUE(first.at("success").get<bool>());
  const std::string path = first.at("history_update_audit");
  // A lambda called on the spot, so that the match can be const. The results point into `path`,
  // which outlives them.
  const std::smatch stamp_match = [&] {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(path, m, std::regex(".*/history_update_(\\d{8}_\\d{6}_\\d{3})\\.json")));
      return m;
    }();
  ASSERT_EQ(stamp_match.size(), 2u);
  const std::string stamp = stamp_match[1];
  EXPECT_EQ(fs::path(path).parent_path(), dirs.path() / "audit");
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  const std::string text = tarvic_test::readTextFile(path);
  EXPECT_NE(text.back(), '\n');
  const json record = json::parse(text);
  // Fixes the format as an indented dump with two spaces. The check above rules out a final
  // newline.
  EXPECT_EQ(text, record.dump(2));
  std::vector<std::string> keys;
  // nlohmann objects iterate in key order, so the expected list is sorted. A new member of the
  // record has to be added here in its sorted place.
  for (const auto & item : record.items()) {
    keys.push_back(item.key());
  }
  EXPECT_EQ(keys, std::vector<std::string>({"filtered_dirt_list", "history_after", "history_before", "history_file",
    "history_update_glb", "history_update_ms", "match_summary", "schema_version", "service", "success", "timestamp",
    "uuid"}));
  EXPECT_EQ(record.at("filtered_dirt_list"), list);
  // The first update for a uuid finds no history, which is recorded as null instead of an empty
  // object.
  EXPECT_TRUE(record.at("history_before").is_null());
  EXPECT_TRUE(record.at("history_after").is_object());
  EXPECT_EQ(record.at("history_file"), first.at("history_file"));
  EXPECT_EQ(record.at("history_update_glb"), first.at("history_update_glb"));
  EXPECT_EQ(record.at("history_update_ms"), first.at("history_update_ms"));
  EXPECT_EQ(record.at("schema_version"), 1);
  EXPECT_EQ(record.at("service"), "/spot_stain_history_update");
  EXPECT_EQ(record.at("success"), true);
  EXPECT_EQ(record.at("timestamp"), stamp);
  EXPECT_EQ(record.at("uuid"), h.toilet.uuid());
  EXPECT_EQ(record.at("match_summary"), json({{"by_body_part", {
      {"bodyinside", {{"input_instances", 1}, {"matched_existing_count", 0}, {"new_record_count", 1}}},
      {"bodyupper", {{"input_instances", 0}, {"matched_existing_count", 0}, {"new_record_count", 0}}}}},
    {"input_instances", 1}, {"matched_existing_count", 0}, {"new_record_count", 1}}));
  // One stamp for every file of the update.
  EXPECT_EQ(first.at("history_update_glb").at("bodyinside"),
    (dirs.path() / "views" / ("history_update_bodyinside_" + stamp + ".glb")).string());

  // The same request again: the record must start from the state the first one ended with, and the
  // single dirt now matches the stain it created.
  const json second = callJson(*h.node, request(h.toilet.uuid(), list));
  const json again = json::parse(tarvic_test::readTextFile(second.at("history_update_audit")));
  EXPECT_EQ(again.at("history_before"), record.at("history_after"));
  EXPECT_EQ(again.at("match_summary").at("matched_existing_count"), 1);
}

TEST(HistoryUpdateAudit, FailedRenameLeavesNoTemporaryFile)
{
  TempDir dirs;
  const fs::path final_path = dirs.path() / "history_update_20260101_120000_000.json";
  // Turns the record's final name into a directory with a file in it. A file cannot replace a
  // directory that is not empty, so the last step of the save must fail.
  tarvic_test::writeTextFile((final_path / "occupied").string(), "x");
  LogCapture logs;
  const auto written = tarvic_ns::saveHistoryUpdateAuditJson(dirs.path(), "20260101_120000_000", json{{"a", 1}},
    rclcpp::get_logger("audit_test"));
  EXPECT_FALSE(written);
  // Only the blocking directory itself may remain; a left-over temporary file would make it two
  // entries.
  EXPECT_EQ(std::distance(fs::directory_iterator(dirs.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(tarvic_test::readTextFile((final_path / "occupied").string()), "x");
  EXPECT_EQ(logs.count("[AUDIT] failed to save history-update log " + final_path.string() + ": cannot replace ",
    kWarn), 1);
}

// Needs no node, as the record writer is a free function that takes its own logger.
class OccupiedAuditRecordName : public ::testing::TestWithParam<tarvic_test::Occupant> {};

TEST_P(OccupiedAuditRecordName, IsReplacedNotWaitedOnOrWrittenThrough)
{
  TempDir dirs;
  const fs::path victim = dirs.path() / "victim.txt";
  tarvic_test::writeVictim(victim);
  const fs::path audit = dirs.path() / "audit";
  fs::create_directories(audit);
  // Both the record's name and the name of the temporary file the record once went through.
  const fs::path record = audit / "history_update_20260101_120000_000.json";
  tarvic_test::occupy(record, GetParam(), victim);
  tarvic_test::occupy(record.string() + ".tmp", GetParam(), victim);
  // Set inside the lambda and read after it. An empty optional never equals a string, so a failed
  // save also fails the path comparison.
  std::optional<std::string> written;
  EXPECT_TRUE(tarvic_test::returnsByItself([&] {
      written = tarvic_ns::saveHistoryUpdateAuditJson(audit, "20260101_120000_000", json{{"a", 1}},
        rclcpp::get_logger("audit_test"));
    }, audit));
  EXPECT_EQ(written, record.string());
  EXPECT_TRUE(tarvic_test::victimUntouched(victim));
  ASSERT_TRUE(tarvic_test::isPlainFile(record));
  EXPECT_EQ(json::parse(tarvic_test::readTextFile(record.string())), json({{"a", 1}}));
}

INSTANTIATE_TEST_SUITE_P(Occupants, OccupiedAuditRecordName, ::testing::ValuesIn(tarvic_test::allOccupants()),
  tarvic_test::OccupantTestName());

TEST(HistoryUpdateAudit, InvalidUtf8IsWrittenAsReplacementCharacters)
{
  TempDir dirs;
  // The directories a/b do not exist yet, so the writer has to create them both.
  const auto written = tarvic_ns::saveHistoryUpdateAuditJson(dirs.path() / "a" / "b", "20260101_120000_000",
    json{{"uuid", "bad\xff"}}, rclcpp::get_logger("audit_test"));
  ASSERT_TRUE(written);
  // The lone byte 0xFF is not valid UTF-8. It becomes the three bytes of U+FFFD, where a strict
  // dump would throw and lose the record.
  EXPECT_EQ(json::parse(tarvic_test::readTextFile(*written)).at("uuid"), "bad\xEF\xBF\xBD");
  // Without a directory nothing is written, and the result is empty.
  EXPECT_FALSE(tarvic_ns::saveHistoryUpdateAuditJson("", "x", json::object(), rclcpp::get_logger("audit_test")));
}

}  // namespace
