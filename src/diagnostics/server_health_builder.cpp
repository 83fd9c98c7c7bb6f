/*
 * Builds the server-health report and keeps the last result, so that most of the slow collecting
 * is not repeated for each request. ServerHealthBuilds::report looks for a kept result made for
 * the same probe host; if there is one it is returned with a new system sample, and an old one
 * also starts a rebuild in the background. Without a match the caller waits for a build run
 * through first_builds_. The kept result is shared between threads, and both kept_for and keep
 * take mutex_ to reach it.
 */
#include "diagnostics/server_health_builder.hpp"

#include "diagnostics/operating_system_name.hpp"
#include "util/clock.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace castellavor {
namespace {

// A first sample (no previous counters, so no rates); absent when sampling fails.
void take_system_sample(const SystemMetricSources& sources, ServerHealthReport& report) {
    // Cleared first, because the report may be a kept one: if sampling fails, the old figures must
    // not pass for current ones.
    report.system.reset();
    report.disk_total_bytes.reset();
    auto reading = sample_system_metrics(std::nullopt, std::nullopt, sources);
    if (!reading) return;
    // Read before the sample is moved into the report on the next step.
    report.disk_total_bytes = reading->sample.total_disk_bytes;
    report.system = std::move(reading->sample);
}

// What Check-Host is asked to ping; a kept report about another host is not shown.
std::string probe_addresses_of(const AppSettings& settings, const ServerHealthSources& sources) {
    // With no target the key is an empty text, so results built without a target still match one
    // another.
    return choose_probe_target(settings, sources.check_host.public_address).value_or("");
}

void split_regions(std::vector<RegionProbeResult> rows, ServerHealthReport& report) {
    for (RegionProbeResult& row : rows)
        (row.reachable ? report.reachable_regions : report.unreachable_regions).push_back(std::move(row));
}

}  // namespace

Result<ServerHealthReport> build_server_health_report(const std::string& hardware_cache_path,
                                                      const AppSettings& settings, const ServerHealthSources& sources) {
    ServerHealthReport report;
    take_system_sample(sources.system_metrics, report);

    // Calling an empty std::function would throw, so this is turned into an ordinary failure. The
    // hardware snapshot is the one part whose absence fails the whole report; a failed system
    // sample merely leaves its fields empty.
    if (!sources.collect_hardware) return fail("no hardware snapshot source");
    auto hardware = sources.collect_hardware(hardware_cache_path);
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
    // Stamped after the collecting is done. A later system sample on a kept report leaves this
    // time as it is, so it dates the rest of the report.
    report.generated_at_unix = unix_now();
    return report;
}

std::chrono::seconds server_health_refresh_age_from_environment() {
    const char* text = std::getenv("CASTELLAVOR_SERVER_HEALTH_REFRESH_SECS");
    if (text == nullptr || *text == '\0') return kServerHealthRefreshAge;
    std::uint32_t seconds = 0;
    const char* end = text + std::strlen(text);
    // The whole text must be an unsigned number: "300" is taken, while "300s", "-1", " 300" and
    // 4294967296 give the default. A 0 is accepted and makes a kept report due for a rebuild on
    // every request.
    const auto [rest, error] = std::from_chars(text, end, seconds);
    if (error != std::errc{} || rest != end) return kServerHealthRefreshAge;
    return std::chrono::seconds(seconds);
}

// Hands out a copy, so the caller can change the report without holding the lock or touching what
// is kept.
std::optional<ServerHealthBuilds::Kept> ServerHealthBuilds::kept_for(const std::string& probe_addresses) const {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!kept_ || kept_->probe_addresses != probe_addresses) return std::nullopt;
    return kept_;
}

// There is one slot, so a result for another host replaces the former one. Failures are kept too
// and are returned until another build takes their place.
void ServerHealthBuilds::keep(Result<ServerHealthReport> report, std::string probe_addresses) const {
    std::lock_guard<std::mutex> hold(mutex_);
    kept_ = Kept{std::move(report), std::move(probe_addresses), std::chrono::steady_clock::now()};
}

// The task can outlive the request, so it owns copies of its arguments. It still uses this object
// through the captured pointer, so the object must not go away while the task runs.
void ServerHealthBuilds::refresh_in_background(const std::string& hardware_cache_path, const AppSettings& settings,
                                               const ServerHealthSources& sources,
                                               const std::string& probe_addresses) const {
    // A rebuild already under way is enough: the start is refused.
    refresh_.start([this, hardware_cache_path, settings = clone_settings(settings), sources, probe_addresses] {
        keep(build_server_health_report(hardware_cache_path, settings, sources), probe_addresses);
    });
}

Result<ServerHealthReport> ServerHealthBuilds::report(const std::string& hardware_cache_path,
                                                      const AppSettings& settings,
                                                      const ServerHealthSources& sources) const {
    const std::string probe_addresses = probe_addresses_of(settings, sources);
    if (std::optional<Kept> kept = kept_for(probe_addresses)) {
        // The steady clock keeps changes of the wall clock from affecting the age. The caller does
        // not wait for the rebuild: it gets the old result now, and a later request finds the new
        // one.
        if (std::chrono::steady_clock::now() - kept->built_at >= refresh_age_)
            refresh_in_background(hardware_cache_path, settings, sources, probe_addresses);
        if (kept->report) take_system_sample(sources.system_metrics, *kept->report);
        return std::move(kept->report);
    }
    return first_builds_.run([&]() -> Result<ServerHealthReport> {
        // A build that ended just before this one began is as good.
        if (std::optional<Kept> kept = kept_for(probe_addresses)) return std::move(kept->report);
        Result<ServerHealthReport> built = build_server_health_report(hardware_cache_path, settings, sources);
        // Stored before the run ends, so that a caller whose turn comes next finds it in the check
        // above and does not build again.
        keep(built, probe_addresses);
        return built;
    });
}

Result<ServerHealthReport> shared_server_health_report(const ServerHealthBuilds& builds,
                                                       const std::string& hardware_cache_path,
                                                       const AppSettings& settings, const ServerHealthSources& sources) {
    return builds.report(hardware_cache_path, settings, sources);
}

}  // namespace castellavor
