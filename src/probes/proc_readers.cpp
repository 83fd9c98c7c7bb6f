/*
 * Turns the text of kernel files and of df into figures, without reading anything itself. The CPU,
 * disk and load parsers return an error when the expected fields are not there, while the memory
 * and network parsers skip lines that do not fit and leave zeros. Sums stop at the largest value
 * and differences at 0, so odd input cannot wrap a figure.
 */
#include "probes/proc_readers.hpp"

#include "util/saturating.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace castellavor {
namespace {

uint64_t u64_or_zero(std::string_view word) {
    uint64_t value = 0;
    return parse_unsigned_decimal(word, value) ? value : 0;
}

double double_or_zero(std::string_view word) {
    double value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // The whole word must be a number, so "0.5x" gives 0, not 0.5. from_chars also accepts "inf"
    // and "nan", which the finite test turns into 0.
    if (error != std::errc() || end != word.data() + word.size() || !std::isfinite(value)) return 0.0;
    return value;
}

uint64_t saturating_times_1024(uint64_t kib) {
    // The limit is divided rather than the value multiplied, because the product itself could wrap
    // before a test saw it.
    return kib > std::numeric_limits<uint64_t>::max() / 1024 ? std::numeric_limits<uint64_t>::max() : kib * 1024;
}


}  // namespace

uint64_t difference_or_zero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

Result<CpuCounters> parse_proc_stat(std::string_view text) {
    // The first line of /proc/stat sums all CPUs. Without a line feed, find gives npos and substr
    // takes the whole text.
    const std::string_view first_line = text.substr(0, text.find('\n'));
    const auto words = split_white_space(first_line);
    std::vector<uint64_t> numbers;
    // Starts at 1 to pass over the "cpu" label.
    for (std::size_t i = 1; i < words.size(); ++i) {
        uint64_t value = 0;
        if (parse_unsigned_decimal(words[i], value)) numbers.push_back(value);
    }
    if (numbers.size() < 4) return fail("unexpected /proc/stat format");
    CpuCounters counters;
    for (uint64_t n : numbers) counters.total = saturating_add(counters.total, n);
    // Idle time is the fourth number plus, where present, the fifth (waiting for I/O). "cpu 100 0
    // 50 800 50" gives a total of 1000 and an idle count of 850.
    counters.idle = saturating_add(numbers[3], numbers.size() > 4 ? numbers[4] : 0);
    return counters;
}

MemoryFigures parse_proc_meminfo(std::string_view text) {
    uint64_t mem_total = 0, mem_available = 0, swap_total = 0, swap_free = 0;
    for (std::string_view line : split_lines(text)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const auto words = split_white_space(line.substr(colon + 1));
        // The kernel gives these figures in units of 1024 bytes: "MemTotal: 2048 kB" becomes
        // 2097152.
        const uint64_t bytes = saturating_times_1024(words.empty() ? 0 : u64_or_zero(words.front()));
        if (name == "MemTotal") mem_total = bytes;
        else if (name == "MemAvailable") mem_available = bytes;
        else if (name == "SwapTotal") swap_total = bytes;
        else if (name == "SwapFree") swap_free = bytes;
    }
    // A name that was not found stays 0, so without MemAvailable the whole of the memory counts as
    // used.
    return MemoryFigures{mem_total, difference_or_zero(mem_total, mem_available), swap_total,
                         difference_or_zero(swap_total, swap_free)};
}

Result<DiskFigures> parse_df_output(std::string_view text) {
    const auto lines = split_lines(text);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto fields = split_white_space(lines[i]);
        if (fields.size() > 4) return DiskFigures{u64_or_zero(fields[1]), u64_or_zero(fields[2])};
    }
    return fail("failed to parse df output");
}

Result<LoadAverages> parse_proc_loadavg(std::string_view text) {
    const auto fields = split_white_space(text);
    if (fields.size() < 3) return fail("unexpected /proc/loadavg format");
    return LoadAverages{double_or_zero(fields[0]), double_or_zero(fields[1]), double_or_zero(fields[2])};
}

NetTotals parse_proc_net_dev(std::string_view text) {
    NetTotals totals;
    const auto lines = split_lines(text);
    // The first two lines are column headings.
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim(lines[i].substr(0, colon));
        // Loopback traffic never leaves the host, and ifb devices carry traffic redirected from
        // other interfaces, which would be counted twice.
        if (name == "lo" || name.starts_with("ifb")) continue;
        const auto fields = split_white_space(lines[i].substr(colon + 1));
        // Eight receive columns come before eight transmit columns, so the sent bytes are field 8.
        if (fields.size() < 16) continue;
        totals.rx_bytes = saturating_add(totals.rx_bytes, u64_or_zero(fields[0]));
        totals.tx_bytes = saturating_add(totals.tx_bytes, u64_or_zero(fields[8]));
    }
    return totals;
}

}  // namespace castellavor
