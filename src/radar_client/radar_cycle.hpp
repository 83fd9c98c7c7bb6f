#pragma once

// The node's periodic exchange with the radar service: when due, ask for measurement tasks, run
// them here and report their results. Its timing survives restarts in the persisted state.

#include "storage/service_record.hpp"
#include "radar_client/radar_tasks.hpp"
#include "storage/settings.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace castellavor {

inline constexpr uint64_t kRadarMinimumPeriodSecs = 600;
inline constexpr uint64_t kRadarMinimumStoredIntervalSecs = 60;

// The interval kept from a status answer: at least 60 seconds.
uint64_t stored_radar_interval(uint64_t announced_secs);

// Due when neither the last completed cycle nor the last failed one began within the period,
// the larger of the stored interval and 600 seconds. A clock set back is not due until it
// passes those points again.
bool radar_cycle_due(uint64_t now, uint64_t last_poll, uint64_t stored_interval, uint64_t last_failure);

// Printed once, at the first radar turn, when radar reporting is off for want of a shared secret.
inline constexpr std::string_view kRadarOffNotice = "radar reporting is off: CASTELLAVOR_RADAR_SHARED_SECRET is not set";

// A whole turn, both exchanges and every task, ends within this; it is well inside the shortest
// radar period, so turns never crowd each other.
inline constexpr std::chrono::seconds kRadarTurnBudget{300};

// Tasks not run because the turn's time was spent are reported with this error.
inline constexpr std::string_view kRadarTaskNotRun = "not run: the radar turn ran out of time";

struct RadarCycleOptions {
    uint64_t task_timeout_cap_secs = kRadarTaskTimeoutCapSecs;
    std::chrono::seconds turn_budget = kRadarTurnBudget;
};

// Success also when the cycle was not due or no shared secret is set. Must be called without
// the runtime lock held; it takes that lock itself, briefly. Tasks run only while there is time
// for the report after them; the rest are reported as not run.
Status run_radar_cycle(ServiceRecord& context, const AppSettings& settings, const RadarCycleOptions& options = {});

// The monitor cycle's radar turn: when a cycle is due and none is under way, it runs on the
// context's radar turn thread, and a failure is printed there as one "radar cycle error: "
// line; the caller never waits for it. Must be called without the runtime lock held.
void start_radar_turn(ServiceRecord& context, const AppSettings& settings, const RadarCycleOptions& options = {});

}  // namespace castellavor
