// The outcome tables of the dirt projection's outlier filters, shared by the projector's own
// tests and those of the node's filter members, with the small builders of their inputs.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tarvic/projection/dirt_yolo_projector.hpp"

namespace tarvic_test
{

using FilterPixel = std::array<int, 2>;
using FilterPoint = std::array<float, 3>;

/// A context holding only a depth image and a depth window.
orvane_base_utils::ProjectionContext contextWithDepth(const cv::Mat & depth, int min_mm = 30, int max_mm = 3000);
tarvic_ns::DirtYoloProjectionSettingsShared enabledPixelSettings();
/// The pixels of a w x h rectangle, row by row.
std::vector<FilterPixel> rectPixels(int x0, int y0, int w, int h);
std::vector<FilterPixel> concat(std::vector<FilterPixel> a, const std::vector<FilterPixel> & b);
/// Depth image 20 x 10 at `left_mm` whose right part (x >= 3) lies at `right_mm`.
cv::Mat stepDepth(uint16_t right_mm, uint16_t left_mm = 1000);

struct PixelFilterCase
{
  const char * name;
  tarvic_ns::DirtYoloProjectionSettingsShared settings;
  cv::Mat depth;
  std::vector<FilterPixel> pixels;
  const char * reason;
  bool applied;
  int kept;
  int removed;
  int clusters;  // -1: not checked
};

std::vector<PixelFilterCase> pixelFilterCases();

tarvic_ns::DirtYoloProjectionSettingsShared cloudSettings(const std::string & method, double tolerance = 0.01);
/// `n` points spaced `step` along x from `x0`.
std::vector<FilterPoint> linePoints(float x0, int n, float step, float y = 0.0F, float z = 1.0F);
std::vector<FilterPoint> concatPoints(std::vector<FilterPoint> a, const std::vector<FilterPoint> & b);

struct CloudFilterCase
{
  const char * name;
  tarvic_ns::DirtYoloProjectionSettingsShared settings;
  std::vector<FilterPoint> points;
  const char * reason;
  const char * method;
  bool applied;
  int kept;
  int removed;
  int clusters;  // -1: not checked
};

std::vector<CloudFilterCase> cloudFilterCases();

/// One dirt instance as the projection sees it: the pixels of a width x height ellipse at
/// (400, 200) of a 1280 x 720 depth image of a slanted surface 0.8 to 1.3 m away (integer
/// millimetres, so many equal distances), its right 14 columns on a background strip 300 mm
/// behind, and their camera-frame points (focal length 910, principal point (640, 360)).
struct SurfaceInstance
{
  cv::Mat depth;
  std::vector<FilterPixel> pixels;
  std::vector<FilterPoint> points;
};
SurfaceInstance surfaceInstanceWithBackgroundStrip(int width, int height);

}  // namespace tarvic_test
