#!/usr/bin/env bash
# Prints how many CPUs this run may use: nproc follows the affinity mask but not a CPU quota on
# the run's control group (a container's), and under a quota it would start more work than the
# CPUs can carry. The tightest quota on the way from the run's group up to the root counts.
set -euo pipefail
count=$(nproc)

# The quota in whole CPUs of one group directory, or nothing when it has none.
quota_of() {
  local quota period
  if [ -r "$1/cpu.max" ]; then
    read -r quota period < "$1/cpu.max"
  elif [ -r "$1/cpu.cfs_quota_us" ] && [ -r "$1/cpu.cfs_period_us" ]; then
    quota=$(cat "$1/cpu.cfs_quota_us")
    period=$(cat "$1/cpu.cfs_period_us")
  fi
  if [[ "${quota:-}" =~ ^[0-9]+$ ]] && [[ "${period:-}" =~ ^[0-9]+$ ]] && [ "$period" -gt 0 ]; then
    echo $(( (quota + period - 1) / period ))
  fi
}

group=""
root=""
while IFS=: read -r _ controllers path; do
  if [ -z "$controllers" ] && [ -z "$root" ]; then root=/sys/fs/cgroup; group=$path; fi
  if [[ ",$controllers," == *,cpu,* ]]; then root=/sys/fs/cgroup/cpu; group=$path; fi
done < /proc/self/cgroup
while [ -n "$root" ]; do
  allowed=$(quota_of "$root$group")
  if [ -n "$allowed" ] && [ "$allowed" -lt "$count" ]; then count=$allowed; fi
  [ -z "$group" ] || [ "$group" = / ] && break
  group=$(dirname "$group")
done
echo "$(( count > 0 ? count : 1 ))"
