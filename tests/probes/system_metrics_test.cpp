/*
 * Tests sample_system_metrics on made-up inputs, where each figure can be worked out by hand, and
 * once on the host itself. The fixture points every source at a file in a temporary directory and
 * replaces df with a script that prints fixed text. CPU and network figures are rates between two
 * samples, so a test passes the counters returned by one call into the next; memory, disk and load
 * come from a single reading.
 */
#include "probes/system_metrics.hpp"
#include "support/test_support.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>

namespace castellavor {
namespace {

using testing::TempDir;
using testing::write_text_file;

const char* kNetDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
    "compressed\n";

// Sixteen numbers follow the name, eight for receive and eight for transmit, so the byte totals
// are the first and the ninth.
std::string net_line(const std::string& name, uint64_t rx, uint64_t tx) {
    return "  " + name + ": " + std::to_string(rx) + " 1 0 0 0 0 0 0 " + std::to_string(tx) + " 1 0 0 0 0 0 0\n";
}

class Sampler : public ::testing::Test {
protected:
    TempDir dir;
    SystemMetricSources sources;

    // Writes a complete, valid set of inputs. Errors calls it again between its cases, so it must
    // restore everything a case can damage, including the paths in sources.
    void SetUp() override {
        sources.proc_stat = dir.file("stat");
        sources.proc_meminfo = dir.file("meminfo");
        sources.proc_loadavg = dir.file("loadavg");
        sources.proc_net_dev = dir.file("net_dev");
        sources.disk_usage_program = dir.file("df");
        write_cpu(100, 50, 10);
        write_text_file(sources.proc_meminfo,
                        "MemTotal:       1000 kB\nMemFree: 10 kB\nMemAvailable:    250 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
        write_text_file(sources.proc_loadavg, "0.50 1.25 2.00 1/200 12345\n");
        write_net(1000, 500);
        write_df("Filesystem 1B-blocks Used Available Use% Mounted on\n/dev/root 4000 1000 3000 25% /\n");
    }

    // The total is user + idle + iowait, and iowait counts as idle: 100, 50, 10 gives idle 60 of
    // total 160. The cpu0 line must not be taken for the summary line.
    void write_cpu(uint64_t user, uint64_t idle, uint64_t iowait) {
        write_text_file(sources.proc_stat, "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) + " " +
                                               std::to_string(iowait) + " 0 0 0 0 0\ncpu0 1 2 3 4\n");
    }
    // Only lo0 and eth0 count, and together they give exactly rx and tx. lo and the ifb devices
    // are left out, lo0 shows that "lo" is matched as a whole name, and the line with too few
    // fields is skipped without an error.
    void write_net(uint64_t rx, uint64_t tx) {
        write_text_file(sources.proc_net_dev, std::string(kNetDevHeader) + net_line("lo", 999999, 999999) +
                                                  net_line("ifb0", 7, 7) + net_line("ifb-shaper", 7, 7) +
                                                  net_line("lo0", 1, 1) + net_line("eth0", rx - 1, tx - 1) +
                                                  "  short: 1 2 3\n");
    }
    // The quoted OUT keeps the shell from expanding the text. The output must end in a newline, or
    // the closing OUT would not stand on a line of its own.
    void write_df(const std::string& output) {
        write_text_file(sources.disk_usage_program, "#!/bin/sh\ncat <<'OUT'\n" + output + "OUT\n");
        ::chmod(sources.disk_usage_program.c_str(), 0755);
    }
};

TEST_F(Sampler, FirstSampleHasNoRatesAndTheCountersMakeTheNextOneMeasure) {
    const auto first = sample_system_metrics(std::nullopt, std::nullopt, sources).value();
    EXPECT_EQ(first.sample.cpu_percent, 0.0);
    EXPECT_EQ(first.sample.rx_bps, 0u);
    EXPECT_EQ(first.cpu, (CpuCounters{60, 160}));
    EXPECT_EQ(first.net.rx_bytes, 1000u);
    EXPECT_EQ(first.sample.total_ram_bytes, 1024000u);
    // MemAvailable decides, not MemFree: (1000 - 250) * 1024 = 768000.
    EXPECT_EQ(first.sample.used_ram_bytes, 768000u);
    EXPECT_DOUBLE_EQ(first.sample.ram_percent, 75.0);
    EXPECT_EQ(first.sample.total_swap_bytes, 0u);
    EXPECT_EQ(first.sample.swap_percent, 0.0);  // no swap: no division by zero
    EXPECT_EQ(first.sample.total_disk_bytes, 4000u);
    EXPECT_DOUBLE_EQ(first.sample.disk_percent, 25.0);
    EXPECT_DOUBLE_EQ(first.sample.load5, 1.25);

    write_cpu(130, 60, 20);  // 50 more jiffies, 20 of them idle
    write_net(4000, 300);    // sent total went down: rate 0, never wrapped
    NetCounters earlier = first.net;
    // Moving the earlier sample back by three seconds gives the rates a time span without
    // sleeping.
    earlier.observed_at_unix -= 3;
    const auto second = sample_system_metrics(first.cpu, earlier, sources).value();
    // Total grows from 160 to 210 and idle from 60 to 80, so (50 - 20) / 50 = 60 percent.
    EXPECT_DOUBLE_EQ(second.sample.cpu_percent, 60.0);
    // 4000 - 1000 = 3000 bytes over the elapsed seconds, without a factor of eight. The divisor
    // comes from the timestamps because the clock may tick between the two calls.
    EXPECT_EQ(second.sample.rx_bps, 3000u / (second.sample.observed_at_unix - earlier.observed_at_unix));
    EXPECT_EQ(second.sample.tx_bps, 0u);

    const auto same_second = sample_system_metrics(second.cpu, second.net, sources).value();
    EXPECT_EQ(same_second.sample.cpu_percent, 0.0);  // the total did not grow
    EXPECT_EQ(same_second.sample.rx_bps, 0u);
}

TEST_F(Sampler, MissingMemAvailableCountsAllMemoryAsUsed) {
    // Used memory is the full 2 * 1024 bytes, and swap is (4 - 1) * 1024 = 3072. The line with a
    // value that isn't a number is no error.
    write_text_file(sources.proc_meminfo, "MemTotal: 2 kB\nSwapTotal: 4 kB\nSwapFree: 1 kB\nBroken: x kB\n");
    const auto sample = sample_system_metrics(std::nullopt, std::nullopt, sources).value().sample;
    EXPECT_EQ(sample.used_ram_bytes, 2048u);
    EXPECT_EQ(sample.used_swap_bytes, 3072u);
    EXPECT_DOUBLE_EQ(sample.swap_percent, 75.0);
}

TEST_F(Sampler, Errors) {
    struct Case {
        std::function<void()> arrange;
        std::string error;
    };
    // Format errors name the usual /proc path, while read and execute errors name the path
    // actually configured. Those expected texts use paths that the fixture's first SetUp has
    // already set.
    const std::vector<Case> cases = {
        {[&] { write_text_file(sources.proc_stat, "cpu 1 2 x 3\n"); }, "unexpected /proc/stat format"},
        {[&] { write_text_file(sources.proc_stat, ""); }, "unexpected /proc/stat format"},
        {[&] { write_text_file(sources.proc_loadavg, "0.1 0.2"); }, "unexpected /proc/loadavg format"},
        {[&] { write_df("header\n/dev/root 1 2 3\n"); }, "failed to parse df output"},
        {[&] { ::unlink(sources.proc_net_dev.c_str()); },
         "failed to read " + sources.proc_net_dev + ": No such file or directory (os error 2)"},
        {[&] { sources.disk_usage_program = dir.file("missing-df"); },
         "failed to execute " + dir.file("missing-df") + ": No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        // Undoes the previous case, so that each one fails for its own reason alone.
        SetUp();
        c.arrange();
        EXPECT_EQ(sample_system_metrics(std::nullopt, std::nullopt, sources).error(), c.error);
    }
}

// Has its own suite name because GoogleTest doesn't allow TEST and TEST_F to share one. The
// samples follow each other closely, so 0 percent is a valid result.
TEST(SamplerOnThisHost, ReadsRealFiguresThatAreFinite) {
    const auto first = sample_system_metrics(std::nullopt, std::nullopt).value();
    const auto second = sample_system_metrics(first.cpu, first.net).value().sample;
    EXPECT_GT(second.total_ram_bytes, 0u);
    EXPECT_GT(second.total_disk_bytes, 0u);
    for (double figure : {second.cpu_percent, second.ram_percent, second.swap_percent, second.disk_percent})
        EXPECT_TRUE(std::isfinite(figure) && figure >= 0 && figure <= 100) << figure;
}

}  // namespace
}  // namespace castellavor
