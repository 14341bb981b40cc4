#include "orvane_base_utils/image_header.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane_base_utils
{
namespace
{

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

uint32_t readBigEndian32(const std::vector<unsigned char> & bytes, std::size_t offset)
{
  return (static_cast<uint32_t>(bytes[offset]) << 24) |
         (static_cast<uint32_t>(bytes[offset + 1]) << 16) |
         (static_cast<uint32_t>(bytes[offset + 2]) << 8) | static_cast<uint32_t>(bytes[offset + 3]);
}

uint32_t readBigEndian16(const std::vector<unsigned char> & bytes, std::size_t offset)
{
  return (static_cast<uint32_t>(bytes[offset]) << 8) | static_cast<uint32_t>(bytes[offset + 1]);
}

/// Codes of the JPEG markers the scan count acts on (the byte after 0xFF).
constexpr unsigned char kStartOfScan = 0xDA;
constexpr unsigned char kEndOfImage = 0xD9;

/// Markers a decoder reads no length after: TEM, the restart markers and SOI, and the reserved
/// codes below the frame headers, which a decoder resynchronising on a restart steps over as
/// stray bytes.
bool isParameterless(unsigned char marker)
{
  return marker < 0xC0 || (marker >= 0xD0 && marker <= 0xD8);
}

/// The position of the code of the first marker at or after `pos`, or bytes.size() when there is
/// none: bytes other than 0xFF, 0xFF fill bytes before a code and stuffed 0xFF00 pairs are passed.
std::size_t nextMarker(const std::vector<unsigned char> & bytes, std::size_t pos)
{
  while (pos < bytes.size()) {
    if (bytes[pos] != 0xFF) {
      ++pos;
      continue;
    }
    while (pos < bytes.size() && bytes[pos] == 0xFF) {
      ++pos;
    }
    if (pos < bytes.size() && bytes[pos] != 0x00) {
      return pos;
    }
  }
  return bytes.size();
}

/// What a PNG's IHDR or a JPEG's frame header states; format kUnknown when neither can be read.
struct ImageHeader
{
  ImageFormat format = ImageFormat::kUnknown;
  uint64_t width = 0;
  uint64_t height = 0;
  /// PNG: bits per pixel of the stored rows (bit depth x channels). JPEG: the frame's components.
  unsigned bits_per_pixel = 0;
  /// PNG: Adam7 interlaced (or an interlace method no decoder reads, priced as Adam7).
  bool interlaced = false;
  /// TIFF (first image): bits per sample, samples per pixel, compression scheme, sample format
  /// (1 unsigned integers) and the strips or tiles its rows are stored in.
  unsigned bits_per_sample = 1;
  unsigned samples = 1;
  unsigned compression = 1;
  unsigned sample_format = 1;
  uint64_t strips = 0;
  unsigned components = 0;
  bool progressive = false;
  bool arithmetic = false;
};

/// Channels of a PNG colour type (0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA); 0 for
/// another value.
unsigned pngChannels(unsigned colour_type)
{
  switch (colour_type) {
    case 0: case 3: return 1;
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
  }
}

/// Bits per pixel of a PNG's stored rows. A bit depth and colour type that no decoder reads are
/// priced as the widest pixel there is (16-bit RGBA), so that what the walk inflates stays bounded.
unsigned pngBitsPerPixel(unsigned bit_depth, unsigned colour_type)
{
  const bool valid_depth = bit_depth == 1 || bit_depth == 2 || bit_depth == 4 || bit_depth == 8 ||
    bit_depth == 16;
  const unsigned channels = pngChannels(colour_type);
  if (!valid_depth || channels == 0) {
    return 64;
  }
  return bit_depth * channels;
}

/// Bytes a PNG's inflated image data holds for its rows: each row a filter byte and its pixels;
/// an interlaced image stores the seven Adam7 passes, each a smaller image of its own.
uint64_t pngRowBytes(uint64_t width, uint64_t height, unsigned bits_per_pixel, bool interlaced)
{
  const auto image_bytes = [bits_per_pixel](uint64_t columns, uint64_t rows) {
      return columns == 0 ? 0 : rows * (1 + (columns * bits_per_pixel + 7) / 8);
    };
  if (!interlaced) {
    return image_bytes(width, height);
  }
  // First column, first row, column step and row step of each pass.
  constexpr uint64_t kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4},
    {1, 0, 2, 2}, {0, 1, 1, 2}};
  uint64_t total = 0;
  for (const auto & pass : kAdam7) {
    const uint64_t columns = width > pass[0] ? (width - pass[0] + pass[2] - 1) / pass[2] : 0;
    const uint64_t rows = height > pass[1] ? (height - pass[1] + pass[3] - 1) / pass[3] : 0;
    total += image_bytes(columns, rows);
  }
  return total;
}

/// A zlib stream inflated into a scratch buffer, its output counted and thrown away.
class InflateCounter
{
public:
  InflateCounter() { ready_ = inflateInit(&stream_) == Z_OK; }
  ~InflateCounter()
  {
    if (ready_) {
      inflateEnd(&stream_);
    }
  }
  InflateCounter(const InflateCounter &) = delete;
  InflateCounter & operator=(const InflateCounter &) = delete;

  /// Inflates the next `size` bytes of the stream until they are used up, the stream ends or
  /// fails, or more than `limit` bytes have come out in all (then by at most the scratch buffer).
  void feed(const unsigned char * data, std::size_t size, uint64_t limit)
  {
    if (!ready_ || finished_) {
      return;
    }
    // Chunks are at most kMaxImageFileBytes here: their size fits zlib's counters.
    stream_.next_in = const_cast<unsigned char *>(data);
    stream_.avail_in = static_cast<uInt>(size);
    while (stream_.avail_in > 0 && inflated_ <= limit) {
      stream_.next_out = scratch_;
      stream_.avail_out = sizeof(scratch_);
      const int status = inflate(&stream_, Z_NO_FLUSH);
      inflated_ += sizeof(scratch_) - stream_.avail_out;
      if (status != Z_OK) {  // the end of the stream, or an error the decoder stops at too
        finished_ = status != Z_BUF_ERROR;
        return;
      }
    }
  }

  uint64_t inflated() const { return inflated_; }

private:
  z_stream stream_{};
  unsigned char scratch_[16384];
  bool ready_ = false;
  bool finished_ = false;
  uint64_t inflated_ = 0;
};

/// Where the zlib stream of a compressed ancillary chunk's data starts (zTXt, iTXt with its
/// compression flag set, iCCP), or `size` when the chunk holds none a decoder would inflate.
std::size_t compressedTextStart(const char * type, const unsigned char * data, std::size_t size)
{
  const auto after_string = [data, size](std::size_t from) {
      const void * end = from < size ? std::memchr(data + from, 0, size - from) : nullptr;
      return end == nullptr ? size : static_cast<std::size_t>(static_cast<const unsigned char *>(end) - data) + 1;
    };
  if (std::memcmp(type, "zTXt", 4) == 0 || std::memcmp(type, "iCCP", 4) == 0) {
    // Keyword (or profile name), its terminator, the compression method.
    return std::min(size, after_string(0) + 1);
  }
  if (std::memcmp(type, "iTXt", 4) == 0) {
    // Keyword, compression flag and method, language tag, translated keyword.
    const std::size_t flag = after_string(0);
    if (flag >= size || data[flag] == 0) {
      return size;
    }
    return after_string(after_string(std::min(size, flag + 2)));
  }
  return size;
}

/// Reads the numbers of a TIFF in its byte order, within its bytes.
struct TiffReader
{
  const std::vector<unsigned char> & bytes;
  bool little_endian;

  bool has(uint64_t offset, uint64_t size) const { return offset <= bytes.size() && size <= bytes.size() - offset; }
  uint32_t read16(std::size_t offset) const
  {
    return little_endian ? bytes[offset] | (static_cast<uint32_t>(bytes[offset + 1]) << 8) : readBigEndian16(bytes, offset);
  }
  uint32_t read32(std::size_t offset) const
  {
    return little_endian ? read16(offset) | (read16(offset + 2) << 16) : readBigEndian32(bytes, offset);
  }
};

/// The first image (IFD) of a TIFF: its size, samples, compression and strips. Format kUnknown when
/// the directory lies beyond the bytes or states no width and height.
ImageHeader readTiffHeader(const std::vector<unsigned char> & bytes)
{
  ImageHeader header;
  const TiffReader tiff{bytes, bytes[0] == 'I'};
  const uint32_t directory = tiff.read32(4);
  if (!tiff.has(directory, 2)) {
    return header;
  }
  const uint32_t entries = tiff.read16(directory);
  if (!tiff.has(directory + uint64_t{2}, uint64_t{12} * entries)) {
    return header;
  }
  bool has_width = false;
  bool has_height = false;
  uint64_t rows_per_strip = 0;
  uint64_t tile_width = 0;
  uint64_t tile_height = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    const std::size_t entry = directory + 2 + std::size_t{12} * i;
    const uint32_t tag = tiff.read16(entry);
    const uint32_t type = tiff.read16(entry + 2);
    const uint32_t count = tiff.read32(entry + 4);
    // The first value of a SHORT or LONG field (inline when it fits in four bytes; BitsPerSample
    // of several samples points elsewhere, and its first value stands for all of them).
    uint64_t value = 0;
    if (type == 3) {
      const uint64_t at = count <= 2 ? entry + 8 : tiff.read32(entry + 8);
      value = tiff.has(at, 2) ? tiff.read16(static_cast<std::size_t>(at)) : 0;
    } else if (type == 4) {
      const uint64_t at = count <= 1 ? entry + 8 : tiff.read32(entry + 8);
      value = tiff.has(at, 4) ? tiff.read32(static_cast<std::size_t>(at)) : 0;
    } else {
      continue;
    }
    switch (tag) {
      case 256: header.width = value; has_width = true; break;
      case 257: header.height = value; has_height = true; break;
      case 258: header.bits_per_sample = static_cast<unsigned>(std::min<uint64_t>(value, 0xFFFF)); break;
      case 259: header.compression = static_cast<unsigned>(value); break;
      case 277: header.samples = static_cast<unsigned>(value); break;
      case 278: rows_per_strip = value; break;
      case 322: tile_width = value; break;
      case 323: tile_height = value; break;
      case 339: header.sample_format = static_cast<unsigned>(value); break;
      case 273: case 324: header.strips = std::max<uint64_t>(header.strips, count); break;  // strip, tile offsets
      default: break;
    }
  }
  if (!has_width || !has_height) {
    return header;
  }
  header.format = ImageFormat::kTiff;
  // The strips (or tiles) a decoder walks follow from the image's layout too, whatever the offsets
  // state; the sizes are bounded by kMaxImageSide before these are used, so no product overflows.
  const auto per = [](uint64_t whole, uint64_t part) {
      return part == 0 ? uint64_t{1} : (std::min<uint64_t>(whole, 1U << 20) + part - 1) / part;
    };
  if (tile_width > 0 && tile_height > 0) {
    header.strips = std::max(header.strips, per(header.width, tile_width) * per(header.height, tile_height));
  } else {
    header.strips = std::max(header.strips, per(header.height, rows_per_strip));
  }
  return header;
}

/// A BMP's info header: BITMAPCOREHEADER (12 bytes, 16-bit sides) or BITMAPINFOHEADER and its
/// successors (40 bytes and more, 32-bit sides, a negative height for rows stored top-down), as
/// OpenCV's reader takes them. Format kUnknown for another header or a width below 1.
ImageHeader readBmpHeader(const std::vector<unsigned char> & bytes)
{
  ImageHeader header;
  const TiffReader bmp{bytes, true};
  if (!bmp.has(14, 4)) {
    return header;
  }
  const uint32_t size = bmp.read32(14);
  if (size == 12 && bmp.has(18, 8)) {
    header.width = bmp.read16(18);
    header.height = bmp.read16(20);
    header.bits_per_pixel = bmp.read16(24);
  } else if (size >= 36 && bmp.has(18, 12)) {
    const auto width = static_cast<int32_t>(bmp.read32(18));
    const auto height = static_cast<int32_t>(bmp.read32(22));
    if (width <= 0) {
      return header;
    }
    header.width = static_cast<uint64_t>(width);
    header.height = height < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(height)) :
      static_cast<uint64_t>(height);
    header.bits_per_pixel = bmp.read16(28);
  } else {
    return header;
  }
  header.format = ImageFormat::kBmp;
  return header;
}

ImageHeader readImageHeader(const std::vector<unsigned char> & bytes)
{
  ImageHeader header;
  const ImageFormat format = encodedImageFormat(bytes);
  if (format == ImageFormat::kTiff) {
    return readTiffHeader(bytes);
  }
  if (format == ImageFormat::kBmp) {
    return readBmpHeader(bytes);
  }
  if (format == ImageFormat::kPng) {
    if (bytes.size() >= 24 && bytes[12] == 'I' && bytes[13] == 'H' && bytes[14] == 'D' && bytes[15] == 'R') {
      header.format = format;
      header.width = readBigEndian32(bytes, 16);
      header.height = readBigEndian32(bytes, 20);
      if (bytes.size() >= 26) {
        header.bits_per_pixel = pngBitsPerPixel(bytes[24], bytes[25]);
      }
      header.interlaced = bytes.size() >= 29 && bytes[28] != 0;
    }
    return header;
  }
  if (format != ImageFormat::kJpeg) {
    return header;
  }
  // The segments up to the frame header, walked as a decoder walks them: bytes between segments
  // are passed over up to the next marker (libjpeg warns of them and reads on).
  for (std::size_t pos = nextMarker(bytes, 2); pos < bytes.size(); pos = nextMarker(bytes, pos)) {
    const unsigned char marker = bytes[pos++];
    if (marker == kEndOfImage || marker == kStartOfScan) {
      return header;  // no frame header before the image data
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a length
      continue;
    }
    if (bytes.size() - pos < 2) {
      return header;
    }
    const bool is_frame_header = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
      marker != 0xC8 && marker != 0xCC;
    if (is_frame_header) {
      // Length (2), precision (1), height (2), width (2), components (1).
      if (bytes.size() - pos < 8) {
        return header;
      }
      header.format = format;
      header.height = readBigEndian16(bytes, pos + 3);
      header.width = readBigEndian16(bytes, pos + 5);
      header.components = bytes[pos + 7];
      const unsigned process = marker & 0x0F;
      header.progressive = process == 2 || process == 6 || process == 10 || process == 14;
      header.arithmetic = marker >= 0xC9;
      return header;
    }
    const uint32_t length = readBigEndian16(bytes, pos);
    if (length < 2) {
      return header;
    }
    pos += length;
  }
  return header;
}

/// imageSizeRefusal's reasons that the header alone gives: no size stated, or a size beyond
/// kMaxImageSide.
std::string announcedSizeRefusal(const ImageHeader & header)
{
  if (header.format == ImageFormat::kUnknown) {
    return "is not a PNG, JPEG, TIFF or BMP image whose size its header states";
  }
  const auto limit = static_cast<uint64_t>(kMaxImageSide);
  if (header.width > limit || header.height > limit) {
    return "is " + std::to_string(header.width) + "x" + std::to_string(header.height) + " pixels, larger than " +
      std::to_string(limit) + "x" + std::to_string(limit);
  }
  return std::string();
}

// Nanoseconds of one core, measured with OpenCV 4.6's decoders (libpng, libjpeg-turbo, libtiff and
// its own BMP reader) by bench_image_costs on 640x480 and 4096x4096 images of camera-like, flat
// and noisy content (colour, 4:4:4 colour and grey, the colour output of a grey JPEG included),
// and on hostile PNGs, and set so that every one of them decodes within its estimate: an upper
// bound, which a mask of a few shapes undercuts ten times.
//
// A PNG inflates its rows and undoes their filters (Paeth on a photograph is the dearest), then
// converts each pixel; one of fewer than 8 bits is first unpacked, which at 4096x4096 costs a 1-bit
// or palette image decoded to colour some 15 ns a pixel while its rows inflate to almost nothing;
// an interlaced one puts every pass's pixels in place.
// Beside the image, the decoder checks the CRC of every chunk (some 50 to 100 ns a chunk however
// small), copies out every ancillary one (tEXt some 5 ns a byte) and inflates every compressed
// text and profile chunk (some 2.5 ns a byte inflated).
constexpr uint64_t kPngNsPerInflatedByte = 20;
constexpr uint64_t kPngNsPerPixel = 2;
/// Unpacking a pixel of fewer than 8 bits, and writing it out as colour: at most 16 ns, so that a
/// 1-bit image (2.5 ns of row bytes, 2 of its pixel and this) still costs less than the same image
/// of 8 bits (20 and 2), as its decoding does when both are read in grey.
constexpr uint64_t kPngUnpackedNsPerPixel = 16;
constexpr uint64_t kPngInterlacedNsPerPixel = 10;
constexpr uint64_t kPngNsPerChunk = 100;
constexpr uint64_t kPngNsPerImageDataByte = 2;
/// Image data bytes beyond what the rows inflate to are dearer: a stream larger than its output
/// holds empty or stored blocks (an empty block takes 10 bits), each some 20 ns to inflate.
constexpr uint64_t kPngNsPerExcessImageDataByte = 10;
constexpr uint64_t kPngNsPerAncillaryByte = 10;
constexpr uint64_t kPngNsPerInflatedTextByte = 10;
/// Inflated bytes a PNG's image data may hold beyond its rows before it is refused: the decoder
/// inflates whatever follows the last row, gigabytes of it if the stream holds them.
constexpr uint64_t kPngImageDataSlack = 1024;
// A JPEG transforms and converts every pixel; a progressive one first keeps all its coefficients
// and walks the frame once per scan (picoseconds per pixel and scan), and every byte of
// entropy-coded data is decoded, some seven times dearer when arithmetic-coded.
constexpr uint64_t kJpegNsPerPixel = 20;
constexpr uint64_t kProgressiveNsPerPixel = 30;
constexpr uint64_t kHuffmanScanPsPerPixel = 500;
constexpr uint64_t kArithmeticScanPsPerPixel = 1000;
constexpr uint64_t kHuffmanNsPerByte = 30;
constexpr uint64_t kArithmeticNsPerByte = 200;
// A TIFF decompresses its strips (LZW, Deflate and PackBits stop where a strip's rows are full,
// however much the compressed data would inflate to) and converts each pixel; a BMP reads its rows
// or runs. Each is charged by the bytes its rows take, its pixels and every byte of the file; at
// 4096x4096 writing a colour output costs either some 12 to 30 ns a pixel.
constexpr uint64_t kTiffNsPerRawByte = 10;
constexpr uint64_t kTiffNsPerPixel = 25;
constexpr uint64_t kTiffNsPerFileByte = 6;
constexpr uint64_t kTiffNsPerStrip = 2000;
constexpr uint64_t kBmpNsPerPixel = 15;
constexpr uint64_t kBmpNsPerFileByte = 3;

/// The TIFF compression schemes priced here: none, LZW, Deflate (both codes), PackBits. Others
/// (JPEG, CCITT, LZMA, ...) are refused before decoding: what they cost is not bounded here.
bool isPricedTiffCompression(unsigned compression)
{
  return compression == 1 || compression == 5 || compression == 8 || compression == 32946 || compression == 32773;
}

/// A PNG's cost: its rows and pixels, and the walk of its chunks, which charges each by its bytes,
/// inflates the image data stream to refuse data beyond the rows and inflates every compressed
/// ancillary chunk, counting until the cost passes kMaxCountedDecodeCost; beyond that the cost is
/// UINT64_MAX. With `inflate` false (a depth PNG that readDepthPng decodes, which inflates neither
/// text nor profile chunks nor anything after the last row) the walk inflates nothing: the image
/// data is priced by its rows' size and its compressed bytes, every other chunk by its bytes.
void estimatePng(const std::vector<unsigned char> & bytes, const ImageHeader & header, ImageDecodeEstimate & estimate,
  bool inflate = true)
{
  const uint64_t pixels = header.width * header.height;
  const uint64_t row_bytes = pngRowBytes(header.width, header.height, header.bits_per_pixel, header.interlaced);
  estimate.cost = row_bytes * kPngNsPerInflatedByte +
    pixels * (kPngNsPerPixel + (header.bits_per_pixel < 8 ? kPngUnpackedNsPerPixel : 0) +
    (header.interlaced ? kPngInterlacedNsPerPixel : 0));
  const uint64_t data_limit = row_bytes + kPngImageDataSlack;
  InflateCounter image_data;
  uint64_t image_data_bytes = 0;
  bool uncounted = false;
  // Whatever ends the walk, the image data's bytes beyond its rows' size are charged, and an image
  // whose compressed chunks were left uncounted costs more than any budget.
  struct Finish
  {
    ImageDecodeEstimate & estimate;
    const uint64_t & image_data_bytes;
    uint64_t row_bytes;
    const bool & uncounted;
    ~Finish()
    {
      if (image_data_bytes > row_bytes) {
        estimate.cost += (image_data_bytes - row_bytes) * kPngNsPerExcessImageDataByte;
      }
      if (uncounted) {
        estimate.cost = UINT64_MAX;
      }
    }
  } finish{estimate, image_data_bytes, row_bytes, uncounted};
  // Each chunk: length, type, data, CRC. A chunk cut short by the end of the bytes ends the walk,
  // and so does IEND, after which a decoder reads nothing.
  for (std::size_t pos = 8; bytes.size() - pos >= 12; ) {
    const std::size_t length = readBigEndian32(bytes, pos);
    const char * type = reinterpret_cast<const char *>(bytes.data() + pos + 4);
    const unsigned char * data = bytes.data() + pos + 8;
    const std::size_t size = std::min(length, bytes.size() - pos - 12);
    const bool is_image_data = std::memcmp(type, "IDAT", 4) == 0;
    estimate.cost += kPngNsPerChunk + (size + 12) * (is_image_data ? kPngNsPerImageDataByte : kPngNsPerAncillaryByte);
    if (is_image_data && !inflate) {
      image_data_bytes += size;
    } else if (is_image_data) {
      image_data_bytes += size;
      const uint64_t before = std::max(image_data.inflated(), row_bytes);
      image_data.feed(data, size, data_limit);
      if (image_data.inflated() > data_limit) {
        estimate.refusal = "is a PNG whose image data holds more than its rows (" + std::to_string(row_bytes) +
          " bytes inflated)";
        return;
      }
      // What the slack holds beyond the rows is inflated too.
      estimate.cost += (std::max(image_data.inflated(), row_bytes) - before) * kPngNsPerInflatedByte;
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      return;
    } else if (inflate) {
      const std::size_t text = compressedTextStart(type, data, size);
      if (text < size && estimate.cost > kMaxCountedDecodeCost) {
        uncounted = true;
      } else if (text < size) {
        InflateCounter inflated;
        const uint64_t limit = (kMaxCountedDecodeCost - estimate.cost) / kPngNsPerInflatedTextByte;
        inflated.feed(data + text, size - text, limit);
        estimate.cost += inflated.inflated() * kPngNsPerInflatedTextByte;
        uncounted = uncounted || inflated.inflated() > limit;
      }
    }
    if (size != length) {
      return;
    }
    pos += 12 + length;
  }
}

/// Whether a PNG holds a chunk of `type` anywhere, its chunks walked by their lengths only.
bool pngHoldsChunk(const std::vector<unsigned char> & bytes, const char * type)
{
  for (std::size_t pos = 8; bytes.size() - pos >= 12; ) {
    if (std::memcmp(bytes.data() + pos + 4, type, 4) == 0) {
      return true;
    }
    const std::size_t length = readBigEndian32(bytes, pos);
    if (length > bytes.size() - pos - 12) {
      return false;
    }
    pos += 12 + length;
  }
  return false;
}

}  // namespace

ImageFormat encodedImageFormat(const std::vector<unsigned char> & bytes)
{
  if (bytes.size() >= 8 && std::equal(kPngSignature, kPngSignature + 8, bytes.begin())) {
    return ImageFormat::kPng;
  }
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
    return ImageFormat::kJpeg;
  }
  if (bytes.size() >= 8 && ((bytes[0] == 'I' && bytes[1] == 'I' && bytes[2] == 42 && bytes[3] == 0) ||
    (bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && bytes[3] == 42)))
  {
    return ImageFormat::kTiff;
  }
  if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M') {
    return ImageFormat::kBmp;
  }
  return ImageFormat::kUnknown;
}

bool announcedImageSize(const std::vector<unsigned char> & bytes, uint64_t & width, uint64_t & height)
{
  const ImageHeader header = readImageHeader(bytes);
  if (header.format == ImageFormat::kUnknown) {
    return false;
  }
  width = header.width;
  height = header.height;
  return true;
}

std::size_t countJpegScans(const std::vector<unsigned char> & bytes)
{
  if (encodedImageFormat(bytes) != ImageFormat::kJpeg) {
    return 0;
  }
  std::size_t scans = 0;
  // Every step moves on by at least one byte; a length may point past the end, which ends the walk.
  for (std::size_t pos = nextMarker(bytes, 2); pos < bytes.size(); pos = nextMarker(bytes, pos)) {
    const unsigned char marker = bytes[pos++];
    if (marker == kEndOfImage) {
      break;
    }
    if (isParameterless(marker)) {
      continue;
    }
    if (bytes.size() - pos < 2) {
      break;
    }
    // A length below 2 is read as 2: a decoder that skips the segment goes on after the length.
    pos += std::max<std::size_t>(readBigEndian16(bytes, pos), 2);
    if (marker == kStartOfScan) {
      ++scans;
    }
  }
  return scans;
}

ImageDecodeEstimate estimateImageDecode(const std::vector<unsigned char> & bytes)
{
  const ImageHeader header = readImageHeader(bytes);
  ImageDecodeEstimate estimate;
  estimate.refusal = announcedSizeRefusal(header);
  if (header.format == ImageFormat::kUnknown) {
    return estimate;
  }
  estimate.width = header.width;
  estimate.height = header.height;
  if (!estimate.refusal.empty()) {
    estimate.cost = UINT64_MAX;  // refused by its size anyway; the products below would overflow
    return estimate;
  }
  const uint64_t pixels = header.width * header.height;
  // Bytes are at most kMaxImageFileBytes here (larger files are never read), and scans and strips
  // are counted up to a few million at the most: no product overflows.
  const uint64_t file_bytes = bytes.size();
  switch (header.format) {
    case ImageFormat::kPng:
      estimatePng(bytes, header, estimate);
      break;
    case ImageFormat::kJpeg: {
        const std::size_t scans = countJpegScans(bytes);
        estimate.cost = pixels * kJpegNsPerPixel +
          file_bytes * (header.arithmetic ? kArithmeticNsPerByte : kHuffmanNsPerByte);
        if (header.progressive) {
          const uint64_t scan_ps = header.arithmetic ? kArithmeticScanPsPerPixel : kHuffmanScanPsPerPixel;
          estimate.cost += pixels * kProgressiveNsPerPixel + pixels * scans * scan_ps / 1000;
        }
        if (scans > kMaxJpegScans) {
          estimate.refusal = "holds " + std::to_string(scans) + " scans, more than kMaxJpegScans (" +
            std::to_string(kMaxJpegScans) + ")";
        }
        break;
      }
    case ImageFormat::kTiff: {
        // Samples of up to 64 bits, up to 16 of them priced; a decoder refuses more.
        const uint64_t bits = std::min(header.bits_per_sample, 64U) * std::min(header.samples, 16U);
        const uint64_t raw_bytes = header.height * ((header.width * bits + 7) / 8);
        estimate.cost = raw_bytes * kTiffNsPerRawByte + pixels * kTiffNsPerPixel + file_bytes * kTiffNsPerFileByte +
          header.strips * kTiffNsPerStrip;
        if (!isPricedTiffCompression(header.compression)) {
          estimate.refusal = "is a TIFF compressed with scheme " + std::to_string(header.compression) +
            ", not none, LZW, Deflate or PackBits";
        }
        break;
      }
    case ImageFormat::kBmp:
    default:
      estimate.cost = pixels * kBmpNsPerPixel + file_bytes * kBmpNsPerFileByte;
      break;
  }
  return estimate;
}

uint64_t imageDecodeCost(const std::vector<unsigned char> & bytes)
{
  return estimateImageDecode(bytes).cost;
}

uint64_t addDecodeCost(uint64_t total, uint64_t cost)
{
  return cost > UINT64_MAX - total ? UINT64_MAX : total + cost;
}

std::string imageSizeRefusal(const std::vector<unsigned char> & bytes)
{
  return estimateImageDecode(bytes).refusal;
}

DepthImageRefusal depthImageRefusal(const std::vector<unsigned char> & bytes)
{
  DepthImageRefusal refusal;
  const ImageHeader header = readImageHeader(bytes);
  refusal.reason = announcedSizeRefusal(header);
  if (!refusal.reason.empty()) {
    return refusal;
  }
  constexpr const char * kExpected = ", not a 16-bit single-channel image";
  refusal.wrong_type = true;
  switch (header.format) {
    case ImageFormat::kJpeg:
      refusal.reason = std::string("is a JPEG image") + kExpected;
      return refusal;
    case ImageFormat::kBmp:
      refusal.reason = std::string("is a BMP image") + kExpected;
      return refusal;
    case ImageFormat::kTiff:
      if (header.bits_per_sample != 16 || header.samples != 1 || header.sample_format != 1) {
        refusal.reason = "is a TIFF of " + std::to_string(header.samples) + " samples of " +
          std::to_string(header.bits_per_sample) + " bits" + (header.sample_format != 1 ? " (sample format " +
          std::to_string(header.sample_format) + ")" : std::string()) + kExpected;
        return refusal;
      }
      break;
    case ImageFormat::kPng:
    default:
      // IHDR: width and height (4 bytes each) from offset 16, then bit depth and colour type.
      if (bytes.size() < 26) {
        refusal.reason = "is a PNG whose header is cut short";
        refusal.wrong_type = false;
        return refusal;
      }
      if (bytes[24] != 16 || bytes[25] != 0) {
        refusal.reason = "is a PNG of bit depth " + std::to_string(bytes[24]) + " and colour type " +
          std::to_string(bytes[25]) + kExpected;
        return refusal;
      }
      break;
  }
  // A depth frame of the right kind: refused only as any image is, by what its data holds. A
  // plain (not interlaced) grey PNG without transparency is decoded by readDepthPng, which
  // inflates its rows and nothing else: its walk inflates nothing either.
  refusal.wrong_type = false;
  refusal.direct_png = header.format == ImageFormat::kPng && !header.interlaced && !pngHoldsChunk(bytes, "tRNS");
  if (refusal.direct_png) {
    refusal.estimate.width = header.width;
    refusal.estimate.height = header.height;
    estimatePng(bytes, header, refusal.estimate, false);
  } else {
    refusal.estimate = estimateImageDecode(bytes);
  }
  refusal.reason = refusal.estimate.refusal;
  return refusal;
}

}  // namespace orvane_base_utils
