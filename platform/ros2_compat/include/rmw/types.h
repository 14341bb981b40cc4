// Middleware value types the node code names: request headers and QoS profiles. Values are carried
// only; the in-process transport does not emulate middleware behaviour.
#pragma once

#include <cstddef>
#include <cstdint>

#define RMW_GID_STORAGE_SIZE 16u
// The queues in this layer treat a depth of 0 as no limit.
#define RMW_QOS_POLICY_DEPTH_SYSTEM_DEFAULT 0

// A service takes sequence_number from the request's header and passes it along with the response,
// so the client can tell which request was answered.
typedef struct rmw_request_id_s
{
  int8_t writer_guid[RMW_GID_STORAGE_SIZE];
  int64_t sequence_number;
} rmw_request_id_t;

typedef struct rmw_time_s
{
  uint64_t sec;
  uint64_t nsec;
} rmw_time_t;

// The system default comes first and so is 0, which means a zeroed profile asks for system
// defaults. rclcpp::HistoryPolicy takes its numbers from here.
typedef enum rmw_qos_history_policy_e
{
  RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT,
  RMW_QOS_POLICY_HISTORY_KEEP_LAST,
  RMW_QOS_POLICY_HISTORY_KEEP_ALL,
  RMW_QOS_POLICY_HISTORY_UNKNOWN
} rmw_qos_history_policy_t;

typedef enum rmw_qos_reliability_policy_e
{
  RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT,
  RMW_QOS_POLICY_RELIABILITY_RELIABLE,
  RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT,
  RMW_QOS_POLICY_RELIABILITY_UNKNOWN
} rmw_qos_reliability_policy_t;

typedef enum rmw_qos_durability_policy_e
{
  RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT,
  RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL,
  RMW_QOS_POLICY_DURABILITY_VOLATILE,
  RMW_QOS_POLICY_DURABILITY_UNKNOWN
} rmw_qos_durability_policy_t;

// The numbers are written out because 2 has no enumerator; counting on from 1 would give
// MANUAL_BY_TOPIC another value.
typedef enum rmw_qos_liveliness_policy_e
{
  RMW_QOS_POLICY_LIVELINESS_SYSTEM_DEFAULT = 0,
  RMW_QOS_POLICY_LIVELINESS_AUTOMATIC = 1,
  RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC = 3,
  RMW_QOS_POLICY_LIVELINESS_UNKNOWN = 4
} rmw_qos_liveliness_policy_t;

// Zero in both fields stands for a duration left at its default.
#define RMW_DURATION_DEFAULT rmw_time_t {0, 0}
#define RMW_QOS_DEADLINE_DEFAULT RMW_DURATION_DEFAULT
#define RMW_QOS_LIFESPAN_DEFAULT RMW_DURATION_DEFAULT
#define RMW_QOS_LIVELINESS_LEASE_DURATION_DEFAULT RMW_DURATION_DEFAULT

// The subscription and service queues act on history and depth alone. Keep the field order: code
// that fills the struct by position depends on it.
typedef struct rmw_qos_profile_s
{
  rmw_qos_history_policy_t history;
  size_t depth;
  rmw_qos_reliability_policy_t reliability;
  rmw_qos_durability_policy_t durability;
  rmw_time_t deadline;
  rmw_time_t lifespan;
  rmw_qos_liveliness_policy_t liveliness;
  rmw_time_t liveliness_lease_duration;
  bool avoid_ros_namespace_conventions;
} rmw_qos_profile_t;
