// YOLO result parsing and the steps that follow it before projection: class filter, same-class
// box suppression and the instance pixel sets clipped to a small image. Parse errors are
// std::runtime_error naming "yolo_result"; any other exception is a finding.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include <orvane_base_utils/yolo_mask_parser.hpp>

#include "fuzz_support.hpp"

namespace yolo = orvane_base_utils::yolo_mask_parser;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  tarvic_fuzz::silenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, std::size_t size)
{
  const std::string input(reinterpret_cast<const char *>(data), size);
  yolo::ParsedYolo parsed;
  try {
    parsed = yolo::parseYoloResult(input, tarvic_fuzz::logger());
  } catch (const std::runtime_error & e) {
    if (std::string(e.what()).find("yolo_result") == std::string::npos) {
      tarvic_fuzz::finding(std::string("parse error without \"yolo_result\": ") + e.what(), input);
    }
    return 0;
  } catch (const std::exception & e) {
    tarvic_fuzz::finding(std::string("parse threw a non-runtime_error: ") + e.what(), input);
  }
  std::set<int32_t> classes;
  for (const auto & detection : parsed.detections) {
    classes.insert(detection.class_id);
  }
  const yolo::ParsedYolo kept = yolo::sameClassBboxNms(yolo::filterParsedYolo(parsed, classes), 0.5F,
    tarvic_fuzz::logger());
  const cv::Size image(64, 48);
  for (const auto & set : yolo::buildInstancePixelSets(kept, image, tarvic_fuzz::logger())) {
    for (const cv::Point & pixel : set.pixels) {
      if (pixel.x < 0 || pixel.y < 0 || pixel.x >= image.width || pixel.y >= image.height) {
        tarvic_fuzz::finding("an instance pixel lies outside the image", input);
      }
    }
  }
  return 0;
}
