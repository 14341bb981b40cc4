// Stain matching: centre distance, Hu-moment contour distance and, for streaks and drips, the
// Dice overlap of size-normalised masks; and the read-only lookup of confirmed old stains.
//
// Contours come with requests and are stored for weeks, so every one is decoded at most once per
// call (ContourSession), its measures are kept for later calls (ContourMeasuresCache), all of a
// call, arriving and stored, are decoded within its decode ledger, and none is decoded beyond the
// text limit or when its header is refused.
#include "stain_history_matching.hpp"

#include <rcutils/logging.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <orvane_base_utils/base64.hpp>
#include <orvane_base_utils/image_header.hpp>

#include "input/input_files.hpp"
#include "input/input_rejected.hpp"
#include "input/input_limits.hpp"
#include "tarvic/history/file_lock_utils.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{
namespace stain_matching
{

namespace
{

constexpr int kNormalisedCanvas = 96;
constexpr double kNormalisedLongSide = 84.0;
constexpr float kElongatedAspectRatio = 1.45F;

/// Index of the contour with the most points (first among equals); -1 for an empty list.
int largestContourIndex(const std::vector<std::vector<cv::Point>> & contours)
{
  int best = -1;
  std::size_t best_size = 0;
  for (std::size_t i = 0; i < contours.size(); ++i) {
    if (best < 0 || contours[i].size() > best_size) {
      best = static_cast<int>(i);
      best_size = contours[i].size();
    }
  }
  return best;
}

}  // namespace

cv::Mat morphologicalSkeleton(const cv::Mat & shape)
{
  // Lantuejoul's skeleton is the union over k of E^k(X) minus its opening by the 3 x 3 cross,
  // E^k being k erosions by that cross (the image border counting as foreground, as in OpenCV's
  // erosion). Those erosions are the level sets of the city-block distance D to the nearest
  // background pixel, E^k = {D > k}, so a pixel belongs to the skeleton exactly when it is a
  // foreground pixel whose D is not below that of any 4-neighbour inside the image. This gives
  // the same pixels as eroding step by step, in one pass instead of one pass per pixel of stroke
  // width (a large blob would otherwise take minutes).
  cv::Mat skel = cv::Mat::zeros(shape.size(), CV_8UC1);
  const int foreground = cv::countNonZero(shape);
  if (foreground == 0 || foreground == static_cast<int>(shape.total())) {
    // Without any background pixel nothing ever erodes, and every opening is the image itself:
    // the skeleton stays empty.
    return skel;
  }
  cv::Mat dist;
  cv::distanceTransform(shape, dist, cv::DIST_L1, 3, CV_32F);
  for (int r = 0; r < shape.rows; ++r) {
    const float * d = dist.ptr<float>(r);
    const float * up = r > 0 ? dist.ptr<float>(r - 1) : nullptr;
    const float * down = r + 1 < shape.rows ? dist.ptr<float>(r + 1) : nullptr;
    const unsigned char * in = shape.ptr<unsigned char>(r);
    unsigned char * out = skel.ptr<unsigned char>(r);
    for (int c = 0; c < shape.cols; ++c) {
      if (in[c] == 0) {
        continue;
      }
      const float v = d[c];
      const bool ridge = (c == 0 || d[c - 1] <= v) && (c + 1 == shape.cols || d[c + 1] <= v) &&
        (up == nullptr || up[c] <= v) && (down == nullptr || down[c] <= v);
      if (ridge) {
        out[c] = 255;
      }
    }
  }
  return skel;
}

namespace
{

/// The filled shape in `box`, scaled so the longer side spans 84 pixels, centred on 96 x 96:
/// the mask two elongated stains are overlapped on.
cv::Mat normalisedOverlapMask(const cv::Mat & filled, const cv::Rect & box)
{
  const double s = std::min(kNormalisedLongSide / box.width, kNormalisedLongSide / box.height);
  const int nw = std::max(1, static_cast<int>(std::lround(box.width * s)));
  const int nh = std::max(1, static_cast<int>(std::lround(box.height * s)));
  cv::Mat resized;
  cv::resize(filled(box), resized, cv::Size(nw, nh), 0.0, 0.0, cv::INTER_LINEAR);
  cv::threshold(resized, resized, 127, 255, cv::THRESH_BINARY);
  cv::Mat mask = cv::Mat::zeros(kNormalisedCanvas, kNormalisedCanvas, CV_8UC1);
  resized.copyTo(mask(cv::Rect((kNormalisedCanvas - nw) / 2, (kNormalisedCanvas - nh) / 2,
    nw, nh)));
  return mask;
}

/// Ratio of the principal axes of the shape's pixel coordinates (full-image coordinates, row by
/// row, `origin` being the shape's top-left pixel in the image); left as it is for fewer than
/// three pixels or a shape without width.
void measurePrincipalAxes(const cv::Mat & shape, const cv::Point & origin, MaskShapeFeatures & f)
{
  double sx = 0.0;
  double sy = 0.0;
  std::size_t n = 0;
  for (int r = 0; r < shape.rows; ++r) {
    const unsigned char * row = shape.ptr<unsigned char>(r);
    for (int c = 0; c < shape.cols; ++c) {
      if (row[c] != 0) {
        sx += static_cast<double>(c + origin.x);
        sy += static_cast<double>(r + origin.y);
        ++n;
      }
    }
  }
  if (n < 3) {
    return;
  }
  const double mx = sx / static_cast<double>(n);
  const double my = sy / static_cast<double>(n);
  double sxx = 0.0;
  double sxy = 0.0;
  double syy = 0.0;
  for (int r = 0; r < shape.rows; ++r) {
    const unsigned char * row = shape.ptr<unsigned char>(r);
    for (int c = 0; c < shape.cols; ++c) {
      if (row[c] != 0) {
        const double dx = static_cast<double>(c + origin.x) - mx;
        const double dy = static_cast<double>(r + origin.y) - my;
        sxx += dx * dx;
        sxy += dx * dy;
        syy += dy * dy;
      }
    }
  }
  sxx /= static_cast<double>(n);
  sxy /= static_cast<double>(n);
  syy /= static_cast<double>(n);
  const double disc = std::sqrt(4.0 * sxy * sxy + (sxx - syy) * (sxx - syy));
  const double lambda_min = (sxx + syy - disc) * 0.5;
  if (lambda_min > 1e-6) {
    f.pca_ratio = static_cast<float>(std::sqrt(((sxx + syy) + disc) * 0.5 / lambda_min));
  }
}

/// Skeleton length, its ratio to the box diagonal and to the median stroke width (twice the
/// distance to the background along the skeleton).
void measureSkeleton(const cv::Mat & shape, const cv::Size & box_size, MaskShapeFeatures & f)
{
  const cv::Mat skel = morphologicalSkeleton(shape);
  f.skeleton_length = static_cast<float>(cv::countNonZero(skel));
  const float diag = std::sqrt(static_cast<float>(
      static_cast<int64_t>(box_size.width) * box_size.width +
      static_cast<int64_t>(box_size.height) * box_size.height));
  if (diag > 0.0F) {
    f.skeleton_diagonal_ratio = f.skeleton_length / diag;
  }
  cv::Mat dist;
  cv::distanceTransform(shape, dist, cv::DIST_L2, 3, CV_32F);
  std::vector<float> widths;
  for (int r = 0; r < skel.rows; ++r) {
    const unsigned char * srow = skel.ptr<unsigned char>(r);
    const float * drow = dist.ptr<float>(r);
    for (int c = 0; c < skel.cols; ++c) {
      if (srow[c] != 0 && drow[c] > 0.0F) {
        widths.push_back(2.0F * drow[c]);
      }
    }
  }
  if (!widths.empty()) {
    std::sort(widths.begin(), widths.end());
    f.median_width = widths[widths.size() / 2];
    if (f.median_width > 0.0F) {
      f.skeleton_ratio = f.skeleton_length / f.median_width;
    }
  }
}

/// Features of the shape enclosed by `contour` on an image of `size`.
MaskShapeFeatures featuresFromContour(const cv::Size & size, const std::vector<cv::Point> & contour)
{
  MaskShapeFeatures f;
  const cv::Rect box = cv::boundingRect(contour);
  const int w = box.width;
  const int h = box.height;
  if (w < 1 || h < 1) {
    return f;
  }
  cv::Mat filled = cv::Mat::zeros(size, CV_8UC1);
  const std::vector<std::vector<cv::Point>> one{contour};
  cv::drawContours(filled, one, 0, cv::Scalar(255), cv::FILLED, cv::LINE_8);

  f.mask = normalisedOverlapMask(filled, box);
  f.aspect_ratio = static_cast<float>(std::max(w, h)) / static_cast<float>(std::min(w, h));
  f.fill_ratio = static_cast<float>(cv::contourArea(contour, false)) /
    static_cast<float>(static_cast<int64_t>(w) * h);
  f.foreground_pixels = cv::countNonZero(filled);

  // The remaining measures only see the shape and its immediate zero surroundings: work on the
  // box grown by one pixel (clipped to the image). Image edges stay image edges, and the zero
  // ring keeps erosion, dilation and the distance transform exactly as on the full image.
  const cv::Rect roi = (cv::Rect(box.x - 1, box.y - 1, w + 2, h + 2)) &
    cv::Rect(0, 0, size.width, size.height);
  const cv::Mat shape = filled(roi).clone();
  measurePrincipalAxes(shape, roi.tl(), f);
  measureSkeleton(shape, box.size(), f);
  return f;
}

}  // namespace

namespace
{

/// Decoded bytes -> 8-bit single-channel image; empty when the input boundary's header check
/// refuses them or nothing decodes.
cv::Mat decodeContourBytes(const std::vector<unsigned char> & bytes)
{
  const cv::Mat image = decodeInputImageOrEmpty(bytes, cv::IMREAD_GRAYSCALE);
  if (image.type() != CV_8UC1) {
    return cv::Mat();
  }
  return image;
}

/// The smallest invariant CONTOURS_MATCH_I2 compares.
constexpr double kHuEpsilon = 1e-5;

/// The image bytes of a contour text. A PNG keeps only what its pixels need: its critical chunks
/// (IHDR, PLTE, IDAT, IEND, named with a capital first letter) and tRNS. Its other chunks carry no
/// pixel, but a decoder inflates its compressed text and profile chunks (zTXt, iTXt, iCCP), and
/// pricing them inflates them too: six such chunks of a few kilobytes make a 64 x 64 outline take
/// a good part of a second, and a history holds hundreds of outlines. A chunk cut short ends the
/// walk and goes on as it is, for the header check to judge.
std::vector<unsigned char> contourImageBytes(const std::string & text)
{
  std::vector<unsigned char> bytes = orvane_base_utils::decodeBase64(text);
  if (orvane_base_utils::encodedImageFormat(bytes) != orvane_base_utils::ImageFormat::kPng) {
    return bytes;
  }
  std::vector<unsigned char> kept(bytes.begin(), bytes.begin() + 8);
  std::size_t pos = 8;
  while (bytes.size() - pos >= 12) {
    const std::size_t length = (std::size_t{bytes[pos]} << 24) | (std::size_t{bytes[pos + 1]} << 16) |
      (std::size_t{bytes[pos + 2]} << 8) | std::size_t{bytes[pos + 3]};
    if (length > bytes.size() - pos - 12) {
      break;
    }
    const unsigned char * type = bytes.data() + pos + 4;
    const bool critical = type[0] >= 'A' && type[0] <= 'Z';
    if (critical || std::equal(type, type + 4, "tRNS")) {
      kept.insert(kept.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
        bytes.begin() + static_cast<std::ptrdiff_t>(pos + 12 + length));
    }
    pos += 12 + length;
  }
  kept.insert(kept.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end());
  return kept;
}

}  // namespace

cv::Mat decodeContourMask(const std::string & text)
{
  if (text.empty() || text.size() > input_limits::kMaxContourBase64Chars) {
    return cv::Mat();
  }
  return decodeContourBytes(contourImageBytes(text));
}

MaskShapeFeatures computeMaskShapeFeatures(const cv::Mat & image)
{
  if (image.empty()) {
    return MaskShapeFeatures();
  }
  cv::Mat shape;
  cv::threshold(image, shape, 0, 255, cv::THRESH_BINARY);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(shape.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  const int best = largestContourIndex(contours);
  if (best < 0) {
    return MaskShapeFeatures();
  }
  return featuresFromContour(image.size(), contours[static_cast<std::size_t>(best)]);
}

bool isElongatedMask(const MaskShapeFeatures & f, const StainHistoryManager::Config & config)
{
  if (f.foreground_pixels < config.elongated_min_foreground_pixels) {
    return false;
  }
  if (f.fill_ratio > config.elongated_fill_ratio_thresh) {
    return false;
  }
  const bool stretched = f.aspect_ratio >= kElongatedAspectRatio ||
    f.pca_ratio >= config.elongated_pca_ratio_thresh;
  const bool thin_skeleton = f.skeleton_ratio >= config.elongated_skeleton_ratio_thresh &&
    f.skeleton_diagonal_ratio >= config.elongated_skeleton_diagonal_thresh;
  return stretched || thin_skeleton;
}

// ---------------------------------------------------------------------------------------------
// Measures of one contour
// ---------------------------------------------------------------------------------------------

std::shared_ptr<const ContourMeasures> ContourMeasures::measure(const std::vector<unsigned char> & bytes)
{
  auto out = std::make_shared<ContourMeasures>();
  cv::Mat image = decodeContourBytes(bytes);
  if (image.empty()) {
    return out;
  }
  out->size_ = image.size();
  // findContours sees every non-zero pixel as foreground, so these are also the contours of
  // the thresholded shape that the features start from.
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(image, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  image.release();
  const int best = largestContourIndex(contours);
  if (best < 0) {
    return out;
  }
  out->largest_ = std::move(contours[static_cast<std::size_t>(best)]);
  contours.clear();
  out->largest_.shrink_to_fit();
  out->has_contour_ = true;
  // Exactly what cv::matchShapes computes from the points on every call, so that a distance
  // taken from these is the one it would give.
  std::array<double, 7> hu{};
  cv::HuMoments(cv::moments(out->largest_), hu.data());
  for (std::size_t i = 0; i < hu.size(); ++i) {
    const double magnitude = std::fabs(hu[i]);
    out->any_hu_ = out->any_hu_ || magnitude > 0.0;
    if (magnitude > kHuEpsilon) {
      const int sign = hu[i] > 0.0 ? 1 : -1;
      out->hu_counts_[i] = true;
      out->log_hu_[i] = sign * std::log10(magnitude);
    }
  }
  return out;
}

namespace
{

constexpr std::size_t kMaskWords = (kNormalisedCanvas * kNormalisedCanvas + 63) / 64;

}  // namespace

const MaskShapeFeatures & ContourMeasures::features() const
{
  std::call_once(features_once_, [this]() {
      if (has_contour_) {
        features_ = featuresFromContour(size_, largest_);
      }
      if (!features_.mask.empty()) {
        mask_bits_.assign(kMaskWords, 0);
        std::size_t bit = 0;
        for (int r = 0; r < features_.mask.rows; ++r) {
          const unsigned char * row = features_.mask.ptr<unsigned char>(r);
          for (int c = 0; c < features_.mask.cols; ++c, ++bit) {
            if (row[c] != 0) {
              mask_bits_[bit / 64] |= uint64_t{1} << (bit % 64);
              ++mask_pixels_;
            }
          }
        }
      }
      features_made_.store(true, std::memory_order_release);
    });
  return features_;
}

std::size_t ContourMeasures::bytes() const
{
  // The object, its shared owner's block, the points and the features' normalised mask with its
  // bits.
  constexpr std::size_t kOverhead = sizeof(ContourMeasures) + 64;
  return kOverhead + largest_.capacity() * sizeof(cv::Point) +
         static_cast<std::size_t>(kNormalisedCanvas) * kNormalisedCanvas + kMaskWords * sizeof(uint64_t);
}

float maskDice(const ContourMeasures & a, const ContourMeasures & b)
{
  // The counts of cv::countNonZero over the masks and their bitwise and, a word at a time.
  const int total = a.mask_pixels_ + b.mask_pixels_;
  if (total < 1 || a.mask_bits_.size() != b.mask_bits_.size()) {
    return -1.0F;
  }
  int inter = 0;
  for (std::size_t i = 0; i < a.mask_bits_.size(); ++i) {
    inter += __builtin_popcountll(a.mask_bits_[i] & b.mask_bits_[i]);
  }
  return 2.0F * static_cast<float>(inter) / static_cast<float>(total);
}

double huShapeDistance(const ContourMeasures & a, const ContourMeasures & b)
{
  double result = 0.0;
  for (std::size_t i = 0; i < a.log_hu_.size(); ++i) {
    if (a.hu_counts_[i] && b.hu_counts_[i]) {
      result += std::fabs(b.log_hu_[i] - a.log_hu_[i]);
    }
  }
  // All invariants zero on one side only: no likeness can be measured.
  if (a.any_hu_ != b.any_hu_) {
    result = std::numeric_limits<double>::max();
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Keys and the cache
// ---------------------------------------------------------------------------------------------

namespace
{

uint64_t rotateLeft(uint64_t x, int bits)
{
  return (x << bits) | (x >> (64 - bits));
}

uint64_t littleEndian64(const unsigned char * p, std::size_t n)
{
  uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    value |= static_cast<uint64_t>(p[i]) << (8 * i);
  }
  return value;
}

std::array<uint64_t, 2> processHashKey()
{
  std::random_device device;
  std::array<uint64_t, 2> key{};
  for (uint64_t & word : key) {
    word = (static_cast<uint64_t>(device()) << 32) ^ static_cast<uint64_t>(device());
  }
  return key;
}

}  // namespace

uint64_t sipHash24(const std::array<uint64_t, 2> & key, const std::string & text)
{
  uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
  uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
  uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
  uint64_t v3 = 0x7465646279746573ULL ^ key[1];
  const auto round = [&]() {
      v0 += v1;
      v1 = rotateLeft(v1, 13);
      v1 ^= v0;
      v0 = rotateLeft(v0, 32);
      v2 += v3;
      v3 = rotateLeft(v3, 16);
      v3 ^= v2;
      v0 += v3;
      v3 = rotateLeft(v3, 21);
      v3 ^= v0;
      v2 += v1;
      v1 = rotateLeft(v1, 17);
      v1 ^= v2;
      v2 = rotateLeft(v2, 32);
    };
  const auto * data = reinterpret_cast<const unsigned char *>(text.data());
  const std::size_t n = text.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const uint64_t m = littleEndian64(data + i, 8);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  const uint64_t last = (static_cast<uint64_t>(n) << 56) | littleEndian64(data + whole, n % 8);
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) {
    round();
  }
  return v0 ^ v1 ^ v2 ^ v3;
}

ContourKey contourKeyOf(const std::string & text)
{
  // Keyed afresh in every process: texts come from requests, and without the key nobody can
  // make two of them collide on purpose; by chance, two of the few thousand texts the cache
  // holds share a hash with a probability of about 1e-12.
  static const std::array<uint64_t, 2> key = processHashKey();
  return ContourKey{sipHash24(key, text), text.size()};
}

std::shared_ptr<const ContourMeasures> ContourMeasuresCache::find(const ContourKey & key)
{
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = index_.find(key);
  if (it == index_.end()) {
    return nullptr;
  }
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->measures;
}

void ContourMeasuresCache::insert(const ContourKey & key, std::shared_ptr<const ContourMeasures> measures)
{
  // The entry's list and index nodes and the key.
  constexpr std::size_t kEntryOverhead = 96;
  const std::size_t bytes = measures->bytes() + kEntryOverhead;
  std::lock_guard<std::mutex> guard(mutex_);
  if (bytes > max_bytes_ || index_.count(key) != 0) {
    return;
  }
  entries_.push_front(Entry{key, std::move(measures), bytes});
  index_.emplace(key, entries_.begin());
  bytes_ += bytes;
  while (bytes_ > max_bytes_) {
    const Entry & oldest = entries_.back();
    bytes_ -= oldest.bytes;
    index_.erase(oldest.key);
    entries_.pop_back();
  }
}

std::size_t ContourMeasuresCache::bytes() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return bytes_;
}

std::size_t ContourMeasuresCache::size() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return index_.size();
}

// ---------------------------------------------------------------------------------------------
// One call's contours
// ---------------------------------------------------------------------------------------------

const ContourMeasures * ContourSession::measure(const std::string & text, bool stored)
{
  if (text.empty() || text.size() > input_limits::kMaxContourBase64Chars) {
    return nullptr;
  }
  const ContourKey key = contourKeyOf(text);
  const auto seen = seen_.find(key);
  if (seen != seen_.end()) {
    return seen->second.get();
  }
  std::shared_ptr<const ContourMeasures> measures;
  if (cache_ != nullptr) {
    measures = cache_->find(key);
  }
  if (measures == nullptr) {
    const std::vector<unsigned char> bytes = contourImageBytes(text);
    bool decodable = true;
    orvane_base_utils::ImageDecodeEstimate image;
    try {
      image = checkInputContour(bytes, "contour_b64");
    } catch (const InputRejected &) {
      // Stored as it came, never decoded: it has no outline to match by.
      decodable = false;
    }
    if (decodable && !ledger_.admitContour(image)) {
      ++(stored ? unmeasured_stored_ : unmeasured_new_);
      seen_[key] = nullptr;
      return nullptr;
    }
    measures = decodable ? ContourMeasures::measure(bytes) : std::make_shared<const ContourMeasures>();
    if (cache_ != nullptr) {
      cache_->insert(key, measures);
    }
  }
  const ContourMeasures * out = measures.get();
  seen_[key] = std::move(measures);
  return out;
}

const ContourMeasures * ContourShape::measures()
{
  if (!resolved_) {
    resolved_ = true;
    if (!textEmpty() && session_ != nullptr) {
      measures_ = session_->measure(*text_, stored_);
    }
  }
  return measures_;
}

const std::vector<cv::Point> * ContourShape::largestContour()
{
  const ContourMeasures * m = measures();
  return m != nullptr && m->hasContour() ? &m->largestContour() : nullptr;
}

const ContourMeasures * ContourShape::shapeMeasures()
{
  const ContourMeasures * m = measures();
  return m != nullptr && session_->allowFeatures(*m) ? m : nullptr;
}

const MaskShapeFeatures & ContourShape::features()
{
  static const MaskShapeFeatures kNone;
  const ContourMeasures * m = shapeMeasures();
  return m != nullptr ? m->features() : kNone;
}

bool ContourSession::allowFeatures(const ContourMeasures & measures)
{
  if (!measures.hasContour() || measures.featuresMade()) {
    return true;
  }
  if (without_features_.count(&measures) != 0) {
    return false;
  }
  // Making them walks the shape's image several times over (fill, principal axes, two distance
  // transforms); its pixels are what they cost.
  const std::size_t pixels = measures.imagePixels();
  if (pixels > feature_pixels_ - feature_pixels_spent_) {
    without_features_.insert(&measures);
    return false;
  }
  feature_pixels_spent_ += pixels;
  return true;
}

float contourDistance(ContourShape & a, ContourShape & b)
{
  if (a.textEmpty() || b.textEmpty()) {
    return kNoContourDistance;
  }
  if (a.largestContour() == nullptr || b.largestContour() == nullptr) {
    return kNoContourDistance;
  }
  return static_cast<float>(huShapeDistance(*a.measures(), *b.measures()));
}

float elongatedContourDice(
  ContourShape & a, ContourShape & b, const StainHistoryManager::Config & config)
{
  if (a.textEmpty() || b.textEmpty()) {
    return -1.0F;
  }
  const ContourMeasures * ma = a.shapeMeasures();
  if (ma == nullptr || ma->features().mask.empty() || !isElongatedMask(ma->features(), config)) {
    return -1.0F;
  }
  const ContourMeasures * mb = b.shapeMeasures();
  if (mb == nullptr || mb->features().mask.empty() || !isElongatedMask(mb->features(), config)) {
    return -1.0F;
  }
  return maskDice(*ma, *mb);
}

float centerDistance(const std::array<float, 3> & a, const std::array<float, 3> & b)
{
  const float dx = a[0] - b[0];
  const float dy = a[1] - b[1];
  const float dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

bool matchPrepared(
  const StainHistoryManager::Config & config, const StainHistoryManager::StainRecord & record,
  ContourShape & record_shape, const std::array<float, 3> & center,
  ContourShape & instance_shape)
{
  const int32_t mode = config.match_mode;
  if (mode == 0 || mode == 2) {
    if (centerDistance(center, record.center_3d) > config.match_radius_m) {
      return false;
    }
  }
  if (mode != 1 && mode != 2) {
    return true;
  }
  if (instance_shape.textEmpty() || record_shape.textEmpty()) {
    return mode == 2;
  }
  if (contourDistance(instance_shape, record_shape) <= config.contour_match_thresh) {
    return true;
  }
  if (config.elongated_contour_dice_thresh <= 0.0F) {
    return false;
  }
  return elongatedContourDice(instance_shape, record_shape, config) >=
         config.elongated_contour_dice_thresh;
}

}  // namespace stain_matching

bool StainHistoryManager::matchRecord(
  const StainRecord & record, const Point3f & center, const std::string & contour_b64) const
{
  stain_matching::ContourSession contours = contourSession();
  stain_matching::ContourShape record_shape = contours.storedContour(record.contour_b64);
  stain_matching::ContourShape instance_shape = contours.newContour(contour_b64);
  return stain_matching::matchPrepared(config, record, record_shape, center, instance_shape);
}

float StainHistoryManager::contourDistance(const std::string & a, const std::string & b) const
{
  stain_matching::ContourSession contours = contourSession();
  stain_matching::ContourShape sa = contours.newContour(a);
  stain_matching::ContourShape sb = contours.newContour(b);
  return stain_matching::contourDistance(sa, sb);
}

float StainHistoryManager::elongatedContourDice(const std::string & a, const std::string & b) const
{
  stain_matching::ContourSession contours = contourSession();
  stain_matching::ContourShape sa = contours.newContour(a);
  stain_matching::ContourShape sb = contours.newContour(b);
  return stain_matching::elongatedContourDice(sa, sb, config);
}

using stain_matching::allFinite;
using stain_matching::isCloudUsable;
using stain_matching::kStatusConfirmed;
using stain_matching::resetHistoryResult;
using stain_matching::setCentreAndBox;

// =============================================================================================
// Confirmed old-stain lookup (the read-only side of matching)
// =============================================================================================

namespace
{

std::string metricText(float value)
{
  if (value < 0.0F) {
    return "N/A";
  }
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%f", static_cast<double>(value));
  return buffer;
}

struct LookupCandidate
{
  int32_t class_id = 0;
  const StainHistoryManager::StainRecord * record = nullptr;
  /// Confirmed and not expired: the only records the lookup may match.
  bool eligible = false;
  stain_matching::ContourShape shape;
};

std::vector<LookupCandidate> makeCandidates(int32_t class_id,
  const std::vector<StainHistoryManager::StainRecord> & records, stain_matching::ContourSession & contours)
{
  std::vector<LookupCandidate> out;
  out.reserve(records.size());
  for (const auto & record : records) {
    LookupCandidate c;
    c.class_id = class_id;
    c.record = &record;
    c.eligible = record.status == kStatusConfirmed &&
      !StainHistoryManager::isExpired(record.expires_at);
    c.shape = contours.storedContour(record.contour_b64);
    out.push_back(std::move(c));
  }
  return out;
}

/// The instances of one lookup grouped by class id. Unusable instances are left out with a
/// warning, ignored classes with their reason; the others get their centre and box.
std::map<int32_t, std::vector<std::size_t>> groupLookupInstances(
  const StainHistoryManager::Config & config, const rclcpp::Logger & logger,
  const std::vector<StainHistoryManager::PointCloud> & clouds, std::vector<DirtCloudMeta> & metas)
{
  for (auto & meta : metas) {
    resetHistoryResult(meta);
    meta.no_match_reason.clear();
  }
  const std::size_t n = std::min(clouds.size(), metas.size());
  std::map<int32_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < n; ++i) {
    DirtCloudMeta & meta = metas[i];
    const bool valid = meta.class_id >= 0 && allFinite(meta.bbox_2d) && isCloudUsable(clouds[i]);
    if (!valid) {
      RCLCPP_WARN(logger, "StainHistoryManager: 跳过非法规划脏污实例 index=%zu", i);
      continue;
    }
    setCentreAndBox(clouds[i], meta);
    if (config.ignore_class_ids.count(meta.class_id) != 0) {
      meta.no_match_reason = "IGNORED";
    } else {
      groups[meta.class_id].push_back(i);
    }
  }
  return groups;
}

void setNoMatchReason(
  std::vector<DirtCloudMeta> & metas, const std::vector<std::size_t> & indices, const char * reason)
{
  for (const std::size_t i : indices) {
    metas[i].no_match_reason = reason;
  }
}

/// What one instance's pass over the candidates found: the best match, and the nearest
/// figures its NO_MATCH line and reason report.
struct CandidateScan
{
  std::size_t count = 0;
  const LookupCandidate * best = nullptr;
  float best_distance = std::numeric_limits<float>::infinity();
  float best_shape = -1.0F;
  float best_dice = -1.0F;
  float nearest_3d = std::numeric_limits<float>::infinity();
  float nearest_shape = -1.0F;
  float radius_shape = -1.0F;
  float radius_dice = -1.0F;
  /// Outlines beyond the radius, measured only when the NO_MATCH line is written.
  std::vector<LookupCandidate *> deferred;
};

/// The fixed parts of one lookup: its scope for the log lines and the settings it matches by.
struct LookupScope
{
  const std::string & uuid;
  const std::string & body_part;
  const StainHistoryManager::Config & config;
  const rclcpp::Logger & logger;
  /// The outline distance of a stain beyond the radius only feeds the NO_MATCH line's nearest
  /// figure; it costs a decode per stored stain, so it is measured only for a line that is
  /// written.
  bool info_enabled;
  stain_matching::ContourSession & contours;
};

/// The outline figures of one candidate; false when it is deferred instead.
bool measureOutline(const StainHistoryManager::Config & config, LookupCandidate & candidate,
  stain_matching::ContourShape & instance_shape, float d, bool matched, CandidateScan & scan,
  float & s, float & g)
{
  const float radius = config.match_radius_m;
  if (config.match_mode == 2 && d > radius) {
    // Cannot match and is outside the radius: only the nearest outline figure needs it.
    scan.deferred.push_back(&candidate);
    return false;
  }
  s = stain_matching::contourDistance(instance_shape, candidate.shape);
  // The Dice overlap is only ever reported for a candidate within the radius or for
  // the match itself; measuring it elsewhere would cost a skeleton per stored stain.
  if (s > config.contour_match_thresh && (d <= radius || matched)) {
    g = stain_matching::elongatedContourDice(instance_shape, candidate.shape, config);
  }
  scan.nearest_shape = scan.nearest_shape < 0.0F ? s : std::min(scan.nearest_shape, s);
  if (d <= radius && (scan.radius_shape < 0.0F || s < scan.radius_shape)) {
    scan.radius_shape = s;
    scan.radius_dice = g;
  }
  return true;
}

CandidateScan scanCandidates(const StainHistoryManager::Config & config,
  std::vector<LookupCandidate> & candidates, const DirtCloudMeta & meta,
  stain_matching::ContourShape & instance_shape)
{
  const bool measures_outline = config.match_mode == 1 || config.match_mode == 2;
  CandidateScan scan;
  for (auto & candidate : candidates) {
    if (!candidate.eligible) {
      continue;
    }
    ++scan.count;
    const StainHistoryManager::StainRecord & record = *candidate.record;
    const float d = stain_matching::centerDistance(meta.center_3d, record.center_3d);
    const bool matched = stain_matching::matchPrepared(
      config, record, candidate.shape, meta.center_3d, instance_shape);
    float s = -1.0F;
    float g = -1.0F;
    scan.nearest_3d = std::min(scan.nearest_3d, d);
    if (measures_outline && !instance_shape.textEmpty() && !candidate.shape.textEmpty() &&
      !measureOutline(config, candidate, instance_shape, d, matched, scan, s, g))
    {
      continue;
    }
    const bool better = matched && (scan.best == nullptr || d < scan.best_distance ||
      (d == scan.best_distance && record.stain_id < scan.best->record->stain_id));
    if (better) {
      scan.best = &candidate;
      scan.best_distance = d;
      scan.best_shape = s;
      scan.best_dice = g;
    }
  }
  return scan;
}

void recordMatch(const LookupScope & scope, std::size_t i, int32_t class_id,
  const CandidateScan & scan, DirtCloudMeta & meta)
{
  const StainHistoryManager::StainRecord & record = *scan.best->record;
  const auto & c = meta.center_3d;
  meta.hit_confirmed = true;
  meta.is_old_stain = true;
  meta.stain_id = record.stain_id;
  meta.lifetime_match_count = record.lifetime_match_count;
  meta.history_matched = true;
  meta.history_status = record.status;
  meta.history_match_distance_m = scan.best_distance;
  RCLCPP_INFO(scope.logger, "[StainHistory] match result: uuid=%s body_part=%s dirt_index=%zu "
    "cls=%d hist_cls=%d center_3d=[%.3f,%.3f,%.3f] => MATCHED stain_id=%s dist_3d=%.4fm "
    "contour_dist=%s(limit=%.4f) elongated_dice=%s(limit=%.4f) count=%d candidates=%zu",
    scope.uuid.c_str(), scope.body_part.c_str(), i, class_id, scan.best->class_id,
    static_cast<double>(c[0]), static_cast<double>(c[1]), static_cast<double>(c[2]),
    record.stain_id.c_str(), static_cast<double>(scan.best_distance),
    metricText(scan.best_shape).c_str(), static_cast<double>(scope.config.contour_match_thresh),
    metricText(scan.best_dice).c_str(),
    static_cast<double>(scope.config.elongated_contour_dice_thresh), record.lifetime_match_count,
    scan.count);
}

/// Why the nearest stored stain did not match: too far, or an outline within the radius that
/// differs too much; empty when neither figure says.
std::string noMatchReason(const StainHistoryManager::Config & config, const CandidateScan & scan)
{
  const float radius = config.match_radius_m;
  char reason[160];
  if (scan.nearest_3d > radius) {
    std::snprintf(reason, sizeof(reason), "3D:%.3fm>[%.3fm]",
      static_cast<double>(scan.nearest_3d), static_cast<double>(radius));
    return reason;
  }
  if (scan.radius_shape < 0.0F) {
    return std::string();
  }
  if (scan.radius_dice >= 0.0F && config.elongated_contour_dice_thresh > 0.0F) {
    std::snprintf(reason, sizeof(reason), "CONTOUR:%.3f>[%.3f] DICE:%.3f<[%.3f]",
      static_cast<double>(scan.radius_shape), static_cast<double>(config.contour_match_thresh),
      static_cast<double>(scan.radius_dice),
      static_cast<double>(config.elongated_contour_dice_thresh));
  } else {
    std::snprintf(reason, sizeof(reason), "CONTOUR:%.3f>[%.3f]",
      static_cast<double>(scan.radius_shape), static_cast<double>(config.contour_match_thresh));
  }
  return reason;
}

void recordNoMatch(const LookupScope & scope, std::size_t i, int32_t class_id,
  CandidateScan & scan, stain_matching::ContourShape & instance_shape, DirtCloudMeta & meta)
{
  if (scope.info_enabled) {
    for (LookupCandidate * candidate : scan.deferred) {
      const float s = stain_matching::contourDistance(instance_shape, candidate->shape);
      scan.nearest_shape = scan.nearest_shape < 0.0F ? s : std::min(scan.nearest_shape, s);
    }
  }
  const auto & c = meta.center_3d;
  RCLCPP_INFO(scope.logger, "[StainHistory] match result: uuid=%s body_part=%s dirt_index=%zu "
    "cls=%d center_3d=[%.3f,%.3f,%.3f] => NO_MATCH candidates=%zu nearest_3d=%.4fm(limit=%.4f) "
    "nearest_contour=%s(limit=%.4f)",
    scope.uuid.c_str(), scope.body_part.c_str(), i, class_id, static_cast<double>(c[0]),
    static_cast<double>(c[1]), static_cast<double>(c[2]), scan.count,
    static_cast<double>(scan.nearest_3d), static_cast<double>(scope.config.match_radius_m),
    metricText(scan.nearest_shape).c_str(), static_cast<double>(scope.config.contour_match_thresh));
  std::string reason = noMatchReason(scope.config, scan);
  if (!reason.empty()) {
    meta.no_match_reason = std::move(reason);
  }
}

/// Looks up every instance of one class among `candidates`.
void lookUpClassGroup(const LookupScope & scope, int32_t class_id,
  const std::vector<std::size_t> & indices, std::vector<LookupCandidate> & candidates,
  std::vector<DirtCloudMeta> & metas)
{
  for (const std::size_t i : indices) {
    DirtCloudMeta & meta = metas[i];
    stain_matching::ContourShape instance_shape = scope.contours.newContour(meta.contour_b64);
    CandidateScan scan = scanCandidates(scope.config, candidates, meta, instance_shape);
    if (scan.best != nullptr) {
      recordMatch(scope, i, class_id, scan, meta);
    } else if (scan.count == 0) {
      meta.no_match_reason = "NO_CONF";
    } else {
      recordNoMatch(scope, i, class_id, scan, instance_shape, meta);
    }
  }
}

bool infoLogEnabled(const rclcpp::Logger & logger)
{
  const char * logger_name = logger.get_name();
  return logger_name != nullptr &&
         rcutils_logging_logger_is_enabled_for(logger_name, RCUTILS_LOG_SEVERITY_INFO);
}

}  // namespace

bool StainHistoryManager::matchConfirmedOldStains(
  const std::string & uuid, const std::string & /*toilet_state*/, const std::string & body_part,
  const std::vector<PointCloud> & clouds, std::vector<DirtCloudMeta> & metas)
{
  if (!config.filter_enabled) {
    return true;
  }
  if (!isValidUuid(uuid)) {
    RCLCPP_WARN(logger, "StainHistoryManager: 拒绝非法 uuid='%s'", uuid.c_str());
    return false;
  }
  if (body_part.empty()) {
    return false;
  }
  const auto groups = groupLookupInstances(config, logger, clouds, metas);

  std::lock_guard<std::mutex> guard(getFileMutex(uuid));
  const LockedHistory opened =
    openLockedHistory(uuid, HistoryAccess::Read, false, "获取历史文件共享锁失败");
  if (!opened.opened) {
    return false;
  }
  const auto part_it = opened.file.body_parts.find(body_part);
  if (part_it == opened.file.body_parts.end()) {
    for (const auto & group : groups) {
      setNoMatchReason(metas, group.second, "NO_HIST");
    }
    return true;
  }
  const BodyPartBuckets & buckets = part_it->second;
  stain_matching::ContourSession contours = contourSession();
  std::vector<LookupCandidate> shared_candidates;
  if (config.cross_class_match) {
    for (const auto & bucket : buckets) {
      auto more = makeCandidates(bucket.first, bucket.second, contours);
      std::move(more.begin(), more.end(), std::back_inserter(shared_candidates));
    }
  }
  const LookupScope scope{uuid, body_part, config, logger, infoLogEnabled(logger), contours};
  for (const auto & group : groups) {
    std::vector<LookupCandidate> own_candidates;
    std::vector<LookupCandidate> * candidates = &shared_candidates;
    if (!config.cross_class_match) {
      const auto bucket_it = buckets.find(group.first);
      if (bucket_it == buckets.end()) {
        setNoMatchReason(metas, group.second, "NO_CLASS");
        continue;
      }
      own_candidates = makeCandidates(group.first, bucket_it->second, contours);
      candidates = &own_candidates;
    }
    if (candidates->empty()) {
      setNoMatchReason(metas, group.second, "NO_HIST");
      continue;
    }
    lookUpClassGroup(scope, group.first, group.second, *candidates, metas);
  }
  warnUnmeasuredContours(contours, "old-stain lookup", uuid);
  return true;
}

}  // namespace tarvic_ns
