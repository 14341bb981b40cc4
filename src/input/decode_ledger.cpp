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

}  // namespace tarvic_ns
