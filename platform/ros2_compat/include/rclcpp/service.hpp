// Services: requests queue per service; the executor runs the callback and hands the response to
// the calling client. A keep-last request queue keeps only its depth of waiting requests and drops
// the oldest, as a middleware's request reader does; keep-all keeps every one.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "rclcpp/detail/executable.hpp"
#include "rclcpp/detail/graph.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/qos.hpp"
#include "rmw/qos_profiles.h"
#include "rmw/types.h"

namespace rclcpp
{

class ClientBase;

class ServiceBase : public detail::Executable
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(ServiceBase)

  explicit ServiceBase(
    const std::string & service_name, const rmw_qos_profile_t & qos_profile = rmw_qos_profile_services_default)
  : service_name_(service_name), qos_profile_(qos_profile) {}
  ~ServiceBase() override { detail::unregister_service(service_name_, this); }

  const char * get_service_name() const { return service_name_.c_str(); }
  /// The QoS the service was created with; the in-process transport has no other to report.
  rclcpp::QoS get_request_subscription_actual_qos() const
  {
    return rclcpp::QoS(rclcpp::QoSInitialization::from_rmw(qos_profile_), qos_profile_);
  }
  rclcpp::QoS get_response_publisher_actual_qos() const
  {
    return rclcpp::QoS(rclcpp::QoSInitialization::from_rmw(qos_profile_), qos_profile_);
  }
  int kind_rank() const override { return 2; }

  /// Queues a request of the service's type (checked by the graph); the response goes back to
  /// `client` when it still exists.
  virtual void enqueue_request(
    const std::shared_ptr<rmw_request_id_t> & header, const std::shared_ptr<void> & request,
    const std::weak_ptr<ClientBase> & client) = 0;

protected:
  /// True when a request queue of `size` waiting requests is over the history's depth.
  bool request_queue_overfull(size_t size) const
  {
    return qos_profile_.history == RMW_QOS_POLICY_HISTORY_KEEP_LAST && qos_profile_.depth > 0 &&
           size > qos_profile_.depth;
  }

  std::string service_name_;
  rmw_qos_profile_t qos_profile_;
};

/// Hands a response to a client (defined with ClientBase).
void deliver_response_to_client(
  const std::weak_ptr<ClientBase> & client, int64_t sequence_number, const std::shared_ptr<void> & response);

template<typename ServiceT>
class Service : public ServiceBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Service)
  using Request = typename ServiceT::Request;
  using Response = typename ServiceT::Response;
  using CallbackWithHeader = std::function<void(
        const std::shared_ptr<rmw_request_id_t>, const std::shared_ptr<Request>, std::shared_ptr<Response>)>;

  template<typename CallbackT>
  Service(
    const std::string & service_name, CallbackT && callback,
    const rmw_qos_profile_t & qos_profile = rmw_qos_profile_services_default)
  : ServiceBase(service_name, qos_profile), callback_(make_callback(std::forward<CallbackT>(callback))) {}

  void enqueue_request(
    const std::shared_ptr<rmw_request_id_t> & header, const std::shared_ptr<void> & request,
    const std::weak_ptr<ClientBase> & client) override
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back(Pending{header, std::static_pointer_cast<Request>(request), client});
      if (request_queue_overfull(pending_.size())) {
        // The dropped request's client never hears back, as over a middleware.
        pending_.pop_front();
      }
    }
    detail::notify_executors();
  }

  bool is_ready() override
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return !pending_.empty();
  }

  bool execute() override
  {
    Pending item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pending_.empty()) {
        return false;
      }
      item = std::move(pending_.front());
      pending_.pop_front();
    }
    auto response = std::make_shared<Response>();
    callback_(item.header, item.request, response);
    deliver_response_to_client(item.client, item.header->sequence_number, response);
    return true;
  }

private:
  struct Pending
  {
    std::shared_ptr<rmw_request_id_t> header;
    std::shared_ptr<Request> request;
    std::weak_ptr<ClientBase> client;
  };

  template<typename CallbackT>
  static CallbackWithHeader make_callback(CallbackT && callback)
  {
    using C = std::decay_t<CallbackT>;
    C cb(std::forward<CallbackT>(callback));
    if constexpr (std::is_invocable_v<C &, std::shared_ptr<rmw_request_id_t>, std::shared_ptr<Request>,
      std::shared_ptr<Response>>)
    {
      return [cb](const std::shared_ptr<rmw_request_id_t> h, const std::shared_ptr<Request> req,
               std::shared_ptr<Response> res) mutable {cb(h, req, res);};
    } else {
      static_assert(std::is_invocable_v<C &, std::shared_ptr<Request>, std::shared_ptr<Response>>,
        "service callback must take (request, response) or (header, request, response)");
      return [cb](const std::shared_ptr<rmw_request_id_t>, const std::shared_ptr<Request> req,
               std::shared_ptr<Response> res) mutable {cb(req, res);};
    }
  }

  CallbackWithHeader callback_;
  std::mutex mutex_;
  std::deque<Pending> pending_;
};

}  // namespace rclcpp
