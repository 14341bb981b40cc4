// The mesh directory: save, load, and reading face records alone.
#include "tarvic/mesh/tarvic.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <Eigen/Geometry>
#include <array>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane_base_utils/json_utils.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace fs = std::filesystem;
using nlohmann::json;

namespace
{

constexpr const char * kMeshFile = "mesh.json";
constexpr const char * kFaceAttributesFile = "face_attributes.json";
constexpr const char * kTrajDataFile = "traj_data.json";
constexpr const char * kCapsuleFile = "capsule.json";
constexpr const char * kSpaceGridFile = "space_grid.json";
constexpr const char * kMetadataFile = "metadata.json";

[[noreturn]] void fail(const std::string & path, const std::string & what)
{
  throw std::runtime_error("Invalid mesh file " + path + ": " + what);
}

void writeOrThrow(const json & value, const std::string & path, const rclcpp::Logger & logger)
{
  if (!orvane_base_utils::saveJson(value, path, 2, logger)) {
    throw std::runtime_error("Failed to write mesh file: " + path);
  }
}

/// The contents of "metadata.json".
json metadataJson(const Tarvic & mesh)
{
  json strategies = json::array();
  for (const auto & s : mesh.traj_build_strategies) {
    strategies.push_back(buildStrategyToJson(s));
  }
  json marking = json::object();
  marking["build_strategy"] = buildStrategyToJson(mesh.build_strategy);
  marking["enable_swept_segments"] = mesh.enable_swept_segments;
  marking["traj_build_strategies"] = std::move(strategies);
  json meta = json::object();
  meta["capsule_radius"] = mesh.capsule_radius;
  meta["fast_format"] = false;
  meta["flag_downsample"] = mesh.flag_downsample;
  meta["if_attributed"] = mesh.if_attributed;
  meta["if_traj_marked"] = mesh.if_traj_marked;
  meta["n_faces"] = static_cast<uint64_t>(mesh.faces.size());
  meta["n_vertices"] = static_cast<uint64_t>(mesh.vertices.size());
  meta["remove_outliers"] = mesh.remove_outliers;
  meta["traj_marking"] = std::move(marking);
  meta["voxel_size"] = mesh.voxel_size;
  return meta;
}

/// Key path ("a.b.0") of the first non-finite number in `value`; empty when there is none.
std::string nonFiniteKey(const json & value, const std::string & where)
{
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    return where;
  }
  const auto child = [&where](const std::string & key) {return where.empty() ? key : where + "." + key;};
  if (value.is_object()) {
    for (const auto & item : value.items()) {
      const std::string found = nonFiniteKey(item.value(), child(item.key()));
      if (!found.empty()) {
        return found;
      }
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      const std::string found = nonFiniteKey(value[i], child(std::to_string(i)));
      if (!found.empty()) {
        return found;
      }
    }
  }
  return std::string();
}

/// Reads one of the files a mesh directory cannot do without. The JSON reader answers null for
/// both a missing and an unparsable file; either way the directory is not usable.
json readRequired(const std::string & path, bool want_object, const rclcpp::Logger & logger)
{
  if (!fs::exists(path)) {
    throw std::runtime_error("Missing mesh file: " + path);
  }
  json doc = orvane_base_utils::readJson(path, logger);
  if (want_object && !doc.is_object()) {
    fail(path, doc.is_null() ? "unreadable JSON" : "expected a JSON object");
  }
  if (!want_object && !doc.is_array()) {
    fail(path, doc.is_null() ? "unreadable JSON" : "expected a JSON array");
  }
  return doc;
}

/// [x, y, z]: an array of at least three numbers.
Eigen::Vector3d readPoint(const json & e, const std::string & path, const char * what, size_t i)
{
  if (!e.is_array() || e.size() < 3 || !e[0].is_number() || !e[1].is_number() ||
    !e[2].is_number())
  {
    fail(path, std::string(what) + " " + std::to_string(i) + " is not an array of three numbers");
  }
  return Eigen::Vector3d(e[0].get<double>(), e[1].get<double>(), e[2].get<double>());
}

/// An id of a face record: a number (16.0 is 16) within int, as storedInteger reads it.
std::optional<int> storedId(const json & v)
{
  const auto id = storedInteger(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
      StoredNumber::number);
  return id ? std::optional<int>(static_cast<int>(*id)) : std::nullopt;
}

/// The text refusing an id of a face record: a value that is no number, or one beyond int.
std::string idError(bool is_number, const char * key)
{
  return std::string("\"") + key + (is_number ? "\" holds a number beyond int" : "\" holds a non-integer");
}

std::set<int> readIdSet(const json & e, const std::string & path, const char * key, size_t i)
{
  if (!e.is_array()) {
    fail(path, "record " + std::to_string(i) + " \"" + key + "\" is not an array");
  }
  std::set<int> out;
  for (const auto & v : e) {
    const std::optional<int> id = storedId(v);
    if (!id) {
      fail(path, "record " + std::to_string(i) + " " + idError(v.is_number(), key));
    }
    // Saved sets are ascending: appending at the end skips the tree search.
    out.insert(out.end(), *id);
  }
  return out;
}

FaceAttributes readFaceRecord(const json & e, const std::string & path, size_t i)
{
  static const char * const kKeys[] = {"adjacency", "cl_segments", "facet_id", "if_cleanable",
    "if_poluted"};
  if (!e.is_object()) {
    fail(path, "record " + std::to_string(i) + " is not an object");
  }
  for (const char * key : kKeys) {
    if (!e.contains(key)) {
      fail(path, "record " + std::to_string(i) + " lacks \"" + key + "\"");
    }
  }
  FaceAttributes record;
  const std::optional<int> facet_id = storedId(e.at("facet_id"));
  if (!facet_id) {
    fail(path, "record " + std::to_string(i) + " " + idError(e.at("facet_id").is_number(), "facet_id"));
  }
  record.facet_id = *facet_id;
  record.if_poluted = e.at("if_poluted").get<bool>();
  record.if_cleanable = e.at("if_cleanable").get<bool>();
  record.adjacency = readIdSet(e.at("adjacency"), path, "adjacency", i);
  record.cl_segments = readIdSet(e.at("cl_segments"), path, "cl_segments", i);
  record.dirt_level = 0;
  return record;
}

/// Runs `step` on one file, so that a type error of the JSON library names the file it came from.
template<typename Step>
void withFile(const std::string & path, Step && step)
{
  try {
    step();
  } catch (const json::exception & e) {
    fail(path, e.what());
  }
}

/// The whole content of a required file.
std::string readWholeFile(const std::string & path)
{
  if (!fs::exists(path)) {
    throw std::runtime_error("Missing mesh file: " + path);
  }
  // Only a regular file, bounded: a directory, FIFO or device in its place is refused unread.
  std::string text;
  try {
    text = orvane_base_utils::readRegularFile(path, orvane_base_utils::kMaxDataFileBytes);
  } catch (const std::runtime_error & e) {
    fail(path, std::string("cannot be read: ") + e.what());
  }
  // The JSON parser would take a NUL byte for the end of the text and ignore the rest.
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    fail(path, "holds a NUL byte at offset " + std::to_string(nul));
  }
  return text;
}

/// Strict reader for the plain, well-formed shape in which save() writes the two large files.
/// Every step answers false as soon as the text is anything else (escapes, non-ASCII text,
/// unusual numbers, missing, repeated or mistyped keys, syntax errors); the caller then drops
/// what it read and runs the event parser over the same text, which handles the rarity or
/// throws its precise error. On the files it accepts it fills in exactly what the event parser
/// would, a good deal faster than the general-purpose lexer.
class QuickJson
{
public:
  explicit QuickJson(const std::string & text)
  : p_(text.data()), end_(text.data() + text.size()) {}

  void ws()
  {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
  }
  /// Skips white space, then takes `c` if it comes next.
  bool take(char c)
  {
    ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool peek(char c)
  {
    ws();
    return p_ < end_ && *p_ == c;
  }
  bool atEnd()
  {
    ws();
    return p_ == end_;
  }

  /// A string of printable ASCII without escapes; `out` points into the text.
  bool plainString(const char *& begin, size_t & length)
  {
    if (!take('"')) {
      return false;
    }
    begin = p_;
    while (p_ < end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c >= 0x80 || c == '\\') {
        return false;
      }
      ++p_;
    }
    if (p_ == end_) {
      return false;
    }
    length = static_cast<size_t>(p_ - begin);
    ++p_;
    return true;
  }

  /// An integer token (no fraction, no exponent) of at most 18 digits.
  bool integer(int64_t & v)
  {
    ws();
    const char * q = p_;
    bool negative = false;
    if (q < end_ && *q == '-') {
      negative = true;
      ++q;
    }
    const char * digits = q;
    int64_t value = 0;
    while (q < end_ && *q >= '0' && *q <= '9') {
      if (q - digits < 18) {  // a longer token is refused below; its value would overflow
        value = value * 10 + (*q - '0');
      }
      ++q;
    }
    const auto n = q - digits;
    if (n == 0 || n > 18 || (n > 1 && *digits == '0')) {
      return false;
    }
    if (q < end_ && (*q == '.' || *q == 'e' || *q == 'E')) {
      return false;
    }
    v = negative ? -value : value;
    p_ = q;
    return true;
  }

  /// A number as the event parser hands it on: an integer token converted from its integer
  /// value, any other token correctly rounded from its decimal text.
  bool number(double & v)
  {
    ws();
    const char * q = p_;
    if (q < end_ && *q == '-') {
      ++q;
    }
    const char * int_begin = q;
    while (q < end_ && *q >= '0' && *q <= '9') {
      ++q;
    }
    const auto int_digits = q - int_begin;
    if (int_digits == 0 || (int_digits > 1 && *int_begin == '0')) {
      return false;
    }
    bool is_integer = true;
    if (q < end_ && *q == '.') {
      is_integer = false;
      ++q;
      const char * frac = q;
      while (q < end_ && *q >= '0' && *q <= '9') {
        ++q;
      }
      if (q == frac) {
        return false;
      }
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      is_integer = false;
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) {
        ++q;
      }
      const char * exp = q;
      while (q < end_ && *q >= '0' && *q <= '9') {
        ++q;
      }
      if (q == exp) {
        return false;
      }
    }
    if (is_integer) {
      int64_t i = 0;
      if (!integer(i)) {
        return false;
      }
      v = static_cast<double>(i);
      return true;
    }
    const auto res = std::from_chars(p_, q, v);
    if (res.ec != std::errc() || res.ptr != q || !std::isfinite(v)) {
      return false;
    }
    p_ = q;
    return true;
  }

  bool boolean(bool & v)
  {
    ws();
    if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
      v = true;
      p_ += 4;
      return true;
    }
    if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
      v = false;
      p_ += 5;
      return true;
    }
    return false;
  }

  /// Any value, checked but not kept.
  bool skipValue(int depth = 0)
  {
    if (depth > 64) {
      return false;
    }
    ws();
    if (p_ == end_) {
      return false;
    }
    const char c = *p_;
    if (c == '"') {
      const char * b = nullptr;
      size_t n = 0;
      return plainString(b, n);
    }
    if (c == '[' || c == '{') {
      const bool object = c == '{';
      const char close = object ? '}' : ']';
      ++p_;
      if (take(close)) {
        return true;
      }
      do {
        if (object) {
          const char * b = nullptr;
          size_t n = 0;
          if (!plainString(b, n) || !take(':')) {
            return false;
          }
        }
        if (!skipValue(depth + 1)) {
          return false;
        }
      } while (take(','));
      return take(close);
    }
    bool b = false;
    if (boolean(b)) {
      return true;
    }
    if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
      p_ += 4;
      return true;
    }
    double d = 0.0;
    return number(d);
  }

private:
  const char * p_;
  const char * end_;
};

bool keyIs(const char * begin, size_t length, const char * name)
{
  return std::strlen(name) == length && std::memcmp(begin, name, length) == 0;
}

/// "mesh.json" the quick way; faces are left as raw indices for the common checks.
bool quickMeshFile(const std::string & text, std::vector<Eigen::Vector3d> & vertices,
  std::vector<std::array<int64_t, 3>> & raw_faces)
{
  QuickJson in(text);
  if (!in.take('{') || in.peek('}')) {
    return false;
  }
  bool seen_vertices = false;
  bool seen_faces = false;
  do {
    const char * key = nullptr;
    size_t length = 0;
    if (!in.plainString(key, length) || !in.take(':')) {
      return false;
    }
    const bool is_vertices = keyIs(key, length, "vertices");
    const bool is_faces = keyIs(key, length, "faces");
    if (!is_vertices && !is_faces) {
      if (!in.skipValue()) {
        return false;
      }
      continue;
    }
    bool & seen = is_vertices ? seen_vertices : seen_faces;
    if (seen || !in.take('[')) {
      return false;
    }
    seen = true;
    if (in.take(']')) {
      continue;
    }
    do {
      if (!in.take('[')) {
        return false;
      }
      if (is_vertices) {
        double x = 0.0;
        double y = 0.0;
        double z = 0.0;
        if (!in.number(x) || !in.take(',') || !in.number(y) || !in.take(',') || !in.number(z)) {
          return false;
        }
        vertices.emplace_back(x, y, z);
      } else {
        std::array<int64_t, 3> f{};
        if (!in.integer(f[0]) || !in.take(',') || !in.integer(f[1]) || !in.take(',') ||
          !in.integer(f[2]))
        {
          return false;
        }
        raw_faces.push_back(f);
      }
      if (!in.take(']')) {
        return false;
      }
    } while (in.take(','));
    if (!in.take(']')) {
      return false;
    }
  } while (in.take(','));
  return in.take('}') && in.atEnd();
}

/// An array of integers appended to `out` as the event parser does it.
bool quickIdSet(QuickJson & in, std::set<int> & out)
{
  if (!in.take('[')) {
    return false;
  }
  if (in.take(']')) {
    return true;
  }
  do {
    int64_t v = 0;
    if (!in.integer(v) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
      return false;  // the event parser refuses an id beyond int by name
    }
    out.insert(out.end(), static_cast<int>(v));
  } while (in.take(','));
  return in.take(']');
}

/// "face_attributes.json" the quick way.
bool quickFaceRecords(const std::string & text, std::vector<FaceAttributes> & out)
{
  static const char * const kKeys[] = {"adjacency", "cl_segments", "facet_id", "if_cleanable",
    "if_poluted"};
  QuickJson in(text);
  if (!in.take('[')) {
    return false;
  }
  if (in.take(']')) {
    return in.atEnd();
  }
  do {
    if (!in.take('{')) {
      return false;
    }
    out.emplace_back();
    FaceAttributes & record = out.back();
    unsigned seen = 0;
    if (in.peek('}')) {
      return false;
    }
    do {
      const char * key = nullptr;
      size_t length = 0;
      if (!in.plainString(key, length) || !in.take(':')) {
        return false;
      }
      int field = -1;
      for (int k = 0; k < 5; ++k) {
        if (keyIs(key, length, kKeys[k])) {
          field = k;
        }
      }
      if (field < 0) {
        if (!in.skipValue()) {
          return false;
        }
        continue;
      }
      if ((seen & (1u << field)) != 0) {
        return false;
      }
      seen |= 1u << field;
      bool ok = false;
      int64_t id = 0;
      switch (field) {
        case 0:
          ok = quickIdSet(in, record.adjacency);
          break;
        case 1:
          ok = quickIdSet(in, record.cl_segments);
          break;
        case 2:
          ok = in.integer(id) && id >= std::numeric_limits<int32_t>::min() &&
            id <= std::numeric_limits<int32_t>::max();
          record.facet_id = static_cast<int32_t>(id);
          break;
        case 3:
          ok = in.boolean(record.if_cleanable);
          break;
        default:
          ok = in.boolean(record.if_poluted);
          break;
      }
      if (!ok) {
        return false;
      }
    } while (in.take(','));
    if (seen != 0x1fu || !in.take('}')) {
      return false;
    }
  } while (in.take(','));
  return in.take(']') && in.atEnd();
}

/// The two large files of a mesh directory ("mesh.json", "face_attributes.json") are read with
/// the JSON library's event parser straight into the mesh: a 50k-face marked mesh has a records
/// file of tens of megabytes, and building and then tearing down its document tree took most of
/// the load. Shape errors throw at once, naming the file.
class StreamReader : public nlohmann::json_sax<json>
{
public:
  explicit StreamReader(std::string path) : path_(std::move(path)) {}

  bool null() override {return scalar(Kind::null, 0, 0.0, false);}
  bool boolean(bool v) override {return scalar(Kind::boolean, 0, 0.0, v);}
  bool number_integer(number_integer_t v) override
  {
    return scalar(Kind::integer, static_cast<int64_t>(v), static_cast<double>(v), false);
  }
  bool number_unsigned(number_unsigned_t v) override
  {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      return scalar(Kind::real, 0, static_cast<double>(v), false);
    }
    return scalar(Kind::integer, static_cast<int64_t>(v), static_cast<double>(v), false);
  }
  bool number_float(number_float_t v, const string_t &) override
  {
    return scalar(Kind::real, 0, v, false);
  }
  bool string(string_t &) override {return scalar(Kind::text, 0, 0.0, false);}
  bool binary(binary_t &) override {return scalar(Kind::text, 0, 0.0, false);}
  bool start_object(std::size_t) override
  {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    return open(true);
  }
  bool end_object() override
  {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    return close(true);
  }
  bool start_array(std::size_t) override
  {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    return open(false);
  }
  bool end_array() override
  {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    return close(false);
  }
  bool key(string_t & k) override
  {
    if (skip_ == 0) {
      onKey(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception & e) override
  {
    fail(path_, std::string("unreadable JSON: ") + e.what());
  }

  /// Feeds `text`, the whole content of the file, through this reader.
  void parse(const std::string & text)
  {
    json::sax_parse(text, this);
  }

protected:
  enum class Kind {null, boolean, integer, real, text};

  /// A numeric scalar as storedId reads it; nothing for any other scalar.
  static std::optional<int> scalarId(Kind kind, int64_t i, double d)
  {
    if (kind == Kind::integer) {
      return storedId(json(i));
    }
    return kind == Kind::real ? storedId(json(d)) : std::nullopt;
  }

  /// A scalar at the current position; `depth()` tells where it is.
  virtual void onScalar(Kind kind, int64_t i, double d, bool b) = 0;
  /// A container opens; returning false skips it with everything inside.
  virtual bool onOpen(bool object) = 0;
  virtual void onClose(bool object) = 0;
  virtual void onKey(const std::string & k) = 0;

  /// Skips the value that is about to start (the value of the current key).
  void skipNext() {skip_next_ = true;}
  int depth() const {return depth_;}
  const std::string & path() const {return path_;}

private:
  bool scalar(Kind kind, int64_t i, double d, bool b)
  {
    if (skip_ > 0) {
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    onScalar(kind, i, d, b);
    return true;
  }

  bool open(bool object)
  {
    if (skip_next_) {
      skip_next_ = false;
      skip_ = 1;
      return true;
    }
    if (!onOpen(object)) {
      skip_ = 1;
      return true;
    }
    ++depth_;
    return true;
  }

  bool close(bool object)
  {
    --depth_;
    onClose(object);
    return true;
  }

  std::string path_;
  int depth_ = 0;
  int skip_ = 0;
  bool skip_next_ = false;
};

/// "mesh.json": {"faces": [[i, j, k], ...], "vertices": [[x, y, z], ...]}.
class MeshFileReader : public StreamReader
{
public:
  MeshFileReader(std::string path, Tarvic & mesh) : StreamReader(std::move(path)), mesh_(mesh) {}

  /// Reads `text`, the quick way when it has the plain shape save() writes.
  void read(const std::string & text)
  {
    if (!quickMeshFile(text, mesh_.vertices, raw_faces_)) {
      mesh_.vertices.clear();
      raw_faces_.clear();
      parse(text);
    }
  }

  void finish()
  {
    const auto n = static_cast<int64_t>(mesh_.vertices.size());
    for (size_t i = 0; i < raw_faces_.size(); ++i) {
      Eigen::Vector3i f;
      for (int k = 0; k < 3; ++k) {
        const int64_t idx = raw_faces_[i][static_cast<size_t>(k)];
        if (idx < 0 || idx >= n) {
          fail(path(), "face " + std::to_string(i) + " names vertex " + std::to_string(idx) +
            " of " + std::to_string(n));
        }
        f[k] = static_cast<int>(idx);
      }
      mesh_.faces.push_back(f);
    }
  }

protected:
  void onKey(const std::string & k) override
  {
    if (depth() == 1) {
      section_ = k == "vertices" ? Section::vertices : k == "faces" ? Section::faces :
        Section::other;
      if (section_ == Section::other) {
        skipNext();
      }
    }
  }

  bool onOpen(bool object) override
  {
    switch (depth()) {
      case 0:
        if (!object) {
          fail(path(), "expected a JSON object");
        }
        return true;
      case 1:
        if (object) {
          fail(path(), std::string("\"") + sectionName() + "\" is not an array");
        }
        return true;
      case 2:
        if (object) {
          elementError();
        }
        count_ = 0;
        return true;
      default:
        elementError();
    }
  }

  void onClose(bool) override
  {
    if (depth() == 2) {
      if (count_ < 3) {
        elementError();
      }
      if (section_ == Section::vertices) {
        mesh_.vertices.emplace_back(point_[0], point_[1], point_[2]);
      } else {
        raw_faces_.push_back(index_);
      }
      ++element_;
    } else if (depth() == 1) {
      element_ = 0;
    }
  }

  void onScalar(Kind kind, int64_t i, double d, bool) override
  {
    if (depth() == 1) {
      fail(path(), std::string("\"") + sectionName() + "\" is not an array");
    }
    if (depth() != 3) {
      if (depth() == 2) {
        elementError();
      }
      fail(path(), "expected a JSON object");
    }
    if (count_ < 3) {
      if (section_ == Section::vertices) {
        if (kind != Kind::integer && kind != Kind::real) {
          elementError();
        }
        point_[count_] = d;
      } else {
        // A vertex index written as a real (3.0) is that index; one beyond int names no vertex.
        const std::optional<int> index = scalarId(kind, i, d);
        if (!index) {
          elementError();
        }
        index_[count_] = *index;
      }
    }
    ++count_;
  }

private:
  enum class Section {vertices, faces, other};

  const char * sectionName() const {return section_ == Section::vertices ? "vertices" : "faces";}

  [[noreturn]] void elementError() const
  {
    if (section_ == Section::vertices) {
      fail(path(), "vertex " + std::to_string(element_) + " is not an array of three numbers");
    }
    fail(path(), "face " + std::to_string(element_) + " is not an array of three integers");
  }

  Tarvic & mesh_;
  Section section_ = Section::other;
  size_t element_ = 0;
  size_t count_ = 0;
  double point_[3] = {0.0, 0.0, 0.0};
  std::array<int64_t, 3> index_{};
  std::vector<std::array<int64_t, 3>> raw_faces_;
};

/// "face_attributes.json": an array of records with the five keys of a face record.
class FaceRecordsReader : public StreamReader
{
public:
  FaceRecordsReader(std::string path, std::vector<FaceAttributes> & out)
  : StreamReader(std::move(path)), out_(out) {}

  /// Reads `text`, the quick way when it has the plain shape save() writes.
  void read(const std::string & text)
  {
    if (!quickFaceRecords(text, out_)) {
      out_.clear();
      parse(text);
    }
  }

protected:
  void onKey(const std::string & k) override
  {
    if (depth() != 2) {
      return;
    }
    field_ = Field::other;
    for (int f = 0; f < 5; ++f) {
      if (k == kNames[f]) {
        field_ = static_cast<Field>(f);
      }
    }
    if (field_ == Field::other) {
      skipNext();
    }
  }

  bool onOpen(bool object) override
  {
    switch (depth()) {
      case 0:
        if (object) {
          fail(path(), "expected a JSON array");
        }
        return true;
      case 1:
        if (!object) {
          recordError("is not an object");
        }
        record_ = FaceAttributes{};
        seen_ = 0;
        return true;
      case 2:
        if (object || (field_ != Field::adjacency && field_ != Field::cl_segments)) {
          recordError(std::string("\"") + kNames[static_cast<int>(field_)] + "\" has the wrong type");
        }
        target_ = field_ == Field::adjacency ? &record_.adjacency : &record_.cl_segments;
        target_->clear();
        seen_ |= 1u << static_cast<int>(field_);
        return true;
      default:
        recordError(std::string("\"") + kNames[static_cast<int>(field_)] + "\" holds a non-integer");
    }
  }

  void onClose(bool) override
  {
    if (depth() == 1) {
      for (int f = 0; f < 5; ++f) {
        if ((seen_ & (1u << f)) == 0) {
          recordError(std::string("lacks \"") + kNames[f] + "\"");
        }
      }
      out_.push_back(std::move(record_));
    }
  }

  void onScalar(Kind kind, int64_t i, double d, bool b) override
  {
    switch (depth()) {
      case 0:
        fail(path(), "expected a JSON array");
      case 1:
        recordError("is not an object");
      case 3:
        {
          const std::optional<int> id = scalarId(kind, i, d);
          if (!id) {
            recordError(idError(kind == Kind::integer || kind == Kind::real, kNames[static_cast<int>(field_)]));
          }
          // Saved sets are ascending: appending at the end skips the tree search.
          target_->insert(target_->end(), *id);
          return;
        }
      default:
        break;
    }
    const std::string name = std::string("\"") + kNames[static_cast<int>(field_)] + "\"";
    switch (field_) {
      case Field::facet_id:
        if (kind != Kind::integer && kind != Kind::real) {
          recordError(name + " is not a number");
        }
        if (const std::optional<int> id = scalarId(kind, i, d)) {
          record_.facet_id = *id;
        } else {
          recordError(idError(true, "facet_id"));
        }
        break;
      case Field::if_cleanable:
      case Field::if_poluted:
        if (kind != Kind::boolean) {
          recordError(name + " is not a boolean");
        }
        (field_ == Field::if_cleanable ? record_.if_cleanable : record_.if_poluted) = b;
        break;
      default:
        recordError(name + " is not an array");
    }
    seen_ |= 1u << static_cast<int>(field_);
  }

private:
  enum class Field {adjacency = 0, cl_segments, facet_id, if_cleanable, if_poluted, other};
  static constexpr const char * kNames[6] = {"adjacency", "cl_segments", "facet_id",
    "if_cleanable", "if_poluted", "other"};

  [[noreturn]] void recordError(const std::string & what) const
  {
    fail(path(), "record " + std::to_string(out_.size()) + " " + what);
  }

  std::vector<FaceAttributes> & out_;
  FaceAttributes record_;
  Field field_ = Field::other;
  std::set<int> * target_ = nullptr;
  unsigned seen_ = 0;
};

[[noreturn]] void failSave(const std::string & what, const fs::path & path)
{
  throw std::runtime_error("Failed to save mesh directory: " + what + " " + path.string() + ": " +
    std::strerror(errno));
}

/// A new mesh directory is written into a fresh hidden sibling of the target,
/// ".<name>.saving-<pid>-XXXXXX", which then takes the target's place in one step (an exchange of
/// the two names): a save that stops half-way, through a crash or a full disk, leaves the previous
/// directory whole. The sibling, holding the previous content after the exchange, is removed.
/// While the save runs, its writer holds an exclusive flock on the sibling; removeStale() tells a
/// sibling left by a writer that died by both marks.
class StagingDirectory
{
public:
  explicit StagingDirectory(const fs::path & target)
  : target_(target)
  {
    std::string pattern = (parentOf(target) / (prefixOf(target) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      failSave("cannot create", pattern);
    }
    path_ = pattern;
    // The lock is a second mark only: on a file system without flock the process id still tells.
    lock_fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock_fd_);
      lock_fd_ = -1;
    }
    // mkdtemp makes the directory private; it keeps the permissions the target has.
    std::error_code ec;
    fs::permissions(path_, fs::status(target_).permissions(), ec);
  }
  StagingDirectory(const StagingDirectory &) = delete;
  StagingDirectory & operator=(const StagingDirectory &) = delete;
  ~StagingDirectory() { release(); }

  const fs::path & path() const { return path_; }

  /// Removes the siblings of `target` that saves killed midway left behind: those whose writer's
  /// process is gone and that this process can lock. A sibling of another live writer, one of
  /// this process, one whose name carries no process id, one that cannot be locked and anything
  /// not a directory are left alone.
  static void removeStale(const fs::path & target, const rclcpp::Logger & logger)
  {
    const std::string prefix = prefixOf(target);
    std::error_code ec;
    for (fs::directory_iterator it(parentOf(target), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code type_ec;
      if (name.compare(0, prefix.size(), prefix) != 0 || !it->is_directory(type_ec) || it->is_symlink(type_ec)) {
        continue;
      }
      pid_t pid = 0;
      const char * first = name.data() + prefix.size();
      const auto parsed = std::from_chars(first, name.data() + name.size(), pid);
      if (parsed.ec != std::errc() || parsed.ptr == first || *parsed.ptr != '-' || pid <= 0 || pid == ::getpid() ||
        ::kill(pid, 0) == 0 || errno != ESRCH)
      {
        continue;
      }
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        std::error_code remove_ec;
        fs::remove_all(it->path(), remove_ec);
        if (remove_ec) {
          RCLCPP_WARN(logger, "Cannot remove the leftover of an interrupted mesh save %s: %s",
            it->path().c_str(), remove_ec.message().c_str());
        } else {
          RCLCPP_INFO(logger, "Removed the leftover of an interrupted mesh save: %s", it->path().c_str());
        }
      }
      ::close(fd);
    }
  }

  /// Flushes the staged files, puts them in the target's place and flushes the parent directory.
  void commit()
  {
    for (const auto & entry : fs::directory_iterator(path_)) {
      if (entry.is_regular_file() && !syncPath(entry.path(), false)) {
        failSave("cannot flush", entry.path());
      }
    }
    if (!syncPath(path_, true)) {
      failSave("cannot flush", path_);
    }
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) {
        failSave("cannot replace", target_);
      }
      // A file system without the exchange: the previous directory steps aside first.
      const fs::path previous = path_.string() + ".previous";
      if (::rename(target_.c_str(), previous.c_str()) != 0) {
        failSave("cannot move aside", target_);
      }
      if (::rename(path_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        ::rename(previous.c_str(), target_.c_str());
        errno = err;
        failSave("cannot replace", target_);
      }
      std::error_code ec;
      fs::remove_all(previous, ec);
    }
    syncPath(path_.parent_path(), true);
  }

private:
  static fs::path parentOf(const fs::path & target)
  {
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
  }

  static std::string prefixOf(const fs::path & target)
  {
    return "." + target.filename().string() + ".saving-";
  }

  void release()
  {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (lock_fd_ >= 0) {
      ::close(lock_fd_);
      lock_fd_ = -1;
    }
  }

  fs::path target_;
  fs::path path_;
  int lock_fd_ = -1;
};

}  // namespace

namespace
{

json meshFileJson(const Tarvic & mesh)
{
  json verts = json::array();
  verts.get_ref<json::array_t &>().reserve(mesh.vertices.size());
  for (const auto & v : mesh.vertices) {
    verts.push_back(json::array({v.x(), v.y(), v.z()}));
  }
  json tris = json::array();
  tris.get_ref<json::array_t &>().reserve(mesh.faces.size());
  for (const auto & f : mesh.faces) {
    tris.push_back(json::array({f[0], f[1], f[2]}));
  }
  json out = json::object();
  out["faces"] = std::move(tris);
  out["vertices"] = std::move(verts);
  return out;
}

json faceRecordsJson(const Tarvic & mesh)
{
  json records = json::array();
  records.get_ref<json::array_t &>().reserve(mesh.face_attributes.size());
  for (const auto & r : mesh.face_attributes) {
    json o = json::object();
    o["adjacency"] = r.adjacency;
    o["cl_segments"] = r.cl_segments;
    o["facet_id"] = r.facet_id;
    o["if_cleanable"] = r.if_cleanable;
    o["if_poluted"] = r.if_poluted;
    records.push_back(std::move(o));
  }
  return records;
}

json trajectoryPointsJson(const Tarvic & mesh)
{
  json points = json::array();
  size_t g = 0;
  for (size_t t = 0; t < mesh.trajectories.size(); ++t) {
    for (const auto & p : mesh.trajectories[t]) {
      json o = json::object();
      o["block_name"] = g < mesh.block_name.size() ? mesh.block_name[g] : std::string();
      o["orig_idx"] = g < mesh.orig_idx.size() ? static_cast<int64_t>(mesh.orig_idx[g]) :
        static_cast<int64_t>(g);
      o["pos"] = json::array({p.x(), p.y(), p.z()});
      o["traj_seq"] = t;
      points.push_back(std::move(o));
      ++g;
    }
  }
  return points;
}

/// The capsule and the grid write their own files and report nothing; an older copy is removed
/// first, so that a file present afterwards is the one just written.
void writeSweepFiles(const Tarvic & mesh, const fs::path & root)
{
  auto writtenBy = [&root](const char * name, auto && write) {
      const std::string path = (root / name).string();
      std::error_code ec;
      fs::remove(path, ec);
      write(path);
      if (!fs::is_regular_file(path)) {
        throw std::runtime_error("Failed to write mesh file: " + path);
      }
    };
  if (!mesh.capsules.empty() && mesh.capsules.front()) {
    writtenBy(kCapsuleFile, [&](const std::string & path) {mesh.capsules.front()->toJson(path);});
  }
  if (mesh.space_grid) {
    writtenBy(kSpaceGridFile, [&](const std::string & path) {mesh.space_grid->toJson(path);});
  }
}

}  // namespace

void Tarvic::save(const std::string & dir) const
{
  const json meta = metadataJson(*this);
  // A non-finite number would be written as null, and the directory could never be loaded.
  const std::string non_finite = nonFiniteKey(meta, std::string());
  if (!non_finite.empty()) {
    throw std::runtime_error("Cannot save mesh to " + dir + ": metadata \"" + non_finite +
            "\" is not a finite number");
  }
  fs::path target(dir);
  if (!target.has_filename()) {
    target = target.parent_path();  // "a/b/" names "a/b"
  }
  fs::create_directories(target);
  StagingDirectory::removeStale(target, logger);
  StagingDirectory staging(target);
  const fs::path & root = staging.path();
  RCLCPP_INFO(logger, "Saving Tarvic to: %s", dir.c_str());

  writeOrThrow(meshFileJson(*this), (root / kMeshFile).string(), logger);
  writeOrThrow(faceRecordsJson(*this), (root / kFaceAttributesFile).string(), logger);
  writeOrThrow(trajectoryPointsJson(*this), (root / kTrajDataFile).string(), logger);
  writeSweepFiles(*this, root);
  writeOrThrow(meta, (root / kMetadataFile).string(), logger);
  staging.commit();

  RCLCPP_INFO(logger, "Tarvic saved (%zu verts, %zu faces)", vertices.size(), faces.size());
}

namespace
{

void readFaceRecords(Tarvic & mesh, const std::string & attr_path)
{
  FaceRecordsReader reader(attr_path, mesh.face_attributes);
  mesh.face_attributes.reserve(mesh.faces.size());
  reader.read(readWholeFile(attr_path));
  if (mesh.face_attributes.size() != mesh.faces.size()) {
    fail(attr_path, "holds " + std::to_string(mesh.face_attributes.size()) + " records for " +
      std::to_string(mesh.faces.size()) + " faces");
  }
  const int n_faces = static_cast<int>(mesh.faces.size());
  for (size_t i = 0; i < mesh.face_attributes.size(); ++i) {
    const auto & adjacency = mesh.face_attributes[i].adjacency;
    if (!adjacency.empty() && (*adjacency.begin() < 0 || *adjacency.rbegin() >= n_faces)) {
      fail(attr_path, "record " + std::to_string(i) + " lists a neighbour outside the mesh");
    }
  }
}

/// An integer of a trajectory point, as storedId reads it; the file is refused for any other value.
int storedPointInteger(const json & value, const std::string & path, const char * key, size_t i)
{
  const std::optional<int> number = storedId(value);
  if (!number) {
    fail(path, "point " + std::to_string(i) + " " + idError(value.is_number(), key));
  }
  return *number;
}

void readTrajectoryPoints(Tarvic & mesh, const std::string & traj_path, const rclcpp::Logger & logger)
{
  withFile(traj_path, [&]() {
      const json doc = readRequired(traj_path, false, logger);
      int previous = 0;
      for (size_t i = 0; i < doc.size(); ++i) {
        const json & e = doc[i];
        if (!e.is_object() || !e.contains("pos")) {
          fail(traj_path, "point " + std::to_string(i) + " is not an object with \"pos\"");
        }
        const int seq = e.contains("traj_seq") ? storedPointInteger(e.at("traj_seq"), traj_path, "traj_seq", i) : 0;
        if (i == 0 || seq != previous) {
          mesh.trajectories.emplace_back();
        }
        previous = seq;
        mesh.trajectories.back().push_back(readPoint(e.at("pos"), traj_path, "point", i));
        mesh.orig_idx.push_back(
          e.contains("orig_idx") ? storedPointInteger(e.at("orig_idx"), traj_path, "orig_idx", i) : -1);
        mesh.block_name.push_back(e.value("block_name", std::string()));
      }
    });
}

void indexSegmentFaces(Tarvic & mesh, const std::string & attr_path)
{
  const size_t n_points = mesh.orig_idx.size();
  mesh.segment_faces.assign(n_points, {});
  for (size_t i = 0; i < mesh.face_attributes.size(); ++i) {
    const auto & segments = mesh.face_attributes[i].cl_segments;
    // A plan answers with the ids of a face's covering segments: one naming no stored trajectory
    // point would send the arm to a pose that does not exist.
    if (!segments.empty() && (*segments.begin() < 0 || static_cast<size_t>(*segments.rbegin()) >= n_points)) {
      fail(attr_path, "record " + std::to_string(i) + " lists a covering segment outside the " +
        std::to_string(n_points) + " trajectory points");
    }
    for (int id : segments) {
      auto & faces_of_segment = mesh.segment_faces[static_cast<size_t>(id)];
      faces_of_segment.insert(faces_of_segment.end(), static_cast<int>(i));  // i ascends
    }
  }
}

void buildFaceGridAndAreas(Tarvic & mesh, const rclcpp::Logger & logger)
{
  if (!mesh.vertices.empty() && !mesh.faces.empty()) {
    mesh.space_grid = std::make_unique<SpaceGrid>(mesh.vertices, mesh.faces, 0.025, logger);
  }
  mesh.face_areas.reserve(mesh.faces.size());
  for (const auto & f : mesh.faces) {
    const Eigen::Vector3d & a = mesh.vertices[static_cast<size_t>(f[0])];
    mesh.face_areas.push_back(0.5 * (mesh.vertices[static_cast<size_t>(f[1])] - a).cross(
        mesh.vertices[static_cast<size_t>(f[2])] - a).norm());
  }
}

/// The mesh-wide build strategy: the stored one, else a capsule of the stored radius.
BuildStrategyConfig readBuildStrategy(Tarvic & mesh, const json * marking)
{
  BuildStrategyConfig fallback;
  fallback.type = BuildStrategyType::capsule;
  fallback.radius = mesh.capsule_radius;
  fallback.enable_swept_segments = true;
  fallback.cylinder_radius = mesh.capsule_radius;
  fallback.axis_length = 0.06;
  mesh.enable_swept_segments = true;
  if (marking == nullptr) {
    return fallback;
  }
  // Older directories name the swept-segment flag after the shapes it used to switch.
  for (const char * key : {"enable_swept_segments", "enable_connection", "enable_cylinder"}) {
    if (marking->contains(key)) {
      mesh.enable_swept_segments = marking->at(key).get<bool>();
      break;
    }
  }
  if (marking->contains("build_strategy") && marking->at("build_strategy").is_object()) {
    fallback = buildStrategyFromJson(marking->at("build_strategy"), fallback);
    mesh.enable_swept_segments = fallback.enable_swept_segments;
    mesh.capsule_radius = fallback.type == BuildStrategyType::vertical_column ?
      fallback.cylinder_radius : fallback.radius;
  }
  return fallback;
}

/// One strategy per trajectory: the stored ones in order, the mesh-wide one for the rest.
void readTrajBuildStrategies(Tarvic & mesh, const json * marking)
{
  const size_t n_traj = mesh.trajectories.size();
  const BuildStrategyConfig & fallback = mesh.build_strategy;
  mesh.traj_build_strategies.assign(n_traj, fallback);
  if (marking == nullptr || !marking->contains("traj_build_strategies") ||
    !marking->at("traj_build_strategies").is_array())
  {
    return;
  }
  const json & stored = marking->at("traj_build_strategies");
  mesh.traj_build_strategies.clear();
  for (const auto & s : stored) {
    if (mesh.traj_build_strategies.size() == n_traj) {
      break;
    }
    mesh.traj_build_strategies.push_back(buildStrategyFromJson(s, fallback));
  }
  mesh.traj_build_strategies.resize(n_traj, fallback);
}

void readMetadata(Tarvic & mesh, const json & meta, const std::string & meta_path)
{
  withFile(meta_path, [&]() {
      mesh.if_attributed = meta.value("if_attributed", true);
      mesh.if_traj_marked = meta.value("if_traj_marked", true);
      mesh.voxel_size = meta.value("voxel_size", -1.0);
      mesh.remove_outliers = meta.value("remove_outliers", true);
      mesh.flag_downsample = meta.value("flag_downsample", true);
      mesh.capsule_radius = meta.value("capsule_radius", 0.04);
      const json * marking = nullptr;
      if (meta.contains("traj_marking") && meta.at("traj_marking").is_object()) {
        marking = &meta.at("traj_marking");
      }
      mesh.build_strategy = readBuildStrategy(mesh, marking);
      readTrajBuildStrategies(mesh, marking);
    });
}

void buildSweepShapes(Tarvic & mesh, const rclcpp::Logger & logger)
{
  for (size_t t = 0; t < mesh.trajectories.size(); ++t) {
    const BuildStrategyConfig & s = mesh.traj_build_strategies[t];
    const auto & traj = mesh.trajectories[t];
    if (s.type == BuildStrategyType::vertical_column) {
      mesh.traj_radii.push_back(s.cylinder_radius);
      for (size_t j = 0; j < traj.size(); ++j) {
        mesh.vertical_columns.push_back(makeVerticalColumnCylinder(traj[j], static_cast<int>(j), s));
      }
    } else {
      mesh.traj_radii.push_back(s.radius);
      if (!traj.empty()) {
        mesh.capsules.push_back(std::make_unique<Capsule>(traj, s.radius, logger));
      }
    }
  }
}

}  // namespace

Tarvic Tarvic::load(const std::string & dir, const rclcpp::Logger & logger_in)
{
  const fs::path root(dir);
  if (!fs::is_directory(root)) {
    throw std::runtime_error("Not a directory: " + dir);
  }
  Tarvic mesh;
  mesh.logger = logger_in;

  const std::string meta_path = (root / kMetadataFile).string();
  const std::string mesh_path = (root / kMeshFile).string();
  const std::string attr_path = (root / kFaceAttributesFile).string();
  const std::string traj_path = (root / kTrajDataFile).string();

  const json meta = readRequired(meta_path, true, logger_in);
  RCLCPP_INFO(logger_in, "Loading Tarvic from: %s", dir.c_str());

  {
    MeshFileReader reader(mesh_path, mesh);
    reader.read(readWholeFile(mesh_path));
    reader.finish();
  }
  readFaceRecords(mesh, attr_path);
  readTrajectoryPoints(mesh, traj_path, logger_in);
  indexSegmentFaces(mesh, attr_path);
  buildFaceGridAndAreas(mesh, logger_in);
  readMetadata(mesh, meta, meta_path);
  buildSweepShapes(mesh, logger_in);

  RCLCPP_INFO(logger_in, "Tarvic loaded (%zu verts, %zu faces)", mesh.vertices.size(),
    mesh.faces.size());
  return mesh;
}

std::variant<FaceAttributes, std::vector<FaceAttributes>> Tarvic::loadFaceAttributes(
  const std::string & first, const std::string & second, const std::string & third,
  std::optional<int> facet_id)
{
  const std::string p = (fs::path(first) / second / third / kFaceAttributesFile).string();
  if (!fs::exists(p)) {
    throw std::runtime_error("face_attributes.json not found: " + p);
  }
  const json doc = orvane_base_utils::readJson(p, rclcpp::get_logger("tarvic"));
  if (!doc.is_array()) {
    fail(p, doc.is_null() ? "unreadable JSON" : "expected a JSON array");
  }
  std::variant<FaceAttributes, std::vector<FaceAttributes>> out;
  withFile(p, [&]() {
      if (facet_id) {
        for (size_t i = 0; i < doc.size(); ++i) {
          const json & e = doc[i];
          if (e.is_object() && e.contains("facet_id") && storedId(e.at("facet_id")) == facet_id)
          {
            out = readFaceRecord(e, p, i);
            return;
          }
        }
        throw std::runtime_error("facet_id " + std::to_string(*facet_id) + " not found");
      }
      std::vector<FaceAttributes> all;
      all.reserve(doc.size());
      for (size_t i = 0; i < doc.size(); ++i) {
        all.push_back(readFaceRecord(doc[i], p, i));
      }
      out = std::move(all);
    });
  return out;
}

}  // namespace tarvic_ns
