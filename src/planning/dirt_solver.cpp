// The dirt solver: marks the dirt of one query on its mesh, decides which dirt the plan covers,
// picks the fewest trajectory points that cover it (per block group or in configured stages)
// and writes the plan with its dirt lists, polluted areas, dirt details and scenes.
#include "tarvic/planning/dirt_solver.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <sstream>
#include <unordered_set>

#include <orvane_base_utils/set_cover.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rcutils/logging.h>

#include "block_group_resolver.hpp"
#include "dirt_solver_records.hpp"
#include "input/input_limits.hpp"
#include "input/work_budget.hpp"
#include "tarvic/history/stain_history_manager.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace
{

using Clock = std::chrono::steady_clock;
using IdSetMap = std::map<int, std::set<int>>;
using CellSet = std::unordered_set<std::pair<int32_t, int32_t>, XYCellHash>;
using orvane_base_utils::SetCoverSolver;
using orvane_base_utils::SolveMethod;

/// Class id reported by the heavy-dirt filter for the one heavy dirt it keeps.
const char * const kHeavyDirtClass = "19";

/// What one dirt hits on the mesh.
struct DirtHits
{
  /// Hit faces, ascending, covered or not. The segments covering each face are not kept: the
  /// cover needs them per segment only, and a solve holds every dirt's footprint at once.
  std::vector<int> faces;
  /// Segment -> the hit faces it covers.
  IdSetMap segments;
};

/// One dirt's hits, shared by the dirts of one solve whose boxes are identical.
class DirtFootprint
{
public:
  // Allocates an empty set of hits, so faces() and segments() have something to read even for a
  // dirt that was not marked. Each default footprint gets its own identity and is not taken for a
  // duplicate of another.
  DirtFootprint() : hits_(std::make_shared<const DirtHits>()) {}
  explicit DirtFootprint(DirtHits hits) : hits_(std::make_shared<const DirtHits>(std::move(hits))) {}

  const std::vector<int> & faces() const { return hits_->faces; }
  const IdSetMap & segments() const { return hits_->segments; }
  // Both parts are needed: a box may hit faces that no segment covers, and such a dirt cannot be
  // cleaned by the plan.
  bool reachable() const { return !faces().empty() && !segments().empty(); }
  /// Equal for footprints that share their hits.
  const void * identity() const { return hits_.get(); }

private:
  // The hits are const, so copying a footprint copies a pointer and no holder can change what the
  // others see.
  std::shared_ptr<const DirtHits> hits_;
};

/// What the phases of one solve read besides the solve's own state.
struct SolveContext
{
  // Settings and layout are held by reference, so the context must not outlive them. solve()
  // builds it on its stack from the solver's members or from the static empty layout.
  const SolveSettings & settings;
  // May be null; the phases test it before use.
  StainHistoryManager * stain_history;
  const nlohmann::json & layout;
  rclcpp::Logger logger;
};

/// Everything one solve hands from phase to phase.
struct DirtSolve
{
  // Taken when the struct is constructed, so solve() creates it before any work for the logged
  // total to cover the whole solve.
  Clock::time_point start = Clock::now();
  std::vector<DirtFootprint> footprints;
  /// Dirt indices, ascending: reached by some trajectory; of those, not old stains; of those,
  /// heavy; and what the plan covers.
  std::vector<std::size_t> planning;
  // After remarkRemaining, only the dirts listed here have hits in footprints; the entries of the
  // others are empty.
  std::vector<std::size_t> remaining;
  std::vector<std::size_t> heavy;
  std::set<std::size_t> kept;
  /// Over the kept dirts: every hit face (covered or not), and the candidates of the cover
  /// (each segment that covers a hit face, with those faces).
  std::set<int> dirty_faces;
  // Empty while a TrajectoryCover holds the nodes. runCover hands them back through restore()
  // before the output phase reads them.
  IdSetMap segment_faces;
  // The highest severity of the kept dirts that hit the face.
  std::map<int, int> face_severity;
  nlohmann::json filtered_list;
  nlohmann::json matched_list;
  // Segment ids, not pose indexes; poseIndexOf translates them on output.
  std::set<int> chosen;
  std::size_t groups = 0;
  double mark_ms = 0.0;
  double grouping_ms = 0.0;
  double solve_ms = 0.0;
  double viz_ms = 0.0;
};

// The records may be fewer than the clouds, so a dirt without a record gets class -1 instead of
// reading past the end.
int dirtClassId(const std::vector<DirtCloudMeta> & metas, std::size_t i)
{
  return i < metas.size() ? metas[i].class_id : -1;
}

// Severity is at least 1: a missing record and a stored 0 or negative value both give 1, which is
// what the maxima in the plan start from.
int dirtSeverity(const std::vector<DirtCloudMeta> & metas, std::size_t i)
{
  return i < metas.size() ? std::max(1, metas[i].stain_severity) : 1;
}

/// Segment and face ids index the mesh's per-segment and per-face lists.
bool validIndex(int id, std::size_t list_size)
{
  // The sign is tested first, because a negative id cast to size_t would become a huge number.
  return id >= 0 && static_cast<std::size_t>(id) < list_size;
}

// A segment without an entry in orig_idx stands for its own pose, so the plan can still name it.
int poseIndexOf(const Tarvic & mesh, int seg)
{
  return validIndex(seg, mesh.orig_idx.size()) ? mesh.orig_idx[static_cast<std::size_t>(seg)] : seg;
}

// The empty name matters to TrajectoryCover: it resolves to an empty group, and the segment is
// then put in a group of its own.
std::string blockNameOf(const Tarvic & mesh, int seg)
{
  return validIndex(seg, mesh.block_name.size()) ? mesh.block_name[static_cast<std::size_t>(seg)] : std::string();
}

// ---------------------------------------------------------------------------------------------
// Marking, dirt scope, old stains and the heavy-dirt filter
// ---------------------------------------------------------------------------------------------

DirtFootprint markDirt(const SolveContext & context, Tarvic & mesh, const Tarvic::DirtCloud & cloud, int class_id)
{
  DirtMarkResult marked = mesh.markMeshByDirtPointCloud(cloud, context.settings.dirt_bbox_bounding,
    context.settings.dirt_bbox_x_scale, context.settings.dirt_bbox_y_scale, context.settings.dirt_bbox_z_scale, true,
    class_id, context.settings.heavy_dirt_area_threshold);
  DirtHits hits;
  hits.faces.reserve(marked.face_to_segments.size());
  for (const auto & entry : marked.face_to_segments) {
    hits.faces.push_back(entry.first);
  }
  hits.segments = std::move(marked.segment_to_faces);
  return DirtFootprint(std::move(hits));
}

/// Marks the dirts of one solve on its mesh. A dirt whose box and level equal those of a dirt
/// marked before shares that dirt's footprint: its marking would change nothing on the mesh but
/// its drawing. Every box marked charges its hit faces to the solve's budget, when given one.
class DirtMarker
{
public:
  DirtMarker(const SolveContext & context, Tarvic & mesh, WorkBudget * budget)
  : context_(context), mesh_(mesh), budget_(budget) {}

  // Works out the cloud's box and level first and touches the mesh only when that pair is new. A
  // cloud without an extent returns an empty footprint, charges nothing, and so drops out in
  // markDirtScope as unreachable.
  DirtFootprint mark(const Tarvic::DirtCloud & cloud, int class_id)
  {
    Tarvic::DirtPoint lo{};
    Tarvic::DirtPoint hi{};
    float area = 0.0f;
    if (!Tarvic::dirtCloudExtent(cloud, lo, hi, area)) {
      return {};
    }
    // The coordinates are compared exactly, with no tolerance. The level is part of the key
    // because the marking depends on it: two clouds with the same box but levels 2 and 3 are
    // marked separately. Class and area count only through the level.
    const BoxKey key{{lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]}, Tarvic::dirtLevel(class_id, area,
      context_.settings.heavy_dirt_area_threshold)};
    const auto seen = marked_.find(key);
    if (seen != marked_.end()) {
      // The marking call is skipped for a repeat, so the cloud and its box are added to the mesh's
      // drawing lists here; otherwise the scenes would lack this dirt.
      mesh_.dirt_clouds.push_back(cloud);
      mesh_.dirt_bboxes.push_back({lo, hi});
      return seen->second;
    }
    DirtFootprint footprint = markDirt(context_, mesh_, cloud, class_id);
    if (budget_ != nullptr) {
      // The number of hit faces is known only after the marking, so the charge follows it. A
      // repeated box returns earlier and is not charged again.
      budget_->charge(footprint.faces().size());
    }
    // The stored copy shares its hits with the returned one, which gives repeats the same
    // identity(). The merge steps later rely on that to skip them.
    marked_.emplace(key, footprint);
    return footprint;
  }

private:
  using BoxKey = std::pair<std::array<float, 6>, int>;

  const SolveContext & context_;
  Tarvic & mesh_;
  WorkBudget * budget_;
  // Describes the mesh state this marker produced. After resetDirtState a new marker is needed, or
  // a repeat would be answered from here without its faces being marked again.
  std::map<BoxKey, DirtFootprint> marked_;
};

/// First marking of every dirt; dirt that no trajectory reaches leaves the plan.
void markDirtScope(const SolveContext & context, Tarvic & mesh, const std::string & body_part,
  const std::vector<Tarvic::DirtCloud> & clouds, std::vector<DirtCloudMeta> & metas, DirtSolve & solve)
{
  const rclcpp::Logger logger = context.logger;
  WorkBudget budget("kMaxDirtHitFacesPerSolve", input_limits::kMaxDirtHitFacesPerSolve,
    "faces hit by the dirt boxes of one solve");
  DirtMarker marker(context, mesh, &budget);
  for (std::size_t i = 0; i < clouds.size(); ++i) {
    const int class_id = dirtClassId(metas, i);
    RCLCPP_INFO(logger, "[重污][mark] dirt[%zu] cls_id=%d pts=%zu", i, class_id, clouds[i].size());
    solve.footprints[i] = marker.mark(clouds[i], class_id);
    const DirtFootprint & footprint = solve.footprints[i];
    RCLCPP_INFO(logger, "[重污][mark] dirt[%zu] dirty_faces=%zu clean_traj_segs=%zu", i, footprint.faces().size(),
      footprint.segments().size());
  }
  // The dirts are visited in index order, which makes planning ascending. Remaining and heavy are
  // filtered from it in order and stay ascending too.
  for (std::size_t i = 0; i < clouds.size(); ++i) {
    const DirtFootprint & footprint = solve.footprints[i];
    if (footprint.reachable()) {
      solve.planning.push_back(i);
      continue;
    }
    RCLCPP_INFO(logger, "[dirt scope] target=%s dirt[%zu] excluded: dirty_faces=%zu clean_traj_segs=%zu",
      body_part.c_str(), i, footprint.faces().size(), footprint.segments().size());
    // The reason is written only to records with a 3D center; other excluded dirts leave the plan
    // with just the log line.
    if (i < metas.size() && metas[i].has_center_3d) {
      metas[i].no_match_reason = "NOT_ACTIONABLE";
    }
  }
}

/// Lets the stain history flag the planning dirts that are confirmed old stains.
void checkOldStains(const SolveContext & context, const std::string & uuid, const std::string & toilet_state,
  const std::string & mesh_body_part, const std::vector<Tarvic::DirtCloud> & clouds,
  std::vector<DirtCloudMeta> & metas, const DirtSolve & solve)
{
  // Any of these conditions leaves the metas as they came in, so is_old_stain keeps the value the
  // caller gave it.
  if (!context.stain_history || !context.stain_history->filterEnabled() || mesh_body_part.empty() ||
    solve.planning.empty())
  {
    return;
  }
  // The records are copied by dirt index: without one record per cloud they would be misread.
  if (metas.size() != clouds.size()) {
    RCLCPP_WARN(context.logger, "Old-stain check skipped for [%s][%s]: %zu dirt records for %zu dirt clouds",
      toilet_state.c_str(), mesh_body_part.c_str(), metas.size(), clouds.size());
    return;
  }
  // The history gets compact copies of the planning dirts only, so its index k is not the dirt
  // index. With planning = {0, 2}, its second record belongs to dirt 2.
  std::vector<Tarvic::DirtCloud> planning_clouds;
  std::vector<DirtCloudMeta> planning_metas;
  planning_clouds.reserve(solve.planning.size());
  planning_metas.reserve(solve.planning.size());
  for (const std::size_t i : solve.planning) {
    planning_clouds.push_back(clouds[i]);
    planning_metas.push_back(metas[i]);
  }
  context.stain_history->matchConfirmedOldStains(uuid, toilet_state, mesh_body_part, planning_clouds, planning_metas);
  // Copies whole records back to their dirt index. Without this the flags set by the history would
  // stay in the copies, and remarkRemaining would treat each old stain as new dirt.
  for (std::size_t k = 0; k < solve.planning.size(); ++k) {
    metas[solve.planning[k]] = planning_metas[k];
  }
}

/// Leaves the mesh's dirt state and the footprints holding exactly the dirts that are not old
/// stains.
void remarkRemaining(const SolveContext & context, Tarvic & mesh, const std::vector<Tarvic::DirtCloud> & clouds,
  const std::vector<DirtCloudMeta> & metas, DirtSolve & solve)
{
  // A dirt without a record cannot be an old stain and stays in the plan.
  for (const std::size_t i : solve.planning) {
    if (!(i < metas.size() && metas[i].is_old_stain)) {
      solve.remaining.push_back(i);
    }
  }
  // Remaining is a subset of the clouds, so equal counts mean that each cloud was reached and none
  // is an old stain. With 3 clouds of which 1 was unreachable, 2 differs from 3 and the mesh is
  // marked again, without the unreachable one.
  if (solve.remaining.size() == clouds.size()) {
    // Every dirt was marked in this order already: the first marking is the state wanted.
    return;
  }
  // Marks cannot be taken back one dirt at a time here, so the whole dirt state is cleared and the
  // remaining dirts are marked again in their old order.
  mesh.resetDirtState();
  // A subset of the dirts charged already: no second charge.
  DirtMarker marker(context, mesh, nullptr);
  // Sized for all clouds to keep the dirt index valid. Entries not filled below stay empty, so
  // reachable() is false for them and they add no faces to the polluted areas.
  std::vector<DirtFootprint> footprints(clouds.size());
  for (const std::size_t i : solve.remaining) {
    footprints[i] = marker.mark(clouds[i], dirtClassId(metas, i));
  }
  solve.footprints = std::move(footprints);
}

/// Outside the bowl a heavy dirt (all of its faces heavy) is cleaned alone: the plan keeps the
/// heavy dirt with the most cleanable faces, the first of equals.
void filterHeavyDirts(const SolveContext & context, const Tarvic & mesh, const std::string & body_part,
  const std::vector<Tarvic::DirtCloud> & clouds, const std::vector<DirtCloudMeta> & metas, DirtSolve & solve)
{
  const rclcpp::Logger logger = context.logger;
  // For "bodyinside" the loop is skipped, heavy stays empty, and all remaining dirts are kept
  // below.
  if (body_part != "bodyinside") {
    for (const std::size_t i : solve.remaining) {
      int faces = 0;
      int heavy_faces = 0;
      for (const int face : solve.footprints[i].faces()) {
        ++faces;
        const std::size_t f = static_cast<std::size_t>(face);
        // The level is read from the mesh, so this has to run after remarkRemaining; before it,
        // marks of old stains would still count. A face without attributes counts as not heavy,
        // and one such face is enough to make the dirt not all heavy.
        heavy_faces += (f < mesh.face_attributes.size() && mesh.face_attributes[f].dirt_level == 3) ? 1 : 0;
      }
      // An empty face list would also pass as 0 == 0, but remaining holds only dirts whose first
      // marking hit faces.
      const bool all_heavy = faces == heavy_faces;
      RCLCPP_INFO(logger, "[重污][filter] dirt[%zu] cls_id=%d: faces=%d heavy_faces=%d all_heavy=%s", i,
        dirtClassId(metas, i), faces, heavy_faces, all_heavy ? "true" : "false");
      if (all_heavy) {
        solve.heavy.push_back(i);
      }
    }
  }
  if (solve.heavy.empty()) {
    solve.kept.insert(solve.remaining.begin(), solve.remaining.end());
  } else {
    // Starting with the first heavy dirt and a best of 0 gives a choice even when no face is
    // cleanable. The strict comparison keeps the earlier of equals: counts of 4, 9 and 9 choose
    // the second dirt.
    std::size_t choice = solve.heavy.front();
    int best = 0;
    for (const std::size_t i : solve.heavy) {
      int cleanable = 0;
      for (const int face : solve.footprints[i].faces()) {
        const std::size_t f = static_cast<std::size_t>(face);
        cleanable += (f < mesh.face_attributes.size() && mesh.face_attributes[f].if_cleanable) ? 1 : 0;
      }
      if (cleanable > best) {
        best = cleanable;
        choice = i;
      }
    }
    // A single heavy dirt pushes out all others, heavy or not, so from here on kept has one
    // element.
    solve.kept.insert(choice);
  }
  // The old_filtered figure is all clouds that are not in remaining, so dirts out of reach are
  // counted in it along with the old stains.
  RCLCPP_INFO(logger, "重污过滤: detected=%zu planning=%zu old_filtered=%zu heavy=%zu kept=%zu", clouds.size(),
    solve.remaining.size(), clouds.size() - solve.remaining.size(), solve.heavy.size(), solve.kept.size());
}

/// The dirt record lists: planned dirts by class, and dirts that matched a confirmed stain.
void buildDirtLists(const std::string & list_key, const std::vector<DirtCloudMeta> & metas, DirtSolve & solve)
{
  // Both lists get the key with an empty object up front, so a reader finds it even when no dirt
  // qualifies.
  solve.filtered_list = {{list_key, nlohmann::json::object()}};
  solve.matched_list = {{list_key, nlohmann::json::object()}};
  // Runs over planning, not kept: a dirt that matched a confirmed stain is listed even when it is
  // an old stain or the heavy-dirt filter dropped it.
  for (const std::size_t i : solve.planning) {
    if (i < metas.size() && metas[i].hit_confirmed) {
      const DirtCloudMeta & meta = metas[i];
      nlohmann::json record = dirtCloudMetaToJson(meta);
      record["stain_id"] = meta.stain_id;
      record["lifetime_match_count"] = meta.lifetime_match_count;
      record["history_match_distance_m"] = static_cast<double>(meta.history_match_distance_m);
      // Indexing with a new class id creates a null value, and push_back turns null into an array,
      // so the first record of a class needs no special case.
      solve.matched_list[list_key][std::to_string(meta.class_id)].push_back(std::move(record));
    }
  }
  for (const std::size_t i : solve.kept) {
    if (i < metas.size() && !metas[i].is_old_stain && solve.footprints[i].reachable()) {
      solve.filtered_list[list_key][std::to_string(metas[i].class_id)].push_back(dirtCloudMetaToJson(metas[i]));
    }
  }
}

/// The cover's input over the kept dirts. The candidates' sets are built afresh rather than
/// taken over from the markings: compact sets make the set cover about twice as fast.
void buildCandidateMaps(const std::vector<DirtCloudMeta> & metas, DirtSolve & solve)
{
  // Shared hits of equal severity add nothing the first of them did not.
  std::set<std::pair<const void *, int>> merged;
  for (const std::size_t k : solve.kept) {
    const int severity = dirtSeverity(metas, k);
    const DirtFootprint & footprint = solve.footprints[k];
    // The severity belongs to the key: two identical boxes with severities 1 and 3 both pass, and
    // the second raises the shared faces to 3. With equal severities the second is skipped.
    if (!merged.emplace(footprint.identity(), severity).second) {
      continue;
    }
    // The faces are ascending: with a single kept dirt every insertion lands at the end.
    solve.dirty_faces.insert(footprint.faces().begin(), footprint.faces().end());
    for (const int face : footprint.faces()) {
      // A face hit by several dirts keeps the highest severity, whatever the order in which the
      // dirts come.
      const auto inserted = solve.face_severity.emplace(face, severity);
      if (!inserted.second) {
        inserted.first->second = std::max(inserted.first->second, severity);
      }
    }
    for (const auto & [segment, faces] : footprint.segments()) {
      // Joins what a segment covers of different dirts: {1, 2} of one and {2, 3} of another become
      // {1, 2, 3}, so one pick can count for both dirts.
      solve.segment_faces[segment].insert(faces.begin(), faces.end());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Staged trajectory set cover
// ---------------------------------------------------------------------------------------------

SolveMethod solveMethodOf(const std::string & text)
{
  // A text that is neither "ilp" nor "propagate" selects the greedy method without an error.
  if (text == "ilp") {
    return SolveMethod::Ilp;
  }
  return text == "propagate" ? SolveMethod::Propagate : SolveMethod::Greedy;
}

/// The roster entry's "tool_id" as an int, 0 when absent. A value of another type, or a number
/// outside the int range, throws: a plan for an unknown tool must not be answered.
int readToolId(const nlohmann::json & roster_entry)
{
  if (!roster_entry.is_object()) {
    return 0;
  }
  const auto it = roster_entry.find("tool_id");
  if (it == roster_entry.end()) {
    return 0;
  }
  constexpr auto kMin = std::numeric_limits<int>::min();
  constexpr auto kMax = std::numeric_limits<int>::max();
  bool fits = true;
  if (it->is_number_float()) {
    // Truncated toward zero, so anything short of the next integer outside the range fits.
    const double value = it->get<double>();
    // A double holds both bounds exactly: 2147483647.9 passes and is truncated to 2147483647,
    // while 2147483648.0 is refused. NaN fails both comparisons and is refused as well.
    fits = value > static_cast<double>(kMin) - 1.0 && value < static_cast<double>(kMax) + 1.0;
  } else if (it->is_number_unsigned()) {
    // Must be tested before is_number_integer(), which is true for unsigned values too. A value
    // above the int64_t range would wrap there and could pass the check.
    fits = it->get<uint64_t>() <= static_cast<uint64_t>(kMax);
  } else if (it->is_number_integer()) {
    const int64_t value = it->get<int64_t>();
    fits = value >= kMin && value <= kMax;
  }
  if (!fits) {
    throw std::out_of_range("roster \"tool_id\" is outside the int range: " + it->dump());
  }
  // For a string or null none of the branches applies and fits is still true; the conversion
  // itself then throws a type error.
  return it->get<int>();
}

struct SolvePolicy
{
  // Used when the policy does not say what to do with groups outside the stages: they are covered
  // last instead of being dropped.
  std::string unlisted_groups = "append";
  std::vector<std::vector<std::string>> stages;
};

SolvePolicy readSolvePolicy(const nlohmann::json & layout, const std::string & toilet_state,
  const std::string & body_part)
{
  SolvePolicy policy;
  // Each level is checked before it is entered. Any gap returns the default policy, whose empty
  // stage list makes runCover solve each group by itself.
  if (!layout.is_object() || !layout.contains(toilet_state) || !layout.at(toilet_state).is_object()) {
    return policy;
  }
  const nlohmann::json & state = layout.at(toilet_state);
  if (!state.contains(body_part) || !state.at(body_part).is_object()) {
    return policy;
  }
  const nlohmann::json & part = state.at(body_part);
  const auto found = part.find("ilp_solve_policy");
  if (found == part.end() || !found->is_object()) {
    return policy;
  }
  policy.unlisted_groups = found->value("unlisted_groups", std::string("append"));
  const auto stages = found->find("stages");
  if (stages == found->end() || !stages->is_array()) {
    return policy;
  }
  for (const nlohmann::json & stage : *stages) {
    if (!stage.is_array()) {
      continue;
    }
    std::vector<std::string> names;
    for (const nlohmann::json & name : stage) {
      if (name.is_string()) {
        names.push_back(name.get<std::string>());
      }
    }
    // Stages without a usable name are dropped, so the reported stage_index counts the kept ones:
    // [["a"], [], ["b"]] gives stage 0 for "a" and stage 1 for "b".
    if (!names.empty()) {
      policy.stages.push_back(std::move(names));
    }
  }
  return policy;
}

/// The cover of one solve: candidates sorted into block groups, solved per group or in stages.
/// The groups hold the candidates' own map nodes, moved out of the solve's candidate map and
/// handed back by restore().
class TrajectoryCover
{
public:
  // Starts with all dirty faces uncovered and empties the solve's candidate map into the groups.
  // Until restore() runs, solve.segment_faces must not be read as the list of candidates.
  TrajectoryCover(const Tarvic & mesh, BlockGroupResolver & resolver, DirtSolve & solve,
    SolveMethod method, bool prefer_continuous)
  : method_(method), prefer_continuous_(prefer_continuous), remaining_faces_(solve.dirty_faces)
  {
    IdSetMap & candidates = solve.segment_faces;
    while (!candidates.empty()) {
      // Extracting the node moves key and face set together, so no set is copied. The key has to
      // be read before the node is inserted below, because the insertion leaves the handle empty.
      auto node = candidates.extract(candidates.begin());
      std::string group = resolver.resolve(blockNameOf(mesh, node.key()));
      if (group.empty()) {
        // Segments without a block name must not share one unnamed group, so each gets its own:
        // segment 12 goes to "__seg_12". For a policy that group is unlisted unless a stage uses
        // exactly this name.
        group = "__seg_" + std::to_string(node.key());
      }
      group_segments_[group].insert(std::move(node));
    }
  }

  /// Moves every candidate back into `candidates`.
  void restore(IdSetMap & candidates)
  {
    // All nodes came from one map, so no segment id occurs in two groups and no insertion is
    // refused. The groups stay as keys with empty maps, so groupCount() is unchanged, but no cover
    // can run afterwards.
    for (auto & entry : group_segments_) {
      IdSetMap & group = entry.second;
      while (!group.empty()) {
        candidates.insert(group.extract(group.begin()));
      }
    }
  }

  std::size_t groupCount() const { return group_segments_.size(); }
  const std::set<int> & chosen() const { return chosen_; }
  nlohmann::json & summary() { return summary_; }

  // Solves each group on its full candidates and leaves remaining_faces_ alone. A face that two
  // groups reach is covered by both: if groups A and B both reach face 5, each picks a segment for
  // it.
  void coverEachGroup()
  {
    // Faces of a group, counted once each: a flag per dirty face id.
    std::vector<uint8_t> seen(remaining_faces_.empty() ? 0 : static_cast<std::size_t>(*remaining_faces_.rbegin()) + 1);
    // The groups come in ascending name order, which is also the order of the summary rows.
    for (const auto & [name, candidates] : group_segments_) {
      const std::vector<int> picked = SetCoverSolver<int>::solve(candidates, method_, prefer_continuous_);
      chosen_.insert(picked.begin(), picked.end());
      std::fill(seen.begin(), seen.end(), 0);
      int32_t faces = 0;
      for (const auto & entry : candidates) {
        for (const int face : entry.second) {
          // The face id is the index, so it must not exceed the largest dirty face. Candidates and
          // dirty_faces are built from the same footprints, which keeps it in range. A face of
          // several segments adds 1 only the first time.
          faces += seen[static_cast<std::size_t>(face)] == 0 ? 1 : 0;
          seen[static_cast<std::size_t>(face)] = 1;
        }
      }
      summary_.push_back({{"block_group", name}, {"n_candidate_trajs", static_cast<int32_t>(candidates.size())},
        {"n_dirty_faces", faces}, {"n_traj_min", static_cast<int32_t>(picked.size())}});
    }
  }

  /// Names of the groups that no stage lists, ascending.
  std::vector<std::string> unlistedGroups(const std::vector<std::vector<std::string>> & stages) const
  {
    // The comparison uses only groups that have candidates in this solve. A group the layout
    // defines but this dirt does not touch is not reported as unlisted.
    std::set<std::string> listed;
    for (const auto & stage : stages) {
      listed.insert(stage.begin(), stage.end());
    }
    std::vector<std::string> unlisted;
    for (const auto & entry : group_segments_) {
      if (listed.count(entry.first) == 0) {
        unlisted.push_back(entry.first);
      }
    }
    return unlisted;
  }

  /// Covers what the stage's groups reach of the faces not covered by earlier stages.
  void coverStage(const std::vector<std::string> & names, int stage_index, bool unlisted)
  {
    // Only faces still uncovered enter the candidates. With {1, 2, 3} open, a first stage picking
    // a segment that covers {1, 2} leaves {3}; a later segment covering {2, 3} then competes with
    // {3} alone, and one covering just {2} is no candidate at all.
    IdSetMap candidates;
    std::set<int> reachable;
    for (const std::string & name : names) {
      const auto group = group_segments_.find(name);
      if (group == group_segments_.end()) {
        // A stage may list groups without candidates here. A name listed twice does no harm,
        // because its faces go into the same sets again.
        continue;
      }
      for (const auto & [segment, faces] : group->second) {
        for (const int face : faces) {
          if (remaining_faces_.count(face) != 0) {
            candidates[segment].insert(face);
            reachable.insert(face);
          }
        }
      }
    }
    const std::size_t before = remaining_faces_.size();
    std::size_t picked_count = 0;
    // With nothing left to cover the solver is not called, but the summary row below is still
    // written, with zero picks, so the rows match the stages.
    if (!candidates.empty()) {
      const std::vector<int> picked = SetCoverSolver<int>::solve(candidates, method_, prefer_continuous_);
      picked_count = picked.size();
      for (const int segment : picked) {
        chosen_.insert(segment);
        const auto covered = candidates.find(segment);
        if (covered != candidates.end()) {
          for (const int face : covered->second) {
            // Taking the covered faces out is what links the stages: the next one sees only the
            // rest, so the order of the stages decides which groups get the shared faces.
            remaining_faces_.erase(face);
          }
        }
      }
    }
    // The counts before and after show the stage's progress: 10 open faces of which 7 get covered
    // give 10, 7 and 3.
    summary_.push_back({{"stage_index", stage_index}, {"groups", names}, {"unlisted_stage", unlisted},
      {"n_candidate_trajs", static_cast<int32_t>(candidates.size())},
      {"n_reachable_faces", static_cast<int32_t>(reachable.size())},
      {"n_remaining_before", static_cast<int32_t>(before)},
      {"n_removed_faces", static_cast<int32_t>(before - remaining_faces_.size())},
      {"n_remaining_after", static_cast<int32_t>(remaining_faces_.size())},
      {"n_traj_min", static_cast<int32_t>(picked_count)}});
  }

private:
  SolveMethod method_;
  bool prefer_continuous_;
  std::map<std::string, IdSetMap> group_segments_;
  // Changed only by coverStage. Faces that no segment covers stay in it to the end and show up in
  // n_remaining_after.
  std::set<int> remaining_faces_;
  // Collects segments over all groups or stages; the set keeps them unique and ascending.
  std::set<int> chosen_;
  nlohmann::json summary_ = nlohmann::json::array();
};

/// Runs the cover; false when the layout's policy refuses block groups that no stage lists, with
/// the reason for the caller's reply in `refusal`.
bool runCover(const SolveContext & context, const std::string & toilet_state, const std::string & body_part,
  TrajectoryCover & cover, DirtSolve & solve, std::string & refusal)
{
  const rclcpp::Logger logger = context.logger;
  const SolvePolicy policy = readSolvePolicy(context.layout, toilet_state, body_part);
  const auto solve_start = Clock::now();
  // Without stages the groups are solved independently; with stages they share one pool of open
  // faces, so a later stage adds no segment for what is already covered.
  if (policy.stages.empty()) {
    cover.coverEachGroup();
  } else {
    for (std::size_t k = 0; k < policy.stages.size(); ++k) {
      cover.coverStage(policy.stages[k], static_cast<int>(k), false);
    }
    const std::vector<std::string> unlisted = cover.unlistedGroups(policy.stages);
    if (!unlisted.empty()) {
      const std::string joined = joinStrings(unlisted, ",");
      if (policy.unlisted_groups == "append") {
        // All unlisted groups form one common last stage, numbered after the listed ones: with 2
        // stages it gets index 2. They compete with each other there for the faces still open.
        cover.coverStage(unlisted, static_cast<int>(policy.stages.size()), true);
      } else if (policy.unlisted_groups == "error") {
        // Whether a plan is refused depends on the dirt: the same layout passes when none of the
        // groups it misses has candidates in this solve.
        RCLCPP_ERROR(logger, "ilp_solve_policy for [%s][%s] misses block_group(s): %s", toilet_state.c_str(),
          body_part.c_str(), joined.c_str());
        refusal = "plan refused by ilp_solve_policy.unlisted_groups \"error\": the policy for [" + toilet_state +
          "][" + body_part + "] misses block_group(s): " + joined;
        // Leaves without restore(), so the candidate map stays empty and chosen is not set.
        // solve() must return at once and write no plan from this state.
        return false;
      } else if (policy.unlisted_groups != "ignore") {
        // An unknown setting acts like "ignore", which skips the extra stage silently; only the
        // unknown one is logged.
        RCLCPP_WARN(logger, "Unknown ilp_solve_policy.unlisted_groups='%s' for [%s][%s], ignoring unlisted groups: %s",
          policy.unlisted_groups.c_str(), toilet_state.c_str(), body_part.c_str(), joined.c_str());
      }
    }
  }
  solve.solve_ms = elapsedMs(solve_start);
  solve.chosen = cover.chosen();
  // Has to come after the last stage, which still needs the groups, and before writePlan, which
  // would otherwise report no hit faces for the chosen segments.
  cover.restore(solve.segment_faces);
  return true;
}

std::vector<TrajCoverageRow> coverageRows(const Tarvic & mesh, BlockGroupResolver & resolver, const DirtSolve & solve)
{
  std::vector<TrajCoverageRow> rows;
  rows.reserve(solve.chosen.size());
  for (const int seg : solve.chosen) {
    TrajCoverageRow row;
    row.seg_idx = seg;
    row.pose_idx = poseIndexOf(mesh, seg);
    row.block_name = blockNameOf(mesh, seg);
    // The bare resolver answer, so a segment without a block name has an empty group here, while
    // the cover's summary lists it under its "__seg_" name.
    row.block_group = resolver.resolve(row.block_name);
    // Counts all faces of the segment on the mesh, while n_dirtface counts only the hit ones: a
    // segment of 40 faces that covers 6 dirty ones gives 40 and 6.
    row.n_faces = validIndex(seg, mesh.segment_faces.size()) ?
      static_cast<int32_t>(mesh.segment_faces[static_cast<std::size_t>(seg)].size()) : 0;
    const auto dirty = solve.segment_faces.find(seg);
    row.n_dirtface = dirty == solve.segment_faces.end() ? 0 : static_cast<int32_t>(dirty->second.size());
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(),
    [](const TrajCoverageRow & a, const TrajCoverageRow & b) { return a.seg_idx < b.seg_idx; });
  return rows;
}

void appendCoverageLogRow(std::string & text, const TrajCoverageRow & row, const nlohmann::json & hit_faces,
  int max_severity)
{
  // The row is cut at 255 characters if the names are long. The list of hit faces has no bound and
  // is therefore appended to the string directly.
  char line[256];
  std::snprintf(line, sizeof(line), "  %-9d | %-8d | %-13s | %-21s | %-7d | %d", row.seg_idx, row.pose_idx,
    row.block_group.c_str(), row.block_name.c_str(), row.n_faces, row.n_dirtface);
  text += line;
  text += "\n    hit_dirty_faces=" + hit_faces.dump() + "\n    max_stain_severity=" +
    std::to_string(max_severity) + "\n";
}

/// The plan keys: chosen pose indexes with their severities, counts, summary and coverage rows.
void writePlan(const SolveContext & context, const Tarvic & mesh, BlockGroupResolver & resolver, const DirtSolve & solve,
  nlohmann::json summary, int tool_id, const std::string & solve_method, bool prefer_continuous,
  nlohmann::json & result)
{
  const rclcpp::Logger logger = context.logger;
  // Asked once, because the table with its face lists is worth formatting only when the debug line
  // will be printed.
  const bool log_rows = rcutils_logging_logger_is_enabled_for(logger.get_name(), RCUTILS_LOG_SEVERITY_DEBUG);
  const std::vector<TrajCoverageRow> rows = coverageRows(mesh, resolver, solve);
  std::string text = "traj_coverage (" + std::to_string(rows.size()) + " segs):\n" +
    "  seg_idx  | pose_idx | block_group   | block_name            | n_faces | n_dirtface\n" +
    "  ---------|----------|---------------|-----------------------|---------|----------\n";
  // Several segments can belong to one pose. The map joins them: segments with severities 1 and 3
  // on pose 5 give one entry, 5 with severity 3.
  std::map<int, int> pose_severity;
  nlohmann::json coverage = nlohmann::json::array();
  for (const TrajCoverageRow & row : rows) {
    nlohmann::json hit_faces = nlohmann::json::array();
    int max_severity = 1;
    const auto dirty = solve.segment_faces.find(row.seg_idx);
    if (dirty != solve.segment_faces.end()) {
      for (const int face : dirty->second) {
        hit_faces.push_back(face);
        const auto severity = solve.face_severity.find(face);
        max_severity = std::max(max_severity, severity == solve.face_severity.end() ? 1 : severity->second);
      }
    }
    // A new pose starts at 0 and is raised to at least 1 straight away, since max_severity starts
    // at 1.
    int & pose = pose_severity[row.pose_idx];
    pose = std::max(pose, max_severity);
    // The row must be formatted before the push below, which moves hit_faces away.
    if (log_rows) {
      appendCoverageLogRow(text, row, hit_faces, max_severity);
    }
    coverage.push_back({{"seg_idx", row.seg_idx}, {"pose_idx", row.pose_idx}, {"block_group", row.block_group},
      {"block_name", row.block_name}, {"n_faces", row.n_faces}, {"n_dirtface", row.n_dirtface},
      {"max_stain_severity", max_severity}, {"hit_dirty_faces", std::move(hit_faces)}});
  }
  // Both arrays are filled from one pass over the map, so entry k of the severities belongs to
  // entry k of the indexes, in ascending pose order.
  nlohmann::json indexes = nlohmann::json::array();
  nlohmann::json severities = nlohmann::json::array();
  for (const auto & [pose, severity] : pose_severity) {
    indexes.push_back(pose);
    severities.push_back(std::max(1, severity));
  }
  result["min_traj_indexes"] = std::move(indexes);
  result["min_traj_severity_indexes"] = std::move(severities);
  result["solve_method"] = solve_method;
  result["prefer_continuous"] = prefer_continuous;
  result["tool_id"] = tool_id;
  result["n_dirty_faces"] = static_cast<uint64_t>(solve.dirty_faces.size());
  result["n_traj_total"] = static_cast<uint64_t>(solve.segment_faces.size());
  // Counts segments, so it is larger than the length of min_traj_indexes when chosen segments
  // share a pose.
  result["n_traj_min"] = static_cast<uint64_t>(rows.size());
  result["block_group_summary"] = std::move(summary);
  result["traj_coverage"] = std::move(coverage);
  if (log_rows) {
    RCLCPP_DEBUG(logger, "%s", text.c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// Result: scenes, polluted areas, dirt details, timing
// ---------------------------------------------------------------------------------------------

/// Scenes are side products: a failure to write them is logged and never costs the plan.
nlohmann::json renderSolveScenes(const SolveContext & context, const DirtSceneWriter & write_scenes, Tarvic & mesh,
  const std::string & service, const std::string & viz_save_path, const std::set<int> & chosen)
{
  nlohmann::json paths = nlohmann::json::array();
  // No path or no writer gives an empty array, so the result has the key either way.
  if (viz_save_path.empty() || !write_scenes) {
    return paths;
  }
  // The path is split into directory and base name: "out/run1" is passed on as "out" and "run1".
  const std::filesystem::path path(viz_save_path);
  try {
    for (const std::string & written : write_scenes(mesh, service, path.parent_path(), path.filename().string(),
      chosen))
    {
      paths.push_back(written);
    }
  } catch (const std::exception & e) {
    RCLCPP_WARN(context.logger, "Dirt scenes for '%s' not written: %s", viz_save_path.c_str(), e.what());
    // Drops whatever was collected before the exception, so the answer does not hold a partial
    // list.
    paths = nlohmann::json::array();
  }
  return paths;
}

// Gives each polluted face to the highest-ranked level that hits it and sums the face areas per
// level. The metas are indexed without a check, so there must be one record per cloud;
// writeDirtSummaries makes sure of that.
void writePollutionAreas(const SolveContext & context, const Tarvic & mesh, const std::vector<DirtCloudMeta> & metas,
  const DirtSolve & solve, nlohmann::json & result)
{
  const std::vector<PollutionAreaLevel> & levels = context.settings.pollution_levels;
  std::map<int, std::size_t> face_level;
  // Shared hits of one level add nothing the first of them did not.
  std::set<std::pair<const void *, std::size_t>> merged;
  // Covers all remaining dirts, not only the kept ones: a dirt that the heavy-dirt filter left out
  // of the plan still counts as pollution.
  for (std::size_t i = 0; i < solve.footprints.size(); ++i) {
    if (metas[i].is_old_stain) {
      continue;
    }
    const auto level = context.settings.class_pollution_level.find(metas[i].class_id);
    // The order of the tests matters: the level is compared with the list only when the class has
    // one, and the pair is recorded only for a level that exists.
    if (level == context.settings.class_pollution_level.end() || level->second >= levels.size() ||
      !merged.emplace(solve.footprints[i].identity(), level->second).second)
    {
      continue;
    }
    for (const int face : solve.footprints[i].faces()) {
      if (!validIndex(face, mesh.face_areas.size())) {
        continue;
      }
      // A face hit first at rank 1 and then at rank 3 moves to the rank 3 level. Its area thus
      // counts in one level only, and the total does not count it twice.
      const auto mapped = face_level.emplace(face, level->second);
      if (!mapped.second && levels[level->second].rank > levels[mapped.first->second].rank) {
        mapped.first->second = level->second;
      }
    }
  }
  std::vector<double> areas(levels.size(), 0.0);
  std::vector<int32_t> face_counts(levels.size(), 0);
  for (const auto & [face, level] : face_level) {
    areas[level] += mesh.face_areas[static_cast<std::size_t>(face)];
    ++face_counts[level];
  }
  double total = 0.0;
  for (const double area : areas) {
    total += area;
  }
  nlohmann::json by_level = nlohmann::json::object();
  nlohmann::json keys = nlohmann::json::array();
  nlohmann::json ratios = nlohmann::json::array();
  const PollutionAreaLevel * highest = nullptr;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    const PollutionAreaLevel & level = levels[k];
    // A threshold of 0 or less turns the check off. Reaching the threshold exactly counts as
    // exceeded.
    by_level[level.key] = {{"name", level.name}, {"rank", level.rank}, {"cls_ids", level.cls_ids},
      {"area_m2", areas[k]}, {"area_threshold_m2", level.area_threshold_m2},
      {"exceeded", level.area_threshold_m2 > 0.0 && areas[k] >= level.area_threshold_m2},
      {"n_faces", face_counts[k]}};
    // Keys and ratios are filled together in the order of the configured levels, so their entries
    // match by position.
    keys.push_back(level.key);
    // Without any polluted area the ratios are 0 instead of a division by zero.
    ratios.push_back(total > 0.0 ? areas[k] / total : 0.0);
    // No level yet counts as rank 0, so a level needs some area and a rank above 0 to become the
    // highest. Of equal ranks the earlier one stays.
    if (areas[k] > 0.0 && level.rank > (highest == nullptr ? 0 : highest->rank)) {
      highest = &level;
    }
  }
  result["pollution_area_by_level"] = std::move(by_level);
  // When no level qualifies, key and name are JSON null and the rank is 0.
  result["pollution_area_summary"] = {
    {"highest_level", highest == nullptr ? nlohmann::json() : nlohmann::json(highest->key)},
    {"highest_level_name", highest == nullptr ? nlohmann::json() : nlohmann::json(highest->name)},
    {"highest_rank", highest == nullptr ? 0 : highest->rank}, {"level_keys_by_rank", std::move(keys)},
    {"area_ratio_by_rank", std::move(ratios)}, {"total_area_m2", total}};
}

/// Kept dirts that the plan cleans: reachable and not old stains.
bool plannedDirt(const std::vector<DirtCloudMeta> & metas, const DirtSolve & solve, std::size_t i)
{
  // The record is indexed without a check, so callers must have one record per cloud. Old stains
  // can be in neither kept nor the areas once they were filtered out.
  return solve.kept.count(i) != 0 && solve.footprints[i].reachable() && !metas[i].is_old_stain;
}

/// Square centimetres of each planned dirt; a 1 mm cell shared by dirts of one class counts for
/// the first of them only. Also returns the total of all classes.
std::vector<double> dirtyAreas(const std::vector<Tarvic::DirtCloud> & clouds, const std::vector<DirtCloudMeta> & metas,
  const DirtSolve & solve, double & total)
{
  // Two passes: the first collects the distinct cells of each class, the second lets the dirts
  // take them in index order. With 300 and 200 cells of one class, 50 of them shared, the total is
  // 450 cells or 4.5 and the areas are 3.0 and 1.5.
  std::map<std::string, CellSet> class_cells;
  for (std::size_t i = 0; i < clouds.size(); ++i) {
    if (!plannedDirt(metas, solve, i)) {
      continue;
    }
    CellSet & cells = class_cells[metas[i].cls_str];
    cells.reserve(cells.size() + clouds[i].size());
    for (const auto & point : clouds[i]) {
      if (const auto cell = dirtAreaCell(point)) {
        cells.insert(*cell);
      }
    }
  }
  total = 0.0;
  for (const auto & entry : class_cells) {
    // A cell is 1 square millimetre, so 100 cells make one square centimetre. A cell hit by two
    // classes counts once for each. The sum has to be taken before the second pass erases the
    // cells.
    total += static_cast<double>(entry.second.size()) / 100.0;
  }
  std::vector<double> areas(clouds.size(), 0.0);
  for (std::size_t i = 0; i < clouds.size(); ++i) {
    if (!plannedDirt(metas, solve, i)) {
      continue;
    }
    CellSet & unclaimed = class_cells[metas[i].cls_str];
    std::size_t count = 0;
    for (const auto & point : clouds[i]) {
      const auto cell = dirtAreaCell(point);
      // Erasing succeeds only for the first point that falls in a cell, so this also keeps several
      // points of one dirt in the same cell from counting more than once.
      count += (cell && unclaimed.erase(*cell) != 0) ? 1 : 0;
    }
    areas[i] = static_cast<double>(count) / 100.0;
  }
  return areas;
}

std::string categoryName(const SolveContext & context, const std::string & cls_str)
{
  const auto category = context.settings.spot_clean_categories.find(cls_str);
  // A class without a configured category is shown under its own class string.
  return category == context.settings.spot_clean_categories.end() ? cls_str : category->second.name;
}

nlohmann::json poseIndexes(const Tarvic & mesh, const IdSetMap & segments, const std::set<int> * only)
{
  std::set<int> poses;
  for (const auto & entry : segments) {
    // A null filter lets all segments through. Several segments of one pose give a single index,
    // and the set makes the resulting array ascending.
    if (only == nullptr || only->count(entry.first) != 0) {
      poses.insert(poseIndexOf(mesh, entry.first));
    }
  }
  return poses;
}

nlohmann::json dirtDetails(const SolveContext & context, const Tarvic & mesh, const std::vector<DirtCloudMeta> & metas,
  const DirtSolve & solve, const std::vector<double> & dirty_areas)
{
  nlohmann::json details = nlohmann::json::array();
  // Old stains come first, with no faces, no area and no trajectories, so the position of an entry
  // in the array is not the dirt index.
  for (const DirtCloudMeta & meta : metas) {
    if (meta.is_old_stain) {
      details.push_back({{"cls_str", meta.cls_str}, {"name", categoryName(context, meta.cls_str)},
        {"stain_severity", std::max(1, meta.stain_severity)}, {"n_dirty_faces", 0}, {"dirty_area", 0.0},
        {"traj_indexes", nlohmann::json::array()}, {"min_clean_traj_indexes", nlohmann::json::array()},
        {"is_old_stain", true}, {"hit_confirmed", true}, {"stain_id", meta.stain_id}, {"bbox_2d", meta.bbox_2d}});
    }
  }
  const bool history_on = context.stain_history && context.stain_history->filterEnabled();
  for (std::size_t i = 0; i < metas.size(); ++i) {
    if (!plannedDirt(metas, solve, i)) {
      continue;
    }
    const DirtCloudMeta & meta = metas[i];
    const DirtFootprint & footprint = solve.footprints[i];
    // If any heavy dirt was found, kept holds just that one dirt, so the fixed class goes to it
    // alone. The class string also selects the category name.
    const std::string cls_str = solve.heavy.empty() ? meta.cls_str : kHeavyDirtClass;
    // The first list names all poses that reach the dirt, the second only those the plan chose;
    // the second can hold poses picked mainly for another dirt.
    nlohmann::json entry = {{"cls_str", cls_str}, {"name", categoryName(context, cls_str)},
      {"stain_severity", std::max(1, meta.stain_severity)},
      {"n_dirty_faces", static_cast<int32_t>(footprint.faces().size())}, {"dirty_area", dirty_areas[i]},
      {"traj_indexes", poseIndexes(mesh, footprint.segments(), nullptr)},
      {"min_clean_traj_indexes", poseIndexes(mesh, footprint.segments(), &solve.chosen)},
      {"hit_confirmed", meta.hit_confirmed}};
    // The key exists only while the history filter is on. Its value is false here, as plannedDirt
    // has left out the old stains.
    if (history_on) {
      entry["is_old_stain"] = meta.is_old_stain;
    }
    details.push_back(std::move(entry));
  }
  return details;
}

/// Polluted areas, dirt details and the total dirty area: only with one record per cloud.
void writeDirtSummaries(const SolveContext & context, const Tarvic & mesh, const std::vector<Tarvic::DirtCloud> & clouds,
  const std::vector<DirtCloudMeta> & metas, const DirtSolve & solve, nlohmann::json & result)
{
  // The functions called below index the metas by dirt index without checks. On a mismatch the
  // result simply lacks these keys; the plan itself is not affected.
  if (metas.empty() || metas.size() != clouds.size()) {
    return;
  }
  if (context.settings.pollution_levels_enabled && !context.settings.pollution_levels.empty()) {
    writePollutionAreas(context, mesh, metas, solve, result);
  }
  double total = 0.0;
  const std::vector<double> areas = dirtyAreas(clouds, metas, solve, total);
  result["dirt_details"] = dirtDetails(context, mesh, metas, solve, areas);
  result["total_dirty_area"] = total;
}

void logSolveTiming(const SolveContext & context, const std::string & service, const std::string & toilet_state,
  const std::string & body_part, const std::vector<Tarvic::DirtCloud> & clouds, const DirtSolve & solve,
  Clock::time_point output_start)
{
  // Counts the points of all clouds, including dirts that were left out of the plan.
  std::size_t points = 0;
  for (const auto & cloud : clouds) {
    points += cloud.size();
  }
  std::ostringstream line;
  line << "[timing][dirt_solve]";
  appendKeyValue(line, "service", service);
  appendKeyValue(line, "target", toilet_state + "/" + body_part);
  appendTimingCount(line, "clouds", clouds.size());
  appendTimingCount(line, "points", points);
  appendTimingCount(line, "dirty_faces", solve.dirty_faces.size());
  appendTimingCount(line, "clean_trajs", solve.segment_faces.size());
  appendTimingCount(line, "groups", solve.groups);
  appendTimingCount(line, "min_trajs", solve.chosen.size());
  appendTimingMs(line, "mark", solve.mark_ms);
  appendTimingMs(line, "grouping", solve.grouping_ms);
  appendTimingMs(line, "solve", solve.solve_ms);
  appendTimingMs(line, "viz", solve.viz_ms);
  appendTimingMs(line, "output", elapsedMs(output_start));
  appendTimingMs(line, "total", elapsedMs(solve.start));
  RCLCPP_INFO(context.logger, "%s", line.str().c_str());
}

/// Everything before the cover: marking, dirt scope, old stains, the heavy-dirt filter, the
/// dirt lists and the cover's input.
void prepareDirt(const SolveContext & context, Tarvic & mesh, const DirtQuery & query, const DirtSolveTarget & target,
  const std::vector<Tarvic::DirtCloud> & clouds, std::vector<DirtCloudMeta> & metas, DirtSolve & solve)
{
  // Clears marks an earlier query left on the mesh. The steps after it depend on their order: the
  // old-stain check needs planning, marking again needs its flags, the filter needs the final
  // marks, and lists and candidates need kept.
  mesh.resetDirtState();
  // One entry per cloud must exist before markDirtScope writes them by index.
  solve.footprints.resize(clouds.size());
  const auto mark_start = Clock::now();
  markDirtScope(context, mesh, query.body_part, clouds, metas, solve);
  checkOldStains(context, query.uuid, query.toilet_state, target.mesh_body_part, clouds, metas, solve);
  remarkRemaining(context, mesh, clouds, metas, solve);
  // The logged mark time includes the old-stain check and the second marking, not only the first.
  solve.mark_ms = elapsedMs(mark_start);
  filterHeavyDirts(context, mesh, query.body_part, clouds, metas, solve);
  // The lists are keyed by the mesh's body part if the target names one, otherwise by the part in
  // the query.
  buildDirtLists(target.mesh_body_part.empty() ? query.body_part : target.mesh_body_part, metas, solve);
  buildCandidateMaps(metas, solve);
}

/// The answer: plan keys, scenes, dirt lists and summaries; then the timing line.
nlohmann::json writeResult(const SolveContext & context, const Tarvic & mesh, BlockGroupResolver & resolver,
  TrajectoryCover & cover, const DirtQuery & query, const DirtSolveTarget & target, int tool_id,
  const std::vector<Tarvic::DirtCloud> & clouds, const std::vector<DirtCloudMeta> & metas, DirtSolve & solve,
  nlohmann::json viz_paths)
{
  const auto output_start = Clock::now();
  nlohmann::json result = nlohmann::json::object();
  writePlan(context, mesh, resolver, solve, std::move(cover.summary()), tool_id, query.solve_method,
    query.prefer_continuous, result);
  result["viz_result_paths"] = std::move(viz_paths);
  // The lists are moved out of the solve, so nothing after this point may read them there; the
  // summaries and the timing line do not.
  result["filtered_dirt_list"] = std::move(solve.filtered_list);
  result["matched_dirt_list"] = std::move(solve.matched_list);
  writeDirtSummaries(context, mesh, clouds, metas, solve, result);
  logSolveTiming(context, target.service, query.toilet_state, query.body_part, clouds, solve, output_start);
  return result;
}

const nlohmann::json & emptyLayout()
{
  // Static because the solve context keeps only a reference to the layout; a temporary would be
  // gone before the first phase read it.
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

}  // namespace

nlohmann::json dirtCloudMetaToJson(const DirtCloudMeta & meta)
{
  // Leaves out the stain id and match figures, which buildDirtLists adds for matched dirts.
  // center_3d is written whether or not has_center_3d is set.
  return {{"class_id", meta.class_id}, {"bbox_2d", meta.bbox_2d}, {"roi_mask_base64", meta.roi_mask_base64},
    {"roi_width", meta.roi_width}, {"roi_height", meta.roi_height}, {"center_3d", meta.center_3d},
    {"contour_b64", meta.contour_b64}, {"bbox_3d_min", meta.bbox_3d_min}, {"bbox_3d_max", meta.bbox_3d_max},
    {"hit_confirmed", meta.hit_confirmed}};
}

// The stain history is held as a plain pointer and not owned, so a non-null one must outlive the
// solver.
DirtSolver::DirtSolver(SolveSettings settings, StainHistoryManager * stain_history, DirtSceneWriter write_scenes)
: settings_(std::move(settings)), stain_history_(stain_history), write_scenes_(std::move(write_scenes))
{
}

nlohmann::json DirtSolver::solve(Tarvic & mesh, const DirtQuery & query, const DirtSolveTarget & target,
  const std::vector<Tarvic::DirtCloud> & clouds, std::vector<DirtCloudMeta> & metas, std::string * refusal) const
{
  // Without a register the empty layout applies: it has no groups and no stages, so each block
  // name forms its own group and the groups are solved one by one.
  const SolveContext context{settings_, stain_history_,
    settings_.pnt_register ? *settings_.pnt_register : emptyLayout(), rclcpp::get_logger(settings_.logger_name)};
  DirtSolve solve;
  prepareDirt(context, mesh, query, target, clouds, metas, solve);

  const SolveMethod method = solveMethodOf(query.solve_method);
  // May throw on a bad tool_id. By then the mesh is marked and the metas may be updated, but no
  // cover has run.
  const int tool_id = readToolId(target.roster_entry);
  const auto grouping_start = Clock::now();
  // One resolver serves both the cover and the coverage rows, so the rows find their block names
  // in its cache.
  BlockGroupResolver resolver(context.layout, query.toilet_state, query.body_part);
  TrajectoryCover cover(mesh, resolver, solve, method, query.prefer_continuous);
  solve.groups = cover.groupCount();
  solve.grouping_ms = elapsedMs(grouping_start);
  std::string refused;
  if (!runCover(context, query.toilet_state, query.body_part, cover, solve, refused)) {
    if (refusal != nullptr) {
      *refusal = std::move(refused);
    }
    // A JSON null, unlike the object of a finished plan, tells the caller that the plan was
    // refused. The mesh keeps its dirt marks.
    return nullptr;
  }

  // Rendered after the cover, because the scenes need the chosen segments. The time is logged as
  // viz and is not part of the output time, which starts in writeResult.
  const auto viz_start = Clock::now();
  nlohmann::json viz_paths = renderSolveScenes(context, write_scenes_, mesh, target.service, query.viz_save_path,
    solve.chosen);
  solve.viz_ms = elapsedMs(viz_start);
  return writeResult(context, mesh, resolver, cover, query, target, tool_id, clouds, metas, solve,
    std::move(viz_paths));
}

}  // namespace tarvic_ns
