// The in-process graph, the executor's wake-up signal, node bases, timers, clients and executors.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "rclcpp/client.hpp"
#include "rclcpp/detail/graph.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/executor.hpp"
#include "rclcpp/executors.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/timer.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp
{
namespace
{

using SteadyClock = std::chrono::steady_clock;

// Every event that can give an executor work bumps `sequence`; waiting executors compare it with
// the value they saw before looking for work, so no wake-up is lost.
struct WakeSignal
{
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by the mutex above. Waiters only test it for being different from an earlier reading,
  // never for being larger.
  uint64_t sequence = 0;
};

// The function-local static is built on first use, so code that runs during static initialization
// can already notify.
WakeSignal & wake_signal()
{
  static WakeSignal w;
  return w;
}

// The first half of the waiting protocol: take this number, then look for work, then hand the
// number to wait_for_wake.
uint64_t wake_sequence()
{
  std::lock_guard<std::mutex> lock(wake_signal().mutex);
  return wake_signal().sequence;
}

// Blocks until the sequence differs from `seen` or the deadline passes, without telling the caller
// which. If `seen` is 7 and an event has already moved the sequence to 8, the predicate is true on
// entry and the call does not block.
void wait_for_wake(uint64_t seen, SteadyClock::time_point deadline)
{
  std::unique_lock<std::mutex> lock(wake_signal().mutex);
  auto changed = [seen] {return wake_signal().sequence != seen;};
  // The largest time point stands for no deadline and takes the untimed wait, so no clock
  // arithmetic is done on that extreme value.
  if (deadline == SteadyClock::time_point::max()) {
    wake_signal().cv.wait(lock, changed);
  } else {
    wake_signal().cv.wait_until(lock, deadline, changed);
  }
}

// One registered endpoint. The weak pointer keeps the graph from extending the endpoint's life,
// and the raw pointer serves only as an identity to compare, so an entry can still be found once
// the weak pointer has expired.
template<typename T>
struct Entry
{
  std::string type;
  const T * raw;
  std::weak_ptr<T> endpoint;
};

// The three registries are keyed by name and share one mutex. A name can hold several endpoints,
// even of different types.
struct Graph
{
  std::mutex mutex;
  std::map<std::string, std::vector<Entry<ServiceBase>>> services;
  std::map<std::string, std::vector<Entry<SubscriptionBase>>> subscriptions;
  std::map<std::string, std::vector<Entry<PublisherBase>>> publishers;
};

Graph & graph()
{
  static Graph g;
  return g;
}

// The caller must hold the graph mutex. An unknown name is a no-op, and a name whose last entry
// goes is dropped from the map so that empty lists don't pile up.
template<typename T>
void erase_entry(std::map<std::string, std::vector<Entry<T>>> & registry, const std::string & name, const T * raw)
{
  auto it = registry.find(name);
  if (it == registry.end()) {
    return;
  }
  auto & entries = it->second;
  // Matching is by address because an endpoint that unregisters while being destroyed can no
  // longer be locked through its weak pointer.
  entries.erase(std::remove_if(entries.begin(), entries.end(), [raw](const Entry<T> & e) {return e.raw == raw;}),
    entries.end());
  if (entries.empty()) {
    registry.erase(it);
  }
}

// The caller must hold the graph mutex. Expired entries are passed over but left in place, so
// three entries with one expired count as 2. The type plays no part.
template<typename T>
size_t count_live(std::map<std::string, std::vector<Entry<T>>> & registry, const std::string & name)
{
  auto it = registry.find(name);
  if (it == registry.end()) {
    return 0;
  }
  size_t n = 0;
  for (const auto & entry : it->second) {
    n += entry.endpoint.expired() ? 0u : 1u;
  }
  return n;
}

}  // namespace

namespace detail
{

// The increment happens under the mutex so that it cannot fall between a waiter's predicate check
// and its going to sleep. All waiters are woken because every executor and every
// wait_for_service() call shares this one signal.
void notify_executors()
{
  {
    std::lock_guard<std::mutex> lock(wake_signal().mutex);
    ++wake_signal().sequence;
  }
  wake_signal().cv.notify_all();
}

// The wake-up is for wait_for_service(), which sleeps on the same signal as the executors. It is
// sent after the graph mutex is released, so the two mutexes are not held together.
void register_service(const std::string & name, const char * type, const std::shared_ptr<ServiceBase> & service)
{
  {
    std::lock_guard<std::mutex> lock(graph().mutex);
    graph().services[name].push_back(Entry<ServiceBase>{type, service.get(), service});
  }
  notify_executors();
}

void unregister_service(const std::string & name, const ServiceBase * service)
{
  std::lock_guard<std::mutex> lock(graph().mutex);
  erase_entry(graph().services, name, service);
}

// Returns the first live entry, in registration order, whose type text also matches. A name
// registered only with another type gives null, just like an unknown name. The strong reference
// keeps the service alive for the caller after the graph mutex is released.
std::shared_ptr<ServiceBase> find_service(const std::string & name, const char * type)
{
  std::lock_guard<std::mutex> lock(graph().mutex);
  auto it = graph().services.find(name);
  if (it == graph().services.end()) {
    return nullptr;
  }
  for (const auto & entry : it->second) {
    if (entry.type == type) {
      if (auto service = entry.endpoint.lock()) {
        return service;
      }
    }
  }
  return nullptr;
}

// A negative timeout waits without a limit, and a zero timeout makes one lookup, since the
// deadline has already been reached when it is checked. Shutdown ends the wait with false.
bool wait_for_service(const std::string & name, const char * type, std::chrono::nanoseconds timeout)
{
  const auto deadline = timeout < std::chrono::nanoseconds::zero() ?
    SteadyClock::time_point::max() : SteadyClock::now() + timeout;
  while (true) {
    // Read before the lookup, so a service registered between the lookup and the wait makes the
    // wait return at once.
    const uint64_t seen = wake_sequence();
    if (find_service(name, type)) {
      return true;
    }
    if (!rclcpp::ok() || SteadyClock::now() >= deadline) {
      return false;
    }
    // Each wait is capped at 100 ms, so ok() and the lookup are repeated even without a wake-up. A
    // timeout of 250 ms is thus split into waits of at most about 100, 100 and 50 ms.
    wait_for_wake(seen, std::min(deadline, SteadyClock::now() + std::chrono::milliseconds(100)));
  }
}

// No wake-up is sent from here: executors find their work through the nodes' executable lists, and
// NodeBaseInterface::add_executable() notifies for those.
void register_subscription(
  const std::string & name, const char * type, const std::shared_ptr<SubscriptionBase> & subscription)
{
  std::lock_guard<std::mutex> lock(graph().mutex);
  graph().subscriptions[name].push_back(Entry<SubscriptionBase>{type, subscription.get(), subscription});
}

void unregister_subscription(const std::string & name, const SubscriptionBase * subscription)
{
  std::lock_guard<std::mutex> lock(graph().mutex);
  erase_entry(graph().subscriptions, name, subscription);
}

// Collects strong references under the lock, so the caller can go on using the subscriptions
// without holding the graph mutex. Entries of another type and expired ones are left out.
std::vector<std::shared_ptr<SubscriptionBase>> find_subscriptions(const std::string & name, const char * type)
{
  std::vector<std::shared_ptr<SubscriptionBase>> out;
  std::lock_guard<std::mutex> lock(graph().mutex);
  auto it = graph().subscriptions.find(name);
  if (it == graph().subscriptions.end()) {
    return out;
  }
  for (const auto & entry : it->second) {
    if (entry.type == type) {
      if (auto subscription = entry.endpoint.lock()) {
        out.push_back(subscription);
      }
    }
  }
  return out;
}

// Counts by name alone, so subscriptions of differing types on one name are added together, unlike
// in find_subscriptions().
size_t count_subscriptions(const std::string & name)
{
  std::lock_guard<std::mutex> lock(graph().mutex);
  return count_live(graph().subscriptions, name);
}

// Publishers are only counted and erased in this registry, and neither step reads the type of an
// entry.
void register_publisher(const std::string & name, const std::shared_ptr<PublisherBase> & publisher)
{
  std::lock_guard<std::mutex> lock(graph().mutex);
  graph().publishers[name].push_back(Entry<PublisherBase>{"", publisher.get(), publisher});
}

void unregister_publisher(const std::string & name, const PublisherBase * publisher)
{
  std::lock_guard<std::mutex> lock(graph().mutex);
  erase_entry(graph().publishers, name, publisher);
}

size_t count_publishers(const std::string & name)
{
  std::lock_guard<std::mutex> lock(graph().mutex);
  return count_live(graph().publishers, name);
}

}  // namespace detail

// --- node base ---------------------------------------------------------------------------------

namespace node_interfaces
{

NodeBaseInterface::NodeBaseInterface(const std::string & node_name, const std::string & namespace_)
: name_(node_name), namespace_(namespace_),
  fully_qualified_name_(namespace_ == "/" ? "/" + node_name : namespace_ + "/" + node_name),
  default_callback_group_(std::make_shared<CallbackGroup>(CallbackGroupType::MutuallyExclusive))
{
  callback_groups_.push_back(default_callback_group_);
}

// The node's list holds weak references, so the caller has to keep the returned pointer for the
// group to stay alive.
CallbackGroup::SharedPtr NodeBaseInterface::create_callback_group(
  CallbackGroupType group_type, bool automatically_add_to_executor_with_node)
{
  auto group = std::make_shared<CallbackGroup>(group_type, automatically_add_to_executor_with_node);
  std::lock_guard<std::mutex> lock(executables_mutex_);
  callback_groups_.push_back(group);
  return group;
}

// Compares by identity. A group that has been destroyed locks to null and so never matches a live
// one.
bool NodeBaseInterface::callback_group_in_node(CallbackGroup::SharedPtr group)
{
  std::lock_guard<std::mutex> lock(executables_mutex_);
  for (const auto & weak : callback_groups_) {
    if (weak.lock() == group) {
      return true;
    }
  }
  return false;
}

// The mutex is released before the wake-up, so an executor that reacts at once can enter
// live_executables() without waiting for this thread.
void NodeBaseInterface::add_executable(const std::weak_ptr<detail::Executable> & executable)
{
  {
    std::lock_guard<std::mutex> lock(executables_mutex_);
    executables_.push_back(executable);
  }
  detail::notify_executors();
}

// Returns strong references, which keep the executables alive while the executor uses them outside
// the lock, and prunes entries whose owners are gone on the way.
std::vector<std::shared_ptr<detail::Executable>> NodeBaseInterface::live_executables()
{
  std::vector<std::shared_ptr<detail::Executable>> out;
  std::lock_guard<std::mutex> lock(executables_mutex_);
  auto it = executables_.begin();
  while (it != executables_.end()) {
    if (auto executable = it->lock()) {
      out.push_back(std::move(executable));
      ++it;
    } else {
      // erase() returns the element after the removed one, so the iterator must not be advanced
      // again here.
      it = executables_.erase(it);
    }
  }
  return out;
}

}  // namespace node_interfaces

// --- timers ------------------------------------------------------------------------------------

TimerBase::TimerBase(std::chrono::nanoseconds period)
: period_(period), next_call_(SteadyClock::now() + period) {}

// No wake-up is needed: an executor sleeping towards the old deadline wakes then, finds the timer
// not ready and computes a new wait.
void TimerBase::cancel()
{
  std::lock_guard<std::mutex> lock(mutex_);
  canceled_ = true;
}

bool TimerBase::is_canceled()
{
  std::lock_guard<std::mutex> lock(mutex_);
  return canceled_;
}

// Also revives a canceled timer, with a full period counted from now. The wake-up matters because
// a canceled timer gave the executor no deadline, so it might otherwise sleep past the new one.
void TimerBase::reset()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    canceled_ = false;
    next_call_ = SteadyClock::now() + period_;
  }
  detail::notify_executors();
}

// The result is negative when the call is overdue, and the largest duration when the timer is
// canceled.
std::chrono::nanoseconds TimerBase::time_until_trigger()
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (canceled_) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(next_call_ - SteadyClock::now());
}

bool TimerBase::is_ready()
{
  std::lock_guard<std::mutex> lock(mutex_);
  return !canceled_ && SteadyClock::now() >= next_call_;
}

// The largest time point for a canceled timer loses every std::min() in spin_once_impl(), so the
// timer does not shorten the wait.
SteadyClock::time_point TimerBase::next_deadline() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return canceled_ ? SteadyClock::time_point::max() : next_call_;
}

// Tests the state again because the lock was released after is_ready(), and the timer may have
// been canceled, reset or run by another thread since. Returns false in that case.
bool TimerBase::execute()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = SteadyClock::now();
    if (canceled_ || now < next_call_) {
      return false;
    }
    // Stay on the period grid; calls missed while the executor was busy are skipped.
    if (period_ > std::chrono::nanoseconds::zero()) {
      // With a period of 100 ms, a call due at 1000 and a clock at 1250, the division gives 2 and
      // the next call moves by 300 to 1300. A call that is exactly on time gives 0 and moves by
      // one period.
      const auto missed = (now - next_call_) / period_;
      next_call_ += period_ * (missed + 1);
    } else {
      // A zero period cannot be divided by; the timer simply becomes due again at once.
      next_call_ = now;
    }
  }
  // Runs outside the lock, since the mutex is not recursive and a callback may cancel or reset its
  // own timer.
  execute_callback();
  return true;
}

// --- clients -----------------------------------------------------------------------------------

namespace
{
// The atomic increment gives each client in the process its own id, which send_request() writes
// into the request header.
std::atomic<int64_t> g_next_client_id{1};
}

ClientBase::ClientBase(const std::string & service_name, const char * type)
: service_name_(service_name), type_(type), client_id_(g_next_client_id++) {}

bool ClientBase::is_ready()
{
  std::lock_guard<std::mutex> lock(incoming_mutex_);
  return !incoming_.empty();
}

// The response is queued before the wake-up, so an executor that wakes finds the client ready.
void ClientBase::deliver_response(int64_t sequence_number, const std::shared_ptr<void> & response)
{
  {
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    incoming_.emplace_back(sequence_number, response);
  }
  detail::notify_executors();
}

// A sequence number is used up and returned even if no matching service is found; the request is
// then not queued anywhere.
int64_t ClientBase::send_request(const std::shared_ptr<void> & request_copy)
{
  const int64_t sequence_number = next_sequence_number_++;
  auto service = detail::find_service(service_name_, type_);
  if (service) {
    auto header = std::make_shared<rmw_request_id_t>();
    for (size_t i = 0; i < RMW_GID_STORAGE_SIZE; ++i) {
      // Spreads the id over the array, lowest byte first, and repeats it every 8 bytes. Id 258
      // (0x0102) gives 2, 1, 0, 0, 0, 0, 0, 0 and starts again at index 8.
      header->writer_guid[i] = static_cast<int8_t>((client_id_ >> (8 * (i % 8))) & 0xff);
    }
    header->sequence_number = sequence_number;
    // The service gets a weak reference to the client, which deliver_response_to_client() later
    // tries to lock.
    service->enqueue_request(header, request_copy, weak_from_this());
  }
  return sequence_number;
}

// Hands out responses in order of arrival. When the queue is empty the output arguments keep their
// values.
bool ClientBase::take_response(int64_t & sequence_number, std::shared_ptr<void> & response)
{
  std::lock_guard<std::mutex> lock(incoming_mutex_);
  if (incoming_.empty()) {
    return false;
  }
  sequence_number = incoming_.front().first;
  response = std::move(incoming_.front().second);
  incoming_.pop_front();
  return true;
}

// A client destroyed before its answer arrives is no error; the response is dropped.
void deliver_response_to_client(
  const std::weak_ptr<ClientBase> & client, int64_t sequence_number, const std::shared_ptr<void> & response)
{
  if (auto c = client.lock()) {
    c->deliver_response(sequence_number, response);
  }
}

// --- executors ---------------------------------------------------------------------------------

Executor::Executor()
{
  // An executor can only be built while the context is valid, that is after init() and before
  // shutdown.
  if (!rclcpp::ok()) {
    throw exceptions::RCLError("failed to create guard condition: the given context is not valid");
  }
}

// Clears the association flag so that nodes which outlive this executor can be added to another
// one.
Executor::~Executor()
{
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  for (const auto & weak : nodes_) {
    if (auto node = weak.lock()) {
      node->get_associated_with_executor_atomic().store(false);
    }
  }
}

// The executor keeps only a weak reference, so the node's lifetime stays with its owner.
void Executor::add_node(node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify)
{
  // The atomic exchange tests and claims in one step: if two executors add the same node at once,
  // one gets it and the other throws.
  if (node_ptr->get_associated_with_executor_atomic().exchange(true)) {
    throw std::runtime_error(
      std::string("Node '") + node_ptr->get_fully_qualified_name() + "' has already been added to an executor.");
  }
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    nodes_.push_back(node_ptr);
  }
  if (notify) {
    detail::notify_executors();
  }
}

void Executor::add_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify)
{
  add_node(node_ptr->get_node_base_interface(), notify);
}

void Executor::remove_node(node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify)
{
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const auto & weak) {
        return weak.lock() == node_ptr;
      });
    if (it != nodes_.end()) {
      nodes_.erase(it);
      found = true;
    }
  }
  // The association flag is left alone here, since the node may belong to a different executor.
  if (!found) {
    throw std::runtime_error("Node needs to be associated with this executor.");
  }
  node_ptr->get_associated_with_executor_atomic().store(false);
  if (notify) {
    detail::notify_executors();
  }
}

void Executor::remove_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify)
{
  remove_node(node_ptr->get_node_base_interface(), notify);
}

// Takes a snapshot for one pass. The nodes are locked first and asked for their executables after
// nodes_mutex_ is released, so that mutex is not held together with a node's own.
std::vector<std::shared_ptr<detail::Executable>> Executor::collect_executables()
{
  std::vector<node_interfaces::NodeBaseInterface::SharedPtr> nodes;
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    for (const auto & weak : nodes_) {
      if (auto node = weak.lock()) {
        nodes.push_back(std::move(node));
      }
    }
  }
  std::vector<std::shared_ptr<detail::Executable>> all;
  for (const auto & node : nodes) {
    auto executables = node->live_executables();
    all.insert(all.end(), executables.begin(), executables.end());
  }
  // Lower ranks come first. The sort is stable, so executables of equal rank keep the order in
  // which their nodes, and they themselves, were added.
  std::stable_sort(all.begin(), all.end(), [](const auto & a, const auto & b) {
      return a->kind_rank() < b->kind_rank();
    });
  return all;
}

// Runs at most one executable and returns true if one ran. Expects `spinning` to be set by a
// SpinningGuard, otherwise it returns false at once. A negative timeout waits without a limit; a
// zero timeout makes one pass.
bool Executor::spin_once_impl(std::chrono::nanoseconds timeout)
{
  const auto deadline = timeout < std::chrono::nanoseconds::zero() ?
    SteadyClock::time_point::max() : SteadyClock::now() + timeout;
  while (true) {
    // The sequence is read before the checks: a cancel() or shutdown that lands between the
    // checks and the wait has then moved it on, and the wait returns at once instead of never.
    const uint64_t seen = wake_sequence();
    if (!rclcpp::ok() || !spinning.load()) {
      return false;
    }
    auto next_deadline = deadline;
    for (const auto & executable : collect_executables()) {
      // execute() can still return false if the work vanished after is_ready(); the pass then
      // moves on to the next executable.
      if (executable->is_ready() && executable->execute()) {
        return true;
      }
      // Shortens the wait to the earliest timer. With the timeout 500 ms away and a timer due in
      // 120 ms, the wait ends after 120 ms and the next pass runs the timer.
      next_deadline = std::min(next_deadline, executable->next_deadline());
    }
    if (SteadyClock::now() >= deadline) {
      return false;
    }
    wait_for_wake(seen, next_deadline);
  }
}

// When the constructor throws, the destructor does not run, so a refused nested call leaves the
// flag of the spin in progress untouched.
Executor::SpinningGuard::SpinningGuard(Executor & executor, const char * error)
: executor_(executor)
{
  if (executor_.spinning.exchange(true)) {
    throw std::runtime_error(error);
  }
}

Executor::SpinningGuard::~SpinningGuard()
{
  executor_.spinning.store(false);
}

void Executor::spin_once(std::chrono::nanoseconds timeout)
{
  SpinningGuard guard(*this, "spin_once() called while already spinning");
  spin_once_impl(timeout);
}

// Fixes the set of ready executables before running any, so each runs at most once and work that
// becomes ready meanwhile is left for a later call. This keeps a callback that creates new work
// from prolonging the call.
void Executor::spin_some(std::chrono::nanoseconds max_duration)
{
  SpinningGuard guard(*this, "spin_some() called while already spinning");
  const auto start = SteadyClock::now();
  std::vector<std::shared_ptr<detail::Executable>> ready;
  for (const auto & executable : collect_executables()) {
    if (executable->is_ready()) {
      ready.push_back(executable);
    }
  }
  for (const auto & executable : ready) {
    if (!rclcpp::ok() || !spinning.load()) {
      break;
    }
    // The limit is tested between callbacks and interrupts none. With 10 ms and callbacks of 6 ms,
    // the tests at 0 and 6 pass and the one at 12 stops, so two run. Zero or less means no limit.
    if (max_duration > std::chrono::nanoseconds::zero() && SteadyClock::now() - start >= max_duration) {
      break;
    }
    executable->execute();
  }
}

// The node is attached just for this call and detached on the exception path too, or its flag
// would keep it out of every executor. Nodes already in this executor are served as well.
void Executor::spin_node_some(node_interfaces::NodeBaseInterface::SharedPtr node)
{
  add_node(node, false);
  try {
    spin_some();
  } catch (...) {
    remove_node(node, false);
    throw;
  }
  remove_node(node, false);
}

void Executor::spin_node_some(std::shared_ptr<rclcpp::Node> node)
{
  spin_node_some(node->get_node_base_interface());
}

// The flag is cleared before the wake-up, so a spin that wakes sees it and returns.
void Executor::cancel()
{
  spinning.store(false);
  detail::notify_executors();
}

namespace executors
{

void SingleThreadedExecutor::spin()
{
  SpinningGuard guard(*this, "spin() called while already spinning");
  while (rclcpp::ok() && spinning.load()) {
    // The negative timeout means no deadline, so the call comes back after one callback, or on
    // cancel or shutdown, which the loop condition then detects.
    spin_once_impl(std::chrono::nanoseconds(-1));
  }
}

}  // namespace executors

// Each call builds its own executor, so a node that already belongs to another one makes
// add_node() throw.
void spin_some(node_interfaces::NodeBaseInterface::SharedPtr node_ptr)
{
  executors::SingleThreadedExecutor executor;
  executor.spin_node_some(node_ptr);
}

void spin_some(rclcpp::Node::SharedPtr node_ptr)
{
  spin_some(node_ptr->get_node_base_interface());
}

void spin(node_interfaces::NodeBaseInterface::SharedPtr node_ptr)
{
  executors::SingleThreadedExecutor executor;
  executor.add_node(node_ptr);
  try {
    executor.spin();
  } catch (...) {
    // Detaching before the rethrow leaves the node free to be spun again by a caller that handles
    // the exception.
    executor.remove_node(node_ptr);
    throw;
  }
  executor.remove_node(node_ptr);
}

void spin(rclcpp::Node::SharedPtr node_ptr)
{
  spin(node_ptr->get_node_base_interface());
}

}  // namespace rclcpp
