/*
 * Converts a build strategy between JSON and BuildStrategyConfig. Both parsing entry points hand
 * an object node to readStrategyObject, which starts from the caller's defaults and overrides what
 * the node names, so a partial node is valid. parseBuildStrategyConfig also searches a larger
 * config, trying its keys in a fixed order.
 */
#include "tarvic/coverage/build_strategy.hpp"

#include <string>

#include "tarvic_common.hpp"

namespace tarvic_ns
{
namespace
{

// Only an absent key gives the fallback; a key that is present goes through jsonNumber, even when
// its value is null.
double numberOr(const nlohmann::json & node, const char * key, double fallback)
{
  const auto it = node.find(key);
  return it == node.end() ? fallback : jsonNumber(*it);
}

// `node` must be an object.
BuildStrategyConfig readStrategyObject(const nlohmann::json & node, const BuildStrategyConfig & base)
{
  BuildStrategyConfig out = base;

  std::string type_text = buildStrategyTypeName(base.type);
  if (const auto it = node.find("type"); it != node.end()) {
    type_text = it->get<std::string>();
  }
  // Any text other than vertical_column becomes capsule.
  out.type = type_text == "vertical_column" ?
    BuildStrategyType::vertical_column : BuildStrategyType::capsule;

  // sphere and path_cylinder both became capsule above and differ only in the swept flag, which
  // they fix regardless of the enable keys.
  if (type_text == "sphere") {
    out.enable_swept_segments = false;
  } else if (type_text == "path_cylinder") {
    out.enable_swept_segments = true;
  } else {
    // The first key present decides and the rest are not read; with none, the flag from base
    // stays.
    for (const char * key : {"enable_swept_segments", "enable_connection", "enable_cylinder"}) {
      if (const auto it = node.find(key); it != node.end()) {
        out.enable_swept_segments = it->get<bool>();
        break;
      }
    }
  }

  out.radius = numberOr(node, "radius", base.radius);
  out.cylinder_radius = numberOr(node, "cylinder_radius", base.cylinder_radius);
  out.axis_length = numberOr(node, "axis_length", base.axis_length);
  return out;
}

}  // namespace

std::string buildStrategyTypeName(BuildStrategyType type)
{
  return static_cast<std::int32_t>(type) == 1 ? "vertical_column" : "capsule";
}

nlohmann::json buildStrategyToJson(const BuildStrategyConfig & cfg)
{
  nlohmann::json out = nlohmann::json::object();
  out["axis_length"] = cfg.axis_length;
  out["cylinder_radius"] = cfg.cylinder_radius;
  out["enable_swept_segments"] = cfg.enable_swept_segments;
  out["radius"] = cfg.radius;
  out["type"] = buildStrategyTypeName(cfg.type);
  return out;
}

BuildStrategyConfig buildStrategyFromJson(
  const nlohmann::json & node, const BuildStrategyConfig & defaults)
{
  if (!node.is_object()) {
    return defaults;
  }
  return readStrategyObject(node, defaults);
}

BuildStrategyConfig parseBuildStrategyConfig(
  const nlohmann::json & cfg, const BuildStrategyConfig & defaults, bool legacy_swept_segments)
{
  if (!cfg.is_object()) {
    return defaults;
  }
  // A value that is not an object is passed over, so the next key still gets its turn.
  if (const auto it = cfg.find("build_strategy"); it != cfg.end() && it->is_object()) {
    return readStrategyObject(*it, defaults);
  }
  if (const auto it = cfg.find("default_build_strategy"); it != cfg.end() && it->is_object()) {
    return readStrategyObject(*it, defaults);
  }
  // Flat form: one number serves as both radii, the caller supplies the swept flag, and
  // axis_length stays at its default.
  if (const auto it = cfg.find("capsule_radius"); it != cfg.end()) {
    const double r = jsonNumber(*it);
    BuildStrategyConfig out = defaults;
    out.type = BuildStrategyType::capsule;
    out.radius = r;
    out.cylinder_radius = r;
    out.enable_swept_segments = legacy_swept_segments;
    return out;
  }
  return defaults;
}

}  // namespace tarvic_ns
