// The default context: init/shutdown/ok, global arguments and the SIGINT/SIGTERM handling.
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/context.hpp"
#include "rclcpp/detail/executable.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/utilities.hpp"
#include "ros_arguments.hpp"

namespace rclcpp
{
namespace
{

// The mutex guards every field, and `valid` is what ok(), sleep_for() and node construction go by.
struct ContextState
{
  std::mutex mutex;
  std::condition_variable shutdown_cv;
  bool valid = false;
  std::string shutdown_reason;
  std::vector<std::string> init_arguments;
  compat_internal::RosArguments arguments;
  std::vector<Context::OnShutdownCallback> on_shutdown;
};

ContextState & state()
{
  static ContextState s;
  return s;
}

// Signal handling: the handler only posts a semaphore (async-signal-safe); a watcher thread does
// the shutdown, which takes locks and logs.
struct SignalState
{
  std::mutex mutex;
  bool installed = false;
  sem_t semaphore;
  // The same semaphore wakes the watcher for a signal and for its own end; this flag tells the two
  // apart.
  std::atomic_bool stop{false};
  std::atomic_int last_signal{0};
  std::thread watcher;
  struct sigaction old_sigint;
  struct sigaction old_sigterm;
  bool handles_sigint = false;
  bool handles_sigterm = false;

  ~SignalState()
  {
    // A program that never called rclcpp::shutdown still exits cleanly.
    if (watcher.joinable()) {
      stop.store(true);
      sem_post(&semaphore);
      watcher.join();
    }
  }
};

SignalState & signal_state()
{
  static SignalState s;
  return s;
}

// install_signal_handlers() has already built the static state before it registers this handler,
// so the call here only fetches a reference.
extern "C" void compat_signal_handler(int signum)
{
  signal_state().last_signal.store(signum);
  sem_post(&signal_state().semaphore);
}

// Of several concurrent callers only the one that flips `valid` runs the callbacks; the others get
// false.
bool shutdown_context(const std::string & reason)
{
  std::vector<Context::OnShutdownCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (!state().valid) {
      return false;
    }
    state().valid = false;
    state().shutdown_reason = reason;
    // The callbacks are copied and run after the lock is released, because the mutex is not
    // recursive and a callback may call ok() or on_shutdown().
    callbacks = state().on_shutdown;
  }
  // `valid` is already false here, so sleepers and executors that wake see the shutdown when they
  // check.
  state().shutdown_cv.notify_all();
  detail::notify_executors();
  for (auto & callback : callbacks) {
    if (callback) {
      callback();
    }
  }
  return true;
}

void watch_signals()
{
  auto & s = signal_state();
  while (true) {
    // sem_wait() can be interrupted by a signal handler without having taken a post, so EINTR
    // means try again.
    while (sem_wait(&s.semaphore) != 0 && errno == EINTR) {
    }
    if (s.stop.load()) {
      return;
    }
    RCLCPP_INFO(rclcpp::get_logger("rclcpp"), "signal_handler(signum=%d)", s.last_signal.load());
    // The loop goes on afterwards. A further signal is logged again, but shutdown_context() then
    // returns false without running callbacks.
    shutdown_context("signal handler");
  }
}

}  // namespace

// Returns false and changes nothing when handlers are already in place or none are asked for.
bool install_signal_handlers(SignalHandlerOptions options)
{
  auto & s = signal_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.installed || options == SignalHandlerOptions::None) {
    return false;
  }
  // The semaphore must exist before the handlers are registered, since they post to it. A signal
  // that arrives before the watcher starts is kept in its count.
  sem_init(&s.semaphore, 0, 0);
  s.stop.store(false);
  struct sigaction action {};
  action.sa_handler = compat_signal_handler;
  sigemptyset(&action.sa_mask);
  s.handles_sigint = options == SignalHandlerOptions::All || options == SignalHandlerOptions::SigInt;
  s.handles_sigterm = options == SignalHandlerOptions::All || options == SignalHandlerOptions::SigTerm;
  if (s.handles_sigint) {
    // The previous action is saved so that uninstall_signal_handlers() can put it back.
    sigaction(SIGINT, &action, &s.old_sigint);
  }
  if (s.handles_sigterm) {
    sigaction(SIGTERM, &action, &s.old_sigterm);
  }
  s.watcher = std::thread(watch_signals);
  s.installed = true;
  return true;
}

bool signal_handlers_installed()
{
  std::lock_guard<std::mutex> lock(signal_state().mutex);
  return signal_state().installed;
}

// Restores the earlier signal actions first, then sets `stop` before posting, so the watcher finds
// the flag set when it wakes.
bool uninstall_signal_handlers()
{
  auto & s = signal_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.installed) {
    return false;
  }
  if (s.handles_sigint) {
    sigaction(SIGINT, &s.old_sigint, nullptr);
  }
  if (s.handles_sigterm) {
    sigaction(SIGTERM, &s.old_sigterm, nullptr);
  }
  s.stop.store(true);
  sem_post(&s.semaphore);
  if (s.watcher.get_id() == std::this_thread::get_id()) {
    s.watcher.detach();
  } else {
    s.watcher.join();
  }
  sem_destroy(&s.semaphore);
  s.installed = false;
  return true;
}

// Unknown arguments throw before the shared state is written, so a failed init() leaves the
// context as it was.
void init(
  int argc, char const * const * argv, const InitOptions & init_options,
  SignalHandlerOptions signal_handler_options)
{
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv != nullptr; ++i) {
    // A null element becomes an empty string, because a std::string must not be built from a null
    // pointer.
    args.emplace_back(argv[i] ? argv[i] : "");
  }
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().valid) {
      throw ContextAlreadyInitialized();
    }
  }
  compat_internal::RosArguments parsed = compat_internal::parse_ros_arguments(args);
  if (!parsed.unknown.empty()) {
    throw exceptions::UnknownROSArgsError(std::move(parsed.unknown));
  }
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().valid = true;
    state().shutdown_reason.clear();
    state().init_arguments = args;
    state().arguments = std::move(parsed);
    // Callbacks from an earlier init/shutdown cycle are dropped, so they have to be registered
    // after init().
    state().on_shutdown.clear();
  }
  if (init_options.shutdown_on_signal) {
    install_signal_handlers(signal_handler_options);
  }
}

std::vector<std::string> remove_ros_arguments(int argc, char const * const * argv)
{
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return compat_internal::parse_ros_arguments(args).non_ros;
}

std::vector<std::string> init_and_remove_ros_arguments(
  int argc, char const * const * argv, const InitOptions & init_options)
{
  init(argc, argv, init_options);
  return remove_ros_arguments(argc, argv);
}

bool ok(Context::SharedPtr context)
{
  (void)context;
  return compat_internal::context_is_valid();
}

// Handlers are removed even if the context was already invalid: a shutdown caused by a signal
// leaves them installed. The result tells whether this call did the shutdown.
bool shutdown(Context::SharedPtr context, const std::string & reason)
{
  (void)context;
  const bool was_valid = shutdown_context(reason);
  uninstall_signal_handlers();
  return was_valid;
}

void on_shutdown(std::function<void()> callback, Context::SharedPtr context)
{
  (void)context;
  contexts::get_global_default_context()->on_shutdown(std::move(callback));
}

// Returns true if the context is still valid after the sleep. Shutdown cuts the sleep short, and
// in an invalid context the predicate holds at once, so there is no sleep.
bool sleep_for(const std::chrono::nanoseconds & nanoseconds, Context::SharedPtr context)
{
  (void)context;
  std::unique_lock<std::mutex> lock(state().mutex);
  state().shutdown_cv.wait_for(lock, nanoseconds, [] {return !state().valid;});
  return state().valid;
}

// Context objects read the shared state(), so they all report the same validity.
bool Context::is_valid() const
{
  return compat_internal::context_is_valid();
}

std::string Context::shutdown_reason() const
{
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().shutdown_reason;
}

// Unlike rclcpp::shutdown(), this leaves the signal handlers installed.
bool Context::shutdown(const std::string & reason)
{
  return shutdown_context(reason);
}

// Callbacks run in the order they were added; shutdown_context() skips empty ones.
Context::OnShutdownCallback Context::on_shutdown(OnShutdownCallback callback)
{
  std::lock_guard<std::mutex> lock(state().mutex);
  state().on_shutdown.push_back(callback);
  return callback;
}

std::vector<std::string> Context::get_init_arguments() const
{
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().init_arguments;
}

namespace contexts
{
Context::SharedPtr get_global_default_context()
{
  static Context::SharedPtr context = std::make_shared<Context>();
  return context;
}
}  // namespace contexts

namespace compat_internal
{

// Returns a copy, so the caller can read it without holding the state mutex.
RosArguments global_arguments()
{
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().arguments;
}

bool context_is_valid()
{
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().valid;
}

}  // namespace compat_internal
}  // namespace rclcpp
