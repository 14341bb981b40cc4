#include "support/outline_masks.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

namespace tarvic_test
{

cv::Mat combMask(cv::Size size, int pitch, std::size_t pixels)
{
  cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
  const auto width = static_cast<std::size_t>(size.width);
  const std::size_t teeth = (width + static_cast<std::size_t>(pitch) - 1) / static_cast<std::size_t>(pitch);
  const std::size_t below_spine = pixels - std::min(pixels, width);
  if (pixels < width || below_spine > teeth * static_cast<std::size_t>(size.height - 1)) {
    throw std::invalid_argument("a comb of this size cannot hold this many pixels");
  }
  mask.row(0).setTo(cv::Scalar(255));
  for (std::size_t t = 0; t < teeth; ++t) {
    const std::size_t length = below_spine / teeth + (t < below_spine % teeth ? 1 : 0);
    mask(cv::Rect(static_cast<int>(t) * pitch, 1, 1, static_cast<int>(length))).setTo(cv::Scalar(255));
  }
  return mask;
}

cv::Mat randomMazeMask(cv::Size size, std::size_t pixels, unsigned seed)
{
  cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
  const int cols = (size.width + 1) / 2;
  const int rows = (size.height + 1) / 2;
  std::vector<char> visited(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows), 0);
  std::mt19937 random(seed);
  std::vector<cv::Point> path{cv::Point(0, 0)};
  visited[0] = 1;
  mask.at<uint8_t>(0, 0) = 255;
  std::size_t set = 1;
  const cv::Point steps[4] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  while (!path.empty() && set + 2 <= pixels) {
    const cv::Point cell = path.back();
    std::vector<cv::Point> open;
    for (const cv::Point & step : steps) {
      const cv::Point next = cell + step;
      if (next.x >= 0 && next.y >= 0 && next.x < cols && next.y < rows &&
        !visited[static_cast<std::size_t>(next.y) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(next.x)])
      {
        open.push_back(next);
      }
    }
    if (open.empty()) {
      path.pop_back();
      continue;
    }
    const cv::Point next = open[random() % open.size()];
    visited[static_cast<std::size_t>(next.y) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(next.x)] = 1;
    mask.at<uint8_t>(cell.y + next.y, cell.x + next.x) = 255;  // the corridor between the two cells
    mask.at<uint8_t>(2 * next.y, 2 * next.x) = 255;
    set += 2;
    path.push_back(next);
  }
  return mask;
}

cv::Mat randomLanesMask(cv::Size size, int lane_width, std::size_t pixels, unsigned seed)
{
  cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
  std::mt19937 random(seed);
  mask.row(0).setTo(cv::Scalar(255));
  std::size_t set = static_cast<std::size_t>(size.width);
  const int pitch = lane_width + 1;
  std::vector<int> at((static_cast<std::size_t>(size.width) + static_cast<std::size_t>(pitch) - 1) /
    static_cast<std::size_t>(pitch), 0);
  for (int y = 1; y < size.height && set < pixels; ++y) {
    for (std::size_t lane = 0; lane < at.size() && set < pixels; ++lane) {
      const int x0 = static_cast<int>(lane) * pitch;
      const int width = std::min(lane_width, size.width - x0);
      at[lane] = std::clamp(at[lane] + static_cast<int>(random() % 3) - 1, 0, width - 1);
      mask.at<uint8_t>(y, x0 + at[lane]) = 255;
      ++set;
    }
  }
  return mask;
}

}  // namespace tarvic_test
