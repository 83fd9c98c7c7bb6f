#include "app/app_context.hpp"
#include "diagnostics/fake_check_host.hpp"
#include "diagnostics/server_health_builder.hpp"
#include "support/program_stand_ins.hpp"
#include "support/test_support.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

class ServerHealthBuild : public ::testing::Test {
protected:
    ServerHealthBuild() {
        context_.hardware_cache_path = dir_.file("hardware_cache.json");
        settings_.public_base_url = "https://node.example.org";
        testing::write_text_file(dir_.file("os-release"), "PRETTY_NAME=\"Fixture Linux 1\"\n");
        sources_.os_release_path = dir_.file("os-release");
        sources_.uname_program = dir_.file("no-uname");
        sources_.package_managers = {dir_.file("no-apt-get"), dir_.file("no-dnf"), stand_in("yum"),
                                     dir_.file("no-pacman"), "sh", {}};
        sources_.check_host.poll_pause = std::chrono::milliseconds(20);
        sources_.collect_hardware = [this](const std::string& cache_path) -> Result<HostHardware> {
            ++hardware_reads_;
            cache_path_seen_ = cache_path;
            return HostHardware{"node-7", {"Test CPU @ 3.0GHz", 12, "6.1.0-test"}};
        };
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
    std::atomic<int> hardware_reads_{0};
    std::string cache_path_seen_;
};

TEST_F(ServerHealthBuild, EveryFieldFromItsSource) {
    const std::uint64_t before = unix_now();
    const auto report = build_server_health_report(context_, settings_, sources_);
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

    ASSERT_EQ(report->reachable_regions.size(), 2u);
    EXPECT_EQ(report->reachable_regions[0].node, kGerman);
    EXPECT_EQ(report->reachable_regions[1].node, kFrench);
    ASSERT_EQ(report->unreachable_regions.size(), 1u);
    EXPECT_EQ(report->unreachable_regions[0].node, kSpanish);
    EXPECT_EQ(report->unreachable_regions[0].message, "TIMEOUT");
    EXPECT_EQ(fake_.requests("ping").at(0).values("host"), std::vector<std::string>{"node.example.org"});

    EXPECT_GE(report->generated_at_unix, before);
    EXPECT_LE(report->generated_at_unix, unix_now());
}

TEST_F(ServerHealthBuild, FailedSampleAndUnreachableServiceStayInTheReport) {
    sources_.system_metrics.proc_stat = dir_.file("missing-stat");
    CheckHostEnvironment unreachable("https://127.0.0.1:" + std::to_string(testing::free_tcp_port()), fake_.ca_file());
    const auto report = build_server_health_report(context_, settings_, sources_);
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ(report->system, std::nullopt);
    EXPECT_EQ(report->disk_total_bytes, std::nullopt);
    EXPECT_EQ(report->hostname, "node-7");
    EXPECT_TRUE(report->reachable_regions.empty());
    ASSERT_EQ(report->unreachable_regions.size(), 1u);
    EXPECT_EQ(report->unreachable_regions[0].message, "Unable to load the remote country probe list.");
}

TEST_F(ServerHealthBuild, HardwareErrorEndsTheBuildBeforeAnythingElseRuns) {
    sources_.collect_hardware = [](const std::string& path) -> Result<HostHardware> {
        return fail("failed to write hardware cache " + path + ": Read-only file system (os error 30)");
    };
    const auto report = build_server_health_report(context_, settings_, sources_);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error(),
              "failed to write hardware cache " + context_.hardware_cache_path + ": Read-only file system (os error 30)");
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(ServerHealthBuild, ConcurrentViewsShareOneBuildAndOneExchange) {
    constexpr int kViews = 5;
    fake_.push_hold("ping");  // the first build waits inside its exchange until released
    std::vector<Result<ServerHealthReport>> reports(kViews, fail("not run"));
    std::vector<std::thread> views;
    views.emplace_back([&] { reports[0] = shared_server_health_report(context_, settings_, sources_); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fake_.requests("ping").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 1; i < kViews; ++i)
        views.emplace_back([&, i] { reports[i] = shared_server_health_report(context_, settings_, sources_); });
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
        EXPECT_EQ(*report, *reports[0]);
        EXPECT_EQ(report->reachable_regions.size(), 2u);
    }

    // A view after the shared build ends builds afresh.
    ASSERT_TRUE(shared_server_health_report(context_, settings_, sources_).has_value());
    EXPECT_EQ(hardware_reads_, 2);
    EXPECT_EQ(fake_.requests("nodes").size(), 2u);
}

}  // namespace
}  // namespace castellavor
