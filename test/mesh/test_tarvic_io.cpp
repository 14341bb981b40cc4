// The mesh directory: save, load, legacy metadata and damaged directories.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <iterator>
#include <functional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bowl_surface.hpp"
#include "support/mesh_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/mesh/tarvic.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::BuildStrategyConfig;
using tarvic_ns::BuildStrategyType;
using tarvic_ns::FaceAttributes;
using tarvic_ns::Tarvic;
using tarvic_test::TempDir;

const char * const kFiles[] = {"mesh.json", "face_attributes.json", "traj_data.json",
  "capsule.json", "space_grid.json", "metadata.json"};

// Results are compared as parsed values, so indentation and key order in the files do not matter.
// Malformed text makes json::parse throw and fails the calling test.
json readFile(const std::string & path)
{
  return json::parse(tarvic_test::readTextFile(path));
}

// An indent of 2 puts a space after the colon of a key. The case that searches the dumped text for
// "scale" followed by its number depends on the same form.
void writeFile(const std::string & path, const json & value)
{
  tarvic_test::writeTextFile(path, value.dump(2));
}

/// A bowl mesh marked with a capsule trajectory (with pose data) and, appended, a vertical-column
/// trajectory; one face polluted.
/// The face attributes a mesh directory stores (dirt levels are not stored).
void expectStoredFaceAttributesEqual(const Tarvic & loaded, const Tarvic & expected)
{
  // A failed ASSERT leaves this helper and not the calling test. It is still needed here, because
  // the loop indexes both lists by the size of the expected one.
  ASSERT_EQ(loaded.face_attributes.size(), expected.face_attributes.size());
  for (size_t i = 0; i < expected.face_attributes.size(); ++i) {
    SCOPED_TRACE(i);
    const FaceAttributes & a = expected.face_attributes[i];
    const FaceAttributes & b = loaded.face_attributes[i];
    EXPECT_EQ(b.facet_id, a.facet_id);
    EXPECT_EQ(b.adjacency, a.adjacency);
    EXPECT_EQ(b.cl_segments, a.cl_segments);
    EXPECT_EQ(b.if_cleanable, a.if_cleanable);
    EXPECT_EQ(b.if_poluted, a.if_poluted);
  }
}

// The result holds two rings of 12 points, so 24 trajectory records: 0 to 11 from the capsule
// marking and 12 to 23 from the column marking. Several tests rely on these numbers. The argument
// n sets the size of the bowl mesh, and tests that just need a valid directory pass 8 instead of
// 30.
Tarvic makeMarkedMesh(int n = 30)
{
  Tarvic mesh = tarvic_test::makeBowlMesh(n);
  const tarvic_test::BowlShape shape;
  auto rings = tarvic_test::makeBowlTrajectorySet(shape, 2, 12, 0.02, 0.01);
  BuildStrategyConfig capsule;
  capsule.radius = 0.035;
  // One pose list for the one trajectory handed to the first marking. Its entries run parallel to
  // the ring points: point j gets index 100 + j and a block name cycling through 0, 1 and 2, so
  // point 4 becomes 104 in block_1. Starting at 100 keeps pose indices apart from plain record
  // numbers.
  std::vector<std::vector<Tarvic::PoseMeta>> poses(1);
  for (size_t j = 0; j < rings[0].size(); ++j) {
    poses[0].push_back({static_cast<int>(100 + j), "block_" + std::to_string(j % 3)});
  }
  mesh.markMeshWithTrajs({rings[0]}, true, poses, capsule);
  BuildStrategyConfig column;
  column.type = BuildStrategyType::vertical_column;
  column.cylinder_radius = 0.03;
  column.axis_length = 0.05;
  column.enable_swept_segments = false;
  // Passing false keeps the first trajectory and adds this one after it. No poses are given, and
  // the column settings become the mesh's current build_strategy, because this marking comes last.
  // Swapping the two calls would break the expectations on the metadata and on the record order.
  mesh.markMeshWithTrajs({rings[1]}, false, {}, column);
  mesh.face_attributes[3].if_poluted = true;
  // Non-zero on purpose: the round trip expects 0 after loading, which would prove nothing if the
  // saved mesh held 0 as well.
  mesh.face_attributes[3].dirt_level = 3;
  // The two flags get opposite values, so a load that mixed up their keys would be noticed.
  mesh.remove_outliers = true;
  mesh.flag_downsample = false;
  mesh.voxel_size = 0.003;
  return mesh;
}

std::string strategyText(const BuildStrategyConfig & s)
{
  // Strategies are compared through their JSON text, which covers whatever buildStrategyToJson
  // writes in one comparison. A member it does not write goes unnoticed here.
  return tarvic_ns::buildStrategyToJson(s).dump();
}

TEST(MeshDirectory, SaveThenLoadRestoresEveryPersistedMember)
{
  TempDir dir;
  const Tarvic mesh = makeMarkedMesh();
  // Guards against an empty comparison: if the marking had covered no face, the covering segments
  // would match trivially.
  ASSERT_GT(mesh.getCleanRate(), 0.0);
  const std::string path = dir.file("bodyinside");
  mesh.save(path);
  for (const char * name : kFiles) {
    EXPECT_TRUE(fs::exists(fs::path(path) / name)) << name;
  }

  const Tarvic loaded = Tarvic::load(path, rclcpp::get_logger("loader"));
  EXPECT_STREQ(loaded.logger.get_name(), "loader");
  EXPECT_EQ(loaded.vertices, mesh.vertices);
  EXPECT_EQ(loaded.faces, mesh.faces);
  ASSERT_EQ(loaded.face_areas.size(), mesh.face_areas.size());
  for (size_t i = 0; i < mesh.face_areas.size(); ++i) {
    // Areas may differ by rounding, whereas the vertices and faces above have to match exactly.
    EXPECT_NEAR(loaded.face_areas[i], mesh.face_areas[i], 1e-15);
  }
  expectStoredFaceAttributesEqual(loaded, mesh);
  for (const FaceAttributes & b : loaded.face_attributes) {
    EXPECT_EQ(b.dirt_level, 0);  // never stored
  }
  EXPECT_EQ(loaded.segment_faces, mesh.segment_faces);
  EXPECT_EQ(loaded.trajectories, mesh.trajectories);
  EXPECT_EQ(loaded.orig_idx, mesh.orig_idx);
  EXPECT_EQ(loaded.block_name, mesh.block_name);
  EXPECT_EQ(loaded.traj_radii, mesh.traj_radii);
  ASSERT_EQ(loaded.traj_build_strategies.size(), mesh.traj_build_strategies.size());
  for (size_t t = 0; t < mesh.traj_build_strategies.size(); ++t) {
    EXPECT_EQ(strategyText(loaded.traj_build_strategies[t]),
      strategyText(mesh.traj_build_strategies[t]));
  }
  EXPECT_EQ(strategyText(loaded.build_strategy), strategyText(mesh.build_strategy));
  EXPECT_DOUBLE_EQ(loaded.capsule_radius, mesh.capsule_radius);
  EXPECT_EQ(loaded.enable_swept_segments, mesh.enable_swept_segments);
  EXPECT_EQ(loaded.if_attributed, mesh.if_attributed);
  EXPECT_EQ(loaded.if_traj_marked, mesh.if_traj_marked);
  EXPECT_EQ(loaded.remove_outliers, mesh.remove_outliers);
  EXPECT_EQ(loaded.flag_downsample, mesh.flag_downsample);
  EXPECT_DOUBLE_EQ(loaded.voxel_size, mesh.voxel_size);
  // The capsule trajectory yields one entry here and the column trajectory goes to
  // vertical_columns, so two trajectories do not mean two capsules.
  ASSERT_EQ(loaded.capsules.size(), 1u);
  EXPECT_DOUBLE_EQ(loaded.capsules[0]->radius, 0.035);
  EXPECT_EQ(loaded.capsules[0]->sphere_list.size(), mesh.capsules[0]->sphere_list.size());
  EXPECT_EQ(loaded.vertical_columns.size(), mesh.vertical_columns.size());
  // Has to be an ASSERT, since the next line dereferences the grid.
  ASSERT_TRUE(loaded.space_grid);
  EXPECT_EQ(loaded.space_grid->grid.size(), mesh.space_grid->grid.size());
  EXPECT_TRUE(loaded.dirt_clouds.empty());

  // Saving the loaded mesh again writes the same documents.
  const std::string again = dir.file("again");
  // Catches values that load accepts but alters in members not compared above. capsule.json and
  // space_grid.json are left out of this second comparison; for them the checks above look at the
  // capsule radius and at sizes.
  loaded.save(again);
  for (const char * name : {"mesh.json", "face_attributes.json", "traj_data.json",
      "metadata.json"})
  {
    EXPECT_EQ(readFile((fs::path(again) / name).string()),
      readFile((fs::path(path) / name).string())) << name;
  }
}

// The two large files are read by a fast path for the plain form save() writes and by the
// general parser otherwise; a file the fast path gives up on half-way must load exactly like the
// plain one, with nothing from the abandoned attempt left behind.
struct ReaderFallbackCase
{
  const char * name;
  // Changes the files of a freshly saved directory in place. The edit has to keep the meaning of
  // the data, because the result is compared with the unedited directory.
  std::function<void(const std::string & dir)> edit;
};

void prependByteOrderMark(const std::string & path)
{
  tarvic_test::writeTextFile(path, "\xEF\xBB\xBF" + tarvic_test::readTextFile(path));
}

TEST(MeshDirectory, FilesOutsideThePlainFormLoadLikeThePlainOnes)
{
  TempDir dir;
  const Tarvic mesh = makeMarkedMesh();
  const std::string plain = dir.file("plain");
  mesh.save(plain);
  // The reference has itself been through save and load, so a difference in the loop below comes
  // from the edit and not from the round trip.
  const Tarvic expected = Tarvic::load(plain, rclcpp::get_logger("t"));

  const ReaderFallbackCase cases[] = {
    {"byte order marks", [](const std::string & d) {
        prependByteOrderMark(d + "/mesh.json");
        prependByteOrderMark(d + "/face_attributes.json");
      }},
    {"extra key with an escaped text in the last record", [](const std::string & d) {
        json records = readFile(d + "/face_attributes.json");
        // The oddity sits in the last record, so the records before it have already been read when
        // it turns up. Dumping writes the quotes as backslash escapes and leaves the two UTF-8
        // bytes of the accented letter as they are.
        records.back()["note"] = "caf\xC3\xA9 \"quoted\"";
        writeFile(d + "/face_attributes.json", records);
      }},
    // Ids written as reals (16.0) are read as the integers they are.
    {"ids written as reals", [](const std::string & d) {
        // Reading an integer as double and assigning it back changes the stored JSON type, so 16
        // is dumped as 16.0. The loop takes references, which is what makes the edit reach the
        // document.
        const auto asReals = [](json & ids) {
            for (json & id : ids) {
              id = id.get<double>();
            }
          };
        json records = readFile(d + "/face_attributes.json");
        for (json & record : records) {
          asReals(record["adjacency"]);
          asReals(record["cl_segments"]);
          record["facet_id"] = record["facet_id"].get<double>();
        }
        writeFile(d + "/face_attributes.json", records);
        json m = readFile(d + "/mesh.json");
        for (json & face : m["faces"]) {
          asReals(face);
        }
        writeFile(d + "/mesh.json", m);
        json points = readFile(d + "/traj_data.json");
        for (json & point : points) {
          point["traj_seq"] = point["traj_seq"].get<double>();
          point["orig_idx"] = point["orig_idx"].get<double>();
        }
        writeFile(d + "/traj_data.json", points);
        // Confirms that the edit reached the file as real numbers. If the dump wrote 16.0 as 16,
        // the case would pass without testing anything. A failure here leaves just the lambda, and
        // the test carries on with the load.
        ASSERT_NE(tarvic_test::readTextFile(d + "/face_attributes.json").find(".0"), std::string::npos);
      }},
    {"extra value in the last vertex", [](const std::string & d) {
        json m = readFile(d + "/mesh.json");
        // The last vertex now has four values and still has to load as its first three. Too many
        // values are tolerated, whereas the short_vertex case further down is refused.
        m["vertices"].back().push_back(1);
        m["scale"] = 1.5;
        std::string text = m.dump(2);
        const std::string plain_number = "\"scale\": 1.5";
        const auto at = text.find(plain_number);
        ASSERT_NE(at, std::string::npos);
        // 15e-1 equals 1.5 but is not how the library dumps that number, so the exponent form has
        // to be put in by editing the text. The key "scale" is there just to carry it.
        text.replace(at, plain_number.size(), "\"scale\": 15e-1");
        tarvic_test::writeTextFile(d + "/mesh.json", text);
      }},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    // The loop variable is a reference into the array, so the pointer difference is the index of
    // the case: edited_0 to edited_3. A copy in the loop header would make this subtraction
    // meaningless.
    const std::string path = dir.file(std::string("edited_") + std::to_string(&c - cases));
    mesh.save(path);
    c.edit(path);
    const Tarvic loaded = Tarvic::load(path, rclcpp::get_logger("t"));
    EXPECT_EQ(loaded.vertices, expected.vertices);
    EXPECT_EQ(loaded.faces, expected.faces);
    expectStoredFaceAttributesEqual(loaded, expected);
    EXPECT_EQ(loaded.segment_faces, expected.segment_faces);
    EXPECT_EQ(loaded.trajectories.size(), expected.trajectories.size());
    EXPECT_EQ(loaded.orig_idx, expected.orig_idx);
  }
}

TEST(MeshDirectory, FileLayoutKeysAndValues)
{
  TempDir dir;
  const Tarvic mesh = makeMarkedMesh(8);
  mesh.save(dir.file("m"));
  const json meta = readFile(dir.file("m/metadata.json"));
  EXPECT_EQ(meta.at("fast_format"), false);
  EXPECT_EQ(meta.at("n_faces"), mesh.faces.size());
  EXPECT_EQ(meta.at("n_vertices"), mesh.vertices.size());
  // One strategy is stored per trajectory. The separate build_strategy holds that of the last
  // marking, here the column.
  EXPECT_EQ(meta.at("traj_marking").at("traj_build_strategies").size(), 2u);
  EXPECT_EQ(meta.at("traj_marking").at("build_strategy").at("type"), "vertical_column");
  const json traj = readFile(dir.file("m/traj_data.json"));
  // One record per point: 2 rings of 12 points each.
  ASSERT_EQ(traj.size(), 24u);
  EXPECT_EQ(traj[0].at("orig_idx"), 100);
  EXPECT_EQ(traj[0].at("block_name"), "block_0");
  EXPECT_EQ(traj[0].at("traj_seq"), 0);
  EXPECT_EQ(traj[12].at("traj_seq"), 1);
  // The second trajectory was marked without poses. Its first point carries 12, its position among
  // all the records, and not 0, its position within its own trajectory.
  EXPECT_EQ(traj[12].at("orig_idx"), 12);
  const json faces = readFile(dir.file("m/face_attributes.json"));
  ASSERT_EQ(faces.size(), mesh.faces.size());
  EXPECT_FALSE(faces[0].contains("dirt_level"));
}

// A default-constructed mesh still writes its face records, as an empty array, because load
// refuses a directory without face_attributes.json. The grid and capsule files are optional: they
// are not written here, and the load succeeds without them.
TEST(MeshDirectory, EmptyMeshSavesEmptyRecordsAndNoGrid)
{
  TempDir dir;
  Tarvic empty;
  empty.save(dir.file("empty"));
  EXPECT_EQ(readFile(dir.file("empty/face_attributes.json")), json::array());
  EXPECT_FALSE(fs::exists(dir.file("empty/space_grid.json")));
  EXPECT_FALSE(fs::exists(dir.file("empty/capsule.json")));
  const Tarvic loaded = Tarvic::load(dir.file("empty"), rclcpp::get_logger("t"));
  EXPECT_FALSE(loaded.space_grid);
  EXPECT_TRUE(loaded.faces.empty());
}

// A change in traj_seq starts a new trajectory, and a number seen earlier does not reopen the old
// one. The sequence 0, 0, 1, 1, 0 therefore gives three trajectories of 2, 2 and 1 points, not
// two.
TEST(MeshDirectory, TrajectoriesAreGroupedByConsecutiveSequenceNumbers)
{
  TempDir dir;
  const Tarvic mesh = tarvic_test::makeBowlMesh(6);
  mesh.save(dir.file("m"));
  writeFile(dir.file("m/traj_data.json"), json::parse(R"([
    {"pos": [0, 0, 0], "traj_seq": 0, "orig_idx": 4, "block_name": "a"},
    {"pos": [0, 0, 1], "traj_seq": 0},
    {"pos": [0, 1, 0], "traj_seq": 1},
    {"pos": [0, 1, 1], "traj_seq": 1},
    {"pos": [1, 0, 0], "traj_seq": 0}])"));
  const Tarvic loaded = Tarvic::load(dir.file("m"), rclcpp::get_logger("t"));
  ASSERT_EQ(loaded.trajectories.size(), 3u);
  EXPECT_EQ(loaded.trajectories[0].size(), 2u);
  EXPECT_EQ(loaded.trajectories[2].size(), 1u);
  // A record without orig_idx reads as -1, which tells it apart from a real index 0.
  EXPECT_EQ(loaded.orig_idx, (std::vector<int>{4, -1, -1, -1, -1}));
  EXPECT_EQ(loaded.block_name, (std::vector<std::string>{"a", "", "", "", ""}));
  // One entry per point, over all trajectories: 2 + 2 + 1.
  EXPECT_EQ(loaded.segment_faces.size(), 5u);
  // The mesh was saved unmarked, so its metadata lists no strategies for these trajectories. Load
  // fills the list up to one strategy per trajectory and builds a capsule for each of the three.
  EXPECT_EQ(loaded.traj_build_strategies.size(), 3u);
  EXPECT_EQ(loaded.capsules.size(), 3u);
}

// One row of the table: the first fields after the name say what goes into the old metadata, the
// rest say what the loaded mesh has to show.
struct LegacyCase
{
  // Also used as the suffix of the test name, so it has to be unique and made up of letters,
  // digits and underscores.
  const char * name;
  const char * traj_marking;  // nullptr: key absent
  double capsule_radius;      // < 0: key absent
  bool swept;                 // expected enable_swept_segments
  double radius;              // expected capsule_radius
  BuildStrategyType type;     // expected type of build_strategy and of the stored strategies
  double strategy_radius;     // expected radius of the stored strategies
};

// GoogleTest finds this overload by argument type. Without it, a failing case would be printed as
// raw bytes, pointers included.
void PrintTo(const LegacyCase & c, std::ostream * os) {*os << c.name;}

class LegacyMetadata : public ::testing::TestWithParam<LegacyCase> {};

// The directory is a current one with its two trajectories. The whole metadata.json is then
// replaced by the voxel size and the keys of the case, so other metadata has to come from defaults
// or from the remaining files. That is why two strategies are expected in every case.
TEST_P(LegacyMetadata, OlderKeysStillLoad)
{
  const LegacyCase c = GetParam();
  TempDir dir;
  const Tarvic mesh = makeMarkedMesh(8);
  mesh.save(dir.file("m"));
  json meta = {{"voxel_size", 0.01}};
  if (c.capsule_radius >= 0) {
    meta["capsule_radius"] = c.capsule_radius;
  }
  if (c.traj_marking != nullptr) {
    meta["traj_marking"] = json::parse(c.traj_marking);
  }
  writeFile(dir.file("m/metadata.json"), meta);
  const Tarvic loaded = Tarvic::load(dir.file("m"), rclcpp::get_logger("t"));
  EXPECT_EQ(loaded.enable_swept_segments, c.swept);
  EXPECT_DOUBLE_EQ(loaded.capsule_radius, c.radius);
  EXPECT_EQ(loaded.build_strategy.type, c.type);
  ASSERT_EQ(loaded.traj_build_strategies.size(), 2u);
  for (const auto & s : loaded.traj_build_strategies) {
    EXPECT_EQ(s.type, c.type);
    // A column keeps its radius in cylinder_radius, the other types in radius.
    EXPECT_DOUBLE_EQ(s.type == BuildStrategyType::vertical_column ? s.cylinder_radius : s.radius,
      c.strategy_radius);
  }
  // Flags absent from old files read as set.
  EXPECT_TRUE(loaded.if_attributed);
  EXPECT_TRUE(loaded.if_traj_marked);
  EXPECT_TRUE(loaded.remove_outliers);
  EXPECT_TRUE(loaded.flag_downsample);
}

// With no radius at all, 0.04 applies. In strategy_overrides_flag the build_strategy wins over the
// older values: swept segments read as true and the radius as 0.03, despite false and 0.05 beside
// it. In strategies_padded the second trajectory takes the build_strategy, radius 0.02. In
// strategies_cut the third entry is dropped, because there are two trajectories; type "sphere"
// reads as capsule, and the missing radii come from the 0.05 of the metadata.
INSTANTIATE_TEST_SUITE_P(Keys, LegacyMetadata, ::testing::Values(
    LegacyCase{"no_marking", nullptr, 0.05, true, 0.05, BuildStrategyType::capsule, 0.05},
    LegacyCase{"nothing", nullptr, -1, true, 0.04, BuildStrategyType::capsule, 0.04},
    LegacyCase{"enable_connection", R"({"enable_connection": false})", 0.05, false, 0.05,
      BuildStrategyType::capsule, 0.05},
    LegacyCase{"enable_cylinder", R"({"enable_cylinder": false, "enable_connection": true})",
      0.05, true, 0.05, BuildStrategyType::capsule, 0.05},
    LegacyCase{"strategy_overrides_flag",
      R"({"enable_swept_segments": false, "build_strategy": {"type": "vertical_column",
          "cylinder_radius": 0.03}})", 0.05, true, 0.03, BuildStrategyType::vertical_column,
      0.03},
    LegacyCase{"strategies_padded",
      R"({"build_strategy": {"type": "capsule", "radius": 0.02},
          "traj_build_strategies": [{"type": "capsule", "radius": 0.02}]})", 0.05, true, 0.02,
      BuildStrategyType::capsule, 0.02},
    LegacyCase{"strategies_cut",
      R"({"traj_build_strategies": [{"type": "sphere"}, {"type": "sphere"}, {"type":
          "vertical_column"}]})", 0.05, true, 0.05, BuildStrategyType::capsule, 0.05}),
  [](const ::testing::TestParamInfo<LegacyCase> & info) {return std::string(info.param.name);});

// ------------------------------------------------------------------------------------------
// Damaged directories must be refused, naming the file, instead of loading wrong or reading
// out of bounds.
// ------------------------------------------------------------------------------------------

struct CorruptCase
{
  const char * name;
  const char * file;  // expected in the error message
  // Receives a valid saved directory and breaks one thing in it. The file at fault need not be the
  // one edited last or first, so the expected name is given separately above.
  std::function<void(const std::string & dir)> damage;
};

// Rewrites the file as well-formed JSON, so such a case tests the checks on values and structure.
// Damage to the syntax itself has to go through writeTextFile.
void editJson(const std::string & path, const std::function<void(json &)> & edit)
{
  json doc = readFile(path);
  edit(doc);
  writeFile(path, doc);
}

// The lambdas capture by value because they run long after this function has returned; capturing
// the helper by reference would leave them with a dangling one.
std::vector<CorruptCase> corruptCases()
{
  auto in = [](const std::string & dir, const char * name) {
      return (fs::path(dir) / name).string();
    };
  return {
    {"neighbour_id_of_thirty_digits", "face_attributes.json", [=](const std::string & d) {
        std::string text = tarvic_test::readTextFile(in(d, "face_attributes.json"));
        const std::string key = "\"adjacency\": [";
        ASSERT_NE(text.find(key), std::string::npos);
        // Inserted as text because no JSON integer type here can hold thirty digits; assigned
        // through the library it would end up as a real. The comma joins it to the ids already in
        // the first list.
        text.insert(text.find(key) + key.size(), "177777777777777777777777777777, ");
        tarvic_test::writeTextFile(in(d, "face_attributes.json"), text);
      }},
    // Numbers beyond int: refused by name, never cast (undefined) or wrapped (4294967296 would
    // read as face or segment 0, which exists).
    {"facet_id_of_7_8e54", "face_attributes.json", [=](const std::string & d) {
        editJson(in(d, "face_attributes.json"), [](json & j) {j[2]["facet_id"] = 7.8e54;});
      }},
    {"facet_id_past_int", "face_attributes.json", [=](const std::string & d) {
        // One above the largest int, 2147483647. The next case is one below the smallest,
        // -2147483648, so the two pin down both ends of the accepted range.
        editJson(in(d, "face_attributes.json"), [](json & j) {j[2]["facet_id"] = 2147483648LL;});
      }},
    {"facet_id_below_int", "face_attributes.json", [=](const std::string & d) {
        editJson(in(d, "face_attributes.json"), [](json & j) {j.back()["facet_id"] = -2147483649LL;});
      }},
    {"neighbour_wrapping_to_face_0", "face_attributes.json", [=](const std::string & d) {
        editJson(in(d, "face_attributes.json"), [](json & j) {j[1]["adjacency"] = {4294967296LL};});
      }},
    {"neighbour_real_beyond_int", "face_attributes.json", [=](const std::string & d) {
        editJson(in(d, "face_attributes.json"), [](json & j) {j[1]["adjacency"] = {1e300};});
      }},
    {"covering_segment_wrapping_to_0", "face_attributes.json", [=](const std::string & d) {
        editJson(in(d, "face_attributes.json"), [](json & j) {j[1]["cl_segments"] = {4294967296LL};});
      }},
    {"covering_segment_real_beyond_int", "face_attributes.json", [=](const std::string & d) {
        editJson(in(d, "face_attributes.json"), [](json & j) {j[1]["cl_segments"] = {-7.8e54};});
      }},
    {"face_index_real_beyond_int", "mesh.json", [=](const std::string & d) {
        editJson(in(d, "mesh.json"), [](json & j) {j["faces"][1][0] = 7.8e54;});
      }},
    {"face_index_wrapping_to_vertex_0", "mesh.json", [=](const std::string & d) {
        editJson(in(d, "mesh.json"), [](json & j) {j["faces"][1][0] = 4294967296LL;});
      }},
    {"trajectory_number_of_7_8e54", "traj_data.json", [=](const std::string & d) {
        editJson(in(d, "traj_data.json"), [](json & j) {j[1]["traj_seq"] = 7.8e54;});
      }},
    {"pose_index_past_int", "traj_data.json", [=](const std::string & d) {
        // This is 2^32 + 100. Cut to 32 bits it would read as 100, an index that this mesh really
        // uses, so the mistake would not show in the loaded data.
        editJson(in(d, "traj_data.json"), [](json & j) {j[1]["orig_idx"] = 4294967396LL;});
      }},
    {"fewer_records", "face_attributes.json", [=](const std::string & d) {
        editJson(in(d, "face_attributes.json"), [](json & j) {j.erase(j.size() - 1);});
      }},
    {"more_records", "face_attributes.json", [=](const std::string & d) {
        editJson(in(d, "face_attributes.json"), [](json & j) {j.push_back(j[0]);});
      }},
    {"face_index_past_vertices", "mesh.json", [=](const std::string & d) {
        editJson(in(d, "mesh.json"), [](json & j) {
          // Vertices count from 0, so their number is the first index outside the mesh.
          j["faces"][5][1] = j["vertices"].size();
        });
      }},
    {"negative_face_index", "mesh.json", [=](const std::string & d) {
        editJson(in(d, "mesh.json"), [](json & j) {j["faces"][0][2] = -1;});
      }},
    {"short_face", "mesh.json", [=](const std::string & d) {
        editJson(in(d, "mesh.json"), [](json & j) {j["faces"][2] = json::array({0, 1});});
      }},
    {"short_vertex", "mesh.json", [=](const std::string & d) {
        editJson(in(d, "mesh.json"), [](json & j) {j["vertices"][1] = json::array({0.1, 0.2});});
      }},
    {"short_pos", "traj_data.json", [=](const std::string & d) {
        editJson(in(d, "traj_data.json"), [](json & j) {j[1]["pos"] = json::array({0.1});});
      }},
    {"missing_pos", "traj_data.json", [=](const std::string & d) {
        editJson(in(d, "traj_data.json"), [](json & j) {j[1].erase("pos");});
      }},
    {"record_without_key", "face_attributes.json", [=](const std::string & d) {
        editJson(in(d, "face_attributes.json"), [](json & j) {j[4].erase("if_cleanable");});
      }},
    {"flag_of_wrong_type", "face_attributes.json", [=](const std::string & d) {
        editJson(in(d, "face_attributes.json"), [](json & j) {j[4]["if_poluted"] = "yes";});
      }},
    {"neighbour_outside_mesh", "face_attributes.json", [=](const std::string & d) {
        editJson(in(d, "face_attributes.json"), [](json & j) {
          // The document is the list of face records, so its size equals the number of faces and
          // is the first id with no face behind it.
          j[0]["adjacency"].push_back(j.size());
        });
      }},
    // A covering segment must name a stored trajectory point: the plan answers with these ids.
    {"negative_covering_segment", "face_attributes.json", [=](const std::string & d) {
        editJson(in(d, "face_attributes.json"), [](json & j) {j[3]["cl_segments"] = {-7, 0};});
      }},
    {"covering_segment_past_the_points", "face_attributes.json", [=](const std::string & d) {
        const std::size_t points = readFile(in(d, "traj_data.json")).size();
        // Segment ids run from 0 to points - 1. The 0 beside the bad id is valid, which means a
        // check of the first entry alone would miss the damage.
        editJson(in(d, "face_attributes.json"), [points](json & j) {j[3]["cl_segments"] = {0, points};});
      }},
    {"covering_segment_of_int_max", "face_attributes.json", [=](const std::string & d) {
        // Fits in an int, so the check for numbers beyond int lets it pass and the comparison with
        // the number of points has to refuse it.
        editJson(in(d, "face_attributes.json"), [](json & j) {j.back()["cl_segments"] = {2147483647};});
      }},
    {"covering_segment_of_a_dropped_point", "face_attributes.json", [=](const std::string & d) {
        editJson(in(d, "traj_data.json"), [](json & j) {j.erase(j.size() - 1);});
        // Counted after the removal: 24 points become 23, and id 23 named the dropped point. The
        // trajectory file is valid in itself, so the error is expected to name the face records
        // that refer past its end.
        const std::size_t points = readFile(in(d, "traj_data.json")).size();
        editJson(in(d, "face_attributes.json"), [points](json & j) {j[0]["cl_segments"] = {points};});
      }},
    {"missing_metadata", "metadata.json", [=](const std::string & d) {
        fs::remove(in(d, "metadata.json"));
      }},
    {"missing_mesh", "mesh.json", [=](const std::string & d) {fs::remove(in(d, "mesh.json"));}},
    {"missing_records", "face_attributes.json", [=](const std::string & d) {
        fs::remove(in(d, "face_attributes.json"));
      }},
    {"missing_trajectories", "traj_data.json", [=](const std::string & d) {
        fs::remove(in(d, "traj_data.json"));
      }},
    {"metadata_is_array", "metadata.json", [=](const std::string & d) {
        writeFile(in(d, "metadata.json"), json::array());
      }},
    {"mesh_is_not_json", "mesh.json", [=](const std::string & d) {
        tarvic_test::writeTextFile(in(d, "mesh.json"), "{\"vertices\": [[0, 0");
      }},
    {"records_are_object", "face_attributes.json", [=](const std::string & d) {
        writeFile(in(d, "face_attributes.json"), json::object());
      }},
    {"trajectories_are_object", "traj_data.json", [=](const std::string & d) {
        // A single point where a list of points belongs.
        writeFile(in(d, "traj_data.json"), json::object({{"pos", {0, 0, 0}}}));
      }},
    {"metadata_value_of_wrong_type", "metadata.json", [=](const std::string & d) {
        editJson(in(d, "metadata.json"), [](json & j) {j["capsule_radius"] = "wide";});
      }},
    {"mesh_is_a_directory", "mesh.json", [=](const std::string & d) {
        fs::remove(in(d, "mesh.json"));
        // The path exists but is a directory, so a check for mere existence would not notice that
        // there is no file to read.
        fs::create_directories(in(d, "mesh.json") + "/inside");
      }},
    {"mesh_text_after_nul", "mesh.json", [=](const std::string & d) {
        // The text before the NUL is a complete document, so a reader that stopped at the NUL
        // would accept it. The NUL is added as a std::string of length 1 because a literal would
        // be cut off at it.
        tarvic_test::writeTextFile(in(d, "mesh.json"),
          tarvic_test::readTextFile(in(d, "mesh.json")) + std::string(1, '\0') + "garbage");
      }},
    {"metadata_text_after_nul", "metadata.json", [=](const std::string & d) {
        tarvic_test::writeTextFile(in(d, "metadata.json"),
          tarvic_test::readTextFile(in(d, "metadata.json")) + std::string(1, '\0') + "garbage");
      }},
  };
}

void PrintTo(const CorruptCase & c, std::ostream * os) {*os << c.name;}

class CorruptDirectory : public ::testing::TestWithParam<CorruptCase> {};

// Just std::runtime_error is caught. The exceptions of the JSON library do not derive from it, so
// one that escaped from load untranslated would fail the test, as would a message without the file
// name.
TEST_P(CorruptDirectory, LoadThrowsNamingTheFile)
{
  const CorruptCase & c = GetParam();
  TempDir dir;
  const std::string path = dir.file("m");
  makeMarkedMesh(8).save(path);
  c.damage(path);
  try {
    Tarvic::load(path, rclcpp::get_logger("t"));
    FAIL() << "loaded a damaged directory";
  } catch (const std::runtime_error & e) {
    EXPECT_NE(std::string(e.what()).find(c.file), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CorruptDirectory, ::testing::ValuesIn(corruptCases()),
  [](const ::testing::TestParamInfo<CorruptCase> & info) {return std::string(info.param.name);});

// A regular file and a missing path give the same message, and the whole text is compared, path
// included.
TEST(MeshDirectory, LoadOfAFileOrMissingPathIsNotADirectory)
{
  TempDir dir;
  tarvic_test::writeTextFile(dir.file("plain"), "x");
  for (const std::string & path : {dir.file("plain"), dir.file("absent")}) {
    try {
      Tarvic::load(path, rclcpp::get_logger("t"));
      FAIL() << path;
    } catch (const std::runtime_error & e) {
      EXPECT_EQ(std::string(e.what()), "Not a directory: " + path);
    }
  }
}

// A file that cannot be written must fail the save, and the directory must not look complete.
/// Files of this process may not grow beyond `bytes` while it lives (writes past it fail with
/// EFBIG instead of raising SIGXFSZ): a full disk for one test.
class FileSizeLimit
{
public:
  explicit FileSizeLimit(rlim_t bytes)
  {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    // Ignored before the limit is lowered, because the default action of SIGXFSZ ends the process.
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Lowers the soft limit and keeps the hard one. An unprivileged process may raise its soft
    // limit again up to the hard limit, but could not undo a lowered hard limit.
    const rlimit limit{bytes, previous_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undoes the steps in reverse: the limit is lifted while the signal is still ignored, so no
  // write in between can end the process.
  ~FileSizeLimit()
  {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_handler_);
  }
  // A copy would restore the old limit when it is destroyed, while the original is still meant to
  // hold it down.
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit & operator=(const FileSizeLimit &) = delete;

private:
  rlimit previous_{};
  sighandler_t previous_handler_ = SIG_DFL;
};

TEST(MeshDirectory, FailedWriteThrowsAndKeepsThePreviousDirectory)
{
  TempDir dir;
  const std::string path = dir.file("m");
  const Tarvic previous = makeMarkedMesh(8);
  previous.save(path);
  try {
    // The limit applies to the whole process, so it lives inside the try block: unwinding removes
    // it before the handler runs, and the load below works without it. 256 bytes are too few for
    // mesh.json, the file the error has to name.
    const FileSizeLimit disk_full(256);
    tarvic_test::makeBowlMesh(4).save(path);
    FAIL() << "save reported nothing";
  } catch (const std::runtime_error & e) {
    EXPECT_NE(std::string(e.what()).find("mesh.json"), std::string::npos) << e.what();
  }
  const Tarvic loaded = Tarvic::load(path, rclcpp::get_logger("t"));
  // The two meshes differ in size, and the new one has no trajectories, so these counts tell the
  // old directory from a partly replaced one.
  EXPECT_EQ(loaded.faces.size(), previous.faces.size());
  EXPECT_EQ(loaded.trajectories.size(), previous.trajectories.size());
  // Nothing of the failed save is left beside the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// JSON has no NaN, and the library would write null in its place without complaint. The save
// therefore has to refuse the value itself, name the key and leave the old directory as it was.
TEST(MeshDirectory, NonFiniteMetadataFailsTheSaveAndKeepsTheOldDirectory)
{
  TempDir dir;
  const std::string path = dir.file("m");
  makeMarkedMesh(8).save(path);
  const std::string old_metadata = tarvic_test::readTextFile(path + "/metadata.json");
  Tarvic mesh = makeMarkedMesh(8);
  mesh.voxel_size = std::numeric_limits<double>::quiet_NaN();
  try {
    mesh.save(path);
    FAIL() << "saved a NaN voxel size";
  } catch (const std::runtime_error & e) {
    EXPECT_NE(std::string(e.what()).find("\"voxel_size\""), std::string::npos) << e.what();
  }
  EXPECT_EQ(tarvic_test::readTextFile(path + "/metadata.json"), old_metadata);
  EXPECT_NO_THROW(Tarvic::load(path, rclcpp::get_logger("t")));
}

// A save writes a fresh directory: whatever stood in the old one, even where a file of the mesh
// belongs, neither stops it nor survives it.
TEST(MeshDirectory, SaveReplacesEntriesInTheWayOfItsFiles)
{
  TempDir dir;
  const std::string path = dir.file("m");
  const Tarvic mesh = makeMarkedMesh(8);
  // The directories are not empty, so neither opening a file at that path nor a plain,
  // non-recursive remove gets past them.
  fs::create_directories(path + "/capsule.json/blocker");
  fs::create_directories(path + "/traj_data.json/blocker");
  mesh.save(path);
  EXPECT_TRUE(fs::is_regular_file(path + "/capsule.json"));
  EXPECT_TRUE(fs::is_regular_file(path + "/traj_data.json"));
  EXPECT_EQ(Tarvic::load(path, rclcpp::get_logger("t")).faces.size(), mesh.faces.size());
}

// The second mesh is smaller and has no trajectories, so anything left over from the first save
// would show up in the counts.
TEST(MeshDirectory, SavingTwiceReplacesTheFirstSave)
{
  TempDir dir;
  const std::string path = dir.file("m");
  makeMarkedMesh(8).save(path);
  const Tarvic small = tarvic_test::makeBowlMesh(4);
  small.save(path);
  const Tarvic loaded = Tarvic::load(path, rclcpp::get_logger("t"));
  EXPECT_EQ(loaded.faces.size(), small.faces.size());
  EXPECT_TRUE(loaded.trajectories.empty());
}

// The result is a variant: index 0 holds a single record when an id is given, index 1 the whole
// list for nullopt. The three path arguments are joined, so it makes no difference whether
// "meshes" ends the second or begins the third. The save also has to create the missing parent
// directories.
TEST(MeshDirectory, LoadFaceAttributesByIdOrAll)
{
  TempDir dir;
  const Tarvic mesh = makeMarkedMesh(8);
  mesh.save((dir.path() / "uuid" / "meshes" / "bodyinside").string());
  const auto all = Tarvic::loadFaceAttributes(dir.path().string(), "uuid/meshes", "bodyinside",
      std::nullopt);
  ASSERT_EQ(all.index(), 1u);
  EXPECT_EQ(std::get<1>(all).size(), mesh.faces.size());

  const auto one = Tarvic::loadFaceAttributes(dir.path().string(), "uuid", "meshes/bodyinside", 7);
  ASSERT_EQ(one.index(), 0u);
  EXPECT_EQ(std::get<0>(one).facet_id, 7);
  EXPECT_EQ(std::get<0>(one).adjacency, mesh.face_attributes[7].adjacency);

  try {
    Tarvic::loadFaceAttributes(dir.path().string(), "uuid", "meshes/bodyinside", 99999);
    FAIL();
  } catch (const std::runtime_error & e) {
    EXPECT_EQ(std::string(e.what()), "facet_id 99999 not found");
  }
  // A record whose id is beyond int matches no id asked for, and refuses the whole list by name.
  const std::string records = (dir.path() / "uuid" / "meshes" / "bodyinside" / "face_attributes.json").string();
  editJson(records, [](json & j) {j[0]["facet_id"] = 7.8e54;});
  EXPECT_EQ(std::get<0>(Tarvic::loadFaceAttributes(dir.path().string(), "uuid", "meshes/bodyinside", 7)).facet_id, 7);
  try {
    Tarvic::loadFaceAttributes(dir.path().string(), "uuid", "meshes/bodyinside", std::nullopt);
    FAIL();
  } catch (const std::runtime_error & e) {
    EXPECT_NE(std::string(e.what()).find(records), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("\"facet_id\" holds a number beyond int"), std::string::npos) << e.what();
  }
  // Puts a valid id back into record 0, written as a real, and mixes 16.0 with a plain 0 in record
  // 1. The lookup of a single record has to read such ids as integers, just as a full load does.
  editJson(records, [](json & j) {j[0]["facet_id"] = 0.0; j[1]["adjacency"] = {16.0, 0};});
  const auto reals = Tarvic::loadFaceAttributes(dir.path().string(), "uuid", "meshes/bodyinside", 1);
  EXPECT_EQ(std::get<0>(reals).adjacency, (std::set<int>{0, 16}));
  const std::string missing = (dir.path() / "x" / "y" / "z" / "face_attributes.json").string();
  try {
    Tarvic::loadFaceAttributes(dir.path().string(), "x", "y/z", std::nullopt);
    FAIL();
  } catch (const std::runtime_error & e) {
    EXPECT_EQ(std::string(e.what()), "face_attributes.json not found: " + missing);
  }
}

}  // namespace
