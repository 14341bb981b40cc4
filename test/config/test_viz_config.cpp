// The visualisation configuration reader.
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "support/log_capture.hpp"
#include "support/shipped_config.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/config/viz_config.hpp"

namespace
{

using nlohmann::json;
using tarvic_test::LogCapture;
using tarvic_test::TempDir;
using tarvic_test::kConfigTestLogger;
using tarvic_test::shippedConfig;

constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;

TEST(VizConfig, MissingFileGivesAnEmptyObject)
{
  // The directory is new and nothing is written into it, so the named file cannot exist. An empty
  // path must be treated the same way.
  TempDir dir;
  for (const std::string & missing : {std::string(), dir.file("viz_config.yaml")}) {
    LogCapture logs;
    // The result is an empty object and not null, so callers can look up keys in it without first
    // checking that a file was found.
    EXPECT_EQ(tarvic_ns::loadVizConfig(missing, kConfigTestLogger), json::object());
    EXPECT_EQ(logs.count("viz_config not found at " + missing + "; using built-in viz defaults", kWarn), 1);
  }
}

TEST(VizConfig, ShippedFileIsKeptWhole)
{
  LogCapture logs;
  const std::string path = shippedConfig("viz_config.yaml");
  const json viz = tarvic_ns::loadVizConfig(path, kConfigTestLogger);
  EXPECT_EQ(logs.count("Viz config loaded: " + path, kInfo), 1);
  ASSERT_TRUE(viz.is_object());
  for (const char * service : {"tarvic_build", "tarvic_dirt", "tarvic_dirt_yolo"}) {
    // ASSERT ends the test here with the service's name; going on would make at() throw a less
    // helpful exception.
    ASSERT_TRUE(viz.contains(service)) << service;
    EXPECT_TRUE(viz.at(service).at("default").is_object());
    EXPECT_TRUE(viz.at(service).at("outputs").is_array());
  }
  // Index 0 makes the order of the outputs part of the expectation: the .glb entry has to stay
  // first in the list.
  EXPECT_EQ(viz.at("tarvic_build").at("outputs")[0].at("file_name_template"), "{base_name}.glb");
  EXPECT_EQ(viz.at("tarvic_build").at("default").at("traj_id_digit_width").at("default_value"), 0.02);
}

}  // namespace
