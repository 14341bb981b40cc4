// Instance masks whose outlines are as long and as irregular as the limits let them be: the
// shapes that make the largest contour images, for the tests of what the projection writes and
// the stain-history update takes.
#pragma once

#include <cstddef>

#include <opencv2/core.hpp>

namespace tarvic_test
{

/// A comb of `size`: a one-pixel spine along the top row and one-pixel teeth hanging from it at
/// every `pitch` columns, the teeth as equal as they can be and all `pixels` pixels set (the
/// spine's included). Throws std::invalid_argument when the comb cannot hold `pixels`.
cv::Mat combMask(cv::Size size, int pitch, std::size_t pixels);

/// A random maze of one-pixel corridors: a depth-first spanning tree of the cells at even
/// coordinates of `size`, grown from the top-left corner until it holds `pixels` pixels or fills
/// the mask. Every pixel lies on the outer outline, which takes a random turn at most pixels.
cv::Mat randomMazeMask(cv::Size size, std::size_t pixels, unsigned seed);

/// One-pixel lanes `lane_width` wide with a free column between them, hanging from a spine along
/// the top row: in each lane one pixel a row, a random step left, right or straight down from the
/// one above. Stops at `pixels` pixels or the bottom row.
cv::Mat randomLanesMask(cv::Size size, int lane_width, std::size_t pixels, unsigned seed);

}  // namespace tarvic_test
