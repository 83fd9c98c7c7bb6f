#include "diagnostics/server_health_builder.hpp"

#include "app/app_context.hpp"
#include "diagnostics/operating_system_name.hpp"
#include "util/clock.hpp"

#include <utility>

namespace castellavor {
namespace {

// A first sample (no previous counters, so no rates); absent when sampling fails.
void take_system_sample(const SystemMetricSources& sources, ServerHealthReport& report) {
    auto reading = sample_system_metrics(std::nullopt, std::nullopt, sources);
    if (!reading) return;
    report.disk_total_bytes = reading->sample.total_disk_bytes;
    report.system = std::move(reading->sample);
}

void split_regions(std::vector<RegionProbeResult> rows, ServerHealthReport& report) {
    for (RegionProbeResult& row : rows)
        (row.reachable ? report.reachable_regions : report.unreachable_regions).push_back(std::move(row));
}

}  // namespace

Result<ServerHealthReport> build_server_health_report(const AppContext& context, const AppSettings& settings,
                                                      const ServerHealthSources& sources) {
    ServerHealthReport report;
    take_system_sample(sources.system_metrics, report);

    if (!sources.collect_hardware) return fail("no hardware snapshot source");
    auto hardware = sources.collect_hardware(context.hardware_cache_path);
    if (!hardware) return fail(hardware.error());
    report.hostname = std::move(hardware->hostname);
    report.kernel = std::move(hardware->snapshot.kernel);
    report.cpu_model = std::move(hardware->snapshot.cpu_model);
    report.cpu_count = hardware->snapshot.cpu_count;

    report.os_name = operating_system_name(sources.os_release_path, sources.uname_program);
    PackageUpdateState packages = probe_package_updates(sources.package_managers);
    report.package_manager = std::move(packages.package_manager);
    report.pending_updates = packages.pending_updates;
    report.package_summary = std::move(packages.package_summary);
    split_regions(check_remote_reachability(settings, sources.check_host), report);
    report.generated_at_unix = unix_now();
    return report;
}

Result<ServerHealthReport> shared_server_health_report(const AppContext& context, const AppSettings& settings,
                                                       const ServerHealthSources& sources) {
    return context.server_health_builds.run(
        [&] { return build_server_health_report(context, settings, sources); });
}

}  // namespace castellavor
