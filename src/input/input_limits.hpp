// The limits of the node's input boundary, in one place. Each is far above anything a real robot
// sends or records and far below what would exhaust the node's memory or stall its executor; the
// README's "Input limits" table lists them with the error each one gives.
// Internal to the library; not installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include <orvane_base_utils/image_header.hpp>
#include <orvane_base_utils/json_utils.hpp>

namespace tarvic_ns::input_limits
{

/// Longest request text of any service. The largest real request, a YOLO result with its instance
/// masks and an inline depth frame, is a few megabytes.
constexpr std::size_t kMaxRequestTextBytes = std::size_t{16} << 20;

/// Longest path taken from a request or a recorded file: the system's PATH_MAX less its NUL.
constexpr std::size_t kMaxPathBytes = 4095;

/// Most bytes of request text quoted in a reply or a log line; the rest is cut and its full
/// length stated. The utility library's errors (parse errors, transforms, YOLO results) quote
/// with the same bound.
constexpr std::size_t kMaxQuotedBytes = orvane_base_utils::kMaxQuotedBytes;

/// Largest recorded JSON file read back (a saved request of the offline replay, a YOLO result).
constexpr std::size_t kMaxRecordedFileBytes = std::size_t{64} << 20;

/// Largest image file read from disk (depth and colour frames).
/// The utility library's depth-file reader applies the same bound.
constexpr std::size_t kMaxImageFileBytes = orvane_base_utils::kMaxImageFileBytes;

/// Widest and tallest image decoded from a request or a file (frames, masks, contours). An
/// image is judged by the size its header announces, before it is decoded.
/// The utility library's instance-mask reader applies the same bound.
constexpr int kMaxImageSide = orvane_base_utils::kMaxImageSide;

/// Most bytes of a greyscale PNG of `width` x `height` pixels of `bits` bits each, whatever the
/// pixels: its rows (a filter byte and the row's packed pixels) deflate to at most zlib's
/// deflateBound for any settings (an eighth and a 64th more, 5 bytes, and 10 of zlib's own
/// framing); libpng cuts the stream into IDAT chunks of 8 KiB with 12 bytes of framing each, after
/// the signature, IHDR and IEND (45).
constexpr std::size_t maxGreyPngBytes(std::size_t width, std::size_t height, std::size_t bits)
{
  const std::size_t rows = height * ((width * bits + 7) / 8 + 1);
  const std::size_t stream = rows + (rows + 7) / 8 + (rows + 63) / 64 + 5 + 10;
  return stream + (stream + 8191) / 8192 * 12 + 45;
}

/// Base64 characters of `bytes` bytes, padding included.
constexpr std::size_t base64Chars(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

/// Longest contour text ("contour_b64": Base64 of the PNG or JPEG outline of one stain) a stain
/// record keeps. Any text is taken with a dirt; one the node cannot judge or decode is stored as it
/// came and simply does not match by outline. The projection writes an outline as an 8-bit PNG of
/// its instance mask's size, 255 on 0, and a mask is at most the frame, at most kMaxImageSide
/// square: this is zlib's worst case for such a PNG of 4096 x 4096 pixels, whatever they hold
/// (25,559,052 characters), so only an absurd text, which no projection writes, is left out of the
/// record it would be stored in (with a WARN). A real stain's outline takes a few hundred
/// characters; the request text limit bounds what one update carries, and the decode ledger what
/// matching decodes of them.
constexpr std::size_t kMaxContourBase64Chars =
  base64Chars(maxGreyPngBytes(static_cast<std::size_t>(kMaxImageSide), static_cast<std::size_t>(kMaxImageSide), 8));

static_assert(kMaxContourBase64Chars == 25559052, "the worst-case 8-bit PNG of the largest frame, as documented");

/// Largest point-cloud (PCD) file read, in any encoding. A body part's cloud of 100k points is a
/// few megabytes.
constexpr std::size_t kMaxPointCloudFileBytes = std::size_t{128} << 20;

/// Most points one point-cloud file may announce, fifty times a real body part's cloud. The data
/// they announce must also fit the file: kMaxPointCloudFileBytes uncompressed, and what the file's
/// own length can hold.
constexpr std::size_t kMaxPointCloudPoints = 5000000;

/// Longest PCD header: every header line other than a comment ends within this many bytes of the
/// file's start (a real header is a few hundred bytes). PCL reads a line's words into a list, so
/// a long line is memory; comments past the last header line are not given to it.
constexpr std::size_t kMaxPointCloudHeaderBytes = std::size_t{16} << 10;

/// Decoding work of one request, summed in its decode ledger (decode_ledger.hpp) over the images
/// the plan needs and estimated from the headers before any is decoded
/// (orvane_base_utils::imageDecodeCost, nanoseconds of one core, an upper bound):
/// "/tarvic_dirt_yolo"'s depth frame (file or inline) and instance masks with their outlines, each
/// file of the offline replay alike, "/spot_project_image_points"'s depth frame, and the contours
/// one "/spot_stain_history_update" or old-stain lookup measures, arriving and stored (a contour
/// over what is left is not refused: it stays unmeasured and cannot match by outline in that
/// call). Each image is decoded at most once per request. One second of estimate:
/// the sample's depth frame and instance masks cost a few milliseconds; the pictures have a budget
/// of their own, kMaxPictureDecodeCost.
constexpr uint64_t kMaxRequestDecodeCost = uint64_t{1000} * 1000 * 1000;
/// What finding the outline of a decoded mask costs beyond its decoding, per pixel of the image
/// (cv::findContours over it and the fresh buffers it fills; bench_history_update measures about 6
/// ns on 4096 x 4096 outlines). Charged in kMaxRequestDecodeCost for every instance mask of
/// "/tarvic_dirt_yolo", whose outline the projection finds, and every contour a history update or
/// old-stain lookup measures, arriving or stored, whose outline the matching finds: so a reply's
/// contours, each a PNG of its mask's size, cost the history update about what its masks cost the
/// YOLO request.
constexpr uint64_t kOutlineNsPerPixel = 6;

/// Decoding and drawing work of the pictures one request makes for people (the colour frame
/// decoded, the pictures drawn on it and encoded, the class masks blended into them), estimated as
/// kMaxRequestDecodeCost is but kept apart from it: a picture that does not fit is left out with a
/// WARN, and the plan is answered all the same.
constexpr uint64_t kMaxPictureDecodeCost = kMaxRequestDecodeCost;

/// Pixels of the contour images whose shape features (the measures of the elongated-overlap
/// test) one history update or old-stain lookup may make, of those not kept from an earlier call.
/// Making them walks the image several times (fill, principal axes, two distance transforms):
/// some 60 ns a pixel, a second for a 4096 x 4096 outline, whatever its decoding cost. One such
/// image, so that any contour admitted can have its features made by some call, or some 750
/// outlines of 150 x 150 pixels; a contour beyond it cannot match by elongated overlap in that call
/// (its outline distance still counts) and a later call makes its features.
constexpr std::size_t kMaxContourFeaturePixels = std::size_t{1} << 24;

// Work budgets: what one request may cost. A camera frame holds at most a few hundred
// detections; each budget leaves room for several times that and keeps the largest request it
// admits within about 2 s and 500 MB on one core on a toilet of 100k points per body part.

/// "/tarvic_dirt": dirt clouds per request and points over all of them.
constexpr std::size_t kMaxDirtClouds = 1000;
constexpr std::size_t kMaxDirtPoints = 400000;
/// The text of one point at six decimals within 100 m of the map origin,
/// "[-12.345678,-12.345678,-12.345678],": the points limit, not the text limit, binds for such
/// clouds, with room to spare for the rest of the request.
constexpr std::size_t kDirtPointTextBytes = 35;
static_assert(kMaxDirtPoints * kDirtPointTextBytes < kMaxRequestTextBytes - (std::size_t{2} << 20),
  "a cloud set within kMaxDirtPoints at six decimals must fit the request text limit");
/// Faces hit by the dirt boxes of one solve, summed over the boxes marked; a box identical to
/// one already marked in the solve costs nothing. Counted while marking, as only the mesh knows.
constexpr std::size_t kMaxDirtHitFacesPerSolve = 300000;
/// "/tarvic_dirt_yolo": detections, instance masks, class masks and "cls_to_clean" items of one
/// request ("cls_to_clean" also of a recorded request the offline replay reads).
constexpr std::size_t kMaxYoloDetections = 500;
/// One instance mask belongs to one detection.
constexpr std::size_t kMaxYoloInstanceMasks = kMaxYoloDetections;
/// Class masks are only blended into pictures: those beyond the first 16 in key order are left out
/// of them with a WARN, never refused.
constexpr std::size_t kMaxYoloClassMasks = 16;
constexpr std::size_t kMaxClassesToClean = 1000;
/// "/tarvic_dirt_yolo" (and each file of the offline replay): instance-mask pixels that become
/// dirt points, over the detections projected (the classes to clean, after box suppression), each
/// mask within its box and the depth image. Counted before any pixel is listed or projected;
/// every body part solves with all of these points. Four whole frames of 2048 x 1536, about the
/// largest colour frame the pictures draw on, so that only an absurd request reaches it: their
/// projection takes 8.9 s and peaks at 550 MB (bench_dirt_projection, BM_ProjectionWholeFrames),
/// where real stains are far within it (two overlapping 400 x 400 stains on a 640 x 480 frame, one
/// stain over a third of a 1280 x 720 frame).
constexpr std::size_t kMaxYoloDirtPixels = std::size_t{4} * 2048 * 1536;
/// "/spot_stain_history_update": dirts per request, over all body parts and classes.
constexpr std::size_t kMaxHistoryUpdateDirts = 1000;
/// "/spot_project_image_points": pixels per request.
constexpr std::size_t kMaxProjectImagePoints = 100000;

}  // namespace tarvic_ns::input_limits
