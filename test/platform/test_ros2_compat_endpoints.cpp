// Services, clients, topics, timers and the executor of the rclcpp-compatible layer.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <orvane_protocol/srv/string_json.hpp>
#include <rclcpp/expand_topic_or_service_name.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/string.hpp>

namespace
{

using namespace std::chrono_literals;
using StringJson = orvane_protocol::srv::StringJson;

// Gives each test a fresh global context and a node in the root namespace. The context is
// process-wide, so a test that left it initialised would make the next rclcpp::init throw.
class EndpointTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Has to come before the node: constructing a Node without an initialised context throws
    // RCLError.
    rclcpp::init(0, nullptr);
    node = std::make_shared<rclcpp::Node>("tarvic_node");
  }
  void TearDown() override
  {
    // Drops the fixture's reference while the context is still valid. Services, clients and timers
    // local to a test body are already gone by then.
    node.reset();
    rclcpp::shutdown();
  }

  std::shared_ptr<rclcpp::Node> node;
};

TEST_F(EndpointTest, ServiceRoundTripThroughClientAndExecutor)
{
  int64_t seen_sequence = -1;
  auto service = node->create_service<StringJson>(
    "/tarvic_build",
    [&](const std::shared_ptr<rmw_request_id_t> header, const std::shared_ptr<StringJson::Request> request,
    std::shared_ptr<StringJson::Response> response) {
      seen_sequence = header->sequence_number;
      response->data = "echo:" + request->data;
      // Altering the request here would show up in the client's object if both sides shared it;
      // the check further down relies on this line.
      request->data = "changed by the service";
    });
  auto client = node->create_client<StringJson>("/tarvic_build");
  // The minute is an upper bound for slow machines; the call returns as soon as the service is
  // seen.
  ASSERT_TRUE(client->wait_for_service(60s));
  ASSERT_TRUE(client->service_is_ready());

  auto request = std::make_shared<StringJson::Request>();
  request->data = "{\"uuid\":\"a\"}";
  auto result = client->async_send_request(request);
  // Service and client live on the same node, so this one spin runs the service callback and then
  // handles the response. Without it nobody would answer and get() would block.
  ASSERT_EQ(rclcpp::spin_until_future_complete(node, result, 5s), rclcpp::FutureReturnCode::SUCCESS);
  EXPECT_EQ(result.get()->data, "echo:{\"uuid\":\"a\"}");
  // The header seen by the service carries the same number that the client received when sending,
  // which is what pairs a response with its request.
  EXPECT_EQ(seen_sequence, result.request_id);
  EXPECT_EQ(request->data, "{\"uuid\":\"a\"}") << "the service works on its own copy";

  // Two-argument callbacks and the callback form of async_send_request.
  auto plain = node->create_service<StringJson>(
    "plain", [](const std::shared_ptr<StringJson::Request> req, std::shared_ptr<StringJson::Response> res) {
      res->data = req->data + "!";
    });
  auto plain_client = node->create_client<StringJson>("/plain");
  std::string via_callback;
  // Here the response reaches both the callback and the returned shared future, so each may call
  // get(); a plain std::future gives up its value once.
  auto shared = plain_client->async_send_request(
    request, [&](rclcpp::Client<StringJson>::SharedFuture future) {via_callback = future.get()->data;});
  // The callback runs inside this spin on the test's own thread, so via_callback needs no lock.
  ASSERT_EQ(rclcpp::spin_until_future_complete(node, shared.future, 5s), rclcpp::FutureReturnCode::SUCCESS);
  EXPECT_EQ(via_callback, request->data + "!");
}

TEST_F(EndpointTest, ServicesOfAnotherNodeAndMissingServices)
{
  // The relative service name below resolves against this namespace, giving /robot/query.
  auto server_node = std::make_shared<rclcpp::Node>("server", "/robot");
  auto service = server_node->create_service<StringJson>(
    "query", [](const std::shared_ptr<StringJson::Request>, std::shared_ptr<StringJson::Response> res) {
      res->data = "ok";
    });
  EXPECT_STREQ(service->get_service_name(), "/robot/query");

  auto missing = node->create_client<StringJson>("/robot/other");
  EXPECT_FALSE(missing->wait_for_service(20ms));
  // Sending without a server is not an error. The future merely stays pending, so a caller needs a
  // timeout of its own.
  auto lost = missing->async_send_request(std::make_shared<StringJson::Request>());
  EXPECT_EQ(rclcpp::spin_until_future_complete(node, lost, 50ms), rclcpp::FutureReturnCode::TIMEOUT);

  // The server node's executor runs the service, the client node's executor the response.
  auto client = node->create_client<StringJson>("/robot/query");
  rclcpp::executors::SingleThreadedExecutor server_executor;
  server_executor.add_node(server_node);
  std::thread server_thread([&] {server_executor.spin();});
  auto future = client->async_send_request(std::make_shared<StringJson::Request>());
  // Must stay EXPECT: an ASSERT would leave the function while server_thread is still joinable,
  // and its destructor would then end the process.
  EXPECT_EQ(rclcpp::spin_until_future_complete(node, future, 5s), rclcpp::FutureReturnCode::SUCCESS);
  // Makes spin() return in the other thread; join() would otherwise wait forever.
  server_executor.cancel();
  server_thread.join();
  EXPECT_EQ(future.get()->data, "ok");
}

TEST_F(EndpointTest, PublisherReachesEverySubscriptionOfTheTopic)
{
  std::vector<std::string> by_pointer;
  std::vector<std::string> by_reference;
  // The returned handle must be kept, because releasing it ends the subscription, as the reset of
  // sub_b shows at the end.
  auto sub_a = node->create_subscription<std_msgs::msg::String>(
    "/tarvic/autosave", 10, [&](std::shared_ptr<const std_msgs::msg::String> msg) {by_pointer.push_back(msg->data);});
  auto sub_b = node->create_subscription<std_msgs::msg::String>(
    "/tarvic/autosave", rclcpp::QoS(rclcpp::KeepLast(10)),
    [&](const std_msgs::msg::String & msg) {by_reference.push_back(msg.data);});
  auto other_topic = node->create_subscription<std_msgs::msg::String>(
    "/elsewhere", 10, [&](std::shared_ptr<const std_msgs::msg::String>) {FAIL() << "wrong topic";});
  auto pub = node->create_publisher<std_msgs::msg::String>("/tarvic/autosave", rclcpp::QoS(rclcpp::KeepLast(10)));
  // Subscriptions count as soon as they are created, before any spin, and the one on /elsewhere is
  // left out.
  EXPECT_EQ(pub->get_subscription_count(), 2u);
  EXPECT_EQ(node->count_subscribers("/tarvic/autosave"), 2u);

  std_msgs::msg::String msg;
  msg.data = "first";
  pub->publish(msg);
  auto owned = std::make_unique<std_msgs::msg::String>();
  owned->data = "second";
  // Publishing a unique_ptr hands the message over, so owned is null afterwards; the publish by
  // reference above leaves msg usable.
  pub->publish(std::move(owned));
  // Two passes for two messages, as a single pass may take just one message from each
  // subscription.
  rclcpp::spin_some(node);
  rclcpp::spin_some(node);
  EXPECT_EQ(by_pointer, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(by_reference, (std::vector<std::string>{"first", "second"}));

  // Takes effect at once: the count drops without another spin.
  sub_b.reset();
  EXPECT_EQ(pub->get_subscription_count(), 1u);
}

TEST_F(EndpointTest, SubscriptionResetInsideItsOwnCallbackUnregistersIt)
{
  int calls = 0;
  // Declared ahead of the assignment so that the callback can capture it by reference and release
  // it.
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr sub;
  sub = node->create_subscription<std_msgs::msg::String>(
    "camera_info", rclcpp::SensorDataQoS(), [&](std::shared_ptr<const std_msgs::msg::String> msg) {
      ++calls;
      sub.reset();
      // Still alive until the callback returns: the message is intact.
      EXPECT_EQ(msg->data, "once");
    });
  auto pub = node->create_publisher<std_msgs::msg::String>("camera_info", 10);
  std_msgs::msg::String msg;
  msg.data = "once";
  pub->publish(msg);
  // Queued before the first callback runs. It must vanish together with the subscription, which is
  // why calls stays at 1.
  pub->publish(msg);
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  executor.spin_once(1s);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(pub->get_subscription_count(), 0u);
  // Publishing to a topic with no subscription left is harmless, and the spins that follow find
  // nothing to run.
  pub->publish(msg);
  executor.spin_some();
  executor.spin_once(20ms);
  EXPECT_EQ(calls, 1);
}

TEST_F(EndpointTest, KeepLastDepthDropsTheOldestMessages)
{
  std::vector<std::string> got;
  // With depth 2 and three messages published before any spin, "a" is pushed out when "c" arrives.
  // The publisher's depth of 10 does not save it.
  auto sub = node->create_subscription<std_msgs::msg::String>(
    "t", rclcpp::KeepLast(2), [&](const std_msgs::msg::String & m) {got.push_back(m.data);});
  auto pub = node->create_publisher<std_msgs::msg::String>("t", 10);
  for (const char * text : {"a", "b", "c"}) {
    std_msgs::msg::String m;
    m.data = text;
    pub->publish(m);
  }
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  // spin_once runs at most one callback, and a zero timeout keeps it from blocking. Three calls
  // would deliver a third message if one had been kept.
  executor.spin_once(0ns);
  executor.spin_once(0ns);
  executor.spin_once(0ns);
  EXPECT_EQ(got, (std::vector<std::string>{"b", "c"}));
}

TEST_F(EndpointTest, ServiceRequestQueueKeepsItsHistoryDepth)
{
  rmw_qos_profile_t keep_two = rmw_qos_profile_services_default;
  keep_two.depth = 2;
  rmw_qos_profile_t keep_all = rmw_qos_profile_services_default;
  // The depth keeps its default value; under KEEP_ALL it no longer limits the queue.
  keep_all.history = RMW_QOS_POLICY_HISTORY_KEEP_ALL;
  struct Case
  {
    // Serves as the service name too, so the two rounds do not share an endpoint.
    const char * name;
    rmw_qos_profile_t qos;
    std::vector<std::string> answered;
  };
  const std::vector<Case> cases{
    {"keep_two", keep_two, {"r2", "r3"}},
    {"keep_all", keep_all, {"r0", "r1", "r2", "r3"}},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    auto service = node->create_service<StringJson>(
      c.name, [](const std::shared_ptr<StringJson::Request> req, std::shared_ptr<StringJson::Response> res) {
        res->data = req->data;
      }, c.qos);
    const rclcpp::QoS actual = service->get_request_subscription_actual_qos();
    EXPECT_EQ(actual.get_rmw_qos_profile().history, c.qos.history);
    EXPECT_EQ(actual.depth(), c.qos.depth);
    // The profile given to create_service governs both directions, the request queue and the
    // responses.
    EXPECT_EQ(service->get_response_publisher_actual_qos(), actual);

    // Every request arrives before the executor takes the first one.
    std::vector<rclcpp::Client<StringJson>::SharedPtr> clients;
    // Shared futures, because they are read through const references below and std::future::get is
    // not const. The clients are stored as well, so that each is still alive when its response
    // arrives.
    std::vector<rclcpp::Client<StringJson>::SharedFuture> futures;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(node->create_client<StringJson>(c.name));
      auto request = std::make_shared<StringJson::Request>();
      request->data = "r" + std::to_string(i);
      futures.push_back(clients.back()->async_send_request(request).share());
    }
    rclcpp::executors::SingleThreadedExecutor executor;
    executor.add_node(node);
    // A fixed number of passes, since waiting for every future would never end: with depth 2, r0
    // and r1 are dropped and get no answer.
    for (int round = 0; round < 16; ++round) {
      executor.spin_some();
    }
    std::vector<std::string> answered;
    for (const auto & future : futures) {
      // Polls without waiting; calling get() on a dropped request would block for good.
      if (future.wait_for(0s) == std::future_status::ready) {
        answered.push_back(future.get()->data);
      }
    }
    EXPECT_EQ(answered, c.answered);
  }
}

TEST_F(EndpointTest, WallTimerFiresUntilCancelledAndResetRestartsIt)
{
  std::atomic_int fired{0};
  rclcpp::TimerBase::SharedPtr timer = node->create_wall_timer(10ms, [&] {++fired;});
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  const auto until = std::chrono::steady_clock::now() + 60s;  // an upper bound for a loaded machine
  // Ends after three firings, normally within some tens of milliseconds; the deadline just stops a
  // broken timer from hanging the test.
  while (fired < 3 && std::chrono::steady_clock::now() < until) {
    executor.spin_once(100ms);
  }
  EXPECT_GE(fired.load(), 3);

  timer->cancel();
  EXPECT_TRUE(timer->is_canceled());
  // Safe to sample after cancel(), because the callback runs only inside spin_once on this same
  // thread.
  const int at_cancel = fired;
  // Spans five periods of 10 ms, enough for a timer that was still running to fire.
  executor.spin_once(50ms);
  EXPECT_EQ(fired.load(), at_cancel);

  timer->reset();
  EXPECT_FALSE(timer->is_canceled());
  executor.spin_once(1s);
  // Exactly one more, although a second holds a hundred periods, because spin_once returns after a
  // single callback.
  EXPECT_EQ(fired.load(), at_cancel + 1);

  // A timer whose handle is released from its own callback stops.
  int once = 0;
  rclcpp::TimerBase::SharedPtr self_releasing;
  self_releasing = node->create_wall_timer(1ms, [&] {++once; self_releasing.reset();});
  // Without this the first timer could be the one that spin_once picks, and the check on once
  // would depend on chance.
  timer->cancel();
  executor.spin_once(1s);
  // Thirty periods of 1 ms: a timer that survived the release of its handle would raise once above
  // 1.
  executor.spin_once(30ms);
  EXPECT_EQ(once, 1);
}

TEST_F(EndpointTest, ExceptionFromACallbackLeavesSpin)
{
  auto service = node->create_service<StringJson>(
    "/explode", [](const std::shared_ptr<StringJson::Request>, std::shared_ptr<StringJson::Response>) {
      throw std::runtime_error("callback failed");
    });
  auto client = node->create_client<StringJson>("/explode");
  auto future = client->async_send_request(std::make_shared<StringJson::Request>());
  try {
    // The exception passes through the executor to the caller of spin, on the same thread; it is
    // neither swallowed nor turned into a response.
    rclcpp::spin(node);
    FAIL() << "spin returned normally";
  } catch (const std::runtime_error & e) {
    EXPECT_STREQ(e.what(), "callback failed");
  }
  // The node is free again for another executor, and the request was consumed.
  rclcpp::executors::SingleThreadedExecutor executor;
  // Adding succeeds only if the spin that threw has let go of the node, since a node belongs to
  // one executor at a time. The next line shows the refusal for a second one.
  EXPECT_NO_THROW(executor.add_node(node));
  EXPECT_THROW(rclcpp::executors::SingleThreadedExecutor().add_node(node), std::runtime_error);
  executor.spin_some();
  // The request was taken before the callback threw, so it is not run again; otherwise spin_some
  // would have thrown. No response was sent either, which leaves the client's future pending.
  EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
}

// Does not use the fixture because each pass needs its own init, node and shutdown around the
// signal.
TEST(Signals, SigintAndSigtermMakeSpinReturnAndShutDown)
{
  for (const int signum : {SIGINT, SIGTERM}) {
    rclcpp::init(0, nullptr);
    auto node = std::make_shared<rclcpp::Node>("tarvic_node");
    std::thread raiser([signum] {
        // Gives the main thread time to enter spin. The handlers are in place since init; without
        // them the signal's default action would end the process.
        std::this_thread::sleep_for(50ms);
        ::raise(signum);
      });
    rclcpp::spin(node);  // returns only through the signal
    raiser.join();
    EXPECT_FALSE(rclcpp::ok()) << signum;
    EXPECT_EQ(rclcpp::contexts::get_global_default_context()->shutdown_reason(), "signal handler");
    node.reset();
    // The signal has already shut the context down, but this call is still made: the next line
    // expects the handlers to be gone after it.
    rclcpp::shutdown();
    EXPECT_FALSE(rclcpp::signal_handlers_installed());
  }
}

TEST_F(EndpointTest, NamesResolveAsRclcppDoes)
{
  auto ns_node = std::make_shared<rclcpp::Node>("tarvic_node", "/robot");
  EXPECT_STREQ(ns_node->get_fully_qualified_name(), "/robot/tarvic_node");
  // Logger names join namespace and node with dots and have no leading separator, unlike the fully
  // qualified name.
  EXPECT_STREQ(ns_node->get_logger().get_name(), "robot.tarvic_node");
  struct Case
  {
    const char * given;
    const char * resolved;
  };
  // An absolute name stays as given and a relative one gets the namespace. "~" stands for
  // namespace plus node name, while "{node}" inserts just the node name and the result is then
  // resolved as relative.
  for (const Case & c : {Case{"/tarvic_dirt", "/tarvic_dirt"}, Case{"camera/info", "/robot/camera/info"},
      Case{"~/private", "/robot/tarvic_node/private"}, Case{"{node}/x", "/robot/tarvic_node/x"}})
  {
    EXPECT_EQ(rclcpp::expand_topic_or_service_name(c.given, "tarvic_node", "/robot"), c.resolved) << c.given;
  }
  EXPECT_STREQ(node->create_publisher<std_msgs::msg::String>("rel", 1)->get_topic_name(), "/rel");

  // The same bad names go to a topic and to a service, which refuse them with different exception
  // types.
  for (const char * bad : {"", "with space", "1starts_with_digit", "a//b", "trailing/", "/x/9y", "bad~"}) {
    EXPECT_THROW(node->create_publisher<std_msgs::msg::String>(bad, 1), rclcpp::exceptions::InvalidTopicNameError) << bad;
    EXPECT_THROW(node->create_service<StringJson>(bad, [](const std::shared_ptr<StringJson::Request>,
      std::shared_ptr<StringJson::Response>) {}), rclcpp::exceptions::InvalidServiceNameError) << bad;
  }
  // Node names are stricter than topic names: a slash is refused here, though it separates the
  // parts of a topic.
  for (const char * bad : {"", "tarvic-node", "9node", "a/b"}) {
    EXPECT_THROW(rclcpp::Node{bad}, rclcpp::exceptions::InvalidNodeNameError) << bad;
  }
  EXPECT_THROW(rclcpp::Node("n", "/bad//ns"), rclcpp::exceptions::InvalidNamespaceError);
}

TEST(Lifecycle, NodeNeedsAnInitialisedContext)
{
  // Holds only if earlier tests in the process shut their context down, which the fixture and the
  // signal test both do.
  EXPECT_FALSE(rclcpp::ok());
  EXPECT_THROW(rclcpp::Node("early"), rclcpp::exceptions::RCLError);
  EXPECT_THROW(rclcpp::executors::SingleThreadedExecutor(), rclcpp::exceptions::RCLError);
  rclcpp::init(0, nullptr);
  EXPECT_TRUE(rclcpp::ok());
  EXPECT_THROW(rclcpp::init(0, nullptr), rclcpp::ContextAlreadyInitialized);
  auto node = std::make_shared<rclcpp::Node>("shut_down_early");
  EXPECT_TRUE(rclcpp::shutdown());
  EXPECT_FALSE(rclcpp::ok());
  EXPECT_EQ(rclcpp::contexts::get_global_default_context()->shutdown_reason(), "user called rclcpp::shutdown()");
  // As in rclcpp, whose executor cannot create its guard conditions on a shut-down context.
  try {
    // The node outlives its context here. spin has to build an executor first, and that fails on
    // the invalid context instead of returning quietly.
    rclcpp::spin(node);
    ADD_FAILURE() << "spin on a shut-down context returned";
  } catch (const rclcpp::exceptions::RCLError & error) {
    EXPECT_STREQ(error.what(), "failed to create guard condition: the given context is not valid");
  }
}

TEST(QosProfiles, CarryRclcppValues)
{
  const rclcpp::SensorDataQoS sensor;
  EXPECT_EQ(sensor.depth(), 5u);
  EXPECT_EQ(sensor.reliability(), rclcpp::ReliabilityPolicy::BestEffort);
  EXPECT_EQ(sensor.durability(), rclcpp::DurabilityPolicy::Volatile);
  const rclcpp::QoS keep10(rclcpp::KeepLast(10));
  EXPECT_EQ(keep10.depth(), 10u);
  EXPECT_EQ(keep10.reliability(), rclcpp::ReliabilityPolicy::Reliable);
  EXPECT_EQ(keep10.history(), rclcpp::HistoryPolicy::KeepLast);
  EXPECT_EQ(rclcpp::ServicesQoS().get_rmw_qos_profile().depth, rmw_qos_profile_services_default.depth);
  EXPECT_EQ(rmw_qos_profile_services_default.reliability, RMW_QOS_POLICY_RELIABILITY_RELIABLE);
  EXPECT_EQ(rclcpp::QoS(10), keep10);
  // best_effort() changes the temporary it is called on, not keep10, so the two differ in
  // reliability alone.
  EXPECT_NE(rclcpp::QoS(10).best_effort(), keep10);
}

TEST(TimeValues, ArithmeticAndMessages)
{
  const rclcpp::Time t(5, 500000000, RCL_ROS_TIME);
  const rclcpp::Duration d = rclcpp::Duration::from_seconds(1.5);
  // 5.5 s + 1.5 s = 7 s, compared in whole nanoseconds; the carry from the nanosecond part into
  // seconds is covered.
  EXPECT_EQ((t + d).nanoseconds(), 7000000000LL);
  EXPECT_DOUBLE_EQ((t + d - t).seconds(), 1.5);
  const builtin_interfaces::msg::Time msg = t;
  EXPECT_EQ(msg.sec, 5);
  EXPECT_EQ(msg.nanosec, 500000000u);
  // The message has no field for the clock type. The round trip is equal because Time(msg) assumes
  // RCL_ROS_TIME, the type of t.
  EXPECT_EQ(rclcpp::Time(msg), t);
  // Times of different clock types have no common origin, so subtracting them throws and gives no
  // number.
  EXPECT_THROW((void)(t - rclcpp::Time(1, 0, RCL_STEADY_TIME)), std::runtime_error);
  const rclcpp::Clock steady(RCL_STEADY_TIME);
  const rclcpp::Time first = steady.now();
  // Less or equal, since two readings in quick succession may return the same value.
  EXPECT_LE(first, steady.now());
  EXPECT_EQ(first.get_clock_type(), RCL_STEADY_TIME);
}

}  // namespace
