// The status route: a job's state by id, and the quick test of a monitor inside the request.

#include "handlers/diagnostics_handlers.hpp"
#include "diagnostics_fixture.hpp"
#include "storage/schema.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using nlohmann::json;
using testing::IperfStandIn;
using testing::make_request;
using testing::PingStandIn;
using testing::stored;

class DiagnosticsStatus : public ::testing::Test {
protected:
    void SetUp() override {
        context->db_path = dir.file("node.db");
        ASSERT_TRUE(init_schema(context->db_path));
        ASSERT_TRUE(upsert_check(context->db_path, stored("tun-a", "Tunnel A", "tunnel", testing::kTunnelDefinition)));
        ASSERT_TRUE(upsert_check(context->db_path, stored("tun-bare", "Bare", "tunnel",
                                                          R"({"kind":"tunnel","id":"tun-bare","protocol":"gre"})")));
        ASSERT_TRUE(upsert_check(context->db_path,
                                 stored("tun-self", "Self", "tunnel",
                                        R"({"kind":"tunnel","id":"tun-self","protocol":"gre","inner_probe":"127.0.0.9"})")));
        // Made at time 1000, and the default query time is 1500. At an age of 500 s the job is
        // still found, while the query at 1901, an age of 901 s, no longer finds it.
        TunnelDiagnosticsJob job = new_diagnostics_job("diag-tun-a-00c0ffee", "tun-a", 1000);
        job.ping.phase = "running";
        job.ping.completed_samples = 2;
        (**context->diagnostics_jobs.lock())[job.job_id] = job;
    }

    // The time is passed in rather than read from the clock, so that the expiry of a job can be
    // tested without waiting.
    HttpResponse status(TextMap query, uint64_t now = 1500) {
        return handle_tunnel_diagnostics_status(*context, make_request({}, std::move(query)), UiLanguage::English, now);
    }

    testing::TempDir dir;
    std::shared_ptr<AppContext> context = std::make_shared<AppContext>();
};

TEST_F(DiagnosticsStatus, JobById) {
    // When both ids are given the job id decides, and the blanks round it are trimmed.
    const HttpResponse answer = status({{"job_id", " diag-tun-a-00c0ffee "}, {"check_id", "tun-a"}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
    const json job = json::parse(answer.body);
    // The lock is a temporary that is released at the end of this statement. Holding it across a
    // call to `status` would block the handler, which takes the same lock.
    EXPECT_EQ(job, diagnostics_job_to_json((*context->diagnostics_jobs.lock())->at("diag-tun-a-00c0ffee")));
    EXPECT_EQ(job["ping"]["completed_samples"], 2);
}

TEST_F(DiagnosticsStatus, Refusals) {
    struct Case {
        TextMap query;
        uint64_t now;
        std::string error;
    };
    // The order counts: the query at 1901 removes the job, so cases that rely on it must come
    // earlier. A job id of blanks counts as absent, and the handler then turns to `check_id`,
    // which is trimmed in the same way.
    const std::vector<Case> cases = {
        {{{"job_id", "diag-nothing"}}, 1500, "diagnostics job diag-nothing was not found"},
        {{{"job_id", "diag-tun-a-00c0ffee"}}, 1901, "diagnostics job diag-tun-a-00c0ffee was not found"},
        {{}, 1500, "check_id is required"},
        {{{"job_id", "  "}, {"check_id", " "}}, 1500, "check_id is required"},
        {{{"job_id", " "}, {"check_id", "nowhere"}}, 1500, "monitor nowhere was not found"},
        // The node itself is never measured as the tunnel's peer.
        {{{"check_id", "tun-self"}}, 1500,
         "the inner probe target 127.0.0.9 is delivered to this node itself, not through the tunnel to its peer"},
    };
    for (const Case& c : cases) {
        const HttpResponse answer = status(c.query, c.now);
        EXPECT_EQ(answer.status, 400) << c.error;
        EXPECT_EQ(json::parse(answer.body), (json{{"error", c.error}}));
    }
    EXPECT_TRUE((*context->diagnostics_jobs.lock())->empty());  // the query at 1901 pruned it

    try {
        // The exception destroys this guard during unwinding, and that marks the job map as
        // poisoned for later users.
        auto held = context->diagnostics_jobs.lock();
        throw std::runtime_error("holder died");
    } catch (const std::runtime_error&) {
    }
    // Keep this last, since the map stays poisoned. The id "x" does not exist either, so the
    // message shows that the lock is checked before the lookup.
    EXPECT_EQ(json::parse(status({{"job_id", "x"}}).body), (json{{"error", "tunnel diagnostics lock poisoned"}}));
}

TEST_F(DiagnosticsStatus, QuickTest) {
    PingStandIn ping;
    ping.lose(1,
              "PING 10.9.0.2 (10.9.0.2) 56(84) bytes of data.\n64 bytes from 10.9.0.2: icmp_seq=1 ttl=64 time=0.5 ms\n\n"
              "--- 10.9.0.2 ping statistics ---\n4 packets transmitted, 3 received, 25% packet loss, time 3004ms\n"
              "rtt min/avg/max/mdev = 0.400/0.500/0.600/0.050 ms\n",
              1);
    // Prints its fifth argument back as the listening port. Asked with `-H -ltn sport = :5201`, it
    // answers with `*:5201`, so each port looked up this way seems to be in use.
    ping.dir().add("ss", "#!/bin/sh\necho \"LISTEN 0 4096 *$5 *:*\"\n");
    std::vector<std::string> report;
    const std::string recorded = testing::recording("download.json");
    for (std::string_view line : split_lines(recorded)) report.emplace_back(line);
    // Every transfer gets the same recorded report, so upload and download have equal figures and
    // differ in their label and port.
    IperfStandIn iperf(json{{"report", {{"lines", report}}}});

    const HttpResponse answer = status({{"check_id", " tun-a "}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    std::vector<std::string> top;
    // Two blanks and then a quote match only the outermost members, because nested ones are
    // indented further. The names are taken from the raw text since parsing sorts them, which
    // would hide the order in which they were written.
    const std::regex member("\n  \"([a-z_]+)\":");
    for (std::sregex_iterator it(answer.body.begin(), answer.body.end(), member), end; it != end; ++it) top.push_back((*it)[1]);
    EXPECT_EQ(top, (std::vector<std::string>{"bind_ip", "check_id", "download", "inner_probe", "interface", "iperf_port",
                                             "label", "ping", "upload"}));
    const json test = json::parse(answer.body);
    EXPECT_EQ(test["bind_ip"], "10.9.0.1");
    EXPECT_EQ(test["check_id"], "tun-a");
    EXPECT_EQ(test["label"], "Tunnel A");
    EXPECT_EQ(test["interface"], "gre1");
    EXPECT_EQ(test["inner_probe"], "10.9.0.2");
    EXPECT_EQ(test["iperf_port"], 5201);
    // One lost packet of four gives 25 percent. The figures of the three that returned are kept
    // beside the error, whose text is the first line of ping's output.
    EXPECT_EQ(test["ping"], (json{{"avg_latency_ms", 0.5},
                                  {"error", "ping failed: PING 10.9.0.2 (10.9.0.2) 56(84) bytes of data."},
                                  {"max_latency_ms", 0.6},
                                  {"min_latency_ms", 0.4},
                                  {"packet_loss_percent", 25.0},
                                  {"raw_output", std::string(trim(testing::read_text_file(ping.dir().file("reply.1"))))},
                                  {"sample_count", 4}}));
    // The `--` ends the options, so the target cannot be taken for one.
    EXPECT_EQ(ping.calls(), (std::vector<std::string>{"-n -c 4 -W 2 -4 -I gre1 -- 10.9.0.2"}));
    const json end = json::parse(recorded)["end"];
    // The rate is what the receiver counted, turned from bits into megabits per second by dividing
    // by a million.
    EXPECT_EQ(test["upload"]["mbps"], end["sum_received"]["bits_per_second"].get<double>() / 1e6);
    EXPECT_EQ(test["upload"]["retransmits"], 19);
    EXPECT_TRUE(test["upload"]["error"].is_null());
    EXPECT_TRUE(test["download"]["raw_output"].get<std::string>().starts_with("Download 100.2 Mbps over 10.0s"));
    const auto calls = iperf.calls();
    ASSERT_EQ(calls.size(), 2u);  // no server start: ss says both listen
    EXPECT_EQ(calls[0].at(4), "5201");
    EXPECT_EQ(calls[1].at(4), "5202");
}

TEST_F(DiagnosticsStatus, QuickTestOfATunnelWithoutProbe) {
    PingStandIn ping;
    ping.dir().add("ss", "#!/bin/sh\necho \"LISTEN 0 4096 *$5 *:*\"\n");
    IperfStandIn iperf(json{{"report", json::object()}});
    const json test = json::parse(status({{"check_id", "tun-bare"}}).body);
    const std::string no_probe = "this tunnel monitor does not have an inner probe target";
    EXPECT_EQ(test["ping"]["error"], no_probe);
    EXPECT_EQ(test["ping"]["raw_output"], "");
    EXPECT_EQ(test["upload"]["error"], no_probe);
    EXPECT_EQ(test["download"]["error"], no_probe);
    for (const char* name : {"bind_ip", "inner_probe"}) EXPECT_TRUE(test[name].is_null()) << name;
    EXPECT_TRUE(ping.calls().empty());
    EXPECT_TRUE(iperf.calls().empty());
}

}  // namespace
}  // namespace castellavor
