// "/tarvic_dirt" and the dirt query that both dirt services run.
#include "tarvic_node_dirt.hpp"

#include <stdexcept>

#include "tarvic/node/tarvic_node.hpp"

namespace tarvic_ns
{

nlohmann::json TarvicNode::processDirt(const std::string &, const std::string &, const std::string &,
  const std::vector<Tarvic::DirtCloud> &, const std::string &, const std::string &, const std::string &,
  const std::string &, bool, const std::string &, std::vector<DirtCloudMeta> &, const std::string &)
{
  throw std::runtime_error("processDirt is not available yet");
}

nlohmann::json TarvicNode::solveDirtOnMesh(Tarvic &, const std::string &, const std::string &,
  const std::string &, const std::string &, const nlohmann::json &, const std::vector<Tarvic::DirtCloud> &,
  const std::string &, bool, const std::string &, std::vector<DirtCloudMeta> &, const std::string &)
{
  throw std::runtime_error("solveDirtOnMesh is not available yet");
}

nlohmann::json dirtCloudMetaToJson(const DirtCloudMeta &)
{
  throw std::runtime_error("dirtCloudMetaToJson is not available yet");
}

std::string resolveBlockGroup(const nlohmann::json &, const std::string &, const std::string &,
  const std::string &)
{
  throw std::runtime_error("resolveBlockGroup is not available yet");
}

}  // namespace tarvic_ns
