// One request's image decoding work, estimated from the images' headers before any is decoded
// (orvane_base_utils::imageDecodeCost, nanoseconds of one core). Every service and the offline
// replay keep one ledger per request, with one rule per kind of image:
//   - what the plan needs (the depth frame, the instance masks and the outline found in each) is
//     added whatever it costs, and the request is refused when the sum passes the plan budget;
//   - a contour (arriving with a history update or stored in a history) is its decoding plus its
//     outline, as an instance mask is; it is taken while it fits the plan budget, else it stays
//     unmeasured and cannot match by outline in that call;
//   - pictures drawn for people (the colour frame, the pictures drawn on it, the class masks
//     blended into them) have a budget of their own: what does not fit is left out, never the plan.
// Internal to the library; not installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include <orvane_base_utils/image_header.hpp>
#include <orvane_base_utils/yolo_mask_parser.hpp>

#include "input/input_limits.hpp"

namespace tarvic_ns
{

class DecodeLedger
{
public:
  explicit DecodeLedger(uint64_t plan_limit = input_limits::kMaxRequestDecodeCost,
    uint64_t picture_limit = input_limits::kMaxPictureDecodeCost);

  /// Decoding an image and finding the outline in it (kOutlineNsPerPixel a pixel): what an
  /// instance mask and a contour cost.
  static uint64_t outlinedCost(const orvane_base_utils::ImageDecodeEstimate & image);

  /// The depth frame: its decoding, added to the plan.
  void addDepthFrame(const orvane_base_utils::ImageDecodeEstimate & frame);
  /// Instance masks already summed (their decoding and their pixels): added to the plan with their
  /// outlines.
  void addInstanceMasks(uint64_t decode_cost, uint64_t pixels);
  /// The instance masks of a YOLO result as their headers describe them.
  void addInstanceMasks(const orvane_base_utils::yolo_mask_parser::MaskDecodeEstimate & masks);
  /// InputRejected "image decoding (estimated ns) holds N, more than kMaxRequestDecodeCost (L)"
  /// when the plan's images pass the plan budget.
  void checkPlan() const;

  /// A contour, arriving or stored: charged to the plan budget and true when outlinedCost fits
  /// what is left of it; false, and nothing charged, otherwise.
  bool admitContour(const orvane_base_utils::ImageDecodeEstimate & contour);

  /// A picture cost (a colour frame decoded and drawn on, a class mask blended): charged to the
  /// picture budget and true when it fits what is left of it; false, and nothing charged,
  /// otherwise.
  bool admitPicture(uint64_t cost);

  /// What a colour frame costs the pictures drawn on it: decoded once, then each of `pictures`
  /// pictures drawn on a copy of it and encoded as PNG. 0 without pictures (nothing is decoded).
  static uint64_t framePicturesCost(const orvane_base_utils::ImageDecodeEstimate & frame, std::size_t pictures);
  /// What a class mask costs the pictures of a frame of `frame_pixels` pixels: decoded once,
  /// brought to the frame's size (whatever its own) and blended into them.
  static uint64_t classMaskCost(const orvane_base_utils::ImageDecodeEstimate & mask, uint64_t frame_pixels);

  uint64_t planSpent() const { return plan_spent_; }
  uint64_t pictureSpent() const { return picture_spent_; }
  uint64_t planLimit() const { return plan_limit_; }
  uint64_t pictureLimit() const { return picture_limit_; }

private:
  uint64_t plan_limit_;
  uint64_t picture_limit_;
  uint64_t plan_spent_ = 0;
  uint64_t picture_spent_ = 0;
};

}  // namespace tarvic_ns
