#pragma once

// Assembles the server-health report afresh for each request of the server-health section:
// a resource sample, the machine's facts, the operating system, pending package updates and
// reachability from other countries.

#include "diagnostics/check_host_reachability.hpp"
#include "diagnostics/package_updates.hpp"
#include "diagnostics/server_health_report.hpp"
#include "runner/hardware_snapshot.hpp"
#include "runner/system_metrics.hpp"
#include "storage/settings.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace castellavor {

struct AppContext;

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
// Takes nothing of the context but the hardware cache path.
Result<ServerHealthReport> build_server_health_report(const AppContext& context, const AppSettings& settings,
                                                      const ServerHealthSources& sources);

// The same report, shared: a caller that comes while another caller's build is under way gets
// that build's result instead of starting a second chain of programs and Check-Host requests.
Result<ServerHealthReport> shared_server_health_report(const AppContext& context, const AppSettings& settings,
                                                       const ServerHealthSources& sources);

}  // namespace castellavor
