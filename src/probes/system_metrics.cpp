/*
 * Takes one sample of the host's CPU, memory, disk, load and network use. It keeps no state: CPU
 * share and network rates come from counters the caller passes in, and the new counters go back in
 * the reading for the next call. The sources are read and parsed before the figures are computed,
 * and the first failure ends the call with an error instead of a partial sample.
 */
#include "probes/system_metrics.hpp"

#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

namespace castellavor {
namespace {

Result<std::string> read_kernel_file(const std::string& path) {
    auto text = read_file(path);
    if (!text) return fail("failed to read " + path + ": " + text.error());
    return text;
}

double percent_of(uint64_t part, uint64_t whole) {
    // A host without swap has a whole of 0, which would otherwise divide to NaN.
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}


// The busy part of the time between two readings. If the total goes from 1000 to 1200 and idle
// from 850 to 1000, 200 passed, 150 of it idle, which gives 25 percent.
double cpu_share(const std::optional<CpuCounters>& previous, const CpuCounters& now) {
    // Also keeps the divisor below above 0 when the total stood still or went backwards.
    if (!previous || now.total <= previous->total) return 0.0;
    const uint64_t elapsed = now.total - previous->total;
    // The kernel's I/O wait count can fall, so idle may go backwards: that counts as no idle time.
    // Idle growth beyond the elapsed total gives 0 percent.
    const uint64_t idle = difference_or_zero(now.idle, previous->idle);
    return static_cast<double>(difference_or_zero(elapsed, idle)) / static_cast<double>(elapsed) * 100.0;
}

}  // namespace

Result<SystemMetricsReading> sample_system_metrics(const std::optional<CpuCounters>& previous_cpu,
                                                   const std::optional<NetCounters>& previous_net,
                                                   const SystemMetricSources& sources) {
    SystemMetricsReading reading;
    SystemSample& sample = reading.sample;
    // This one time stamps the sample and the network counters, so the next call measures its
    // interval from here.
    sample.observed_at_unix = unix_now();

    auto stat_text = read_kernel_file(sources.proc_stat);
    if (!stat_text) return fail(stat_text.error());
    auto cpu = parse_proc_stat(*stat_text);
    if (!cpu) return fail(cpu.error());

    auto meminfo_text = read_kernel_file(sources.proc_meminfo);
    if (!meminfo_text) return fail(meminfo_text.error());
    const MemoryFigures memory = parse_proc_meminfo(*meminfo_text);

    // Asks for the root file system alone, in blocks of one byte, so the figures need no scaling.
    auto df_output = run_program_capture(sources.disk_usage_program, {"-B1", "/"});
    if (!df_output) return fail(df_output.error());
    auto disk = parse_df_output(*df_output);
    if (!disk) return fail(disk.error());

    auto loadavg_text = read_kernel_file(sources.proc_loadavg);
    if (!loadavg_text) return fail(loadavg_text.error());
    auto load = parse_proc_loadavg(*loadavg_text);
    if (!load) return fail(load.error());

    auto net_dev_text = read_kernel_file(sources.proc_net_dev);
    if (!net_dev_text) return fail(net_dev_text.error());
    const NetTotals net = parse_proc_net_dev(*net_dev_text);

    sample.cpu_percent = cpu_share(previous_cpu, *cpu);
    if (previous_net) {
        // The clock counts whole seconds and can be set back; at least 1 avoids a division by zero
        // for two samples within one second.
        const uint64_t seconds =
            std::max<uint64_t>(1, difference_or_zero(sample.observed_at_unix, previous_net->observed_at_unix));
        // Bytes per second, not bits, with the fraction dropped: 5001 more bytes in 2 seconds give
        // 2500.
        sample.rx_bps = difference_or_zero(net.rx_bytes, previous_net->rx_bytes) / seconds;
        sample.tx_bps = difference_or_zero(net.tx_bytes, previous_net->tx_bytes) / seconds;
    }
    sample.total_ram_bytes = memory.total_ram_bytes;
    sample.used_ram_bytes = memory.used_ram_bytes;
    sample.total_swap_bytes = memory.total_swap_bytes;
    sample.used_swap_bytes = memory.used_swap_bytes;
    sample.total_disk_bytes = disk->total_bytes;
    sample.used_disk_bytes = disk->used_bytes;
    sample.ram_percent = percent_of(memory.used_ram_bytes, memory.total_ram_bytes);
    sample.swap_percent = percent_of(memory.used_swap_bytes, memory.total_swap_bytes);
    sample.disk_percent = percent_of(disk->used_bytes, disk->total_bytes);
    sample.load1 = load->load1;
    sample.load5 = load->load5;
    sample.load15 = load->load15;

    // The raw counters, not the percentages, are what the next call must be given.
    reading.cpu = *cpu;
    reading.net = NetCounters{net.rx_bytes, net.tx_bytes, sample.observed_at_unix};
    return reading;
}

}  // namespace castellavor
