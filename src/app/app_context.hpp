#pragma once

#include "diagnostics/diagnostics_job.hpp"
#include "app/kept_release_version.hpp"
#include "diagnostics/server_health_builder.hpp"
#include "model/system_sample.hpp"
#include "storage/database_cache.hpp"
#include "storage/service_record.hpp"
#include "util/failure_throttle.hpp"
#include "util/forwarding_sightings.hpp"
#include "util/guarded.hpp"
#include "util/password_check_lanes.hpp"
#include "util/recent_keys.hpp"
#include "util/root_server_workers.hpp"
#include "util/result.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace castellavor {

// The live metric cards keep counters of their own so their rates never disturb the cycle's.
struct LiveDashboardState {
    std::optional<CpuCounters> previous_cpu_counters;
    std::optional<NetCounters> previous_network_counters;
};

class PublicStatusAnswers;

// The shared state of the serving process, built once by `serve` and shared by every thread: the
// engines' service record plus what only the panel keeps. The paths are read-only after
// construction; everything mutable sits behind a lock. Threads that outlive a request (the
// diagnostics jobs) take a share of it from itself.
struct AppContext : ServiceRecord, std::enable_shared_from_this<AppContext> {
    Guarded<LiveDashboardState> live_dashboard{"failed to lock live dashboard state"};
    // The server-health report kept between views, its slow facts rebuilt in the background.
    ServerHealthBuilds server_health_builds{server_health_refresh_age_from_environment()};
    // The latest release version the sidebar shows, fetched at most once per refresh age.
    KeptReleaseVersion release_version;
    DiagnosticsJobTable diagnostics_jobs{std::string(kDiagnosticsLockPoisoned)};
    // The public status answers (handlers/public_status_answers.hpp), kept while what they read
    // (settings, checks, aliases and snapshots) is unchanged.
    DatabaseCache<PublicStatusAnswers> public_answers_cache{StoredPart::Settings | StoredPart::Checks |
                                                            StoredPart::HistoryAliases | StoredPart::Snapshots};
    // Failed logins per client address (handlers/admin_login.cpp).
    FailureThrottle login_throttle;
    // Which loopback peers are a root server's workers: a proxy whose block lacks the key is
    // believed for the login throttle's key alone (http/reverse_proxy_key.hpp).
    RootServerWorkers root_server_workers;
    // Requests naming a forwarded client, with and without the proxy's key, for the panel's note.
    ForwardingSightings forwarding_sightings;
    // The places where the password checks of sign-ins run, in their turn.
    PasswordCheckQueue password_checks;
    // Digests of session tokens found active lately (handlers/admin_sessions.hpp): the listener
    // keeps their requests' connections without asking the database before each body.
    RecentKeys valid_sessions{1024, std::chrono::hours(1)};
};

}  // namespace castellavor
