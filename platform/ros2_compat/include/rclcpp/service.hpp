// Services: requests queue per service; the executor runs the callback and hands the response to
// the calling client.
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
#include "rmw/types.h"

namespace rclcpp
{

class ClientBase;

class ServiceBase : public detail::Executable
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(ServiceBase)

  explicit ServiceBase(const std::string & service_name) : service_name_(service_name) {}
  ~ServiceBase() override { detail::unregister_service(service_name_, this); }

  const char * get_service_name() const { return service_name_.c_str(); }
  int kind_rank() const override { return 2; }

  /// Queues a request of the service's type (checked by the graph); the response goes back to
  /// `client` when it still exists.
  virtual void enqueue_request(
    const std::shared_ptr<rmw_request_id_t> & header, const std::shared_ptr<void> & request,
    const std::weak_ptr<ClientBase> & client) = 0;

protected:
  std::string service_name_;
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
  Service(const std::string & service_name, CallbackT && callback)
  : ServiceBase(service_name), callback_(make_callback(std::forward<CallbackT>(callback))) {}

  void enqueue_request(
    const std::shared_ptr<rmw_request_id_t> & header, const std::shared_ptr<void> & request,
    const std::weak_ptr<ClientBase> & client) override
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back(Pending{header, std::static_pointer_cast<Request>(request), client});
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
