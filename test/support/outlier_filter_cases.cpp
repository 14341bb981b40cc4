/*
 * Supplies tables of inputs and expected outcomes for outlier filters on mask pixels with a depth
 * image and on 3-D points, and one larger instance that holds both forms of the same surface.
 * Small builders make the settings, pixels, depth images and points, and each table row combines
 * them with the expected reason and counts. Within a block the settings object is often changed
 * between rows, so the order of the statements decides what a row tests.
 */
#include "support/outlier_filter_cases.hpp"

#include <limits>

#include "support/yolo_fixtures.hpp"

namespace tarvic_test
{

namespace
{

const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

orvane_base_utils::ProjectionContext contextWithDepth(const cv::Mat & depth, int min_mm, int max_mm)
{
  orvane_base_utils::ProjectionContext context;
  context.depth = depth;
  context.valid_depth_min_mm = min_mm;
  context.valid_depth_max_mm = max_mm;
  return context;
}

// Sets only the switch and the method. The other limits keep their defaults, and the expected
// numbers in the table depend on them: changing a default can change the outcome of rows that do
// not name it.
tarvic_ns::DirtYoloProjectionSettingsShared enabledPixelSettings()
{
  tarvic_ns::DirtYoloProjectionSettingsShared settings;
  settings.enabled = true;
  settings.method = "depth_connected";
  return settings;
}

// Lists pixels row by row, with the right and lower ends excluded: (3, 0, 2, 3) gives columns 3
// and 4 in rows 0 to 2, six pixels.
std::vector<FilterPixel> rectPixels(int x0, int y0, int w, int h)
{
  std::vector<FilterPixel> pixels;
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x) {
      pixels.push_back({x, y});
    }
  }
  return pixels;
}

// Keeps duplicates, which the cases with repeated pixels need; a is a copy, so the caller's list
// stays as it was.
std::vector<FilterPixel> concat(std::vector<FilterPixel> a, const std::vector<FilterPixel> & b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}


// Columns 0 to 2 get left_mm and columns 3 to 19 right_mm. The 3 x 3 and 2 x 3 pixel blocks of the
// cases touch exactly at this edge, so depth alone decides whether they join.
cv::Mat stepDepth(uint16_t right_mm, uint16_t left_mm)
{
  cv::Mat depth = makeFlatDepthImage(20, 10, left_mm);
  depth(cv::Rect(3, 0, 17, 10)).setTo(cv::Scalar(right_mm));
  return depth;
}

// After the reason, a row holds a flag, the pixels kept, the pixels removed and the clusters
// found. Kept and removed add up to the input size, duplicates and invalid pixels included. The
// flag is false where the whole input comes back unchanged, and true where a cluster was selected
// or everything was rejected.
std::vector<PixelFilterCase> pixelFilterCases()
{
  std::vector<PixelFilterCase> cases;
  const cv::Mat flat = makeFlatDepthImage(20, 10, 1000);
  {
    tarvic_ns::DirtYoloProjectionSettingsShared s;  // disabled
    cases.push_back({"disabled", s, flat, rectPixels(0, 0, 3, 3), "disabled", false, 9, 0, 0});
  }
  {
    // Four pixels are one short of the default minimum. They come back whole even with the
    // fallback off, unlike the inputs below whose depth is invalid.
    auto s = enabledPixelSettings();
    s.fallback_to_original_on_invalid = false;
    cases.push_back({"four_pixels_below_min_even_without_fallback", s, flat,
      rectPixels(0, 0, 4, 1), "below_min_input_points", false, 4, 0, 0});
  }
  {
    auto s = enabledPixelSettings();
    // Only the depth type is wrong here, not the size. The fallback setting then decides between
    // keeping all 9 pixels and removing all 9.
    cases.push_back({"float_depth_with_fallback", s, cv::Mat(10, 20, CV_32FC1, cv::Scalar(1.0F)),
      rectPixels(0, 0, 3, 3), "depth_image_invalid", false, 9, 0, 0});
    s.fallback_to_original_on_invalid = false;
    cases.push_back({"float_depth_without_fallback", s, cv::Mat(10, 20, CV_32FC1, cv::Scalar(1.0F)),
      rectPixels(0, 0, 3, 3), "depth_image_invalid", true, 0, 9, 0});
    cases.push_back({"empty_depth_without_fallback", s, cv::Mat(), rectPixels(0, 0, 3, 3),
      "depth_image_invalid", true, 0, 9, 0});
  }
  {
    // In the second case four pixels lie just past the left, upper, right and lower borders of the
    // 20 x 10 image. Two usable ones remain, fewer than the minimum, so the fallback returns all
    // six.
    auto s = enabledPixelSettings();
    // Depth 0 means no measurement and lies below the 30 mm window start.
    cases.push_back({"zero_depth_is_not_valid", s, makeFlatDepthImage(20, 10, 0),
      rectPixels(0, 0, 3, 3), "below_min_input_points_after_depth_filter", false, 9, 0, 0});
    // Pixels outside the image disappear as well.
    cases.push_back({"out_of_image_pixels", s, flat,
      std::vector<FilterPixel>{{-1, 0}, {0, -1}, {20, 0}, {0, 10}, {1, 1}, {2, 2}},
      "below_min_input_points_after_depth_filter", false, 6, 0, 0});
  }
  {
    // 9 pixels at 1000 mm beside 6 at 1029 mm: 29 <= 1000 * 0.03, one component.
    auto s = enabledPixelSettings();
    cases.push_back({"jump_within_ratio_joins", s, stepDepth(1029),
      concat(rectPixels(0, 0, 3, 3), rectPixels(3, 0, 2, 3)), "largest_cluster", true, 15, 0, 1});
    // 31 mm exceeds both 30 mm (ratio) and 15 mm (minimum jump): two components, the larger kept.
    cases.push_back({"jump_beyond_ratio_splits", s, stepDepth(1031),
      concat(rectPixels(0, 0, 3, 3), rectPixels(3, 0, 2, 3)), "largest_cluster", true, 9, 6, 2});
    // The limit itself joins: 30 mm = 1000 * 0.03.
    cases.push_back({"jump_at_the_ratio_limit_joins", s, stepDepth(1030),
      concat(rectPixels(0, 0, 3, 3), rectPixels(3, 0, 2, 3)), "largest_cluster", true, 15, 0, 1});
    // At 400 mm the ratio allows only 12 mm: the 15 mm floor holds, 16 mm does not join.
    cases.push_back({"jump_floor_joins_at_400mm", s, stepDepth(415, 400),
      concat(rectPixels(0, 0, 3, 3), rectPixels(3, 0, 2, 3)), "largest_cluster", true, 15, 0, 1});
    // The limit is the larger of 400 * 0.03 = 12 mm and the 15 mm floor, so 16 mm splits the
    // blocks into 9 and 6.
    cases.push_back({"jump_beyond_floor_splits_at_400mm", s, stepDepth(416, 400),
      concat(rectPixels(0, 0, 3, 3), rectPixels(3, 0, 2, 3)), "largest_cluster", true, 9, 6, 2});
    // ... unless the minimum jump reaches 31 mm.
    s.depth_connected_min_jump_m = 0.031;
    // The same 31 mm step that split above now equals the raised floor, and the limit itself still
    // joins, so all 15 pixels stay.
    cases.push_back({"minimum_jump_joins", s, stepDepth(1031),
      concat(rectPixels(0, 0, 3, 3), rectPixels(3, 0, 2, 3)), "largest_cluster", true, 15, 0, 1});
  }
  {
    // A slope of 20 mm per pixel: every step is within the expanding pixel's limit although the
    // ends lie 380 mm apart.
    cv::Mat slope(10, 20, CV_16UC1);
    // Depth runs from 1000 mm in column 0 to 1380 mm in column 19. Comparing with the starting
    // pixel instead of the neighbour would cut the row after column 1, as 1040 mm is already 40 mm
    // away.
    for (int x = 0; x < 20; ++x) {
      slope.col(x).setTo(cv::Scalar(1000 + 20 * x));
    }
    auto s = enabledPixelSettings();
    cases.push_back({"slow_slope_stays_connected", s, slope, rectPixels(0, 0, 20, 1),
      "largest_cluster", true, 20, 0, 1});
  }
  {
    auto s = enabledPixelSettings();
    // Four pixels would fail the default minimums, so both are lowered to let the connection rule
    // decide. The pixels touch only at corners: one cluster of 4 requires diagonal neighbours to
    // count.
    s.min_input_points = 1;
    s.min_cluster_points = 1;
    cases.push_back({"diagonal_neighbours_connect", s, flat,
      std::vector<FilterPixel>{{0, 0}, {1, 1}, {2, 2}, {3, 3}}, "largest_cluster", true, 4, 0, 1});
  }
  {
    // 5 distinct pixels each listed twice: input 10, kept 5.
    auto s = enabledPixelSettings();
    // Repeats count in the input but not in the cluster: 5 / 10 = 0.5 passes the default keep
    // ratio, and the 5 repeats are reported as removed.
    const auto row = rectPixels(0, 0, 5, 1);
    cases.push_back({"duplicates_count_against_the_ratio", s, flat, concat(row, row),
      "largest_cluster", true, 5, 5, 1});
    // Now 0.5 is below 0.6, so the fallback hands back all 10 entries, repeats included.
    s.min_keep_ratio = 0.6;
    cases.push_back({"duplicates_can_fail_the_ratio", s, flat, concat(row, row),
      "largest_cluster_below_min_keep_ratio", false, 10, 0, 1});
  }
  {
    // 5 valid pixels and 20 pixels without depth: best 5 = min_cluster_points and 5/25 = 0.2
    // exactly, both limits pass; the invalid pixels count as removed.
    cv::Mat depth = makeFlatDepthImage(20, 10, 0);
    depth(cv::Rect(0, 0, 5, 1)).setTo(cv::Scalar(1000));
    auto s = enabledPixelSettings();
    cases.push_back({"limits_are_inclusive", s, depth,
      concat(rectPixels(0, 0, 5, 1), rectPixels(0, 5, 20, 1)), "largest_cluster", true, 5, 20, 1});
    // The cluster of 5 is now one too small. The fallback returns all 25 pixels, even the 20
    // without depth, while the cluster count still reports the one that was found.
    s.min_cluster_points = 6;
    cases.push_back({"below_min_cluster_points", s, depth,
      concat(rectPixels(0, 0, 5, 1), rectPixels(0, 5, 20, 1)),
      "largest_cluster_below_min_points", false, 25, 0, 1});
    // Restores the cluster minimum so that only the ratio fails: 5 / 25 = 0.2 is below 0.21.
    // Without the fallback nothing is kept.
    s.min_cluster_points = 5;
    s.min_keep_ratio = 0.21;
    s.fallback_to_original_on_invalid = false;
    cases.push_back({"below_keep_ratio_without_fallback", s, depth,
      concat(rectPixels(0, 0, 5, 1), rectPixels(0, 5, 20, 1)),
      "largest_cluster_below_min_keep_ratio", true, 0, 25, 1});
  }
  return cases;
}

tarvic_ns::DirtYoloProjectionSettingsShared cloudSettings(const std::string & method, double tolerance)
{
  tarvic_ns::DirtYoloProjectionSettingsShared settings;
  settings.enabled = true;
  settings.method = method;
  settings.cluster_tolerance_m = tolerance;
  return settings;
}

// Computes each x from the index rather than by repeated addition, so rounding errors do not pile
// up: 8 points at step 0.005 run from 0 to 0.035.
std::vector<FilterPoint> linePoints(float x0, int n, float step, float y, float z)
{
  std::vector<FilterPoint> points;
  for (int i = 0; i < n; ++i) {
    points.push_back({x0 + step * static_cast<float>(i), y, z});
  }
  return points;
}

std::vector<FilterPoint> concatPoints(std::vector<FilterPoint> a, const std::vector<FilterPoint> & b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}


// Rows are laid out as in the pixel table, with the expected method name added after the reason.
// The first block runs for both methods with equal expected counts; the later ones cover where
// grid cells and true distances differ, and extreme values.
std::vector<CloudFilterCase> cloudFilterCases()
{
  std::vector<CloudFilterCase> cases;
  // Neighbours lie 5 mm apart, half the 0.01 tolerance, so each line forms one cluster; the stray
  // one starts about a metre away.
  const auto main_line = linePoints(0.0F, 8, 0.005F);
  const auto stray = linePoints(1.0F, 3, 0.005F);
  // Ten points pass the minimum input size, but only the four finite ones are left after the NaN
  // filter. A NaN in x alone makes a point unusable.
  const std::vector<FilterPoint> with_nan = concatPoints(linePoints(0.0F, 4, 0.005F),
    std::vector<FilterPoint>(6, FilterPoint{kNaN, 0.0F, 1.0F}));
  for (const std::string method : {"kdtree", "voxel"}) {
    const bool kd = method == "kdtree";
    {
      auto s = cloudSettings(method);
      // The disabled filter still reports its configured method and hands back the NaN points too.
      s.enabled = false;
      cases.push_back({kd ? "kdtree_disabled" : "voxel_disabled", s, with_nan, "disabled",
        kd ? "kdtree" : "voxel", false, 10, 0, 0});
    }
    {
      auto s = cloudSettings(method);
      cases.push_back({kd ? "kdtree_nan_fallback" : "voxel_nan_fallback", s, with_nan,
        "below_min_input_points_after_nan_filter", kd ? "kdtree" : "voxel", false, 10, 0, 0});
      s.fallback_to_original_on_invalid = false;
      cases.push_back({kd ? "kdtree_nan_reject" : "voxel_nan_reject", s, with_nan,
        "below_min_input_points_after_nan_filter", kd ? "kdtree" : "voxel", true, 0, 10, 0});
    }
    {
      auto s = cloudSettings(method);
      cases.push_back({kd ? "kdtree_below_min_input" : "voxel_below_min_input", s,
        linePoints(0.0F, 4, 0.005F), "below_min_input_points", kd ? "kdtree" : "voxel", false, 4, 0, 0});
    }
    {
      auto s = cloudSettings(method);
      cases.push_back({kd ? "kdtree_stray_removed" : "voxel_stray_removed", s,
        concatPoints(main_line, stray), "largest_cluster", kd ? "kdtree" : "voxel", true, 8, 3, 2});
    }
    {
      // 5 clustered points and 20 far singletons: 5 = min_cluster_points and 5/25 = 0.2 pass.
      auto s = cloudSettings(method);
      // The singletons stand 1 m apart, so each is a cluster of its own: 20 and the line make 21.
      std::vector<FilterPoint> points = linePoints(0.0F, 5, 0.005F);
      for (int i = 0; i < 20; ++i) {
        points.push_back({10.0F + static_cast<float>(i), 0.0F, 1.0F});
      }
      cases.push_back({kd ? "kdtree_inclusive_limits" : "voxel_inclusive_limits", s, points,
        "largest_cluster", kd ? "kdtree" : "voxel", true, 5, 20, 21});
      s.min_cluster_points = 6;
      cases.push_back({kd ? "kdtree_below_min_cluster" : "voxel_below_min_cluster", s, points,
        "largest_cluster_below_min_points", kd ? "kdtree" : "voxel", false, 25, 0, 21});
    }
    {
      // NaN points count against the keep ratio: 5 kept of 10.
      auto s = cloudSettings(method);
      // The five NaN points join no cluster but stay in the divisor: 5 / 10 = 0.5 is below 0.6,
      // and the fallback returns all 10.
      s.min_keep_ratio = 0.6;
      const auto points = concatPoints(linePoints(0.0F, 5, 0.005F),
        std::vector<FilterPoint>(5, FilterPoint{kNaN, kNaN, kNaN}));
      cases.push_back({kd ? "kdtree_nan_lowers_ratio" : "voxel_nan_lowers_ratio", s, points,
        "largest_cluster_below_min_keep_ratio", kd ? "kdtree" : "voxel", false, 10, 0, 1});
    }
  }
  {
    // The voxel cell is the floor, not the truncation: -0.0051 lies in cell -1 and 0.0149 in
    // cell 1 (tolerance 0.01), which do not touch.
    auto s = cloudSettings("voxel");
    // Lowers all three limits so that clouds of one or two points per cluster reach the clustering
    // and its result is not rejected for size. The rows below, the kdtree copy included, share
    // these limits.
    s.min_input_points = 1;
    s.min_cluster_points = 1;
    s.min_keep_ratio = 0.0;
    std::vector<FilterPoint> points{{-0.0051F, 0.0F, 0.0F}, {0.0149F, 0.0F, 0.0F}};
    cases.push_back({"voxel_floor_splits", s, points, "largest_cluster", "voxel", true, 1, 1, 2});
    // Just below and above 0, and just below and above one tolerance: neighbouring cells join.
    points = {{-0.0001F, 0.0F, 0.0F}, {0.0001F, 0.0F, 0.0F}, {0.0099F, 0.0F, 0.0F},
      {0.0101F, 0.0F, 0.0F}};
    // The x cells are -1, 0, 0 and 1, a chain of touching cells, so all four points form one
    // cluster.
    cases.push_back({"voxel_neighbour_cells_join", s, points, "largest_cluster", "voxel", true, 4, 0, 1});
    // Corner neighbours count (26-neighbourhood) even though the points lie ~3 tolerances apart.
    points = {{0.0001F, 0.0001F, 0.0001F}, {0.0199F, 0.0199F, 0.0199F}};
    cases.push_back({"voxel_corner_neighbours_join", s, points, "largest_cluster", "voxel", true, 2, 0, 1});
    // The same two points lie about 0.034 m apart, beyond the 0.01 tolerance. The tree measures
    // distance instead of cell contact, so it finds two clusters and keeps one point.
    auto k = s;
    k.method = "kdtree";
    cases.push_back({"kdtree_corner_points_split", k, points, "largest_cluster", "kdtree", true, 1, 1, 2});
  }
  {
    // A non-positive tolerance is clamped to 1e-6 m instead of dividing by zero.
    for (const double tolerance : {0.0, -1.0}) {
      auto s = cloudSettings("voxel", tolerance);
      // With such a tiny tolerance each of the six points stands alone. The best cluster then has
      // 1 of 6, about 0.17, which the default limits would reject.
      s.min_keep_ratio = 0.0;
      s.min_cluster_points = 1;
      cases.push_back({"voxel_non_positive_tolerance", s, linePoints(0.0F, 6, 0.01F),
        "largest_cluster", "voxel", true, 1, 5, 6});
      s.method = "kdtree";
      cases.push_back({"kdtree_non_positive_tolerance", s, linePoints(0.0F, 6, 0.01F),
        "largest_cluster", "kdtree", true, 1, 5, 6});
    }
  }
  {
    // Coordinates whose cell index exceeds 32 bits still cluster; absurd ones are left out of the
    // cells but still count as input.
    auto s = cloudSettings("voxel");
    s.min_keep_ratio = 0.0;
    // At tolerance 0.01 a coordinate of 1e9 gives cell index 1e11, which needs 64 bits; 1e30 gives
    // 1e32, which fits in no 64-bit index. Six of the eight points are kept and the two extreme
    // ones count as removed.
    std::vector<FilterPoint> points(6, FilterPoint{1.0e9F, -1.0e9F, 5.0e8F});
    points.push_back({1.0e30F, 0.0F, 0.0F});
    points.push_back({-3.0e38F, 3.0e38F, 0.0F});
    cases.push_back({"voxel_far_coordinates", s, points, "largest_cluster", "voxel", true, 6, 2, 1});
  }
  return cases;
}

// Fills pixels and points in step, so index i names the same spot in both lists and both filters
// can run on one surface. The region starts at column 400 and row 200 of a 1280 x 720 image, so
// width may be at most 880 and height at most 520.
SurfaceInstance surfaceInstanceWithBackgroundStrip(int width, int height)
{
  constexpr int kLeft = 400;
  constexpr int kTop = 200;
  constexpr double kFocal = 910.0;
  SurfaceInstance instance;
  instance.depth = makeDepthImage(1280, 720, [](int c, int r) {return static_cast<uint16_t>(800 + r / 2 + c / 5);});
  // Pushes the last 14 columns of the region 300 mm back, writing through a view into the image.
  // It has to come before the loop, which reads the depth for the points.
  instance.depth(cv::Rect(kLeft + width - 14, kTop, 14, height)) += cv::Scalar(300);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      // Measures from pixel centres in units of the half axes, so the ellipse is symmetric: at
      // width 4 the columns give -0.75, -0.25, 0.25 and 0.75. Corners with a squared sum above 1
      // are skipped.
      const double ex = (c + 0.5 - width / 2.0) / (width / 2.0);
      const double ey = (r + 0.5 - height / 2.0) / (height / 2.0);
      if (ex * ex + ey * ey > 1.0) {
        continue;
      }
      const int u = kLeft + c;
      const int v = kTop + r;
      const double z = instance.depth.at<uint16_t>(v, u) / 1000.0;
      instance.pixels.push_back({u, v});
      // Pinhole projection backwards, with the image centre (640, 360) as principal point and z in
      // metres: u = 731 at z = 1 gives x = 91 / 910 = 0.1.
      instance.points.push_back({static_cast<float>((u - 640.0) * z / kFocal),
        static_cast<float>((v - 360.0) * z / kFocal), static_cast<float>(z)});
    }
  }
  return instance;
}

}  // namespace tarvic_test
