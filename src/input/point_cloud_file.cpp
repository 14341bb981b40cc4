#include "input/point_cloud_file.hpp"

#include <algorithm>
#include <cstring>
#include <sstream>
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

/// PCL reads the header's numbers into int.
constexpr std::uint64_t kMaxPcdHeaderNumber = 2147483647;
/// LZF's longest back reference: 3 bytes that stand for 264.
constexpr std::uint64_t kMaxLzfExpansion = 88;

/// The header lines PCL's reader tells apart, in the order it tries them: it matches a line by
/// the beginning of its first word ("POINTSX" is a POINTS line) and ends the header at any other.
enum class PcdKey { comment, version, fields, size, type, count, width, height, viewpoint, points, data, other };

PcdKey pcdKeyOf(std::string_view word)
{
  const auto starts = [word](std::string_view prefix) {return word.substr(0, prefix.size()) == prefix;};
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

/// The white space of the C locale, which PCL's reader trims and splits words on.
bool isPcdBlank(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// The next word of `rest` (empty when none is left), which moves past it.
std::string_view nextPcdWord(std::string_view & rest)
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

/// The words of a header line.
std::vector<std::string> pcdWords(std::string_view line)
{
  std::vector<std::string> words;
  for (std::string_view word = nextPcdWord(line); !word.empty(); word = nextPcdWord(line)) {
    words.emplace_back(word);
  }
  return words;
}

[[noreturn]] void refusePcd(const std::string & reason)
{
  throw InputRejected(reason);
}

/// A header number as PCL's reader extracts it from a stream: a "+" may lead, and leading zeros
/// are read as such.
std::uint64_t pcdNumber(const std::string & word, const std::string & keyword)
{
  std::string_view digits(word);
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  const std::size_t significant = std::min(digits.find_first_not_of('0'), digits.size());
  const bool whole = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos &&
    digits.size() - significant <= 10;
  const std::uint64_t value = whole && significant < digits.size() ?
    std::stoull(std::string(digits.substr(significant))) : 0;
  if (!whole || value > kMaxPcdHeaderNumber) {
    refusePcd(quoteInput(keyword) + " value '" + quoteInput(word) + "' is not a whole number up to " +
      std::to_string(kMaxPcdHeaderNumber));
  }
  return value;
}

/// The header read so far.
struct PcdHeader
{
  std::vector<std::uint64_t> sizes;
  std::vector<char> types;
  std::vector<std::uint64_t> counts;
  bool seen[static_cast<int>(PcdKey::other)] = {};
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t points = 0;
  PointCloudLayout::Encoding encoding = PointCloudLayout::Encoding::ascii;

  bool has(PcdKey key) const { return seen[static_cast<int>(key)]; }
};

/// A per-field line comes after the line `after` names and states one value per field.
void checkFieldLine(const PcdHeader & header, const std::vector<std::string> & values, const char * keyword,
  PcdKey after, const char * after_name)
{
  if (!header.has(after)) {
    refusePcd(std::string(keyword) + " comes before " + after_name);
  }
  if (values.size() != header.sizes.size()) {
    refusePcd(std::string(keyword) + " states " + std::to_string(values.size()) + " values for " +
      std::to_string(header.sizes.size()) + " fields");
  }
}

/// One line before DATA: its keyword's values into `header`.
void readPcdHeaderLine(PcdKey key, const std::string & keyword, const std::vector<std::string> & values,
  PcdHeader & header)
{
  if (key != PcdKey::comment && key != PcdKey::version) {
    if (header.has(key)) {
      refusePcd("the header states " + quoteInput(keyword) + " twice");
    }
    header.seen[static_cast<int>(key)] = true;
  }
  const bool describes_fields = key == PcdKey::fields || key == PcdKey::size || key == PcdKey::type ||
    key == PcdKey::count;
  if (describes_fields && header.has(PcdKey::points)) {
    // PCL sizes the data at POINTS with the point size known by then.
    refusePcd("the header describes its fields after POINTS");
  }
  switch (key) {
    case PcdKey::fields:
      if (values.empty()) {
        refusePcd("FIELDS names no field");
      }
      // PCL's defaults for a field whose SIZE, TYPE or COUNT the header leaves out.
      header.sizes.assign(values.size(), 4);
      header.types.assign(values.size(), 'F');
      header.counts.assign(values.size(), 1);
      break;
    case PcdKey::size:
      checkFieldLine(header, values, "SIZE", PcdKey::fields, "FIELDS");
      for (std::size_t i = 0; i < values.size(); ++i) {
        header.sizes[i] = pcdNumber(values[i], keyword);
      }
      break;
    case PcdKey::type:
      checkFieldLine(header, values, "TYPE", PcdKey::size, "SIZE");
      // PCL takes a type by the first letter of its word, in either case.
      for (std::size_t i = 0; i < values.size(); ++i) {
        const char letter = values[i][0];
        header.types[i] = letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter;
      }
      break;
    case PcdKey::count:
      // TYPE comes after SIZE.
      checkFieldLine(header, values, "COUNT", PcdKey::type, "TYPE");
      for (std::size_t i = 0; i < values.size(); ++i) {
        header.counts[i] = pcdNumber(values[i], keyword);
        if (header.counts[i] == 0) {
          refusePcd("COUNT of field " + std::to_string(i + 1) + " is 0");
        }
      }
      break;
    case PcdKey::width:
    case PcdKey::height:
    case PcdKey::points: {
      if (values.size() != 1) {
        refusePcd(quoteInput(keyword) + " states " + std::to_string(values.size()) + " values, not one");
      }
      const std::uint64_t value = pcdNumber(values[0], keyword);
      (key == PcdKey::width ? header.width : key == PcdKey::height ? header.height : header.points) = value;
      if (key == PcdKey::points && !header.has(PcdKey::fields)) {
        refusePcd("POINTS comes before FIELDS");
      }
      break;
    }
    case PcdKey::viewpoint:
      if (values.size() != 7) {
        refusePcd("VIEWPOINT states " + std::to_string(values.size()) + " values, not 7");
      }
      break;
    case PcdKey::data: {
      const std::string encoding = values.empty() ? std::string() : values[0];
      if (encoding == "ascii") {
        header.encoding = PointCloudLayout::Encoding::ascii;
      } else if (encoding == "binary") {
        header.encoding = PointCloudLayout::Encoding::binary;
      } else if (encoding == "binary_compressed") {
        header.encoding = PointCloudLayout::Encoding::binary_compressed;
      } else {
        refusePcd("DATA '" + quoteInput(encoding) + "' is none of ascii, binary, binary_compressed");
      }
      break;
    }
    case PcdKey::comment:
    case PcdKey::version:
    case PcdKey::other:
      break;
  }
}

/// One point's bytes in memory, each field's SIZE and TYPE checked against the types PCL knows.
std::uint64_t pointBytesOf(const PcdHeader & header)
{
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < header.sizes.size(); ++i) {
    const std::uint64_t size = header.sizes[i];
    const char type = header.types[i];
    const bool known = ((type == 'I' || type == 'U') && (size == 1 || size == 2 || size == 4 || size == 8)) ||
      (type == 'F' && (size == 4 || size == 8));
    if (!known) {
      refusePcd("field " + std::to_string(i + 1) + " has no known type of SIZE " + std::to_string(size) +
        " and TYPE " + quoteInput(std::string(1, type)));
    }
    bytes += size * header.counts[i];
  }
  return bytes;
}

/// Values of one point as text.
std::uint64_t valuesPerPoint(const PcdHeader & header)
{
  std::uint64_t values = 0;
  for (const std::uint64_t count : header.counts) {
    values += count;
  }
  return values;
}

/// Checks what PCL's reader would take from the lines after DATA: it reads on while they look
/// like header lines. Comments and blank lines change nothing; any other header line would.
void checkLinesAfterData(std::string_view data)
{
  while (!data.empty()) {
    const std::size_t end = data.find('\n');
    const std::string_view line = data.substr(0, end);
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
    if (line.empty()) {
      continue;
    }
    std::string_view rest = line;
    const std::string_view word = nextPcdWord(rest);
    const PcdKey key = word.empty() ? PcdKey::other : pcdKeyOf(word);
    if (key == PcdKey::comment || key == PcdKey::version) {
      continue;
    }
    if (key != PcdKey::other) {
      refusePcd("the data begins with a header line '" + quoteInput(word) + "'");
    }
    return;
  }
}

/// The header's WIDTH and HEIGHT as PCL settles them (an absent HEIGHT is 1, an absent WIDTH
/// POINTS), which must multiply to POINTS.
void checkPointCount(const PcdHeader & header)
{
  if (!header.has(PcdKey::points)) {
    refusePcd("the header states no POINTS");
  }
  std::uint64_t width = header.width;
  std::uint64_t height = header.height;
  if (!header.has(PcdKey::height)) {
    height = 1;
    width = width == 0 ? header.points : width;
  }
  if (width * height != header.points) {
    refusePcd("WIDTH " + std::to_string(width) + " x HEIGHT " + std::to_string(height) + " is not POINTS " +
      std::to_string(header.points));
  }
  if (header.points > input_limits::kMaxPointCloudPoints) {
    refusePcd("announces " + std::to_string(header.points) + " points, more than " +
      std::to_string(input_limits::kMaxPointCloudPoints));
  }
}

/// The bytes after the header against what the header announces.
void checkDataLength(const PcdHeader & header, const PointCloudLayout & layout, const std::string & content)
{
  const std::uint64_t available = content.size() - layout.data_offset;
  if (layout.point_bytes > input_limits::kMaxPointCloudFileBytes) {
    refusePcd("states points of " + std::to_string(layout.point_bytes) + " bytes, more than " +
      std::to_string(input_limits::kMaxPointCloudFileBytes));
  }
  const std::uint64_t data_bytes = layout.points * layout.point_bytes;
  const std::string announced = "announces " + std::to_string(layout.points) + " points of " +
    std::to_string(layout.point_bytes) + " bytes";
  if (data_bytes > input_limits::kMaxPointCloudFileBytes) {
    refusePcd(announced + ", more than " + std::to_string(input_limits::kMaxPointCloudFileBytes) + " bytes of data");
  }
  switch (layout.encoding) {
    case PointCloudLayout::Encoding::binary:
      if (data_bytes > available) {
        refusePcd(announced + " (" + std::to_string(data_bytes) + " bytes) but holds " + std::to_string(available) +
          " bytes of data");
      }
      break;
    case PointCloudLayout::Encoding::ascii: {
      // Each value takes at least a digit and a blank (or the line's end); the last line may
      // end without its newline.
      const std::uint64_t values = valuesPerPoint(header);
      const std::uint64_t least = layout.points == 0 ? 0 : layout.points * values * 2 - 1;
      if (least > available) {
        refusePcd("announces " + std::to_string(layout.points) + " points of " + std::to_string(values) +
          " values, at least " + std::to_string(least) + " bytes as text, but holds " + std::to_string(available) +
          " bytes of data");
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
      if (uncompressed != data_bytes) {
        refusePcd(announced + " (" + std::to_string(data_bytes) + " bytes) but its compressed block states " +
          std::to_string(uncompressed) + " bytes");
      }
      if (uncompressed > kMaxLzfExpansion * compressed) {
        refusePcd(announced + " (" + std::to_string(data_bytes) + " bytes), more than " +
          std::to_string(compressed) + " compressed bytes can hold");
      }
      break;
    }
  }
}

}  // namespace

PointCloudLayout judgePointCloudHeader(const std::string & content)
{
  const std::string_view head(content.data(), std::min(content.size(), input_limits::kMaxPointCloudHeaderBytes));
  PcdHeader header;
  std::size_t pos = 0;
  while (!header.has(PcdKey::data)) {
    const std::size_t end = head.find('\n', pos);
    if (end == std::string_view::npos) {
      refusePcd("has no DATA line ended by a newline within its first " +
        std::to_string(input_limits::kMaxPointCloudHeaderBytes) + " bytes");
    }
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) {
      continue;
    }
    // The reader splits words on blanks, tabs and carriage returns but finds the keyword with
    // all the white space of the C locale: other control bytes would let the two disagree.
    for (const char c : line) {
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r') {
        refusePcd("header line '" + quoteInput(line) + "' holds a control byte");
      }
    }
    const std::vector<std::string> words = pcdWords(line);
    const PcdKey key = words.empty() ? PcdKey::other : pcdKeyOf(words[0]);
    if (key == PcdKey::other) {
      refusePcd("header line '" + quoteInput(line) + "' comes before DATA and is no PCD header line");
    }
    readPcdHeaderLine(key, words[0], std::vector<std::string>(words.begin() + 1, words.end()), header);
  }
  PointCloudLayout layout;
  layout.data_offset = pos;
  checkLinesAfterData(std::string_view(content).substr(pos));
  checkPointCount(header);
  layout.encoding = header.encoding;
  layout.points = header.points;
  layout.point_bytes = pointBytesOf(header);
  checkDataLength(header, layout, content);
  return layout;
}

pcl::PointCloud<pcl::PointXYZ> readInputPointCloud(const std::string & path)
{
  const std::string content = readInputFile(path, input_limits::kMaxPointCloudFileBytes, "point cloud");
  const auto refuse = [&path](const std::string & reason) {
      return InputRejected("point cloud " + path + ": " + reason);
    };
  PointCloudLayout layout;
  try {
    layout = judgePointCloudHeader(content);
  } catch (const InputRejected & e) {
    throw refuse(e.what());
  }
  // PCL reads the header it was judged by (the lines after it change nothing), then the data
  // from the same bytes: the file is opened once.
  pcl::PCDReader reader;
  pcl::PCLPointCloud2 blob;
  pcl::PointCloud<pcl::PointXYZ> cloud;
  int version = 0;
  int data_type = 0;
  unsigned int data_idx = 0;
  std::istringstream header(content.substr(0, layout.data_offset));
  if (reader.readHeader(header, blob, cloud.sensor_origin_, cloud.sensor_orientation_, version, data_type,
    data_idx) != 0 || data_idx != layout.data_offset || blob.data.size() != layout.points * layout.point_bytes)
  {
    throw refuse("PCL cannot read its header");
  }
  int read = 0;
  if (layout.encoding == PointCloudLayout::Encoding::ascii) {
    boost::iostreams::stream<boost::iostreams::array_source> body(content.data() + layout.data_offset,
      content.size() - layout.data_offset);
    read = reader.readBodyASCII(body, blob, version);
  } else {
    read = reader.readBodyBinary(reinterpret_cast<const unsigned char *>(content.data()), blob, version,
      layout.encoding == PointCloudLayout::Encoding::binary_compressed, data_idx);
  }
  if (read != 0) {
    throw refuse("PCL cannot read its " + std::to_string(layout.points) + " points");
  }
  if (layout.points == 0) {
    // PCL's conversion takes the address of the first point, which an empty cloud does not have.
    return cloud;
  }
  pcl::fromPCLPointCloud2(blob, cloud);
  return cloud;
}

}  // namespace tarvic_ns
