// QoS value types with their named profiles. The in-process transport keeps the history depth of a
// keep-last subscription or service request queue; every other policy is carried as a value only.
#pragma once

#include <cstddef>

#include "rmw/qos_profiles.h"
#include "rmw/types.h"

namespace rclcpp
{

// Each enumerator takes the number of its rmw counterpart, so QoS converts between the two with a
// plain static_cast. A number that differed would silently select another policy.
enum class HistoryPolicy
{
  KeepLast = RMW_QOS_POLICY_HISTORY_KEEP_LAST,
  KeepAll = RMW_QOS_POLICY_HISTORY_KEEP_ALL,
  SystemDefault = RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_HISTORY_UNKNOWN,
};

enum class ReliabilityPolicy
{
  BestEffort = RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT,
  Reliable = RMW_QOS_POLICY_RELIABILITY_RELIABLE,
  SystemDefault = RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_RELIABILITY_UNKNOWN,
};

enum class DurabilityPolicy
{
  Volatile = RMW_QOS_POLICY_DURABILITY_VOLATILE,
  TransientLocal = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL,
  SystemDefault = RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_DURABILITY_UNKNOWN,
};

// Carries only the history policy and depth, so that a QoS can take these two from the caller and
// everything else from a base profile.
struct QoSInitialization
{
  rmw_qos_history_policy_t history_policy;
  size_t depth;

  QoSInitialization(rmw_qos_history_policy_t history_policy_arg, size_t depth_arg)
  : history_policy(history_policy_arg), depth(depth_arg) {}

  // Drops the profile's other policies, which is why the named profiles below also pass the same
  // profile to the QoS constructor.
  static QoSInitialization from_rmw(const rmw_qos_profile_t & rmw_qos)
  {
    return QoSInitialization(rmw_qos.history, rmw_qos.depth);
  }
};

// The depth of 0 is a filler: the subscription and service queues look at the depth only under
// keep-last.
struct KeepAll : public QoSInitialization
{
  KeepAll() : QoSInitialization(RMW_QOS_POLICY_HISTORY_KEEP_ALL, 0) {}
};

// A depth of 0 is accepted and means no limit, because the queues trim only when the depth is
// above 0.
struct KeepLast : public QoSInitialization
{
  explicit KeepLast(size_t depth_arg) : QoSInitialization(RMW_QOS_POLICY_HISTORY_KEEP_LAST, depth_arg) {}
};

// Wraps one rmw profile. The setters change it in place and return *this, so calls chain:
// QoS(10).best_effort().transient_local().
class QoS
{
public:
  // The whole profile is copied first, then its history and depth are overwritten, so
  // qos_initialization wins for those two. QoS(KeepLast(5), rmw_qos_profile_sensor_data) has depth
  // 5 and the sensor-data profile's other policies.
  QoS(  // NOLINT implicit as rclcpp
    const QoSInitialization & qos_initialization,
    const rmw_qos_profile_t & initial_profile = rmw_qos_profile_default)
  : rmw_qos_profile_(initial_profile)
  {
    rmw_qos_profile_.history = qos_initialization.history_policy;
    rmw_qos_profile_.depth = qos_initialization.depth;
  }
  // Lets a plain number stand for a QoS: 10 becomes keep-last with depth 10 on top of
  // rmw_qos_profile_default.
  QoS(size_t history_depth)  // NOLINT implicit as rclcpp
  : QoS(KeepLast(history_depth)) {}

  // The reference points into this object: writes through it change the QoS directly, and it must
  // not outlive the object.
  rmw_qos_profile_t & get_rmw_qos_profile() { return rmw_qos_profile_; }
  const rmw_qos_profile_t & get_rmw_qos_profile() const { return rmw_qos_profile_; }

  // Changes the policy but leaves the depth. After keep_all() the depth is 0, so switching back to
  // keep-last this way gives an unlimited queue; keep_last(depth) sets both.
  QoS & history(rmw_qos_history_policy_t history) { rmw_qos_profile_.history = history; return *this; }
  // The parameter hides the member name, hence this->. The cast selects the rmw overload; without
  // it the call would recurse into this one.
  QoS & history(HistoryPolicy history) { return this->history(static_cast<rmw_qos_history_policy_t>(history)); }
  QoS & keep_last(size_t depth)
  {
    rmw_qos_profile_.history = RMW_QOS_POLICY_HISTORY_KEEP_LAST;
    rmw_qos_profile_.depth = depth;
    return *this;
  }
  QoS & keep_all()
  {
    rmw_qos_profile_.history = RMW_QOS_POLICY_HISTORY_KEEP_ALL;
    // Clears the depth of an earlier keep_last(), so the result carries the same history and depth
    // as KeepAll().
    rmw_qos_profile_.depth = 0;
    return *this;
  }
  QoS & reliability(rmw_qos_reliability_policy_t reliability)
  {
    rmw_qos_profile_.reliability = reliability;
    return *this;
  }
  QoS & reliability(ReliabilityPolicy reliability)
  {
    return this->reliability(static_cast<rmw_qos_reliability_policy_t>(reliability));
  }
  QoS & reliable() { return reliability(RMW_QOS_POLICY_RELIABILITY_RELIABLE); }
  QoS & best_effort() { return reliability(RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT); }
  QoS & durability(rmw_qos_durability_policy_t durability)
  {
    rmw_qos_profile_.durability = durability;
    return *this;
  }
  QoS & durability(DurabilityPolicy durability)
  {
    return this->durability(static_cast<rmw_qos_durability_policy_t>(durability));
  }
  QoS & durability_volatile() { return durability(RMW_QOS_POLICY_DURABILITY_VOLATILE); }
  QoS & transient_local() { return durability(RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL); }

  HistoryPolicy history() const { return static_cast<HistoryPolicy>(rmw_qos_profile_.history); }
  size_t depth() const { return rmw_qos_profile_.depth; }
  ReliabilityPolicy reliability() const
  {
    return static_cast<ReliabilityPolicy>(rmw_qos_profile_.reliability);
  }
  DurabilityPolicy durability() const
  {
    return static_cast<DurabilityPolicy>(rmw_qos_profile_.durability);
  }

private:
  rmw_qos_profile_t rmw_qos_profile_;
};

bool operator==(const QoS & left, const QoS & right);
bool operator!=(const QoS & left, const QoS & right);

// Passing another qos_initialization replaces only the history and depth; the remaining policies
// still come from the sensor-data profile. The three classes below work the same way with their
// own profiles.
class SensorDataQoS : public QoS
{
public:
  explicit SensorDataQoS(
    const QoSInitialization & qos_initialization = QoSInitialization::from_rmw(rmw_qos_profile_sensor_data))
  : QoS(qos_initialization, rmw_qos_profile_sensor_data) {}
};

class ParametersQoS : public QoS
{
public:
  explicit ParametersQoS(
    const QoSInitialization & qos_initialization = QoSInitialization::from_rmw(rmw_qos_profile_parameters))
  : QoS(qos_initialization, rmw_qos_profile_parameters) {}
};

class ServicesQoS : public QoS
{
public:
  explicit ServicesQoS(
    const QoSInitialization & qos_initialization = QoSInitialization::from_rmw(rmw_qos_profile_services_default))
  : QoS(qos_initialization, rmw_qos_profile_services_default) {}
};

class SystemDefaultsQoS : public QoS
{
public:
  explicit SystemDefaultsQoS(
    const QoSInitialization & qos_initialization = QoSInitialization::from_rmw(rmw_qos_profile_system_default))
  : QoS(qos_initialization, rmw_qos_profile_system_default) {}
};

}  // namespace rclcpp
