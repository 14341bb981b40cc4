// Loading a node component by library and class name, and the launcher program's body.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <class_loader/class_loader.hpp>

#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/utilities.hpp"
#include "rclcpp_components/node_factory.hpp"
#include "rclcpp_components/node_launcher.hpp"

namespace rclcpp_components
{

// Takes over all three parts, so the library cannot be unloaded by the caller while the node
// exists.
LoadedNode::LoadedNode(
  std::unique_ptr<class_loader::ClassLoader> loader, std::shared_ptr<NodeFactory> factory,
  NodeInstanceWrapper wrapper)
: loader_(std::move(loader)), factory_(std::move(factory)), wrapper_(std::move(wrapper)) {}

LoadedNode::~LoadedNode()
{
  // The node's code lives in the library: release the node and the factory before unloading.
  wrapper_ = NodeInstanceWrapper();
  factory_.reset();
  loader_.reset();
}

std::string LoadedNode::library_path() const
{
  // Empty when there is no loader.
  return loader_ ? loader_->getLibraryPath() : std::string();
}

std::string resolve_component_library(
  const std::string & library_name, const std::vector<std::string> & search_dirs)
{
  // Any slash counts, so "./libx.so" also skips search_dirs.
  if (library_name.find('/') != std::string::npos) {
    return library_name;
  }
  for (const auto & dir : search_dirs) {
    // Joining an empty directory would give the bare name, which would then be looked up in the
    // current directory.
    if (dir.empty()) {
      continue;
    }
    const std::filesystem::path candidate = std::filesystem::path(dir) / library_name;
    // With an error code, a missing or unreadable directory counts as not found instead of
    // throwing, and the search goes on.
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      return candidate.string();
    }
  }
  return library_name;
}

std::unique_ptr<LoadedNode> load_node(
  const std::string & library_path, const std::string & class_name, const rclcpp::NodeOptions & options)
{
  // Declared before the factory and the wrapper, so if creating the node throws, those are
  // destroyed first and the library is still loaded while their code runs.
  std::unique_ptr<class_loader::ClassLoader> loader;
  try {
    loader = std::make_unique<class_loader::ClassLoader>(library_path);
  } catch (const class_loader::ClassLoaderException & e) {
    throw std::runtime_error("Failed to load library '" + library_path + "': " + e.what());
  }
  for (const auto & available : loader->getAvailableClasses<NodeFactory>()) {
    // The match is exact: "ns::Class" does not find
    // "rclcpp_components::NodeFactoryTemplate<ns::Class>".
    if (available != class_name) {
      continue;
    }
    std::shared_ptr<NodeFactory> factory = loader->createInstance<NodeFactory>(available);
    NodeInstanceWrapper wrapper = factory->create_node_instance(options);
    // Moving the loader along with the node keeps the library loaded after this function returns.
    return std::make_unique<LoadedNode>(std::move(loader), std::move(factory), std::move(wrapper));
  }
  throw std::runtime_error(
    "Failed to find class with the requested plugin name '" + class_name + "' in the loaded library '" +
    library_path + "'");
}

int run_component_main(
  int argc, char ** argv, const std::string & library_name, const std::string & class_name,
  const std::vector<std::string> & search_dirs)
{
  auto args = rclcpp::init_and_remove_ros_arguments(argc, argv);
  const rclcpp::Logger logger = rclcpp::get_logger("rclcpp_components");
  int exit_code = 0;
  try {
    rclcpp::executors::SingleThreadedExecutor exec;
    rclcpp::NodeOptions options;
    // The node receives the arguments left after the ROS ones were removed.
    options.arguments(args);
    const std::string library_path = resolve_component_library(library_name, search_dirs);
    RCLCPP_DEBUG(logger, "Load library %s", library_path.c_str());
    auto loaded = load_node(library_path, class_name, options);
    RCLCPP_DEBUG(logger, "Instantiated class %s", class_name.c_str());
    // Declared after loaded, so this reference to the node is released before loaded unloads the
    // library.
    auto node = loaded->get_node_base_interface();
    exec.add_node(node);
    exec.spin();
    // exec was declared first and outlives loaded, so it must let go of the node before the
    // library is unloaded.
    exec.remove_node(node);
  } catch (const std::exception & e) {
    // Unwinding has already destroyed loaded and exec here. Turning the exception into an exit
    // code lets the shutdown below run after a failure too.
    RCLCPP_FATAL(logger, "Exception: %s", e.what());
    exit_code = 1;
  }
  rclcpp::shutdown();
  return exit_code;
}

}  // namespace rclcpp_components
