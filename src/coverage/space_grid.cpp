/*
 * Indexes mesh faces in a uniform grid so that faces near a point or inside a box can be found
 * without scanning the whole mesh. The constructor computes the vertex bounds first, since every
 * cell index counts from the lower bound, and then files each face under the cells of its corners.
 * Queries turn positions into cells through getGridIndex and merge the face ids stored there.
 * toJson and fromJson carry the bounds, cell size and index but not the mesh, which the caller
 * must supply again.
 */
#include "tarvic/coverage/space_grid.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <orvane_base_utils/json_utils.hpp>

#include "tarvic_common.hpp"

namespace tarvic_ns
{
namespace
{

// Truncation towards zero into int without leaving the int range (a huge extent over a tiny
// cell, or a non-finite value, must not become undefined behaviour).
int truncateToInt(double value)
{
  // NaN fails this comparison and the one inside, giving 0; negative infinity gives the lowest
  // int.
  if (!(value > -2147483648.0)) {  // NaN lands here too
    return value < 0.0 ? std::numeric_limits<int>::min() : 0;
  }
  if (value >= 2147483647.0) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(value);
}

// Expects c already clamped to [lo, hi]. With lo = 0, hi = 1 and cell = 0.3 the last cell is 3,
// and c = 0.95 gives 3.17, also cell 3. An axis with no extent has the single cell 0.
int cellOnAxis(double c, double lo, double hi, double cell)
{
  const int i = truncateToInt((c - lo) / cell);
  if (i < 0) {
    return 0;
  }
  const int last = truncateToInt((hi - lo) / cell);
  return std::min(i, last);
}

// A NaN c compares false both times and comes out as hi.
double clampAxis(double c, double lo, double hi)
{
  return lo > c ? lo : std::min(hi, c);
}

// Writes the cell as "1,-2,3", the key format that fromJson splits again.
std::string cellKey(const Eigen::Vector3i & cell)
{
  return std::to_string(cell.x()) + "," + std::to_string(cell.y()) + "," +
         std::to_string(cell.z());
}

// Union of the face sets of several cells. A box query on a dense mesh meets thousands of
// faces, each in up to three cells; inserting them one by one into a tree dominated the query.
// Instead mark them in a bitmap over the id range (or sort a flat list when the ids of a
// hand-edited file spread too far) and build the result in ascending order, each node appended
// at the end of the tree.
std::set<int> mergeFaceSets(const std::vector<const std::set<int> *> & sets)
{
  std::set<int> result;
  std::size_t total = 0;
  long long lo = std::numeric_limits<long long>::max();
  long long hi = std::numeric_limits<long long>::min();
  const std::set<int> * only = nullptr;
  std::size_t non_empty = 0;
  for (const std::set<int> * s : sets) {
    if (s->empty()) {
      continue;
    }
    ++non_empty;
    only = s;
    total += s->size();
    // Sets are sorted, so the first and last element are the minimum and maximum.
    lo = std::min<long long>(lo, *s->begin());
    hi = std::max<long long>(hi, *s->rbegin());
  }
  if (non_empty == 0) {
    return result;
  }
  // With a single non-empty set there is nothing to merge, so a plain copy is enough.
  if (non_empty == 1) {
    return *only;
  }

  // lo and hi are 64-bit, so the difference cannot overflow even for ids at both ends of the int
  // range.
  const auto span = static_cast<unsigned long long>(hi - lo) + 1;
  // Limits the bitmap to one 64-bit word per id plus 1024 words, so a few widely spread ids cannot
  // demand a huge allocation.
  if (span <= 64ULL * (total + 1024)) {
    std::vector<std::uint64_t> bits(static_cast<std::size_t>((span + 63) / 64), 0);
    for (const std::set<int> * s : sets) {
      for (const int id : *s) {
        // Ids {3, 10} and {10, 70} give lo = 3 and span = 68, hence two words. The offsets 0, 7
        // and 67 set bits 0 and 7 of word 0 and bit 3 of word 1; the loop below reads them back as
        // 3, 10 and 64 + 3 + 3 = 70, the shared id once.
        const auto offset = static_cast<unsigned long long>(id - lo);
        bits[offset >> 6] |= std::uint64_t{1} << (offset & 63);
      }
    }
    for (std::size_t w = 0; w < bits.size(); ++w) {
      std::uint64_t word = bits[w];
      while (word != 0) {
        // Takes the lowest set bit, and the next line clears it, so ids come out ascending as the
        // end hint needs. The loop condition keeps zero away from the builtin, whose result is
        // undefined for it.
        const int bit = __builtin_ctzll(word);
        word &= word - 1;
        result.emplace_hint(result.end(), static_cast<int>(lo + static_cast<long long>(w * 64) + bit));
      }
    }
    return result;
  }

  std::vector<int> ids;
  ids.reserve(total);
  for (const std::set<int> * s : sets) {
    ids.insert(ids.end(), s->begin(), s->end());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const int id : ids) {
    result.emplace_hint(result.end(), id);
  }
  return result;
}

// Keeps empty fields: "1,,2" gives three, and text without a comma gives one.
std::vector<std::string> splitAtCommas(const std::string & text)
{
  std::vector<std::string> fields;
  std::string::size_type begin = 0;
  while (true) {
    const auto comma = text.find(',', begin);
    fields.push_back(text.substr(begin, comma - begin));
    if (comma == std::string::npos) {
      return fields;
    }
    begin = comma + 1;
  }
}

}  // namespace

SpaceGrid::SpaceGrid(
  const std::vector<Eigen::Vector3d> & mesh_vertices, const std::vector<Eigen::Vector3i> & mesh_faces,
  double cell_size, const rclcpp::Logger & grid_logger)
: grid_size(cell_size), vertices(mesh_vertices), faces(mesh_faces), logger(grid_logger)
{
  // Every cell index divides by the cell edge.
  if (!(cell_size > 0.0) || !std::isfinite(cell_size)) {
    throw std::invalid_argument("SpaceGrid: grid size must be a positive finite number, got " +
            std::to_string(cell_size));
  }
  if (vertices.empty()) {
    return;
  }
  // Starting from reversed extremes lets the first vertex set both ends of each axis.
  const double big = std::numeric_limits<double>::max();
  min_x = min_y = min_z = big;
  max_x = max_y = max_z = -big;
  for (const Eigen::Vector3d & v : vertices) {
    min_x = std::min(min_x, v.x());
    max_x = std::max(max_x, v.x());
    min_y = std::min(min_y, v.y());
    max_y = std::max(max_y, v.y());
    min_z = std::min(min_z, v.z());
    max_z = std::max(max_z, v.z());
  }
  // Must come after the bounds are final, because getGridIndex clamps to them and counts from the
  // minimum.
  _buildGridIndex();
}

// Files each face under the one to three cells that hold its corners. A cell that a large triangle
// merely crosses, with no corner in it, does not list the face.
void SpaceGrid::_buildGridIndex()
{
  RCLCPP_DEBUG(logger, "Building spatial grid index");
  RCLCPP_DEBUG(logger, "Mesh face count: %zu", faces.size());
  RCLCPP_DEBUG(logger, "Grid size: %.6f", grid_size);

  const auto vertex_count = static_cast<long long>(vertices.size());
  for (std::size_t face_id = 0; face_id < faces.size(); ++face_id) {
    const Eigen::Vector3i & face = faces[face_id];
    // A face that names a missing vertex cannot be placed; leave it out instead of reading
    // past the vertex list.
    if (face.minCoeff() < 0 || face.maxCoeff() >= vertex_count) {
      continue;
    }
    // Remembers the cells this face already went into, so corners that share a cell cause one
    // insertion.
    Eigen::Vector3i used[3];
    int used_count = 0;
    for (int k = 0; k < 3; ++k) {
      const Eigen::Vector3i cell = getGridIndex(vertices[static_cast<std::size_t>(face[k])]);
      bool seen = false;
      for (int u = 0; u < used_count; ++u) {
        seen = seen || used[u] == cell;
      }
      if (!seen) {
        grid[cell].insert(static_cast<int>(face_id));
        used[used_count++] = cell;
      }
    }
  }

  // A face counts once for each cell that lists it, so this sum can exceed the number of faces.
  std::size_t total = 0;
  for (const auto & entry : grid) {
    total += entry.second.size();
  }
  const double average = grid.empty() ? 0.0 :
    static_cast<double>(total) / static_cast<double>(grid.size());
  RCLCPP_DEBUG(logger, "Spatial grid index construction complete");
  RCLCPP_DEBUG(logger, "Non-empty grid count: %zu", grid.size());
  RCLCPP_DEBUG(logger, "Average faces per non-empty grid: %.6f", average);
}

Eigen::Vector3d SpaceGrid::_clampToBounds(const Eigen::Vector3d & p) const
{
  return Eigen::Vector3d(
    clampAxis(p.x(), min_x, max_x), clampAxis(p.y(), min_y, max_y), clampAxis(p.z(), min_z, max_z));
}

// Positions outside the mesh bounds land in the nearest border cell. With x from 0 to 1 and a cell
// size of 0.25, x = 5 is clamped to 1 and gives index 4, and x = -2 gives 0.
Eigen::Vector3i SpaceGrid::getGridIndex(const Eigen::Vector3d & p) const
{
  const Eigen::Vector3d c = _clampToBounds(p);
  return Eigen::Vector3i(
    cellOnAxis(c.x(), min_x, max_x, grid_size),
    cellOnAxis(c.y(), min_y, max_y, grid_size),
    cellOnAxis(c.z(), min_z, max_z, grid_size));
}

// Returns a copy of the cell's faces, empty if nothing is stored there; the cell index is returned
// either way.
std::pair<std::set<int>, Eigen::Vector3i> SpaceGrid::getGridForPoint(
  double x, double y, double z) const
{
  const Eigen::Vector3i cell = getGridIndex(Eigen::Vector3d(x, y, z));
  const auto it = grid.find(cell);
  return {it == grid.end() ? std::set<int>() : it->second, cell};
}

// The returned cells include those without faces, unlike getGridsForBounds, which reports only
// cells present in the index.
std::pair<std::set<int>, CellSet> SpaceGrid::getGridsForPoints(
  const std::vector<Eigen::Vector3d> & points) const
{
  CellSet cells;
  for (const Eigen::Vector3d & p : points) {
    cells.insert(getGridIndex(p));
  }
  std::set<int> face_ids;
  for (const Eigen::Vector3i & cell : cells) {
    if (const auto it = grid.find(cell); it != grid.end()) {
      face_ids.insert(it->second.begin(), it->second.end());
    }
  }
  return {std::move(face_ids), std::move(cells)};
}

std::pair<std::set<int>, CellSet> SpaceGrid::getGridsForBounds(const Box3d & box) const
{
  // Cuts the box down to the mesh bounds.
  const Eigen::Vector3d lo(
    std::max(min_x, box[0].x()), std::max(min_y, box[0].y()), std::max(min_z, box[0].z()));
  const Eigen::Vector3d hi(
    std::min(max_x, box[1].x()), std::min(max_y, box[1].y()), std::min(max_z, box[1].z()));
  // Bounds are inclusive: a box that meets the grid only on a face, and an axis on which the
  // mesh is flat (zero extent), still reach the vertices lying there.
  for (int axis = 0; axis < 3; ++axis) {
    // A box that misses the mesh on one axis must stop here, since getGridIndex would clamp it to
    // a border cell and report faces there.
    if (!(lo[axis] <= hi[axis])) {
      return {};
    }
  }
  const Eigen::Vector3i a = getGridIndex(lo);
  const Eigen::Vector3i b = getGridIndex(hi);
  if (a.x() > b.x()) {
    return {};
  }

  CellSet cells;
  // Holds pointers to the stored sets to avoid copying them; they stay valid because this method
  // does not change grid.
  std::vector<const std::set<int> *> hits;
  // A box far wider than the mesh (one stray vertex stretches the bounds) spans more cells than
  // exist: then the existing cells are filtered instead of every spanned cell looked up.
  const double spanned = static_cast<double>(b.x() - static_cast<long long>(a.x()) + 1) *
    static_cast<double>(b.y() - static_cast<long long>(a.y()) + 1) *
    static_cast<double>(b.z() - static_cast<long long>(a.z()) + 1);
  // Both paths find the same cells, and this picks the one with fewer steps. The product is a
  // double because three factors near 2^32 would overflow 64 bits.
  if (spanned > static_cast<double>(grid.size())) {
    for (const auto & entry : grid) {
      const Eigen::Vector3i & cell = entry.first;
      if ((cell.array() >= a.array()).all() && (cell.array() <= b.array()).all()) {
        cells.insert(cell);
      }
    }
    hits.reserve(cells.size());
    for (const Eigen::Vector3i & cell : cells) {
      hits.push_back(&grid.at(cell));
    }
    return {mergeFaceSets(hits), std::move(cells)};
  }
  // 64-bit counters: b can be INT_MAX for an absurd extent, and ++ must not overflow.
  for (long long ix = a.x(); ix <= b.x(); ++ix) {
    for (long long iy = a.y(); iy <= b.y(); ++iy) {
      for (long long iz = a.z(); iz <= b.z(); ++iz) {
        const Eigen::Vector3i cell(static_cast<int>(ix), static_cast<int>(iy), static_cast<int>(iz));
        const auto it = grid.find(cell);
        if (it != grid.end()) {
          // Visited in Vector3iLess order: every cell goes to the end of the set.
          cells.emplace_hint(cells.end(), cell);
          hits.push_back(&it->second);
        }
      }
    }
  }
  return {mergeFaceSets(hits), std::move(cells)};
}

// Collects faces from the cube of cells reaching n steps each way: n = 0 is the cell itself, n = 1
// covers 27 cells. A negative n gives an empty set.
std::set<int> SpaceGrid::getNeighborGrids(double x, double y, double z, int n) const
{
  std::set<int> face_ids;
  if (n < 0) {
    return face_ids;
  }
  // The point is clamped first, so for a position outside the mesh the cube is centred on the
  // border cell.
  const Eigen::Vector3i c = getGridIndex(Eigen::Vector3d(x, y, z));
  // 64-bit steps keep index plus offset from overflowing before the range check below.
  const long long reach = n;
  for (long long dx = -reach; dx <= reach; ++dx) {
    for (long long dy = -reach; dy <= reach; ++dy) {
      for (long long dz = -reach; dz <= reach; ++dz) {
        const long long cx = c.x() + dx;
        const long long cy = c.y() + dy;
        const long long cz = c.z() + dz;
        // Cells beyond the int range cannot exist in the index.
        if (cx < std::numeric_limits<int>::min() || cx > std::numeric_limits<int>::max() ||
          cy < std::numeric_limits<int>::min() || cy > std::numeric_limits<int>::max() ||
          cz < std::numeric_limits<int>::min() || cz > std::numeric_limits<int>::max())
        {
          continue;
        }
        const auto it = grid.find(
          Eigen::Vector3i(static_cast<int>(cx), static_cast<int>(cy), static_cast<int>(cz)));
        if (it != grid.end()) {
          face_ids.insert(it->second.begin(), it->second.end());
        }
      }
    }
  }
  return face_ids;
}

std::size_t SpaceGrid::_maxOfAllGrids() const
{
  std::size_t result = 0;
  for (const auto & entry : grid) {
    result = std::max(result, entry.second.size());
  }
  return result;
}

std::size_t SpaceGrid::_minOfAllGrids() const
{
  // Without this check an empty grid would return the starting maximum as its minimum.
  if (grid.empty()) {
    return 0;
  }
  std::size_t result = std::numeric_limits<std::size_t>::max();
  for (const auto & entry : grid) {
    result = std::min(result, entry.second.size());
  }
  return result;
}

// Minimum and maximum alternate per axis, unlike Box3d with its two corners; toJson and fromJson
// use the same order.
std::array<double, 6> SpaceGrid::getBounds() const
{
  return {min_x, max_x, min_y, max_y, min_z, max_z};
}

// Stores face ids only, so the file is meaningful only together with the same mesh, its faces in
// the same order.
void SpaceGrid::toJson(const std::string & path) const
{
  nlohmann::json cells = nlohmann::json::object();
  for (const auto & entry : grid) {
    cells[cellKey(entry.first)] = nlohmann::json(entry.second);
  }
  nlohmann::json root = nlohmann::json::object();
  root["bounds"] = nlohmann::json::array({min_x, max_x, min_y, max_y, min_z, max_z});
  root["grid"] = std::move(cells);
  root["grid_size"] = grid_size;
  orvane_base_utils::saveJson(root, path, 2, logger);
}

// Restores a saved index over the given mesh. An error on the way is logged and leads to a fresh
// index built from the mesh, not to an exception for the bad file.
SpaceGrid SpaceGrid::fromJson(
  const std::string & path, const std::vector<Eigen::Vector3d> & mesh_vertices,
  const std::vector<Eigen::Vector3i> & mesh_faces, const rclcpp::Logger & grid_logger)
{
  try {
    std::string text;
    try {
      text = orvane_base_utils::readRegularFile(path, orvane_base_utils::kMaxDataFileBytes);
    } catch (const std::runtime_error & e) {
      throw std::runtime_error("Failed to open file: " + path + " (" + e.what() + ")");
    }
    const nlohmann::json root = orvane_base_utils::parseJsonText(text);

    // The constructor also checks grid_size and throws if it is not positive and finite. The index
    // it builds from the mesh is dropped on the next line in favour of the stored one.
    SpaceGrid result(mesh_vertices, mesh_faces, jsonNumber(root.at("grid_size")), grid_logger);
    result.grid.clear();

    const nlohmann::json & bounds = root.at("bounds");
    if (!bounds.is_array() || bounds.size() < 6) {
      throw std::runtime_error("\"bounds\" must be an array of six numbers");
    }
    // Stored cell keys count from the saved minimum, so the saved bounds must replace those
    // computed from the mesh, or lookups would hit the wrong cells.
    result.min_x = jsonNumber(bounds[0]);
    result.max_x = jsonNumber(bounds[1]);
    result.min_y = jsonNumber(bounds[2]);
    result.max_y = jsonNumber(bounds[3]);
    result.min_z = jsonNumber(bounds[4]);
    result.max_z = jsonNumber(bounds[5]);

    // A missing or null grid leaves the index empty and is not treated as an error.
    if (const auto cells = root.find("grid"); cells != root.end() && !cells->is_null()) {
      for (const auto & member : cells->items()) {
        std::vector<int> coords;
        for (const std::string & field : splitAtCommas(member.key())) {
          // stoi throws on a field that does not start with a number, which abandons the whole
          // file; a numeric key with other than three fields, such as "1,2", is only skipped
          // below.
          coords.push_back(std::stoi(field));
        }
        if (coords.size() != 3) {
          continue;
        }
        std::set<int> face_ids;
        for (const auto & id : member.value()) {
          face_ids.insert(jsonInt32(id, "face id"));
        }
        result.grid[Eigen::Vector3i(coords[0], coords[1], coords[2])] = std::move(face_ids);
      }
    }
    return result;
  } catch (const std::exception & e) {
    RCLCPP_ERROR(grid_logger, "Failed to load SpaceGrid from JSON: %s", e.what());
    // The rebuilt index uses kDefaultGridSize, so after a failed load grid_size may differ from
    // the one in the file.
    return SpaceGrid(mesh_vertices, mesh_faces, kDefaultGridSize, grid_logger);
  }
}

}  // namespace tarvic_ns
