#!/usr/bin/env bash
# Runs COMMAND in a ROS 2 domain (ROS_DOMAIN_ID 100-199, loopback only) that no other program run
# through this script uses meanwhile, so that parallel tests and jobs on one machine never reach
# each other's nodes over DDS:
#   scripts/ros_domain_exec.sh COMMAND [ARGS...]
# The domain is held through a lock on a file that COMMAND keeps open until it (and every program
# it started) has ended. The search starts at a random domain.
set -euo pipefail
lock_dir="${TMPDIR:-/tmp}/tarvic_ros_domains"
mkdir -p "$lock_dir"
start=$((RANDOM % 100))
for step in $(seq 0 99); do
  domain=$((100 + (start + step) % 100))
  exec {lock_fd}>"$lock_dir/$domain.lock"
  if flock --nonblock "$lock_fd"; then
    export ROS_DOMAIN_ID="$domain" ROS_LOCALHOST_ONLY=1
    exec "$@"
  fi
  exec {lock_fd}>&-
done
echo "ros_domain_exec: every ROS domain 100-199 is in use (locks in $lock_dir)" >&2
exit 1
