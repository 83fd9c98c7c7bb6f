#pragma once

// Assembles the server-health report: a resource sample, the machine's facts, the operating
// system, pending package updates and reachability from other countries. The slow parts are
// kept between views and rebuilt in the background.

#include "diagnostics/check_host_reachability.hpp"
#include "diagnostics/package_updates.hpp"
#include "diagnostics/server_health_report.hpp"
#include "diagnostics/single_flight.hpp"
#include "probes/hardware_snapshot.hpp"
#include "probes/system_metrics.hpp"
#include "storage/settings.hpp"
#include "util/background_turn.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace castellavor {

// Reads the hardware snapshot through its cache file; its error ends the report.
using HardwareCollector = std::function<Result<HostHardware>(const std::string& cache_path)>;

// Where the report looks; the top level passes the real sources.
struct ServerHealthSources {
    HardwareCollector collect_hardware = [](const std::string& cache_path) {
        return collect_hardware_snapshot(cache_path);
    };
    SystemMetricSources system_metrics;
    std::string os_release_path = "/etc/os-release";
    std::string uname_program = "uname";
    PackageManagerPrograms package_managers;
    CheckHostOptions check_host;
};

// Fails only with the hardware snapshot's error; every other failure shapes its own fields.
Result<ServerHealthReport> build_server_health_report(const std::string& hardware_cache_path,
                                                      const AppSettings& settings, const ServerHealthSources& sources);


// How long a built report's slow facts (hardware, package count, Check-Host) are shown before a
// view starts rebuilding them in the background.
inline constexpr std::chrono::seconds kServerHealthRefreshAge{300};

// The service's refresh age: kServerHealthRefreshAge, or the whole seconds of
// CASTELLAVOR_SERVER_HEALTH_REFRESH_SECS, for tests whose every view has to start a rebuild.
std::chrono::seconds server_health_refresh_age_from_environment();

// The server-health report kept between views. The first view builds it, and views that arrive
// meanwhile share that build (one chain of programs, one Check-Host exchange). Later views get
// the kept report at once with a fresh resource sample; one that finds it older than the refresh
// age also starts a rebuild in the background, which replaces it when done. A change of the
// addresses Check-Host is asked to ping makes the next view build afresh.
class ServerHealthBuilds {
public:
    explicit ServerHealthBuilds(std::chrono::steady_clock::duration refresh_age = kServerHealthRefreshAge)
        : refresh_age_(refresh_age) {}

    Result<ServerHealthReport> report(const std::string& hardware_cache_path, const AppSettings& settings,
                                      const ServerHealthSources& sources) const;

    // Callers that joined the first build under way (0 when none is).
    std::size_t waiting() const { return first_builds_.waiting(); }
    // Returns once no background rebuild is under way.
    void wait_for_refresh() const { refresh_.wait_until_idle(); }

private:
    struct Kept {
        Result<ServerHealthReport> report;
        std::string probe_addresses;
        std::chrono::steady_clock::time_point built_at;
    };

    std::optional<Kept> kept_for(const std::string& probe_addresses) const;
    void keep(Result<ServerHealthReport> report, std::string probe_addresses) const;
    void refresh_in_background(const std::string& hardware_cache_path, const AppSettings& settings,
                               const ServerHealthSources& sources, const std::string& probe_addresses) const;

    std::chrono::steady_clock::duration refresh_age_;
    mutable std::mutex mutex_;
    mutable std::optional<Kept> kept_;
    SingleFlight<Result<ServerHealthReport>> first_builds_;
    // Last, so that it ends (waiting for a rebuild under way) before what the rebuild writes to.
    mutable BackgroundTurn refresh_;
};

// The report through the kept builds (see ServerHealthBuilds).
Result<ServerHealthReport> shared_server_health_report(const ServerHealthBuilds& builds,
                                                       const std::string& hardware_cache_path,
                                                       const AppSettings& settings, const ServerHealthSources& sources);

}  // namespace castellavor
