/*
 * Checks how detected dirt masks and a depth image become 3D point clouds, first piece by piece
 * and then through projectDirtsFromYoloShared. The pieces are the record defaults, the timing
 * text, the voxel keys and two outlier filters, which return what they keep and write their
 * figures into the DirtCloudMeta passed in. The "kdtree" filter is compared with a separate
 * literal search on difficult inputs. The pipeline tests build requests from filled boxes, mostly
 * on flat depth with identity transforms, so expected counts and coordinates follow from the box
 * sizes. They also pin which inputs are refused and with what message.
 */
#include "tarvic/projection/dirt_yolo_projector.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <rcutils/logging.h>

#include "input/input_files.hpp"
#include "input/input_limits.hpp"
#include "input/input_rejected.hpp"
#include "orvane_base_utils/base64.hpp"
#include "support/kdtree_cluster_oracle.hpp"
#include "support/log_capture.hpp"
#include "support/outline_masks.hpp"
#include "support/outlier_filter_cases.hpp"
#include "support/projection_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/history/stain_history_manager.hpp"
#include "tarvic_common.hpp"

namespace
{

using tarvic_ns::DirtCloudMeta;
using tarvic_ns::DirtYoloProjectionRequestShared;
using tarvic_ns::DirtYoloProjectionResultShared;
using tarvic_ns::DirtYoloProjectionSettingsShared;
using Pixel = std::array<int, 2>;
using Point = std::array<float, 3>;

// NaN is unequal even to itself, so tests on clouds that hold it need isnan or a comparison of
// bytes.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

using tarvic_test::CloudFilterCase;
using tarvic_test::PixelFilterCase;
using tarvic_test::cloudSettings;
using tarvic_test::concat;
using tarvic_test::concatPoints;
using tarvic_test::contextWithDepth;
using tarvic_test::enabledPixelSettings;
using tarvic_test::linePoints;
using tarvic_test::rectPixels;
using tarvic_test::stepDepth;

rclcpp::Logger testLogger()
{
  return rclcpp::get_logger("test_dirt_projection");
}

// ---------------------------------------------------------------------------------------------
// Records and shared helpers
// ---------------------------------------------------------------------------------------------

TEST(DirtRecords, DefaultsDescribeAnUntouchedInstanceAndADisabledFilter)
{
  const DirtCloudMeta meta;
  EXPECT_EQ(meta.class_id, -1);
  EXPECT_EQ(meta.stain_severity, 1);
  // Infinity and not 0, since a distance of zero would look like a perfect match.
  EXPECT_TRUE(std::isinf(meta.history_match_distance_m));
  EXPECT_GT(meta.history_match_distance_m, 0.0F);
  EXPECT_FALSE(meta.has_center_3d);
  EXPECT_FALSE(meta.has_bbox_3d);
  for (const std::string * s : {&meta.cls_str, &meta.roi_mask_base64, &meta.contour_b64,
      &meta.stain_id, &meta.history_status, &meta.no_match_reason, &meta.outlier_filter.method,
      &meta.outlier_filter.reason})
  {
    EXPECT_TRUE(s->empty());
  }
  EXPECT_FALSE(meta.outlier_filter.applied);
  EXPECT_EQ(meta.outlier_filter.input_count, 0);

  // Callers in this suite often set two or three fields and rely on the rest, so a changed default
  // would shift their results as well.
  const DirtYoloProjectionSettingsShared settings;
  EXPECT_FALSE(settings.enabled);
  EXPECT_EQ(settings.method, "depth_connected");
  EXPECT_DOUBLE_EQ(settings.cluster_tolerance_m, 0.015);
  EXPECT_DOUBLE_EQ(settings.depth_connected_min_jump_m, 0.015);
  EXPECT_DOUBLE_EQ(settings.depth_connected_depth_ratio, 0.03);
  EXPECT_EQ(settings.min_input_points, 5);
  EXPECT_EQ(settings.min_cluster_points, 5);
  EXPECT_DOUBLE_EQ(settings.min_keep_ratio, 0.2);
  EXPECT_TRUE(settings.fallback_to_original_on_invalid);
  EXPECT_TRUE(settings.default_cls_to_clean.empty());
  EXPECT_TRUE(settings.stain_severity_by_class.empty());
  EXPECT_FALSE(settings.extract_contours);
  EXPECT_FALSE(settings.nms_enabled);
  EXPECT_FLOAT_EQ(settings.nms_iou_threshold, 0.9F);

  const DirtYoloProjectionRequestShared request;
  EXPECT_EQ(request.depth_valid_range_mm.first, 30);
  EXPECT_EQ(request.depth_valid_range_mm.second, 3000);
  EXPECT_TRUE(request.cls_to_clean.empty());
  EXPECT_TRUE(request.depth_image.empty());
  EXPECT_TRUE(request.trans_camera_to_base.is_null());
  EXPECT_TRUE(request.yolo_result.empty());
}

TEST(DirtRecords, CopyKeepsEveryStringAndTheFilterStats)
{
  DirtCloudMeta meta;
  meta.cls_str = "3";
  meta.roi_mask_base64 = "AAAA";
  meta.contour_b64 = "BBBB";
  meta.stain_id = "0000abcd";
  meta.history_status = "confirmed";
  meta.no_match_reason = "far";
  meta.outlier_filter.method = "kdtree";
  meta.outlier_filter.reason = "largest_cluster";
  meta.outlier_filter.kept_count = 17;
  const DirtCloudMeta copy = meta;
  EXPECT_EQ(copy.cls_str, "3");
  EXPECT_EQ(copy.roi_mask_base64, "AAAA");
  EXPECT_EQ(copy.contour_b64, "BBBB");
  EXPECT_EQ(copy.stain_id, "0000abcd");
  EXPECT_EQ(copy.history_status, "confirmed");
  EXPECT_EQ(copy.no_match_reason, "far");
  EXPECT_EQ(copy.outlier_filter.method, "kdtree");
  EXPECT_EQ(copy.outlier_filter.reason, "largest_cluster");
  EXPECT_EQ(copy.outlier_filter.kept_count, 17);
}

TEST(TimingHelpers, WriteFixedMillisecondsAndCounts)
{
  std::ostringstream out;
  // The value is rounded to three decimals, 1.23456 to 1.235, and each helper starts with a blank
  // so that the entries can be chained. The count below is the largest 64-bit number, which would
  // show any narrowing.
  tarvic_ns::appendTimingMs(out, "total", 1.23456);
  tarvic_ns::appendTimingCount(out, "final_pts", 18446744073709551615ULL);
  tarvic_ns::appendTimingMs(out, "ctx", 0.0);
  EXPECT_EQ(out.str(), " total=1.235ms final_pts=18446744073709551615 ctx=0.000ms");
  // The notation stays on the stream for whatever the caller writes next.
  out << 2.5;
  // 2.5 comes out as "2.500" because fixed notation and three decimals are stream state that the
  // helpers do not restore.
  EXPECT_EQ(out.str().substr(out.str().size() - 5), "2.500");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_GE(tarvic_ns::elapsedMs(start), 0.0);
}

TEST(VoxelKeyHash, MatchesTheDocumentedValues)
{
  // The exact values matter, not just that they differ: the iteration order of an unordered map
  // follows from its hash, and with it any result that depends on that order.
  const tarvic_ns::VoxelKeyHash32 hash32;
  EXPECT_EQ(static_cast<uint64_t>(hash32({0, 0, 0})), 11093822414574ULL);
  EXPECT_EQ(static_cast<uint64_t>(hash32({-1, 0, 0})), 11093822418687ULL);
  // Moving the same number from y to z must change the hash, so the axes cannot be mixed
  // symmetrically.
  EXPECT_NE(hash32({0, 1, 0}), hash32({0, 0, 1}));

  struct HashRow
  {
    tarvic_ns::VoxelKey key;
    uint64_t hash;
  };
  const HashRow rows[] = {
    {{0, 0, 0}, 0xfb58c6023e697aa7ULL},
    {{1, 2, 3}, 0xfb58c6023e696930ULL},
    {{3, 2, 1}, 0xfb58c6023e690992ULL},
    {{-1, 0, 0}, 0xfb58c6023e694a96ULL},
    {{0, 0, -1}, 0xfb58c6023e697aa8ULL},
    {{-1, -1, -1}, 0xfb58c6023e694a5aULL},
  };
  const tarvic_ns::VoxelKeyHash hash;
  for (const HashRow & row : rows) {
    EXPECT_EQ(static_cast<uint64_t>(hash(row.key)), row.hash) << row.key.x << "," << row.key.y << "," << row.key.z;
  }
}

TEST(VoxelKey, IsTheFloorOfTheSinglePrecisionCoordinate)
{
  struct KeyRow
  {
    Point point;
    tarvic_ns::VoxelKey key;
  };
  // With an edge of 0.015, 0.014 lies in cell 0 and 0.016 in cell 1. -0.001 must give -1:
  // truncating toward zero would fold the cells on both sides of the origin into one.
  const KeyRow rows[] = {
    {{0.001F, 0.001F, 0.001F}, {0, 0, 0}},
    {{0.014F, 0.0F, 0.0F}, {0, 0, 0}},
    {{-0.001F, 0.0F, 0.0F}, {-1, 0, 0}},
    {{0.016F, 0.0F, 0.0F}, {1, 0, 0}},
    // The float nearest 0.03 lies just below it: cell 1, not 2.
    {{0.03F, 0.0F, 0.0F}, {1, 0, 0}},
    // Beyond 32 bits the 64-bit key still holds the cell.
    {{1.0e9F, -1.0e9F, 0.0F}, {66666666666, -66666666667, 0}},
  };
  const double inverse_edge = 1.0 / 0.015;
  for (const KeyRow & row : rows) {
    // Starts at 7, 7, 7, which is no row's answer, so a component that was not written shows up.
    tarvic_ns::VoxelKey key{7, 7, 7};
    ASSERT_TRUE(tarvic_ns::voxelKeyOf(row.point[0], row.point[1], row.point[2], inverse_edge, key));
    EXPECT_EQ(key, row.key) << row.point[0] << " -> " << key.x << "," << key.y << "," << key.z;
  }
  // No integer holds the cell of an absurd coordinate: no key.
  tarvic_ns::VoxelKey untouched{7, 7, 7};
  // 3.0e38 divided by 0.015 is about 2e40, far beyond the 64-bit range of about 9.2e18. The call
  // has to return false and leave the key alone.
  EXPECT_FALSE(tarvic_ns::voxelKeyOf(3.0e38F, 0.0F, 0.0F, inverse_edge, untouched));
  EXPECT_EQ(untouched, (tarvic_ns::VoxelKey{7, 7, 7}));
}

// ---------------------------------------------------------------------------------------------
// Depth-connected pixel filter
// ---------------------------------------------------------------------------------------------

TEST(DepthConnectedPixelFilter, OutcomeTable)
{
  // Each row gets its own record and context. The checks tie the figures to the data: input_count
  // to the pixels passed in, kept_count to the pixels returned.
  for (const PixelFilterCase & c : tarvic_test::pixelFilterCases()) {
    SCOPED_TRACE(c.name);
    DirtCloudMeta meta;
    meta.cls_str = "7";
    meta.outlier_filter.cluster_count = 99;  // stale values must not survive
    const auto context = contextWithDepth(c.depth);
    const auto kept = tarvic_ns::filterDirtPixelsByDepthConnected(context, c.settings, c.pixels, meta);
    const auto & st = meta.outlier_filter;
    EXPECT_EQ(st.reason, c.reason);
    EXPECT_EQ(st.method, "depth_connected");
    EXPECT_EQ(st.enabled, c.settings.enabled);
    EXPECT_EQ(st.applied, c.applied);
    EXPECT_EQ(st.input_count, static_cast<int>(c.pixels.size()));
    EXPECT_EQ(st.kept_count, c.kept);
    EXPECT_EQ(st.removed_count, c.removed);
    EXPECT_EQ(static_cast<int>(kept.size()), c.kept);
    // A negative number in the table means that the row makes no statement about the cluster
    // count.
    if (c.clusters >= 0) {
      EXPECT_EQ(st.cluster_count, c.clusters);
    }
    EXPECT_GE(st.elapsed_ms, 0.0);
    EXPECT_EQ(meta.cls_str, "7");  // only the stats are written
    if (!c.applied) {
      EXPECT_EQ(kept, c.pixels);  // a pass-through returns the input unchanged
    }
  }
}

TEST(DepthConnectedPixelFilter, ReturnsThePixelsInSearchOrder)
{
  auto s = enabledPixelSettings();
  // With both minimums at 1 the four pixels cannot count as too few, so what comes back is the
  // result of the search.
  s.min_input_points = 1;
  s.min_cluster_points = 1;
  const auto context = contextWithDepth(tarvic_test::makeFlatDepthImage(20, 10, 1000));
  DirtCloudMeta meta;
  // The input order differs from the expected search order, so a filter that merely passed the
  // pixels through would fail.
  const std::vector<Pixel> pixels{{1, 0}, {2, 0}, {0, 0}, {1, 1}};
  const auto kept = tarvic_ns::filterDirtPixelsByDepthConnected(context, s, pixels, meta);
  // Seed (1,0), then its neighbours in the order (-1,0) (0,1) (1,0) of the offset table.
  const std::vector<Pixel> expected{{1, 0}, {0, 0}, {1, 1}, {2, 0}};
  EXPECT_EQ(kept, expected);
}

TEST(DepthConnectedPixelFilter, EqualComponentsKeepTheOneSeenFirst)
{
  auto s = enabledPixelSettings();
  // Zero takes the keep ratio out of play; each component holds just 6 of the 12 pixels.
  s.min_keep_ratio = 0.0;
  const auto context = contextWithDepth(tarvic_test::makeFlatDepthImage(20, 10, 1000));
  const auto left = rectPixels(0, 0, 3, 2);
  const auto right = rectPixels(10, 0, 3, 2);
  DirtCloudMeta meta;
  // The right-hand rectangle is passed first and has to win the tie, which the loop below
  // recognizes by x being 10 or more.
  const auto kept = tarvic_ns::filterDirtPixelsByDepthConnected(context, s, concat(right, left), meta);
  EXPECT_EQ(meta.outlier_filter.cluster_count, 2);
  EXPECT_EQ(meta.outlier_filter.largest_cluster_size, 6);
  ASSERT_EQ(kept.size(), 6U);
  for (const Pixel & p : kept) {
    EXPECT_GE(p[0], 10);
  }
}

TEST(DepthConnectedPixelFilter, FallbackAfterTheSearchStillReportsItsFigures)
{
  auto s = enabledPixelSettings();
  // The two parts hold 9 and 6 pixels, so the larger keeps 9 of 15, or 0.6. That is below 0.9, and
  // all 15 pixels come back although two clusters were found.
  s.min_keep_ratio = 0.9;
  const auto context = contextWithDepth(stepDepth(2000));
  DirtCloudMeta meta;
  const auto pixels = concat(rectPixels(0, 0, 3, 3), rectPixels(3, 0, 2, 3));
  const auto kept = tarvic_ns::filterDirtPixelsByDepthConnected(context, s, pixels, meta);
  EXPECT_EQ(kept, pixels);
  EXPECT_EQ(meta.outlier_filter.reason, "largest_cluster_below_min_keep_ratio");
  EXPECT_EQ(meta.outlier_filter.cluster_count, 2);
  EXPECT_EQ(meta.outlier_filter.largest_cluster_size, 9);
}

// ---------------------------------------------------------------------------------------------
// Largest-cluster cloud filter
// ---------------------------------------------------------------------------------------------

TEST(LargestClusterCloudFilter, OutcomeTable)
{
  // The same pattern as the table of the pixel filter, for 3D points. Here the method in the
  // record comes from the row, because it can differ from the one asked for.
  for (const CloudFilterCase & c : tarvic_test::cloudFilterCases()) {
    SCOPED_TRACE(c.name);
    DirtCloudMeta meta;
    const auto kept = tarvic_ns::filterDirtCloudLargestCluster(c.settings, testLogger(), c.points, meta);
    const auto & st = meta.outlier_filter;
    EXPECT_EQ(st.reason, c.reason);
    EXPECT_EQ(st.method, c.method);
    EXPECT_EQ(st.applied, c.applied);
    EXPECT_EQ(st.input_count, static_cast<int>(c.points.size()));
    EXPECT_EQ(st.kept_count, c.kept);
    EXPECT_EQ(st.removed_count, c.removed);
    EXPECT_EQ(static_cast<int>(kept.size()), c.kept);
    if (c.clusters >= 0) {
      EXPECT_EQ(st.cluster_count, c.clusters);
    }
    // These two times belong to the pixel filter; the cloud filter leaves them at exactly zero.
    EXPECT_EQ(st.depth_collect_ms, 0.0);
    EXPECT_EQ(st.bfs_ms, 0.0);
    if (!c.applied) {
      // The sizes must agree before the loop indexes both clouds in step.
      ASSERT_EQ(kept.size(), c.points.size());
      for (std::size_t i = 0; i < kept.size(); ++i) {
        for (int a = 0; a < 3; ++a) {
          // NaN included: compare bit for bit through the representation.
          EXPECT_TRUE(kept[i][a] == c.points[i][a] ||
            (std::isnan(kept[i][a]) && std::isnan(c.points[i][a])));
        }
      }
    }
  }
}

TEST(LargestClusterCloudFilter, KdtreeKeepsTheSearchOrderAndTheFirstOfEqualClusters)
{
  auto s = cloudSettings("kdtree");
  s.min_keep_ratio = 0.0;
  // Both lines have five points. The distant one is passed first and must win, so neither position
  // nor distance decides the tie.
  const auto far = linePoints(5.0F, 5, 0.005F);
  const auto near = linePoints(0.0F, 5, 0.005F);
  DirtCloudMeta meta;
  const auto kept = tarvic_ns::filterDirtCloudLargestCluster(s, testLogger(), concatPoints(far, near), meta);
  EXPECT_EQ(meta.outlier_filter.cluster_count, 2);
  EXPECT_EQ(meta.outlier_filter.largest_cluster_size, 5);
  ASSERT_EQ(kept.size(), 5U);
  // The first cluster met wins the tie; a chain seeded at its first point comes out in order.
  EXPECT_EQ(kept, far);
}

TEST(LargestClusterCloudFilter, UnknownMethodWarnsOnceAndUsesTheVoxelGrid)
{
  tarvic_test::LogCapture capture;
  // Two lines a metre apart, of 8 and 3 points: whatever the method is called, the 8 must survive.
  const auto points = concatPoints(linePoints(0.0F, 8, 0.005F), linePoints(1.0F, 3, 0.005F));
  DirtCloudMeta meta;
  const auto kept = tarvic_ns::filterDirtCloudLargestCluster(cloudSettings("octree"), testLogger(), points, meta);
  EXPECT_EQ(capture.count("Unknown dirt_yolo_outlier_filter.method='octree'; using voxel",
    RCUTILS_LOG_SEVERITY_WARN), 1);
  EXPECT_EQ(meta.outlier_filter.method, "voxel");
  EXPECT_EQ(kept.size(), 8U);

  // The pixel filter's word reaches the cloud filter silently.
  capture.clear();
  // "depth_connected" is a valid setting that names the other filter, so falling back to the voxel
  // grid is no surprise here and must not be logged.
  tarvic_ns::filterDirtCloudLargestCluster(cloudSettings("depth_connected"), testLogger(), points, meta);
  EXPECT_EQ(meta.outlier_filter.method, "voxel");
  EXPECT_EQ(capture.count("Unknown dirt_yolo_outlier_filter.method"), 0);
}

TEST(LargestClusterCloudFilter, VoxelResultIsStableAndKeepsInputOrderWithinACell)
{
  // With cells of edge 1.0 the first three points share cell 0, 0, 0 and the last three share cell
  // 10, 0, 0. Nine empty cells between them keep the clusters apart.
  auto s = cloudSettings("voxel", 1.0);
  s.min_keep_ratio = 0.0;
  s.min_cluster_points = 1;
  // Two equal clusters: the winner depends only on the cell map's order, so repeated calls agree.
  const std::vector<Point> points{{0.5F, 0.5F, 0.5F}, {0.1F, 0.1F, 0.1F}, {0.9F, 0.2F, 0.3F},
    {10.5F, 0.5F, 0.5F}, {10.1F, 0.1F, 0.1F}, {10.9F, 0.2F, 0.3F}};
  DirtCloudMeta first_meta;
  const auto first = tarvic_ns::filterDirtCloudLargestCluster(s, testLogger(), points, first_meta);
  ASSERT_EQ(first.size(), 3U);
  for (int run = 0; run < 3; ++run) {
    DirtCloudMeta meta;
    EXPECT_EQ(tarvic_ns::filterDirtCloudLargestCluster(s, testLogger(), points, meta), first);
  }
  // All three points of the winner share one cell: they come out in input order.
  const std::size_t offset = first[0][0] < 5.0F ? 0 : 3;
  // The offset is 0 or 3, depending on which cluster won, so the check holds for either winner and
  // looks only at the order within it.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(first[i], points[offset + i]);
  }
}

// ---------------------------------------------------------------------------------------------
// The "kdtree" cloud filter against the literal k-d tree search
// ---------------------------------------------------------------------------------------------

std::vector<Point> randomBlobs(unsigned seed, int blobs, int per_blob, int singletons, int nans)
{
  // A fixed seed repeats the same cloud in every run. Standard libraries may turn the same seed
  // into different values, which does no harm because the expected result is computed from the
  // same points.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> centre(-0.3F, 0.3F);
  std::normal_distribution<float> spread(0.0F, 0.006F);
  std::vector<Point> points;
  for (int b = 0; b < blobs; ++b) {
    const Point c{centre(rng), centre(rng), 1.0F + centre(rng)};
    for (int i = 0; i < per_blob; ++i) {
      points.push_back({c[0] + spread(rng), c[1] + spread(rng), c[2] + spread(rng)});
    }
  }
  for (int i = 0; i < singletons; ++i) {
    // Ten times the range of the blob centres, up to 3 m from the origin, so most of these points
    // stand alone.
    points.push_back({centre(rng) * 10.0F, centre(rng) * 10.0F, centre(rng) * 10.0F});
  }
  for (int i = 0; i < nans; ++i) {
    // The modulus is size + 1 so that a position at the very end is possible too. Only x is NaN:
    // one bad coordinate is enough to exclude a point.
    points.insert(points.begin() + static_cast<long>(rng() % (points.size() + 1)), Point{kNaN, 0.0F, 1.0F});
  }
  // Mixes the blobs, the single points and the NaN points, so that no cluster lies in one stretch
  // of the input and the seeds come in arbitrary order.
  std::shuffle(points.begin(), points.end(), rng);
  return points;
}

// A cubic lattice of edge `step`: every point has up to 26 neighbours at three distinct distances.
std::vector<Point> lattice(int n, float step, const Point & origin)
{
  std::vector<Point> points;
  for (int x = 0; x < n; ++x) {
    for (int y = 0; y < n; ++y) {
      // z runs fastest, so the point of cell x, y, z has index (x * n + y) * n + z. The order
      // matters because the comparison is made position by position.
      for (int z = 0; z < n; ++z) {
        points.push_back({origin[0] + step * static_cast<float>(x), origin[1] + step * static_cast<float>(y),
          origin[2] + step * static_cast<float>(z)});
      }
    }
  }
  return points;
}

// One input cloud with the search radius in metres; the expected result is not stored but computed
// by the literal search.
struct KdtreeCase
{
  std::string name;
  std::vector<Point> points;
  double tolerance;
};

// Collects the clouds on which a grid-based search could differ from a true radius search:
// distances near the tolerance, ties, duplicates, NaN, and coordinates too large for a cell index.
std::vector<KdtreeCase> kdtreeEquivalenceCases()
{
  std::vector<KdtreeCase> cases;
  cases.push_back({"surface_with_background_strip", tarvic_test::surfaceInstanceWithBackgroundStrip(90, 72).points, 0.015});
  cases.push_back({"surface_small_tolerance", tarvic_test::surfaceInstanceWithBackgroundStrip(60, 40).points, 0.0012});
  for (unsigned seed = 1; seed <= 6; ++seed) {
    // The tolerance grows with the seed, from 0.006 for seed 1 to 0.016 for seed 6. Against a
    // spread of 0.006 per axis this goes from ragged blobs to well connected ones.
    cases.push_back({"blobs_singletons_nan_" + std::to_string(seed), randomBlobs(seed, 4, 150, 30, 12),
      0.004 + 0.002 * seed});
  }
  // The radius just above the edge, the face diagonal and the space diagonal.
  for (const double tolerance : {0.0100001, 0.0141422, 0.0173206, 0.01}) {
    // 729 points each. Nominally the first three radii link an inner point with 6, 18 and 26
    // neighbours, while the last equals the edge, where float rounding decides each link.
    cases.push_back({"lattice_" + std::to_string(tolerance), lattice(9, 0.01F, {0.1F, -0.2F, 0.9F}), tolerance});
  }
  // Dyadic coordinates: distances of exactly the tolerance, which lie outside the radius.
  cases.push_back({"lattice_exactly_on_the_radius", lattice(6, 0.25F, {-1.0F, 0.5F, 2.0F}), 0.5});
  {
    // Long chains whose steps lie just inside the tolerance: a grid cell narrower than the
    // tolerance would part some step across two cells and split the chain.
    std::vector<Point> points;
    for (int i = 0; i < 2500; ++i) {
      // The chain reaches about 25 m, where neighbouring floats are about 2 micrometres apart. The
      // slack of 5 micrometres below the tolerance is larger than that, so rounding cannot break a
      // link.
      points.push_back({0.009995F * static_cast<float>(i), 0.0F, 0.0F});
      points.push_back({0.0F, 1.0F, -0.009995F * static_cast<float>(i)});
    }
    cases.push_back({"chains_just_inside_the_tolerance", points, 0.01});
  }
  {
    // Repeated points, and two equal clusters: the first met wins, duplicates come out by index.
    std::vector<Point> points;
    // Each round adds both lines, so the copies of a point are ten places apart and the two
    // clusters alternate. Both end up with 20 points.
    for (int copy = 0; copy < 4; ++copy) {
      for (const Point & p : linePoints(0.0F, 5, 0.004F)) {
        points.push_back(p);
      }
      for (const Point & p : linePoints(2.0F, 5, 0.004F)) {
        points.push_back(p);
      }
    }
    cases.push_back({"repeated_points_equal_clusters", points, 0.005});
  }
  {
    // Far coordinates (cells beyond 32 bits), absurd ones (beyond any integer index) with close
    // partners on the other axes, and huge values whose differences overflow.
    std::vector<Point> points = concatPoints(lattice(3, 0.004F, {1.0e9F, -1.0e9F, 5.0e8F}),
      linePoints(0.0F, 6, 0.004F));
    for (int i = 0; i < 4; ++i) {
      // These four differ by 1 mm in y and so belong together within 0.005, although no integer
      // can hold their x cell.
      points.push_back({1.0e30F, 0.001F * static_cast<float>(i), 0.0F});
      points.push_back({-3.0e38F, 3.0e38F, 0.002F * static_cast<float>(i)});
      // Just below the largest float, so the point still counts as finite and reaches the search;
      // differences to the negative values overflow to infinity.
      points.push_back({3.4e38F, -3.4e38F, 3.4e38F});
      points.push_back({1.0e20F, 0.0F, 0.0F});
    }
    cases.push_back({"far_and_absurd_coordinates", points, 0.005});
  }
  {
    // The smallest tolerance: points about one tolerance apart around it.
    std::vector<Point> points;
    for (int i = 0; i < 40; ++i) {
      // Steps of 0.9e-6 in x lie just inside the tolerance and steps of 1.1e-6 in z just outside.
      // The 40 points form rows of seven, the last with five, which link along x but not across.
      points.push_back({0.5F + 9.0e-7F * static_cast<float>(i % 7), 0.25F, 1.0F + 1.1e-6F * static_cast<float>(i / 7)});
    }
    cases.push_back({"tolerance_1e-6", points, 1e-6});
  }
  return cases;
}

// Stricter than ==, which takes 0.0 and -0.0 for equal: the filter has to return the input points
// themselves, not recomputed ones.
bool sameBits(const Point & a, const Point & b)
{
  return std::memcmp(a.data(), b.data(), sizeof(Point)) == 0;
}

TEST(KdtreeCloudFilter, MatchesTheLiteralKdtreeSearchPointForPoint)
{
  for (const KdtreeCase & c : kdtreeEquivalenceCases()) {
    SCOPED_TRACE(c.name);
    // The literal search gets finite points only, so its indices refer to this shorter list;
    // input_index leads them back to the place in the full cloud.
    std::vector<Point> finite;
    std::vector<std::size_t> input_index;
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      const Point & p = c.points[i];
      if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) {
        finite.push_back(p);
        input_index.push_back(i);
      }
    }
    int32_t expected_clusters = 0;
    const std::vector<int> expected = tarvic_test::literalKdtreeLargestCluster(finite, c.tolerance, expected_clusters);

    auto settings = cloudSettings("kdtree", c.tolerance);
    // The lowest limits make even a single point a valid largest cluster, so the filter never
    // falls back and its answer can always be compared.
    settings.min_input_points = 1;
    settings.min_cluster_points = 1;
    settings.min_keep_ratio = 0.0;
    DirtCloudMeta meta;
    const auto kept = tarvic_ns::filterDirtCloudLargestCluster(settings, testLogger(), c.points, meta);
    const auto & st = meta.outlier_filter;
    EXPECT_EQ(st.reason, "largest_cluster");
    EXPECT_EQ(st.cluster_count, expected_clusters);
    EXPECT_EQ(st.largest_cluster_size, static_cast<int32_t>(expected.size()));
    EXPECT_EQ(st.kept_count, static_cast<int32_t>(expected.size()));
    // Counted against the full cloud, so points with NaN are among the removed ones.
    EXPECT_EQ(st.removed_count, static_cast<int32_t>(c.points.size() - expected.size()));
    ASSERT_EQ(kept.size(), expected.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
      // Goes from the position in the result to the index in the finite list and on to the input.
      // Order is compared as well as membership.
      ASSERT_TRUE(sameBits(kept[k], c.points[input_index[static_cast<std::size_t>(expected[k])]])) << "position " << k;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// YOLO projection pipeline
// ---------------------------------------------------------------------------------------------

constexpr int kWidth = 200;
constexpr int kHeight = 150;
// At a depth of 1 m and a focal length of 500, neighbouring pixels lie 1 / 500 m = 2 mm apart,
// well within the default cluster tolerance of 15 mm.
constexpr double kFocal = 500.0;

// Supplies a flat wall 1000 mm away and the means to build a request on it. googletest makes a new
// fixture for each test, so a test may change depth_ freely.
class ProjectionPipeline : public ::testing::Test
{
protected:
  // Leaves cls_to_clean empty, so a test has to name classes in the request or in the settings to
  // get any instance.
  DirtYoloProjectionRequestShared makeRequest(const std::vector<tarvic_test::TestDetection> & detections)
  {
    DirtYoloProjectionRequestShared request;
    request.camera = tarvic_test::makeTestCamera(kFocal, kFocal, kWidth / 2.0, kHeight / 2.0, kWidth, kHeight);
    request.yolo_result = tarvic_test::makeYoloResultText(detections);
    // A deep copy: changes to depth_ must come before this call, since later ones do not reach the
    // request.
    request.depth_image = depth_.clone();
    request.trans_camera_to_base = tarvic_test::identityTransformJson();
    request.trans_base_to_map = tarvic_test::identityTransformJson();
    return request;
  }

  // The far corner is exclusive and the mask fills the box, so box(10, 10, 20, 20, ...) stands for
  // exactly 100 pixels, in columns and rows 10 to 19.
  static tarvic_test::TestDetection box(float x1, float y1, float x2, float y2, int cls, float score = 0.9F)
  {
    tarvic_test::TestDetection det;
    det.bbox = {x1, y1, x2, y2};
    det.class_id = cls;
    det.score = score;
    det.mask = tarvic_test::fullBoxMask(det.bbox);
    return det;
  }

  cv::Mat depth_ = tarvic_test::makeFlatDepthImage(kWidth, kHeight, 1000);
  rclcpp::Logger logger_ = testLogger();
};

// Checks that clouds and records pair up by index and that the reported totals equal the sums over
// the clouds. A failed ASSERT leaves only this helper; the calling test goes on.
void expectConsistent(const DirtYoloProjectionResultShared & r)
{
  ASSERT_EQ(r.clouds.size(), r.metas.size());
  EXPECT_EQ(r.final_clouds, r.clouds.size());
  std::size_t pts = 0;
  for (const auto & c : r.clouds) {
    pts += c.size();
  }
  EXPECT_EQ(r.final_pts, pts);
}

TEST_F(ProjectionPipeline, ProjectsTheRequestedClassesWithTheirRecords)
{
  tarvic_test::LogCapture capture;
  // Boxes of 100, 50 and 100 pixels. The third has class 3, which only the settings name, so it
  // must not show up in any count.
  auto request = makeRequest({box(10, 10, 20, 20, 1), box(50, 40, 60, 45, 2), box(100, 100, 110, 110, 3)});
  request.cls_to_clean = {1, 2};
  DirtYoloProjectionSettingsShared settings;
  settings.default_cls_to_clean = {3};  // the request's classes take precedence
  settings.stain_severity_by_class = {{1, 4}, {2, 0}};
  const auto r = tarvic_ns::projectDirtsFromYoloShared(request, settings, logger_);

  expectConsistent(r);
  ASSERT_EQ(r.metas.size(), 2U);
  EXPECT_EQ(r.instances, 2U);
  EXPECT_EQ(r.raw_px, 100U + 50U);
  EXPECT_EQ(r.project_px, 150U);
  EXPECT_EQ(r.projected_pts, 150U);
  EXPECT_EQ(r.final_pts, 150U);

  const DirtCloudMeta & first = r.metas[0];
  EXPECT_EQ(first.class_id, 1);
  EXPECT_EQ(first.cls_str, "1");
  EXPECT_EQ(first.stain_severity, 4);
  EXPECT_EQ(r.metas[1].stain_severity, 1);  // 0 in the map is raised to 1
  EXPECT_FLOAT_EQ(first.bbox_2d[0], 10.0F);
  EXPECT_FLOAT_EQ(first.bbox_2d[3], 20.0F);
  EXPECT_EQ(first.roi_width, 10);
  EXPECT_EQ(first.roi_height, 10);
  EXPECT_FALSE(first.roi_mask_base64.empty());
  EXPECT_TRUE(first.contour_b64.empty());
  EXPECT_TRUE(first.has_center_3d);
  EXPECT_TRUE(first.has_bbox_3d);
  // A flat wall 1 m in front of the camera, identity transforms: z = 1 and x from the columns.
  EXPECT_NEAR(first.center_3d[2], 1.0F, 1e-5);
  // Columns 10 to 19 average 14.5, so x is (14.5 - 100) / 500 = -0.171 m. The largest x below uses
  // column 19, the last pixel, and not the box edge at 20.
  EXPECT_NEAR(first.center_3d[0], (14.5 - kWidth / 2.0) / kFocal, 1e-4);
  EXPECT_NEAR(first.bbox_3d_min[0], (10 - kWidth / 2.0) / kFocal, 1e-4);
  EXPECT_NEAR(first.bbox_3d_max[0], (19 - kWidth / 2.0) / kFocal, 1e-4);
  EXPECT_FALSE(first.history_matched);
  EXPECT_TRUE(std::isinf(first.history_match_distance_m));

  // Filter disabled: the cloud filter still ran and passed everything through.
  EXPECT_EQ(first.outlier_filter.reason, "disabled");
  EXPECT_FALSE(first.outlier_filter.applied);
  EXPECT_EQ(r.applied_filters, 0);
  // Points count as filter input even with the filter disabled; it just removes none of them.
  EXPECT_EQ(r.raw_filter_points, 150);
  EXPECT_EQ(r.removed_filter_points, 0);
  EXPECT_EQ(r.pixel_filter_ms, 0.0);
  EXPECT_TRUE(r.detections_before_nms.empty());
  EXPECT_TRUE(r.detections_after_nms.empty());
  EXPECT_EQ(r.nms_suppressed, 0U);

  const auto lines = capture.lines();
  int timing_lines = 0;
  for (const auto & line : lines) {
    if (line.message.rfind("[timing][dirt_yolo_projection] total=", 0) == 0) {
      ++timing_lines;
      EXPECT_EQ(line.severity, RCUTILS_LOG_SEVERITY_INFO);
      // Every key once, in the documented order.
      std::size_t at = 0;
      for (const char * key : {" total=", " yolo_parse=", " yolo_filter=", " nms=", " nms_suppressed=",
          " pixel_map=", " meta=", " ctx=", " pixel_filter=", " depth_collect=", " bfs=", " project=",
          " cloud_filter=", " assemble=", " instances=", " raw_px=", " project_px=", " projected_pts=",
          " final_clouds=", " final_pts=", " applied_filters=", " dropped_empty_projection=",
          " dropped_after_filter=", " raw_filter_points=", " removed_filter_points="})
      {
        // Each search starts behind the previous hit, so a key that is missing or out of order is
        // not found. The leading blank and the equals sign keep " nms=" from matching inside
        // another key.
        const std::size_t found = line.message.find(key, at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found + 1;
      }
      EXPECT_NE(line.message.find(" nms=0.000ms nms_suppressed=0 pixel_map="), std::string::npos);
      EXPECT_NE(line.message.find(" pixel_filter=0.000ms depth_collect=0.000ms bfs=0.000ms project="),
        std::string::npos);
      EXPECT_NE(line.message.find(" instances=2 raw_px=150 project_px=150 projected_pts=150 "
        "final_clouds=2 final_pts=150 applied_filters=0 dropped_empty_projection=0 "
        "dropped_after_filter=0 raw_filter_points=150 removed_filter_points=0"), std::string::npos)
        << line.message;
    }
  }
  // One call writes one summary line, whatever the number of instances.
  EXPECT_EQ(timing_lines, 1);
}

TEST_F(ProjectionPipeline, SettingsClassesApplyWhenTheRequestNamesNone)
{
  auto request = makeRequest({box(10, 10, 20, 20, 1), box(50, 40, 60, 45, -1)});
  DirtYoloProjectionSettingsShared settings;
  // -1 is also the default class_id of a record, yet it can be asked for like any other class, and
  // the box of class 1 is left out.
  settings.default_cls_to_clean = {-1};
  const auto r = tarvic_ns::projectDirtsFromYoloShared(request, settings, logger_);
  ASSERT_EQ(r.metas.size(), 1U);
  EXPECT_EQ(r.metas[0].cls_str, "-1");
  EXPECT_EQ(r.metas[0].stain_severity, 1);

  // Neither names a class: nothing survives the class filter, but the call still succeeds.
  settings.default_cls_to_clean.clear();
  // Created only now, so that it holds the output of the second call alone.
  tarvic_test::LogCapture capture;
  const auto none = tarvic_ns::projectDirtsFromYoloShared(request, settings, logger_);
  EXPECT_TRUE(none.clouds.empty());
  EXPECT_TRUE(none.metas.empty());
  EXPECT_TRUE(capture.contains("instances=0 raw_px=0"));
}

/// A request on a frame of `frame` pixels at `depth_mm` (0: no valid depth) with the detections of
/// class 1 `boxes`, each with a mask filling its box.
DirtYoloProjectionRequestShared filledBoxesRequest(cv::Size frame, uint16_t depth_mm,
  const std::vector<std::pair<cv::Rect, int>> & boxes)
{
  std::vector<tarvic_test::TestDetection> detections;
  // The second member of each pair is the class, which lets a caller add boxes that the request
  // does not ask for.
  for (const auto & [rect, cls] : boxes) {
    tarvic_test::TestDetection det;
    det.bbox = {static_cast<float>(rect.x), static_cast<float>(rect.y), static_cast<float>(rect.x + rect.width),
      static_cast<float>(rect.y + rect.height)};
    det.class_id = cls;
    det.score = 0.9F;
    det.mask = cv::Mat(rect.height, rect.width, CV_8UC1, cv::Scalar(255));
    detections.push_back(det);
  }
  DirtYoloProjectionRequestShared request;
  request.camera = tarvic_test::makeTestCamera(kFocal, kFocal, frame.width / 2.0, frame.height / 2.0, frame.width,
    frame.height);
  request.yolo_result = tarvic_test::makeYoloResultText(detections);
  request.depth_image = tarvic_test::makeFlatDepthImage(frame.width, frame.height, depth_mm);
  request.trans_camera_to_base = tarvic_test::identityTransformJson();
  request.trans_base_to_map = tarvic_test::identityTransformJson();
  // Boxes of any other class are dropped by the class filter and do not count toward the pixel
  // limit.
  request.cls_to_clean = {1};
  return request;
}

// The bound counts the pixels that would be projected before any is listed: four whole frames of
// 2048 x 1536 are admitted, one pixel more is refused. The frames have no valid depth, so that the
// admitted rows list their pixels without projecting them.
TEST(ProjectionPixelBound, MaskPixelsBeyondTheLimitAreRefusedBeforeProjectingAndAtTheLimitListed)
{
  constexpr std::size_t kLimit = tarvic_ns::input_limits::kMaxYoloDirtPixels;
  const cv::Size frame(2048, 1536);
  const std::size_t frame_pixels = static_cast<std::size_t>(frame.area());
  // The test fills the limit with whole frames, so the limit has to be a multiple of 2048 * 1536 =
  // 3,145,728 pixels.
  ASSERT_EQ(kLimit % frame_pixels, 0U);
  // The copies cover the same area, and each counts in full: the limit applies to the sum over the
  // instances, not to the area they cover together.
  std::vector<std::pair<cv::Rect, int>> at_limit(kLimit / frame_pixels, {cv::Rect({0, 0}, frame), 1});
  struct Row
  {
    const char * name;
    std::pair<cv::Rect, int> extra;  // beside the kLimit pixels
    bool refused;
  };
  // One extra pixel of a wanted class tips the balance. A box that starts at x = 2048 has no pixel
  // inside the frame, and one of class 2 is not wanted, so neither adds to the sum.
  const std::vector<Row> rows = {
    {"one_pixel_more", {cv::Rect(5, 5, 1, 1), 1}, true},
    {"more_outside_the_image", {cv::Rect(frame.width, 10, 20, 20), 1}, false},
    {"more_of_a_class_not_cleaned", {cv::Rect({0, 0}, frame), 2}, false},
  };
  for (const Row & row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::pair<cv::Rect, int>> boxes = at_limit;
    boxes.push_back(row.extra);
    const auto request = filledBoxesRequest(frame, 0, boxes);
    tarvic_test::LogCapture capture;
    if (!row.refused) {
      const auto r = tarvic_ns::projectDirtsFromYoloShared(request, DirtYoloProjectionSettingsShared{}, testLogger());
      // The sum is exactly the limit, which shows both that the limit itself is allowed and that
      // the extra box added nothing.
      EXPECT_EQ(r.raw_px, kLimit);
      continue;
    }
    try {
      tarvic_ns::projectDirtsFromYoloShared(request, DirtYoloProjectionSettingsShared{}, testLogger());
      ADD_FAILURE() << "no exception";
    } catch (const tarvic_ns::InputRejected & e) {
      // The message has to give the full sum as well as the limit, so the whole text is compared.
      EXPECT_EQ(std::string(e.what()), "yolo_result (instance mask pixels) holds " + std::to_string(kLimit + 1) +
        ", more than kMaxYoloDirtPixels (" + std::to_string(kLimit) + ")");
    }
    EXPECT_FALSE(capture.contains("[timing][dirt_yolo_projection]")) << "nothing was projected";
  }
}

// Stains a camera really sees, which a bound of one 640 x 480 frame (300,000 pixels) refused:
// two overlapping 400 x 400 stains on the robot's frame, one stain over a third of a 1280 x 720
// frame. Every pixel of them becomes a point.
TEST(ProjectionPixelBound, LargeRealStainsAreProjected)
{
  struct Row
  {
    const char * name;
    cv::Size frame;
    std::vector<std::pair<cv::Rect, int>> boxes;
    std::size_t pixels;
  };
  // 2 * 400 * 400 = 320,000, with the overlap counted twice, and 640 * 480 = 307,200. Both are
  // above 300,000 and far below the present limit.
  const std::vector<Row> rows = {
    {"two_overlapping_400x400_stains_on_640x480", {640, 480},
      {{cv::Rect(0, 0, 400, 400), 1}, {cv::Rect(200, 80, 400, 400), 1}}, 320000},
    {"a_third_of_a_1280x720_frame", {1280, 720}, {{cv::Rect(0, 0, 640, 480), 1}}, 307200},
  };
  for (const Row & row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = tarvic_ns::projectDirtsFromYoloShared(filledBoxesRequest(row.frame, 1000, row.boxes),
      DirtYoloProjectionSettingsShared{}, testLogger());
    EXPECT_EQ(r.raw_px, row.pixels);
    // No pixel may get lost on the way: the depth is valid everywhere and the default settings
    // leave the outlier filter off.
    EXPECT_EQ(r.final_pts, row.pixels);
  }
}

TEST_F(ProjectionPipeline, AnInstanceMaskLargerThanTheFrameIsRefusedLikeAMaskThatIsNoImage)
{
  // The frame: the camera model's size when it states one, else the inline depth frame's.
  struct Row
  {
    const char * name;
    tarvic_test::TestDetection detection;
    // False clears the size in the camera model, so the bound has to come from the depth image.
    bool camera_states_size;
    const char * refusal;  // nullptr: projected
  };
  // The first row fills the frame exactly and is still accepted. Starting at x = -1 makes the
  // second mask 201 wide, and five extra rows make the third 155 high.
  const std::vector<Row> rows = {
    {"whole_frame", box(0, 0, kWidth, kHeight, 1), true, nullptr},
    {"wider_than_the_camera_frame", box(-1, 0, kWidth, 10, 1), true, "mask is 201x10, larger than the frame 200x150"},
    {"taller_than_the_depth_frame", box(0, 0, 10, kHeight + 5, 1), false,
      "mask is 10x155, larger than the frame 200x150"},
  };
  for (const Row & row : rows) {
    SCOPED_TRACE(row.name);
    auto request = makeRequest({row.detection});
    request.cls_to_clean = {1};
    if (!row.camera_states_size) {
      request.camera.width = 0;
      request.camera.height = 0;
    }
    if (row.refusal == nullptr) {
      EXPECT_EQ(tarvic_ns::projectDirtsFromYoloShared(request, DirtYoloProjectionSettingsShared{}, logger_).instances,
        1U);
      continue;
    }
    try {
      tarvic_ns::projectDirtsFromYoloShared(request, DirtYoloProjectionSettingsShared{}, logger_);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error & e) {
      // The message names the position of the mask in the result, so the text is compared in full.
      EXPECT_EQ(std::string(e.what()), std::string("yolo_result: instance_masks[0]: ") + row.refusal);
    }
  }
}

TEST_F(ProjectionPipeline, RejectsInvalidIntrinsicsAndDepthWindowsBeforeParsing)
{
  struct Case
  {
    const char * name;
    double fx;
    double fy;
    std::pair<int32_t, int32_t> window;
    const char * message;  // nullptr: accepted
  };
  // NaN compares false with any number, so a check written as "fx <= 0" would let it pass; the row
  // makes sure that it is refused.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases{
    {"fx_zero", 0.0, kFocal, {30, 3000}, "camera intrinsics are invalid for dirt yolo projection"},
    {"fy_zero", kFocal, 0.0, {30, 3000}, "camera intrinsics are invalid for dirt yolo projection"},
    {"fx_nan", nan, kFocal, {30, 3000}, "camera intrinsics are invalid for dirt yolo projection"},
    {"fy_negative", kFocal, -1.0, {30, 3000}, "camera intrinsics are invalid for dirt yolo projection"},
    {"window_empty", kFocal, kFocal, {5, 5}, "depth_valid_range_mm is invalid"},
    {"window_negative", kFocal, kFocal, {-1, 3000}, "depth_valid_range_mm is invalid"},
    {"window_reversed", kFocal, kFocal, {3000, 30}, "depth_valid_range_mm is invalid"},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    auto request = makeRequest({box(10, 10, 20, 20, 1)});
    request.yolo_result = "not json at all";  // proves nothing was parsed before the check
    request.camera.fx = c.fx;
    request.camera.fy = c.fy;
    request.depth_valid_range_mm = c.window;
    try {
      tarvic_ns::projectDirtsFromYoloShared(request, DirtYoloProjectionSettingsShared{}, logger_);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error & e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }

  // The narrowest window is fine.
  auto request = makeRequest({box(10, 10, 20, 20, 1)});
  request.cls_to_clean = {1};
  // The depth of 1 mm equals the upper end of the window and all 100 pixels survive, so that end
  // is inclusive.
  request.depth_valid_range_mm = {0, 1};
  depth_.setTo(cv::Scalar(1));
  // The request still holds the copy with 1000 mm, so the changed image has to be handed over
  // again.
  request.depth_image = depth_;
  const auto r = tarvic_ns::projectDirtsFromYoloShared(request, DirtYoloProjectionSettingsShared{}, logger_);
  EXPECT_EQ(r.final_pts, 100U);
}

TEST_F(ProjectionPipeline, CreatesTheContextFromThePathEvenWithoutInstances)
{
  tarvic_test::TempDir dir;
  auto request = makeRequest({box(10, 10, 20, 20, 1)});
  request.cls_to_clean = {1};
  // With no inline image the depth has to come from the file named by depth_path.
  request.depth_image = cv::Mat();
  request.depth_path = dir.file("1700000000000_depth.png");
  tarvic_test::writePng(request.depth_path, depth_);
  const auto r = tarvic_ns::projectDirtsFromYoloShared(request, DirtYoloProjectionSettingsShared{}, logger_);
  EXPECT_EQ(r.final_pts, 100U);

  // No instance at all, and a depth path that does not exist: the context is still created.
  request.yolo_result = tarvic_test::makeYoloResultText({});
  request.depth_path = dir.file("missing_depth.png");
  // With no instance nothing needs the depth, yet a missing file must still be reported and not be
  // hidden by an empty result.
  EXPECT_THROW(tarvic_ns::projectDirtsFromYoloShared(request, DirtYoloProjectionSettingsShared{}, logger_),
    std::runtime_error);
}

TEST_F(ProjectionPipeline, SuppressesOverlappingBoxesOfOneClassOnlyWhenAsked)
{
  // The first two boxes cover 400 and 380 pixels, one inside the other, so their overlap ratio is
  // 380 / 400 = 0.95. The third box touches neither.
  auto request = makeRequest({box(10, 10, 30, 30, 1, 0.9F), box(10, 10, 30, 29, 1, 0.8F),
      box(60, 60, 70, 70, 1, 0.7F)});
  request.cls_to_clean = {1};
  DirtYoloProjectionSettingsShared settings;
  const auto off = tarvic_ns::projectDirtsFromYoloShared(request, settings, logger_);
  EXPECT_EQ(off.metas.size(), 3U);
  EXPECT_EQ(off.nms_ms, 0.0);
  EXPECT_EQ(off.nms_suppressed, 0U);
  // The detection lists are filled only while suppression is on, so an empty list here does not
  // mean that nothing was detected.
  EXPECT_TRUE(off.detections_before_nms.empty());

  settings.nms_enabled = true;
  settings.nms_iou_threshold = 0.5F;
  tarvic_test::LogCapture capture;
  const auto on = tarvic_ns::projectDirtsFromYoloShared(request, settings, logger_);
  expectConsistent(on);
  EXPECT_EQ(on.metas.size(), 2U);
  EXPECT_EQ(on.nms_suppressed, 1U);
  EXPECT_EQ(on.detections_before_nms.size(), 3U);
  ASSERT_EQ(on.detections_after_nms.size(), 2U);
  // The index is the position among the detections passed in: 0 and 2 remain, since 1 overlapped a
  // box with the higher score of 0.9.
  EXPECT_EQ(on.detections_after_nms[0].index, 0U);
  EXPECT_EQ(on.detections_after_nms[1].index, 2U);
  EXPECT_TRUE(capture.contains("nms_suppressed=1 pixel_map="));
}

TEST_F(ProjectionPipeline, ContourImagesOnRequest)
{
  auto det = box(20, 20, 40, 36, 2);
  // Mat::zeros takes rows before columns: the box is 20 wide and 16 high.
  det.mask = cv::Mat::zeros(16, 20, CV_8UC1);
  cv::circle(det.mask, cv::Point(7, 7), 5, cv::Scalar(255), cv::FILLED);  // large blob
  cv::rectangle(det.mask, cv::Rect(17, 13, 2, 2), cv::Scalar(255), cv::FILLED);  // speck
  auto request = makeRequest({det});
  request.cls_to_clean = {2};
  DirtYoloProjectionSettingsShared settings;
  EXPECT_TRUE(tarvic_ns::projectDirtsFromYoloShared(request, settings, logger_).metas.at(0).contour_b64.empty());

  settings.extract_contours = true;
  const auto r = tarvic_ns::projectDirtsFromYoloShared(request, settings, logger_);
  ASSERT_EQ(r.metas.size(), 1U);
  const std::string & b64 = r.metas[0].contour_b64;
  ASSERT_FALSE(b64.empty());
  EXPECT_EQ(b64.size() % 4, 0U);
  // IMREAD_UNCHANGED keeps the stored channels and depth, so the type check below speaks about the
  // encoded image and not about a conversion by the reader.
  const cv::Mat contour = cv::imdecode(orvane_base_utils::decodeBase64(b64), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(contour.type(), CV_8UC1);
  EXPECT_EQ(contour.size(), det.mask.size());
  // Only the one-pixel outline of the larger blob: its rim, not its inside, not the speck.
  EXPECT_EQ(contour.at<uint8_t>(2, 7), 255);
  // at() takes the row first: with centre 7, 7 and radius 5, rows 2 and 12 of column 7 are the top
  // and bottom of the rim.
  EXPECT_EQ(contour.at<uint8_t>(12, 7), 255);
  EXPECT_EQ(contour.at<uint8_t>(7, 7), 0);
  EXPECT_EQ(contour.at<uint8_t>(7, 6), 0);
  for (int y = 0; y < contour.rows; ++y) {
    for (int x = 0; x < contour.cols; ++x) {
      if (contour.at<uint8_t>(y, x) != 0) {
        EXPECT_EQ(contour.at<uint8_t>(y, x), 255);
        // The outline should lie about 5 pixels from the centre. The band from 3.0 to 5.5 leaves
        // room for the steps of a drawn circle, but excludes the inside and the speck.
        EXPECT_LE(std::hypot(x - 7, y - 7), 5.5) << x << "," << y;
        EXPECT_GE(std::hypot(x - 7, y - 7), 3.0) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(contour.at<uint8_t>(13, 17), 0);
}

// --- Outlines and the stain-history update's contour limit ---------------------------------

/// A request on a flat frame of `frame` pixels with one detection of class 1: `mask` with its
/// top-left corner at the frame's.
DirtYoloProjectionRequestShared outlineRequest(cv::Size frame, const cv::Mat & mask)
{
  tarvic_test::TestDetection det;
  // The box takes its size from the mask, so the mask is used pixel for pixel. It must fit the
  // frame, because a larger one is refused.
  det.bbox = {0.0F, 0.0F, static_cast<float>(mask.cols), static_cast<float>(mask.rows)};
  det.class_id = 1;
  det.score = 0.9F;
  det.mask = mask;
  DirtYoloProjectionRequestShared request;
  request.camera = tarvic_test::makeTestCamera(kFocal, kFocal, frame.width / 2.0, frame.height / 2.0, frame.width,
    frame.height);
  request.yolo_result = tarvic_test::makeYoloResultText({det});
  request.depth_image = tarvic_test::makeFlatDepthImage(frame.width, frame.height, 1000);
  request.trans_camera_to_base = tarvic_test::identityTransformJson();
  request.trans_base_to_map = tarvic_test::identityTransformJson();
  request.cls_to_clean = {1};
  return request;
}

DirtYoloProjectionSettingsShared contourSettings()
{
  DirtYoloProjectionSettingsShared settings;
  settings.extract_contours = true;
  return settings;
}

/// The mask's largest outer outline drawn 255 on 0, one pixel wide.
cv::Mat drawnOutline(const cv::Mat & mask)
{
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  // Size here means the number of stored points, not the area: straight runs are reduced to their
  // end points, so a plain rectangle counts four. The mask needs at least one set pixel for a
  // contour to exist.
  const auto largest = std::max_element(contours.begin(), contours.end(),
      [](const auto & a, const auto & b) { return a.size() < b.size(); });
  cv::Mat outline = cv::Mat::zeros(mask.size(), CV_8UC1);
  cv::drawContours(outline, contours, static_cast<int>(largest - contours.begin()), cv::Scalar(255), 1, cv::LINE_8);
  return outline;
}

// The axes are half lengths: a size of 25 x 25 with axes 12, 12 gives a disc that just reaches the
// borders, from 0 to 24.
cv::Mat filledEllipse(cv::Size size, cv::Size axes, double angle)
{
  cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
  cv::ellipse(mask, cv::Point(size.width / 2, size.height / 2), axes, angle, 0.0, 360.0, cv::Scalar(255), cv::FILLED);
  return mask;
}

/// An irregular stain: overlapping discs with a notch.
cv::Mat blobMask()
{
  cv::Mat mask = cv::Mat::zeros(120, 160, CV_8UC1);
  cv::circle(mask, {50, 60}, 40, cv::Scalar(255), cv::FILLED);
  cv::circle(mask, {105, 55}, 35, cv::Scalar(255), cv::FILLED);
  cv::circle(mask, {130, 95}, 20, cv::Scalar(255), cv::FILLED);
  // Drawn last and with 0, so it cuts into the two large discs. They still touch below row 45, and
  // the stain stays in one piece.
  cv::rectangle(mask, cv::Rect(70, 0, 12, 45), cv::Scalar(0), cv::FILLED);
  return mask;
}

struct OutlineCase
{
  const char * name;
  cv::Mat mask;
};

/// The bit depth an encoded PNG's header states (IHDR), 0 for bytes too short to hold one.
int pngBitDepth(const std::vector<unsigned char> & png)
{
  // In a PNG the signature takes 8 bytes, the chunk length and type 4 each, and width and height 4
  // each; the bit depth follows at byte 24.
  return png.size() > 24 ? png[24] : 0;
}

// Every mask keeps its outline, whatever its length, down to the longest and most irregular
// outlines a frame admits (a random maze of the pixel budget in a 1280 x 960 frame was once left
// out for its length): an 8-bit PNG drawn 255 on 0, which every peer reading its pixels sees as
// 0 and 255, and which matches stored outlines as before.
TEST(ProjectionOutlines, EveryMaskKeepsAnEightBitOutlineOfAnyLength)
{
  const cv::Size frame(640, 480);
  const std::size_t budget = tarvic_ns::input_limits::kMaxYoloDirtPixels;
  const std::vector<OutlineCase> rows = {
    {"disc_of_a_real_stain", filledEllipse({25, 25}, {12, 12}, 0.0)},
    {"slanted_streak", filledEllipse({120, 60}, {55, 4}, 20.0)},
    {"blob_of_a_large_stain", blobMask()},
    {"comb_of_638x478_and_71555_pixels", tarvic_test::combMask({638, 478}, 3, 71555)},
    {"comb_of_one_pixel_gaps_over_the_frame", tarvic_test::combMask(frame, 2, 640 + 320 * 479)},
    {"random_maze_over_the_frame", tarvic_test::randomMazeMask(frame, budget, 1)},
    {"random_lanes_over_the_frame", tarvic_test::randomLanesMask(frame, 4, budget, 1)},
    {"random_maze_of_the_old_pixel_budget_in_a_1280x960_frame", tarvic_test::randomMazeMask({1280, 960}, 300000, 1)},
  };
  tarvic_test::TempDir dir;
  tarvic_ns::StainHistoryManager::Config config;
  // Works on an empty directory, because only its comparison functions are used; the records are
  // passed to them directly.
  const tarvic_ns::StainHistoryManager store(dir.path(), config, testLogger());
  // One roundish and one long thin outline, since the store is asked for a general distance and
  // for a measure meant for elongated shapes.
  const std::vector<std::string> records = {
    tarvic_test::encodeMaskPng(drawnOutline(filledEllipse({40, 40}, {18, 15}, 0.0))),
    tarvic_test::encodeMaskPng(drawnOutline(filledEllipse({200, 80}, {90, 6}, 10.0)))};
  for (const OutlineCase & row : rows) {
    SCOPED_TRACE(row.name);
    tarvic_test::LogCapture capture;
    // The frame grows to the size of the mask where needed; otherwise the 1280 x 960 maze would be
    // refused as larger than 640 x 480.
    const auto r = tarvic_ns::projectDirtsFromYoloShared(outlineRequest(cv::Size(std::max(frame.width, row.mask.cols), std::max(frame.height, row.mask.rows)), row.mask),
      contourSettings(), testLogger());
    ASSERT_EQ(r.metas.size(), 1U);
    const std::string & contour = r.metas[0].contour_b64;
    ASSERT_FALSE(contour.empty());
    EXPECT_FALSE(capture.contains("contour left out"));

    const cv::Mat outline = drawnOutline(row.mask);
    const std::vector<unsigned char> png = orvane_base_utils::decodeBase64(contour);
    EXPECT_EQ(pngBitDepth(png), 8);
    // A reader may ask for grayscale or for the stored format. Both must give the same 0 and 255
    // values, with no scaling in between.
    for (const int flags : {cv::IMREAD_GRAYSCALE, cv::IMREAD_UNCHANGED}) {
      const cv::Mat decoded = cv::imdecode(png, flags);
      ASSERT_EQ(decoded.type(), CV_8UC1);
      ASSERT_EQ(decoded.size(), outline.size());
      // The comparison yields a nonzero pixel wherever the two differ. It needs equal types and
      // sizes, hence the two assertions before it.
      EXPECT_EQ(cv::countNonZero(decoded != outline), 0) << "flags " << flags;
    }
    // Stored outlines within the limit match a new outline as its 8-bit twin does (the store never
    // decodes the larger ones).
    const std::string twin = tarvic_test::encodeMaskPng(outline);
    if (twin.size() > tarvic_ns::input_limits::kMaxContourBase64Chars) {
      continue;
    }
    for (const std::string & record : records) {
      // The twin is encoded by the test itself from the same pixels, so equal results show that
      // the way the pipeline encodes an outline does not influence the matching.
      EXPECT_EQ(store.contourDistance(contour, record), store.contourDistance(twin, record));
      EXPECT_EQ(store.elongatedContourDice(contour, record), store.elongatedContourDice(twin, record));
    }
  }
}

TEST_F(ProjectionPipeline, PixelModeKeepsTheLargestDepthComponentAndDropsRejectedInstances)
{
  // Instance 1 spills 4 columns onto a background 500 mm farther away; instance 2 has no depth.
  depth_(cv::Rect(16, 10, 4, 10)).setTo(cv::Scalar(1500));
  depth_(cv::Rect(100, 100, 10, 10)).setTo(cv::Scalar(0));
  // Built after both changes to depth_, because the request takes a copy of the image.
  auto request = makeRequest({box(10, 10, 20, 20, 1), box(100, 100, 110, 110, 3)});
  request.cls_to_clean = {1, 3};
  DirtYoloProjectionSettingsShared settings;
  settings.enabled = true;
  settings.method = "depth_connected";
  // Without the fallback an instance that the filter rejects is dropped instead of passing through
  // whole.
  settings.fallback_to_original_on_invalid = false;
  tarvic_test::LogCapture capture;
  const auto r = tarvic_ns::projectDirtsFromYoloShared(request, settings, logger_);
  expectConsistent(r);
  ASSERT_EQ(r.metas.size(), 1U);
  EXPECT_EQ(r.metas[0].outlier_filter.reason, "largest_cluster");
  // Six of the ten columns lie on the wall: 60 pixels stay and the 40 on the background go. The
  // share of 0.6 is above the default minimum of 0.2.
  EXPECT_EQ(r.metas[0].outlier_filter.kept_count, 60);
  EXPECT_EQ(r.raw_px, 200U);
  // raw_px above counts both boxes before filtering, while this counts only the pixels that are
  // left for projection.
  EXPECT_EQ(r.project_px, 60U);
  EXPECT_EQ(r.final_pts, 60U);
  EXPECT_EQ(r.applied_filters, 1);
  EXPECT_EQ(r.raw_filter_points, 100);  // the dropped instance does not count
  EXPECT_EQ(r.removed_filter_points, 40);
  // An instance rejected at the pixel stage never gets a cloud, so it is counted here and not
  // under dropped_after_filter.
  EXPECT_EQ(r.dropped_empty_projection, 1);
  EXPECT_EQ(r.dropped_after_filter, 0);
  // In this mode the cloud filter does not run at all, so its time is exactly zero.
  EXPECT_EQ(r.cloud_filter_ms, 0.0);
  // The wall is at 1.0 m and the background at 1.5 m; a single background pixel left over would
  // raise this maximum.
  EXPECT_NEAR(r.metas[0].bbox_3d_max[2], 1.0F, 1e-5);
  EXPECT_TRUE(capture.contains("YOLO dirt dropped after depth_connected pixel filter: cls=3 raw_px=100 "
    "reason=below_min_input_points_after_depth_filter", RCUTILS_LOG_SEVERITY_WARN));

  // With the fallback on, the depthless instance passes through unfiltered, projects to nothing
  // and is dropped without the filter's warning.
  settings.fallback_to_original_on_invalid = true;
  capture.clear();
  const auto fallback = tarvic_ns::projectDirtsFromYoloShared(request, settings, logger_);
  EXPECT_EQ(fallback.metas.size(), 1U);
  EXPECT_EQ(fallback.dropped_empty_projection, 1);
  // 60 filtered pixels of the first box plus all 100 of the depthless one, which now gets as far
  // as the projection.
  EXPECT_EQ(fallback.project_px, 160U);
  EXPECT_FALSE(capture.contains("YOLO dirt dropped after depth_connected pixel filter"));
}

TEST_F(ProjectionPipeline, CloudModeDropsInstancesTheFilterEmpties)
{
  // A box straddling two depths 1 m apart: with a keep ratio of 0.9 neither half suffices.
  depth_(cv::Rect(15, 10, 5, 10)).setTo(cv::Scalar(2000));
  auto request = makeRequest({box(10, 10, 20, 20, 1), box(60, 60, 70, 70, 1)});
  request.cls_to_clean = {1};
  for (const std::string method : {"voxel", "kdtree"}) {
    SCOPED_TRACE(method);
    DirtYoloProjectionSettingsShared settings;
    settings.enabled = true;
    settings.method = method;
    // The halves lie 1 m apart and hold 50 of 100 points each, a share of 0.5, so the first box
    // fails while the flat second one keeps everything.
    settings.min_keep_ratio = 0.9;
    settings.fallback_to_original_on_invalid = false;
    tarvic_test::LogCapture capture;
    const auto r = tarvic_ns::projectDirtsFromYoloShared(request, settings, logger_);
    expectConsistent(r);
    ASSERT_EQ(r.metas.size(), 1U);
    // x = 60 identifies the survivor as the second box.
    EXPECT_FLOAT_EQ(r.metas[0].bbox_2d[0], 60.0F);
    EXPECT_EQ(r.metas[0].outlier_filter.method, method);
    // Here the cloud existed before the filter emptied it, so the drop is counted in this figure,
    // unlike a rejection at the pixel stage.
    EXPECT_EQ(r.dropped_after_filter, 1);
    EXPECT_EQ(r.dropped_empty_projection, 0);
    EXPECT_EQ(r.pixel_filter_ms, 0.0);
    EXPECT_EQ(r.applied_filters, 1);
    EXPECT_TRUE(capture.contains("YOLO dirt cloud dropped after outlier filtering: cls=1 raw_points=100 "
      "reason=largest_cluster_below_min_keep_ratio", RCUTILS_LOG_SEVERITY_WARN));
    EXPECT_TRUE(capture.contains("pixel_filter=0.000ms depth_collect=0.000ms bfs=0.000ms"));
  }
}

TEST_F(ProjectionPipeline, PassesTheClassMasksThroughAndPropagatesLibraryErrors)
{
  const cv::Mat mask_1 = tarvic_test::makeFullMask(kWidth, kHeight);
  const cv::Mat mask_4 = tarvic_test::makeEllipseMask(kWidth, kHeight);
  // Used for the camera, the depth and the transforms; the empty detection result is replaced
  // right away.
  auto request = makeRequest({});
  request.yolo_result = tarvic_test::YoloResultBuilder()
    .addFilled({10, 10, 20, 20}, 0.9, 1)
    .classMask("1", mask_1)
    .classMask("4", mask_4)
    .text();
  request.cls_to_clean = {1};
  const auto r = tarvic_ns::projectDirtsFromYoloShared(request, DirtYoloProjectionSettingsShared{}, logger_);
  EXPECT_EQ(r.metas.size(), 1U);
  // Class 4 is neither requested nor detected, yet its mask has to come back as well: the class
  // filter applies to instances, not to these masks.
  const std::map<std::string, std::string> expected{
    {"1", tarvic_test::encodeMaskPng(mask_1)}, {"4", tarvic_test::encodeMaskPng(mask_4)}};
  EXPECT_EQ(r.mask_b64_by_class, expected);

  request.yolo_result = "{not json";
  try {
    tarvic_ns::projectDirtsFromYoloShared(request, DirtYoloProjectionSettingsShared{}, logger_);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error & e) {
    // Only the name of the field is checked, because the rest of the text is the JSON parser's
    // own.
    EXPECT_NE(std::string(e.what()).find("yolo_result"), std::string::npos);
  }

  // Starts from a new request, since the last step left unreadable text in the old one.
  request = makeRequest({box(10, 10, 20, 20, 1)});
  request.cls_to_clean = {1};
  // Turns the transform into a JSON null, which has to be refused with a message about the
  // transform rather than be taken for an identity.
  request.trans_base_to_map = nullptr;
  try {
    tarvic_ns::projectDirtsFromYoloShared(request, DirtYoloProjectionSettingsShared{}, logger_);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error & e) {
    EXPECT_NE(std::string(e.what()).find("transform"), std::string::npos);
  }
}

}  // namespace
