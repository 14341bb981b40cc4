// Binary glTF scenes of a mesh: the mesh's own state (surface colouring, trajectories, sweep tubes,
// dirt, segment labels) and the layered scenes of the stain-history views. Assimp is used only
// here: the scene is collected in plain arrays first and handed to the "glb2" exporter at the end.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <assimp/Exporter.hpp>
#include <assimp/GltfMaterial.h>
#include <assimp/material.h>
#include <assimp/scene.h>

#include <orvane_base_utils/atomic_file.hpp>
#include <rclcpp/rclcpp.hpp>

#include "tarvic/viz/scene_path.hpp"
#include "tarvic/mesh/tarvic.hpp"

namespace tarvic_ns
{
namespace
{

// Each mesh of a scene holds one primitive kind; the number is the index count of one face.
enum class Primitive : unsigned int { points = 1, lines = 2, triangles = 3 };

struct MaterialSpec
{
  bool has_opacity = false;
  float opacity = 1.0F;
  bool blend = false;      // glTF alpha mode "BLEND"
  bool two_sided = false;
};

// One mesh of a scene under construction, before it becomes an aiMesh.
struct SceneMesh
{
  std::string name;
  Primitive primitive = Primitive::triangles;
  std::vector<aiVector3D> positions;
  std::vector<aiColor4D> colours;
  std::vector<unsigned int> indices;  // face after face, primitive-many each
  MaterialSpec material;
  std::size_t skipped_boxes = 0;      // boxes with a non-finite corner, never added

  explicit SceneMesh(std::string mesh_name, Primitive kind)
  : name(std::move(mesh_name)), primitive(kind) {}

  unsigned int vertexCount() const { return static_cast<unsigned int>(positions.size()); }
  bool empty() const { return positions.empty(); }

  void addVertex(const aiVector3D & p, const aiColor4D & colour)
  {
    positions.push_back(p);
    colours.push_back(colour);
  }
  void addTriangle(unsigned int a, unsigned int b, unsigned int c)
  {
    indices.insert(indices.end(), {a, b, c});
  }
  void addLine(unsigned int a, unsigned int b) { indices.insert(indices.end(), {a, b}); }
  void addPoint(unsigned int a) { indices.push_back(a); }
};

using Vec3f = std::array<float, 3>;

// A coordinate in single precision; beyond the float range it becomes an infinity (and is then
// left out of the scene like any other non-finite coordinate) instead of an undefined conversion.
float toFloat(double value)
{
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  if (!(std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))) {
    return static_cast<float>(value);  // in range, or NaN
  }
  return value > 0.0 ? kInfinity : -kInfinity;
}

aiVector3D toAi(const Eigen::Vector3d & p)
{
  return aiVector3D(toFloat(p.x()), toFloat(p.y()), toFloat(p.z()));
}

aiVector3D toAi(const Vec3f & p) { return aiVector3D(p[0], p[1], p[2]); }

bool isFinite(const Vec3f & p)
{
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// glTF requires colour and opacity factors inside [0, 1]: the validator rejects a file with
// anything outside, so configured values beyond 0..255 are clamped rather than written as given.
float unitFactor(std::int32_t component)
{
  const float value = static_cast<float>(component) / 255.0F;
  return std::min(1.0F, std::max(0.0F, value));
}

aiColor4D layerColour(const std::array<std::int32_t, 4> & rgba)
{
  return aiColor4D(unitFactor(rgba[0]), unitFactor(rgba[1]), unitFactor(rgba[2]), unitFactor(rgba[3]));
}

// Six quads over box corners (corner k takes the maximum on x for bit 0, y for bit 1, z for
// bit 2), each drawn as two triangles; shared by every box and point cube of both scene kinds.
constexpr std::array<std::array<unsigned int, 4>, 6> kBoxQuads = {{
  {0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5},
}};

void appendBoxTriangles(SceneMesh & mesh, unsigned int base)
{
  for (const auto & q : kBoxQuads) {
    mesh.addTriangle(base + q[0], base + q[1], base + q[2]);
    mesh.addTriangle(base + q[0], base + q[2], base + q[3]);
  }
}

// Eight corners between `lo` and `hi` in corner order, then the box's twelve triangles.
void appendBox(SceneMesh & mesh, const aiVector3D & lo, const aiVector3D & hi, const aiColor4D & colour)
{
  const auto finite = [](const aiVector3D & p) {
      return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
    };
  if (!finite(lo) || !finite(hi)) {
    ++mesh.skipped_boxes;
    return;
  }
  const unsigned int base = mesh.vertexCount();
  for (unsigned int k = 0; k < 8; ++k) {
    mesh.addVertex(aiVector3D((k & 1U) ? hi.x : lo.x, (k & 2U) ? hi.y : lo.y, (k & 4U) ? hi.z : lo.z), colour);
  }
  appendBoxTriangles(mesh, base);
}

// Cube of half edge `half` around `centre`, offsets added in single precision.
void appendCube(SceneMesh & mesh, const aiVector3D & centre, float half, const aiColor4D & colour)
{
  const unsigned int base = mesh.vertexCount();
  for (unsigned int k = 0; k < 8; ++k) {
    mesh.addVertex(aiVector3D(centre.x + ((k & 1U) ? half : -half), centre.y + ((k & 2U) ? half : -half),
      centre.z + ((k & 4U) ? half : -half)), colour);
  }
  appendBoxTriangles(mesh, base);
}

aiVector3D normalisedIfNonZero(const aiVector3D & v)
{
  const float sq = v.SquareLength();
  return sq > 0.0F ? v / std::sqrt(sq) : v;
}

constexpr float kTwoPi = 6.2831855F;
const aiColor4D kTubeBlue(0.2F, 0.6F, 1.0F, 0.8F);

// Ring direction k of eight around an axis spanned by u and v; the first ring vertex lies exactly
// on u so that the tubes line up with their reference axis.
aiVector3D ringOffset(unsigned int k, const aiVector3D & u, const aiVector3D & v, float r)
{
  if (k == 0) {
    return u * r;
  }
  const float theta = static_cast<float>(k) * kTwoPi * 0.125F;
  return (u * std::cos(theta) + v * std::sin(theta)) * r;
}

// Open eight-sided tube from p0 to p1 along the unit direction d; `reference` gives the ring
// directions (u = d x reference, v = d x u). Appends 16 vertices and 16 triangles.
void appendRingTube(std::vector<aiVector3D> & positions, std::vector<aiColor4D> & colours,
  std::vector<unsigned int> & indices, const aiVector3D & p0, const aiVector3D & p1, float r,
  const aiVector3D & d, const aiVector3D & reference)
{
  const aiVector3D u = normalisedIfNonZero(d ^ reference);
  const aiVector3D v = normalisedIfNonZero(d ^ u);
  const auto b = static_cast<unsigned int>(positions.size());
  for (const aiVector3D & centre : {p0, p1}) {
    for (unsigned int k = 0; k < 8; ++k) {
      positions.push_back(centre + ringOffset(k, u, v, r));
      colours.push_back(kTubeBlue);
    }
  }
  for (unsigned int k = 0; k < 8; ++k) {
    const unsigned int kn = (k + 1) % 8;
    indices.insert(indices.end(), {b + k, b + 8 + k, b + 8 + kn, b + k, b + 8 + kn, b + kn});
  }
}

// Tube of the capsule strategy between two trajectory points. Drawn even for coincident points
// (then every ring vertex sits on the point), so each selected segment keeps its tube.
void appendCapsuleTube(SceneMesh & mesh, const aiVector3D & p0, const aiVector3D & p1, float r)
{
  const aiVector3D d = normalisedIfNonZero(p1 - p0);
  const aiVector3D reference = std::fabs(d.z) > 0.9F ? aiVector3D(1, 0, 0) : aiVector3D(0, 0, 1);
  appendRingTube(mesh.positions, mesh.colours, mesh.indices, p0, p1, r, d, reference);
}

// Tube of a vertical-column shape (an upright column or an edge of a swept column) into the
// vertex, colour and index lists of the tube mesh; nothing for a zero-length shape.
void appendTubeMesh(std::vector<aiVector3D> & positions, std::vector<aiColor4D> & colours,
  std::vector<unsigned int> & indices, const Vec3f & start, const Vec3f & end, float radius)
{
  const aiVector3D p0 = toAi(start);
  const aiVector3D p1 = toAi(end);
  const aiVector3D delta = p1 - p0;
  if (delta.SquareLength() < 1e-12F) {
    return;
  }
  const aiVector3D d = normalisedIfNonZero(delta);
  const aiVector3D reference = std::fabs(d.y) > 0.9F ? aiVector3D(1, 0, 0) : aiVector3D(0, 1, 0);
  appendRingTube(positions, colours, indices, p0, p1, radius, d, reference);
}

Vec3f toVec3f(const Eigen::Vector3d & p)
{
  return {toFloat(p.x()), toFloat(p.y()), toFloat(p.z())};
}

// ------------------------------------------------------------------------------------------------
// Scene assembly and export
// ------------------------------------------------------------------------------------------------

aiMesh * toAiMesh(SceneMesh & source)
{
  auto mesh = std::make_unique<aiMesh>();
  // The scene library's names hold at most 1023 bytes; a longer name would be dropped entirely.
  mesh->mName.Set(source.name.substr(0, MAXLEN - 1));
  const unsigned int per_face = static_cast<unsigned int>(source.primitive);
  switch (source.primitive) {
    case Primitive::points: mesh->mPrimitiveTypes = aiPrimitiveType_POINT; break;
    case Primitive::lines: mesh->mPrimitiveTypes = aiPrimitiveType_LINE; break;
    case Primitive::triangles: mesh->mPrimitiveTypes = aiPrimitiveType_TRIANGLE; break;
  }
  mesh->mNumVertices = source.vertexCount();
  mesh->mVertices = new aiVector3D[source.positions.size()];
  std::copy(source.positions.begin(), source.positions.end(), mesh->mVertices);
  mesh->mColors[0] = new aiColor4D[source.colours.size()];
  std::copy(source.colours.begin(), source.colours.end(), mesh->mColors[0]);

  const std::size_t face_count = source.indices.size() / per_face;
  mesh->mNumFaces = static_cast<unsigned int>(face_count);
  mesh->mFaces = new aiFace[face_count];
  for (std::size_t f = 0; f < face_count; ++f) {
    aiFace & face = mesh->mFaces[f];
    face.mNumIndices = per_face;
    face.mIndices = new unsigned int[per_face];
    std::copy_n(source.indices.begin() + static_cast<std::ptrdiff_t>(f * per_face), per_face, face.mIndices);
  }
  return mesh.release();
}

aiMaterial * toAiMaterial(const MaterialSpec & spec)
{
  auto material = std::make_unique<aiMaterial>();
  if (spec.has_opacity) {
    material->AddProperty(&spec.opacity, 1, AI_MATKEY_OPACITY);
  }
  if (spec.blend) {
    const aiString mode("BLEND");
    material->AddProperty(&mode, AI_MATKEY_GLTF_ALPHAMODE);
  }
  if (spec.two_sided) {
    const int one = 1;
    material->AddProperty(&one, 1, AI_MATKEY_TWOSIDED);
  }
  return material.release();
}

struct DroppedGeometry
{
  std::size_t vertices = 0;
  std::size_t primitives = 0;
  std::size_t boxes = 0;
};

// Leaves out every vertex with a non-finite coordinate and every face, line or point that uses
// one (so a box or tube with such a corner goes whole): glTF files must hold finite numbers only.
DroppedGeometry dropNonFiniteGeometry(SceneMesh & mesh)
{
  constexpr unsigned int kGone = std::numeric_limits<unsigned int>::max();
  const unsigned int count = mesh.vertexCount();
  std::vector<unsigned int> remap(count, kGone);
  unsigned int kept = 0;
  for (unsigned int i = 0; i < count; ++i) {
    const aiVector3D & p = mesh.positions[i];
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) {
      mesh.positions[kept] = p;
      mesh.colours[kept] = mesh.colours[i];
      remap[i] = kept++;
    }
  }
  DroppedGeometry dropped;
  dropped.boxes = mesh.skipped_boxes;
  if (kept == count) {
    return dropped;
  }
  dropped.vertices = count - kept;
  mesh.positions.resize(kept);
  mesh.colours.resize(kept);
  const auto per_face = static_cast<std::size_t>(mesh.primitive);
  std::size_t out = 0;
  for (std::size_t f = 0; f + per_face <= mesh.indices.size(); f += per_face) {
    bool usable = true;
    for (std::size_t k = 0; k < per_face; ++k) {
      const unsigned int index = mesh.indices[f + k];
      usable = usable && index < count && remap[index] != kGone;
    }
    if (!usable) {
      ++dropped.primitives;
      continue;
    }
    for (std::size_t k = 0; k < per_face; ++k) {
      mesh.indices[out++] = remap[mesh.indices[f + k]];
    }
  }
  mesh.indices.resize(out);
  return dropped;
}

// Exports the meshes, in order, as one scene: mesh i uses material i and the root node "root"
// references every mesh. Non-finite geometry is left out first (WARN with the counts), and a mesh
// left with nothing is left out too. Returns the exporter's or the write's error text, naming the
// file, empty on success.
std::string exportGlb(std::vector<SceneMesh> & meshes, const std::string & out_path,
  const rclcpp::Logger & logger)
{
  DroppedGeometry dropped;
  for (SceneMesh & mesh : meshes) {
    const DroppedGeometry here = dropNonFiniteGeometry(mesh);
    dropped.vertices += here.vertices;
    dropped.primitives += here.primitives;
    dropped.boxes += here.boxes;
  }
  if (dropped.vertices > 0 || dropped.boxes > 0) {
    RCLCPP_WARN(logger, "Scene %s: left out non-finite geometry: %zu vertices, %zu faces/lines/points, "
      "%zu boxes", out_path.c_str(), dropped.vertices, dropped.primitives, dropped.boxes);
    meshes.erase(std::remove_if(meshes.begin(), meshes.end(),
      [](const SceneMesh & mesh) {return mesh.empty() || mesh.indices.empty();}), meshes.end());
    if (meshes.empty()) {
      return "no finite geometry to export to " + out_path;
    }
  }
  auto scene = std::make_unique<aiScene>();
  const auto count = static_cast<unsigned int>(meshes.size());
  scene->mNumMeshes = count;
  scene->mMeshes = new aiMesh *[count]();
  scene->mNumMaterials = count;
  scene->mMaterials = new aiMaterial *[count]();
  scene->mRootNode = new aiNode("root");
  scene->mRootNode->mNumMeshes = count;
  scene->mRootNode->mMeshes = new unsigned int[count];
  for (unsigned int i = 0; i < count; ++i) {
    scene->mMeshes[i] = toAiMesh(meshes[i]);
    scene->mMeshes[i]->mMaterialIndex = i;
    scene->mMaterials[i] = toAiMaterial(meshes[i].material);
    scene->mRootNode->mMeshes[i] = i;
  }
  // Exported in memory and written as one file: whatever sits at the name is replaced, never written through.
  Assimp::Exporter exporter;
  const aiExportDataBlob * blob = exporter.ExportToBlob(scene.get(), "glb2", 0U, nullptr);
  if (blob == nullptr) {
    const char * error = exporter.GetErrorString();
    return "cannot export " + out_path + ": " +
      ((error != nullptr && *error != '\0') ? std::string(error) : std::string("unknown exporter error"));
  }
  return orvane_base_utils::writeFileAtomically(out_path,
    std::string_view(static_cast<const char *>(blob->data), blob->size), orvane_base_utils::FileSync::kCached).error;
}

void createParentDirectories(const std::string & path)
{
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent);
  }
}

// Surface triangles of the mesh; a face naming a vertex that does not exist would make the file
// invalid (and crash viewers), so such a face is left out.
void appendSurfaceFaces(SceneMesh & surface, const std::vector<Eigen::Vector3i> & faces, std::size_t vertex_count)
{
  surface.indices.reserve(faces.size() * 3);
  for (const Eigen::Vector3i & face : faces) {
    bool valid = true;
    for (int k = 0; k < 3; ++k) {
      valid = valid && face[k] >= 0 && static_cast<std::size_t>(face[k]) < vertex_count;
    }
    if (valid) {
      surface.addTriangle(static_cast<unsigned int>(face[0]), static_cast<unsigned int>(face[1]),
        static_cast<unsigned int>(face[2]));
    }
  }
}

// ------------------------------------------------------------------------------------------------
// Mesh scene
// ------------------------------------------------------------------------------------------------

using Rgba8 = std::array<int, 4>;
constexpr Rgba8 kGrey{180, 180, 180, 255};
constexpr Rgba8 kBlackBase{0, 0, 0, 255};
constexpr Rgba8 kGreen{0, 250, 0, 255};
constexpr Rgba8 kYellow{230, 200, 0, 255};

const aiColor4D kLineBlack(0.0F, 0.0F, 0.0F, 1.0F);
const aiColor4D kLabelRed(0.95F, 0.15F, 0.15F, 1.0F);
const aiColor4D kDirtRed(1.0F, 0.0F, 0.0F, 1.0F);
const aiColor4D kBoxOrange(1.0F, 0.8F, 0.0F, 0.3F);

aiColor4D toColour(const Rgba8 & c)
{
  return aiColor4D(static_cast<float>(c[0]) / 255.0F, static_cast<float>(c[1]) / 255.0F,
    static_cast<float>(c[2]) / 255.0F, static_cast<float>(c[3]) / 255.0F);
}

// Stroke digits over a 2 x 3 grid of points in the label's x-z plane.
constexpr std::array<std::array<const char *, 2>, 10> kDigitStrokes = {{
  {"1246531", nullptr}, {"246", nullptr}, {"124356", nullptr}, {"124", "3465"}, {"134", "246"},
  {"213465", nullptr}, {"2135643", nullptr}, {"1246", nullptr}, {"42135643", nullptr},
  {"5642134", nullptr},
}};

// (x, z) offset of grid point '1'..'6' for digit width w and height h.
std::pair<float, float> gridPoint(char id, float w, float h)
{
  const int n = id - '1';
  const float x = (n % 2 == 1) ? w : 0.0F;
  const float z = (n / 2 == 0) ? 0.0F : (n / 2 == 1 ? h * 0.5F : h);
  return {x, z};
}

void appendLabel(SceneMesh & labels, const aiVector3D & point, long long number, float w, float h)
{
  const aiVector3D origin = point + aiVector3D(0.006F, 0.006F, 0.015F);
  const std::string text = std::to_string(number);
  float cursor = 0.0F;
  for (const char ch : text) {
    if (ch >= '0' && ch <= '9') {
      for (const char * stroke : kDigitStrokes[ch - '0']) {
        if (stroke == nullptr) {
          continue;
        }
        for (const char * s = stroke; s[0] != '\0' && s[1] != '\0'; ++s) {
          const auto a = gridPoint(s[0], w, h);
          const auto b = gridPoint(s[1], w, h);
          const unsigned int base = labels.vertexCount();
          labels.addVertex(origin + aiVector3D(cursor + a.first, 0.0F, a.second), kLabelRed);
          labels.addVertex(origin + aiVector3D(cursor + b.first, 0.0F, b.second), kLabelRed);
          labels.addLine(base, base + 1);
        }
      }
    }
    cursor += w + 0.008F;  // a '-' leaves a one-character gap
  }
}

/// The trajectory points a scene shows: all of them when no ids are given.
class TrajSelection
{
public:
  explicit TrajSelection(const std::set<int> & ids)
  : ids_(ids) {}

  bool all() const {return ids_.empty();}

  bool operator()(long long segment_id) const
  {
    return ids_.empty() ||
           (segment_id >= 0 && segment_id <= std::numeric_limits<int>::max() &&
           ids_.count(static_cast<int>(segment_id)) > 0);
  }

  const std::set<int> & ids() const {return ids_;}

private:
  const std::set<int> & ids_;
};

bool isMeshVertex(const Tarvic & mesh, int v)
{
  return v >= 0 && static_cast<std::size_t>(v) < mesh.vertices.size();
}

/// Surface colours belong to vertices: a vertex shows the most telling state of the faces it
/// belongs to (polluted over covered over plain).
std::vector<Rgba8> stateVertexColours(const Tarvic & mesh, bool show_surface,
  bool show_dirty_surface)
{
  std::vector<Rgba8> colours(mesh.vertices.size(), kGrey);
  const std::size_t attributed_faces = std::min(mesh.faces.size(), mesh.face_attributes.size());
  for (std::size_t f = 0; f < attributed_faces; ++f) {
    const FaceAttributes & attributes = mesh.face_attributes[f];
    for (int k = 0; k < 3; ++k) {
      const int v = mesh.faces[f][k];
      if (!isMeshVertex(mesh, v)) {
        continue;
      }
      if (show_surface && attributes.if_cleanable && colours[v] == kGrey) {
        colours[v] = kGreen;
      }
      if (show_dirty_surface && attributes.if_poluted) {
        colours[v] = kYellow;
      }
    }
  }
  return colours;
}

/// The faces the selected trajectory points cover in green (polluted ones in yellow when
/// shown) on a black base.
std::vector<Rgba8> selectedFaceVertexColours(const Tarvic & mesh, const std::set<int> & traj_ids,
  bool show_dirty_surface)
{
  const std::size_t face_count = mesh.faces.size();
  std::vector<Rgba8> colours(mesh.vertices.size(), kBlackBase);
  std::vector<char> marked(face_count, 0);
  for (const int id : traj_ids) {
    if (id < 0 || static_cast<std::size_t>(id) >= mesh.segment_faces.size()) {
      continue;
    }
    for (const int f : mesh.segment_faces[static_cast<std::size_t>(id)]) {
      if (f >= 0 && static_cast<std::size_t>(f) < face_count) {
        marked[static_cast<std::size_t>(f)] = 1;
      }
    }
  }
  const auto paintFace = [&](std::size_t f, const Rgba8 & colour) {
      for (int k = 0; k < 3; ++k) {
        if (isMeshVertex(mesh, mesh.faces[f][k])) {
          colours[mesh.faces[f][k]] = colour;
        }
      }
    };
  for (std::size_t f = 0; f < face_count; ++f) {
    if (marked[f] != 0) {
      paintFace(f, kGreen);
    }
  }
  if (show_dirty_surface) {
    const std::size_t attributed_faces = std::min(face_count, mesh.face_attributes.size());
    for (std::size_t f = 0; f < attributed_faces; ++f) {
      if (mesh.face_attributes[f].if_poluted) {
        paintFace(f, kYellow);
      }
    }
  }
  return colours;
}

SceneMesh surfaceMesh(const Tarvic & mesh, const std::vector<Rgba8> & vertex_colours)
{
  const std::size_t vertex_count = mesh.vertices.size();
  SceneMesh surface("surface", Primitive::triangles);
  surface.positions.reserve(vertex_count);
  surface.colours.reserve(vertex_count);
  for (std::size_t v = 0; v < vertex_count; ++v) {
    surface.addVertex(toAi(mesh.vertices[v]), toColour(vertex_colours[v]));
  }
  appendSurfaceFaces(surface, mesh.faces, vertex_count);
  return surface;
}

void pushIfNotEmpty(std::vector<SceneMesh> & meshes, SceneMesh && part)
{
  if (!part.empty()) {
    meshes.push_back(std::move(part));
  }
}

/// The trajectory polylines and a small cube on every selected point.
void appendTrajectoryLines(
  const Tarvic & mesh, const TrajSelection & selected, std::vector<SceneMesh> & meshes)
{
  SceneMesh lines("traj_lines", Primitive::lines);
  SceneMesh markers("traj_points", Primitive::triangles);
  long long segment_id = 0;
  for (const auto & trajectory : mesh.trajectories) {
    const long long first = segment_id;
    for (std::size_t i = 0; i + 1 < trajectory.size(); ++i) {
      const long long g = first + static_cast<long long>(i);
      if (selected.all() || (selected(g) && selected(g + 1))) {
        const unsigned int base = lines.vertexCount();
        lines.addVertex(toAi(trajectory[i]), kLineBlack);
        lines.addVertex(toAi(trajectory[i + 1]), kLineBlack);
        lines.addLine(base, base + 1);
      }
    }
    for (std::size_t i = 0; i < trajectory.size(); ++i) {
      if (selected(first + static_cast<long long>(i))) {
        appendCube(markers, toAi(trajectory[i]), 0.001F, kLineBlack);
      }
    }
    segment_id += static_cast<long long>(trajectory.size());
  }
  pushIfNotEmpty(meshes, std::move(lines));
  pushIfNotEmpty(meshes, std::move(markers));
}

/// Each selected point's number (its recorded index where known) drawn in strokes.
SceneMesh trajectoryLabels(const Tarvic & mesh, const TrajSelection & selected, float w, float h)
{
  SceneMesh labels("traj_ids", Primitive::lines);
  long long segment_id = 0;
  for (const auto & trajectory : mesh.trajectories) {
    for (const Eigen::Vector3d & point : trajectory) {
      if (selected(segment_id)) {
        const long long number = static_cast<std::size_t>(segment_id) < mesh.orig_idx.size()
          ? static_cast<long long>(mesh.orig_idx[static_cast<std::size_t>(segment_id)]) : segment_id;
        appendLabel(labels, toAi(point), number, w, h);
      }
      ++segment_id;
    }
  }
  return labels;
}

/// The vertical columns of one trajectory's selected points, and the swept segments between
/// them when the strategy sweeps.
void appendColumnTubes(SceneMesh & tubes, const std::vector<Eigen::Vector3d> & trajectory,
  long long first, const BuildStrategyConfig & strategy, const TrajSelection & selected)
{
  const std::size_t n = trajectory.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (selected(first + static_cast<long long>(i))) {
      const Cylinder column = makeVerticalColumnCylinder(trajectory[i], static_cast<int>(i), strategy);
      appendTubeMesh(tubes.positions, tubes.colours, tubes.indices, toVec3f(column.start),
        toVec3f(column.end), static_cast<float>(column.radius));
    }
  }
  if (!strategy.enable_swept_segments || n < 2) {
    return;
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const long long g = first + static_cast<long long>(i);
    if (!selected.all() && !selected(g) && !selected(g + 1)) {
      continue;
    }
    const SweptVerticalColumnSegment segment = makeSweptVerticalColumnSegment(
      trajectory[i], trajectory[i + 1], static_cast<int>(i), static_cast<int>(i + 1), strategy);
    const Eigen::Vector3d half(0.0, 0.0, segment.height / 2.0);
    const auto segment_radius = static_cast<float>(segment.radius);
    appendTubeMesh(tubes.positions, tubes.colours, tubes.indices,
      toVec3f(segment.start + half), toVec3f(segment.end + half), segment_radius);
    appendTubeMesh(tubes.positions, tubes.colours, tubes.indices,
      toVec3f(segment.start - half), toVec3f(segment.end - half), segment_radius);
  }
}

/// The sweep shapes of the selected points: capsule tubes, or vertical columns.
SceneMesh trajectoryTubes(const Tarvic & mesh, const TrajSelection & selected)
{
  SceneMesh tubes("tubes", Primitive::triangles);
  long long segment_id = 0;
  for (std::size_t t = 0; t < mesh.trajectories.size(); ++t) {
    const auto & trajectory = mesh.trajectories[t];
    const long long first = segment_id;
    segment_id += static_cast<long long>(trajectory.size());
    const BuildStrategyConfig & strategy =
      t < mesh.traj_build_strategies.size() ? mesh.traj_build_strategies[t] : mesh.build_strategy;
    const bool vertical = strategy.type == BuildStrategyType::vertical_column;
    if (vertical) {
      appendColumnTubes(tubes, trajectory, first, strategy, selected);
      continue;
    }
    const double radius = t < mesh.traj_radii.size() ? mesh.traj_radii[t] : strategy.radius;
    const auto r = static_cast<float>(radius);
    for (std::size_t i = 0; i + 1 < trajectory.size(); ++i) {
      if (selected(first + static_cast<long long>(i))) {
        appendCapsuleTube(tubes, toAi(trajectory[i]), toAi(trajectory[i + 1]), r);
      }
    }
  }
  tubes.material.has_opacity = true;
  tubes.material.opacity = 0.8F;
  tubes.material.two_sided = true;
  return tubes;
}

SceneMesh dirtPointsMesh(const Tarvic & mesh)
{
  SceneMesh points("dirt_points", Primitive::points);
  for (const auto & cloud : mesh.dirt_clouds) {
    for (const auto & p : cloud) {
      points.addPoint(points.vertexCount());
      points.addVertex(toAi(p), kDirtRed);
    }
  }
  return points;
}

SceneMesh dirtBoxesMesh(const Tarvic & mesh)
{
  SceneMesh boxes("dirt_bboxes", Primitive::triangles);
  for (const auto & corners : mesh.dirt_bboxes) {
    if (corners.size() >= 2) {
      appendBox(boxes, toAi(corners[0]), toAi(corners[1]), kBoxOrange);
    }
  }
  boxes.material.has_opacity = true;
  boxes.material.opacity = 0.3F;
  boxes.material.two_sided = true;
  return boxes;
}

}  // namespace

bool Tarvic::vizSaveScene(bool show_surface, bool show_dirty_surface, bool /*show_space_grid*/,
  bool show_traj_line, bool show_traj_capsule, bool show_dirt_points, bool show_dirt_bbox,
  const std::string & path, const std::string & /*format*/, const std::set<int> & traj_ids,
  bool show_selected_traj_faces, bool show_traj_id_details, double traj_id_digit_width,
  double traj_id_digit_height)
{
  if (path.empty()) {
    RCLCPP_WARN(logger, "vizSaveScene: empty path");
    return false;
  }
  // The exporter writes a file without geometry that glTF readers reject; there is nothing to
  // look at anyway.
  if (vertices.empty() || faces.empty()) {
    RCLCPP_WARN(logger, "vizSaveScene: mesh has no vertices or faces (verts=%zu faces=%zu), scene not written: %s",
      vertices.size(), faces.size(), sceneOutputPath(path).c_str());
    return false;
  }
  createParentDirectories(path);
  return _saveSceneAsGlb(path, show_surface, show_dirty_surface, show_traj_line, show_traj_capsule,
    show_dirt_points, show_dirt_bbox, traj_ids, show_selected_traj_faces, show_traj_id_details,
    traj_id_digit_width, traj_id_digit_height);
}

bool Tarvic::_saveSceneAsGlb(const std::string & path, bool show_surface, bool show_dirty_surface,
  bool show_traj_line, bool show_traj_capsule, bool show_dirt_points, bool show_dirt_bbox,
  const std::set<int> & traj_ids, bool show_selected_traj_faces, bool show_traj_id_details,
  double traj_id_digit_width, double traj_id_digit_height) const
{
  const std::string out_path = sceneOutputPath(path);
  createParentDirectories(out_path);
  const TrajSelection selected(traj_ids);

  std::vector<SceneMesh> meshes;
  meshes.push_back(surfaceMesh(*this, show_selected_traj_faces ?
    selectedFaceVertexColours(*this, traj_ids, show_dirty_surface) :
    stateVertexColours(*this, show_surface, show_dirty_surface)));
  if (show_traj_line) {
    appendTrajectoryLines(*this, selected, meshes);
  }
  if (show_traj_id_details) {
    pushIfNotEmpty(meshes, trajectoryLabels(*this, selected,
      static_cast<float>(traj_id_digit_width), static_cast<float>(traj_id_digit_height)));
  }
  if (show_traj_capsule) {
    pushIfNotEmpty(meshes, trajectoryTubes(*this, selected));
  }
  if (show_dirt_points) {
    pushIfNotEmpty(meshes, dirtPointsMesh(*this));
  }
  const std::size_t before_boxes = meshes.size();
  if (show_dirt_bbox) {
    pushIfNotEmpty(meshes, dirtBoxesMesh(*this));
  }
  const bool boxes_added = meshes.size() > before_boxes;

  const std::string error = exportGlb(meshes, out_path, logger);
  // A scene is a side product: the caller's work stands without it.
  if (!error.empty()) {
    RCLCPP_WARN(logger, "GLB export failed: %s", error.c_str());
    return false;
  }
  std::size_t traj_points = 0;
  for (const auto & trajectory : trajectories) {
    traj_points += trajectory.size();
  }
  RCLCPP_DEBUG(logger, "Scene saved: %s verts=%zu faces=%zu trajs=%zu traj_pts=%zu dirt_clouds=%zu bbox=%s",
    out_path.c_str(), vertices.size(), faces.size(), trajectories.size(), traj_points, dirt_clouds.size(),
    boxes_added ? "yes" : "no");
  return true;
}

// ------------------------------------------------------------------------------------------------
// Layered scene
// ------------------------------------------------------------------------------------------------

namespace
{

void setLayerMaterial(SceneMesh & mesh, std::int32_t alpha, bool two_sided)
{
  const float opacity = unitFactor(alpha);
  if (opacity < 0.999F) {
    mesh.material.has_opacity = true;
    mesh.material.opacity = opacity;
    mesh.material.blend = true;
  }
  mesh.material.two_sided = two_sided;
}

bool buildPointLayer(const Tarvic::VizPointLayer & layer, SceneMesh & mesh)
{
  const aiColor4D colour = layerColour(layer.rgba);
  const bool cubes = layer.point_size > 0.0F;
  mesh.primitive = cubes ? Primitive::triangles : Primitive::points;
  for (const auto & p : layer.points) {
    if (!isFinite(p)) {
      continue;
    }
    if (cubes) {
      appendCube(mesh, toAi(p), layer.point_size, colour);
    } else {
      mesh.addPoint(mesh.vertexCount());
      mesh.addVertex(toAi(p), colour);
    }
  }
  setLayerMaterial(mesh, layer.rgba[3], false);
  return !mesh.empty();
}

bool buildBoxLayer(const Tarvic::VizBoxLayer & layer, SceneMesh & mesh)
{
  const aiColor4D colour = layerColour(layer.rgba);
  const std::size_t n = std::min(layer.mins.size(), layer.maxs.size());
  for (std::size_t k = 0; k < n; ++k) {
    appendBox(mesh, toAi(layer.mins[k]), toAi(layer.maxs[k]), colour);
  }
  setLayerMaterial(mesh, layer.rgba[3], true);
  return !mesh.empty();
}

// Closed tube (side plus a fan over each end ring) along every usable edge of the layer.
bool buildEdgeLayer(const Tarvic::VizEdgeLayer & layer, SceneMesh & mesh)
{
  const float radius = layer.radius;
  if (!std::isfinite(radius) || !(radius > 0.0F)) {
    return false;
  }
  const aiColor4D colour = layerColour(layer.rgba);
  const std::size_t n = std::min(layer.starts.size(), layer.ends.size());
  for (std::size_t k = 0; k < n; ++k) {
    const Vec3f & start = layer.starts[k];
    const Vec3f & end = layer.ends[k];
    if (!isFinite(start) || !isFinite(end)) {
      continue;
    }
    const aiVector3D s = toAi(start);
    const aiVector3D e = toAi(end);
    aiVector3D d = e - s;
    const float length = d.Length();
    if (!std::isfinite(length) || !(length > 1e-6F)) {
      continue;
    }
    d /= length;
    const aiVector3D reference = std::fabs(d.x) < 0.8F ? aiVector3D(1, 0, 0) : aiVector3D(0, 1, 0);
    const aiVector3D u = normalisedIfNonZero(d ^ reference);
    const aiVector3D v = normalisedIfNonZero(d ^ u);
    const unsigned int b = mesh.vertexCount();
    for (unsigned int k2 = 0; k2 < 8; ++k2) {
      mesh.addVertex(s + ringOffset(k2, u, v, radius), colour);
    }
    for (unsigned int k2 = 0; k2 < 8; ++k2) {
      mesh.addVertex(e + ringOffset(k2, u, v, radius), colour);
    }
    for (unsigned int k2 = 0; k2 < 8; ++k2) {
      const unsigned int k3 = (k2 + 1) % 8;
      mesh.addTriangle(b + k2, b + k3, b + 8 + k3);
      mesh.addTriangle(b + k2, b + 8 + k3, b + 8 + k2);
      mesh.addTriangle(b, b + k3, b + k2);
      mesh.addTriangle(b + 8, b + 8 + k2, b + 8 + k3);
    }
  }
  setLayerMaterial(mesh, layer.rgba[3], true);
  return !mesh.empty();
}

}  // namespace

bool Tarvic::vizSaveSceneWithLayers(const std::vector<VizPointLayer> & point_layers,
  const std::vector<VizBoxLayer> & box_layers, const std::vector<VizEdgeLayer> & edge_layers,
  const std::string & path) const
{
  if (path.empty()) {
    RCLCPP_WARN(logger, "vizSaveSceneWithPointLayers: empty path");
    return false;
  }
  const std::string out_path = sceneOutputPath(path);
  if (vertices.empty() || faces.empty()) {
    RCLCPP_WARN(logger,
      "vizSaveSceneWithLayers: mesh has no vertices or faces (verts=%zu faces=%zu), scene not written: %s",
      vertices.size(), faces.size(), out_path.c_str());
    return false;
  }
  createParentDirectories(out_path);

  std::vector<SceneMesh> meshes;
  meshes.emplace_back("surface", Primitive::triangles);
  {
    SceneMesh & surface = meshes.back();
    const aiColor4D surface_grey(0.7F, 0.7F, 0.7F, 1.0F);
    surface.positions.reserve(vertices.size());
    surface.colours.reserve(vertices.size());
    for (const Eigen::Vector3d & v : vertices) {
      surface.addVertex(toAi(v), surface_grey);
    }
    appendSurfaceFaces(surface, faces, vertices.size());
  }
  for (const VizPointLayer & layer : point_layers) {
    SceneMesh mesh(layer.name, Primitive::points);
    if (buildPointLayer(layer, mesh)) {
      meshes.push_back(std::move(mesh));
    }
  }
  for (const VizBoxLayer & layer : box_layers) {
    SceneMesh mesh(layer.name, Primitive::triangles);
    if (buildBoxLayer(layer, mesh)) {
      meshes.push_back(std::move(mesh));
    }
  }
  for (const VizEdgeLayer & layer : edge_layers) {
    SceneMesh mesh(layer.name, Primitive::triangles);
    if (buildEdgeLayer(layer, mesh)) {
      meshes.push_back(std::move(mesh));
    }
  }

  const std::string error = exportGlb(meshes, out_path, logger);
  if (!error.empty()) {
    RCLCPP_WARN(logger, "History-update GLB export failed: %s", error.c_str());
    return false;
  }
  RCLCPP_INFO(logger, "History-update GLB saved: %s layers=%zu", out_path.c_str(), meshes.size() - 1);
  return true;
}

bool Tarvic::vizSaveSceneWithPointLayers(const std::vector<VizPointLayer> & point_layers,
  const std::string & path) const
{
  return vizSaveSceneWithLayers(point_layers, {}, {}, path);
}

}  // namespace tarvic_ns
