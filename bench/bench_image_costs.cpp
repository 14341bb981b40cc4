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
//   PNG    written by hand: 1-, 2-, 4- and 8-bit palette, 1-bit and 16-bit grey, 8-bit RGB, 16-bit
//          RGBA, interlaced or not, each decoded unchanged, in grey and in colour
//   TIFF   8-bit colour and 16-bit grey (depth), uncompressed, LZW, Deflate and PackBits
//   BMP    8-bit grey (palette) and 24-bit colour
//
// at 640 x 480 and 4096 x 4096 (kMaxImageSide). Preparing the 4096 x 4096 images takes a minute.
//
// BM_Decode/png_hostile: PNGs whose decoding lies outside their rows, on a 10 x 10 or 640 x 480
// image: zTXt, compressed iTXt and iCCP chunks that inflate to megabytes (before and after the
// image data), tEXt chunks, image data cut into one-byte chunks or followed by a million empty
// ones, and image data that goes on after the rows (refused: counter refused is 1, and its
// estimate prices only the rows, so per_estimate shows what refusing it saves).
//
// BM_Estimate: imageDecodeCost itself (the walk of a PNG's chunks inflates its image data once) on
// camera-like frames: counter ms_per_call.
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
#include "support/large_images.hpp"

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

const struct { const char * name; int flags; } kFlags[] = {
  {"unchanged", cv::IMREAD_UNCHANGED}, {"as_grey", cv::IMREAD_GRAYSCALE}, {"as_colour", cv::IMREAD_COLOR}};

/// PNGs OpenCV does not write (palette, 1-bit, interlaced), TIFFs and BMPs, each decoded in every
/// way the node decodes images.
void addHandWrittenCases(std::vector<DecodeCase> & cases, int width, int height)
{
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const struct { const char * name; int bit_depth; int colour_type; int channels; bool wide; Content content; } forms[] = {
    {"palette_1bit", 1, 3, 1, false, Content::kNoise}, {"palette_2bit", 2, 3, 1, false, Content::kNoise},
    {"palette_4bit", 4, 3, 1, false, Content::kNoise}, {"palette_8bit", 8, 3, 1, false, Content::kNoise},
    {"grey_1bit", 1, 0, 1, false, Content::kNoise}, {"grey_16bit", 16, 0, 1, true, Content::kNoise},
    {"rgb_8bit", 8, 2, 3, false, Content::kNoise}, {"rgba_16bit", 16, 6, 4, true, Content::kNoise},
    {"rgba_16bit_mask", 16, 6, 4, true, Content::kMask}};
  for (const auto & form : forms) {
    for (const bool interlaced : {false, true}) {
      const std::string image = std::string("png/hand/") + form.name + (interlaced ? "_interlaced/" : "/") + size;
      for (const auto & flags : kFlags) {
        cases.push_back({image + "/" + flags.name, image, [=] {
            const cv::Mat & made = picture(width, height, form.channels, form.content);
            return tarvic_test::handWrittenPng(form.wide ? sixteenBit(made) : made, form.bit_depth, form.colour_type,
              interlaced);
          }, flags.flags});
      }
    }
  }
  const struct { const char * name; int compression; } tiff_codings[] = {
    {"none", 1}, {"lzw", 5}, {"deflate", 8}, {"packbits", 32773}};
  for (const auto & coding : tiff_codings) {
    for (const auto & content : {std::make_pair("camera", Content::kCamera), std::make_pair("flat", Content::kFlat),
        std::make_pair("noise", Content::kNoise)})
    {
      for (const bool depth : {false, true}) {
        const std::string image = std::string("tiff/") + coding.name + (depth ? "/grey_16bit/" : "/colour_8bit/") +
          content.first + "/" + size;
        for (const auto & flags : kFlags) {
          cases.push_back({image + "/" + flags.name, image, [=] {
              const cv::Mat & made = picture(width, height, depth ? 1 : 3, content.second);
              Bytes bytes;
              cv::imencode(".tiff", depth ? sixteenBit(made) : made, bytes,
                {cv::IMWRITE_TIFF_COMPRESSION, coding.compression});
              return bytes;
            }, flags.flags});
        }
      }
    }
  }
  for (const int channels : {1, 3}) {
    const std::string image = std::string("bmp/") + (channels == 1 ? "grey" : "colour") + "/" + size;
    for (const auto & flags : kFlags) {
      cases.push_back({image + "/" + flags.name, image, [=] {
          Bytes bytes;
          cv::imencode(".bmp", picture(width, height, channels, Content::kCamera), bytes);
          return bytes;
        }, flags.flags});
    }
  }
}

/// PNGs whose decoding lies outside their rows.
void addHostileCases(std::vector<DecodeCase> & cases)
{
  using tarvic_test::CompressedPngChunk;
  const struct { const char * name; CompressedPngChunk kind; } chunks[] = {
    {"ztxt", CompressedPngChunk::kZtxt}, {"itxt", CompressedPngChunk::kItxt}, {"iccp", CompressedPngChunk::kIccp}};
  const struct { const char * name; int width; int height; } sizes[] = {{"10x10", 10, 10}, {"640x480", 640, 480}};
  for (const auto & image_size : sizes) {
    const int width = image_size.width;
    const int height = image_size.height;
    const std::string size = image_size.name;
    for (const auto & chunk : chunks) {
      for (const bool after : {false, true}) {
        for (const std::size_t count : {std::size_t{1}, std::size_t{20}}) {
          const std::string image = std::string("png_hostile/") + chunk.name + "_" + std::to_string(count) + "x8MB" +
            (after ? "_after_data/" : "_before_data/") + size;
          cases.push_back({image, image, [=] {
              return tarvic_test::pngWithCompressedChunks(picture(width, height, 3, Content::kCamera), chunk.kind,
                count, 8000000, after);
            }, cv::IMREAD_COLOR});
        }
      }
    }
    for (const bool after : {false, true}) {
      const std::string image = std::string("png_hostile/text_1000x60kB") + (after ? "_after_data/" : "_before_data/") +
        size;
      cases.push_back({image, image, [=] {
          return tarvic_test::pngWithTextChunks(picture(width, height, 3, Content::kCamera), 1000, 60000, after);
        }, cv::IMREAD_COLOR});
    }
    cases.push_back({"png_hostile/one_byte_data_chunks/" + size, "png_hostile/one_byte_data_chunks/" + size, [=] {
        return tarvic_test::pngWithSplitImageData(picture(width, height, 3, Content::kCamera), 1);
      }, cv::IMREAD_COLOR});
    cases.push_back({"png_hostile/million_empty_data_chunks/" + size,
      "png_hostile/million_empty_data_chunks/" + size, [=] {
        return tarvic_test::pngWithSplitImageData(picture(width, height, 3, Content::kCamera), 1 << 20, 1000000);
      }, cv::IMREAD_COLOR});
    cases.push_back({"png_hostile/64MiB_after_rows/" + size, "png_hostile/64MiB_after_rows/" + size, [=] {
        return tarvic_test::pngWithDataAfterRows(picture(width, height, 3, Content::kCamera), uint64_t{64} << 20);
      }, cv::IMREAD_COLOR});
  }
}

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
    addHandWrittenCases(cases, width, height);
  }
  addHostileCases(cases);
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
  state.counters["refused"] = orvane_base_utils::imageSizeRefusal(bytes).empty() ? 0.0 : 1.0;
}

/// imageDecodeCost itself on a camera-like PNG of state.range(0) x state.range(1) pixels, of
/// state.range(2) channels of state.range(3) bits.
void BM_Estimate(benchmark::State & state)
{
  const cv::Mat & made = picture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
    static_cast<int>(state.range(2)), Content::kCamera);
  const Bytes bytes = png(state.range(3) == 16 ? sixteenBit(made) : made);
  double seconds = 0.0;
  for (auto _ : state) {
    const double start = threadSeconds();
    benchmark::DoNotOptimize(orvane_base_utils::imageDecodeCost(bytes));
    seconds += threadSeconds() - start;
  }
  state.counters["ms_per_call"] = seconds * 1e3 / static_cast<double>(state.iterations());
  state.counters["file_kb"] = static_cast<double>(bytes.size()) / 1024.0;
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
    benchmark::RegisterBenchmark("BM_Estimate", BM_Estimate)->Args({640, 480, 3, 8})->Args({1280, 720, 3, 8})
    ->Args({640, 480, 1, 16})->Args({1280, 720, 1, 16})->Args({4096, 4096, 3, 8})->Args({4096, 4096, 4, 16})
    ->Unit(benchmark::kMillisecond);
    return true;
  }();

}  // namespace

BENCHMARK_MAIN();
