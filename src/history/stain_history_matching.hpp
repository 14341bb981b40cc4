// Internal to the stain history store: the image side of stain matching (contour decoding,
// shape features, elongation test), a per-call cache that decodes each contour only once, and
// the instance checks that the lookup and the update share.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tarvic/history/stain_history_manager.hpp"

namespace tarvic_ns
{
namespace stain_matching
{

/// Result of a shape distance that cannot be measured.
constexpr float kNoContourDistance = 1e9F;

/// Shape description of one decoded contour image.
struct MaskShapeFeatures
{
  /// 96 x 96 normalised shape (0/255) for overlap tests; empty when no shape was found.
  cv::Mat mask;
  float aspect_ratio = 0.0F;
  float fill_ratio = 0.0F;
  float pca_ratio = 0.0F;
  float skeleton_length = 0.0F;
  float median_width = 0.0F;
  float skeleton_ratio = 0.0F;
  float skeleton_diagonal_ratio = 0.0F;
  int32_t foreground_pixels = 0;
};

/// Base64 text -> 8-bit single-channel image; empty when nothing decodes, the text is longer
/// than input_limits::kMaxContourBase64Chars (checked before anything is decoded) or the image
/// is refused by the input boundary's header check.
cv::Mat decodeContourMask(const std::string & text);

/// Features of a decoded image (the largest outer contour is searched here).
MaskShapeFeatures computeMaskShapeFeatures(const cv::Mat & image);

bool isElongatedMask(const MaskShapeFeatures & f, const StainHistoryManager::Config & config);

/// Lantuejoul's morphological skeleton (3 x 3 cross) of a 0/255 image, computed in one pass.
cv::Mat morphologicalSkeleton(const cv::Mat & shape);

/// The outline of one contour text, decoded and measured lazily, each step at most once. The
/// text is referenced, not copied: it must outlive the object.
class ContourShape
{
public:
  ContourShape() = default;
  explicit ContourShape(const std::string * text) : text_(text) {}

  /// The text itself is empty (no outline was recorded).
  bool textEmpty() const { return text_ == nullptr || text_->empty(); }
  /// Largest outer contour of the decoded image (most points, first among equals); nullptr when
  /// the text does not decode or the image holds no contour.
  const std::vector<cv::Point> * largestContour();
  const MaskShapeFeatures & features();

private:
  void decode();

  const std::string * text_ = nullptr;
  bool decoded_ = false;
  cv::Mat image_;
  bool has_contour_ = false;
  std::vector<cv::Point> largest_;
  bool features_done_ = false;
  MaskShapeFeatures features_;
};

/// Hu-moment distance (CONTOURS_MATCH_I2) of two outlines; kNoContourDistance when either is
/// missing, undecodable or without contour.
float contourDistance(ContourShape & a, ContourShape & b);

/// Dice overlap of the normalised masks of two elongated outlines; -1 when either is missing or
/// not elongated.
float elongatedContourDice(
  ContourShape & a, ContourShape & b, const StainHistoryManager::Config & config);

/// Single-precision Euclidean distance of two centres.
float centerDistance(const std::array<float, 3> & a, const std::array<float, 3> & b);

/// The match rule on prepared outlines: centre distance within the radius (modes 0 and 2) and
/// outline likeness (modes 1 and 2).
bool matchPrepared(
  const StainHistoryManager::Config & config, const StainHistoryManager::StainRecord & record,
  ContourShape & record_shape, const std::array<float, 3> & center,
  ContourShape & instance_shape);


/// Status text of a confirmed (old) stain.
constexpr const char * kStatusConfirmed = "confirmed";

/// First value that is NaN or infinite, or `last`.
template<typename It>
inline It findNonFiniteFloat(It first, It last)
{
  for (; first != last; ++first) {
    if (!(std::fabs(*first) <= std::numeric_limits<float>::max())) {
      return first;
    }
  }
  return last;
}

template<std::size_t N>
inline bool allFinite(const std::array<float, N> & values)
{
  return findNonFiniteFloat(values.begin(), values.end()) == values.end();
}

/// Per-axis sum, minimum and maximum of a non-empty, all-finite cloud (single precision).
inline void setCentreAndBox(const StainHistoryManager::PointCloud & cloud, DirtCloudMeta & meta)
{
  std::array<float, 3> sum{0.0F, 0.0F, 0.0F};
  std::array<float, 3> lo = cloud.front();
  std::array<float, 3> hi = cloud.front();
  for (const auto & p : cloud) {
    for (std::size_t a = 0; a < 3; ++a) {
      sum[a] += p[a];
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  }
  const float n = static_cast<float>(cloud.size());
  meta.has_center_3d = true;
  meta.center_3d = {sum[0] / n, sum[1] / n, sum[2] / n};
  meta.has_bbox_3d = true;
  meta.bbox_3d_min = lo;
  meta.bbox_3d_max = hi;
}

inline bool isCloudUsable(const StainHistoryManager::PointCloud & cloud)
{
  if (cloud.empty()) {
    return false;
  }
  for (const auto & p : cloud) {
    if (findNonFiniteFloat(p.begin(), p.end()) != p.end()) {
      return false;
    }
  }
  return true;
}

inline void resetHistoryResult(DirtCloudMeta & meta)
{
  meta.hit_confirmed = false;
  meta.is_old_stain = false;
  meta.stain_id.clear();
  meta.lifetime_match_count = 0;
  meta.history_matched = false;
  meta.history_status.clear();
  meta.history_match_distance_m = std::numeric_limits<float>::infinity();
}

}  // namespace stain_matching
}  // namespace tarvic_ns
