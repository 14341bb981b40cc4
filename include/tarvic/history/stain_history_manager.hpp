// Per-toilet stain history: one JSON file per uuid that remembers every stain still seen after a
// cleaning run, promotes stains that survive run after run to confirmed old stains, and lets the
// dirt services recognise them.
//
// The history is the only state the robot accumulates over weeks, so the store treats it like a
// small database: strict validation on load, backup and reset of a bad file, atomic and durable
// saves, and locking that holds within the process (one mutex per uuid) and across processes
// (an advisory lock file beside each history file).
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <orvane_base_utils/json_utils.hpp>
#include <rclcpp/rclcpp.hpp>

#include "tarvic/history/file_lock_utils.hpp"
#include "tarvic/projection/dirt_yolo_projector.hpp"

namespace tarvic_ns
{

namespace stain_matching
{
class ContourMeasuresCache;
class ContourSession;
}  // namespace stain_matching

class StainHistoryManager
{
public:
  /// History settings ("stain_history" block of the stain-history configuration).
  struct Config
  {
    /// The history is in use; match and update do their work only when true.
    bool filter_enabled = false;
    /// 0: 3-D distance only; 1: contour only; 2: 3-D distance and contour.
    int32_t match_mode = 2;
    /// Largest centre distance (metres) that still matches.
    float match_radius_m = 0.05F;
    /// Largest Hu-moment contour distance that still matches.
    float contour_match_thresh = 0.3F;
    /// Smallest Dice overlap with which two elongated stains match; <= 0 disables that test.
    float elongated_contour_dice_thresh = 0.68F;
    float elongated_pca_ratio_thresh = 1.25F;
    float elongated_skeleton_ratio_thresh = 8.0F;
    float elongated_skeleton_diagonal_thresh = 1.05F;
    float elongated_fill_ratio_thresh = 0.6F;
    int32_t elongated_min_foreground_pixels = 20;
    /// Sightings after which a record becomes "confirmed".
    int32_t confirmed_match_count = 6;
    /// Largest lifetimes that mean anything: from 1970 they pass 9999-12-31T23:59:59+08:00,
    /// where computed stamps stop (the latest stamp the file format holds).
    static constexpr int32_t kMaxExpireDays = 2932897;
    static constexpr int32_t kMaxNormalExpireHours = kMaxExpireDays * 24;
    /// Days a confirmed record lives after its confirmation.
    int32_t expire_days = 7;
    /// Hours a new record lives; <= 0: it does not expire.
    int32_t normal_expire_hours = 0;
    /// After an update, drop the unconfirmed records of the updated body parts that nothing hit.
    bool delete_non_hit = false;
    /// Directory of the history files, relative to the base directory unless absolute.
    std::filesystem::path history_dir = "stain_history";
    /// Detection classes the history leaves alone.
    std::set<int32_t> ignore_class_ids;
    /// Body-part renames applied on load: name in the file -> name used.
    std::map<std::string, std::string> mesh_body_part_alias;
    /// Old-stain lookup searches every class of the body part, not only the instance's class.
    bool cross_class_match = false;
    /// Longest history file read or written: the utility library reader's cap. An update whose
    /// saved text would be longer is refused with the file left as it was, so that the history
    /// never grows into a file that can no longer be read. Not a configuration key; tests lower it.
    std::size_t max_file_bytes = orvane_base_utils::kMaxDataFileBytes;
    /// The decode ledger of one update or lookup: decoding and outlining (nanoseconds of one core,
    /// as the input boundary estimates them from the image header) it may spend on the contours,
    /// new and stored, whose measures are not kept yet; 0 is the input boundary's
    /// kMaxRequestDecodeCost. Not a configuration key; tests lower it.
    uint64_t max_contour_decode_cost = 0;
    /// Pixels of the contour images whose shape features one update or lookup may make; 0 is the
    /// input boundary's kMaxContourFeaturePixels. Not a configuration key; tests lower it.
    std::size_t max_contour_feature_pixels = 0;
    /// Most memory the measures of contours kept across calls may hold (least recently used go
    /// first); 0 keeps none. Not a configuration key.
    std::size_t contour_cache_bytes = std::size_t{64} << 20;
  };

  /// One stored stain.
  struct StainRecord
  {
    std::string stain_id;
    std::array<float, 3> center_3d{};
    /// Image box x1, y1, x2, y2 of the detection that last set the geometry.
    std::array<float, 4> bbox_2d{};
    /// Base64 PNG of the detection's contour; empty when there is none.
    std::string contour_b64;
    /// "normal", "candidate" or "confirmed".
    std::string status;
    bool has_bbox_3d = false;
    std::array<float, 3> bbox_3d_min{};
    std::array<float, 3> bbox_3d_max{};
    int32_t lifetime_match_count = 0;
    std::string first_seen_at;
    std::string last_seen_at;
    /// Empty before the promotion to "confirmed".
    std::string confirmed_at;
    /// Empty: never expires.
    std::string expires_at;
  };

  /// Body part -> class id -> records in stored order.
  using BodyPartBuckets = std::map<int32_t, std::vector<StainRecord>>;

  /// One history file in memory.
  struct HistoryFile
  {
    /// Version of the file that was read (5 or 6); always written as 6.
    int32_t schema_version = 6;
    /// Time of the last save; an empty value is replaced by the current time when written.
    std::string updated_at;
    std::map<std::string, BodyPartBuckets> body_parts;
  };

  struct UpdateCounts
  {
    std::size_t input_instances = 0;
    /// Instances that matched a stored, unconfirmed record.
    std::size_t matched_existing = 0;
    std::size_t new_records = 0;
  };

  /// What one history update did.
  struct UpdateResult
  {
    /// History before the update (after a reset of a bad file); null when no file existed.
    nlohmann::json history_before;
    /// History as saved.
    nlohmann::json history_after;
    std::size_t input_instances = 0;
    std::size_t matched_existing = 0;
    std::size_t new_records = 0;
    std::map<std::string, UpdateCounts> by_body_part;
    /// Why the update changed nothing (unreadable file, lock, size limit, ...); empty when saved.
    std::string failure;
  };

  /// One stored stain prepared for drawing.
  struct VisualizationRecord
  {
    std::string stain_id;
    std::string status;
    int32_t lifetime_match_count = 0;
    std::array<float, 3> center_3d{};
    bool has_bbox_3d = false;
    std::array<float, 3> bbox_3d_min{};
    std::array<float, 3> bbox_3d_max{};
  };

  using Point3f = std::array<float, 3>;
  using PointCloud = std::vector<Point3f>;

  /// Resolves the history directory against `base_dir` and, when the history is enabled, creates
  /// it; when that fails the history is disabled (WARN). Throws std::filesystem::filesystem_error
  /// only when the directory's existence cannot be tested.
  StainHistoryManager(
    const std::filesystem::path & base_dir, Config config, const rclcpp::Logger & logger);

  ~StainHistoryManager();

  StainHistoryManager(const StainHistoryManager &) = delete;
  StainHistoryManager & operator=(const StainHistoryManager &) = delete;

  // --- store ------------------------------------------------------------------------------------

  /// A uuid names a file: non-empty, at most 128 bytes of [A-Za-z0-9._-], not "." or "..".
  static bool isValidUuid(const std::string & uuid);

  /// The in-process mutex of a uuid (created on first use, kept for the store's lifetime).
  std::mutex & getFileMutex(const std::string & uuid) const;

  /// history_dir / "<uuid>.json"; the uuid is not checked (callers validate it first).
  std::filesystem::path historyPath(const std::string & uuid) const;
  /// Earlier backups kept beside the newest one; the oldest goes first when a new one arrives.
  static constexpr int kEarlierBackupsKept = 4;
  /// history_dir / "<uuid>_backup.json": the newest backup of an invalid history file.
  std::filesystem::path historyBackupPath(const std::string & uuid) const;
  /// history_dir / "<uuid>_backup.json.<n>": the n-th earlier backup (1 = the most recent of
  /// them, kEarlierBackupsKept = the oldest). The suffix keeps them apart from any uuid's files.
  std::filesystem::path earlierBackupPath(const std::string & uuid, int n) const;
  /// historyPath + ".lock".
  std::filesystem::path historyLockPath(const std::string & uuid) const;

  /// Reads and validates a schema 5 or 6 history file. A missing file gives an empty history and
  /// true; invalid content or a failed read gives false (WARN). Takes no lock.
  bool loadHistory(const std::string & uuid, HistoryFile & out) const;
  /// Loads the history for a read-modify-write. A file whose text was read whole and proved
  /// invalid (syntax, duplicate key, validation) is backed up and replaced (in memory) by an
  /// empty history; a file that could not be read (I/O error, longer than max_file_bytes,
  /// exhausted memory) gives false and stays untouched. On false, `failure` (when given) says
  /// why. Takes no lock.
  bool prepareHistoryForUpdate(
    const std::string & uuid, HistoryFile & out, std::string * failure = nullptr) const;
  /// Writes the history atomically and durably (temporary file, fsync, rename, fsync of the
  /// directory). A text longer than max_file_bytes is not written: false, the file unchanged.
  /// Takes no lock.
  bool saveHistory(const std::string & uuid, const HistoryFile & history) const;

  /// JSON value of a history file as it is written (schema 6).
  nlohmann::json historyToJson(const HistoryFile & history) const;

  // --- time stamps (fixed UTC+8, independent of the machine's time zone) -------------------------

  static std::string nowBeijingString();
  static std::string addDays(const std::string & stamp, int days);
  static std::string addHours(const std::string & stamp, int hours);
  /// True when the stamp lies before the current second; an empty or broken stamp never expires.
  static bool isExpired(const std::string & stamp);

  // --- matching ---------------------------------------------------------------------------------

  /// Whether a new instance (centre, contour text) is the stain of `record` under the settings.
  bool matchRecord(
    const StainRecord & record, const Point3f & center, const std::string & contour_b64) const;
  /// Hu-moment shape distance of two contour images; 1e9 when it cannot be measured.
  float contourDistance(const std::string & a, const std::string & b) const;
  /// Dice overlap of two normalised elongated masks; -1 when either is missing or not elongated.
  float elongatedContourDice(const std::string & a, const std::string & b) const;

  // --- operations -------------------------------------------------------------------------------

  /// Flags the instances that match a confirmed, unexpired stain of the body part as old stains
  /// and gives every other one a reason. Read-only; gives up at once when an update holds the
  /// history file.
  bool matchConfirmedOldStains(
    const std::string & uuid, const std::string & toilet_state, const std::string & body_part,
    const std::vector<PointCloud> & clouds, std::vector<DirtCloudMeta> & metas);

  /// Folds the dirt left after a cleaning run (by body part) into the history and saves it.
  /// True without doing anything while the history is disabled. False, with nothing changed, for
  /// an invalid uuid, a body-part name that is empty or one of the file's root keys
  /// ("schema_version", "updated_at"), or an instance with a negative class, a missing or
  /// non-finite centre, 2-D box or 3-D box, or a 3-D box whose minimum exceeds its maximum; and
  /// for a history that cannot be locked, read, backed up or saved, or whose saved text would be
  /// longer than max_file_bytes. On false, result->failure says which.
  bool updateHistoryAfterCleaning(
    const std::string & uuid, std::map<std::string, std::vector<DirtCloudMeta>> & instances,
    UpdateResult * result = nullptr);
  /// The same for one body part.
  bool updateHistoryAfterCleaning(
    const std::string & uuid, const std::string & body_part, std::vector<DirtCloudMeta> & metas);
  /// The same for one body part, taking each instance's centre and 3-D box from its cloud.
  bool updateHistoryAfterCleaning(
    const std::string & uuid, const std::string & toilet_state, const std::string & body_part,
    const std::vector<PointCloud> & clouds, std::vector<DirtCloudMeta> & metas);

  /// Promotes a record to "confirmed" once it has been seen often enough.
  void updateStateMachine(StainRecord & record) const;
  /// A new stain id: 8 lowercase hexadecimal digits from a process-wide counter.
  static std::string generateStainId();

  /// The stored stains of one body part whose status is in `statuses` (all when empty).
  bool getVisualizationRecords(
    const std::string & uuid, const std::string & body_part,
    const std::set<std::string> & statuses, std::vector<VisualizationRecord> & out) const;

  // --- owner's view -----------------------------------------------------------------------------

  const std::filesystem::path & baseDir() const { return base_dir; }
  const std::filesystem::path & historyDir() const { return history_dir; }
  /// The store's own settings (filter_enabled is cleared when the directory cannot be created).
  const Config & getConfig() const { return config; }
  bool filterEnabled() const { return config.filter_enabled; }

private:
  enum class LoadOutcome { Loaded, ContentError, ReadError };
  /// loadHistory, telling an invalid file apart from one that could not be read; the read error,
  /// naming the file, goes to `read_error` (when given).
  LoadOutcome loadHistoryFile(
    const std::string & uuid, HistoryFile & out, std::string * read_error = nullptr) const;
  /// How a history is opened: as stored, under a shared lock; or for an update, under an
  /// exclusive lock, an invalid file being backed up and reset first.
  enum class HistoryAccess { Read, Update };
  /// A history opened under its lock file, the lock held for as long as this lives.
  struct LockedHistory
  {
    ScopedFileLock lock;
    HistoryFile file;
    /// The history file was there once the lock was held (asked for updates only).
    bool existed = false;
    /// False after the failure's own warning (none when the file could not even be checked).
    bool opened = false;
    /// Why it was not opened.
    std::string failure;
  };
  /// Takes the lock file of `uuid` (waiting for it when `wait`), then loads its history.
  /// `lock_failure` is the warning's text for a lock that could not be had.
  LockedHistory openLockedHistory(const std::string & uuid, HistoryAccess access, bool wait,
    const char * lock_failure) const;
  /// Copies an invalid history file to the newest backup, moving earlier backups down the line;
  /// empty when done, else why not.
  std::string backUpInvalidHistory(const std::string & uuid) const;

  /// Writes what the history held before an update into `result` (when asked for and a file
  /// existed); false, with a warning and result->failure, when that record could not be built.
  bool recordHistoryBefore(
    const std::string & uuid, const LockedHistory & opened, UpdateResult * result) const;
  /// Removes expired records and the classes the history ignores, over the whole history.
  void dropExpiredAndIgnored(HistoryFile & history) const;
  /// Folds one body part's instances into the history, class by class.
  void updateBodyPart(
    const std::string & uuid, const std::string & body_part, std::vector<DirtCloudMeta> & metas,
    HistoryFile & history, const std::string & now, std::set<std::string> & used_ids,
    stain_matching::ContourSession & contours, UpdateResult * result);
  /// Writes `history` as saveHistory does; empty when saved, else why not (nothing written).
  /// The JSON value written goes to result->history_after.
  std::string saveHistoryFile(
    const std::string & uuid, const HistoryFile & history, UpdateResult * result) const;

  /// The class bucket an update works on, for its warnings.
  struct ClassBucketScope
  {
    const std::string & uuid;
    const std::string & body_part;
    int32_t class_id;
  };
  struct InstanceHits;
  void updateClassBucket(
    const ClassBucketScope & scope, std::vector<StainRecord> & bucket,
    std::vector<DirtCloudMeta> & metas, const std::vector<std::size_t> & indices,
    const std::string & now, std::set<std::string> & hit_ids, std::set<std::string> & used_ids,
    stain_matching::ContourSession & contours, UpdateCounts * part_counts, UpdateResult * result);
  /// Which stored records each instance matches, with the nearest unconfirmed and confirmed one.
  std::vector<InstanceHits> collectInstanceHits(
    const std::vector<StainRecord> & bucket, const std::vector<DirtCloudMeta> & metas,
    const std::vector<std::size_t> & indices, stain_matching::ContourSession & contours) const;
  /// Marks the instances that match a confirmed record as old stains; gives, per record, the
  /// other instances that matched it.
  std::vector<std::vector<std::size_t>> takeConfirmedHits(
    const ClassBucketScope & scope, const std::vector<StainRecord> & bucket,
    std::vector<DirtCloudMeta> & metas, const std::vector<std::size_t> & indices,
    const std::vector<InstanceHits> & hits) const;
  /// Counts a sighting on every record an instance matched and moves it when unambiguous.
  void refreshHitRecords(
    std::vector<StainRecord> & bucket, const std::vector<DirtCloudMeta> & metas,
    const std::vector<std::size_t> & indices, const std::vector<InstanceHits> & hits,
    const std::vector<std::vector<std::size_t>> & hitters, const std::string & now,
    std::set<std::string> & hit_ids) const;
  /// Links each unconfirmed instance to its nearest record, or stores it as a new one.
  void linkOrAddRecords(
    std::vector<StainRecord> & bucket, std::vector<DirtCloudMeta> & metas,
    const std::vector<std::size_t> & indices, const std::vector<InstanceHits> & hits,
    const std::string & now, std::set<std::string> & hit_ids, std::set<std::string> & used_ids,
    UpdateCounts * part_counts, UpdateResult * result) const;
  StainRecord newStainRecord(
    const DirtCloudMeta & meta, const std::string & now, std::set<std::string> & used_ids) const;

  /// The contours of one call, within the call's budgets.
  stain_matching::ContourSession contourSession() const;
  /// One WARN for the stored contours a call left unmeasured, and one for the contours it left
  /// without shape features, if any.
  void warnUnmeasuredContours(const stain_matching::ContourSession & contours, const char * call,
    const std::string & uuid) const;

  std::filesystem::path base_dir;
  std::filesystem::path history_dir;
  Config config;
  rclcpp::Logger logger;
  /// Measures of the contours met so far, so that a stored contour is decoded once, not at every
  /// update of its spot.
  std::unique_ptr<stain_matching::ContourMeasuresCache> contour_cache;
  mutable std::map<std::string, std::mutex> file_mutexes;
  mutable std::mutex file_mutexes_mutex;
};

}  // namespace tarvic_ns
