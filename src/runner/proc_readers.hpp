#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace castellavor {

// Jiffies of the aggregate CPU line: idle (idle + iowait) and the sum of all fields.
struct CpuCounters {
    uint64_t idle = 0;
    uint64_t total = 0;
    bool operator==(const CpuCounters&) const = default;
};

// Byte totals over the counted interfaces and the sample time that read them.
struct NetCounters {
    uint64_t rx_bytes = 0;
    uint64_t tx_bytes = 0;
    uint64_t observed_at_unix = 0;
    bool operator==(const NetCounters&) const = default;
};

struct MemoryFigures {
    uint64_t total_ram_bytes = 0;
    uint64_t used_ram_bytes = 0;
    uint64_t total_swap_bytes = 0;
    uint64_t used_swap_bytes = 0;
};

struct DiskFigures {
    uint64_t total_bytes = 0;
    uint64_t used_bytes = 0;
};

struct LoadAverages {
    double load1 = 0;
    double load5 = 0;
    double load15 = 0;
};

struct NetTotals {
    uint64_t rx_bytes = 0;
    uint64_t tx_bytes = 0;
};

// Parsers of the kernel's text files (and of `df -B1 /`), given the files' contents.
Result<CpuCounters> parse_proc_stat(std::string_view text);
MemoryFigures parse_proc_meminfo(std::string_view text);
Result<DiskFigures> parse_df_output(std::string_view text);
Result<LoadAverages> parse_proc_loadavg(std::string_view text);
NetTotals parse_proc_net_dev(std::string_view text);

}  // namespace castellavor
