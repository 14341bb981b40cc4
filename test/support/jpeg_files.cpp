/*
 * Compresses OpenCV images with libjpeg's C interface, draws a repeatable test picture and splices
 * an Exif segment into finished JPEG bytes. encodeJpeg checks the image and plans the scans before
 * it sets up a JpegWriter, which owns the compressor, the output buffer and the error state. A
 * libjpeg error goes through stopWriting, which jumps back into encodeJpeg, where it becomes a C++
 * exception.
 */
#include "support/jpeg_files.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <jpeglib.h>
#include <opencv2/imgproc.hpp>

namespace tarvic_test
{

namespace
{

/// libjpeg's compressor with an error exit that returns here instead of ending the process.
struct JpegWriter
{
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  std::jmp_buf on_error{};
  char message[JMSG_LENGTH_MAX] = {};
  // Null with size 0 makes jpeg_mem_dest allocate the buffer itself with malloc, hence std::free
  // in the destructor.
  unsigned char * buffer = nullptr;
  unsigned long size = 0;

  ~JpegWriter()
  {
    jpeg_destroy_compress(&info);
    std::free(buffer);
  }
};

// libjpeg does not allow its error exit to return to the caller, so this leaves by longjmp after
// storing the text. The writer is found through client_data, which must be set beforehand.
void stopWriting(j_common_ptr info)
{
  auto * writer = static_cast<JpegWriter *>(info->client_data);
  (*info->err->format_message)(info, writer->message);
  std::longjmp(writer->on_error, 1);
}

/// The DC of every channel in one scan, then each channel's 63 AC coefficients in bands of
/// spectral selection, `scans` - 1 bands over all channels.
std::vector<jpeg_scan_info> scanScript(int channels, std::size_t scans)
{
  const auto count = static_cast<std::size_t>(channels);
  // Each channel needs at least one AC band and has at most 63, one per coefficient. Three
  // channels thus allow 4 to 190 scans, one channel 2 to 64.
  if (scans < 1 + count || scans > 1 + 63 * count) {
    throw std::runtime_error("a progressive JPEG of " + std::to_string(channels) + " channels has from " +
      std::to_string(1 + count) + " to " + std::to_string(1 + 63 * count) + " scans here, not " +
      std::to_string(scans));
  }
  std::vector<jpeg_scan_info> script;
  // Zeroed Ss, Se, Ah and Al describe the DC coefficient alone, sent at full precision.
  jpeg_scan_info dc{};
  dc.comps_in_scan = channels;
  for (int c = 0; c < channels; ++c) {
    dc.component_index[c] = c;
  }
  script.push_back(dc);
  const std::size_t bands = scans - 1;
  for (std::size_t c = 0; c < count; ++c) {
    // The first channels take the remainder: 6 scans of 3 channels leave 5 bands, shared as 2, 2
    // and 1.
    const std::size_t own = bands / count + (c < bands % count ? 1 : 0);
    for (std::size_t b = 0; b < own; ++b) {
      jpeg_scan_info ac{};
      // Progressive JPEG lets only DC scans interleave channels, so an AC scan names exactly one.
      ac.comps_in_scan = 1;
      ac.component_index[0] = static_cast<int>(c);
      // Bands join without gap or overlap, since each starts one past the previous end. With two
      // bands they are 1 to 31 and 32 to 63.
      ac.Ss = static_cast<int>(1 + 63 * b / own);
      ac.Se = static_cast<int>(63 * (b + 1) / own);
      script.push_back(ac);
    }
  }
  return script;
}

}  // namespace

std::vector<unsigned char> encodeJpeg(const cv::Mat & image, const JpegCoding & coding)
{
  if (image.depth() != CV_8U || (image.channels() != 1 && image.channels() != 3)) {
    throw std::runtime_error("encodeJpeg takes 8-bit images of one or three channels");
  }
  const cv::Mat pixels = image.isContinuous() ? image : image.clone();
  std::vector<jpeg_scan_info> script;
  if (coding.scans > 1) {
    script = scanScript(pixels.channels(), coding.scans);
  }
  // Pixels, script and writer all exist before setjmp, so a jump skips no destructor. Keeping the
  // writer on the heap also keeps its contents well defined after the jump, and the unique_ptr
  // releases it when the exception leaves.
  const auto writer = std::make_unique<JpegWriter>();
  writer->info.err = jpeg_std_error(&writer->error);
  writer->error.error_exit = stopWriting;
  writer->info.client_data = writer.get();
  jpeg_create_compress(&writer->info);
  if (setjmp(writer->on_error) != 0) {
    throw std::runtime_error(std::string("libjpeg: ") + writer->message);
  }
  jpeg_mem_dest(&writer->info, &writer->buffer, &writer->size);
  writer->info.image_width = static_cast<JDIMENSION>(pixels.cols);
  writer->info.image_height = static_cast<JDIMENSION>(pixels.rows);
  writer->info.input_components = pixels.channels();
  writer->info.in_color_space = pixels.channels() == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
  // The defaults depend on the input colour space and overwrite coding options, so this call comes
  // after the image description and before quality, entropy coding, sampling and scans.
  jpeg_set_defaults(&writer->info);
  jpeg_set_quality(&writer->info, coding.quality, TRUE);
  writer->info.arith_code = coding.arithmetic ? TRUE : FALSE;
  if (coding.full_chroma) {
    for (int c = 0; c < writer->info.num_components; ++c) {
      writer->info.comp_info[c].h_samp_factor = 1;
      writer->info.comp_info[c].v_samp_factor = 1;
    }
  }
  if (!script.empty()) {
    // libjpeg keeps this pointer rather than a copy, so the script must live until compression
    // ends.
    writer->info.scan_info = script.data();
    writer->info.num_scans = static_cast<int>(script.size());
  }
  jpeg_start_compress(&writer->info, TRUE);
  while (writer->info.next_scanline < writer->info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.ptr<unsigned char>(static_cast<int>(writer->info.next_scanline)));
    jpeg_write_scanlines(&writer->info, &row, 1);
  }
  jpeg_finish_compress(&writer->info);
  // Buffer and size are final only after jpeg_finish_compress has flushed the remaining output.
  return std::vector<unsigned char>(writer->buffer, writer->buffer + writer->size);
}

cv::Mat makeCameraLikeImage(int width, int height, int channels)
{
  cv::Mat image(height, width, CV_8UC3);
  for (int r = 0; r < height; ++r) {
    auto * row = image.ptr<cv::Vec3b>(r);
    for (int c = 0; c < width; ++c) {
      // Blue rises from 60 to at most 179 across the width and green from 90 to at most 189 down
      // the height. Red repeats a diagonal ramp of 140 to 203, so no value wraps.
      row[c] = cv::Vec3b(static_cast<unsigned char>(60 + 120 * c / width),
        static_cast<unsigned char>(90 + 100 * r / height), static_cast<unsigned char>(140 + (c + r) % 64));
    }
  }
  // The fixed seed gives the same picture for the same size on every run.
  cv::RNG rng(20240611);
  const int shapes = std::max(8, width * height / 20000);
  for (int i = 0; i < shapes; ++i) {
    const cv::Point centre(rng.uniform(0, width), rng.uniform(0, height));
    const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    // The inner max keeps the range non-empty for tiny images. A shorter side of 480 gives radii
    // from 2 to 39.
    const int radius = rng.uniform(2, std::max(3, std::min(width, height) / 12));
    if (i % 2 == 0) {
      cv::circle(image, centre, radius, colour, cv::FILLED, cv::LINE_AA);
    } else {
      cv::rectangle(image, centre, centre + cv::Point(radius, radius / 2 + 1), colour, cv::FILLED);
    }
  }
  cv::Mat noise(height, width, CV_8UC3);
  // The noise matrix is unsigned, so negative draws saturate to 0 and the noise only brightens
  // pixels.
  rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(6));
  cv::add(image, noise, image);
  if (channels == 1) {
    cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
  }
  return image;
}

std::vector<unsigned char> withExifOrientation(const std::vector<unsigned char> & jpeg, uint16_t orientation)
{
  // APP1 "Exif": a little-endian TIFF header and one IFD of one entry, Orientation (0x0112), SHORT.
  const std::vector<unsigned char> exif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0,
    1, 0, 0, 0, static_cast<unsigned char>(orientation & 0xFF), static_cast<unsigned char>(orientation >> 8), 0, 0,
    0, 0, 0, 0};
  // A segment's length counts its own two bytes but not the marker: 32 bytes of Exif give 34. It
  // is stored high byte first, unlike the little-endian TIFF fields inside.
  const std::size_t length = exif.size() + 2;
  std::vector<unsigned char> out = {0xFF, 0xD8, 0xFF, 0xE1, static_cast<unsigned char>(length >> 8),
    static_cast<unsigned char>(length & 0xFF)};
  out.reserve(out.size() + exif.size() + jpeg.size());
  out.insert(out.end(), exif.begin(), exif.end());
  // The input's own two-byte start marker is dropped because `out` already begins with one, so
  // `jpeg` must hold at least two bytes.
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());  // after the start of the image
  return out;
}

}  // namespace tarvic_test
