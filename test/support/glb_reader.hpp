// Reads a binary glTF (.glb) file for tests: the 12-byte header, the JSON chunk and the binary
// chunk, with typed access to accessor data.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvic_test
{

class GlbFile
{
public:
  /// Reads and checks `path`; throws std::runtime_error naming the fault on a malformed file.
  static GlbFile read(const std::string & path);

  const nlohmann::json & gltf() const { return gltf_; }
  const std::vector<std::uint8_t> & bin() const { return bin_; }
  std::uint32_t declaredLength() const { return declared_length_; }

  // A "mesh" below is one mesh of the written scene. The exporter turns the meshes that one node
  // references into the primitives of one glTF mesh, so scene mesh i is the i-th primitive in
  // file order over all glTF meshes.
  std::size_t meshCount() const;
  const nlohmann::json & primitive(std::size_t mesh) const;
  /// glTF primitive mode of `mesh` (0 points, 1 lines, 4 triangles; 4 when absent).
  int mode(std::size_t mesh) const;
  std::size_t vertexCount(std::size_t mesh) const;
  /// Number of indices of `mesh`'s primitive (0 when it has no index accessor).
  std::size_t indexCount(std::size_t mesh) const;

  std::vector<std::array<float, 3>> positions(std::size_t mesh) const;
  std::vector<std::array<float, 4>> colours(std::size_t mesh) const;
  std::vector<std::uint32_t> indices(std::size_t mesh) const;
  /// The position at every index, face after face: the geometry as drawn. The exporter joins
  /// identical vertices, so this (not the vertex list) keeps the writer's per-face order.
  std::vector<std::array<float, 3>> cornerPositions(std::size_t mesh) const;

  /// The material object that `mesh`'s primitive uses (null when it names none).
  nlohmann::json material(std::size_t mesh) const;
  int materialIndex(std::size_t mesh) const;

  /// Every float component of a FLOAT accessor, element by element.
  std::vector<float> accessorFloats(std::size_t accessor) const;
  /// The values of an unsigned integer accessor (8, 16 or 32 bit).
  std::vector<std::uint32_t> accessorUints(std::size_t accessor) const;

private:
  nlohmann::json gltf_;
  std::vector<std::uint8_t> bin_;
  std::uint32_t declared_length_ = 0;
};

/// When the environment names a folder in TARVIC_GLB_KEEP_DIR, copies the scene at `path` there
/// (named after the running test and the file) for the glTF validator run; otherwise does nothing.
void keepSceneForValidation(const std::string & path);

}  // namespace tarvic_test
