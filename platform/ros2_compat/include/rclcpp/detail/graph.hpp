// The in-process graph: services and subscriptions by fully qualified name and type, so that
// clients and publishers of any node find them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace rclcpp
{
class PublisherBase;
class ServiceBase;
class SubscriptionBase;

namespace detail
{

template<typename T>
const char * type_key() { return typeid(T).name(); }

// Endpoints register when created and unregister from their destructors, so the graph never
// keeps a reference to an endpoint whose code may be unloaded with a component library.
void register_service(const std::string & name, const char * type, const std::shared_ptr<ServiceBase> & service);
void unregister_service(const std::string & name, const ServiceBase * service);
/// A live service of that name and type, or null.
std::shared_ptr<ServiceBase> find_service(const std::string & name, const char * type);
/// Waits until such a service exists (true), ROS shuts down or the timeout passes (false); a
/// negative timeout waits without limit.
bool wait_for_service(const std::string & name, const char * type, std::chrono::nanoseconds timeout);

void register_subscription(
  const std::string & name, const char * type, const std::shared_ptr<SubscriptionBase> & subscription);
void unregister_subscription(const std::string & name, const SubscriptionBase * subscription);
std::vector<std::shared_ptr<SubscriptionBase>> find_subscriptions(const std::string & name, const char * type);
size_t count_subscriptions(const std::string & name);
void register_publisher(const std::string & name, const std::shared_ptr<PublisherBase> & publisher);
void unregister_publisher(const std::string & name, const PublisherBase * publisher);
size_t count_publishers(const std::string & name);

}  // namespace detail
}  // namespace rclcpp
