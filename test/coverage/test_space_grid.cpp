/*
 * Exercises a spatial index that sorts a triangle mesh into cubic cells and answers box, point and
 * neighbour queries with sets of face ids. A face is filed under the cells of its three vertices,
 * so a cell that a triangle merely passes through stays absent, and many expected results rest on
 * that. Query points are clamped onto the grid's bounds before being turned into a cell. The small
 * meshes give answers that can be worked out by hand, while a bowl surface is checked against a
 * brute-force scan. The last fixture writes the index to JSON, reads it back, and checks that a
 * file that cannot be used leads to one logged error and a rebuild from the mesh.
 */
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bowl_surface.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/coverage/space_grid.hpp"

namespace tarvic_ns
{
namespace
{

using V = Eigen::Vector3d;
using I = Eigen::Vector3i;

// Loggers are looked up by name, so a level set through one handle also applies to the handle
// passed to a grid.
rclcpp::Logger gridLogger()
{
  return rclcpp::get_logger("test_space_grid");
}

// The grid logs its index build at DEBUG; lift the test logger to DEBUG for one scope.
struct DebugLevel
{
  // Must exist before the grid is constructed, because the build messages come out of the grid's
  // constructor. The destructor sets Info outright rather than restoring the level found on entry.
  DebugLevel() {gridLogger().set_level(rclcpp::Logger::Level::Debug);}
  ~DebugLevel() {gridLogger().set_level(rclcpp::Logger::Level::Info);}
};

CellSet cells(std::initializer_list<I> list)
{
  return CellSet(list.begin(), list.end());
}

// Unit cells over [0, 3]^3:
//   face 0: all three vertices in cell (0,0,0)           -> stored once there
//   face 1: vertices in (0,0,0), (2,0,0) and (3,3,3)     -> a large triangle over distant cells
//   face 2: two vertices in (0,0,0), one in (2,0,0)
class SmallGrid : public ::testing::Test
{
protected:
  // With a cell edge of 1.0 the first three vertices fall in (0,0,0), the fourth in (2,0,0), and
  // the last, exactly on the upper bound, in (3,3,3).
  std::vector<V> vertices{V(0, 0, 0), V(0.5, 0.5, 0.5), V(0.9, 0.1, 0.2), V(2.5, 0.5, 0.5),
    V(3, 3, 3)};
  std::vector<I> faces{I(0, 1, 2), I(0, 3, 4), I(1, 2, 3)};
  // Members are initialised in declaration order, so the grid has to stay below the two lists its
  // initialiser reads.
  SpaceGrid grid{vertices, faces, 1.0, gridLogger()};
};

TEST_F(SmallGrid, BoundsAndIndex)
{
  // Bounds are stored as min and max pairs: x, then y, then z.
  const std::array<double, 6> expected{0, 3, 0, 3, 0, 3};
  EXPECT_EQ(grid.getBounds(), expected);
  // Face 1 stretches from (0,0,0) to (3,3,3), yet no cell in between appears. Face 0 has three
  // vertices in one cell and is listed there once, since ids are kept in a set.
  ASSERT_EQ(grid.grid.size(), 3u);
  EXPECT_EQ(grid.grid.at(I(0, 0, 0)), (std::set<int>{0, 1, 2}));
  EXPECT_EQ(grid.grid.at(I(2, 0, 0)), (std::set<int>{1, 2}));
  EXPECT_EQ(grid.grid.at(I(3, 3, 3)), (std::set<int>{1}));
  // The fullest cell is (0,0,0) with three faces, the emptiest stored one is (3,3,3) with one.
  // Absent cells do not pull the minimum down to 0.
  EXPECT_EQ(grid._maxOfAllGrids(), 3u);
  EXPECT_EQ(grid._minOfAllGrids(), 1u);
}

TEST_F(SmallGrid, CellOfAPoint)
{
  // A coordinate on a cell border belongs to the upper cell: 0.999 gives 0, but 1.0 gives 1. The
  // huge values check that clamping comes before the conversion to int, which could not represent
  // 1e300.
  const struct { V p; I cell; } cases[] = {
    {V(0, 0, 0), I(0, 0, 0)},
    {V(0.999, 1.0, 2.5), I(0, 1, 2)},
    {V(3, 3, 3), I(3, 3, 3)},            // the maximum lands in the last layer
    {V(2.9999999, 3, 0), I(2, 3, 0)},
    {V(-5, 10, 1.5), I(0, 3, 1)},        // clamped onto the bounds first
    {V(-1e300, 1e300, -0.0), I(0, 3, 0)},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(::testing::Message() << c.p.transpose());
    EXPECT_EQ(grid.getGridIndex(c.p), c.cell);
  }
  // Each axis is clamped on its own: -5 rises to 0, 10 drops to 3, and 1.5 is already within
  // range.
  EXPECT_EQ(grid._clampToBounds(V(-5, 10, 1.5)), V(0, 3, 1.5));
}

TEST_F(SmallGrid, BoxQueries)
{
  // The expected faces are the union of the ids in the expected cells, and those cells include
  // only ones stored in the index.
  struct Case
  {
    const char * name;
    Box3d box;
    std::set<int> faces;
    CellSet cells;
  };
  // Overlap with the bounds is judged before cells are looked up. A box with x from 3 to 5 is cut
  // to x = 3 and still reaches layer 3, whereas one starting at 3.001 misses the grid and must not
  // be clamped back onto it. The box flat on y = 1 finds nothing because no stored cell has y
  // index 1.
  const Case cases[] = {
    {"whole grid", {V(-1, -1, -1), V(4, 4, 4)}, {0, 1, 2}, cells({I(0, 0, 0), I(2, 0, 0),
        I(3, 3, 3)})},
    {"one cell", {V(2.1, 0.1, 0.1), V(2.9, 0.9, 0.9)}, {1, 2}, cells({I(2, 0, 0)})},
    {"clamped at the minimum", {V(-10, -10, -10), V(0.5, 0.5, 0.5)}, {0, 1, 2},
      cells({I(0, 0, 0)})},
    {"reaches the last layer", {V(2.5, 2.5, 2.5), V(100, 100, 100)}, {1}, cells({I(3, 3, 3)})},
    {"middle of a large triangle", {V(1.2, 1.2, 1.2), V(1.8, 1.8, 1.8)}, {}, {}},
    // Bounds are inclusive: a box meeting the grid only on its outer face reaches the vertices
    // lying on that face.
    {"touches the maximum only", {V(3, 0, 0), V(5, 3, 3)}, {1}, cells({I(3, 3, 3)})},
    {"touches the minimum only", {V(-2, 0, 0), V(0, 3, 3)}, {0, 1, 2}, cells({I(0, 0, 0)})},
    {"a single point on a vertex", {V(3, 3, 3), V(3, 3, 3)}, {1}, cells({I(3, 3, 3)})},
    {"stops just short of the maximum", {V(3.001, 0, 0), V(5, 3, 3)}, {}, {}},
    {"inverted on z", {V(0, 0, 2), V(3, 3, 1)}, {}, {}},
    {"flat on y", {V(0, 1, 0), V(3, 1, 3)}, {}, {}},
    {"outside the grid", {V(10, 10, 10), V(11, 11, 11)}, {}, {}},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = grid.getGridsForBounds(c.box);
    EXPECT_EQ(result.first, c.faces);
    EXPECT_EQ(result.second, c.cells);
  }
}

TEST(SpaceGridBoxQuery, StrayVertexFarAwayDoesNotMakeTheQueryWalkEmptyCells)
{
  // A centimetre grid over a 10 cm patch, and one stray face a kilometre off: a box over the
  // whole mesh spans about 10^15 cells, of which four exist.
  std::vector<V> vertices{V(0, 0, 0), V(0.1, 0, 0), V(0, 0.1, 0), V(1000, 1000, 1000),
    V(1000.001, 1000, 1000), V(1000, 1000.001, 1000)};
  // The two faces share no vertex, so their cells form two separate clusters.
  std::vector<I> faces{I(0, 1, 2), I(3, 4, 5)};
  const SpaceGrid grid(vertices, faces, 0.01, gridLogger());
  const auto whole = grid.getGridsForBounds({V(-1, -1, -1), V(1001, 1001, 1001)});
  EXPECT_EQ(whole.first, (std::set<int>{0, 1}));
  EXPECT_EQ(whole.second.size(), grid.grid.size());
  // The box covers about five cells along each axis once cut to the bounds. The vertices at 0.1
  // lie about ten cells out, so only the cell at the origin is found, and it holds face 0 alone.
  const auto patch = grid.getGridsForBounds({V(-1, -1, -1), V(0.05, 0.05, 0.05)});
  EXPECT_EQ(patch.first, (std::set<int>{0}));
  EXPECT_EQ(patch.second, cells({I(0, 0, 0)}));
}

TEST_F(SmallGrid, PointAndNeighbourQueries)
{
  // Returns the faces together with the cell, and the cell is reported even when the index has no
  // entry for it, as the (1,1,1) query below shows.
  auto point = grid.getGridForPoint(2.5, 0.2, 0.3);
  EXPECT_EQ(point.first, (std::set<int>{1, 2}));
  EXPECT_EQ(point.second, I(2, 0, 0));
  point = grid.getGridForPoint(1.5, 1.5, 1.5);
  EXPECT_TRUE(point.first.empty());
  EXPECT_EQ(point.second, I(1, 1, 1));

  // The cell set lists every point's cell, also absent ones; faces come from present cells.
  const auto points = grid.getGridsForPoints({V(1.5, 1.5, 1.5), V(0.1, 0.1, 0.1), V(0.2, 0.2, 0.2)});
  // Two of the three points share cell (0,0,0), so it is listed once. Cell (1,1,1) is listed too
  // but adds no faces.
  EXPECT_EQ(points.first, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(points.second, cells({I(0, 0, 0), I(1, 1, 1)}));
  const auto none = grid.getGridsForPoints({});
  EXPECT_TRUE(none.first.empty());
  EXPECT_TRUE(none.second.empty());

  // The last argument is a reach counted in cells, and 0 means the point's own cell alone.
  EXPECT_EQ(grid.getNeighborGrids(3, 3, 3, 0), (std::set<int>{1}));
  EXPECT_TRUE(grid.getNeighborGrids(1.5, 0.5, 0.5, 0).empty());
  // From cell (1,0,0), which is itself absent, a reach of 1 covers x indices 0 to 2 and so picks
  // up both (0,0,0) and (2,0,0).
  EXPECT_EQ(grid.getNeighborGrids(1.5, 0.5, 0.5, 1), (std::set<int>{0, 1, 2}));
  // A negative reach covers no cells, not even the point's own, although (0,0,0) is filled. A
  // reach of 3 from there gets as far as (3,3,3).
  EXPECT_TRUE(grid.getNeighborGrids(0, 0, 0, -1).empty());
  EXPECT_EQ(grid.getNeighborGrids(0, 0, 0, 3), (std::set<int>{0, 1, 2}));
}

TEST(SpaceGridShapes, EmptyMeshHasNoCellsAndLogsNothing)
{
  // Without the lifted level the check for no log lines would pass even if the build did log.
  const DebugLevel debug;
  tarvic_test::LogCapture log;
  const SpaceGrid grid({}, {}, 0.025, gridLogger());
  EXPECT_TRUE(log.lines().empty());
  const std::array<double, 6> zero{0, 0, 0, 0, 0, 0};
  EXPECT_EQ(grid.getBounds(), zero);
  EXPECT_TRUE(grid.grid.empty());
  // With no cells there is no largest or smallest entry, so both report 0.
  EXPECT_EQ(grid._maxOfAllGrids(), 0u);
  EXPECT_EQ(grid._minOfAllGrids(), 0u);
  // The bounds are all zero, so every coordinate is clamped to 0.
  EXPECT_EQ(grid.getGridIndex(V(5, -5, 1)), I(0, 0, 0));
  const auto result = grid.getGridsForBounds({V(-1, -1, -1), V(1, 1, 1)});
  EXPECT_TRUE(result.first.empty());
  EXPECT_TRUE(result.second.empty());
}

TEST(SpaceGridShapes, IndexBuildLogsAtDebug)
{
  const DebugLevel debug;
  tarvic_test::LogCapture log;
  // Vertices but no faces: an empty index whose average is 0.
  const SpaceGrid grid({V(0, 0, 0), V(1, 1, 1)}, {}, 0.025, gridLogger());
  EXPECT_TRUE(log.contains("Building spatial grid index", RCUTILS_LOG_SEVERITY_DEBUG));
  EXPECT_TRUE(log.contains("Mesh face count: 0", RCUTILS_LOG_SEVERITY_DEBUG));
  EXPECT_TRUE(log.contains("Grid size: 0.025000", RCUTILS_LOG_SEVERITY_DEBUG));
  EXPECT_TRUE(log.contains("Spatial grid index construction complete", RCUTILS_LOG_SEVERITY_DEBUG));
  EXPECT_TRUE(log.contains("Non-empty grid count: 0", RCUTILS_LOG_SEVERITY_DEBUG));
  EXPECT_TRUE(log.contains("Average faces per non-empty grid: 0.000000",
    RCUTILS_LOG_SEVERITY_DEBUG));
}

TEST(SpaceGridShapes, FlatMeshIsAnsweredOnItsPlane)
{
  // Every z equal: the grid has zero extent on z and one layer of cells.
  const std::vector<V> vertices{V(0, 0, 1), V(1, 0, 1), V(0, 1, 1), V(1, 1, 1)};
  const SpaceGrid grid(vertices, {I(0, 1, 2), I(1, 3, 2)}, 0.25, gridLogger());
  EXPECT_FALSE(grid.grid.empty());
  // The z of 7 is clamped to the plane at 1, which is layer 0, while 0.5 / 0.25 gives index 2 on x
  // and y.
  EXPECT_EQ(grid.getGridIndex(V(0.5, 0.5, 7)), I(2, 2, 0));  // one layer on z
  // The vertices at coordinate 1 land in index 1 / 0.25 = 4. The cells between the corners hold no
  // vertex and are absent.
  const CellSet corners = cells({I(0, 0, 0), I(4, 0, 0), I(0, 4, 0), I(4, 4, 0)});
  // A box with no thickness on z still counts when it lies on the plane, but one that misses the
  // plane by 0.001 finds nothing. The corner row yields face 0 alone, since vertex 0 is not part
  // of face 1.
  const struct
  {
    const char * name;
    Box3d box;
    std::set<int> faces;
    CellSet cells;
  } cases[] = {
    {"box around the plane", {V(-1, -1, -1), V(2, 2, 2)}, {0, 1}, corners},
    {"box flat on the plane", {V(-1, -1, 1), V(2, 2, 1)}, {0, 1}, corners},
    {"box ending on the plane", {V(-1, -1, 0), V(2, 2, 1)}, {0, 1}, corners},
    {"one corner of the plane", {V(-0.1, -0.1, 0.9), V(0.1, 0.1, 1.1)}, {0}, cells({I(0, 0, 0)})},
    {"box below the plane", {V(-1, -1, -1), V(2, 2, 0.999)}, {}, {}},
    {"box above the plane", {V(-1, -1, 1.001), V(2, 2, 2)}, {}, {}},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = grid.getGridsForBounds(c.box);
    EXPECT_EQ(result.first, c.faces);
    EXPECT_EQ(result.second, c.cells);
  }
}

TEST(SpaceGridShapes, RejectsBadCellEdgeAndSkipsBrokenFaces)
{
  // NaN compares false with everything and infinity is greater than zero, so a plain test for size
  // <= 0 would let both through.
  for (double size : {0.0, -0.025, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(SpaceGrid({V(0, 0, 0)}, {}, size, gridLogger()), std::invalid_argument) << size;
  }
  // A face naming a vertex that does not exist is left out instead of read past the list.
  const SpaceGrid grid({V(0, 0, 0), V(1, 1, 1), V(0, 1, 0)}, {I(0, 1, 2), I(0, 1, 9),
      I(-1, 0, 1)}, 0.5, gridLogger());
  std::set<int> all;
  // Collects the ids from all cells. Faces 1 and 2 also name valid vertices, so finding only 0
  // shows that a broken face is dropped whole and not filed under its good corners.
  for (const auto & cell : grid.grid) {
    all.insert(cell.second.begin(), cell.second.end());
  }
  EXPECT_EQ(all, (std::set<int>{0}));
}

TEST(SpaceGridShapes, HashAndOrderOfCells)
{
  const Vector3iHash hash;
  // Works out as 1 ^ 4 ^ 12 = 9.
  EXPECT_EQ(hash(I(1, 2, 3)), static_cast<std::size_t>(1 ^ (2 << 1) ^ (3 << 2)));
  EXPECT_EQ(hash(I(-1, 0, 0)), ~std::size_t{0});  // sign-extended before mixing
  // The shift acts on the widened value, leaving all bits set but the lowest.
  EXPECT_EQ(hash(I(0, -1, 0)), ~std::size_t{0} << 1);
  const Vector3iLess less;
  // Cells are ordered by x, then y, then z: -1 < 0 settles the first pair despite the larger y and
  // z. A cell is not less than itself, which ordered containers require.
  EXPECT_TRUE(less(I(-1, 9, 9), I(0, 0, 0)));
  EXPECT_TRUE(less(I(0, 0, 1), I(0, 1, 0)));
  EXPECT_FALSE(less(I(1, 2, 3), I(1, 2, 3)));
}

// On a real-sized surface, every face with a vertex inside a box is among the candidates.
TEST(SpaceGridBowl, BoxQueriesNeverMissAFaceWithAVertexInside)
{
  const auto bowl = tarvic_test::makeBowlSurface(60);
  const SpaceGrid grid(bowl.vertices, bowl.faces, 0.025, gridLogger());
  // A fixed seed gives the same boxes on each run with the same library.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pick(0.0, 1.0);
  const auto b = grid.getBounds();
  for (int trial = 0; trial < 200; ++trial) {
    // The lower corner is drawn within the bounds, but the box may stick out past the upper ones.
    const V corner(b[0] + pick(rng) * (b[1] - b[0]), b[2] + pick(rng) * (b[3] - b[2]),
      b[4] + pick(rng) * (b[5] - b[4]));
    // Edges run from 0.01 to 0.11 against a cell edge of 0.025, so boxes range from smaller than
    // one cell to more than four cells across.
    const double edge = 0.01 + 0.1 * pick(rng);
    const Box3d box{corner, corner + V(edge, edge, edge)};
    const std::set<int> found = grid.getGridsForBounds(box).first;
    // Compares one way only: the query may return extra faces that share a cell with the box, but
    // it must not lose one.
    for (std::size_t f = 0; f < bowl.faces.size(); ++f) {
      for (int k = 0; k < 3; ++k) {
        const V & v = bowl.vertices[bowl.faces[f][k]];
        const bool inside = (v.array() >= box[0].array()).all() && (v.array() <= box[1].array()).all();
        // Strictly inside on every axis: the cut box then has lo < hi.
        if (inside && (v.array() > box[0].array()).all()) {
          ASSERT_TRUE(found.count(static_cast<int>(f))) << "face " << f << " trial " << trial;
        }
      }
    }
  }
}

// Reuses the mesh of the small grid, whose bounds of 0 to 3 differ from those in the hand-written
// files, so a test can tell whether a grid came from the file or from the mesh.
class SpaceGridFile : public ::testing::Test
{
protected:
  tarvic_test::TempDir dir;
  tarvic_test::LogCapture log;
  std::vector<V> vertices{V(0, 0, 0), V(0.5, 0.5, 0.5), V(0.9, 0.1, 0.2), V(2.5, 0.5, 0.5),
    V(3, 3, 3)};
  std::vector<I> faces{I(0, 1, 2), I(0, 3, 4), I(1, 2, 3)};

  // Separates the two outcomes of loading: 0 means the file was used, 1 means the mesh was indexed
  // instead.
  int errorLines() const
  {
    return log.count("Failed to load SpaceGrid from JSON", RCUTILS_LOG_SEVERITY_ERROR);
  }
};

TEST_F(SpaceGridFile, KeyFormAndRoundTrip)
{
  SpaceGrid grid(vertices, faces, 1.0, gridLogger());
  const std::string path = dir.file("space_grid.json");
  grid.toJson(path);
  const std::string text = tarvic_test::readTextFile(path);
  const nlohmann::json root = nlohmann::json::parse(text);
  EXPECT_EQ(root, nlohmann::json::parse(R"({
      "bounds": [0.0, 3.0, 0.0, 3.0, 0.0, 3.0],
      "grid": {"0,0,0": [0, 1, 2], "2,0,0": [1, 2], "3,3,3": [1]},
      "grid_size": 1.0})"));
  // Key order is checked on the raw text, because comparing parsed JSON objects ignores it.
  EXPECT_LT(text.find("\"bounds\""), text.find("\"grid\""));
  EXPECT_LT(text.find("\"grid\""), text.find("\"grid_size\""));

  // The file holds only the index, so the mesh has to be supplied again.
  const SpaceGrid loaded = SpaceGrid::fromJson(path, vertices, faces, gridLogger());
  EXPECT_EQ(errorLines(), 0);
  EXPECT_EQ(loaded.grid_size, 1.0);
  EXPECT_EQ(loaded.getBounds(), grid.getBounds());
  EXPECT_EQ(loaded.grid, grid.grid);

  // Cells only a file can hold: negative coordinates, keys ordered as text.
  grid.grid.clear();
  // As text, "10" sorts before "2" and a minus sign sorts before a digit, so the file order
  // differs from the numeric order of the cells.
  grid.grid[I(0, 0, 10)] = {4};
  grid.grid[I(0, 0, 2)] = {3, 1};
  grid.grid[I(-1, 2, -3)] = {0};
  grid.toJson(path);
  const std::string again = tarvic_test::readTextFile(path);
  EXPECT_LT(again.find("\"-1,2,-3\""), again.find("\"0,0,10\""));
  EXPECT_LT(again.find("\"0,0,10\""), again.find("\"0,0,2\""));
  // Ids are written in ascending order, however they were inserted.
  EXPECT_EQ(nlohmann::json::parse(again)["grid"]["0,0,2"], nlohmann::json::parse("[1, 3]"));
  const SpaceGrid reread = SpaceGrid::fromJson(path, vertices, faces, gridLogger());
  EXPECT_EQ(reread.grid, grid.grid);
}

TEST_F(SpaceGridFile, ReadsTheFileNotTheMesh)
{
  const std::string path = dir.file("space_grid.json");
  // The seventh bound is ignored, and so are the keys with two and four numbers. None of this
  // counts as a failure.
  tarvic_test::writeTextFile(path, R"({
      "bounds": [-1, 1, -2, 2, -3, 3, 99],
      "grid_size": 0.5,
      "grid": {"1,2": [7], "4,5,6": [9, 8], "1,2,3,4": [1]}})");
  const SpaceGrid grid = SpaceGrid::fromJson(path, vertices, faces, gridLogger());
  EXPECT_EQ(errorLines(), 0);
  const std::array<double, 6> bounds{-1, 1, -2, 2, -3, 3};
  EXPECT_EQ(grid.getBounds(), bounds);
  EXPECT_EQ(grid.grid_size, 0.5);
  ASSERT_EQ(grid.grid.size(), 1u);  // keys without exactly three numbers are skipped
  EXPECT_EQ(grid.grid.at(I(4, 5, 6)), (std::set<int>{8, 9}));
  EXPECT_EQ(grid.vertices.size(), vertices.size());

  // Ids a file may hold (negative, far apart) still merge into one sorted union.
  tarvic_test::writeTextFile(path, R"({
      "bounds": [0, 2, 0, 1, 0, 1], "grid_size": 1,
      "grid": {"0,0,0": [5, 2000000000, -7], "1,0,0": [-7, 3], "1,1,1": [-5, 4]}})");
  const SpaceGrid odd = SpaceGrid::fromJson(path, vertices, faces, gridLogger());
  // With an edge of 1 the box reaches cells (0,0,0) and (1,0,0) but not (1,1,1). The id -7 is in
  // both and comes out once.
  EXPECT_EQ(odd.getGridsForBounds({V(0, 0, 0), V(2, 0.5, 0.5)}).first,
    (std::set<int>{-7, 3, 5, 2000000000}));
  EXPECT_EQ(odd.getGridsForBounds({V(1, 0, 0), V(2, 1, 1)}).first, (std::set<int>{-7, -5, 3, 4}));

  // Without "grid": the file's bounds and no cells.
  tarvic_test::writeTextFile(path, R"({"bounds": [0, 1, 0, 1, 0, 1], "grid_size": 0.1})");
  // A missing "grid" is accepted as an empty index, unlike a missing "grid_size", which causes a
  // rebuild.
  const SpaceGrid bare = SpaceGrid::fromJson(path, vertices, faces, gridLogger());
  EXPECT_EQ(errorLines(), 0);
  EXPECT_TRUE(bare.grid.empty());
  EXPECT_EQ(bare.getBounds()[1], 1.0);
}

TEST_F(SpaceGridFile, EveryFailureRebuildsFromTheMesh)
{
  struct Case
  {
    const char * name;
    const char * content;  // nullptr: no file
  };
  // Recursion over such a document would overflow the stack.
  const std::string deep = R"({"grid_size": 0.5, "bounds": [0, 1, 0, 1, 0, 1], "x": )" + std::string(300000, '[') +
    std::string(300000, ']') + "}";
  // Most rows keep a valid grid_size of 0.5, so the 0.025 expected below shows that nothing from a
  // rejected file is carried over.
  const Case cases[] = {
    {"missing file", nullptr},
    {"nested 300000 deep", deep.c_str()},
    {"malformed", R"({"grid_size": 0.5,)"},
    {"trailing text", R"({"grid_size": 0.5, "bounds": [0, 1, 0, 1, 0, 1]} x)"},
    {"no grid_size", R"({"bounds": [0, 1, 0, 1, 0, 1]})"},
    {"grid_size text", R"({"grid_size": "0.5", "bounds": [0, 1, 0, 1, 0, 1]})"},
    {"grid_size zero", R"({"grid_size": 0, "bounds": [0, 1, 0, 1, 0, 1]})"},
    {"short bounds", R"({"grid_size": 0.5, "bounds": [0, 1, 0, 1, 0]})"},
    {"bounds not array", R"({"grid_size": 0.5, "bounds": {"min_x": 0}})"},
    {"bounds with text", R"({"grid_size": 0.5, "bounds": [0, 1, 0, "1", 0, 1]})"},
    {"key field not a number", R"({"grid_size": 0.5, "bounds": [0, 1, 0, 1, 0, 1], "grid": {"a,b,c": [1]}})"},
    {"key field out of range", R"({"grid_size": 0.5, "bounds": [0, 1, 0, 1, 0, 1], "grid": {"1,2,99999999999": [1]}})"},
    {"face id text", R"({"grid_size": 0.5, "bounds": [0, 1, 0, 1, 0, 1], "grid": {"1,2,3": ["1"]}})"},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    // The capture spans the whole loop, so it is emptied to count errors per row.
    log.clear();
    // The row's index gives each case its own file name, so the missing-file row cannot pick up
    // another row's file.
    const std::string path = dir.file("grid_" + std::to_string(&c - cases) + ".json");
    if (c.content != nullptr) {
      tarvic_test::writeTextFile(path, c.content);
    }
    const SpaceGrid grid = SpaceGrid::fromJson(path, vertices, faces, gridLogger());
    EXPECT_EQ(errorLines(), 1);
    // A rebuild uses an edge of 0.025 and takes the bounds from the vertices.
    EXPECT_EQ(grid.grid_size, 0.025);
    const std::array<double, 6> bounds{0, 3, 0, 3, 0, 3};
    EXPECT_EQ(grid.getBounds(), bounds);
    EXPECT_FALSE(grid.grid.empty());
    if (c.content == nullptr) {
      EXPECT_TRUE(log.contains("Failed to open file: " + path, RCUTILS_LOG_SEVERITY_ERROR));
    }
  }
}

}  // namespace
}  // namespace tarvic_ns
