// Loads a component library by name through class_loader and creates a node from one of its
// registered factories; the program generated for a registered node is built on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rclcpp/node_options.hpp"
#include "rclcpp_components/node_instance_wrapper.hpp"

namespace class_loader
{
class ClassLoader;
}

namespace rclcpp_components
{

class NodeFactory;

/// A node together with the loaded library its code lives in; the library stays loaded for as
/// long as this object exists.
class LoadedNode
{
public:
  LoadedNode(
    std::unique_ptr<class_loader::ClassLoader> loader, std::shared_ptr<NodeFactory> factory,
    NodeInstanceWrapper wrapper);
  ~LoadedNode();
  LoadedNode(const LoadedNode &) = delete;
  LoadedNode & operator=(const LoadedNode &) = delete;

  NodeInstanceWrapper & wrapper() { return wrapper_; }
  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr get_node_base_interface()
  {
    return wrapper_.get_node_base_interface();
  }
  /// Path the library was loaded from.
  std::string library_path() const;

private:
  // Declared in this order so that the node goes first, then its factory, then the library.
  std::unique_ptr<class_loader::ClassLoader> loader_;
  std::shared_ptr<NodeFactory> factory_;
  NodeInstanceWrapper wrapper_;
};

/// Full path of a library given by name ("libtarvic_lib.so"): the first of `search_dirs` that
/// holds it, else the name unchanged for the dynamic loader's own search. A name with a '/' is
/// returned as is.
std::string resolve_component_library(
  const std::string & library_name, const std::vector<std::string> & search_dirs);

/// Loads the library and creates the node registered under `class_name`
/// ("rclcpp_components::NodeFactoryTemplate<ns::Class>"). Throws std::runtime_error when the
/// library cannot be loaded or does not register that class.
std::unique_ptr<LoadedNode> load_node(
  const std::string & library_path, const std::string & class_name,
  const rclcpp::NodeOptions & options = rclcpp::NodeOptions());

/// The body of a launcher program: init, load, spin on a single-threaded executor until
/// shutdown. Returns the exit code (0 on a normal shutdown, 1 when the node could not be made).
int run_component_main(
  int argc, char ** argv, const std::string & library_name, const std::string & class_name,
  const std::vector<std::string> & search_dirs = {});

}  // namespace rclcpp_components
