/*
 * Checks the server health report, both as a single build and as shared between concurrent and
 * later views. A build reads the hardware first, then combines the system sample, the operating
 * system name, the package state and the ping results of a fake remote service. The sharing tests
 * count hardware reads, package manager starts and remote requests to tell a new build from a kept
 * report. They hold a build at a known point, in the ping exchange or in the package manager
 * script, so that the order of events does not depend on timing.
 */
#include "app/app_context.hpp"
#include "diagnostics/fake_check_host.hpp"
#include "diagnostics/server_health_builder.hpp"
#include "support/program_stand_ins.hpp"
#include "support/test_support.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using nlohmann::json;
using testing::check_host_node;
using testing::CheckHostEnvironment;
using testing::FakeCheckHost;
using testing::TempDir;

const std::string kGerman = "de1.node.check-host.net";
const std::string kFrench = "fr1.node.check-host.net";
const std::string kSpanish = "es1.node.check-host.net";

// Supplies a full set of sources with known answers, so a test changes only the one it is about.
// Members are built in declaration order and destroyed in reverse, which lets environment_ use
// fake_ for its whole life.
class ServerHealthBuild : public ::testing::Test {
protected:
    ServerHealthBuild() {
        context_.hardware_cache_path = dir_.file("hardware_cache.json");
        settings_.public_base_url = "https://node.example.org";
        testing::write_text_file(dir_.file("os-release"), "PRETTY_NAME=\"Fixture Linux 1\"\n");
        sources_.os_release_path = dir_.file("os-release");
        // No program exists at this path, so the expected name can come only from the os-release
        // file.
        sources_.uname_program = dir_.file("no-uname");
        // Yum is the only manager that exists here, and its report has a fixed summary with no
        // update count, so the result does not depend on the machine.
        sources_.package_managers = {dir_.file("no-apt-get"), dir_.file("no-dnf"), stand_in("yum"),
                                     dir_.file("no-pacman"), "sh", {}};
        sources_.check_host.poll_pause = std::chrono::milliseconds(20);
        // Records the path it was given and counts its calls. It captures the fixture, so a build
        // that calls it must end before the fixture is destroyed.
        sources_.collect_hardware = [this](const std::string& cache_path) -> Result<HostHardware> {
            ++hardware_reads_;
            cache_path_seen_ = cache_path;
            return HostHardware{"node-7", {"Test CPU @ 3.0GHz", 12, "6.1.0-test"}};
        };
        // Two nodes answer OK and one times out, which gives every full build two reachable
        // regions and one unreachable region.
        fake_.setup({{kGerman, check_host_node("DE", "Germany", "Berlin", "1.1.1.1")},
                     {kFrench, check_host_node("FR", "France", "Paris", "2.2.2.2")},
                     {kSpanish, check_host_node("ES", "Spain", "Madrid", "3.3.3.3")}},
                    {{kGerman, {json::parse(R"([[["OK",0.02,"203.0.114.9"]]])")}},
                     {kFrench, {json::parse(R"([[["OK",0.03,"203.0.114.9"]]])")}},
                     {kSpanish, {json::parse(R"([[["TIMEOUT",3.0]]])")}}});
    }

    std::string stand_in(const std::string& name) { return stand_ins_.add(name, "#!/bin/sh\nexit 0\n"); }

    TempDir dir_;
    testing::StandInDir stand_ins_;
    FakeCheckHost fake_;
    CheckHostEnvironment environment_{fake_};
    AppContext context_;
    AppSettings settings_;
    ServerHealthSources sources_;
    // Atomic because view threads and background rebuilds raise it while the test thread may read
    // it.
    std::atomic<int> hardware_reads_{0};
    std::string cache_path_seen_;
};

TEST_F(ServerHealthBuild, EveryFieldFromItsSource) {
    // Taken before the build so that the report's time can be bounded on both sides without a
    // fixed clock.
    const std::uint64_t before = unix_now();
    const auto report = build_server_health_report(context_.hardware_cache_path, settings_, sources_);
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ(cache_path_seen_, context_.hardware_cache_path);

    ASSERT_TRUE(report->system.has_value());
    EXPECT_EQ(report->disk_total_bytes, report->system->total_disk_bytes);
    EXPECT_GT(report->system->total_ram_bytes, 0u);
    EXPECT_EQ(report->system->cpu_percent, 0.0);  // a first sample has no rates
    EXPECT_EQ(report->system->rx_bps, 0u);
    EXPECT_EQ(report->hostname, "node-7");
    EXPECT_EQ(report->kernel, "6.1.0-test");
    EXPECT_EQ(report->cpu_model, "Test CPU @ 3.0GHz");
    EXPECT_EQ(report->cpu_count, 12u);
    EXPECT_EQ(report->os_name, "Fixture Linux 1");
    EXPECT_EQ(report->package_manager, "yum");
    EXPECT_EQ(report->pending_updates, 0u);
    EXPECT_EQ(report->package_summary, "YUM host detected. Update count is not precomputed on this node.");

    // The size is asserted first because the lines below index into the list.
    ASSERT_EQ(report->reachable_regions.size(), 2u);
    EXPECT_EQ(report->reachable_regions[0].node, kGerman);
    EXPECT_EQ(report->reachable_regions[1].node, kFrench);
    ASSERT_EQ(report->unreachable_regions.size(), 1u);
    EXPECT_EQ(report->unreachable_regions[0].node, kSpanish);
    EXPECT_EQ(report->unreachable_regions[0].message, "TIMEOUT");
    // The host pinged is the one in the public base URL, without its scheme.
    EXPECT_EQ(fake_.requests("ping").at(0).values("host"), std::vector<std::string>{"node.example.org"});

    EXPECT_GE(report->generated_at_unix, before);
    EXPECT_LE(report->generated_at_unix, unix_now());
}

TEST_F(ServerHealthBuild, FailedSampleAndUnreachableServiceStayInTheReport) {
    // Without this file the sample fails. The report then lacks the sample and the disk total
    // taken from it, but keeps its other fields.
    sources_.system_metrics.proc_stat = dir_.file("missing-stat");
    // Points the exchange at a free loopback port, where the connection is expected to fail.
    CheckHostEnvironment unreachable("https://127.0.0.1:" + std::to_string(testing::free_tcp_port()), fake_.ca_file());
    const auto report = build_server_health_report(context_.hardware_cache_path, settings_, sources_);
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ(report->system, std::nullopt);
    EXPECT_EQ(report->disk_total_bytes, std::nullopt);
    EXPECT_EQ(report->hostname, "node-7");
    EXPECT_TRUE(report->reachable_regions.empty());
    // A failed node list is reported as one unreachable region that carries the message, not as an
    // error of the whole build.
    ASSERT_EQ(report->unreachable_regions.size(), 1u);
    EXPECT_EQ(report->unreachable_regions[0].message, "Unable to load the remote country probe list.");
}

TEST_F(ServerHealthBuild, HardwareErrorEndsTheBuildBeforeAnythingElseRuns) {
    sources_.collect_hardware = [](const std::string& path) -> Result<HostHardware> {
        return fail("failed to write hardware cache " + path + ": Read-only file system (os error 30)");
    };
    const auto report = build_server_health_report(context_.hardware_cache_path, settings_, sources_);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error(),
              "failed to write hardware cache " + context_.hardware_cache_path + ": Read-only file system (os error 30)");
    // The hardware step comes before the remote exchange, so its failure leaves the fake service
    // without a single request. The error text reaches the caller unchanged.
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(ServerHealthBuild, ConcurrentViewsShareOneBuildAndOneExchange) {
    constexpr int kViews = 5;
    fake_.push_hold("ping");  // the first build waits inside its exchange until released
    // Every slot starts as an error, so a view that never ran would fail the checks below. Each
    // thread writes only its own element, and the vector does not grow, so no lock is needed.
    std::vector<Result<ServerHealthReport>> reports(kViews, fail("not run"));
    std::vector<std::thread> views;
    views.emplace_back([&] { reports[0] = shared_server_health_report(context_.server_health_builds, context_.hardware_cache_path, settings_, sources_); });
    // Both waiting loops share this one deadline. They simply stop when it passes, and the check
    // on the waiting count then reports the failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The first view must be inside its ping before the others start, which makes it the one that
    // builds and the rest the ones that wait.
    while (fake_.requests("ping").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 1; i < kViews; ++i)
        views.emplace_back([&, i] { reports[i] = shared_server_health_report(context_.server_health_builds, context_.hardware_cache_path, settings_, sources_); });
    // All four others must be waiting before the release. A view arriving after the build would be
    // answered from the kept report and would not test the sharing of a running build.
    while (context_.server_health_builds.waiting() < kViews - 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(context_.server_health_builds.waiting(), static_cast<std::size_t>(kViews - 1));
    fake_.release();
    for (auto& view : views) view.join();

    EXPECT_EQ(hardware_reads_, 1);
    EXPECT_EQ(fake_.requests("nodes").size(), 1u);
    EXPECT_EQ(fake_.requests("ping").size(), 1u);
    for (const auto& report : reports) {
        ASSERT_TRUE(report.has_value()) << report.error();
        // Reports are compared whole, including the generation time, so every view must hold the
        // result of the same build.
        EXPECT_EQ(*report, *reports[0]);
        EXPECT_EQ(report->reachable_regions.size(), 2u);
    }

    // A view after the shared build ends answers from the kept report.
    ASSERT_TRUE(shared_server_health_report(context_.server_health_builds, context_.hardware_cache_path, settings_, sources_).has_value());
    EXPECT_EQ(hardware_reads_, 1);
    EXPECT_EQ(fake_.requests("nodes").size(), 1u);
}

// A package manager that writes a line to `runs` each time it starts, and waits while `hold`
// exists (for the view that must not wait on it).
std::string counting_manager(testing::StandInDir& stand_ins, const std::string& runs, const std::string& hold) {
    // The line is written before the wait, so a test can see that the manager has started while it
    // is still held. One build starts it once, which makes the number of lines the number of
    // builds.
    return stand_ins.add("counting-yum", "#!/bin/sh\necho run >> '" + runs + "'\nwhile [ -e '" + hold +
                                             "' ]; do sleep 0.05; done\nexit 0\n");
}

// A file that does not exist counts as zero lines, because the first read fails.
std::size_t line_count(const std::string& path) {
    std::ifstream in(path);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

// Polls every 10 ms for up to 30 seconds and returns false on timeout, leaving it to the caller to
// fail the test.
bool wait_for_condition(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(ServerHealthBuild, LaterViewsRunNoSlowProgramAgainAndTakeAFreshSample) {
    const std::string runs = dir_.file("manager-runs");
    // The hold file is never created in this test, so the script ends at once.
    sources_.package_managers.yum = counting_manager(stand_ins_, runs, dir_.file("no-hold"));
    const auto first = shared_server_health_report(context_.server_health_builds, context_.hardware_cache_path, settings_, sources_);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_EQ(line_count(runs), 1u);
    ASSERT_EQ(first->package_manager, "yum");

    sources_.system_metrics.proc_stat = dir_.file("missing-stat");  // the sample is taken again: now it fails
    for (int view = 0; view < 3; ++view) {
        const auto later = shared_server_health_report(context_.server_health_builds, context_.hardware_cache_path, settings_, sources_);
        ASSERT_TRUE(later.has_value()) << later.error();
        EXPECT_EQ(later->hostname, "node-7");
        EXPECT_EQ(later->package_manager, "yum");
        // The regions and the generation time must equal those of the first report, while the
        // missing sample shows that this one part is taken anew for each view.
        EXPECT_EQ(later->reachable_regions, first->reachable_regions);
        EXPECT_EQ(later->generated_at_unix, first->generated_at_unix);
        EXPECT_EQ(later->system, std::nullopt);
    }
    EXPECT_EQ(line_count(runs), 1u);
    EXPECT_EQ(hardware_reads_, 1);
    EXPECT_EQ(fake_.requests("ping").size(), 1u);

    // Other addresses to ping are not answered from the kept report.
    settings_.public_base_url = "https://other.example.org";
    ASSERT_TRUE(shared_server_health_report(context_.server_health_builds, context_.hardware_cache_path, settings_, sources_).has_value());
    // A changed address brings a full new build: the package manager and the ping each go from one
    // run to two.
    EXPECT_EQ(line_count(runs), 2u);
    EXPECT_EQ(fake_.requests("ping").size(), 2u);
    EXPECT_EQ(fake_.requests("ping").back().values("host"), std::vector<std::string>{"other.example.org"});
}

TEST_F(ServerHealthBuild, AnAgedReportIsRebuiltInTheBackgroundWhileViewsAnswerAtOnce) {
    const std::string runs = dir_.file("manager-runs");
    const std::string hold = dir_.file("hold");
    sources_.package_managers.yum = counting_manager(stand_ins_, runs, hold);
    // Puts the number of the build into the host name, so "node-1" or "node-2" tells which build
    // answered a view.
    sources_.collect_hardware = [this](const std::string&) -> Result<HostHardware> {
        return HostHardware{"node-" + std::to_string(++hardware_reads_), {"Test CPU", 2, "6.1.0-test"}};
    };
    const ServerHealthBuilds builds{std::chrono::seconds(0)};  // every kept report has aged
    // Nothing is kept yet, so this view has to wait for its build. The hold file does not exist at
    // this point, and the package manager therefore does not block it.
    ASSERT_EQ(shared_server_health_report(builds, context_.hardware_cache_path, settings_, sources_)->hostname, "node-1");

    // The rebuild this view starts is held inside the package manager; the view does not wait for it.
    testing::write_text_file(hold, "");
    const auto during = shared_server_health_report(builds, context_.hardware_cache_path, settings_, sources_);
    ASSERT_TRUE(during.has_value()) << during.error();
    EXPECT_EQ(during->hostname, "node-1");
    // Waits until the second line proves that the rebuild is inside the package manager; only then
    // does the next view test what happens during a rebuild.
    ASSERT_TRUE(wait_for_condition([&] { return line_count(runs) == 2; }));
    // While it is held, more views neither wait nor start a second rebuild.
    EXPECT_EQ(shared_server_health_report(builds, context_.hardware_cache_path, settings_, sources_)->hostname, "node-1");
    EXPECT_EQ(line_count(runs), 2u);

    // Removing the file lets the script finish. The wait that follows is needed because a view
    // taken before the rebuild ends would still get "node-1".
    std::remove(hold.c_str());
    builds.wait_for_refresh();
    // This view gets the finished second build and, since that report also counts as aged, starts
    // a third.
    EXPECT_EQ(shared_server_health_report(builds, context_.hardware_cache_path, settings_, sources_)->hostname, "node-2");
    builds.wait_for_refresh();  // the rebuild that view started, before the fixture goes
    // One read for the first build and one for each of the two background rebuilds.
    EXPECT_EQ(hardware_reads_, 3);
}

}  // namespace
}  // namespace castellavor
