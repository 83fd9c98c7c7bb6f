// The job thread: loading the monitor, the bind address, the ping stage, and whole jobs run
// against stand-ins of ping, ss and iperf3.

#include "app/app_context.hpp"
#include "diagnostics/diagnostics_commands.hpp"
#include "diagnostics/diagnostics_runner.hpp"
#include "diagnostics/tunnel_diagnostics.hpp"
#include "diagnostics_fixture.hpp"
#include "storage/checks_table.hpp"
#include "storage/schema.hpp"
#include "support/namespace_thread.hpp"

#include "util/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::IperfStandIn;
using testing::JobTable;
using testing::kTunnelDefinition;
using testing::PingStandIn;
using testing::stored;
using testing::StandInDir;
using testing::tunnel_to;

// Each text yields three separate optional figures, so a figure that cannot be read stays empty
// and is never reported as 0, which would look like a very fast answer.
TEST(PingRoundTripSummary, Cases) {
    struct Case {
        std::string text;
        std::optional<double> min, avg, max;
    };
    // The rows cover text before the summary, the form without mdev and with a carriage return,
    // and a bad middle figure that leaves min and max intact. In the fourth row the line without
    // an equals sign and the one with only two figures give nothing: the result is 4, 5, 6 from
    // the third line, and the trailing "= 7" does not disturb it.
    const std::vector<Case> cases = {
        {"x\nrtt min/avg/max/mdev = 0.045/0.051/0.060/0.007 ms\n", 0.045, 0.051, 0.060},
        {"round-trip min/avg/max = 1.5/2.5/3.5 ms\r\n", 1.5, 2.5, 3.5},
        {"rtt min/avg/max/mdev = 1/x/3/0 ms", 1, std::nullopt, 3},
        {"rtt min/avg/max 1/2/3\nrtt min/avg/max = 1/2\nrtt min/avg/max = 4/5/6 = 7", 4, 5, 6},
        {"rtt min/avg/max =  ", std::nullopt, std::nullopt, std::nullopt},
        {"no summary at all", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const PingRoundTrips trips = parse_ping_rtt_summary(c.text);
        EXPECT_EQ(trips.min, c.min) << c.text;
        EXPECT_EQ(trips.avg, c.avg) << c.text;
        EXPECT_EQ(trips.max, c.max) << c.text;
    }
}

// The argument list is compared whole and in order, so a changed flag or a moved one shows here
// before a real ping sees it.
TEST(PingArguments, Cases) {
    struct Case {
        std::string name;
        std::optional<std::string> interface, source_interface;
        uint64_t timeout_ms;
        IpVersion ip_version;
        std::string target;
        uint32_t count;
        ArgList expected;
    };
    // The timeout is turned into whole seconds, rounded up and at least 1: 1001 ms gives 2, 2500
    // ms gives 3, and both 0 and 1 ms give 1. An address literal sets -4 or -6 itself; otherwise
    // ip_version does, and "any" adds no flag. The device after -I is the zone of the address if
    // it has one, then the interface, then the source interface. The target stands behind "--", so
    // "-f" is taken as a host and not as an option, and it is passed untrimmed.
    const std::vector<Case> cases = {
        {"the usual", "gre1", std::nullopt, 3000, IpVersion::any, "10.9.0.2", 1,
         {"-n", "-c", "1", "-W", "3", "-4", "-I", "gre1", "--", "10.9.0.2"}},
        {"address beats the version", std::nullopt, "eth1", 1001, IpVersion::ipv6, " 10.9.0.2", 4,
         {"-n", "-c", "4", "-W", "2", "-4", "-I", "eth1", "--", " 10.9.0.2"}},
        {"host name, any", std::nullopt, std::nullopt, 0, IpVersion::any, "peer.example", 1,
         {"-n", "-c", "1", "-W", "1", "--", "peer.example"}},
        {"brackets are no address", std::nullopt, std::nullopt, 1000, IpVersion::ipv6, "[fd00::2]", 1,
         {"-n", "-c", "1", "-W", "1", "-6", "--", "[fd00::2]"}},
        {"a zoned address is IPv6, probed on its zone", "gre1", std::nullopt, 1, IpVersion::ipv4, "fe80::1%eth0", 1,
         {"-n", "-c", "1", "-W", "1", "-6", "-I", "eth0", "--", "fe80::1%eth0"}},
        {"IPv6 literal", "wg0", "eth1", 2500, IpVersion::ipv4, "fd00::2", 1,
         {"-n", "-c", "1", "-W", "3", "-6", "-I", "wg0", "--", "fd00::2"}},
        {"a target that looks like an option", "gre1", std::nullopt, 3000, IpVersion::ipv4, "-f", 1,
         {"-n", "-c", "1", "-W", "3", "-4", "-I", "gre1", "--", "-f"}},
    };
    for (const Case& c : cases) {
        TunnelCheck tunnel;
        tunnel.interface = c.interface;
        tunnel.source_interface = c.source_interface;
        tunnel.timeout_ms = c.timeout_ms;
        tunnel.ip_version = c.ip_version;
        EXPECT_EQ(build_ping_args(tunnel, c.target, c.count), c.expected) << c.name;
    }
}

// The stage reports into an entry of the job table, so each test begins with a fresh job under the
// fixed id and afterwards reads back what the stage has written there.
class PingStage : public ::testing::Test {
protected:
    std::shared_ptr<AppContext> context = std::make_shared<AppContext>();

    // Returns a copy, made while the temporary from lock() still exists, so a test can look at it
    // while the stage goes on writing. A missing id makes at() throw.
    TunnelDiagnosticsJob job() { return (*context->diagnostics_jobs.lock())->at(JobTable::kJobId); }
    void SetUp() override { (**context->diagnostics_jobs.lock())[JobTable::kJobId] = new_diagnostics_job(JobTable::kJobId, "tun", 1); }
};

// Two answers of 2 ms and 4 ms among four samples give 50 % loss, and the average is (2 + 4) / 2 =
// 3: lost samples count for the loss but not for the round trip times.
TEST_F(PingStage, TwoOfFourAnswered) {
    PingStandIn ping;
    ping.answer(1, 2.0);
    // The usual loss: ping prints its statistics without a round trip line and ends with status 1.
    ping.lose(2, "PING 10.9.0.2\n\n--- 10.9.0.2 ping statistics ---\n1 packets transmitted, 0 received, 100% packet loss\n", 1);
    ping.answer(3, 4.0);
    ping.lose(4, std::string(300, 'w') + "\n", 0);  // status 0 without a summary is lost too
    // The spaces around the target are deliberate. The expected calls below show the stage
    // trimming them, which the argument builder does not do itself.
    TunnelCheck tunnel = tunnel_to(" 10.9.0.2 ");
    // One answered sample is enough for the stage to succeed, so half the samples lost still gives
    // true and the phase "completed".
    EXPECT_TRUE(run_diagnostics_ping_stage(context->diagnostics_jobs, tunnel, JobTable::kJobId, 0ms));

    const TunnelDiagnosticsJob done = job();
    EXPECT_EQ(done.ping.phase, "completed");
    EXPECT_EQ(done.ping.completed_samples, 4u);
    EXPECT_EQ(done.ping.packet_loss_percent, 50.0);
    EXPECT_EQ(done.ping.avg_latency_ms, 3.0);
    EXPECT_EQ(done.ping.min_latency_ms, 2.0);
    EXPECT_EQ(done.ping.max_latency_ms, 4.0);
    EXPECT_FALSE(done.ping.error);
    EXPECT_EQ(done.elapsed_seconds, 4u);
    // Each sample is a ping process of its own with "-c 1", which is why four equal calls are
    // expected rather than one call with "-c 4".
    const std::vector<std::string> expected_call(4, "-n -c 1 -W 3 -4 -I gre1 -- 10.9.0.2");
    EXPECT_EQ(ping.calls(), expected_call);
    // The sample texts with an empty line between them, each cut to 220 characters.
    EXPECT_EQ(done.ping.raw_output, PingStandIn::answer_text(2.0) + "\n\nPING 10.9.0.2\n\n--- 10.9.0.2 ping statistics ---\n"
                                    "1 packets transmitted, 0 received, 100% packet loss\n\n" +
                                    PingStandIn::answer_text(4.0) + "\n\n" + std::string(220, 'w') + "...");
}

// With no answer at all the stage returns false and leaves the average empty. The samples still
// count as completed, since the count tells how many were run and not how many were answered.
TEST_F(PingStage, NoAnswerIsAnError) {
    PingStandIn ping;
    // Status 2 is ping's sign of an error other than a missing reply. It is counted as a lost
    // sample like any other and does not end the stage early.
    for (int sample = 1; sample <= 4; ++sample) ping.lose(sample, "ping: sendmsg: Network is unreachable\n", 2);
    EXPECT_FALSE(run_diagnostics_ping_stage(context->diagnostics_jobs, tunnel_to("10.9.0.2"), JobTable::kJobId, 0ms));
    const TunnelDiagnosticsJob done = job();
    EXPECT_EQ(done.ping.phase, "error");
    EXPECT_EQ(done.ping.error, "all ping samples failed");
    EXPECT_EQ(done.ping.packet_loss_percent, 100.0);
    EXPECT_FALSE(done.ping.avg_latency_ms);
    EXPECT_EQ(done.ping.completed_samples, 4u);
}

TEST_F(PingStage, SamplesShowAsTheyCome) {
    PingStandIn ping;
    for (int sample = 1; sample <= 4; ++sample) ping.answer(sample, 1.0);
    ping.hold(2);  // the stage stays after its first sample until the test has seen it
    // The thread captures the fixture and runs while this test polls the job, so it must be joined
    // before the test returns.
    std::thread stage([&] { run_diagnostics_ping_stage(context->diagnostics_jobs, tunnel_to("10.9.0.2"), JobTable::kJobId, 400ms); });
    TunnelDiagnosticsJob seen = job();
    // The result of the wait is not checked here. If it times out, the held sample is still
    // released and the thread joined, and the expectations on the last copy seen then report the
    // failure.
    testing::wait_until([&] { return (seen = job()).ping.completed_samples >= 1; }, 60s);
    // Has to come before the join: the stage is waiting in its second sample and would otherwise
    // not end.
    ping.let_go(2);
    stage.join();
    EXPECT_EQ(seen.ping.phase, "running");
    EXPECT_GE(seen.ping.completed_samples, 1u);
    // Holds whatever the timing, because the copy was taken before the second sample was let go,
    // so at most one sample can have finished.
    EXPECT_LT(seen.ping.completed_samples, 4u);
    EXPECT_GE(seen.elapsed_seconds, 1u);
    EXPECT_EQ(job().ping.phase, "completed");
}

// Both halves use the same job entry. The first stage ends before any ping is run; the second
// overwrites its error with that of the samples.
TEST_F(PingStage, NoTargetOrNoPing) {
    // A target of spaces only counts as missing, because it is empty once trimmed.
    EXPECT_FALSE(run_diagnostics_ping_stage(context->diagnostics_jobs, tunnel_to("  "), JobTable::kJobId, 0ms));
    EXPECT_EQ(job().ping.error, "this tunnel monitor does not have an inner probe target");
    EXPECT_EQ(job().ping.phase, "error");

    StandInDir empty;
    // The search path is replaced by an empty directory, so starting ping fails with "No such file
    // or directory" even on a machine that has it.
    testing::ScopedEnvironment path("PATH", empty.dir());
    EXPECT_FALSE(run_diagnostics_ping_stage(context->diagnostics_jobs, tunnel_to("10.9.0.2"), JobTable::kJobId, 0ms));
    const TunnelDiagnosticsJob done = job();
    EXPECT_EQ(done.ping.error, "all ping samples failed");
    // The failure to start is recorded as the text of each sample, so the reason stays readable in
    // the raw output while the error itself only says that all samples failed. The blank line is
    // the separator before the next sample's text.
    EXPECT_TRUE(done.ping.raw_output.starts_with("failed to run ping: No such file or directory (os error 2)\n\n"));
}

TEST(TunnelBindAddress, InnerLocalAddressWithoutAskingIp) {
    StandInDir stand_ins;
    stand_ins.add("ip", "#!/bin/sh\necho called >> \"$(dirname \"$0\")/calls\"\necho '2: gre1    inet 10.1.1.1/24 scope global'\n");
    testing::ScopedEnvironment path("PATH", stand_ins.path_first());
    TunnelCheck tunnel = tunnel_to("10.9.0.2");
    tunnel.inner_local_cidr = " 10.9.0.1 /30";
    EXPECT_EQ(tunnel_bind_address(tunnel), "10.9.0.1");
    EXPECT_TRUE(testing::read_text_file(stand_ins.file("calls")).empty());
    tunnel.inner_local_cidr = " /30";  // nothing before the slash: the interface decides
    EXPECT_EQ(tunnel_bind_address(tunnel), "10.1.1.1");
    tunnel.interface.reset();
    tunnel.source_interface = "eth0";  // not used here
    EXPECT_EQ(tunnel_bind_address(tunnel), std::nullopt);
}

// A real interface with one address of each family shows how the choice depends on the probe
// target: an address literal asks for its own family, a host name leaves the family open.
TEST(TunnelBindAddress, InterfaceAddressOfTheProbesFamily) {
    testing::NetworkNamespace ns;
    // Runs ip on the test's namespace from outside it, so the interfaces never appear in the
    // namespace of the test machine.
    auto ip = [&](const std::vector<std::string>& args) {
        std::vector<std::string> full{"-n", ns.name()};
        full.insert(full.end(), args.begin(), args.end());
        EXPECT_TRUE(testing::run_checked("ip", full).succeeded());
    };
    ip({"link", "add", "cvbind", "type", "veth", "peer", "name", "cvbindpeer"});
    ip({"addr", "add", "10.50.0.1/24", "dev", "cvbind"});
    // With "nodad" the IPv6 address is usable at once. Without it the address would first be
    // tentative while the kernel looks for duplicates.
    ip({"addr", "add", "fd00:50::1/64", "dev", "cvbind", "nodad"});
    ip({"link", "set", "cvbind", "up"});
    // The bind address is found by asking the system about the interface, so the call has to run
    // inside the namespace that holds cvbind.
    testing::run_in_namespace(ns, [] {
        TunnelCheck tunnel = tunnel_to("fd00:50::2");
        tunnel.interface = "cvbind";
        EXPECT_EQ(tunnel_bind_address(tunnel), "fd00:50::1");
        tunnel.inner_probe = "peer.example";
        EXPECT_EQ(tunnel_bind_address(tunnel), "10.50.0.1");  // the first listed
        tunnel.inner_probe = "10.50.0.2";
        EXPECT_EQ(tunnel_bind_address(tunnel), "10.50.0.1");
        // An interface that does not exist gives no bind address and is not reported as an error.
        tunnel.interface = "cvmissing";
        EXPECT_EQ(tunnel_bind_address(tunnel), std::nullopt);
    });
}

class DiagnosticsJobRun : public ::testing::Test {
protected:
    void SetUp() override {
        context->db_path = dir.file("node.db");
        ASSERT_TRUE(init_schema(context->db_path));
        ASSERT_TRUE(upsert_check(context->db_path, stored("tun-a", "Tunnel A", "tunnel", kTunnelDefinition)));
        ASSERT_TRUE(upsert_check(context->db_path,
                                 stored("gw", "Gateway", "icmp", R"({"kind":"icmp","id":"gw","target":"192.0.2.1"})")));
        ASSERT_TRUE(upsert_check(context->db_path, stored("broken", "Broken", "tunnel", R"({"kind":"tunnel"})")));
        // Ping succeeds by default, so a job that fails in these tests does so for the reason the
        // test sets up.
        for (int sample = 1; sample <= 4; ++sample) ping.answer(sample, 0.5);
        // ss lists a listener on the asked port once the file "listening" exists.
        ping.dir().add("ss", "#!/bin/sh\n[ -f \"$(dirname \"$0\")/listening\" ] && echo \"LISTEN 0 4096 *$5 *:*\"\nexit 0\n");
    }

    TunnelDiagnosticsJob run_job(const std::string& check_id, const DiagnosticsTimings& timings = {0ms, 10s}) {
        (**context->diagnostics_jobs.lock())[JobTable::kJobId] = new_diagnostics_job(JobTable::kJobId, check_id, 1);
        // The pointer refers to the table but shares ownership of the whole context, so the
        // context, and with it the table inside, stays alive for as long as the job holds the
        // pointer.
        run_diagnostics_job(std::shared_ptr<DiagnosticsJobTable>(context, &context->diagnostics_jobs), context->db_path, check_id, JobTable::kJobId, timings);
        return (*context->diagnostics_jobs.lock())->at(JobTable::kJobId);
    }
    // The probe is pasted into the JSON unescaped, so it must hold no quote or backslash. Storing
    // again under the same id replaces the row, which lets a test go through several targets. A
    // failed ASSERT leaves only this helper, not the test that called it.
    void store_tunnel_to(const std::string& inner_probe) {
        ASSERT_TRUE(upsert_check(context->db_path,
                                 stored("tun-lo", "Looped", "tunnel",
                                        R"({"kind":"tunnel","id":"tun-lo","protocol":"gre","inner_probe":")" +
                                            inner_probe + R"("})")));
    }
    // The job of tun-lo fails in all three stages with `error` and starts no probe.
    void expect_refused(const TunnelDiagnosticsJob& job, const std::string& error, const IperfStandIn& iperf) {
        EXPECT_EQ(job.status, "failed");
        for (const auto& stage_error : {job.ping.error, job.upload.error, job.download.error}) EXPECT_EQ(stage_error, error);
        EXPECT_TRUE(iperf.calls().empty());
        EXPECT_TRUE(ping.calls().empty());
    }
    void servers_listen() { testing::write_text_file(ping.dir().file("listening"), ""); }

    testing::TempDir dir;
    std::shared_ptr<AppContext> context = std::make_shared<AppContext>();
    PingStandIn ping;
};

// The normal path from the stored definition to the finished job: ping, then both transfers, each
// fed the same recorded stream.
TEST_F(DiagnosticsJobRun, CompletedJob) {
    servers_listen();
    IperfStandIn iperf(json{{"stream", {{"lines", testing::recorded_stream("upload.jsonl")}}}});
    const TunnelDiagnosticsJob job = run_job("tun-a");
    EXPECT_EQ(job.status, "completed");
    EXPECT_EQ(job.label, "Tunnel A");
    EXPECT_EQ(job.interface, "gre1");
    EXPECT_EQ(job.inner_probe, "10.9.0.2");
    EXPECT_EQ(job.bind_ip, "10.9.0.1");
    EXPECT_EQ(job.elapsed_seconds, 10u);
    EXPECT_TRUE(job.finished_at_unix.has_value());
    EXPECT_EQ(job.ping.phase, "completed");
    EXPECT_EQ(job.upload.phase, "completed");
    EXPECT_EQ(job.download.phase, "completed");
    // No server start: both ports already listen. One client run per direction, from the bind address.
    std::vector<std::string> ports;
    for (const auto& call : iperf.calls()) {
        // The port is expected at index 8 of the client's arguments, so an option added before it
        // breaks this test. A shorter call makes at() throw.
        ports.push_back(call.at(8));
        EXPECT_EQ(std::vector<std::string>(call.end() - 2, call.end()), (std::vector<std::string>{"-B", "10.9.0.1"}));
    }
    // Sorted because the order in which the two directions start is not part of the check.
    // Comparing the whole list also proves that there were exactly two calls.
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<std::string>{"5201", "5202"}));
}

TEST_F(DiagnosticsJobRun, ServersThatCannotStartFailBothTransfers) {
    const std::string refusal = "iperf3: error - unable to start listener for connections: Address already in use";
    IperfStandIn iperf(json{{"server", {{"stderr", refusal + "\n"}, {"exit", 1}}}});
    const TunnelDiagnosticsJob job = run_job("tun-a");
    EXPECT_EQ(job.status, "failed");
    EXPECT_EQ(job.ping.phase, "completed");
    for (const DiagnosticsTransfer* transfer : {&job.upload, &job.download}) {
        EXPECT_EQ(transfer->phase, "error");
        EXPECT_EQ(transfer->error, refusal);
        EXPECT_EQ(transfer->raw_output, refusal);
    }
    // Only the first port is tried: after the failure on 5201 there is no attempt on 5202 and no
    // client run.
    EXPECT_EQ(iperf.calls(), (std::vector<std::vector<std::string>>{{"-s", "-D", "-p", "5201"}}));
    EXPECT_EQ(job.elapsed_seconds, 10u);
}

TEST_F(DiagnosticsJobRun, RunWithoutEndEventFailsTheJob) {
    servers_listen();
    const auto lines = testing::recorded_stream("upload.jsonl");
    // Drops the last recorded line, the end event, so the stream breaks off after its interval
    // reports as it does when iperf3 dies midway.
    IperfStandIn iperf(json{{"stream", {{"lines", std::vector<std::string>(lines.begin(), lines.end() - 1)}}}});
    const TunnelDiagnosticsJob job = run_job("tun-a");
    EXPECT_EQ(job.status, "failed");
    // The transfers keep the phase they last reached. Only the status of the job tells that the
    // run failed, so whoever reads a job must look at the status too.
    EXPECT_EQ(job.upload.phase, "running");
    EXPECT_EQ(job.download.phase, "running");
}

TEST_F(DiagnosticsJobRun, MonitorsThatCannotBeMeasured) {
    IperfStandIn iperf(json{{"stream", json::object()}});
    // The last reason carries the parser's position: {"kind":"tunnel"} is 17 characters long, and
    // the missing id is noticed at the closing brace.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"gw", "speed diagnostics are only available for tunnel monitors"},
        {"missing", "monitor missing was not found"},
        {"broken", "failed to parse tunnel monitor definition: missing field `id` at line 1 column 17"},
    };
    for (const auto& [check_id, error] : cases) {
        const TunnelDiagnosticsJob job = run_job(check_id);
        EXPECT_EQ(job.status, "failed") << check_id;
        EXPECT_TRUE(job.finished_at_unix.has_value());
        // The reason is written to all three stages, so whichever one is looked at explains why
        // nothing was measured.
        for (const auto& stage_error : {job.ping.error, job.upload.error, job.download.error})
            EXPECT_EQ(stage_error, error) << check_id;
        EXPECT_EQ(job.upload.phase, "error");
    }
    EXPECT_TRUE(iperf.calls().empty());
    EXPECT_TRUE(ping.calls().empty());
    // The usable monitor still loads from the same database, so the refusals above come from the
    // rows asked for and not from the storage.
    EXPECT_EQ(load_tunnel_monitor(context->db_path, "tun-a")->row.label, "Tunnel A");
}

// A target the kernel delivers to the node itself would measure the node against its own servers:
// one of a prefix held on lo, and a multicast or broadcast address, which the node answers itself.
// The job fails with the reason and runs no probe.
TEST_F(DiagnosticsJobRun, InnerProbesTheNodeReceivesItselfAreRefused) {
    IperfStandIn iperf(json{{"stream", json::object()}});
    testing::NetworkNamespace ns;
    const ProcessOutcome added = ns.run("ip", {"addr", "add", "10.88.1.1/24", "dev", "lo"});
    ASSERT_TRUE(added.succeeded()) << added.stderr_bytes;
    // The last target is an IPv4 multicast address in IPv6-mapped form, which must be judged like
    // the plain 224.0.0.1.
    for (const std::string target : {"10.88.1.77", "ff02::1", "224.0.0.251", "255.255.255.255", "::ffff:224.0.0.1"}) {
        SCOPED_TRACE(target);
        store_tunnel_to(target);
        TunnelDiagnosticsJob job;
        testing::run_in_namespace(ns, [&] { job = run_job("tun-lo"); });
        // The refused job still shows the target, so the operator can see which value the reason
        // is about.
        EXPECT_EQ(job.inner_probe, target);
        expect_refused(job,
                       "the inner probe target " + target +
                           " is delivered to this node itself, not through the tunnel to its peer",
                       iperf);
    }
}

// A value an earlier version stored and the save refuses now is not handed to ping or iperf3,
// which would read it otherwise than the job shows it ("012.77.1.2" is 10.77.1.2 to them): the
// job and the quick test are refused with the reason, the job showing the value as stored.
TEST_F(DiagnosticsJobRun, StoredValuesTheSaveRefusesAreNotMeasured) {
    // Listening servers, working pings and a full recording are all in place, so only the check of
    // the stored value can keep the job from completing.
    servers_listen();
    IperfStandIn iperf(json{{"stream", {{"lines", testing::recorded_stream("upload.jsonl")}}}});
    const std::string reason =
        " is refused: it reads as a number, which ping, curl and the resolver take for another address (a leading 0 is "
        "octal: 010 is 8); edit the monitor and save it to use it again";
    // Each first member is a piece of JSON set into the definition below. The second and third
    // rows have a valid inner_probe, so what is refused there is the local network or the
    // interface alone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("inner_probe":"012.77.1.2")", "the stored inner_probe 012.77.1.2" + reason},
        {R"("inner_probe":"10.9.0.2","inner_local_cidr":"010.9.0.1/30")",
         "the stored inner_local_cidr 010.9.0.1/30 is refused: it is no list of IP addresses or networks as ip and the "
         "firewall tool read them (a prefix length with a leading 0 is octal); edit the monitor and save it to use it "
         "again"},
        {R"("inner_probe":"10.9.0.2","interface":"gre 1")",
         "the stored interface gre 1 is refused: it is no interface name the system accepts; edit the monitor and "
         "save it to use it again"},
    };
    for (const auto& [members, refusal] : cases) {
        SCOPED_TRACE(members);
        ASSERT_TRUE(upsert_check(context->db_path, stored("tun-old", "Old", "tunnel",
                                                          R"({"kind":"tunnel","id":"tun-old","protocol":"gre",)" +
                                                              members + "}")));
        const TunnelDiagnosticsJob job = run_job("tun-old");
        EXPECT_EQ(job.status, "failed");
        EXPECT_EQ(job.label, "Old");
        // The first row must show the value with its leading zero, not the address that ping would
        // make of it.
        EXPECT_EQ(job.inner_probe, members.starts_with(R"("inner_probe":"012.)") ? "012.77.1.2" : "10.9.0.2");
        for (const auto& stage_error : {job.ping.error, job.upload.error, job.download.error})
            EXPECT_EQ(stage_error, refusal);
        // Stays empty because the refusal comes before a bind address is worked out, even in the
        // row that stores an inner_local_cidr.
        EXPECT_EQ(job.bind_ip, std::nullopt);
        // The quick test reads the same row and must give the same words, so the two ways to
        // measure a monitor cannot disagree about it.
        EXPECT_EQ(run_quick_tunnel_test(context->db_path, "tun-old").error(), refusal);
    }
    EXPECT_TRUE(iperf.calls().empty());
    EXPECT_TRUE(ping.calls().empty());
}

// When the kernel cannot be asked where the target goes (no `ip`, an `ip` that fails, or one that
// gives no answer in time), the target may be the node itself: here it is, one of a prefix on lo.
// The job is refused with the reason and runs no probe.
TEST_F(DiagnosticsJobRun, AnInnerProbeTheRouteQueryCannotJudgeIsRefused) {
    IperfStandIn iperf(json{{"stream", json::object()}});
    testing::NetworkNamespace ns;
    const ProcessOutcome added = ns.run("ip", {"addr", "add", "10.88.1.1/24", "dev", "lo"});
    ASSERT_TRUE(added.succeeded()) << added.stderr_bytes;
    store_tunnel_to("10.88.1.77");
    // Looked up before the search path is replaced below. "command" is built into the shell, hence
    // the call through sh, and the line end of its output is trimmed off.
    const std::string sqlite3_path(trim(testing::run_checked("sh", {"-c", "command -v sqlite3"}).stdout_text()));
    ASSERT_FALSE(sqlite3_path.empty());
    struct Case {
        std::string ip_script;  // none: no `ip` at all
        std::chrono::milliseconds limit;
        std::string reason;
    };
    // The three ways for the route query to fail: no program, a failing one whose stderr becomes
    // part of the reason, and one that hangs. The last uses exec, so the sleep takes the place of
    // the shell and no child is left behind when it is stopped, and a full path, as sleep is not
    // on the replaced search path. Its limit of 1 s appears as 1000 ms in the reason.
    const std::vector<Case> cases = {
        {"", 10s, "the route query could not start: No such file or directory (os error 2)"},
        {"#!/bin/sh\necho 'Cannot open netlink socket: Protocol not supported' >&2\nexit 1\n", 10s,
         "the route query failed: Cannot open netlink socket: Protocol not supported"},
        {"#!/bin/sh\nexec /bin/sleep 600\n", 1s, "the route query gave no answer within 1000 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        StandInDir tools;
        if (!c.ip_script.empty()) tools.add("ip", c.ip_script);
        // The real `ip` is out of reach: only the stand-ins and the database's own program.
        std::filesystem::create_symlink(sqlite3_path, tools.file("sqlite3"));
        testing::ScopedEnvironment path("PATH", tools.dir() + ":" + ping.dir().dir() + ":" + iperf.dir());
        TunnelDiagnosticsJob job;
        // The third timing is the limit of the route query; the first two stay at the fixture's
        // values.
        testing::run_in_namespace(ns, [&] { job = run_job("tun-lo", {0ms, 10s, c.limit}); });
        expect_refused(job, "could not tell whether the inner probe target 10.88.1.77 is this node itself: " + c.reason,
                       iperf);
    }
}

// A name whose answer lives for no time and changes, first the peer and then one of the node's own
// addresses, is looked up once: ping and iperf3 measure the address that was checked, so the node
// is never measured against itself.
TEST(DiagnosticsInnerProbeName, IsMeasuredAtTheAddressThatWasChecked) {
    testing::NetworkNamespace node_ns;
    testing::NetworkNamespace peer_ns;
    testing::connect_with_veth(node_ns, "cvttl0", "10.93.0.1/24", peer_ns, "cvttl1", "10.93.0.2/24");
    testing::TempDir dir;
    const std::string queries = dir.file("queries"), ready = dir.file("ready"), resolv = dir.file("resolv.conf");
    // One attempt with a long timeout keeps the resolver from repeating a query on a slow machine.
    // A repeated query would draw the second answer, and the test would fail for no fault of the
    // job.
    testing::write_text_file(resolv, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    // The server takes the answers in order, the peer first and then the node itself, so a second
    // lookup of the name would lead the measurement back to the node.
    testing::BackgroundProcess dns("ip", node_ns.wrap("python3", {testing::test_source_dir() + "/diagnostics/changing_dns.py",
                                                                  "peer.ttl.test", "10.93.0.2,10.93.0.1", queries, ready}));
    // Nothing may be looked up before the server is ready; its output is shown if it never gets
    // there.
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(ready); }, 60s)) << dns.output();

    std::shared_ptr<AppContext> context = std::make_shared<AppContext>();
    context->db_path = dir.file("node.db");
    ASSERT_TRUE(init_schema(context->db_path));
    ASSERT_TRUE(upsert_check(context->db_path,
                             stored("tun-name", "Named", "tunnel",
                                    R"({"kind":"tunnel","id":"tun-name","protocol":"gre","inner_probe":"peer.ttl.test",)"
                                    R"("timeout_ms":2000})")));
    IperfStandIn iperf(json{{"stream", {{"lines", testing::recorded_stream("upload.jsonl")}}}});  // the real ping
    TunnelDiagnosticsJob job;
    // The whole job runs in the node's namespace with the test's resolver file, so the name is
    // known only to the test's own server.
    testing::run_with_resolver(node_ns, resolv, [&] {
        (**context->diagnostics_jobs.lock())[JobTable::kJobId] = new_diagnostics_job(JobTable::kJobId, "tun-name", 1);
        run_diagnostics_job(std::shared_ptr<DiagnosticsJobTable>(context, &context->diagnostics_jobs), context->db_path,
                            "tun-name", JobTable::kJobId, DiagnosticsTimings{0ms, 10s});
        job = (*context->diagnostics_jobs.lock())->at(JobTable::kJobId);
    });

    // The first lookup must be the one that returned the peer. Only the start of the log is
    // compared, so further queries in it do not matter here.
    EXPECT_TRUE(testing::read_text_file(queries).starts_with("A peer.ttl.test 10.93.0.2\n")) << testing::read_text_file(queries);
    EXPECT_EQ(job.status, "completed") << job.ping.raw_output;
    EXPECT_EQ(job.inner_probe, "peer.ttl.test");  // shown as the operator wrote it
    EXPECT_EQ(job.ping.completed_samples, 4u);
    EXPECT_EQ(job.ping.packet_loss_percent, 0.0);
    EXPECT_NE(job.ping.raw_output.find("from 10.93.0.2"), std::string::npos) << job.ping.raw_output;
    // The node's address is the second answer, so finding it in ping's output would mean that the
    // name was looked up again.
    EXPECT_EQ(job.ping.raw_output.find("10.93.0.1"), std::string::npos) << job.ping.raw_output;
    std::vector<std::string> clients;
    // The word after "-c" is the server a client connects to. Calls without it, such as a server
    // start, are passed over.
    for (const std::vector<std::string>& call : iperf.calls()) {
        const auto server = std::find(call.begin(), call.end(), "-c");
        if (server != call.end() && server + 1 != call.end()) clients.push_back(*(server + 1));
    }
    // One client per direction, both given the checked address instead of the name.
    EXPECT_EQ(clients, (std::vector<std::string>{"10.93.0.2", "10.93.0.2"}));
}

// The peer holds fe80::1 on the tunnel's link, the node holds fe80::1 on another link. The target
// is judged on its own link, where it is no address of the node, and the real ping and iperf3
// (both directions) measure the peer through that link; a bare fe80::1 is taken on the tunnel's
// interface. The node's own fe80::1, named by its link, is still refused.
TEST(DiagnosticsLinkLocalInnerProbe, IsJudgedAndMeasuredOnItsOwnLink) {
    testing::NetworkNamespace node_ns;
    testing::NetworkNamespace peer_ns;
    // Takes the arguments by value because the namespace option is put in front of them.
    const auto ip = [](const testing::NetworkNamespace& ns, std::vector<std::string> args) {
        args.insert(args.begin(), {"-n", ns.name()});
        const ProcessOutcome outcome = testing::run_checked("ip", args);
        EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
    };
    // Creates the tunnel's link with its far end already in the peer's namespace. The second pair,
    // below, stays wholly inside the node.
    ip(node_ns, {"link", "add", "cvll0", "type", "veth", "peer", "name", "cvll1", "netns", peer_ns.name()});
    ip(node_ns, {"link", "add", "cvll2", "type", "veth", "peer", "name", "cvll3"});
    // Only the addresses the test gives, none of them waiting for duplicate detection.
    for (const char* link : {"cvll0", "cvll2", "cvll3"}) ip(node_ns, {"link", "set", link, "addrgenmode", "none"});
    ip(peer_ns, {"link", "set", "cvll1", "addrgenmode", "none"});
    ip(node_ns, {"addr", "add", "fe80::2/64", "dev", "cvll0", "nodad"});
    // An IPv4 address on the tunnel's interface that the job could wrongly bind to. The probe is
    // IPv6, so the link-local address has to be chosen.
    ip(node_ns, {"addr", "add", "10.94.0.1/24", "dev", "cvll0"});
    ip(node_ns, {"addr", "add", "fe80::1/64", "dev", "cvll2", "nodad"});
    ip(peer_ns, {"addr", "add", "fe80::1/64", "dev", "cvll1", "nodad"});
    // Brought up only after address generation is off, as the kernel would otherwise add
    // link-local addresses of its own at this moment.
    for (const char* link : {"cvll0", "cvll2", "cvll3"}) ip(node_ns, {"link", "set", link, "up"});
    ip(peer_ns, {"link", "set", "cvll1", "up"});
    ASSERT_TRUE(testing::wait_for_operstate(node_ns, "cvll0", "up"));
    ASSERT_TRUE(testing::wait_for_operstate(peer_ns, "cvll1", "up"));
    // Servers run on both sides. Those of the node show whether a transfer wrongly came back to
    // it, and as they already listen on both ports in its namespace, the job starts none of its
    // own.
    std::vector<std::unique_ptr<testing::BackgroundProcess>> peer_servers, node_servers;
    for (const char* port : {"5201", "5202"}) {
        peer_servers.push_back(std::make_unique<testing::BackgroundProcess>("ip", peer_ns.wrap("iperf3", {"-s", "-p", port})));
        node_servers.push_back(std::make_unique<testing::BackgroundProcess>("ip", node_ns.wrap("iperf3", {"-s", "-p", port})));
    }
    const auto listening = [](const testing::NetworkNamespace& ns) {
        const std::string listed = ns.run("ss", {"-H", "-ltn"}).stdout_text();
        // The space after the port ends the address column, so a listener on 52010, for example,
        // is not taken for 5201.
        return listed.find(":5201 ") != std::string::npos && listed.find(":5202 ") != std::string::npos;
    };
    ASSERT_TRUE(testing::wait_until([&] { return listening(peer_ns) && listening(node_ns); }, 60s));

    testing::TempDir dir;
    std::shared_ptr<AppContext> context = std::make_shared<AppContext>();
    context->db_path = dir.file("node.db");
    ASSERT_TRUE(init_schema(context->db_path));
    // The two monitors differ only in the link named after the percent sign, and this alone
    // decides whether fe80::1 is the peer or the node. Both ask for ipv4, which the IPv6 literal
    // has to override.
    for (const auto& [id, probe] : {std::pair{"tun-zoned", "fe80::1%cvll0"}, std::pair{"tun-own", "fe80::1%cvll2"}})
        ASSERT_TRUE(upsert_check(context->db_path,
                                 stored(id, id, "tunnel",
                                        std::string(R"({"kind":"tunnel","id":")") + id +
                                            R"(","protocol":"gre","interface":"cvll0","ip_version":"ipv4",)"
                                            R"("timeout_ms":2000,"inner_probe":")" + probe + R"("})")));
    const auto run_job = [&](const std::string& check_id) {
        (**context->diagnostics_jobs.lock())[JobTable::kJobId] = new_diagnostics_job(JobTable::kJobId, check_id, 1);
        run_diagnostics_job(std::shared_ptr<DiagnosticsJobTable>(context, &context->diagnostics_jobs), context->db_path,
                            check_id, JobTable::kJobId, DiagnosticsTimings{0ms, 60s});
        return (*context->diagnostics_jobs.lock())->at(JobTable::kJobId);
    };
    TunnelDiagnosticsJob zoned, own;
    // Starts as a failure, so the checks at the end cannot pass on a value that was never set.
    Result<std::optional<std::string>> bare = fail("not judged");
    testing::run_in_namespace(node_ns, [&] {
        zoned = run_job("tun-zoned");
        own = run_job("tun-own");
        // Asks for the checked address directly, without a job: the target names no link here, so
        // it has to take that of the interface.
        TunnelCheck over_link = tunnel_to("fe80::1");
        over_link.interface = "cvll0";
        bare = checked_inner_probe_address(over_link);
    });

    EXPECT_EQ(zoned.status, "completed") << zoned.ping.raw_output << "\n" << zoned.upload.raw_output << "\n"
                                         << zoned.upload.error.value_or("") << zoned.download.error.value_or("");
    EXPECT_EQ(zoned.interface, "cvll0");
    EXPECT_EQ(zoned.bind_ip, "fe80::2%cvll0");  // never the link's IPv4 address
    EXPECT_NE(zoned.ping.raw_output.find("from fe80::1%cvll0"), std::string::npos) << zoned.ping.raw_output;
    for (const DiagnosticsTransfer* transfer : {&zoned.upload, &zoned.download})
        EXPECT_EQ(transfer->phase, "completed") << transfer->raw_output;
    // Each peer server listens on one port, so a connection at both proves that both directions
    // reached the peer, coming from the node's link-local address.
    for (const auto& server : peer_servers)
        EXPECT_NE(server->output().find("Accepted connection from fe80::2"), std::string::npos) << server->output();
    // The matching check on the node's side: a transfer that reached the node's own fe80::1 would
    // leave a line here.
    for (const auto& server : node_servers)
        EXPECT_EQ(server->output().find("Accepted connection"), std::string::npos) << server->output();

    EXPECT_EQ(own.status, "failed");
    EXPECT_EQ(own.ping.error,
              "the inner probe target fe80::1%cvll2 is delivered to this node itself, not through the tunnel to its peer");
    // Must hold before the value is read, as a failed result has none.
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(*bare, "fe80::1%cvll0");
}

}  // namespace
}  // namespace castellavor
