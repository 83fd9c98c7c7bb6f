#pragma once

#include "diagnostics/diagnostics_job.hpp"
#include "diagnostics/server_health_report.hpp"
#include "diagnostics/single_flight.hpp"
#include "model/persisted_state.hpp"
#include "runner/proc_readers.hpp"
#include "storage/database_cache.hpp"
#include "storage/settings.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace castellavor {

// What the radar turn keeps in memory only.
struct RadarRuntime {
    // When the last radar cycle that failed began (0: none since start-up); the next attempt
    // waits a whole radar period from it instead of retrying every monitor cycle.
    uint64_t failed_attempt_unix = 0;
    // Whether the missing shared secret has been reported; it is said once, at the first turn.
    bool off_reported = false;
};

// What the monitor cycle keeps between cycles, beside the file it mirrors.
struct RuntimeState {
    std::optional<CpuCounters> previous_cpu_counters;
    std::optional<NetCounters> previous_network_counters;
    PersistedState persisted;
    RadarRuntime radar;
};

// The live metric cards keep counters of their own so their rates never disturb the cycle's.
struct LiveDashboardState {
    std::optional<CpuCounters> previous_cpu_counters;
    std::optional<NetCounters> previous_network_counters;
};

class PublicStatusAnswers;

// The shared state of the serving process, built once by `serve` and shared by every thread.
// The paths are read-only after construction; everything mutable sits behind a Guarded lock.
// Threads that outlive a request (the diagnostics jobs) take a share of it from itself.
struct AppContext : std::enable_shared_from_this<AppContext> {
    std::string db_path;
    std::string data_dir;
    std::string state_path;
    std::string hardware_cache_path;
    std::string branding_dir;
    Guarded<RuntimeState> runtime{"failed to lock runtime state"};
    Guarded<LiveDashboardState> live_dashboard{"failed to lock live dashboard state"};
    // Server-health views that arrive together share one build (and one Check-Host exchange).
    SingleFlight<Result<ServerHealthReport>> server_health_builds;
    DiagnosticsJobTable diagnostics_jobs{std::string(kDiagnosticsLockPoisoned)};
    // Kept while the database is unchanged: the settings every request reads, and the public
    // status answers (server/public_status_answers.hpp).
    DatabaseCache<AppSettings> settings_cache;
    DatabaseCache<PublicStatusAnswers> public_answers_cache;
};

}  // namespace castellavor
