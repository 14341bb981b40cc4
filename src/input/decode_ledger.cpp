#include "input/decode_ledger.hpp"

#include "input/work_budget.hpp"

namespace tarvic_ns
{

DecodeLedger::DecodeLedger(uint64_t plan_limit, uint64_t picture_limit)
: plan_limit_(plan_limit), picture_limit_(picture_limit)
{
}

uint64_t DecodeLedger::outlinedCost(const orvane_base_utils::ImageDecodeEstimate & image)
{
  return addDecodeCost(image.cost, image.width * image.height * input_limits::kOutlineNsPerPixel);
}

void DecodeLedger::addDepthFrame(const orvane_base_utils::ImageDecodeEstimate & frame)
{
  plan_spent_ = addDecodeCost(plan_spent_, frame.cost);
}

void DecodeLedger::addInstanceMasks(uint64_t decode_cost, uint64_t pixels)
{
  plan_spent_ = addDecodeCost(plan_spent_, addDecodeCost(decode_cost, pixels * input_limits::kOutlineNsPerPixel));
}

void DecodeLedger::addInstanceMasks(const orvane_base_utils::yolo_mask_parser::MaskDecodeEstimate & masks)
{
  addInstanceMasks(masks.instance_masks, masks.instance_mask_pixels);
}

void DecodeLedger::checkPlan() const
{
  checkCount("image decoding (estimated ns)", static_cast<std::size_t>(plan_spent_), "kMaxRequestDecodeCost",
    static_cast<std::size_t>(plan_limit_));
}

bool DecodeLedger::admitContour(const orvane_base_utils::ImageDecodeEstimate & contour)
{
  const uint64_t cost = outlinedCost(contour);
  if (plan_spent_ > plan_limit_ || cost > plan_limit_ - plan_spent_) {
    return false;
  }
  plan_spent_ += cost;
  return true;
}

bool DecodeLedger::admitPicture(uint64_t cost)
{
  if (picture_spent_ > picture_limit_ || cost > picture_limit_ - picture_spent_) {
    return false;
  }
  picture_spent_ += cost;
  return true;
}

namespace
{

// Nanoseconds per pixel of the frame on one core, measured by bench_image_costs (BM_Picture,
// BM_ClassMaskOverlay) and set at or above what frames of up to 2896 x 2896 cost (larger ones
// cost more per pixel, but their pictures alone pass the picture budget): a picture is mostly its
// PNG encoding, 30 to 60 ns per pixel; an overlay, the mask brought to the frame's size included,
// 1.3 ns up to 1920 x 1080, 20 ns beyond.
constexpr uint64_t kPictureNsPerPixel = 60;
constexpr uint64_t kClassMaskOverlayNsPerPixel = 20;

}  // namespace

uint64_t DecodeLedger::framePicturesCost(const orvane_base_utils::ImageDecodeEstimate & frame, std::size_t pictures)
{
  if (pictures == 0) {
    return 0;
  }
  const uint64_t pixels = frame.width * frame.height;
  return addDecodeCost(frame.cost, pixels * kPictureNsPerPixel * pictures);
}

uint64_t DecodeLedger::classMaskCost(const orvane_base_utils::ImageDecodeEstimate & mask, uint64_t frame_pixels)
{
  return addDecodeCost(mask.cost, frame_pixels * kClassMaskOverlayNsPerPixel);
}

}  // namespace tarvic_ns
