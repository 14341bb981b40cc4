/*
 * Makes large or unusually built images for tests: a JPEG and a PNG mask at the maximum side, and
 * PNGs assembled chunk by chunk. Most PNG builders let OpenCV encode the picture, split the result
 * into the parts before, in and after the image data, and join them again with changed or added
 * chunks. Compressed payloads come from zlibStream, which repeats one ready-made deflate piece
 * instead of compressing every byte. handWrittenPng goes another way and lays out the rows itself,
 * for bit depths, palettes and interlacing chosen by the caller.
 */
#include "support/large_images.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <orvane_base_utils/base64.hpp>
#include <orvane_base_utils/image_header.hpp>

#include "support/jpeg_files.hpp"

namespace tarvic_test
{

// Stretches a fixed 8 x 6 grid of random colours to the wanted size. The slow gradients leave
// little detail to code, so even a huge picture compresses to few bytes, and the fixed seed keeps
// it the same on each run.
cv::Mat smoothPicture(int width, int height)
{
  cv::Mat seed(6, 8, CV_8UC3);
  cv::RNG(5).fill(seed, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
  cv::Mat picture;
  cv::resize(seed, picture, cv::Size(width, height), 0.0, 0.0, cv::INTER_LINEAR);
  return picture;
}

const std::vector<unsigned char> & lightFrame()
{
  constexpr int kSide = orvane_base_utils::kMaxImageSide;
  // Encoded on the first call and then shared by reference, so later callers don't pay for the
  // encoding again. The one value in the braces sets `scans`, the first member of JpegCoding.
  static const std::vector<unsigned char> bytes =
    encodeJpeg(smoothPicture(kSide, kSide), JpegCoding{orvane_base_utils::kMaxJpegScans});
  return bytes;
}

const std::string & largeRgbaMask()
{
  static const std::string base64 = [] {
      constexpr int kSide = orvane_base_utils::kMaxImageSide;
      cv::Mat mask = cv::Mat::zeros(kSide, kSide, CV_16UC4);
      // Scalar::all fills alpha too, so the disc is opaque white on a fully transparent ground. It
      // covers columns 1300 to 2700 and rows 800 to 2200.
      cv::circle(mask, cv::Point(2000, 1500), 700, cv::Scalar::all(65535), cv::FILLED);
      std::vector<unsigned char> png;
      cv::imencode(".png", mask, png, {cv::IMWRITE_PNG_COMPRESSION, 9});
      return orvane_base_utils::encodeBase64(png);
    }();
  return base64;
}

// Gives classes "0" to `count` - 1 the same mask, replacing an entry that is already there. The
// request is taken by value, so the caller's object stays unchanged, and operator[] creates
// missing levels.
nlohmann::json withClassMasks(nlohmann::json request, std::size_t count, const std::string & base64)
{
  for (std::size_t i = 0; i < count; ++i) {
    request["yolo_result"]["mask_b64_by_class"][std::to_string(i)] = base64;
  }
  return request;
}

namespace
{

using Bytes = std::vector<unsigned char>;

void appendBigEndian32(Bytes & bytes, uint32_t value)
{
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<unsigned char>(value >> shift));
  }
}

uint32_t readBigEndian32(const Bytes & bytes, std::size_t offset)
{
  // The casts come before the shifts because a byte would otherwise promote to a signed int, and
  // 0x80 or more shifted by 24 would reach its sign bit. The caller must make sure that four bytes
  // follow `offset`.
  return (static_cast<uint32_t>(bytes[offset]) << 24) | (static_cast<uint32_t>(bytes[offset + 1]) << 16) |
         (static_cast<uint32_t>(bytes[offset + 2]) << 8) | static_cast<uint32_t>(bytes[offset + 3]);
}

/// A PNG chunk: length, type, data and the CRC over type and data.
Bytes chunk(const char (&type)[5], const Bytes & data)
{
  Bytes bytes;
  appendBigEndian32(bytes, static_cast<uint32_t>(data.size()));
  // The array holds four letters and the closing NUL, which is left out here.
  bytes.insert(bytes.end(), type, type + 4);
  bytes.insert(bytes.end(), data.begin(), data.end());
  // Starting at offset 4 skips the length field, which the CRC does not cover; the 4 added to the
  // size counts the type.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), bytes.data() + 4, static_cast<uInt>(data.size() + 4));
  appendBigEndian32(bytes, static_cast<uint32_t>(crc));
  return bytes;
}

/// The chunks of a PNG as OpenCV writes it: IHDR (with the signature), IDAT data (joined), and
/// everything from IEND on.
struct PngParts
{
  // Holds the signature and every chunk before the first IDAT, so ancillary chunks written there
  // stay in place.
  Bytes head;
  Bytes image_data;
  Bytes tail;
};

PngParts splitPng(const Bytes & png)
{
  PngParts parts;
  std::size_t pos = 8;
  parts.head.assign(png.begin(), png.begin() + 8);
  // A chunk takes at least 12 bytes: length, type and CRC of four each. The length is followed as
  // it stands, so the input must be a complete PNG.
  while (pos + 12 <= png.size()) {
    const std::size_t length = readBigEndian32(png, pos);
    const std::string type(png.begin() + static_cast<std::ptrdiff_t>(pos + 4),
      png.begin() + static_cast<std::ptrdiff_t>(pos + 8));
    const auto begin = png.begin() + static_cast<std::ptrdiff_t>(pos);
    const auto end = begin + static_cast<std::ptrdiff_t>(length + 12);
    if (type == "IDAT") {
      // Drops the length and type in front and the CRC behind. The bare data of consecutive IDAT
      // chunks forms one zlib stream, whatever the chunk borders.
      parts.image_data.insert(parts.image_data.end(), begin + 8, end - 4);
    } else if (parts.image_data.empty()) {
      parts.head.insert(parts.head.end(), begin, end);
    } else {
      parts.tail.insert(parts.tail.end(), begin, end);
    }
    pos += length + 12;
  }
  return parts;
}

Bytes encodePng(const cv::Mat & image)
{
  Bytes png;
  if (!cv::imencode(".png", image, png)) {
    throw std::runtime_error("cannot encode test image");
  }
  return png;
}

/// Raw deflate of `data` (no zlib header), ended by a full flush: byte-aligned, no final block,
/// nothing referring back before it, so that such pieces join into one stream.
Bytes rawDeflatePiece(const unsigned char * data, std::size_t size)
{
  z_stream stream{};
  // Negative window bits select raw deflate with a 32 KB window, without the zlib header and
  // checksum that zlibStream writes once for the whole stream.
  if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // The extra bytes leave room for the flush marker, so that one deflate call can take all input.
  Bytes out(deflateBound(&stream, static_cast<uLong>(size)) + 64);
  stream.next_in = const_cast<unsigned char *>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FULL_FLUSH);
  out.resize(stream.total_out);
  // Ends the stream before the check so that its memory is released on the throwing path too. The
  // expected status is Z_OK, not Z_STREAM_END, because no final block was written.
  deflateEnd(&stream);
  if (status != Z_OK || stream.avail_in != 0) {
    throw std::runtime_error("deflate failed");
  }
  return out;
}

/// A zlib stream of `data` followed by `zeros` zero bytes, made from repeated pieces of a megabyte
/// of zeros so that gigabytes take moments.
Bytes zlibStream(const Bytes & data, uint64_t zeros)
{
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  // The zlib header: deflate with a 32 KB window, at the highest compression level.
  Bytes stream = {0x78, 0xDA};
  const Bytes head = rawDeflatePiece(data.data(), data.size());
  stream.insert(stream.end(), head.begin(), head.end());
  // The checksum covers the uncompressed bytes, in order, so it must grow with every piece added
  // below.
  uLong adler = adler32(adler32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size()));
  const Bytes zero_block(kPiece, 0);
  const uLong zero_block_adler = adler32(adler32(0L, Z_NULL, 0), zero_block.data(), static_cast<uInt>(kPiece));
  const Bytes whole_piece = rawDeflatePiece(zero_block.data(), kPiece);
  // For 2.5 MiB of zeros this appends the ready piece twice and then compresses 524,288 bytes
  // separately.
  for (uint64_t left = zeros; left > 0; ) {
    const std::size_t size = static_cast<std::size_t>(std::min<uint64_t>(left, kPiece));
    if (size == kPiece) {
      stream.insert(stream.end(), whole_piece.begin(), whole_piece.end());
      // Combining works from the two checksums and the second length alone, so the megabyte is not
      // read again.
      adler = adler32_combine(adler, zero_block_adler, static_cast<z_off_t>(kPiece));
    } else {
      const Bytes piece = rawDeflatePiece(zero_block.data(), size);
      stream.insert(stream.end(), piece.begin(), piece.end());
      adler = adler32_combine(adler, adler32(adler32(0L, Z_NULL, 0), zero_block.data(), static_cast<uInt>(size)),
        static_cast<z_off_t>(size));
    }
    left -= size;
  }
  // The earlier pieces are all non-final, so without this block a decoder would go on waiting for
  // more data.
  stream.insert(stream.end(), {0x01, 0x00, 0x00, 0xFF, 0xFF});  // final empty stored block
  appendBigEndian32(stream, static_cast<uint32_t>(adler));
  return stream;
}

Bytes inflateAll(const Bytes & zlib_data)
{
  Bytes out;
  z_stream stream{};
  inflateInit(&stream);
  stream.next_in = const_cast<unsigned char *>(zlib_data.data());
  stream.avail_in = static_cast<uInt>(zlib_data.size());
  unsigned char buffer[65536];
  int status = Z_OK;
  // Each round hands over up to 64 KB, including the last one, which returns Z_STREAM_END.
  // Truncated or damaged input ends the loop with another status and throws below.
  while (status == Z_OK) {
    stream.next_out = buffer;
    stream.avail_out = sizeof(buffer);
    status = inflate(&stream, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof(buffer) - stream.avail_out));
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) {
    throw std::runtime_error("cannot inflate test image data");
  }
  return out;
}

// Puts the parts back in file order. All three middle arguments must be complete chunks with
// length and CRC, not bare data, and an empty one adds nothing.
Bytes joined(const PngParts & parts, const Bytes & before_data, const Bytes & data_chunks, const Bytes & after_data)
{
  Bytes png = parts.head;
  png.insert(png.end(), before_data.begin(), before_data.end());
  png.insert(png.end(), data_chunks.begin(), data_chunks.end());
  png.insert(png.end(), after_data.begin(), after_data.end());
  png.insert(png.end(), parts.tail.begin(), parts.tail.end());
  return png;
}

Bytes repeated(const Bytes & piece, std::size_t count)
{
  Bytes bytes;
  bytes.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  return bytes;
}

}  // namespace

// Adds `count` identical chunks whose compressed content inflates to `inflated_bytes` zeros each.
// The content is compressed once and the finished chunk copied, so a high count costs only memory.
// The picture data itself is kept, rewritten as a single IDAT chunk.
std::vector<unsigned char> pngWithCompressedChunks(const cv::Mat & image, CompressedPngChunk kind, std::size_t count,
  std::size_t inflated_bytes, bool after_image_data)
{
  const PngParts parts = splitPng(encodePng(image));
  const Bytes text = zlibStream({}, inflated_bytes);
  Bytes data;
  const auto append = [&data](std::initializer_list<unsigned char> bytes) { data.insert(data.end(), bytes); };
  Bytes one;
  switch (kind) {
    case CompressedPngChunk::kZtxt:
      append({'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0});  // keyword, compression method
      data.insert(data.end(), text.begin(), text.end());
      one = chunk("zTXt", data);
      break;
    case CompressedPngChunk::kItxt:
      // Keyword, compression flag and method, empty language tag and translated keyword.
      append({'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 1, 0, 0, 0});
      data.insert(data.end(), text.begin(), text.end());
      one = chunk("iTXt", data);
      break;
    case CompressedPngChunk::kIccp:
    default:
      append({'I', 'C', 'C', 0, 0});  // profile name, compression method
      data.insert(data.end(), text.begin(), text.end());
      one = chunk("iCCP", data);
      break;
  }
  const Bytes chunks = repeated(one, count);
  return joined(parts, after_image_data ? Bytes{} : chunks, chunk("IDAT", parts.image_data),
    after_image_data ? chunks : Bytes{});
}

std::vector<unsigned char> pngWithTextChunks(const cv::Mat & image, std::size_t count, std::size_t text_bytes,
  bool after_image_data)
{
  const PngParts parts = splitPng(encodePng(image));
  // A tEXt chunk is uncompressed: the keyword, a NUL and then the text, so each chunk carries 8 +
  // `text_bytes` bytes of data.
  Bytes data = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  data.insert(data.end(), text_bytes, 'x');
  const Bytes chunks = repeated(chunk("tEXt", data), count);
  return joined(parts, after_image_data ? Bytes{} : chunks, chunk("IDAT", parts.image_data),
    after_image_data ? chunks : Bytes{});
}

std::vector<unsigned char> pngWithDataAfterRows(const cv::Mat & image, uint64_t extra_bytes)
{
  return pngWithDataAfterRows(encodePng(image), extra_bytes);
}

std::vector<unsigned char> pngWithDataAfterRows(const std::vector<unsigned char> & png, uint64_t extra_bytes)
{
  const PngParts parts = splitPng(png);
  // The real rows come first, so the picture stays complete and the zeros follow the last row
  // inside the same zlib stream, under one checksum. This needs the rows inflated and compressed
  // anew, because the old stream already has its final block.
  const Bytes stream = zlibStream(inflateAll(parts.image_data), extra_bytes);
  Bytes data_chunks;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  // Cuts the stream into IDAT chunks of at most 1 MiB: 2.5 MiB become three chunks, the last of
  // them half full.
  for (std::size_t pos = 0; pos < stream.size(); pos += kChunk) {
    const auto begin = stream.begin() + static_cast<std::ptrdiff_t>(pos);
    const Bytes piece(begin, begin + static_cast<std::ptrdiff_t>(std::min(kChunk, stream.size() - pos)));
    const Bytes one = chunk("IDAT", piece);
    data_chunks.insert(data_chunks.end(), one.begin(), one.end());
  }
  return joined(parts, {}, data_chunks, {});
}

// Inserts one chunk of the given type between the header part and the image data. Its content is
// taken unchecked, while length and CRC are computed to match.
std::vector<unsigned char> pngWithChunkBeforeData(const cv::Mat & image, const char (&type)[5],
  const std::vector<unsigned char> & data)
{
  const PngParts parts = splitPng(encodePng(image));
  return joined(parts, chunk(type, data), chunk("IDAT", parts.image_data), {});
}

std::vector<unsigned char> pngWithSplitImageData(const cv::Mat & image, std::size_t chunk_bytes,
  std::size_t empty_chunks)
{
  const PngParts parts = splitPng(encodePng(image));
  // A size of 0 becomes 1, since the loop below would otherwise never advance.
  chunk_bytes = std::max<std::size_t>(chunk_bytes, 1);
  Bytes data_chunks;
  const Bytes & stream = parts.image_data;
  for (std::size_t pos = 0; pos < stream.size(); pos += chunk_bytes) {
    const auto begin = stream.begin() + static_cast<std::ptrdiff_t>(pos);
    const Bytes piece(begin, begin + static_cast<std::ptrdiff_t>(std::min(chunk_bytes, stream.size() - pos)));
    const Bytes one = chunk("IDAT", piece);
    data_chunks.insert(data_chunks.end(), one.begin(), one.end());
    // The empty chunks go right after the first piece, in the middle of the image data. A stream
    // of 10 bytes with `chunk_bytes` 4 and two empty chunks gives sizes 4, 0, 0, 4, 2.
    if (pos == 0) {
      const Bytes empty = repeated(chunk("IDAT", {}), empty_chunks);
      data_chunks.insert(data_chunks.end(), empty.begin(), empty.end());
    }
  }
  return joined(parts, {}, data_chunks, {});
}

// Builds the whole file from samples, without an image encoder. The matrix must be 8-bit or 16-bit
// unsigned, and its channel count must fit `colour_type`; channels are written in the order the
// matrix holds them.
std::vector<unsigned char> handWrittenPng(const cv::Mat & image, int bit_depth, int colour_type, bool interlaced)
{
  const int channels = image.channels();
  const bool wide = image.depth() == CV_16U;
  const auto sample = [&](int row, int column, int channel) -> uint32_t {
      const uint32_t value = wide ? image.ptr<uint16_t>(row)[column * channels + channel] :
        image.ptr<uint8_t>(row)[column * channels + channel];
      if (colour_type == 3) {
        // Palette images store indices, so the low bits are kept instead of scaling the value. At
        // depth 2 a value of 7 becomes 3, which keeps every index inside the palette written
        // below.
        return value & ((1U << bit_depth) - 1U);
      }
      const int bits = wide ? 16 : 8;
      // Scales between depths by shifting: an 8-bit 200 becomes 12 at depth 4 and 51,200 at depth
      // 16.
      return bit_depth >= bits ? value << (bit_depth - bits) : value >> (bits - bit_depth);
    };
  // Adam7 passes: first column and row, column and row steps; one pass for a plain image.
  const int adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2},
    {0, 1, 1, 2}};
  const int plain[1][4] = {{0, 0, 1, 1}};
  const int passes = interlaced ? 7 : 1;
  Bytes raw;
  for (int pass = 0; pass < passes; ++pass) {
    const int * p = interlaced ? adam7[pass] : plain[0];
    // A pass without pixels adds nothing, not even filter bytes. An image 4 columns wide has no
    // second pass, because that one starts at column 4.
    if (p[0] >= image.cols || p[1] >= image.rows) {
      continue;
    }
    for (int row = p[1]; row < image.rows; row += p[3]) {
      raw.push_back(0);  // filter: none
      uint32_t accumulator = 0;
      int bits = 0;
      for (int column = p[0]; column < image.cols; column += p[2]) {
        for (int channel = 0; channel < channels; ++channel) {
          // Samples are packed from the high bit down: at depth 2 the values 1, 2, 3, 0 form the
          // byte 0x6C. Bits already written may stay above, as the cast to a byte drops them.
          accumulator = (accumulator << bit_depth) | sample(row, column, channel);
          bits += bit_depth;
          while (bits >= 8) {
            bits -= 8;
            raw.push_back(static_cast<unsigned char>(accumulator >> bits));
          }
        }
      }
      // Each row starts on a byte border, so a partial byte is filled with zero bits at its low
      // end. Three 1-bit samples 1, 0, 1 give 0xA0.
      if (bits > 0) {
        raw.push_back(static_cast<unsigned char>(accumulator << (8 - bits)));
      }
      accumulator = 0;
    }
  }
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes header;
  appendBigEndian32(header, static_cast<uint32_t>(image.cols));
  appendBigEndian32(header, static_cast<uint32_t>(image.rows));
  header.insert(header.end(), {static_cast<unsigned char>(bit_depth), static_cast<unsigned char>(colour_type), 0, 0,
    static_cast<unsigned char>(interlaced ? 1 : 0)});
  const auto append = [&png](const Bytes & bytes) { png.insert(png.end(), bytes.begin(), bytes.end()); };
  append(chunk("IHDR", header));
  if (colour_type == 3) {
    Bytes palette;
    const int entries = 1 << bit_depth;
    for (int i = 0; i < entries; ++i) {
      // An even grey ramp from black to white: depth 2 gives 0, 85, 170 and 255.
      const auto grey = static_cast<unsigned char>(i * 255 / std::max(entries - 1, 1));
      palette.insert(palette.end(), {grey, grey, grey});
    }
    append(chunk("PLTE", palette));
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes data(size);
  if (compress2(data.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
    throw std::runtime_error("cannot deflate test image");
  }
  // compress2 has replaced the upper bound in `size` with the real length, so the unused end is
  // cut off before the chunk is measured.
  data.resize(size);
  append(chunk("IDAT", data));
  append(chunk("IEND", {}));
  return png;
}

}  // namespace tarvic_test
