#pragma once

#include "model/system_sample.hpp"
#include "probes/proc_readers.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>

namespace castellavor {

// Where the sampler reads the host's figures; tests point these at fixture files.
struct SystemMetricSources {
    std::string proc_stat = "/proc/stat";
    std::string proc_meminfo = "/proc/meminfo";
    std::string proc_loadavg = "/proc/loadavg";
    std::string proc_net_dev = "/proc/net/dev";
    std::string disk_usage_program = "df";
};

struct SystemMetricsReading {
    SystemSample sample;
    CpuCounters cpu;
    NetCounters net;
};

// One sample, with rates against the caller's previous counters (absent: 0).
Result<SystemMetricsReading> sample_system_metrics(const std::optional<CpuCounters>& previous_cpu,
                                                   const std::optional<NetCounters>& previous_net,
                                                   const SystemMetricSources& sources = {});

}  // namespace castellavor
