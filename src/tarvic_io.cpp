// The mesh directory: save, load, and reading face records alone.
#include "tarvic/tarvic.hpp"

#include <cmath>
#include <Eigen/Geometry>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane_base_utils/json_utils.hpp"

namespace tarvic_ns
{

namespace fs = std::filesystem;
using nlohmann::json;

namespace
{

// Stores a mesh, its trajectories and its build settings as a directory of JSON files, and
// rebuilds the mesh from such a directory. Saving writes the metadata file last; loading demands
// it first, so an incomplete directory is refused before the large files are parsed. Loading then
// goes vertices, faces, face records, trajectory points, because each step is checked against or
// sized by the ones before it. Face areas, the space grid, capsules, vertical columns and the
// faces of each segment are computed again from that data instead of being read back. A separate
// entry point reads the face records alone, through the same record parser.
constexpr const char * kMeshFile = "mesh.json";
constexpr const char * kFaceAttributesFile = "face_attributes.json";
constexpr const char * kTrajDataFile = "traj_data.json";
constexpr const char * kCapsuleFile = "capsule.json";
constexpr const char * kSpaceGridFile = "space_grid.json";
constexpr const char * kMetadataFile = "metadata.json";

// Never returns, so callers may use the value they just checked without a further branch.
[[noreturn]] void fail(const std::string & path, const std::string & what)
{
  throw std::runtime_error("Invalid mesh file " + path + ": " + what);
}

// Turns the writer's false into an exception, which stops a save before it reaches the metadata
// file.
void writeOrThrow(const json & value, const std::string & path, const rclcpp::Logger & logger)
{
  if (!orvane_base_utils::saveJson(value, path, 2, logger)) {
    throw std::runtime_error("Failed to write mesh file: " + path);
  }
}

/// Reads one of the files a mesh directory cannot do without. The JSON reader answers null for
/// both a missing and an unparsable file; either way the directory is not usable.
json readRequired(const std::string & path, bool want_object, const rclcpp::Logger & logger)
{
  // Tested apart from parsing, since a null from the reader alone could not tell a missing file
  // from a broken one.
  if (!fs::exists(path)) {
    throw std::runtime_error("Missing mesh file: " + path);
  }
  json doc = orvane_base_utils::readJson(path, logger);
  // Null is neither an object nor an array, so an unreadable file is caught by whichever of the
  // two checks applies; the inner test only picks the wording.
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
  // The order matters: the array and size tests must pass before elements 0 to 2 are indexed, as a
  // const JSON array has no bounds check there. Elements after the third are ignored.
  if (!e.is_array() || e.size() < 3 || !e[0].is_number() || !e[1].is_number() ||
    !e[2].is_number())
  {
    fail(path, std::string(what) + " " + std::to_string(i) + " is not an array of three numbers");
  }
  return Eigen::Vector3d(e[0].get<double>(), e[1].get<double>(), e[2].get<double>());
}

// An empty array gives an empty set, and repeated ids collapse into one. The key and record number
// serve only the error text.
std::set<int> readIdSet(const json & e, const std::string & path, const char * key, size_t i)
{
  if (!e.is_array()) {
    fail(path, "record " + std::to_string(i) + " \"" + key + "\" is not an array");
  }
  std::set<int> out;
  for (const auto & v : e) {
    // Signed and unsigned integers both pass; a number written as 3.0 is floating-point to the
    // library and is refused.
    if (!v.is_number_integer()) {
      fail(path, "record " + std::to_string(i) + " \"" + key + "\" holds a non-integer");
    }
    // Saved sets are ascending: appending at the end skips the tree search.
    out.insert(out.end(), v.get<int>());
  }
  return out;
}

// Ids are not compared with the mesh here, because the parser does not know the face count; load
// checks the neighbours itself.
FaceAttributes readFaceRecord(const json & e, const std::string & path, size_t i)
{
  static const char * const kKeys[] = {"adjacency", "cl_segments", "facet_id", "if_cleanable",
    "if_poluted"};
  if (!e.is_object()) {
    fail(path, "record " + std::to_string(i) + " is not an object");
  }
  // Checking the keys up front gives an error that names the record. A key that is present but of
  // the wrong type makes the conversions below throw the library's type error, which withFile
  // turns into a message with the path.
  for (const char * key : kKeys) {
    if (!e.contains(key)) {
      fail(path, "record " + std::to_string(i) + " lacks \"" + key + "\"");
    }
  }
  FaceAttributes record;
  record.facet_id = e.at("facet_id").get<int>();
  record.if_poluted = e.at("if_poluted").get<bool>();
  record.if_cleanable = e.at("if_cleanable").get<bool>();
  record.adjacency = readIdSet(e.at("adjacency"), path, "adjacency", i);
  record.cl_segments = readIdSet(e.at("cl_segments"), path, "cl_segments", i);
  // The dirt level is not among the saved members, so each record read from disk starts at zero.
  record.dirt_level = 0;
  return record;
}

/// Runs `step` on one file, so that a type error of the JSON library names the file it came from.
template<typename Step>
void withFile(const std::string & path, Step && step)
{
  // Only the JSON library's exceptions are caught. What fail throws is a std::runtime_error
  // outside that family, so it passes through unchanged and does not get the path prefix twice.
  try {
    step();
  } catch (const json::exception & e) {
    fail(path, e.what());
  }
}

}  // namespace

void Tarvic::save(const std::string & dir) const
{
  const fs::path root(dir);
  fs::create_directories(root);
  // The metadata file is written last and marks a complete directory: drop an older one first,
  // so that a save that stops half-way leaves a directory that visibly is not complete.
  std::error_code ec;
  // The error_code overload keeps a first save, where there is no older file to remove, from
  // throwing.
  fs::remove(root / kMetadataFile, ec);
  RCLCPP_INFO(logger, "Saving Tarvic to: %s", dir.c_str());

  {
    json verts = json::array();
    // The json type has no reserve of its own, so the underlying array is reached to avoid
    // repeated reallocation on large meshes.
    verts.get_ref<json::array_t &>().reserve(vertices.size());
    for (const auto & v : vertices) {
      verts.push_back(json::array({v.x(), v.y(), v.z()}));
    }
    json tris = json::array();
    tris.get_ref<json::array_t &>().reserve(faces.size());
    for (const auto & f : faces) {
      tris.push_back(json::array({f[0], f[1], f[2]}));
    }
    json mesh = json::object();
    mesh["faces"] = std::move(tris);
    mesh["vertices"] = std::move(verts);
    writeOrThrow(mesh, (root / kMeshFile).string(), logger);
  }

  {
    json records = json::array();
    records.get_ref<json::array_t &>().reserve(face_attributes.size());
    for (const auto & r : face_attributes) {
      json o = json::object();
      // The sets are written in ascending order, which is what lets readIdSet append at the end
      // when reading them back.
      o["adjacency"] = r.adjacency;
      o["cl_segments"] = r.cl_segments;
      o["facet_id"] = r.facet_id;
      o["if_cleanable"] = r.if_cleanable;
      o["if_poluted"] = r.if_poluted;
      records.push_back(std::move(o));
    }
    writeOrThrow(records, (root / kFaceAttributesFile).string(), logger);
  }

  {
    json points = json::array();
    // Flat index over the points of all trajectories, the numbering that block_name and orig_idx
    // use. With trajectories of 3 and 2 points, the first point of the second one has g = 3, so g
    // must not restart per trajectory.
    size_t g = 0;
    for (size_t t = 0; t < trajectories.size(); ++t) {
      for (const auto & p : trajectories[t]) {
        json o = json::object();
        // Either list may be shorter than the number of points: a missing name becomes an empty
        // string, and a missing original index becomes the flat index itself.
        o["block_name"] = g < block_name.size() ? block_name[g] : std::string();
        o["orig_idx"] = g < orig_idx.size() ? static_cast<int64_t>(orig_idx[g]) :
          static_cast<int64_t>(g);
        o["pos"] = json::array({p.x(), p.y(), p.z()});
        // The only trace of the trajectory boundaries in this flat list; load starts a new
        // trajectory where the value changes.
        o["traj_seq"] = t;
        points.push_back(std::move(o));
        ++g;
      }
    }
    writeOrThrow(points, (root / kTrajDataFile).string(), logger);
  }

  // Only the first capsule is exported. Load does not read this file or the grid file; it builds
  // both from the points and the mesh.
  if (!capsules.empty() && capsules.front()) {
    capsules.front()->toJson((root / kCapsuleFile).string());
  }
  if (space_grid) {
    space_grid->toJson((root / kSpaceGridFile).string());
  }

  {
    json strategies = json::array();
    for (const auto & s : traj_build_strategies) {
      strategies.push_back(buildStrategyToJson(s));
    }
    json marking = json::object();
    marking["build_strategy"] = buildStrategyToJson(build_strategy);
    marking["enable_swept_segments"] = enable_swept_segments;
    marking["traj_build_strategies"] = std::move(strategies);
    json meta = json::object();
    meta["capsule_radius"] = capsule_radius;
    meta["fast_format"] = false;
    meta["flag_downsample"] = flag_downsample;
    meta["if_attributed"] = if_attributed;
    meta["if_traj_marked"] = if_traj_marked;
    // The two counts are informative: load takes its sizes from the arrays themselves.
    meta["n_faces"] = static_cast<uint64_t>(faces.size());
    meta["n_vertices"] = static_cast<uint64_t>(vertices.size());
    meta["remove_outliers"] = remove_outliers;
    meta["traj_marking"] = std::move(marking);
    meta["voxel_size"] = voxel_size;
    writeOrThrow(meta, (root / kMetadataFile).string(), logger);
  }

  RCLCPP_INFO(logger, "Tarvic saved (%zu verts, %zu faces)", vertices.size(), faces.size());
}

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

  // Kept until the end of the load, since the settings are applied only once the number of
  // trajectories is known.
  const json meta = readRequired(meta_path, true, logger_in);
  RCLCPP_INFO(logger_in, "Loading Tarvic from: %s", dir.c_str());

  withFile(mesh_path, [&]() {
      const json doc = readRequired(mesh_path, true, logger_in);
      // Vertices must come before faces, whose indices are checked against the vertex count.
      // Without a "vertices" member that count is 0 and any face is refused.
      if (doc.contains("vertices")) {
        const json & verts = doc.at("vertices");
        if (!verts.is_array()) {
          fail(mesh_path, "\"vertices\" is not an array");
        }
        mesh.vertices.reserve(verts.size());
        for (size_t i = 0; i < verts.size(); ++i) {
          mesh.vertices.push_back(readPoint(verts[i], mesh_path, "vertex", i));
        }
      }
      if (doc.contains("faces")) {
        const json & tris = doc.at("faces");
        if (!tris.is_array()) {
          fail(mesh_path, "\"faces\" is not an array");
        }
        const auto n = static_cast<int64_t>(mesh.vertices.size());
        mesh.faces.reserve(tris.size());
        for (size_t i = 0; i < tris.size(); ++i) {
          const json & e = tris[i];
          if (!e.is_array() || e.size() < 3 || !e[0].is_number_integer() ||
            !e[1].is_number_integer() || !e[2].is_number_integer())
          {
            fail(mesh_path, "face " + std::to_string(i) + " is not an array of three integers");
          }
          Eigen::Vector3i f;
          for (int k = 0; k < 3; ++k) {
            // Read in 64 bits and range-checked before narrowing, so an index too large for int is
            // reported instead of wrapping into a valid one.
            const int64_t idx = e[static_cast<size_t>(k)].get<int64_t>();
            if (idx < 0 || idx >= n) {
              fail(mesh_path, "face " + std::to_string(i) + " names vertex " +
                std::to_string(idx) + " of " + std::to_string(n));
            }
            f[k] = static_cast<int>(idx);
          }
          mesh.faces.push_back(f);
        }
      }
    });

  withFile(attr_path, [&]() {
      const json doc = readRequired(attr_path, false, logger_in);
      // Records belong to faces by position, not by facet_id, so the two counts must agree
      // exactly.
      if (doc.size() != mesh.faces.size()) {
        fail(attr_path, "holds " + std::to_string(doc.size()) + " records for " +
          std::to_string(mesh.faces.size()) + " faces");
      }
      const int n_faces = static_cast<int>(mesh.faces.size());
      mesh.face_attributes.reserve(doc.size());
      for (size_t i = 0; i < doc.size(); ++i) {
        FaceAttributes record = readFaceRecord(doc[i], attr_path, i);
        // The set is ordered, so its smallest and largest ids decide for all of it. With 4 faces,
        // {0, 3} passes and {1, 4} fails.
        if (!record.adjacency.empty() &&
          (*record.adjacency.begin() < 0 || *record.adjacency.rbegin() >= n_faces))
        {
          fail(attr_path, "record " + std::to_string(i) + " lists a neighbour outside the mesh");
        }
        mesh.face_attributes.push_back(std::move(record));
      }
    });

  withFile(traj_path, [&]() {
      const json doc = readRequired(traj_path, false, logger_in);
      int previous = 0;
      for (size_t i = 0; i < doc.size(); ++i) {
        const json & e = doc[i];
        if (!e.is_object() || !e.contains("pos")) {
          fail(traj_path, "point " + std::to_string(i) + " is not an object with \"pos\"");
        }
        const int seq = e.value("traj_seq", 0);
        // Points are grouped by runs of equal traj_seq, not by its value: 0, 0, 1, 1, 0 gives
        // three trajectories of 2, 2 and 1 points. The test for i == 0 is needed because a first
        // value of 0 equals the initial `previous`, and back() below needs a trajectory to exist.
        if (i == 0 || seq != previous) {
          mesh.trajectories.emplace_back();
        }
        previous = seq;
        mesh.trajectories.back().push_back(readPoint(e.at("pos"), traj_path, "point", i));
        // Pushed once per point together with block_name, so both lists stay in step with the flat
        // point index; -1 marks a point stored without an original index.
        mesh.orig_idx.push_back(e.value("orig_idx", -1));
        mesh.block_name.push_back(e.value("block_name", std::string()));
      }
    });

  const size_t n_points = mesh.orig_idx.size();
  // Inverts cl_segments: from the segments of each face to the faces of each segment, indexed by
  // flat point number. If faces 3 and 7 both list segment 5, entry 5 becomes 3, 7. Ids outside the
  // points are skipped here, unlike neighbours outside the mesh, which end the load.
  mesh.segment_faces.assign(n_points, {});
  for (size_t i = 0; i < mesh.face_attributes.size(); ++i) {
    for (int id : mesh.face_attributes[i].cl_segments) {
      if (id >= 0 && static_cast<size_t>(id) < n_points) {
        auto & faces_of_segment = mesh.segment_faces[static_cast<size_t>(id)];
        faces_of_segment.insert(faces_of_segment.end(), static_cast<int>(i));  // i ascends
      }
    }
  }

  // The grid is built only for a mesh that has both vertices and faces; otherwise the pointer
  // stays null, which save tests for.
  if (!mesh.vertices.empty() && !mesh.faces.empty()) {
    mesh.space_grid = std::make_unique<SpaceGrid>(mesh.vertices, mesh.faces, 0.025, logger_in);
  }
  mesh.face_areas.reserve(mesh.faces.size());
  for (const auto & f : mesh.faces) {
    // Half the length of the cross product of two edges. Corners (0,0,0), (2,0,0) and (0,1,0) give
    // a cross product of length 2 and an area of 1; a face with collinear corners gives 0. The
    // unchecked indexing relies on the range test made when the faces were read.
    const Eigen::Vector3d & a = mesh.vertices[static_cast<size_t>(f[0])];
    mesh.face_areas.push_back(0.5 * (mesh.vertices[static_cast<size_t>(f[1])] - a).cross(
        mesh.vertices[static_cast<size_t>(f[2])] - a).norm());
  }

  withFile(meta_path, [&]() {
      // value() gives the default only when the member is absent; a member of the wrong type, null
      // included, throws and is reported against the metadata file.
      mesh.if_attributed = meta.value("if_attributed", true);
      mesh.if_traj_marked = meta.value("if_traj_marked", true);
      mesh.voxel_size = meta.value("voxel_size", -1.0);
      mesh.remove_outliers = meta.value("remove_outliers", true);
      mesh.flag_downsample = meta.value("flag_downsample", true);
      mesh.capsule_radius = meta.value("capsule_radius", 0.04);

      // The strategy for directories that store none: a capsule with the radius just read, so it
      // has to be filled after capsule_radius.
      BuildStrategyConfig fallback;
      fallback.type = BuildStrategyType::capsule;
      fallback.radius = mesh.capsule_radius;
      fallback.enable_swept_segments = true;
      fallback.cylinder_radius = mesh.capsule_radius;
      fallback.axis_length = 0.06;

      const json * marking = nullptr;
      if (meta.contains("traj_marking") && meta.at("traj_marking").is_object()) {
        marking = &meta.at("traj_marking");
      }
      mesh.enable_swept_segments = true;
      if (marking != nullptr) {
        // Older directories name the swept-segment flag after the shapes it used to switch.
        for (const char * key : {"enable_swept_segments", "enable_connection", "enable_cylinder"}) {
          if (marking->contains(key)) {
            mesh.enable_swept_segments = marking->at(key).get<bool>();
            // The first name present wins, so the current name takes precedence over the older
            // ones.
            break;
          }
        }
        if (marking->contains("build_strategy") && marking->at("build_strategy").is_object()) {
          fallback = buildStrategyFromJson(marking->at("build_strategy"), fallback);
          // A stored strategy overrules both the separate flag and the top-level capsule_radius
          // read above. Which radius counts depends on the type: a vertical column is described by
          // its cylinder radius, a capsule by its plain radius.
          mesh.enable_swept_segments = fallback.enable_swept_segments;
          mesh.capsule_radius = fallback.type == BuildStrategyType::vertical_column ?
            fallback.cylinder_radius : fallback.radius;
        }
      }
      mesh.build_strategy = fallback;

      const size_t n_traj = mesh.trajectories.size();
      // Whatever the file holds, the list ends with exactly one strategy per trajectory, which the
      // indexing in the last loop depends on. For 3 trajectories, a stored list of 1 is filled up
      // with two copies of the fallback, and of a stored list of 5 only the first 3 are used.
      mesh.traj_build_strategies.assign(n_traj, fallback);
      if (marking != nullptr && marking->contains("traj_build_strategies") &&
        marking->at("traj_build_strategies").is_array())
      {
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
    });

  // Runs after the metadata step because the shape of each trajectory follows from its strategy.
  // Each trajectory adds one radius; a vertical-column one adds a cylinder per point, any other a
  // single capsule along the whole path.
  for (size_t t = 0; t < mesh.trajectories.size(); ++t) {
    const BuildStrategyConfig & s = mesh.traj_build_strategies[t];
    const auto & traj = mesh.trajectories[t];
    if (s.type == BuildStrategyType::vertical_column) {
      mesh.traj_radii.push_back(s.cylinder_radius);
      for (size_t j = 0; j < traj.size(); ++j) {
        // The index passed on is the point's place within its own trajectory and starts again at 0
        // for the next one, unlike the flat index used for segments.
        mesh.vertical_columns.push_back(makeVerticalColumnCylinder(traj[j], static_cast<int>(j), s));
      }
    } else {
      mesh.traj_radii.push_back(s.radius);
      if (!traj.empty()) {
        mesh.capsules.push_back(std::make_unique<Capsule>(traj, s.radius, logger_in));
      }
    }
  }

  RCLCPP_INFO(logger_in, "Tarvic loaded (%zu verts, %zu faces)", mesh.vertices.size(),
    mesh.faces.size());
  return mesh;
}

// With a facet_id the result holds that single record, without one the vector of all records; the
// caller must check which alternative the variant holds.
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
        // Searches by the stored facet_id, not by position, and takes the first match. Entries
        // without a numeric facet_id are passed over, and only the matching record is fully
        // checked, so a malformed record elsewhere does not spoil the lookup.
        for (size_t i = 0; i < doc.size(); ++i) {
          const json & e = doc[i];
          if (e.is_object() && e.contains("facet_id") && e.at("facet_id").is_number() &&
            e.at("facet_id").get<int>() == *facet_id)
          {
            out = readFaceRecord(e, p, i);
            return;
          }
        }
        // Not a JSON exception, so it leaves withFile with this text and is not reported as an
        // invalid file.
        throw std::runtime_error("facet_id " + std::to_string(*facet_id) + " not found");
      }
      std::vector<FaceAttributes> all;
      all.reserve(doc.size());
      // Here every record is parsed, so one malformed record fails the whole call and no partial
      // list is returned.
      for (size_t i = 0; i < doc.size(); ++i) {
        all.push_back(readFaceRecord(doc[i], p, i));
      }
      out = std::move(all);
    });
  return out;
}

}  // namespace tarvic_ns
