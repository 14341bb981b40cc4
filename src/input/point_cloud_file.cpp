#include "input/point_cloud_file.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/stream.hpp>
#include <pcl/io/pcd_io.h>

#include "input/input_files.hpp"
#include "input/input_limits.hpp"
#include "input/request_text.hpp"

namespace tarvic_ns
{

namespace
{

/// LZF's longest back reference: 3 bytes that stand for 264.
constexpr std::uint64_t kMaxLzfExpansion = 88;

/// The header lines PCL's reader tells apart, in the order it tries them: it matches a line by
/// the beginning of its first word ("POINTSX" is a POINTS line) and ends the header at any other
/// line that is not empty (a line of blanks too).
enum class PcdKey { comment, version, fields, size, type, count, width, height, viewpoint, points, data, other };

PcdKey pcdKeyOf(std::string_view word)
{
  const auto starts = [word](std::string_view prefix) {return word.substr(0, prefix.size()) == prefix;};
  if (word.empty()) {
    return PcdKey::other;
  }
  if (starts("#")) {
    return PcdKey::comment;
  }
  const std::pair<const char *, PcdKey> keys[] = {{"VERSION", PcdKey::version}, {"FIELDS", PcdKey::fields},
    {"COLUMNS", PcdKey::fields}, {"SIZE", PcdKey::size}, {"TYPE", PcdKey::type}, {"COUNT", PcdKey::count},
    {"WIDTH", PcdKey::width}, {"HEIGHT", PcdKey::height}, {"VIEWPOINT", PcdKey::viewpoint},
    {"POINTS", PcdKey::points}, {"DATA", PcdKey::data}};
  for (const auto & [prefix, key] : keys) {
    if (starts(prefix)) {
      return key;
    }
  }
  return PcdKey::other;
}

/// The white space of the C locale, which PCL's reader trims and reads numbers across.
bool isPcdBlank(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// The next word of `rest` as a stream reads it (empty when none is left); moves past it.
std::string_view nextStreamWord(std::string_view & rest)
{
  std::size_t begin = 0;
  while (begin < rest.size() && isPcdBlank(rest[begin])) {
    ++begin;
  }
  std::size_t end = begin;
  while (end < rest.size() && !isPcdBlank(rest[end])) {
    ++end;
  }
  const std::string_view word = rest.substr(begin, end - begin);
  rest.remove_prefix(end);
  return word;
}

/// The tokens PCL counts on a header line: the line trimmed of white space, split at blanks,
/// tabs and carriage returns (other control bytes stay inside a token).
std::vector<std::string_view> pcdTokens(std::string_view line)
{
  while (!line.empty() && isPcdBlank(line.front())) {
    line.remove_prefix(1);
  }
  while (!line.empty() && isPcdBlank(line.back())) {
    line.remove_suffix(1);
  }
  std::vector<std::string_view> tokens;
  std::size_t begin = 0;
  while (begin < line.size()) {
    std::size_t end = begin;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') {
      ++end;
    }
    if (end > begin) {
      tokens.push_back(line.substr(begin, end - begin));
    }
    begin = end + 1;
  }
  return tokens;
}

[[noreturn]] void refusePcd(const std::string & reason)
{
  throw InputRejected(reason);
}

/// A number as a C++ stream extracts it from a header line after the keyword: blanks skipped, one
/// sign, the decimal digits up to the first other character ("12abc" is 12, and the stream goes
/// on at "abc"). `read` is false when no digit follows; `magnitude` saturates.
struct StreamNumber
{
  bool read = false;
  bool negative = false;
  std::uint64_t magnitude = 0;
};

StreamNumber nextStreamNumber(std::string_view & rest)
{
  StreamNumber number;
  std::size_t at = 0;
  while (at < rest.size() && isPcdBlank(rest[at])) {
    ++at;
  }
  if (at < rest.size() && (rest[at] == '+' || rest[at] == '-')) {
    number.negative = rest[at] == '-';
    ++at;
  }
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 62;
  while (at < rest.size() && rest[at] >= '0' && rest[at] <= '9') {
    number.read = true;
    number.magnitude = std::min(kSaturated, number.magnitude * 10 + static_cast<std::uint64_t>(rest[at] - '0'));
    ++at;
  }
  rest.remove_prefix(at);
  return number;
}

/// A SIZE or COUNT value, which PCL reads into an int: a value that does not read leaves every
/// later value of the line unset in PCL's reader, and a negative one puts fields outside their
/// point, so both are refused, as a value beyond the int range is.
std::uint64_t fieldNumber(std::string_view & rest, const std::string & keyword, std::size_t field)
{
  const StreamNumber number = nextStreamNumber(rest);
  const bool zero = number.magnitude == 0;
  if (!number.read || (number.negative && !zero) || number.magnitude > 2147483647U) {
    refusePcd(quoteInput(keyword) + " value " + std::to_string(field + 1) + " is not a whole number from 0 to "
      "2147483647");
  }
  return number.magnitude;
}

/// A WIDTH or HEIGHT, which PCL reads into an unsigned 32-bit number (a minus sign wraps it);
/// one that does not read is refused, as PCL refuses it.
std::uint64_t sideNumber(std::string_view & rest, const std::string & keyword)
{
  const StreamNumber number = nextStreamNumber(rest);
  if (!number.read || number.magnitude > 4294967295U) {
    refusePcd(quoteInput(keyword) + " states no whole number up to 4294967295");
  }
  return number.negative ? (4294967296U - number.magnitude) % 4294967296U : number.magnitude;
}

/// The header read so far, as PCL's reader holds it.
struct PcdHeader
{
  std::size_t fields = 0;
  /// Each field's SIZE (4 until a SIZE line states it) and COUNT.
  std::vector<std::uint64_t> sizes;
  std::vector<std::uint64_t> counts;
  bool has_fields = false;
  /// A SIZE line stated the size of at least one field: PCL takes TYPE and COUNT only then.
  bool has_sizes = false;
  bool has_types = false;
  bool has_counts = false;
  /// Bytes of one point as PCL computes them after each line.
  std::uint64_t point_bytes = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool width_read = false;
  bool height_read = false;
  /// The point size when WIDTH fixed the row length (0: it fixed none).
  std::uint64_t row_point_bytes = 0;
  bool has_points = false;
  std::uint64_t points = 0;
  /// The point size when POINTS sized PCL's buffer.
  std::uint64_t buffer_point_bytes = 0;
  bool has_data = false;
  PointCloudLayout::Encoding encoding = PointCloudLayout::Encoding::ascii;
  std::size_t data_offset = 0;
};

/// A point size PCL computes: bounded, so that its int arithmetic cannot overflow.
void checkPointBytes(std::uint64_t bytes)
{
  if (bytes > input_limits::kMaxPointCloudFileBytes) {
    refusePcd("states points of " + std::to_string(bytes) + " bytes, more than " +
      std::to_string(input_limits::kMaxPointCloudFileBytes));
  }
}

/// A per-field line states one value per field, as PCL requires.
void checkFieldCount(const PcdHeader & header, std::size_t values, const char * keyword)
{
  if (values != header.fields) {
    refusePcd(std::string(keyword) + " states " + std::to_string(values) + " values for " +
      std::to_string(header.fields) + " fields");
  }
}

/// One header line (`tokens` as PCL counts them, `line` for the numbers it reads) into `header`.
void readPcdHeaderLine(PcdKey key, std::string_view line, const std::vector<std::string_view> & tokens,
  PcdHeader & header)
{
  const std::string keyword(tokens.empty() ? std::string_view() : tokens[0]);
  std::string_view numbers = line;
  nextStreamWord(numbers);
  const std::size_t values = tokens.empty() ? 0 : tokens.size() - 1;
  switch (key) {
    case PcdKey::fields:
      // PCL keeps its table of sizes across a second FIELDS line, which then no longer matches.
      if (header.has_fields) {
        refusePcd("the header states FIELDS twice");
      }
      header.has_fields = true;
      header.fields = values;
      header.sizes.assign(values, 4);
      header.counts.assign(values, 1);
      header.point_bytes = 4 * static_cast<std::uint64_t>(values);
      break;
    case PcdKey::size: {
      checkFieldCount(header, values, "SIZE");
      const std::vector<std::uint64_t> before = header.sizes;
      std::uint64_t bytes = 0;
      for (std::size_t i = 0; i < values; ++i) {
        header.sizes[i] = fieldNumber(numbers, keyword, i);
        bytes += header.sizes[i];
        checkPointBytes(bytes);
      }
      // PCL would keep the types it derived from the sizes before, and lay the fields out as if
      // each held one value.
      if (header.has_types && header.sizes != before) {
        refusePcd("the header states other sizes after TYPE");
      }
      if (header.has_counts && std::any_of(header.counts.begin(), header.counts.end(),
        [](std::uint64_t count) {return count > 1;}))
      {
        refusePcd("the header states SIZE after a COUNT above 1");
      }
      header.has_sizes = values > 0;
      header.point_bytes = bytes;
      break;
    }
    case PcdKey::type:
      if (!header.has_sizes) {
        refusePcd("TYPE comes before SIZE");
      }
      checkFieldCount(header, values, "TYPE");
      header.has_types = true;
      break;
    case PcdKey::count: {
      if (!header.has_sizes || !header.has_types) {
        refusePcd("COUNT comes before SIZE or TYPE");
      }
      checkFieldCount(header, values, "COUNT");
      std::uint64_t bytes = 0;
      for (std::size_t i = 0; i < values; ++i) {
        header.counts[i] = fieldNumber(numbers, keyword, i);
        checkPointBytes(header.counts[i] * header.sizes[i]);
        bytes += header.counts[i] * header.sizes[i];
        checkPointBytes(bytes);
      }
      header.has_counts = true;
      header.point_bytes = bytes;
      break;
    }
    case PcdKey::width:
      header.width = sideNumber(numbers, keyword);
      header.width_read = true;
      header.row_point_bytes = header.point_bytes;
      break;
    case PcdKey::height:
      header.height = sideNumber(numbers, keyword);
      header.height_read = true;
      break;
    case PcdKey::viewpoint:
      if (values < 7) {
        refusePcd("VIEWPOINT states " + std::to_string(values) + " values, not 7");
      }
      break;
    case PcdKey::points: {
      if (header.point_bytes == 0) {
        refusePcd("POINTS comes before the fields are described");
      }
      // PCL reads the number into a size_t and sizes its buffer with it at once.
      const StreamNumber number = nextStreamNumber(numbers);
      const std::uint64_t points = !number.read || (number.negative && number.magnitude == 0) ? 0 :
        (number.negative ? std::numeric_limits<std::uint64_t>::max() : number.magnitude);
      if (points > input_limits::kMaxPointCloudPoints) {
        refusePcd("announces " + (number.negative ? "-" + std::to_string(number.magnitude) : std::to_string(points)) +
          " points, more than " + std::to_string(input_limits::kMaxPointCloudPoints));
      }
      const std::uint64_t data_bytes = points * header.point_bytes;
      if (data_bytes > input_limits::kMaxPointCloudFileBytes) {
        refusePcd("announces " + std::to_string(points) + " points of " + std::to_string(header.point_bytes) +
          " bytes, more than " + std::to_string(input_limits::kMaxPointCloudFileBytes) + " bytes of data");
      }
      header.has_points = true;
      header.points = points;
      header.buffer_point_bytes = header.point_bytes;
      break;
    }
    case PcdKey::data: {
      if (values < 1) {
        refusePcd("DATA names no encoding");
      }
      // As PCL tells them: by the beginning of the word; any other word leaves the encoding as
      // it was (text, unless an earlier DATA line named a binary one).
      const std::string_view encoding = tokens[1];
      if (encoding.substr(0, 17) == "binary_compressed") {
        header.encoding = PointCloudLayout::Encoding::binary_compressed;
      } else if (encoding.substr(0, 6) == "binary") {
        header.encoding = PointCloudLayout::Encoding::binary;
      }
      header.has_data = true;
      break;
    }
    case PcdKey::comment:
    case PcdKey::version:
    case PcdKey::other:
      break;
  }
}

/// What PCL settles after the header, refused where PCL refuses it or where its reader would
/// write or read outside its buffers.
void checkSettledHeader(PcdHeader & header)
{
  // Without TYPE a field is read as a 4-byte float whatever its SIZE, which would write past a
  // smaller field.
  if (!header.has_types) {
    for (std::size_t i = 0; i < header.fields; ++i) {
      if (header.sizes[i] != 4 && header.counts[i] > 0) {
        refusePcd("field " + std::to_string(i + 1) + " has SIZE " + std::to_string(header.sizes[i]) +
          " but no TYPE");
      }
    }
  }
  // PCL sized its buffer (at POINTS) and its rows (at WIDTH) with the point size of that moment.
  if (header.has_points && header.buffer_point_bytes != header.point_bytes) {
    refusePcd("the header changes the point size from " + std::to_string(header.buffer_point_bytes) +
      " to " + std::to_string(header.point_bytes) + " bytes after POINTS");
  }
  if (header.row_point_bytes != 0 && header.row_point_bytes != header.point_bytes) {
    refusePcd("the header changes the point size from " + std::to_string(header.row_point_bytes) +
      " to " + std::to_string(header.point_bytes) + " bytes after WIDTH");
  }
  std::uint64_t width = header.width;
  std::uint64_t height = header.height;
  if (!header.height_read) {
    height = 1;
    width = width == 0 ? header.points : width;
  } else if (width == 0 && header.points != 0) {
    refusePcd("HEIGHT " + std::to_string(height) + " comes without a WIDTH");
  }
  // In 64 bits: PCL's 32-bit product could wrap to POINTS and leave a cloud whose rows and
  // columns hold more points than it has.
  if (width * height != header.points) {
    refusePcd("WIDTH " + std::to_string(width) + " x HEIGHT " + std::to_string(height) + " is not POINTS " +
      std::to_string(header.points));
  }
  header.width = width;
  header.height = height;
}

/// The bytes after the header against what the header announces.
void checkDataLength(const PointCloudLayout & layout, const std::string & content)
{
  const std::uint64_t available = content.size() - layout.data_offset;
  const std::uint64_t data_bytes = layout.points * layout.point_bytes;
  const std::string announced = "announces " + std::to_string(layout.points) + " points of " +
    std::to_string(layout.point_bytes) + " bytes";
  switch (layout.encoding) {
    case PointCloudLayout::Encoding::binary:
      if (data_bytes > available) {
        refusePcd(announced + " (" + std::to_string(data_bytes) + " bytes) but holds " + std::to_string(available) +
          " bytes of data");
      }
      break;
    case PointCloudLayout::Encoding::ascii: {
      // PCL reads one point from every line that is not empty, whatever it holds: a point takes
      // at least one character and a line end (the last may end without its newline).
      const std::uint64_t least = layout.points == 0 ? 0 : layout.points * 2 - 1;
      if (least > available) {
        refusePcd("announces " + std::to_string(layout.points) + " points, at least " + std::to_string(least) +
          " bytes as text, but holds " + std::to_string(available) + " bytes of data");
      }
      break;
    }
    case PointCloudLayout::Encoding::binary_compressed: {
      std::uint32_t compressed = 0;
      std::uint32_t uncompressed = 0;
      if (available < 8) {
        refusePcd("holds no compressed block after its header");
      }
      std::memcpy(&compressed, content.data() + layout.data_offset, 4);
      std::memcpy(&uncompressed, content.data() + layout.data_offset + 4, 4);
      if (compressed > available - 8) {
        refusePcd("states a compressed block of " + std::to_string(compressed) + " bytes but holds " +
          std::to_string(available - 8));
      }
      // PCL sizes its buffer by the block's own statement and takes every point from it.
      if (uncompressed < data_bytes) {
        refusePcd(announced + " (" + std::to_string(data_bytes) + " bytes) but its compressed block states " +
          std::to_string(uncompressed) + " bytes");
      }
      if (uncompressed > input_limits::kMaxPointCloudFileBytes) {
        refusePcd("states a compressed block of " + std::to_string(uncompressed) + " bytes uncompressed, more than " +
          std::to_string(input_limits::kMaxPointCloudFileBytes));
      }
      if (uncompressed > kMaxLzfExpansion * compressed) {
        refusePcd("states a compressed block of " + std::to_string(uncompressed) + " bytes uncompressed, more than " +
          std::to_string(compressed) + " compressed bytes can hold");
      }
      break;
    }
  }
}

/// Throws InputRejected for what PCL's reader throws itself (an index out of range, a malformed
/// number), so that every failure of a read is a refusal; memory exhaustion passes.
template<typename Read>
int runPcl(const Read & read)
{
  try {
    return read();
  } catch (const std::bad_alloc &) {
    throw;
  } catch (const std::exception & e) {
    refusePcd(std::string("PCL cannot read it: ") + e.what());
  }
}

}  // namespace

PointCloudLayout judgePointCloudHeader(const std::string & content)
{
  const std::string_view text(content);
  PcdHeader header;
  // The header runs, as PCL reads it, to the first line that is no header line (or the end of
  // the file), past DATA too. Its last line other than a comment is what PCL is given.
  std::size_t header_end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t newline = text.find('\n', pos);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    const std::string_view line = text.substr(pos, (newline == std::string_view::npos ? text.size() : newline) - pos);
    pos = end;
    if (line.empty()) {
      continue;
    }
    std::string_view first = line;
    const PcdKey key = pcdKeyOf(nextStreamWord(first));
    if (key == PcdKey::other) {
      break;
    }
    if (key == PcdKey::comment || key == PcdKey::version) {
      continue;
    }
    if (end > input_limits::kMaxPointCloudHeaderBytes) {
      refusePcd("has a header line beyond its first " + std::to_string(input_limits::kMaxPointCloudHeaderBytes) +
        " bytes: '" + quoteInput(std::string(line.substr(0, std::min<std::size_t>(line.size(), 32)))) + "'");
    }
    readPcdHeaderLine(key, line, pcdTokens(line), header);
    if (key == PcdKey::data) {
      header.data_offset = end;
    }
    header_end = end;
  }
  checkSettledHeader(header);
  PointCloudLayout layout;
  layout.encoding = header.encoding;
  layout.points = header.points;
  layout.point_bytes = header.point_bytes;
  layout.width = header.width;
  layout.height = header.height;
  layout.data_offset = header.data_offset;
  layout.header_bytes = header_end;
  checkDataLength(layout, content);
  return layout;
}

pcl::PointCloud<pcl::PointXYZ> readInputPointCloud(const std::string & path)
{
  const std::string content = readInputFile(path, input_limits::kMaxPointCloudFileBytes, "point cloud");
  try {
    const PointCloudLayout layout = judgePointCloudHeader(content);
    pcl::PointCloud<pcl::PointXYZ> cloud;
    if (layout.points == 0) {
      // PCL reads such a file as an empty cloud; its conversion takes the address of the first
      // point, which an empty cloud does not have.
      return cloud;
    }
    // PCL reads the header lines it was judged by, then the data from the same bytes: the file
    // is opened once.
    pcl::PCDReader reader;
    pcl::PCLPointCloud2 blob;
    int version = 0;
    int data_type = 0;
    unsigned int data_idx = 0;
    boost::iostreams::stream<boost::iostreams::array_source> header(content.data(), layout.header_bytes);
    if (runPcl([&] {
        return reader.readHeader(header, blob, cloud.sensor_origin_, cloud.sensor_orientation_, version, data_type,
          data_idx);
      }) != 0 || data_idx != layout.data_offset || blob.width != layout.width || blob.height != layout.height ||
      blob.data.size() != layout.points * layout.point_bytes)
    {
      refusePcd("PCL cannot read its header");
    }
    int read = 0;
    if (layout.encoding == PointCloudLayout::Encoding::ascii) {
      boost::iostreams::stream<boost::iostreams::array_source> body(content.data() + layout.data_offset,
        content.size() - layout.data_offset);
      read = runPcl([&] {return reader.readBodyASCII(body, blob, version);});
    } else {
      read = runPcl([&] {
          return reader.readBodyBinary(reinterpret_cast<const unsigned char *>(content.data()), blob, version,
            layout.encoding == PointCloudLayout::Encoding::binary_compressed, data_idx);
        });
    }
    if (read != 0) {
      refusePcd("PCL cannot read its " + std::to_string(layout.points) + " points");
    }
    pcl::fromPCLPointCloud2(blob, cloud);
    return cloud;
  } catch (const InputRejected & e) {
    throw InputRejected("point cloud " + path + ": " + e.what());
  }
}

}  // namespace tarvic_ns
