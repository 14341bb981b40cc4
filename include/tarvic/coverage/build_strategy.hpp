// How a recorded cleaning trajectory becomes the sweep volume that decides which faces it cleans.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvic_ns
{

/// Sweep shape family. Stored as a 32-bit integer in memory; written by name in JSON.
enum class BuildStrategyType : std::int32_t
{
  capsule = 0,          // sphere per point, optionally cylinders between consecutive points
  vertical_column = 1,  // upright cylinder per point, optionally swept columns between points
};

struct BuildStrategyConfig
{
  BuildStrategyType type = BuildStrategyType::capsule;
  /// Sphere and cylinder radius of the capsule strategy, metres.
  double radius = 0.04;
  /// Capsule: also build the cylinders between consecutive points. Vertical column: also build
  /// the swept column segments between consecutive points.
  bool enable_swept_segments = true;
  /// Radius of the vertical columns and swept column segments, metres.
  double cylinder_radius = 0.04;
  /// Height of the vertical columns and swept column segments, centred on the point, metres.
  double axis_length = 0.06;
};

/// "vertical_column" for 1, "capsule" for every other value (out-of-range values included).
std::string buildStrategyTypeName(BuildStrategyType type);

/// {"axis_length", "cylinder_radius", "enable_swept_segments", "radius", "type"}.
nlohmann::json buildStrategyToJson(const BuildStrategyConfig & cfg);

/// A stored strategy object read on top of `defaults`; anything but an object gives `defaults`.
/// Accepts the type aliases "sphere" and "path_cylinder" and the older flag keys
/// "enable_connection" / "enable_cylinder". A present key of the wrong JSON type throws
/// nlohmann::json::type_error.
BuildStrategyConfig buildStrategyFromJson(
  const nlohmann::json & node, const BuildStrategyConfig & defaults);

/// The strategy of a configuration block (such as "traj_marking"): its "build_strategy" object,
/// else its "default_build_strategy" object, else the legacy "capsule_radius" form (capsule type,
/// both radii set to it, swept segments = `legacy_swept_segments`), else `defaults`.
/// A non-object block gives `defaults`; a present key of the wrong JSON type throws
/// nlohmann::json::type_error.
BuildStrategyConfig parseBuildStrategyConfig(
  const nlohmann::json & cfg, const BuildStrategyConfig & defaults, bool legacy_swept_segments);

}  // namespace tarvic_ns
