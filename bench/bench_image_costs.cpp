// What the images of a "/tarvic_dirt_yolo" call cost, beside what the estimates made from their
// headers alone say: the measurements the estimates' constants come from (CPU time of one core).
//
// BM_Decode: one image decoded by OpenCV as the node decodes it (colour frames in colour, class
// masks in grey, instance masks and depth frames unchanged). Counters: estimate_ms, what
// imageDecodeCost estimates; per_estimate, the decoding's CPU time over the estimate (at most 1 for
// every kind the node may meet); file_kb, the encoded size.
//
//   JPEG   baseline, progressive (Huffman) of 10 and 64 scans, arithmetic-coded baseline and
//          progressive of 10 and 64 scans; colour (4:2:0 and 4:4:4) and grey; a camera-like picture,
//          a flat one
//          (scans that hold almost nothing) and noise (the most entropy-coded data per pixel)
//   PNG    1-bit and 8-bit grey masks, 8-bit colour, 16-bit grey (depth) and 16-bit RGBA, of
//          mask-like content (a few shapes, which inflates fastest per pixel) and noise
//
// at 640 x 480 and 4096 x 4096 (kMaxImageSide). Preparing the 4096 x 4096 images takes a minute.
//
// BM_Picture: one review picture of the call on a decoded colour frame: a copy, a box, the tint of
// a mask over a third of it, and the PNG encoding. BM_ClassMaskOverlay: one class mask (a quarter
// of the frame's size, decoded) brought to the frame's size and blended into the detection view.
// Counter: ns_per_pixel, CPU time per frame pixel. Frames of 640 x 480, 1280 x 720, 1920 x 1080,
// 2896 x 2896 and 4096 x 4096.

#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <orvane_base_utils/image_header.hpp>

#include "support/jpeg_files.hpp"

namespace
{

using Bytes = std::vector<unsigned char>;

/// CPU time of the calling thread, in seconds.
double threadSeconds()
{
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

enum class Content { kCamera, kFlat, kNoise, kMask };

cv::Mat makePicture(int width, int height, int channels, Content content)
{
  const int type = CV_8UC(channels);
  switch (content) {
    case Content::kFlat:
      return cv::Mat(height, width, type, cv::Scalar(90, 120, 150));
    case Content::kNoise: {
        cv::Mat noise(height, width, type);
        cv::RNG(7).fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
        return noise;
      }
    case Content::kMask: {
        cv::Mat mask = cv::Mat::zeros(height, width, type);
        cv::RNG rng(11);
        for (int i = 0; i < 12; ++i) {
          cv::ellipse(mask, cv::Point(rng.uniform(0, width), rng.uniform(0, height)),
            cv::Size(rng.uniform(4, width / 6 + 5), rng.uniform(4, height / 6 + 5)), rng.uniform(0, 180), 0, 360,
            cv::Scalar::all(255), cv::FILLED);
        }
        return mask;
      }
    case Content::kCamera:
    default:
      return tarvic_test::makeCameraLikeImage(width, height, channels);
  }
}

/// makePicture(), made once for each size, channel count and content (the large ones take seconds
/// and serve many codings).
const cv::Mat & picture(int width, int height, int channels, Content content)
{
  static std::map<std::tuple<int, int, int, Content>, cv::Mat> made;
  const auto key = std::make_tuple(width, height, channels, content);
  auto found = made.find(key);
  if (found == made.end()) {
    found = made.emplace(key, makePicture(width, height, channels, content)).first;
  }
  return found->second;
}

/// `image` (8-bit) widened to 16 bits per channel, the mask's 255 becoming 65535.
cv::Mat sixteenBit(const cv::Mat & image)
{
  cv::Mat wide;
  image.convertTo(wide, CV_16U, 257.0);
  return wide;
}

Bytes png(const cv::Mat & image, int compression = 3, bool bilevel = false)
{
  Bytes bytes;
  cv::imencode(".png", image, bytes, {cv::IMWRITE_PNG_COMPRESSION, compression, cv::IMWRITE_PNG_BILEVEL,
    bilevel ? 1 : 0});
  return bytes;
}

struct DecodeCase
{
  std::string name;
  /// The encoded image's name: cases that decode the same bytes differently share it.
  std::string image;
  std::function<Bytes()> make;
  int flags;
};

std::vector<DecodeCase> decodeCases()
{
  std::vector<DecodeCase> cases;
  const struct { const char * name; std::size_t scans; bool arithmetic; } codings[] = {
    {"baseline", 1, false}, {"progressive_10", 10, false}, {"progressive_64", 64, false},
    {"arithmetic_baseline", 1, true}, {"arithmetic_progressive_10", 10, true},
    {"arithmetic_progressive_64", 64, true}};
  const struct { const char * name; Content content; } contents[] = {
    {"camera", Content::kCamera}, {"flat", Content::kFlat}, {"noise", Content::kNoise}};
  for (const auto & [width, height] : {std::pair<int, int>{640, 480}, std::pair<int, int>{4096, 4096}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    for (const auto & coding : codings) {
      for (const int channels : {3, 1, 4}) {
        for (const auto & content : contents) {
          // 4: colour at full chroma resolution (4:4:4).
          const int planes = channels == 4 ? 3 : channels;
          const std::size_t scans = coding.scans == 10 && planes == 1 ? 6 : coding.scans;
          const std::string name = std::string("jpeg/") + coding.name +
            (channels == 3 ? "/colour/" : channels == 1 ? "/grey/" : "/colour_444/") + content.name + "/" + size;
          const tarvic_test::JpegCoding jpeg{scans, coding.arithmetic, 90, channels == 4};
          const int channels_made = planes;
          cases.push_back({name, name, [=] {
              return tarvic_test::encodeJpeg(picture(width, height, channels_made, content.content), jpeg);
            }, cv::IMREAD_COLOR});
        }
      }
    }
    const struct
    {
      const char * name;
      std::function<Bytes()> make;
      int flags;
      /// The encoded image, when other cases decode the same one (else `name`).
      const char * image = nullptr;
    } pngs[] = {
      {"grey_1bit_mask", [=] { return png(picture(width, height, 1, Content::kMask), 3, true); },
        cv::IMREAD_GRAYSCALE},
      {"grey_8bit_mask", [=] { return png(picture(width, height, 1, Content::kMask)); }, cv::IMREAD_GRAYSCALE},
      {"grey_8bit_noise", [=] { return png(picture(width, height, 1, Content::kNoise)); }, cv::IMREAD_GRAYSCALE},
      {"colour_8bit_camera", [=] { return png(picture(width, height, 3, Content::kCamera)); }, cv::IMREAD_COLOR},
      {"colour_8bit_noise", [=] { return png(picture(width, height, 3, Content::kNoise)); }, cv::IMREAD_COLOR},
      {"grey_16bit_depth", [=] { return png(sixteenBit(picture(width, height, 1, Content::kCamera))); },
        cv::IMREAD_UNCHANGED},
      {"rgba_16bit_mask_as_grey", [=] { return png(sixteenBit(picture(width, height, 4, Content::kMask)), 9); },
        cv::IMREAD_GRAYSCALE, "rgba_16bit_mask"},
      {"rgba_16bit_mask_as_colour", [=] { return png(sixteenBit(picture(width, height, 4, Content::kMask)), 9); },
        cv::IMREAD_COLOR, "rgba_16bit_mask"},
      {"rgba_16bit_noise_as_grey", [=] { return png(sixteenBit(picture(width, height, 4, Content::kNoise)), 1); },
        cv::IMREAD_GRAYSCALE},
    };
    for (const auto & kind : pngs) {
      cases.push_back({std::string("png/") + kind.name + "/" + size,
        std::string("png/") + (kind.image != nullptr ? kind.image : kind.name) + "/" + size, kind.make, kind.flags});
    }
  }
  return cases;
}

/// The encoded images, made once on first use.
const Bytes & bytesOf(const DecodeCase & c)
{
  static std::map<std::string, Bytes> made;
  auto found = made.find(c.image);
  if (found == made.end()) {
    found = made.emplace(c.image, c.make()).first;
  }
  return found->second;
}

void decode(benchmark::State & state, const DecodeCase & c)
{
  const Bytes & bytes = bytesOf(c);
  const uint64_t estimate = orvane_base_utils::imageDecodeCost(bytes);
  double seconds = 0.0;
  for (auto _ : state) {
    const double start = threadSeconds();
    const cv::Mat image = cv::imdecode(bytes, c.flags);
    seconds += threadSeconds() - start;
    if (image.empty()) {
      state.SkipWithError("the image does not decode");
      return;
    }
    benchmark::DoNotOptimize(image.data);
  }
  state.counters["estimate_ms"] = static_cast<double>(estimate) / 1e6;
  state.counters["per_estimate"] = estimate == 0 ? 0.0 :
    seconds * 1e9 / static_cast<double>(state.iterations()) / static_cast<double>(estimate);
  state.counters["file_kb"] = static_cast<double>(bytes.size()) / 1024.0;
  state.counters["scans"] = static_cast<double>(orvane_base_utils::countJpegScans(bytes));
}

/// CPU time per frame pixel of `work`, run once per iteration on a camera-like frame of
/// state.range(0) x state.range(1) pixels.
void timePerPixel(benchmark::State & state, const std::function<void(const cv::Mat &)> & work)
{
  const cv::Mat frame = tarvic_test::makeCameraLikeImage(static_cast<int>(state.range(0)),
    static_cast<int>(state.range(1)));
  double seconds = 0.0;
  for (auto _ : state) {
    const double start = threadSeconds();
    work(frame);
    seconds += threadSeconds() - start;
  }
  state.counters["ns_per_pixel"] = seconds * 1e9 / static_cast<double>(state.iterations()) /
    static_cast<double>(frame.total());
}

void BM_Picture(benchmark::State & state)
{
  timePerPixel(state, [](const cv::Mat & frame) {
      cv::Mat image = frame.clone();
      cv::Mat overlay = cv::Mat::zeros(image.size(), CV_8UC1);
      overlay(cv::Rect(0, 0, image.cols, image.rows / 3)).setTo(255);
      cv::rectangle(image, cv::Point(10, 10), cv::Point(image.cols / 2, image.rows / 2), cv::Scalar(0, 0, 255), 3);
      cv::Mat tinted = image.clone();
      tinted.setTo(cv::Scalar(0, 0, 255), overlay);
      cv::addWeighted(tinted, 0.4, image, 0.6, 0.0, image);
      Bytes encoded;
      cv::imencode(".png", image, encoded);
      benchmark::DoNotOptimize(encoded.data());
    });
}

void BM_ClassMaskOverlay(benchmark::State & state)
{
  const cv::Mat mask = picture(static_cast<int>(state.range(0)) / 2, static_cast<int>(state.range(1)) / 2, 1,
    Content::kMask);
  timePerPixel(state, [&mask](const cv::Mat & frame) {
      cv::Mat view = frame.clone();
      cv::Mat resized;
      cv::resize(mask, resized, frame.size(), 0.0, 0.0, cv::INTER_NEAREST);
      cv::Mat tinted = view.clone();
      tinted.setTo(cv::Scalar(255, 0, 0), resized);
      cv::addWeighted(tinted, 0.35, view, 0.65, 0.0, view);
      benchmark::DoNotOptimize(view.data);
    });
}

const bool kRegistered = [] {
    for (const DecodeCase & c : decodeCases()) {
      benchmark::RegisterBenchmark(("BM_Decode/" + c.name).c_str(), decode, c)->Unit(benchmark::kMillisecond);
    }
    for (const auto & bench : {std::make_pair("BM_Picture", BM_Picture),
        std::make_pair("BM_ClassMaskOverlay", BM_ClassMaskOverlay)})
    {
      benchmark::RegisterBenchmark(bench.first, bench.second)->Args({640, 480})->Args({1280, 720})
      ->Args({1920, 1080})->Args({2896, 2896})->Args({4096, 4096})->Unit(benchmark::kMillisecond);
    }
    return true;
  }();

}  // namespace

BENCHMARK_MAIN();
