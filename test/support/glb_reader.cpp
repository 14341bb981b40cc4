/*
 * Parses a binary glTF file so that tests can check exported scenes. GlbFile::read validates the
 * header and splits the file into its JSON part and an optional binary chunk; the accessors then
 * answer from these two. A mesh number is resolved by primitive(), which counts primitives across
 * the glTF meshes. Vertex data goes from an accessor index through viewOf, which checks types and
 * bounds, to accessorFloats or accessorUints, which copy the values out. Malformed input ends in
 * an exception.
 */
#include "support/glb_reader.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tarvic_test
{
namespace
{

// These constants are the four ASCII bytes read as a little-endian number, matching readU32.
constexpr std::uint32_t kMagicGltf = 0x46546C67;  // "glTF"
constexpr std::uint32_t kChunkJson = 0x4E4F534A;  // "JSON"
constexpr std::uint32_t kChunkBin = 0x004E4942;   // "BIN\0"

std::uint32_t readU32(const std::vector<std::uint8_t> & data, std::size_t offset)
{
  if (offset + 4 > data.size()) {
    throw std::runtime_error("GLB truncated at byte " + std::to_string(offset));
  }
  // Assembled byte by byte, so the result depends neither on the host's byte order nor on the
  // alignment of the offset.
  return static_cast<std::uint32_t>(data[offset]) |
         (static_cast<std::uint32_t>(data[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(data[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(data[offset + 3]) << 24);
}

// Number of components in one element; other types, MAT2 and MAT3 included, are refused.
std::size_t componentCount(const std::string & type)
{
  if (type == "SCALAR") return 1;
  if (type == "VEC2") return 2;
  if (type == "VEC3") return 3;
  if (type == "VEC4") return 4;
  if (type == "MAT4") return 16;
  throw std::runtime_error("unsupported accessor type " + type);
}

std::size_t componentSize(int component_type)
{
  switch (component_type) {
    case 5121: return 1;  // UNSIGNED_BYTE
    case 5123: return 2;  // UNSIGNED_SHORT
    case 5125: return 4;  // UNSIGNED_INT
    case 5126: return 4;  // FLOAT
    default: throw std::runtime_error("unsupported component type " + std::to_string(component_type));
  }
}

}  // namespace

GlbFile GlbFile::read(const std::string & path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot open " + path);
  }
  const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file header is 12 bytes: magic, version and total length. The size is tested first, so a
  // tiny file is reported as not being glTF and not as truncated.
  if (data.size() < 12 || readU32(data, 0) != kMagicGltf) {
    throw std::runtime_error(path + ": not a binary glTF file");
  }
  if (readU32(data, 4) != 2) {
    throw std::runtime_error(path + ": GLB version is not 2");
  }
  GlbFile file;
  file.declared_length_ = readU32(data, 8);
  // Equality is required, so both a cut-off file and one with trailing bytes are refused.
  if (file.declared_length_ != data.size()) {
    throw std::runtime_error(path + ": header length " + std::to_string(file.declared_length_) +
      " differs from the file size " + std::to_string(data.size()));
  }

  // Each chunk starts with 8 bytes, length then type. With a JSON length of 100, the text spans
  // bytes 20 to 119 and the next chunk header starts at 120.
  std::size_t offset = 12;
  const std::uint32_t json_length = readU32(data, offset);
  if (readU32(data, offset + 4) != kChunkJson) {
    throw std::runtime_error(path + ": the first chunk is not JSON");
  }
  offset += 8;
  // Must precede the parse, which would otherwise run its iterators past the buffer.
  if (offset + json_length > data.size()) {
    throw std::runtime_error(path + ": JSON chunk runs past the end of the file");
  }
  file.gltf_ = nlohmann::json::parse(data.begin() + offset, data.begin() + offset + json_length);
  offset += json_length;

  // The binary chunk may be absent. bin_ then stays empty, and viewOf rejects an accessor that has
  // elements.
  if (offset + 8 <= data.size()) {
    const std::uint32_t bin_length = readU32(data, offset);
    if (readU32(data, offset + 4) != kChunkBin) {
      throw std::runtime_error(path + ": the second chunk is not BIN");
    }
    offset += 8;
    if (offset + bin_length > data.size()) {
      throw std::runtime_error(path + ": BIN chunk runs past the end of the file");
    }
    file.bin_.assign(data.begin() + offset, data.begin() + offset + bin_length);
  }
  return file;
}

// Counts primitives, not glTF meshes, which gives the range of valid mesh numbers for the other
// methods.
std::size_t GlbFile::meshCount() const
{
  std::size_t count = 0;
  if (gltf_.contains("meshes")) {
    for (const nlohmann::json & mesh : gltf_.at("meshes")) {
      count += mesh.at("primitives").size();
    }
  }
  return count;
}

const nlohmann::json & GlbFile::primitive(std::size_t mesh) const
{
  std::size_t remaining = mesh;
  if (gltf_.contains("meshes")) {
    for (const nlohmann::json & gltf_mesh : gltf_.at("meshes")) {
      const nlohmann::json & primitives = gltf_mesh.at("primitives");
      // With meshes of 2 and 3 primitives, number 3 skips the first mesh, leaving 1, and picks the
      // second primitive of the second mesh.
      if (remaining < primitives.size()) {
        return primitives.at(remaining);
      }
      remaining -= primitives.size();
    }
  }
  throw std::out_of_range("scene has no mesh " + std::to_string(mesh));
}

int GlbFile::mode(std::size_t mesh) const
{
  // glTF defines 4, triangles, as the mode when none is given.
  return primitive(mesh).value("mode", 4);
}

std::size_t GlbFile::vertexCount(std::size_t mesh) const
{
  const std::size_t accessor = primitive(mesh).at("attributes").at("POSITION").get<std::size_t>();
  // Taken from the accessor's metadata alone, so it works without touching the binary chunk.
  return gltf_.at("accessors").at(accessor).at("count").get<std::size_t>();
}

std::size_t GlbFile::indexCount(std::size_t mesh) const
{
  // A primitive without indices is valid glTF and counts as 0 here; indices() likewise returns an
  // empty list for it.
  if (!primitive(mesh).contains("indices")) {
    return 0;
  }
  return gltf_.at("accessors").at(primitive(mesh).at("indices").get<std::size_t>()).at("count").get<std::size_t>();
}

std::vector<std::array<float, 3>> GlbFile::positions(std::size_t mesh) const
{
  const std::vector<float> values =
    accessorFloats(primitive(mesh).at("attributes").at("POSITION").get<std::size_t>());
  // The flat list is regrouped in threes: vertex 2 takes values 6, 7 and 8.
  std::vector<std::array<float, 3>> out(values.size() / 3);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = {values[3 * i], values[3 * i + 1], values[3 * i + 2]};
  }
  return out;
}

std::vector<std::array<float, 4>> GlbFile::colours(std::size_t mesh) const
{
  const nlohmann::json & attributes = primitive(mesh).at("attributes");
  if (!attributes.contains("COLOR_0")) {
    return {};
  }
  const std::size_t accessor = attributes.at("COLOR_0").get<std::size_t>();
  // The loop below regroups in fours; three-component colours would shift from the second vertex
  // on. Integer colours are refused later by accessorFloats.
  if (gltf_.at("accessors").at(accessor).at("type") != "VEC4") {
    throw std::runtime_error("COLOR_0 is not VEC4");
  }
  const std::vector<float> values = accessorFloats(accessor);
  std::vector<std::array<float, 4>> out(values.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = {values[4 * i], values[4 * i + 1], values[4 * i + 2], values[4 * i + 3]};
  }
  return out;
}

std::vector<std::uint32_t> GlbFile::indices(std::size_t mesh) const
{
  if (!primitive(mesh).contains("indices")) {
    return {};
  }
  return accessorUints(primitive(mesh).at("indices").get<std::size_t>());
}

// Resolves the index list into positions, one per index, so a shared vertex appears once for each
// use. In triangle mode, three entries in a row form one face. Without indices the result is
// empty.
std::vector<std::array<float, 3>> GlbFile::cornerPositions(std::size_t mesh) const
{
  const std::vector<std::array<float, 3>> vertices = positions(mesh);
  std::vector<std::array<float, 3>> out;
  for (const std::uint32_t index : indices(mesh)) {
    if (index >= vertices.size()) {
      throw std::runtime_error("index " + std::to_string(index) + " past the vertex list");
    }
    out.push_back(vertices[index]);
  }
  return out;
}

int GlbFile::materialIndex(std::size_t mesh) const
{
  // -1 stands for no material, which material() turns into a JSON null.
  return primitive(mesh).value("material", -1);
}

nlohmann::json GlbFile::material(std::size_t mesh) const
{
  const int index = materialIndex(mesh);
  if (index < 0) {
    return nullptr;
  }
  return gltf_.at("materials").at(static_cast<std::size_t>(index));
}

namespace
{

// Byte offset of element i, component c of an accessor, with the checks that keep a malformed
// file from reading past the binary chunk.
struct AccessorView
{
  std::size_t base = 0;
  // Distance in bytes between the starts of two elements; it exceeds the element size when
  // attributes are interleaved.
  std::size_t stride = 0;
  std::size_t count = 0;
  std::size_t components = 0;
  std::size_t component_size = 0;
  int component_type = 0;
};

AccessorView viewOf(const nlohmann::json & gltf, std::size_t accessor_index, std::size_t bin_size)
{
  const nlohmann::json & accessor = gltf.at("accessors").at(accessor_index);
  AccessorView view;
  view.count = accessor.at("count").get<std::size_t>();
  view.components = componentCount(accessor.at("type").get<std::string>());
  view.component_type = accessor.at("componentType").get<int>();
  view.component_size = componentSize(view.component_type);
  const nlohmann::json & buffer_view = gltf.at("bufferViews").at(accessor.at("bufferView").get<std::size_t>());
  if (buffer_view.value("buffer", 0) != 0) {
    throw std::runtime_error("accessor refers to a buffer other than the GLB binary chunk");
  }
  // Both offsets count: the view's position in the chunk and the accessor's position within the
  // view.
  view.base = buffer_view.value("byteOffset", std::size_t{0}) + accessor.value("byteOffset", std::size_t{0});
  const std::size_t element_size = view.components * view.component_size;
  // Without a byteStride, elements are tightly packed: three floats give 12.
  view.stride = buffer_view.value("byteStride", element_size);
  // The last element needs only its own size, not a full stride: 3 elements of 12 bytes at stride
  // 16 from base 0 end at 2 * 16 + 12 = 44. Testing count first keeps count - 1 from wrapping
  // around at zero.
  if (view.count > 0 && view.base + (view.count - 1) * view.stride + element_size > bin_size) {
    throw std::runtime_error("accessor " + std::to_string(accessor_index) + " runs past the binary chunk");
  }
  return view;
}

}  // namespace

std::vector<float> GlbFile::accessorFloats(std::size_t accessor) const
{
  const AccessorView view = viewOf(gltf_, accessor, bin_.size());
  // This check is what justifies the fixed 4-byte component step in the copy below.
  if (view.component_type != 5126) {
    throw std::runtime_error("accessor " + std::to_string(accessor) + " is not FLOAT");
  }
  std::vector<float> out;
  out.reserve(view.count * view.components);
  for (std::size_t i = 0; i < view.count; ++i) {
    for (std::size_t c = 0; c < view.components; ++c) {
      float value = 0.0F;
      // memcpy reads the float without requiring an aligned address.
      std::memcpy(&value, bin_.data() + view.base + i * view.stride + c * 4, sizeof(float));
      out.push_back(value);
    }
  }
  return out;
}

std::vector<std::uint32_t> GlbFile::accessorUints(std::size_t accessor) const
{
  const AccessorView view = viewOf(gltf_, accessor, bin_.size());
  if (view.component_type == 5126) {
    throw std::runtime_error("accessor " + std::to_string(accessor) + " is FLOAT, not an index list");
  }
  std::vector<std::uint32_t> out;
  out.reserve(view.count * view.components);
  for (std::size_t i = 0; i < view.count; ++i) {
    for (std::size_t c = 0; c < view.components; ++c) {
      const std::uint8_t * p = bin_.data() + view.base + i * view.stride + c * view.component_size;
      std::uint32_t value = 0;
      // One-, two- and four-byte integers are all widened to 32 bits, so callers needn't know how
      // the file stored them.
      if (view.component_size == 1) {
        value = p[0];
      } else if (view.component_size == 2) {
        value = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
      } else {
        value = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
      }
      out.push_back(value);
    }
  }
  return out;
}

// Copies a scene to a directory for later inspection, and does nothing unless the environment
// variable names one.
void keepSceneForValidation(const std::string & path)
{
  const char * keep_dir = std::getenv("TARVIC_GLB_KEEP_DIR");
  if (keep_dir == nullptr || *keep_dir == '\0') {
    return;
  }
  std::string name = std::filesystem::path(path).filename().string();
  // Null when no test is running. The suite and test names keep scenes with equal file names from
  // different tests apart.
  if (const ::testing::TestInfo * info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name = std::string(info->test_suite_name()) + "." + info->name() + "." + name;
  }
  for (char & c : name) {
    if (c == '/') c = '_';  // parameterised test names hold '/'
  }
  std::filesystem::create_directories(keep_dir);
  // Overwriting lets a repeated run replace its earlier copy instead of failing.
  std::filesystem::copy_file(path, std::filesystem::path(keep_dir) / name,
    std::filesystem::copy_options::overwrite_existing);
}

}  // namespace tarvic_test
