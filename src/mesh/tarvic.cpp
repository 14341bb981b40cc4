// The mesh record: construction without a build, ownership and summary queries.
#include "tarvic/mesh/tarvic.hpp"

#include <utility>
#include <Eigen/Geometry>

namespace tarvic_ns
{

Tarvic::Tarvic() = default;
Tarvic::~Tarvic() = default;
Tarvic::Tarvic(Tarvic &&) noexcept = default;
Tarvic & Tarvic::operator=(Tarvic &&) noexcept = default;

// The share is by face count, not by area. The numerator comes from face_attributes and the
// divisor from faces, so the result holds only while both lists have one entry per face: 3
// cleanable records over 12 faces give 0.25.
double Tarvic::getCleanRate() const
{
  if (faces.empty()) {
    return 0.0;
  }
  size_t cleanable = 0;
  for (const auto & record : face_attributes) {
    if (record.if_cleanable) {
      ++cleanable;
    }
  }
  return static_cast<double>(cleanable) / static_cast<double>(faces.size());
}

double Tarvic::getAverageArea() const
{
  if (faces.empty()) {
    return 0.0;
  }
  const auto n = static_cast<int64_t>(vertices.size());
  double sum = 0.0;
  for (const auto & f : faces) {
    // A face naming a vertex that does not exist adds no area rather than reading past the list.
    if (f[0] < 0 || f[1] < 0 || f[2] < 0 || f[0] >= n || f[1] >= n || f[2] >= n) {
      continue;
    }
    const Eigen::Vector3d & a = vertices[static_cast<size_t>(f[0])];
    sum += 0.5 * (vertices[static_cast<size_t>(f[1])] - a).cross(
      vertices[static_cast<size_t>(f[2])] - a).norm();
  }
  // Skipped faces still count in the divisor, so multiplying by the face count gives back the
  // total area, as hasArea() does.
  return sum / static_cast<double>(faces.size());
}

bool Tarvic::hasArea() const
{
  if (faces.empty()) {
    return false;
  }
  Eigen::AlignedBox3d box;
  for (const auto & v : vertices) {
    box.extend(v);
  }
  const double area = getAverageArea() * static_cast<double>(faces.size());
  // Both sides are squared lengths, so the mesh's scale cancels out. The strict comparison refuses
  // coincident vertices, where it reads 0 > 0.
  return area > kMinRelativeMeshArea * box.diagonal().squaredNorm();
}

void Tarvic::_appendMesh(Tarvic && other)
{
  // Both offsets must be read before the lists grow: with 100 vertices here, an appended face (0,
  // 1, 2) becomes (100, 101, 102).
  const int v_offset = static_cast<int>(vertices.size());
  const int f_offset = static_cast<int>(faces.size());
  vertices.insert(vertices.end(), other.vertices.begin(), other.vertices.end());
  faces.reserve(faces.size() + other.faces.size());
  for (const auto & f : other.faces) {
    faces.emplace_back(f[0] + v_offset, f[1] + v_offset, f[2] + v_offset);
  }
  face_areas.insert(face_areas.end(), other.face_areas.begin(), other.face_areas.end());
  face_attributes.reserve(face_attributes.size() + other.face_attributes.size());
  for (auto & record : other.face_attributes) {
    FaceAttributes shifted = std::move(record);
    shifted.facet_id += f_offset;
    // Set elements cannot be changed in place, so the ids go into a new set. A constant shift
    // keeps their order, which makes the end hint right.
    std::set<int> adjacency;
    for (int a : shifted.adjacency) {
      adjacency.insert(adjacency.end(), a + f_offset);
    }
    shifted.adjacency = std::move(adjacency);
    face_attributes.push_back(std::move(shifted));
  }
  // Built last, because the grid needs the merged vertices and the shifted faces.
  space_grid = std::make_unique<SpaceGrid>(vertices, faces, 0.025, logger);
}

}  // namespace tarvic_ns
