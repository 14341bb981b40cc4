#include "tarvic/projection/dirt_yolo_projector.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <deque>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "input/input_files.hpp"
#include "input/input_limits.hpp"
#include "input/work_budget.hpp"
#include "orvane_base_utils/base64.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace yolo = orvane_base_utils::yolo_mask_parser;

namespace
{

using SteadyClock = std::chrono::steady_clock;
using Point3 = std::array<float, 3>;

// The configuration readers never deliver a smaller cluster tolerance; a caller that fills the
// settings by hand must not be able to divide by zero or loop over absurd cell counts.
constexpr double kMinClusterToleranceM = 1e-6;

int32_t clampToInt32(std::size_t value)
{
  return value > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(value);
}

void appendTimingInt(std::ostream & out, const std::string & key, int32_t value)
{
  out << ' ' << key << '=' << value;
}

// Shared exits of both filters: a pass-through hands the input back untouched, a rejection
// empties the instance. Both record the outcome in the stats.
template<typename Item>
std::vector<Item> passThrough(
  DirtOutlierFilterStats & stats, const char * reason, const std::vector<Item> & input,
  const SteadyClock::time_point & start)
{
  stats.applied = false;
  stats.kept_count = stats.input_count;
  stats.removed_count = 0;
  stats.reason = reason;
  stats.elapsed_ms = elapsedMs(start);
  return input;
}

template<typename Item>
std::vector<Item> reject(
  DirtOutlierFilterStats & stats, const char * reason, const SteadyClock::time_point & start)
{
  stats.applied = true;
  stats.kept_count = 0;
  stats.removed_count = stats.input_count;
  stats.reason = reason;
  stats.elapsed_ms = elapsedMs(start);
  return {};
}

template<typename Item>
std::vector<Item> fallBack(
  const DirtYoloOutlierFilterConfig & settings, DirtOutlierFilterStats & stats,
  const char * reason, const std::vector<Item> & input, const SteadyClock::time_point & start)
{
  if (settings.fallback_to_original_on_invalid) {
    return passThrough(stats, reason, input, start);
  }
  return reject<Item>(stats, reason, start);
}

template<typename Item>
std::vector<Item> acceptLargest(
  DirtOutlierFilterStats & stats, std::vector<Item> kept, const SteadyClock::time_point & start)
{
  stats.applied = true;
  stats.kept_count = clampToInt32(kept.size());
  stats.removed_count = std::max(0, stats.input_count - stats.kept_count);
  stats.reason = "largest_cluster";
  stats.elapsed_ms = elapsedMs(start);
  return kept;
}

// Pixel key -> position in the valid list: an open-addressing hash table sized up front for
// twice the pixel count, so the eight neighbour lookups per pixel stay in one flat array and the
// filter allocates once per instance instead of once per pixel.
class PixelIndexTable
{
public:
  explicit PixelIndexTable(std::size_t expected)
  {
    std::size_t capacity = 16;
    int bits = 4;
    while (capacity < expected * 2) {
      capacity <<= 1;
      ++bits;
    }
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = 64 - bits;
  }

  /// Records `key` -> `value`; false when the key is already present (the first one stays).
  bool insert(int64_t key, int32_t value)
  {
    for (std::size_t i = bucket(key);; i = (i + 1) & mask_) {
      Slot & slot = slots_[i];
      if (slot.key == kEmpty) {
        slot.key = key;
        slot.value = value;
        return true;
      }
      if (slot.key == key) {
        return false;
      }
    }
  }

  /// The value of `key`, or -1 when absent.
  int32_t find(int64_t key) const
  {
    for (std::size_t i = bucket(key);; i = (i + 1) & mask_) {
      const Slot & slot = slots_[i];
      if (slot.key == key) {
        return slot.value;
      }
      if (slot.key == kEmpty) {
        return -1;
      }
    }
  }

private:
  static constexpr int64_t kEmpty = -1;  // keys are y * cols + x of in-image pixels, never negative
  struct Slot
  {
    int64_t key = kEmpty;
    int32_t value = 0;
  };

  std::size_t bucket(int64_t key) const
  {
    return static_cast<std::size_t>((static_cast<uint64_t>(key) * 0x9e3779b97f4a7c15ULL) >> shift_);
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  int shift_ = 0;
};

// The pixel filter works on the library's cv::Point lists inside the pipeline and on plain
// (x, y) pairs at its public entry; one body serves both.
inline int pixelX(const cv::Point & p) { return p.x; }
inline int pixelY(const cv::Point & p) { return p.y; }
inline int pixelX(const std::array<int, 2> & p) { return p[0]; }
inline int pixelY(const std::array<int, 2> & p) { return p[1]; }

/// The pixels of one instance the depth filter can use (inside the image, within the depth
/// window, first occurrence), with their depths and an index from image position to list place.
template<typename Pixel>
struct DepthPixels
{
  DepthPixels(const cv::Mat & depth, std::size_t expected)
  : cols(depth.cols), rows(depth.rows), index_of_key(expected)
  {
    pixels.reserve(expected);
    depths.reserve(expected);
  }

  bool inImage(int x, int y) const { return x >= 0 && x < cols && y >= 0 && y < rows; }

  int cols;
  int rows;
  PixelIndexTable index_of_key;
  std::vector<Pixel> pixels;
  std::vector<uint16_t> depths;
};

template<typename Pixel>
void collectDepthPixels(
  const orvane_base_utils::ProjectionContext & context, const std::vector<Pixel> & pixels,
  DepthPixels<Pixel> & valid)
{
  for (const Pixel & p : pixels) {
    const int x = pixelX(p);
    const int y = pixelY(p);
    if (!valid.inImage(x, y)) {
      continue;
    }
    const uint16_t d = context.depth.template at<uint16_t>(y, x);
    if (static_cast<int32_t>(d) < context.valid_depth_min_mm ||
      static_cast<int32_t>(d) > context.valid_depth_max_mm)
    {
      continue;
    }
    const int64_t key = static_cast<int64_t>(y) * valid.cols + x;
    if (!valid.index_of_key.insert(key, static_cast<int32_t>(valid.pixels.size()))) {
      continue;
    }
    valid.pixels.push_back(p);
    valid.depths.push_back(d);
  }
}

/// Breadth-first search from `seed` over 8-neighbours whose depth step stays within the limit of
/// the pixel being expanded, so a component can follow a slowly sloping surface.
template<typename Pixel>
void growDepthComponent(
  const DepthPixels<Pixel> & valid, int32_t seed, const DirtYoloOutlierFilterConfig & settings,
  std::vector<bool> & visited, std::deque<int32_t> & queue, std::vector<int32_t> & component)
{
  static constexpr int kOffsets[8][2] = {
    {-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}};
  const double min_jump_mm = 1000.0 * settings.depth_connected_min_jump_m;
  const double ratio = settings.depth_connected_depth_ratio;
  component.clear();
  visited[seed] = true;
  queue.push_back(seed);
  while (!queue.empty()) {
    const int32_t c = queue.front();
    queue.pop_front();
    component.push_back(c);
    const int cx = pixelX(valid.pixels[c]);
    const int cy = pixelY(valid.pixels[c]);
    const int32_t dc = valid.depths[c];
    const double limit = std::max(static_cast<double>(dc) * ratio, min_jump_mm);
    for (const auto & offset : kOffsets) {
      const int nx = cx + offset[0];
      const int ny = cy + offset[1];
      if (!valid.inImage(nx, ny)) {
        continue;
      }
      const int32_t n = valid.index_of_key.find(static_cast<int64_t>(ny) * valid.cols + nx);
      if (n < 0 || visited[n]) {
        continue;
      }
      const int32_t step = std::abs(static_cast<int32_t>(valid.depths[n]) - dc);
      if (static_cast<double>(step) <= limit) {
        visited[n] = true;
        queue.push_back(n);
      }
    }
  }
}

/// List places of the largest depth-connected component (the first found among equals).
template<typename Pixel>
std::vector<int32_t> largestDepthComponent(
  const DepthPixels<Pixel> & valid, const DirtYoloOutlierFilterConfig & settings,
  DirtOutlierFilterStats & stats)
{
  std::vector<bool> visited(valid.pixels.size(), false);
  std::vector<int32_t> best;
  std::vector<int32_t> component;
  std::deque<int32_t> queue;
  for (std::size_t seed = 0; seed < valid.pixels.size(); ++seed) {
    if (visited[seed]) {
      continue;
    }
    ++stats.cluster_count;
    growDepthComponent(valid, static_cast<int32_t>(seed), settings, visited, queue, component);
    if (component.size() > best.size()) {
      best = component;
    }
  }
  return best;
}

template<typename Pixel>
std::vector<Pixel> depthConnectedFilter(
  const orvane_base_utils::ProjectionContext & context,
  const DirtYoloOutlierFilterConfig & settings,
  const std::vector<Pixel> & pixels,
  DirtCloudMeta & meta)
{
  const auto start = SteadyClock::now();
  DirtOutlierFilterStats & stats = meta.outlier_filter;
  stats = DirtOutlierFilterStats{};
  stats.enabled = settings.enabled;
  stats.input_count = clampToInt32(pixels.size());
  stats.kept_count = stats.input_count;
  stats.method = "depth_connected";
  stats.reason = settings.enabled ? "not_applied" : "disabled";

  if (!settings.enabled) {
    return passThrough(stats, "disabled", pixels, start);
  }
  if (static_cast<int64_t>(pixels.size()) < settings.min_input_points) {
    return passThrough(stats, "below_min_input_points", pixels, start);
  }
  if (context.depth.empty() || context.depth.type() != CV_16UC1) {
    return fallBack(settings, stats, "depth_image_invalid", pixels, start);
  }

  const auto depth_collect_start = SteadyClock::now();
  DepthPixels<Pixel> valid(context.depth, pixels.size());
  collectDepthPixels(context, pixels, valid);
  stats.depth_collect_ms = elapsedMs(depth_collect_start);
  if (static_cast<int64_t>(valid.pixels.size()) < settings.min_input_points) {
    return fallBack(settings, stats, "below_min_input_points_after_depth_filter", pixels, start);
  }

  const auto bfs_start = SteadyClock::now();
  const std::vector<int32_t> best = largestDepthComponent(valid, settings, stats);
  stats.bfs_ms = elapsedMs(bfs_start);
  stats.largest_cluster_size = clampToInt32(best.size());

  if (best.empty()) {
    return fallBack(settings, stats, "no_cluster", pixels, start);
  }
  const double keep_ratio =
    static_cast<double>(best.size()) / static_cast<double>(stats.input_count);
  if (static_cast<int64_t>(best.size()) < settings.min_cluster_points) {
    return fallBack(settings, stats, "largest_cluster_below_min_points", pixels, start);
  }
  if (keep_ratio < settings.min_keep_ratio) {
    return fallBack(settings, stats, "largest_cluster_below_min_keep_ratio", pixels, start);
  }
  std::vector<Pixel> kept;
  kept.reserve(best.size());
  for (const int32_t i : best) {
    kept.push_back(valid.pixels[i]);
  }
  return acceptLargest(stats, std::move(kept), start);
}

// Cell index of a coordinate on a grid of edge 1 / `inverse_edge`. Indices beyond kMaxVoxelIndex
// are held at it: such a coordinate is so large that its float neighbours are at least a cell
// apart, so only points with the very same coordinate can be within the radius, and they share
// the held index.
int64_t heldCellIndex(float coordinate, double inverse_edge)
{
  const double index = std::floor(static_cast<double>(coordinate) * inverse_edge);
  if (index >= kMaxVoxelIndex) {
    return static_cast<int64_t>(kMaxVoxelIndex);
  }
  if (index <= -kMaxVoxelIndex) {
    return -static_cast<int64_t>(kMaxVoxelIndex);
  }
  return static_cast<int64_t>(index);
}

// The points of a cloud on a uniform grid whose cells are a little wider than the search radius,
// so every point within the radius of a point lies in one of the 27 cells around it. Each cell
// keeps its not-yet-visited points at the front of its slice of `members_`, so a search walks
// only points that can still join the fill.
class RadiusSearchGrid
{
public:
  RadiusSearchGrid(const pcl::PointCloud<pcl::PointXYZ> & cloud, double radius)
  : cloud_(cloud), radius_sq_(static_cast<float>(radius * radius))
  {
    // A float squared distance below radius_sq_ bounds each coordinate difference by the radius
    // times (1 + 1.2e-7); the wider edge keeps such a pair within neighbouring cells.
    const double inverse_edge = 1.0 / (radius * (1.0 + 1e-6));
    const std::size_t n = cloud.size();
    cell_of_key_.reserve(n);
    cell_of_point_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const pcl::PointXYZ & p = cloud[i];
      const VoxelKey key{heldCellIndex(p.x, inverse_edge), heldCellIndex(p.y, inverse_edge),
        heldCellIndex(p.z, inverse_edge)};
      const auto inserted = cell_of_key_.emplace(key, static_cast<int>(keys_.size()));
      if (inserted.second) {
        keys_.push_back(key);
      }
      cell_of_point_[i] = inserted.first->second;
    }
    const std::size_t cells = keys_.size();
    begin_.assign(cells + 1, 0);
    for (const int cell : cell_of_point_) {
      ++begin_[cell + 1];
    }
    for (std::size_t c = 0; c < cells; ++c) {
      begin_[c + 1] += begin_[c];
    }
    live_.assign(cells, 0);
    members_.resize(n);
    member_points_.resize(n);
    slot_of_point_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const int cell = cell_of_point_[i];
      const int slot = begin_[cell] + live_[cell]++;
      members_[slot] = static_cast<int>(i);
      member_points_[slot] = cloud[i];
      slot_of_point_[i] = slot;
    }
    neighbours_.resize(cells);
  }

  /// Takes point `i` out of the search.
  void markVisited(int i)
  {
    const int cell = cell_of_point_[i];
    const int last = begin_[cell] + --live_[cell];
    const int slot = slot_of_point_[i];
    const int moved = members_[last];
    members_[slot] = moved;
    slot_of_point_[moved] = slot;
    std::swap(member_points_[slot], member_points_[last]);
    members_[last] = i;
    slot_of_point_[i] = last;
  }

  /// The not-yet-visited points strictly within the radius of point `i`, by squared distance
  /// (computed as the k-d tree does) and then by index.
  void unvisitedNeighbours(int i, std::vector<std::pair<float, int>> & found)
  {
    found.clear();
    const pcl::PointXYZ & p = cloud_[i];
    for (const int cell : neighbourCells(cell_of_point_[i])) {
      const int first = begin_[cell];
      const int end = first + live_[cell];
      for (int slot = first; slot < end; ++slot) {
        const pcl::PointXYZ & q = member_points_[slot];
        const float dx = p.x - q.x;
        const float dy = p.y - q.y;
        const float dz = p.z - q.z;
        float distance_sq = dx * dx;
        distance_sq += dy * dy;
        distance_sq += dz * dz;
        if (distance_sq < radius_sq_) {
          found.emplace_back(distance_sq, members_[slot]);
        }
      }
    }
    std::sort(found.begin(), found.end());
  }

private:
  // The occupied cells among the 27 around `cell` (itself included), found once per cell.
  const std::vector<int> & neighbourCells(int cell)
  {
    std::vector<int> & list = neighbours_[cell];
    if (list.empty()) {
      const VoxelKey & key = keys_[cell];
      for (int64_t dx = -1; dx <= 1; ++dx) {
        for (int64_t dy = -1; dy <= 1; ++dy) {
          for (int64_t dz = -1; dz <= 1; ++dz) {
            const auto found = cell_of_key_.find(VoxelKey{key.x + dx, key.y + dy, key.z + dz});
            if (found != cell_of_key_.end()) {
              list.push_back(found->second);
            }
          }
        }
      }
    }
    return list;
  }

  const pcl::PointCloud<pcl::PointXYZ> & cloud_;
  float radius_sq_;
  std::unordered_map<VoxelKey, int, VoxelKeyHash> cell_of_key_;
  std::vector<VoxelKey> keys_;
  std::vector<int> cell_of_point_;
  std::vector<int> begin_;
  std::vector<int> live_;
  std::vector<int> members_;
  // The points of `members_`, slot for slot, so a scan reads one cell's points in one run.
  std::vector<pcl::PointXYZ> member_points_;
  std::vector<int> slot_of_point_;
  std::vector<std::vector<int>> neighbours_;
};

// Breadth-first radius flood fill; returns the cloud indices of the largest cluster in the order
// the fill took them, and the number of clusters. Each dequeued point queues its unvisited
// neighbours nearest first, which is the order a sorted k-d tree radius search would give them.
std::vector<int> largestRadiusCluster(
  const pcl::PointCloud<pcl::PointXYZ> & cloud, double tolerance, int32_t & cluster_count)
{
  RadiusSearchGrid grid(cloud, tolerance);
  const std::size_t n = cloud.size();
  std::vector<bool> visited(n, false);
  std::vector<int> best;
  std::vector<int> component;
  std::deque<int> queue;
  std::vector<std::pair<float, int>> neighbours;
  for (std::size_t seed = 0; seed < n; ++seed) {
    if (visited[seed]) {
      continue;
    }
    component.clear();
    visited[seed] = true;
    grid.markVisited(static_cast<int>(seed));
    queue.push_back(static_cast<int>(seed));
    while (!queue.empty()) {
      const int c = queue.front();
      queue.pop_front();
      component.push_back(c);
      grid.unvisitedNeighbours(c, neighbours);
      for (const auto & neighbour : neighbours) {
        visited[neighbour.second] = true;
        grid.markVisited(neighbour.second);
        queue.push_back(neighbour.second);
      }
    }
    ++cluster_count;
    if (component.size() > best.size()) {
      best = component;
    }
  }
  return best;
}

// Flood fill over occupied cubic cells with 26-neighbourhood; returns the input indices of the
// largest cluster (cells in fill order, points of a cell in input order).
template<typename Hash>
std::vector<int> largestVoxelCluster(
  const pcl::PointCloud<pcl::PointXYZ> & cloud, const std::vector<int> & input_index,
  double tolerance, int32_t & cluster_count, int32_t & largest_size)
{
  const double inv = 1.0 / tolerance;
  std::unordered_map<VoxelKey, std::vector<int>, Hash> cells;
  cells.reserve(cloud.size());
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    const pcl::PointXYZ & p = cloud[i];
    VoxelKey key;
    if (voxelKeyOf(p.x, p.y, p.z, inv, key)) {
      cells[key].push_back(input_index[i]);
    }
  }

  std::unordered_set<VoxelKey, Hash> visited;
  visited.reserve(cells.size());
  std::deque<VoxelKey> queue;
  std::vector<VoxelKey> best_cells;
  std::size_t best_count = 0;
  std::vector<VoxelKey> component;
  for (const auto & entry : cells) {
    if (visited.count(entry.first) != 0) {
      continue;
    }
    ++cluster_count;
    visited.insert(entry.first);
    queue.push_back(entry.first);
    component.clear();
    std::size_t count = 0;
    while (!queue.empty()) {
      const VoxelKey cell = queue.front();
      queue.pop_front();
      component.push_back(cell);
      count += cells.find(cell)->second.size();
      for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dz = -1; dz <= 1; ++dz) {
            if (dx == 0 && dy == 0 && dz == 0) {
              continue;
            }
            const VoxelKey nb{cell.x + dx, cell.y + dy, cell.z + dz};
            if (visited.count(nb) != 0 || cells.count(nb) == 0) {
              continue;
            }
            visited.insert(nb);
            queue.push_back(nb);
          }
        }
      }
    }
    if (count > best_count) {
      best_count = count;
      best_cells = component;
    }
  }

  std::vector<int> kept;
  if (best_count == 0) {
    return kept;
  }
  largest_size = clampToInt32(best_count);
  kept.reserve(best_count);
  for (const VoxelKey & cell : best_cells) {
    const auto & indices = cells.find(cell)->second;
    kept.insert(kept.end(), indices.begin(), indices.end());
  }
  return kept;
}

void logTimingProfile(
  const rclcpp::Logger & logger, const std::string & tag, const DirtYoloProjectionResultShared & r)
{
  std::ostringstream line;
  line << "[timing][" << tag << "]";
  appendTimingMs(line, "total", r.total_ms);
  appendTimingMs(line, "yolo_parse", r.yolo_parse_ms);
  appendTimingMs(line, "yolo_filter", r.yolo_filter_ms);
  appendTimingMs(line, "nms", r.nms_ms);
  appendTimingInt(line, "nms_suppressed", static_cast<int32_t>(r.nms_suppressed));
  appendTimingMs(line, "pixel_map", r.pixel_map_ms);
  appendTimingMs(line, "meta", r.meta_ms);
  appendTimingMs(line, "ctx", r.ctx_ms);
  appendTimingMs(line, "pixel_filter", r.pixel_filter_ms);
  appendTimingMs(line, "depth_collect", r.depth_collect_ms);
  appendTimingMs(line, "bfs", r.bfs_ms);
  appendTimingMs(line, "project", r.project_ms);
  appendTimingMs(line, "cloud_filter", r.cloud_filter_ms);
  appendTimingMs(line, "assemble", r.assemble_ms);
  appendTimingCount(line, "instances", r.instances);
  appendTimingCount(line, "raw_px", r.raw_px);
  appendTimingCount(line, "project_px", r.project_px);
  appendTimingCount(line, "projected_pts", r.projected_pts);
  appendTimingCount(line, "final_clouds", r.final_clouds);
  appendTimingCount(line, "final_pts", r.final_pts);
  appendTimingInt(line, "applied_filters", r.applied_filters);
  appendTimingInt(line, "dropped_empty_projection", r.dropped_empty_projection);
  appendTimingInt(line, "dropped_after_filter", r.dropped_after_filter);
  appendTimingInt(line, "raw_filter_points", r.raw_filter_points);
  appendTimingInt(line, "removed_filter_points", r.removed_filter_points);
  RCLCPP_INFO(logger, "%s", line.str().c_str());
}

// PNG (Base64) of the mask's largest outer contour, drawn 255 on 0 in an 8-bit image of the
// mask's size and encoded with the PNG writer's defaults, so that every peer reading its pixels
// sees 0 and 255; empty when there is none or the encoding fails. Whatever its length, the
// history update takes it back (kMaxContourBase64Chars holds the outline of any mask within
// kMaxImageSide).
std::string contourImageBase64(const cv::Mat & mask)
{
  std::vector<std::vector<cv::Point>> contours;
  cv::Mat work = mask.clone();
  cv::findContours(work, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, cv::Point());
  if (contours.empty()) {
    return {};
  }
  std::size_t largest = 0;
  for (std::size_t i = 1; i < contours.size(); ++i) {
    if (contours[i].size() > contours[largest].size()) {
      largest = i;
    }
  }
  cv::Mat image = cv::Mat::zeros(mask.size(), CV_8UC1);
  cv::drawContours(image, contours, static_cast<int>(largest), cv::Scalar(255), 1, cv::LINE_8,
    cv::noArray(), INT_MAX, cv::Point());
  std::vector<unsigned char> png;
  if (!cv::imencode(".png", image, png)) {
    return {};
  }
  return orvane_base_utils::encodeBase64(png);
}

// The points with three finite coordinates, and the input index of each.
std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>> finiteCloud(const std::vector<Point3> & points,
  std::vector<int> & input_index)
{
  auto cloud = std::make_shared<pcl::PointCloud<pcl::PointXYZ>>();
  cloud->reserve(points.size());
  input_index.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point3 & p = points[i];
    if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) {
      cloud->push_back(pcl::PointXYZ(p[0], p[1], p[2]));
      input_index.push_back(static_cast<int>(i));
    }
  }
  cloud->width = static_cast<uint32_t>(cloud->size());
  cloud->height = 1;
  cloud->is_dense = true;
  return cloud;
}

template<typename Hash>
std::vector<Point3> largestClusterFilter(
  const DirtYoloOutlierFilterConfig & settings,
  const rclcpp::Logger & logger,
  const std::vector<std::array<float, 3>> & points,
  DirtCloudMeta & meta)
{
  const auto start = SteadyClock::now();
  DirtOutlierFilterStats & stats = meta.outlier_filter;
  stats = DirtOutlierFilterStats{};
  stats.enabled = settings.enabled;
  stats.input_count = clampToInt32(points.size());
  stats.kept_count = stats.input_count;
  stats.method = settings.method;
  stats.reason = settings.enabled ? "not_applied" : "disabled";

  if (!settings.enabled) {
    return passThrough(stats, "disabled", points, start);
  }
  if (static_cast<int64_t>(points.size()) < settings.min_input_points) {
    return passThrough(stats, "below_min_input_points", points, start);
  }

  std::vector<int> input_index;
  const auto cloud = finiteCloud(points, input_index);
  if (static_cast<int64_t>(cloud->size()) < settings.min_input_points) {
    return fallBack(settings, stats, "below_min_input_points_after_nan_filter", points, start);
  }

  const double tolerance = settings.cluster_tolerance_m > kMinClusterToleranceM ?
    settings.cluster_tolerance_m : kMinClusterToleranceM;
  std::vector<int> kept_indices;
  if (settings.method == "kdtree") {
    const std::vector<int> best = largestRadiusCluster(*cloud, tolerance, stats.cluster_count);
    if (best.empty()) {
      return fallBack(settings, stats, "no_cluster", points, start);
    }
    stats.largest_cluster_size = clampToInt32(best.size());
    kept_indices.reserve(best.size());
    for (const int c : best) {
      kept_indices.push_back(input_index[c]);
    }
  } else {
    if (settings.method != "voxel" && settings.method != "depth_connected") {
      RCLCPP_WARN(logger, "Unknown dirt_yolo_outlier_filter.method='%s'; using voxel",
        settings.method.c_str());
    }
    stats.method = "voxel";
    kept_indices = largestVoxelCluster<Hash>(
      *cloud, input_index, tolerance, stats.cluster_count, stats.largest_cluster_size);
    if (kept_indices.empty()) {
      return fallBack(settings, stats, "no_cluster", points, start);
    }
  }

  const double keep_ratio = points.empty() ? 0.0 :
    static_cast<double>(kept_indices.size()) / static_cast<double>(stats.input_count);
  if (static_cast<int64_t>(kept_indices.size()) < settings.min_cluster_points) {
    return fallBack(settings, stats, "largest_cluster_below_min_points", points, start);
  }
  if (keep_ratio < settings.min_keep_ratio) {
    return fallBack(settings, stats, "largest_cluster_below_min_keep_ratio", points, start);
  }
  std::vector<Point3> kept;
  kept.reserve(kept_indices.size());
  for (const int i : kept_indices) {
    if (i >= 0 && static_cast<std::size_t>(i) < points.size()) {
      kept.push_back(points[i]);
    }
  }
  return acceptLargest(stats, std::move(kept), start);
}

}  // namespace

std::vector<std::array<int, 2>> filterDirtPixelsByDepthConnected(
  const orvane_base_utils::ProjectionContext & context,
  const DirtYoloOutlierFilterConfig & config,
  const std::vector<std::array<int, 2>> & pixels,
  DirtCloudMeta & meta)
{
  return depthConnectedFilter(context, config, pixels, meta);
}

std::vector<std::array<int, 2>> filterDirtPixelsByDepthConnected(
  const orvane_base_utils::ProjectionContext & context,
  const ProjectionSettings & settings,
  const std::vector<std::array<int, 2>> & pixels,
  DirtCloudMeta & meta)
{
  return depthConnectedFilter(context, settings, pixels, meta);
}

std::vector<std::array<float, 3>> filterDirtCloudLargestCluster(
  const DirtYoloOutlierFilterConfig & config,
  VoxelCellHash cell_hash,
  const rclcpp::Logger & logger,
  const std::vector<std::array<float, 3>> & points,
  DirtCloudMeta & meta)
{
  return cell_hash == VoxelCellHash::kGolden64 ?
         largestClusterFilter<VoxelKeyHash>(config, logger, points, meta) :
         largestClusterFilter<VoxelKeyHash32>(config, logger, points, meta);
}

std::vector<std::array<float, 3>> filterDirtCloudLargestCluster(
  const ProjectionSettings & settings,
  const rclcpp::Logger & logger,
  const std::vector<std::array<float, 3>> & points,
  DirtCloudMeta & meta)
{
  return largestClusterFilter<VoxelKeyHash32>(settings, logger, points, meta);
}

namespace
{

/// Throws for camera intrinsics or a depth window that could not give a single valid point.
void checkProjectionRequest(const DirtYoloProjectionRequestShared & request)
{
  if (!(request.camera.fx > 0.0) || !(request.camera.fy > 0.0)) {
    throw std::runtime_error("camera intrinsics are invalid for dirt yolo projection");
  }
  const int32_t depth_min = request.depth_valid_range_mm.first;
  const int32_t depth_max = request.depth_valid_range_mm.second;
  if (depth_min < 0 || depth_max <= depth_min) {
    throw std::runtime_error("depth_valid_range_mm is invalid");
  }
}

/// The request's detections of the classes to clean, same-class duplicates suppressed when
/// enabled.
yolo::ParsedYolo selectDetections(const DirtYoloProjectionRequestShared & request,
  const ProjectionSettings & settings, const rclcpp::Logger & logger,
  DirtYoloProjectionResultShared & result)
{
  const auto parse_start = SteadyClock::now();
  // The frame the boxes lie in, whose pixels are projected: the camera model's when it states its
  // size (the depth frame must match it), else the inline depth frame's. An instance mask larger
  // than the frame is refused before it is decoded.
  const auto side = [](uint32_t pixels) { return static_cast<int>(std::min<uint32_t>(pixels, INT32_MAX)); };
  const cv::Size camera_frame(side(request.camera.width), side(request.camera.height));
  const cv::Size frame = !camera_frame.empty() ? camera_frame : request.depth_image.size();
  yolo::ParsedYolo parsed = yolo::parseYoloResult(request.yolo_result, frame, logger);
  result.yolo_parse_ms = elapsedMs(parse_start);

  const auto class_filter_start = SteadyClock::now();
  const std::set<int32_t> & classes =
    request.cls_to_clean.empty() ? settings.default_cls_to_clean : request.cls_to_clean;
  parsed = yolo::filterParsedYolo(parsed, classes);
  result.yolo_filter_ms = elapsedMs(class_filter_start);

  if (settings.nms_enabled) {
    const auto nms_start = SteadyClock::now();
    result.detections_before_nms = parsed.detections;
    const std::size_t before = parsed.detections.size();
    parsed = yolo::sameClassBboxNms(parsed, settings.nms_iou_threshold, logger);
    result.nms_ms = elapsedMs(nms_start);
    const std::size_t after = parsed.detections.size();
    result.nms_suppressed = before > after ? before - after : 0;
    result.detections_after_nms = parsed.detections;
  }
  return parsed;
}

orvane_base_utils::ProjectionContext makeProjectionContext(
  const DirtYoloProjectionRequestShared & request, const rclcpp::Logger & logger)
{
  const int32_t depth_min = request.depth_valid_range_mm.first;
  const int32_t depth_max = request.depth_valid_range_mm.second;
  const orvane_base_utils::ProjectionContext context = request.depth_image.empty() ?
    orvane_base_utils::createProjectionContext(request.depth_path, request.camera,
      request.trans_camera_to_base, request.trans_base_to_map, depth_min, depth_max, logger) :
    orvane_base_utils::createProjectionContext(request.depth_image, request.camera,
      request.trans_camera_to_base, request.trans_base_to_map, depth_min, depth_max, logger);
  // A frame of another resolution than the camera model would put every point in the wrong place.
  checkDepthMatchesCamera(context.depth, request.camera.width, request.camera.height);
  return context;
}

DirtCloudMeta instanceRecord(const yolo::InstancePixelSet & instance,
  const yolo::YoloDetection & detection, const ProjectionSettings & settings)
{
  DirtCloudMeta meta;
  meta.class_id = detection.class_id;
  meta.cls_str = std::to_string(detection.class_id);
  const auto severity = settings.stain_severity_by_class.find(detection.class_id);
  meta.stain_severity =
    severity == settings.stain_severity_by_class.end() ? 1 : std::max(1, severity->second);
  meta.bbox_2d = instance.bbox;
  meta.roi_mask_base64 = instance.roi_mask_base64;
  meta.roi_width = instance.roi_width;
  meta.roi_height = instance.roi_height;
  if (settings.extract_contours && !instance.mask.empty()) {
    meta.contour_b64 = contourImageBase64(instance.mask);
  }
  return meta;
}

/// One record and one working pixel list per instance.
void makeInstanceRecords(const yolo::ParsedYolo & parsed,
  const std::vector<yolo::InstancePixelSet> & instances,
  const ProjectionSettings & settings,
  std::vector<std::vector<cv::Point>> & pixel_lists, std::vector<DirtCloudMeta> & records,
  DirtYoloProjectionResultShared & result)
{
  std::map<std::size_t, const yolo::YoloDetection *> detection_by_index;
  for (const yolo::YoloDetection & detection : parsed.detections) {
    detection_by_index[detection.index] = &detection;
  }
  pixel_lists.reserve(instances.size());
  records.reserve(instances.size());
  for (const yolo::InstancePixelSet & instance : instances) {
    const auto found = detection_by_index.find(instance.detection_index);
    if (found == detection_by_index.end()) {
      throw std::runtime_error("instance pixel set references an unknown YOLO detection index");
    }
    pixel_lists.push_back(instance.pixels);
    result.raw_px += instance.pixels.size();
    records.push_back(instanceRecord(instance, *found->second, settings));
  }
}

/// Each instance's cloud, projected from its pixels.
std::vector<std::vector<Point3>> projectInstancePixels(
  const orvane_base_utils::ProjectionContext & context,
  const std::vector<std::vector<cv::Point>> & pixel_lists, std::size_t record_count,
  DirtYoloProjectionResultShared & result)
{
  const auto project_start = SteadyClock::now();
  for (const auto & list : pixel_lists) {
    result.project_px += list.size();
  }
  std::vector<std::vector<Point3>> projected =
    orvane_base_utils::projectImagePointSetsToMap(context, pixel_lists);
  for (const auto & cloud : projected) {
    result.projected_pts += cloud.size();
  }
  result.project_ms = elapsedMs(project_start);
  if (projected.size() != record_count) {
    throw std::runtime_error("projection returned " + std::to_string(projected.size()) +
      " clouds for " + std::to_string(record_count) + " dirt instances");
  }
  return projected;
}

/// Centre and 3-D box of a non-empty cloud.
void setCloudExtent(const std::vector<Point3> & cloud, DirtCloudMeta & meta)
{
  std::array<float, 3> sum{0.0F, 0.0F, 0.0F};
  std::array<float, 3> lo = cloud.front();
  std::array<float, 3> hi = cloud.front();
  for (const Point3 & p : cloud) {
    for (int a = 0; a < 3; ++a) {
      sum[a] += p[a];
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  }
  const float count = static_cast<float>(cloud.size());
  for (int a = 0; a < 3; ++a) {
    meta.center_3d[a] = sum[a] / count;
  }
  meta.bbox_3d_min = lo;
  meta.bbox_3d_max = hi;
  meta.has_center_3d = true;
  meta.has_bbox_3d = true;
}

/// The result's clouds and records: empty projections dropped, each cloud outlier-filtered
/// unless its pixels already were.
void assembleDirtClouds(std::vector<std::vector<Point3>> & projected,
  const std::vector<DirtCloudMeta> & records, bool pixel_mode,
  const DirtYoloOutlierFilterConfig & filter_config, const rclcpp::Logger & logger,
  DirtYoloProjectionResultShared & result)
{
  result.clouds.reserve(projected.size());
  result.metas.reserve(records.size());
  for (std::size_t i = 0; i < projected.size(); ++i) {
    std::vector<Point3> & cloud = projected[i];
    if (cloud.empty()) {
      ++result.dropped_empty_projection;
      if (pixel_mode && records[i].outlier_filter.applied) {
        RCLCPP_WARN(logger,
          "YOLO dirt dropped after depth_connected pixel filter: cls=%s raw_px=%d reason=%s",
          records[i].cls_str.c_str(), records[i].outlier_filter.input_count,
          records[i].outlier_filter.reason.c_str());
      }
      continue;
    }
    DirtCloudMeta meta = records[i];
    if (!pixel_mode) {
      const auto filter_start = SteadyClock::now();
      std::vector<Point3> kept = largestClusterFilter<VoxelKeyHash32>(filter_config, logger, cloud, meta);
      result.cloud_filter_ms += elapsedMs(filter_start);
      if (kept.empty()) {
        ++result.dropped_after_filter;
        RCLCPP_WARN(logger,
          "YOLO dirt cloud dropped after outlier filtering: cls=%s raw_points=%d reason=%s",
          meta.cls_str.c_str(), meta.outlier_filter.input_count,
          meta.outlier_filter.reason.c_str());
        continue;
      }
      cloud = std::move(kept);
    }
    setCloudExtent(cloud, meta);
    result.clouds.push_back(std::move(cloud));
    result.metas.push_back(std::move(meta));
  }
}

/// The result's totals over the kept clouds and their filter records.
void countResultTotals(DirtYoloProjectionResultShared & result)
{
  result.final_clouds = result.clouds.size();
  for (const auto & cloud : result.clouds) {
    result.final_pts += cloud.size();
  }
  int64_t raw_filter_points = 0;
  int64_t removed_filter_points = 0;
  for (const DirtCloudMeta & meta : result.metas) {
    if (meta.outlier_filter.applied) {
      ++result.applied_filters;
    }
    raw_filter_points += meta.outlier_filter.input_count;
    removed_filter_points += meta.outlier_filter.removed_count;
  }
  result.raw_filter_points = static_cast<int32_t>(raw_filter_points);
  result.removed_filter_points = static_cast<int32_t>(removed_filter_points);
}

}  // namespace

DirtYoloProjectionResultShared projectDirtsFromYoloShared(
  const DirtYoloProjectionRequestShared & request,
  const ProjectionSettings & settings,
  const rclcpp::Logger & logger)
{
  const auto start = SteadyClock::now();
  checkProjectionRequest(request);
  DirtYoloProjectionResultShared result;
  const yolo::ParsedYolo parsed = selectDetections(request, settings, logger, result);

  // The depth image comes first: instance pixels are clipped to it before any is counted.
  const auto context_start = SteadyClock::now();
  const orvane_base_utils::ProjectionContext context = makeProjectionContext(request, logger);
  result.ctx_ms = elapsedMs(context_start);

  checkCount("yolo_result (instance mask pixels)", yolo::countInstancePixels(parsed, context.depth.size()),
    "kMaxYoloDirtPixels", input_limits::kMaxYoloDirtPixels);
  const auto pixel_map_start = SteadyClock::now();
  const std::vector<yolo::InstancePixelSet> instances =
    yolo::buildInstancePixelSets(parsed, context.depth.size(), logger);
  result.pixel_map_ms = elapsedMs(pixel_map_start);
  result.instances = instances.size();

  const auto meta_start = SteadyClock::now();
  std::vector<std::vector<cv::Point>> pixel_lists;
  std::vector<DirtCloudMeta> records;
  makeInstanceRecords(parsed, instances, settings, pixel_lists, records, result);
  result.meta_ms = elapsedMs(meta_start);

  const bool pixel_mode = settings.enabled && settings.method == "depth_connected";
  if (pixel_mode) {
    const auto pixel_filter_start = SteadyClock::now();
    for (std::size_t i = 0; i < pixel_lists.size(); ++i) {
      pixel_lists[i] = depthConnectedFilter(context, settings, pixel_lists[i], records[i]);
      result.depth_collect_ms += records[i].outlier_filter.depth_collect_ms;
      result.bfs_ms += records[i].outlier_filter.bfs_ms;
    }
    result.pixel_filter_ms = elapsedMs(pixel_filter_start);
  }
  std::vector<std::vector<Point3>> projected =
    projectInstancePixels(context, pixel_lists, records.size(), result);

  const auto assemble_start = SteadyClock::now();
  assembleDirtClouds(projected, records, pixel_mode, settings, logger, result);
  result.assemble_ms = elapsedMs(assemble_start);

  countResultTotals(result);
  result.total_ms = elapsedMs(start);
  logTimingProfile(logger, "dirt_yolo_projection", result);

  result.mask_b64_by_class = parsed.mask_b64_by_class;
  return result;
}

}  // namespace tarvic_ns
