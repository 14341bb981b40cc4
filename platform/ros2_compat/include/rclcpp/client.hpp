// Service clients: a request goes to the service of that name in this process; the response
// completes the returned future when the executor spinning the client's node takes it.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "rclcpp/detail/executable.hpp"
#include "rclcpp/detail/graph.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/service.hpp"
#include "rmw/types.h"

namespace rclcpp
{

namespace detail
{

/// A future together with the sequence number of its request, as rclcpp returns it.
template<typename FutureT>
struct FutureAndRequestId
{
  FutureT future;
  // Key of the request in the client's pending map; hand it to remove_pending_request() to give up
  // on the answer.
  int64_t request_id;

  FutureAndRequestId(FutureT impl, int64_t req_id) : future(std::move(impl)), request_id(req_id) {}

  // With a std::future this uses up the result, so valid() is false afterwards; a
  // std::shared_future can be read repeatedly.
  auto get() { return this->future.get(); }
  bool valid() const noexcept { return this->future.valid(); }
  // Only blocks and runs no callbacks. The response is set by Client::execute(), so another thread
  // has to spin the client's node while this one waits.
  void wait() const { return this->future.wait(); }
  template<class Rep, class Period>
  std::future_status wait_for(const std::chrono::duration<Rep, Period> & timeout_duration) const
  {
    return this->future.wait_for(timeout_duration);
  }
  template<class Clock, class Duration>
  std::future_status wait_until(const std::chrono::time_point<Clock, Duration> & timeout_time) const
  {
    return this->future.wait_until(timeout_time);
  }
};

}  // namespace detail

// Type-independent half of a client: requests and responses pass through it as shared_ptr<void>,
// and Client<ServiceT> casts them back to their real type.
class ClientBase : public detail::Executable, public std::enable_shared_from_this<ClientBase>
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(ClientBase)

  ClientBase(const std::string & service_name, const char * type);

  const char * get_service_name() const { return service_name_.c_str(); }
  // Looks the service up afresh on each call, so a true result may be outdated as soon as the
  // service is destroyed.
  bool service_is_ready() const { return detail::find_service(service_name_, type_) != nullptr; }

  template<typename RepT = int64_t, typename RatioT = std::milli>
  bool wait_for_service(std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    // The default of -1 ms becomes -1000000 ns here, still negative, and so waits without limit.
    return detail::wait_for_service(
      service_name_, type_, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

  // Clients come last in the executor's order, after timers, subscriptions and services.
  int kind_rank() const override { return 3; }
  bool is_ready() override;
  void deliver_response(int64_t sequence_number, const std::shared_ptr<void> & response);

protected:
  /// Sends a request to the service when one exists; without a service the request is lost, as
  /// with a middleware that has no server to deliver it to.
  int64_t send_request(const std::shared_ptr<void> & request_copy);
  /// Takes the next response that arrived, if any.
  bool take_response(int64_t & sequence_number, std::shared_ptr<void> & response);

  std::string service_name_;
  const char * type_;

private:
  int64_t client_id_;
  std::atomic<int64_t> next_sequence_number_{1};
  std::mutex incoming_mutex_;
  std::deque<std::pair<int64_t, std::shared_ptr<void>>> incoming_;
};

template<typename ServiceT>
class Client : public ClientBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Client)
  using Request = typename ServiceT::Request;
  using Response = typename ServiceT::Response;
  using SharedRequest = std::shared_ptr<Request>;
  using SharedResponse = std::shared_ptr<Response>;
  using Promise = std::promise<SharedResponse>;
  using SharedPromise = std::shared_ptr<Promise>;
  using Future = std::future<SharedResponse>;
  using SharedFuture = std::shared_future<SharedResponse>;
  using CallbackType = std::function<void(SharedFuture)>;

  struct FutureAndRequestId : detail::FutureAndRequestId<Future>
  {
    using detail::FutureAndRequestId<Future>::FutureAndRequestId;
    // Moves the result state out of the unique future, which is no longer valid() afterwards.
    SharedFuture share() noexcept { return this->future.share(); }
    operator SharedFuture() { return this->future.share(); }  // NOLINT: as rclcpp's deprecated conversion
  };

  struct SharedFutureAndRequestId : detail::FutureAndRequestId<SharedFuture>
  {
    using detail::FutureAndRequestId<SharedFuture>::FutureAndRequestId;
  };

  explicit Client(const std::string & service_name)
  : ClientBase(service_name, detail::type_key<ServiceT>()) {}

  // The pending entry keeps the promise and the caller gets its future; with no callback stored,
  // execute() merely completes the future. The request must not be null, because send() copies
  // what it points to.
  FutureAndRequestId async_send_request(SharedRequest request)
  {
    auto promise = std::make_shared<Promise>();
    Future future = promise->get_future();
    const int64_t id = send(request, Pending{promise, SharedFuture(), nullptr});
    return FutureAndRequestId(std::move(future), id);
  }

  // The caller and the pending entry share one future, so the callback receives the same result
  // that the caller can wait for.
  template<typename CallbackT>
  SharedFutureAndRequestId async_send_request(SharedRequest request, CallbackT && cb)
  {
    auto promise = std::make_shared<Promise>();
    SharedFuture future = promise->get_future().share();
    const int64_t id = send(request, Pending{promise, future, CallbackType(std::forward<CallbackT>(cb))});
    return SharedFutureAndRequestId(std::move(future), id);
  }

  // True when the request was still pending. Erasing the entry destroys its promise, so a future
  // still held by the caller ends with a broken_promise error instead of blocking for good.
  bool remove_pending_request(int64_t request_id)
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    return pending_.erase(request_id) != 0u;
  }

  // Drops every pending request, with the same effect on their futures, and returns how many there
  // were.
  size_t prune_pending_requests()
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    const size_t n = pending_.size();
    pending_.clear();
    return n;
  }

  // Takes one response, finds its request by sequence number, completes the future and then runs
  // the callback, if one was given.
  bool execute() override
  {
    int64_t sequence_number = 0;
    std::shared_ptr<void> response;
    if (!take_response(sequence_number, response)) {
      return false;
    }
    // The entry is moved out under the lock, but the promise and callback are used after its
    // release. A callback may therefore send another request; with the lock still held, send()
    // would deadlock on the same mutex.
    Pending pending;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      auto it = pending_.find(sequence_number);
      if (it == pending_.end()) {
        return true;  // the caller gave up on this request
      }
      pending = std::move(it->second);
      pending_.erase(it);
    }
    // Set before the callback runs, so that get() on the future inside the callback returns at
    // once.
    pending.promise->set_value(std::static_pointer_cast<Response>(response));
    if (pending.callback) {
      pending.callback(pending.shared_future);
    }
    return true;
  }

private:
  struct Pending
  {
    SharedPromise promise;
    SharedFuture shared_future;
    CallbackType callback;
  };

  int64_t send(const SharedRequest & request, Pending pending)
  {
    // The service works on its own copy, as it would on a deserialised request.
    auto copy = std::make_shared<Request>(*request);
    // Held across sending and storing: a response that arrives at once on another thread makes
    // execute() wait here until the entry exists, instead of being dropped as abandoned.
    std::lock_guard<std::mutex> lock(pending_mutex_);
    const int64_t id = send_request(copy);
    pending_.emplace(id, std::move(pending));
    return id;
  }

  std::mutex pending_mutex_;
  // Requests without an answer yet, by sequence number, guarded by pending_mutex_. The entry of a
  // lost request stays until it is removed or pruned.
  std::map<int64_t, Pending> pending_;
};

}  // namespace rclcpp
