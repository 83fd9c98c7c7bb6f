#pragma once

#include "model/system_sample.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace castellavor {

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

// a - b, or 0 when the counter went backwards (a reset or a wrap).
uint64_t difference_or_zero(uint64_t a, uint64_t b);

// Parsers of the kernel's text files (and of `df -B1 /`), given the files' contents.
Result<CpuCounters> parse_proc_stat(std::string_view text);
MemoryFigures parse_proc_meminfo(std::string_view text);
Result<DiskFigures> parse_df_output(std::string_view text);
Result<LoadAverages> parse_proc_loadavg(std::string_view text);
NetTotals parse_proc_net_dev(std::string_view text);

}  // namespace castellavor
