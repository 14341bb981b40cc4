/*
 * Loads the built shared library at run time, looks up the node factory by its registered class
 * name and creates a node through it, so a missing registration or a throwing constructor fails
 * here. The global environment keeps rclcpp initialised around the whole run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <class_loader/class_loader.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rclcpp_components/node_factory.hpp>

#include "support/temp_dir.hpp"

namespace
{

class RosEnvironment : public ::testing::Environment
{
public:
  void SetUp() override { rclcpp::init(0, nullptr); }
  void TearDown() override { rclcpp::shutdown(); }
};

const ::testing::Environment * const g_ros = ::testing::AddGlobalTestEnvironment(new RosEnvironment);

TEST(TarvicComponent, LibraryRegistersTheNodeFactoryByName)
{
  const char * binary_dir = std::getenv("TARVIC_BINARY_DIR");
  const std::string library = std::string(binary_dir ? binary_dir : "..") + "/libtarvic_lib.so";
  class_loader::ClassLoader loader(library);
  const std::vector<std::string> classes = loader.getAvailableClasses<rclcpp_components::NodeFactory>();
  const std::string name = "rclcpp_components::NodeFactoryTemplate<tarvic_ns::TarvicNode>";
  ASSERT_NE(std::find(classes.begin(), classes.end(), name), classes.end());

  tarvic_test::TempDir dir;
  auto factory = loader.createInstance<rclcpp_components::NodeFactory>(name);
  {
    // The wrapper lives in an inner scope so that the node is gone before the factory is released
    // and the loader unloads the library holding their code.
    auto wrapper = factory->create_node_instance(
      rclcpp::NodeOptions().parameter_overrides({rclcpp::Parameter("map_dir", dir.file("maps"))}));
    auto base = wrapper.get_node_base_interface();
    ASSERT_TRUE(base);
    EXPECT_STREQ(base->get_name(), "tarvic_node");
  }
  factory.reset();
}

}  // namespace
