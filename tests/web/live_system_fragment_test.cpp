/*
 * Calls the live system fragment handler directly, on counter files and a shell script that stand
 * in for /proc and df, and checks the status and HTML it returns. CPU and network rates are
 * differences between two samples: a successful call leaves its counters in the shared context and
 * the next call measures against them. Tests therefore rewrite the counter files between calls,
 * and the order of calls decides the expected numbers. The context also carries the lock that the
 * poisoning and concurrency tests exercise.
 */
#include "panel_fixture.hpp"

#include "handlers/live_system_fragment.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace castellavor {
namespace {

using testing::contains;

using testing::TempDir;
using testing::write_executable_file;
using testing::write_text_file;

// Fixture files for the sampler; the df stand-in notes when two runs overlap.
class LiveFragment : public ::testing::Test {
protected:
    void SetUp() override {
        sources.proc_stat = dir.file("stat");
        sources.proc_meminfo = dir.file("meminfo");
        sources.proc_loadavg = dir.file("loadavg");
        sources.proc_net_dev = dir.file("net_dev");
        sources.disk_usage_program = dir.file("df");
        write_counters(100, 100, 1000, 1000);
        write_text_file(sources.proc_meminfo, "MemTotal: 1000 kB\nMemAvailable: 500 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
        write_text_file(sources.proc_loadavg, "0.50 1.25 2.00 1/200 12345\n");
        const std::string busy = dir.file("busy");
        // The marker file exists only while a run is sleeping, so a second run that starts in that
        // window finds it and appends to the overlaps file. The sleep keeps the window wide enough
        // to catch, and removing the marker at the end lets a later run start without a false
        // report.
        write_executable_file(sources.disk_usage_program,
                              "#!/bin/sh\n[ -e '" + busy + "' ] && echo overlap >> '" + dir.file("overlaps") +
                                  "'\ntouch '" + busy + "'\nsleep 0.05\nrm -f '" + busy +
                                  "'\necho 'Filesystem 1B-blocks Used Available Use% Mounted on'\n"
                                  "echo '/dev/root 4000 1000 3000 25% /'\n");
    }

    // Counters are running totals, as in /proc, so a test passes new totals and not increments.
    // Busy time goes in the first cpu field and idle in the fourth, the rest being zero, which
    // makes the total busy + idle. Received bytes are the first number after the interface name
    // and sent bytes the ninth.
    void write_counters(uint64_t busy, uint64_t idle, uint64_t rx, uint64_t tx) {
        write_text_file(sources.proc_stat, "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
                                               " 0 0 0 0 0 0\n");
        write_text_file(sources.proc_net_dev,
                        "Inter-| Receive | Transmit\n face |bytes packets|bytes packets\n  eth0: " + std::to_string(rx) +
                            " 1 0 0 0 0 0 0 " + std::to_string(tx) + " 1 0 0 0 0 0 0\n");
    }

    HttpResponse live(UiLanguage language = UiLanguage::English) {
        return handle_live_system_fragment(context, language, sources);
    }

    TempDir dir;
    SystemMetricSources sources;
    // Kept across the calls of one test so that samples can build on each other; gtest makes a new
    // fixture for each test, so none starts with another's counters.
    AppContext context;
};

TEST_F(LiveFragment, FirstRequestHasNoRatesAndTheNextMeasuresAgainstIt) {
    const HttpResponse first = live();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.content_type, "text/html; charset=utf-8");
    EXPECT_TRUE(first.headers.empty());
    EXPECT_TRUE(first.body.starts_with("<div class=\"metrics-live-grid\">")) << first.body;
    EXPECT_TRUE(contains(first.body, "<div class=\"metric-card__value\">0.0%</div>\n"
                                     "<div class=\"metric-card__meta\">Load: 0.50 / 1.25 / 2.00</div>"));
    EXPECT_TRUE(contains(first.body, ">0.0 bps<"));
    EXPECT_TRUE(contains(first.body, ">50.0%<"));  // RAM

    write_counters(175, 125, 1000 + 125000, 1000);
    const HttpResponse second = live(UiLanguage::Persian);
    EXPECT_EQ(second.status, 200);
    EXPECT_TRUE(contains(second.body, ">75.0%<")) << second.body;  // 75 of the 100 jiffies busy
    // 125000 more bytes are 1,000,000 bits, but the rate depends on the real time between the
    // samples: under a second gives Mbps, a slower run Kbps, so either unit passes.
    EXPECT_TRUE(contains(second.body, "Mbps<") || contains(second.body, "Kbps<")) << second.body;
    EXPECT_TRUE(contains(second.body, "لود: 0.50 / 1.25 / 2.00"));
}

TEST_F(LiveFragment, ASamplingErrorIs500AndKeepsTheLastGoodCounters) {
    ASSERT_EQ(live().status, 200);
    // Had the failed call stored these, the recovery below would see busy rise by 50 and idle fall
    // by 50. Against the first sample busy rises by 100 and idle by 0, hence 100.0%.
    write_counters(150, 150, 1000, 1000);
    std::filesystem::rename(sources.proc_loadavg, dir.file("loadavg.away"));
    const HttpResponse failed = live();
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(failed.body, "<div class=\"empty-state\">No system sample has been captured yet.</div>"
                           "<div class=\"inline-alert inline-alert--danger\">failed to read " +
                               sources.proc_loadavg + ": No such file or directory (os error 2)</div>");

    // Measured from the first sample (100 busy, 100 idle), not from the failed one.
    std::filesystem::rename(dir.file("loadavg.away"), sources.proc_loadavg);
    write_counters(200, 100, 1000, 1000);
    const HttpResponse recovered = live();
    EXPECT_EQ(recovered.status, 200);
    EXPECT_TRUE(contains(recovered.body, ">100.0%<")) << recovered.body;
}

TEST_F(LiveFragment, ErrorTextIsEscapedAndAPoisonedStateAnswers500) {
    sources.proc_loadavg = dir.file("<missing & gone>");
    EXPECT_TRUE(contains(live().body, "failed to read " + dir.file("&lt;missing &amp; gone&gt;")));

    try {
        // The guard must still be alive at the throw: unwinding releases it during an exception,
        // which is what poisons the state.
        auto held = context.live_dashboard.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    const HttpResponse poisoned = live(UiLanguage::Persian);
    EXPECT_EQ(poisoned.status, 500);
    EXPECT_TRUE(poisoned.body.ends_with(
        "<div class=\"inline-alert inline-alert--danger\">failed to lock live dashboard state</div>"));
    EXPECT_TRUE(poisoned.body.starts_with("<div class=\"empty-state\">هنوز"));
}

TEST_F(LiveFragment, ConcurrentRequestsSampleOneAfterTheOther) {
    std::vector<std::future<HttpResponse>> requests;
    // The async policy gives each request its own thread; the default one may defer the calls
    // until get() and run them in turn, and the test would prove nothing.
    for (int i = 0; i < 6; ++i) requests.push_back(std::async(std::launch::async, [this] { return live(); }));
    for (auto& request : requests) EXPECT_EQ(request.get().status, 200);
    EXPECT_FALSE(std::filesystem::exists(dir.file("overlaps"))) << testing::read_text_file(dir.file("overlaps"));
    auto state = context.live_dashboard.lock();
    ASSERT_TRUE(state);
    // The counter files never changed, so whichever request came last left the same values; 200 is
    // 100 busy plus 100 idle.
    EXPECT_EQ((*state)->previous_cpu_counters, (CpuCounters{100, 200}));
}

}  // namespace
}  // namespace castellavor
