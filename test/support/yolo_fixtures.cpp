/*
 * Makes images, encoded files and YOLO results in memory, so that tests need no recorded data. PNG
 * and JPEG files with unusual headers are put together byte by byte, with lengths and checksums
 * that agree with their content. YoloResultBuilder collects detections in parallel lists and
 * json() joins them into one reply; withWidenedFirstInstanceMask then alters such a reply.
 */
#include "support/yolo_fixtures.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <orvane_base_utils/base64.hpp>

namespace tarvic_test
{

cv::Mat makeDepthImage(int width, int height, const std::function<uint16_t(int, int)> & depth_of)
{
  cv::Mat depth(height, width, CV_16UC1);
  for (int r = 0; r < height; ++r) {
    auto * row = depth.ptr<uint16_t>(r);
    for (int c = 0; c < width; ++c) {
      // The callback takes the column first, the reverse of OpenCV's (row, column) order.
      row[c] = depth_of(c, r);
    }
  }
  return depth;
}

cv::Mat makeFlatDepthImage(int width, int height, uint16_t depth_mm)
{
  return cv::Mat(height, width, CV_16UC1, cv::Scalar(depth_mm));
}

void writePng(const std::string & path, const cv::Mat & image)
{
  if (!cv::imwrite(path, image)) {
    throw std::runtime_error("cannot write test image " + path);
  }
}

namespace
{

uint32_t crc32Of(const unsigned char * data, std::size_t size)
{
  uint32_t crc = 0xFFFFFFFFU;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      // 0U - (crc & 1U) is all ones when the lowest bit is set and zero otherwise, so the
      // polynomial is applied only for a set bit, without a branch.
      crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
  }
  return ~crc;
}

void putBigEndian32(std::vector<unsigned char> & bytes, std::size_t offset, uint32_t value)
{
  for (int i = 0; i < 4; ++i) {
    // The shifts run 24, 16, 8, 0, highest byte first: 4096 becomes 00 00 10 00.
    bytes[offset + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (24 - 8 * i));
  }
}

}  // namespace

std::vector<unsigned char> pngAnnouncing(const cv::Mat & image, uint32_t width, uint32_t height)
{
  std::vector<unsigned char> bytes;
  if (!cv::imencode(".png", image, bytes)) {
    throw std::runtime_error("cannot encode test image");
  }
  // IHDR: length at 8, type at 12, width at 16, height at 20, 13 data bytes, CRC at 29.
  putBigEndian32(bytes, 16, width);
  putBigEndian32(bytes, 20, height);
  // A PNG checksum covers the chunk type and data but not the length: 4 + 13 = 17 bytes from
  // offset 12. It has to come after both sizes are written, or it would match the old header.
  putBigEndian32(bytes, 29, crc32Of(bytes.data() + 12, 17));
  return bytes;
}

std::vector<unsigned char> progressiveJpeg(uint16_t width, uint16_t height, std::size_t scans,
  const std::vector<unsigned char> & scan_data)
{
  const auto high = [](uint16_t value) { return static_cast<unsigned char>(value >> 8); };
  const auto low = [](uint16_t value) { return static_cast<unsigned char>(value & 0xFF); };
  std::vector<unsigned char> bytes = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};  // SOI, DQT table 0
  // All 64 quantization steps are 1. With the two length bytes and the table id they make up the
  // announced 0x43 = 67.
  bytes.insert(bytes.end(), 64, 1);
  // SOF2 (progressive): 8-bit samples, height, width, one component (id 1, 1x1, table 0).
  bytes.insert(bytes.end(), {0xFF, 0xC2, 0x00, 0x0B, 0x08, high(height), low(height), high(width), low(width),
    0x01, 0x01, 0x11, 0x00});
  // DHT: DC table 0 with one code of one bit for category 0.
  bytes.insert(bytes.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01});
  // The 16 counts of codes per length are the 1 above and these 15 zeros. The announced 0x14 = 20
  // is 2 length bytes, 1 table id, 16 counts and 1 symbol.
  bytes.insert(bytes.end(), 15, 0);
  bytes.push_back(0x00);
  for (std::size_t i = 0; i < scans; ++i) {
    // SOS: component 1 with table 0, spectral selection 0..0, no successive approximation.
    bytes.insert(bytes.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00});
    bytes.insert(bytes.end(), scan_data.begin(), scan_data.end());
  }
  bytes.insert(bytes.end(), {0xFF, 0xD9});
  return bytes;
}

std::vector<unsigned char> jpegScanBomb()
{
  // Each scan without data takes 10 bytes, so 5000 scans take 50,000, while each one covers 512 x
  // 512 = 262,144 blocks of 8 x 8 pixels.
  return progressiveJpeg(4096, 4096, 5000);
}

std::vector<unsigned char> withStrayBytesBetweenSegments(const std::vector<unsigned char> & jpeg,
  const std::vector<unsigned char> & stray)
{
  // The start-of-image marker has no length field, so it is copied apart from the loop; `jpeg`
  // must hold at least these two bytes.
  std::vector<unsigned char> out(jpeg.begin(), jpeg.begin() + 2);
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
    if (pos > 2) {
      out.insert(out.end(), stray.begin(), stray.end());
    }
    // Entropy-coded data follows the start-of-scan header and has no segment lengths to walk by,
    // so everything from here on is copied unchanged below.
    if (jpeg[pos + 1] == 0xDA) {
      break;
    }
    // The big-endian length counts its own two bytes but not the marker's two. For the first table
    // of progressiveJpeg it is 67, so a segment at 2 ends at 2 + 2 + 67 = 71. The minimum keeps a
    // length that runs past the input inside it.
    const std::size_t end = std::min(jpeg.size(), pos + 2 + (std::size_t{jpeg[pos + 2]} << 8 | jpeg[pos + 3]));
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(pos), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    pos = end;
  }
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(pos), jpeg.end());
  return out;
}

void writeBytes(const std::string & path, const std::vector<unsigned char> & bytes)
{
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one check covers opening and
  // writing. Parent directories are not created here, unlike in writeTextFile.
  if (!out) {
    throw std::runtime_error("cannot write test file " + path);
  }
}

void makeFifo(const std::string & path)
{
  // mkfifo also fails when something already exists at the path.
  if (::mkfifo(path.c_str(), 0600) != 0) {
    throw std::runtime_error("cannot make fifo " + path);
  }
}

cv::Mat makeColorImage(int width, int height, const cv::Scalar & bgr)
{
  return cv::Mat(height, width, CV_8UC3, bgr);
}

std::string encodeMaskPng(const cv::Mat & mask)
{
  std::vector<unsigned char> bytes;
  if (!cv::imencode(".png", mask, bytes)) {
    throw std::runtime_error("cannot encode test mask");
  }
  return orvane_base_utils::encodeBase64(bytes);
}

cv::Mat makeFullMask(int width, int height)
{
  return cv::Mat(height, width, CV_8UC1, cv::Scalar(255));
}

cv::Mat makeEllipseMask(int width, int height)
{
  cv::Mat mask(height, width, CV_8UC1, cv::Scalar(0));
  // Each half axis stops one pixel short of the border and is at least 1: a width of 10 gives
  // centre 5 and half axis 4, so columns 1 to 9.
  cv::ellipse(mask, cv::Point(width / 2, height / 2), cv::Size(std::max(1, width / 2 - 1),
    std::max(1, height / 2 - 1)), 0.0, 0.0, 360.0, cv::Scalar(255), cv::FILLED);
  return mask;
}

YoloResultBuilder & YoloResultBuilder::add(const std::array<double, 4> & bbox_xyxy, double conf,
  int cls, const cv::Mat & mask)
{
  // Taken before the push, this is the detection's position in the lists. Detections without a
  // mask add no entry to masks_, so input_index is what ties a mask to its box.
  const std::size_t index = bboxes_.size();
  bboxes_.push_back({bbox_xyxy[0], bbox_xyxy[1], bbox_xyxy[2], bbox_xyxy[3]});
  confs_.push_back(conf);
  classes_.push_back(cls);
  // The area is that of the box, not of the mask's pixels: corners (10, 20) and (30, 50) give 20 *
  // 30 = 600.
  areas_.push_back((bbox_xyxy[2] - bbox_xyxy[0]) * (bbox_xyxy[3] - bbox_xyxy[1]));
  if (!mask.empty()) {
    masks_.push_back({{"input_index", index}, {"width", mask.cols}, {"height", mask.rows},
      {"mask_base64", encodeMaskPng(mask)}});
  }
  return *this;
}

YoloResultBuilder & YoloResultBuilder::addFilled(const std::array<int, 4> & bbox_xyxy, double conf, int cls)
{
  return add({static_cast<double>(bbox_xyxy[0]), static_cast<double>(bbox_xyxy[1]),
      static_cast<double>(bbox_xyxy[2]), static_cast<double>(bbox_xyxy[3])}, conf, cls,
    makeFullMask(bbox_xyxy[2] - bbox_xyxy[0], bbox_xyxy[3] - bbox_xyxy[1]));
}

YoloResultBuilder & YoloResultBuilder::classMask(const std::string & key, const cv::Mat & mask)
{
  class_masks_[key] = encodeMaskPng(mask);
  return *this;
}

nlohmann::json YoloResultBuilder::json() const
{
  nlohmann::json out = {{"success", true}, {"message", "ok"}, {"bbox_xyxy_list", bboxes_},
    {"conf_list", confs_}, {"cls_list", classes_}, {"area_list", areas_},
    {"instance_masks", masks_}};
  if (!class_masks_.empty()) {
    out["mask_b64_by_class"] = class_masks_;
  }
  return out;
}

nlohmann::json makeTransformJson(const std::array<double, 3> & translation,
  const std::array<double, 4> & rotation_wxyz)
{
  return {{"translation", {translation[0], translation[1], translation[2]}},
    {"rotation", {rotation_wxyz[0], rotation_wxyz[1], rotation_wxyz[2], rotation_wxyz[3]}},
    {"format", "wxyz"}};
}

nlohmann::json identityTransformJson()
{
  return makeTransformJson({0.0, 0.0, 0.0}, {1.0, 0.0, 0.0, 0.0});
}

nlohmann::json withWidenedFirstInstanceMask(nlohmann::json result, int side)
{
  nlohmann::json & box = result["bbox_xyxy_list"][0];
  for (nlohmann::json & mask : result["instance_masks"]) {
    if (mask["input_index"] != 0) {
      continue;
    }
    const cv::Mat small = cv::imdecode(orvane_base_utils::decodeBase64(mask["mask_base64"].get<std::string>()),
      cv::IMREAD_UNCHANGED);
    cv::Mat large = cv::Mat::zeros(side, side, CV_8UC1);
    // The region shares its pixels with `large`, so the copy lands there. The old mask, placed at
    // the box's corner, must fit inside `side` x `side`, or taking the region throws.
    small.copyTo(large(cv::Rect(box[0].get<int>(), box[1].get<int>(), small.cols, small.rows)));
    mask["mask_base64"] = encodeMaskPng(large);
    mask["width"] = side;
    mask["height"] = side;
  }
  // `box` refers into `result` and gave the paste position above, so it may be overwritten only
  // after the loop.
  box = {0, 0, side, side};
  if (result.contains("area_list")) {
    result["area_list"][0] = side * side;
  }
  return result;
}

}  // namespace tarvic_test
