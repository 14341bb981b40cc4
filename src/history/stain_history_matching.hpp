// Internal to the stain history store: the image side of stain matching (contour decoding,
// shape features, elongation test), the measures of contours kept across calls and the session
// that measures each contour at most once per call, and the instance checks that the lookup and
// the update share.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <opencv2/core.hpp>

#include "input/decode_ledger.hpp"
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
/// is refused by the input boundary's header check (checkInputContour).
cv::Mat decodeContourMask(const std::string & text);

/// Features of a decoded image (the largest outer contour is searched here).
MaskShapeFeatures computeMaskShapeFeatures(const cv::Mat & image);

bool isElongatedMask(const MaskShapeFeatures & f, const StainHistoryManager::Config & config);

/// Lantuejoul's morphological skeleton (3 x 3 cross) of a 0/255 image, computed in one pass.
cv::Mat morphologicalSkeleton(const cv::Mat & shape);

/// What matching needs of one contour image, taken from it once: the largest outer contour (most
/// points, first among equals), its Hu invariants as the Hu-moment distance uses them, and on
/// first use the shape features. The image itself is not kept. Nothing changes once made but the
/// features, which are made once under their own flag, so one object serves any number of calls
/// at once.
class ContourMeasures
{
public:
  /// Decodes `bytes` (a PNG or JPEG the input boundary's header check accepts) and measures the
  /// image; without contour when nothing decodes or the image holds none.
  static std::shared_ptr<const ContourMeasures> measure(const std::vector<unsigned char> & bytes);

  bool hasContour() const { return has_contour_; }
  const std::vector<cv::Point> & largestContour() const { return largest_; }
  /// Pixels of the decoded image: what making the features walks at most.
  std::size_t imagePixels() const { return static_cast<std::size_t>(size_.area()); }
  /// Features of the shape the largest contour encloses (empty without contour), made on first use.
  const MaskShapeFeatures & features() const;
  /// The features are made already.
  bool featuresMade() const { return features_made_.load(std::memory_order_acquire); }
  /// Memory held, the features counted as made.
  std::size_t bytes() const;

private:
  friend double huShapeDistance(const ContourMeasures & a, const ContourMeasures & b);
  friend float maskDice(const ContourMeasures & a, const ContourMeasures & b);

  cv::Size size_;
  bool has_contour_ = false;
  std::vector<cv::Point> largest_;
  /// sign(h) * log10(|h|) of each Hu invariant h, where |h| exceeds the distance's epsilon.
  std::array<double, 7> log_hu_{};
  std::array<bool, 7> hu_counts_{};
  /// Some invariant is not zero.
  bool any_hu_ = false;
  mutable std::once_flag features_once_;
  mutable std::atomic<bool> features_made_{false};
  mutable MaskShapeFeatures features_;
  /// The normalised mask as bits (one per pixel, row by row) and its pixel count, so that the
  /// overlap of two masks is counted a word at a time.
  mutable std::vector<uint64_t> mask_bits_;
  mutable int mask_pixels_ = 0;
};

/// CONTOURS_MATCH_I2 of the two largest contours, as cv::matchShapes computes it from the points.
double huShapeDistance(const ContourMeasures & a, const ContourMeasures & b);

/// Dice overlap of the normalised masks of two measured shapes whose features are made: twice the
/// pixels both cover over the pixels of each; -1 when neither mask covers any.
float maskDice(const ContourMeasures & a, const ContourMeasures & b);

/// Names one contour text in the measures kept: a 64-bit SipHash-2-4 of the text under a key drawn
/// once per process, and the text's length.
struct ContourKey
{
  uint64_t hash = 0;
  std::size_t length = 0;
  bool operator==(const ContourKey & other) const
  {
    return hash == other.hash && length == other.length;
  }
};

ContourKey contourKeyOf(const std::string & text);

/// SipHash-2-4 of `text` under the 128-bit `key` (its first word from key bytes 0-7, read
/// little-endian).
uint64_t sipHash24(const std::array<uint64_t, 2> & key, const std::string & text);

struct ContourKeyHash
{
  std::size_t operator()(const ContourKey & key) const { return static_cast<std::size_t>(key.hash); }
};

/// The store's measures of the contours it has met, shared by every call of the process: the
/// least recently used go first once they hold more than `max_bytes`.
class ContourMeasuresCache
{
public:
  explicit ContourMeasuresCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  /// The measures kept under `key` (now the most recently used), or nullptr.
  std::shared_ptr<const ContourMeasures> find(const ContourKey & key);
  /// Keeps `measures` under `key`, unless they alone hold more than the bound.
  void insert(const ContourKey & key, std::shared_ptr<const ContourMeasures> measures);
  std::size_t bytes() const;
  std::size_t size() const;

private:
  struct Entry
  {
    ContourKey key;
    std::shared_ptr<const ContourMeasures> measures;
    std::size_t bytes = 0;
  };

  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  /// Most recently used first.
  std::list<Entry> entries_;
  std::unordered_map<ContourKey, std::list<Entry>::iterator, ContourKeyHash> index_;
  std::size_t bytes_ = 0;
};

class ContourSession;

/// The outline of one contour text as one call sees it: measured through its session on first
/// use. The text is referenced, not copied: it must outlive the object.
class ContourShape
{
public:
  ContourShape() = default;
  ContourShape(const std::string * text, ContourSession * session, bool stored)
  : text_(text), session_(session), stored_(stored) {}

  /// The text itself is empty (no outline was recorded).
  bool textEmpty() const { return text_ == nullptr || text_->empty(); }
  /// nullptr when the text cannot be measured: it does not decode, is over a limit, or lies
  /// beyond what is left of the call's decode ledger.
  const ContourMeasures * measures();
  /// Largest outer contour of the decoded image; nullptr when the text cannot be measured or the
  /// image holds no contour.
  const std::vector<cv::Point> * largestContour();
  /// The measures with their features made; nullptr when the text cannot be measured or the
  /// call's budget for making features is spent.
  const ContourMeasures * shapeMeasures();
  /// The features of shapeMeasures(); empty ones without them.
  const MaskShapeFeatures & features();

private:
  const std::string * text_ = nullptr;
  ContourSession * session_ = nullptr;
  bool stored_ = false;
  bool resolved_ = false;
  const ContourMeasures * measures_ = nullptr;
};

/// The contours of one update or one lookup: each text is measured at most once in the call,
/// whichever dirts and records carry it, and taken from the store's cache when it is kept there.
/// The call's decode ledger holds every contour it measures, arriving and stored alike, each
/// distinct text charged once by the same rule (DecodeLedger::admitContour: its decoding,
/// estimated from its header, and finding its outline); a contour that no longer fits what is
/// left of `decode_budget` stays unmeasured for this call. A text the header check refuses, or
/// one over kMaxContourBase64Chars, is never decoded. Shape features not kept yet are made while
/// the pixels of the images they are made on stay within `feature_pixels`.
class ContourSession
{
public:
  /// `cache` may be null: nothing is kept beyond the call.
  ContourSession(ContourMeasuresCache * cache, uint64_t decode_budget, std::size_t feature_pixels)
  : cache_(cache), ledger_(decode_budget), feature_pixels_(feature_pixels) {}
  ContourSession(const ContourSession &) = delete;
  ContourSession & operator=(const ContourSession &) = delete;

  /// A contour that comes with the call's dirts.
  ContourShape newContour(const std::string & text) { return ContourShape(&text, this, false); }
  /// A contour of a stored record.
  ContourShape storedContour(const std::string & text) { return ContourShape(&text, this, true); }

  const DecodeLedger & ledger() const { return ledger_; }
  std::size_t featurePixels() const { return feature_pixels_; }
  /// Distinct new and stored contours left unmeasured because the ledger's budget was spent.
  std::size_t unmeasuredNew() const { return unmeasured_new_; }
  std::size_t unmeasuredStored() const { return unmeasured_stored_; }
  /// Distinct contours whose features were left unmade because the budget for them was spent.
  std::size_t withoutFeatures() const { return without_features_.size(); }

private:
  friend class ContourShape;
  const ContourMeasures * measure(const std::string & text, bool stored);
  /// Whether `measures` have, or may now make, their features.
  bool allowFeatures(const ContourMeasures & measures);

  ContourMeasuresCache * cache_;
  DecodeLedger ledger_;
  std::size_t unmeasured_new_ = 0;
  std::size_t unmeasured_stored_ = 0;
  const std::size_t feature_pixels_;
  std::size_t feature_pixels_spent_ = 0;
  std::unordered_set<const ContourMeasures *> without_features_;
  /// What this call has measured; a null value is a contour left unmeasured.
  std::unordered_map<ContourKey, std::shared_ptr<const ContourMeasures>, ContourKeyHash> seen_;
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
