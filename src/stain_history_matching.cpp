// Stain matching: centre distance, Hu-moment contour distance and, for streaks and drips, the
// Dice overlap of size-normalised masks.
#include "stain_history_matching.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <orvane_base_utils/base64.hpp>

namespace tarvic_ns
{
namespace stain_matching
{

namespace
{

// The gap between the canvas and the long side leaves a margin of (96 - 84) / 2 = 6 pixels at both
// ends. Two masks can only be overlapped because both use these same two sizes.
constexpr int kNormalisedCanvas = 96;
constexpr double kNormalisedLongSide = 84.0;
// Longer over shorter side of the upright bounding box: 30 x 20 gives 1.5 and counts as stretched,
// 28 x 20 gives 1.4 and does not.
constexpr float kElongatedAspectRatio = 1.45F;

// Does no bounds check: the caller must have made sure that offset + 3 is inside the vector.
uint32_t readBigEndian32(const std::vector<unsigned char> & bytes, std::size_t offset)
{
  // Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
  // would not fit a signed int. The bytes 00 00 02 80 give 640.
  return (static_cast<uint32_t>(bytes[offset]) << 24) |
         (static_cast<uint32_t>(bytes[offset + 1]) << 16) |
         (static_cast<uint32_t>(bytes[offset + 2]) << 8) | static_cast<uint32_t>(bytes[offset + 3]);
}

// The same contract as the 32-bit reader, with offset + 1 as the last byte read.
uint32_t readBigEndian16(const std::vector<unsigned char> & bytes, std::size_t offset)
{
  return (static_cast<uint32_t>(bytes[offset]) << 8) | static_cast<uint32_t>(bytes[offset + 1]);
}

/// Image size announced by a PNG or JPEG header, so that an oversized image is refused before
/// the decoder allocates it. False when the header is not one of these or cannot be read.
bool announcedImageSize(const std::vector<unsigned char> & bytes, uint64_t & width, uint64_t & height)
{
  static const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // 24 bytes reach just past the height field: the signature fills 0 to 7, the chunk length 8 to
  // 11, its type 12 to 15, width 16 to 19 and height 20 to 23.
  if (bytes.size() >= 24 && std::equal(kPngSignature, kPngSignature + 8, bytes.begin()) &&
    bytes[12] == 'I' && bytes[13] == 'H' && bytes[14] == 'D' && bytes[15] == 'R')
  {
    width = readBigEndian32(bytes, 16);
    height = readBigEndian32(bytes, 20);
    return true;
  }
  if (bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
    // Walks the JPEG segments from just behind the two-byte start marker until a frame header
    // gives the size.
    std::size_t pos = 2;
    // Four bytes are needed for the marker and the length behind it. Each turn that does not
    // return moves pos forward, so the walk ends with the data.
    while (pos + 4 <= bytes.size()) {
      if (bytes[pos] != 0xFF) {
        return false;
      }
      const unsigned char marker = bytes[pos + 1];
      if (marker == 0xFF) {  // fill byte
        // Steps by one, not two, because the second 0xFF may itself be the prefix of the real
        // marker.
        ++pos;
        continue;
      }
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {  // markers without a length
        pos += 2;
        continue;
      }
      const uint32_t length = readBigEndian16(bytes, pos + 2);
      // The three excluded codes lie inside the frame header range but hold Huffman tables, a
      // reserved extension and arithmetic coding conditions, so they carry no size.
      const bool is_frame_header = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
        marker != 0xC8 && marker != 0xCC;
      if (is_frame_header) {
        // The width ends at pos + 8, so nine bytes must be there.
        if (pos + 9 > bytes.size()) {
          return false;
        }
        // Height is stored before width, behind the one-byte sample precision at pos + 4.
        height = readBigEndian16(bytes, pos + 5);
        width = readBigEndian16(bytes, pos + 7);
        return true;
      }
      // The length counts its own two bytes, so a smaller value cannot belong to a valid segment.
      if (length < 2) {
        return false;
      }
      // The two marker bytes are not part of the length: a segment at 2 with length 16 puts the
      // next marker at 20.
      pos += 2 + length;
    }
  }
  return false;
}

/// Index of the contour with the most points (first among equals); -1 for an empty list.
int largestContourIndex(const std::vector<std::vector<cv::Point>> & contours)
{
  // Size means stored points, not area. The contours come with straight runs reduced to their end
  // points, so a plain rectangle counts four while a smaller ragged blob may count more.
  int best = -1;
  std::size_t best_size = 0;
  for (std::size_t i = 0; i < contours.size(); ++i) {
    // The test for a negative index lets the first contour in whatever its size; the strict
    // comparison keeps the earlier one on a tie.
    if (best < 0 || contours[i].size() > best_size) {
      best = static_cast<int>(i);
      best_size = contours[i].size();
    }
  }
  return best;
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

  // Drawn at full image size because the contour's points are in image coordinates. Only the outer
  // contour is filled, so holes in the original mask become foreground in the measures taken from
  // this image.
  cv::Mat filled = cv::Mat::zeros(size, CV_8UC1);
  const std::vector<std::vector<cv::Point>> one{contour};
  cv::drawContours(filled, one, 0, cv::Scalar(255), cv::FILLED, cv::LINE_8);

  // Normalised overlap mask: the longer side of the box spans 84 pixels, centred on 96 x 96.
  {
    // The smaller scale makes the long side fit and keeps the proportions. A 40 x 10 box gets s =
    // 2.1, becomes 84 x 21 and is pasted at (6, 37).
    const double s = std::min(kNormalisedLongSide / w, kNormalisedLongSide / h);
    const int nw = std::max(1, static_cast<int>(std::lround(w * s)));
    // A very thin shape could round to nothing, which resize refuses: 200 x 1 has s = 0.42, so the
    // height rounds to 0 and is raised to 1.
    const int nh = std::max(1, static_cast<int>(std::lround(h * s)));
    cv::Mat resized;
    cv::resize(filled(box), resized, cv::Size(nw, nh), 0.0, 0.0, cv::INTER_LINEAR);
    // Linear interpolation leaves grey edge pixels; the cut at 127 makes the mask binary again.
    cv::threshold(resized, resized, 127, 255, cv::THRESH_BINARY);
    f.mask = cv::Mat::zeros(kNormalisedCanvas, kNormalisedCanvas, CV_8UC1);
    resized.copyTo(f.mask(cv::Rect((kNormalisedCanvas - nw) / 2, (kNormalisedCanvas - nh) / 2,
      nw, nh)));
  }

  f.aspect_ratio = static_cast<float>(std::max(w, h)) / static_cast<float>(std::min(w, h));
  // contourArea measures the polygon through the pixel centres, so even a solid box stays below 1:
  // 40 x 10 gives 39 * 9 / 400 = 0.8775. The 64-bit product keeps w * h from overflowing.
  f.fill_ratio = static_cast<float>(cv::contourArea(contour, false)) /
    static_cast<float>(static_cast<int64_t>(w) * h);
  f.foreground_pixels = cv::countNonZero(filled);

  // The remaining measures only see the shape and its immediate zero surroundings: work on the
  // box grown by one pixel (clipped to the image). Image edges stay image edges, and the zero
  // ring keeps erosion, dilation and the distance transform exactly as on the full image.
  const cv::Rect roi = (cv::Rect(box.x - 1, box.y - 1, w + 2, h + 2)) &
    cv::Rect(0, 0, size.width, size.height);
  const cv::Mat shape = filled(roi).clone();

  // Principal axes of the pixel coordinates (full-image coordinates, row by row).
  {
    double sx = 0.0;
    double sy = 0.0;
    std::size_t n = 0;
    for (int r = 0; r < shape.rows; ++r) {
      const unsigned char * row = shape.ptr<unsigned char>(r);
      for (int c = 0; c < shape.cols; ++c) {
        if (row[c] != 0) {
          sx += static_cast<double>(c + roi.x);
          sy += static_cast<double>(r + roi.y);
          ++n;
        }
      }
    }
    // With fewer than three pixels pca_ratio keeps its default.
    if (n >= 3) {
      const double mx = sx / static_cast<double>(n);
      const double my = sy / static_cast<double>(n);
      double sxx = 0.0;
      double sxy = 0.0;
      double syy = 0.0;
      for (int r = 0; r < shape.rows; ++r) {
        const unsigned char * row = shape.ptr<unsigned char>(r);
        for (int c = 0; c < shape.cols; ++c) {
          if (row[c] != 0) {
            const double dx = static_cast<double>(c + roi.x) - mx;
            const double dy = static_cast<double>(r + roi.y) - my;
            sxx += dx * dx;
            sxy += dx * dy;
            syy += dy * dy;
          }
        }
      }
      sxx /= static_cast<double>(n);
      sxy /= static_cast<double>(n);
      syy /= static_cast<double>(n);
      // Closed form for the eigenvalues of the 2 x 2 covariance matrix, (sxx + syy ± disc) / 2.
      // With sxx = 16, syy = 4 and sxy = 0, disc is 12, the eigenvalues are 16 and 4, and the
      // ratio of spreads is sqrt(16 / 4) = 2.
      const double disc = std::sqrt(4.0 * sxy * sxy + (sxx - syy) * (sxx - syy));
      const double lambda_min = (sxx + syy - disc) * 0.5;
      // A perfectly straight one-pixel line has no spread across its axis; the guard avoids
      // dividing by zero and leaves pca_ratio at its default.
      if (lambda_min > 1e-6) {
        f.pca_ratio = static_cast<float>(std::sqrt(((sxx + syy) + disc) * 0.5 / lambda_min));
      }
    }
  }

  // Morphological skeleton (Lantuejoul).
  cv::Mat img;
  // Works on a separate image because the loop below wears it away, while the distance transform
  // still needs the shape intact.
  cv::threshold(shape, img, 0, 255, cv::THRESH_BINARY);
  cv::Mat skel = cv::Mat::zeros(img.size(), CV_8UC1);
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3),
      cv::Point(-1, -1));
  cv::Mat eroded;
  cv::Mat opened;
  cv::Mat residue;
  while (cv::countNonZero(img) > 0) {
    cv::erode(img, eroded, kernel);
    cv::dilate(eroded, opened, kernel);
    // What opening removes is the part too thin for the kernel at this stage, and that is added to
    // the skeleton. A lone pixel erodes to nothing and so becomes skeleton itself.
    cv::subtract(img, opened, residue);
    cv::bitwise_or(skel, residue, skel);
    // The eroded image is the input of the next pass, and the old buffer is reused for its output.
    std::swap(img, eroded);
  }
  f.skeleton_length = static_cast<float>(cv::countNonZero(skel));
  const float diag = std::sqrt(static_cast<float>(static_cast<int64_t>(w) * w +
    static_cast<int64_t>(h) * h));
  if (diag > 0.0F) {
    f.skeleton_diagonal_ratio = f.skeleton_length / diag;
  }

  cv::Mat dist;
  // Gives each shape pixel its distance to the nearest zero pixel, about half the local width when
  // read on the skeleton; hence the doubling below.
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
    // For an even count this is the upper of the two middle values.
    f.median_width = widths[widths.size() / 2];
    if (f.median_width > 0.0F) {
      // Length in units of width: 60 skeleton pixels with a median width of 4 give 15.
      f.skeleton_ratio = f.skeleton_length / f.median_width;
    }
  }
  return f;
}

}  // namespace

cv::Mat decodeContourMask(const std::string & text)
{
  // Every failure in this function ends in an empty image, so callers have one case to test. The
  // text length is checked before any decoding is paid for.
  if (text.empty() || text.size() > kMaxContourBase64Chars) {
    return cv::Mat();
  }
  const std::vector<unsigned char> bytes = orvane_base_utils::decodeBase64(text);
  if (bytes.empty()) {
    return cv::Mat();
  }
  uint64_t width = 0;
  uint64_t height = 0;
  // A side equal to the limit is accepted. Data with no readable PNG or JPEG size passes on to the
  // decoder and is measured after decoding instead.
  if (announcedImageSize(bytes, width, height) &&
    (width > static_cast<uint64_t>(kMaxContourImageSide) ||
    height > static_cast<uint64_t>(kMaxContourImageSide)))
  {
    return cv::Mat();
  }
  cv::Mat image;
  try {
    image = cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
  } catch (const cv::Exception &) {
    return cv::Mat();
  }
  if (image.empty() || image.cols > kMaxContourImageSide || image.rows > kMaxContourImageSide ||
    image.type() != CV_8UC1)
  {
    return cv::Mat();
  }
  return image;
}

MaskShapeFeatures computeMaskShapeFeatures(const cv::Mat & image)
{
  if (image.empty()) {
    return MaskShapeFeatures();
  }
  cv::Mat shape;
  // Any non-zero pixel counts as foreground, however dark.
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
  // Both gates must pass before shape is looked at: enough pixels for the ratios to mean
  // something, and a box that is not mostly filled. Then either of the two signs below is enough.
  if (f.foreground_pixels < config.elongated_min_foreground_pixels) {
    return false;
  }
  if (f.fill_ratio > config.elongated_fill_ratio_thresh) {
    return false;
  }
  // The box is upright, so a diagonal streak in a 50 x 50 box has aspect ratio 1; the principal
  // axes follow its real direction.
  const bool stretched = f.aspect_ratio >= kElongatedAspectRatio ||
    f.pca_ratio >= config.elongated_pca_ratio_thresh;
  // Meant to hold for bent shapes too: the skeleton must be long against both its width and the
  // box diagonal.
  const bool thin_skeleton = f.skeleton_ratio >= config.elongated_skeleton_ratio_thresh &&
    f.skeleton_diagonal_ratio >= config.elongated_skeleton_diagonal_thresh;
  return stretched || thin_skeleton;
}

void ContourShape::decode()
{
  if (decoded_) {
    return;
  }
  // Set before the work, so that text which fails to decode is not tried again on every call.
  decoded_ = true;
  if (textEmpty()) {
    return;
  }
  image_ = decodeContourMask(*text_);
  if (image_.empty()) {
    return;
  }
  // findContours sees every non-zero pixel as foreground, so these are also the contours of
  // the thresholded shape that the features start from.
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(image_.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  const int best = largestContourIndex(contours);
  if (best >= 0) {
    largest_ = std::move(contours[static_cast<std::size_t>(best)]);
    has_contour_ = true;
  }
}

const std::vector<cv::Point> * ContourShape::largestContour()
{
  // The pointer refers to a member, so it is valid only as long as this object; null means that no
  // contour could be had.
  decode();
  return has_contour_ ? &largest_ : nullptr;
}

const MaskShapeFeatures & ContourShape::features()
{
  if (!features_done_) {
    // Also set first. Without a contour the features stay at their defaults, whose empty mask is
    // what elongatedContourDice tests for.
    features_done_ = true;
    decode();
    if (has_contour_) {
      features_ = featuresFromContour(image_.size(), largest_);
    }
  }
  return features_;
}

float contourDistance(ContourShape & a, ContourShape & b)
{
  if (a.textEmpty() || b.textEmpty()) {
    return kNoContourDistance;
  }
  // The second shape is decoded only once the first has given a contour.
  const std::vector<cv::Point> * ca = a.largestContour();
  if (ca == nullptr) {
    return kNoContourDistance;
  }
  const std::vector<cv::Point> * cb = b.largestContour();
  if (cb == nullptr) {
    return kNoContourDistance;
  }
  // Compares logarithms of the Hu moments, which ignore position, scale and rotation; identical
  // contours give 0 and larger values mean less alike.
  return static_cast<float>(cv::matchShapes(*ca, *cb, cv::CONTOURS_MATCH_I2, 0.0));
}

float elongatedContourDice(
  ContourShape & a, ContourShape & b, const StainHistoryManager::Config & config)
{
  // -1 says that the pair cannot be judged, which stays distinct from a real result between 0 and
  // 1.
  if (a.textEmpty() || b.textEmpty()) {
    return -1.0F;
  }
  const MaskShapeFeatures & fa = a.features();
  if (fa.mask.empty() || !isElongatedMask(fa, config)) {
    return -1.0F;
  }
  const MaskShapeFeatures & fb = b.features();
  if (fb.mask.empty() || !isElongatedMask(fb, config)) {
    return -1.0F;
  }
  cv::Mat both;
  cv::bitwise_and(fa.mask, fb.mask, both);
  const int inter = cv::countNonZero(both);
  const int total = cv::countNonZero(fa.mask) + cv::countNonZero(fb.mask);
  if (total < 1) {
    return -1.0F;
  }
  // Masks of 1700 and 1500 pixels sharing 1200 give 2400 / 3200 = 0.75. Position and size are
  // normalised away but rotation is not, so an upright streak and a level one overlap little.
  return 2.0F * static_cast<float>(inter) / static_cast<float>(total);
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
  // Mode 0 tests the centre, 1 the contour and 2 both. The cheap centre test runs first and can
  // spare the decoding.
  if (mode == 0 || mode == 2) {
    if (centerDistance(center, record.center_3d) > config.match_radius_m) {
      return false;
    }
  }
  // Mode 0 has passed its only test by now; a value outside 0 to 2 gets here untested and matches
  // too.
  if (mode != 1 && mode != 2) {
    return true;
  }
  if (instance_shape.textEmpty() || record_shape.textEmpty()) {
    // With a contour text missing, mode 2 rests on the centre that has already matched, while mode
    // 1 has nothing to compare.
    return mode == 2;
  }
  if (contourDistance(instance_shape, record_shape) <= config.contour_match_thresh) {
    return true;
  }
  // A threshold of zero or less switches the Dice test off. It must not reach the comparison
  // below, where the -1 of an unjudged pair could satisfy a negative threshold.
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
  // The shapes take pointers to the strings and decode on first use, so the strings must outlive
  // them. Both are local, so nothing decoded is kept for the next call.
  stain_matching::ContourShape record_shape(&record.contour_b64);
  stain_matching::ContourShape instance_shape(&contour_b64);
  return stain_matching::matchPrepared(config, record, record_shape, center, instance_shape);
}

float StainHistoryManager::contourDistance(const std::string & a, const std::string & b) const
{
  stain_matching::ContourShape sa(&a);
  stain_matching::ContourShape sb(&b);
  return stain_matching::contourDistance(sa, sb);
}

float StainHistoryManager::elongatedContourDice(const std::string & a, const std::string & b) const
{
  stain_matching::ContourShape sa(&a);
  stain_matching::ContourShape sb(&b);
  return stain_matching::elongatedContourDice(sa, sb, config);
}

}  // namespace tarvic_ns
