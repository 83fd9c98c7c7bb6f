// The real binary measuring a link to a peer namespace with real iperf3 servers: a job started
// through the panel's start route with a session, polled on the status route until it ends, and
// the quick test. The link is a veth held to 40 Mbit/s, so the rates have a known ceiling.

#include "diagnostics_fixture.hpp"
#include "support/admin_browser.hpp"
#include "support/node_instance.hpp"
#include "support/program_stand_ins.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BackgroundProcess;
using testing::NetworkNamespace;
using testing::NodeInstance;

// Both ends of the veth carry this one name, which works because each end sits in its own
// namespace. The same constant therefore serves the set-up of either side and the interface stored
// in the monitors.
constexpr const char* kLink = "cvdiag";
constexpr const char* kNodeAddress = "10.91.0.1";
constexpr const char* kPeerAddress = "10.91.0.2";

// One HTTP answer as `call` cuts it out of curl's output. The status stays 0 when that output
// holds no newline, and the body is a discarded JSON value when the text before the status does
// not parse.
struct Answer {
    int status = 0;
    json body;
};

bool one_of(const json& value, std::initializer_list<const char*> texts) {
    for (const char* text : texts)
        if (value == text) return true;
    return false;
}

bool number_or_null(const json& value) { return value.is_number() || value.is_null(); }
bool count_or_null(const json& value) { return value.is_number_unsigned() || value.is_null(); }
bool text_or_null(const json& value) { return value.is_string() || value.is_null(); }

// The names come back as a sorted set, so comparing two of them ignores the order of the members
// but fails on a missing one as well as on an extra one.
std::set<std::string> names(const json& object) {
    std::set<std::string> found;
    for (const auto& [name, value] : object.items()) found.insert(name);
    return found;
}

// Every member of the job's JSON, with its kind.
void expect_job_shape(const json& job) {
    // A fatal assertion leaves this helper, not the test that called it; the caller carries on
    // with its next line.
    ASSERT_TRUE(job.is_object()) << job;
    EXPECT_EQ(names(job), (std::set<std::string>{"bind_ip", "check_id", "download", "elapsed_seconds", "finished_at_unix",
                                                 "inner_probe", "interface", "iperf_port", "job_id", "label", "ping",
                                                 "started_at_unix", "status", "total_seconds", "upload"}));
    // The same check runs on the start reply and on each polled state, so a field whose value
    // comes later, such as `finished_at_unix`, has to be allowed as null.
    EXPECT_TRUE(text_or_null(job["bind_ip"]) && text_or_null(job["inner_probe"]) && text_or_null(job["interface"]));
    EXPECT_TRUE(job["check_id"].is_string() && job["job_id"].is_string() && job["label"].is_string());
    EXPECT_TRUE(job["elapsed_seconds"].is_number_unsigned() && job["started_at_unix"].is_number_unsigned());
    EXPECT_TRUE(count_or_null(job["finished_at_unix"]));
    EXPECT_EQ(job["iperf_port"], 5201);
    EXPECT_EQ(job["total_seconds"], 10);
    EXPECT_TRUE(one_of(job["status"], {"running", "completed", "failed"})) << job["status"];
    const json& ping = job["ping"];
    EXPECT_EQ(names(ping), (std::set<std::string>{"avg_latency_ms", "cause", "completed_samples", "error",
                                                  "max_latency_ms", "min_latency_ms", "packet_loss_percent", "phase",
                                                  "raw_output", "sample_count"}));
    for (const char* figure : {"avg_latency_ms", "max_latency_ms", "min_latency_ms", "packet_loss_percent"})
        EXPECT_TRUE(number_or_null(ping[figure])) << figure;
    // The output is a string from the start and is empty, not null, when nothing was run; the
    // refusal test below compares it with "".
    EXPECT_TRUE(ping["completed_samples"].is_number_unsigned() && ping["raw_output"].is_string());
    EXPECT_TRUE(text_or_null(ping["error"]) && text_or_null(ping["cause"]));
    EXPECT_EQ(ping["sample_count"], 4);
    for (const char* direction : {"upload", "download"}) {
        const json& transfer = job[direction];
        EXPECT_EQ(names(transfer), (std::set<std::string>{"avg_mbps", "bytes", "cause", "completed_seconds", "current_mbps",
                                                          "error", "peak_mbps", "phase", "raw_output", "retransmits",
                                                          "total_seconds"}));
        for (const char* figure : {"avg_mbps", "current_mbps", "peak_mbps"}) EXPECT_TRUE(number_or_null(transfer[figure]));
        EXPECT_TRUE(count_or_null(transfer["bytes"]) && count_or_null(transfer["retransmits"]));
        EXPECT_TRUE(transfer["completed_seconds"].is_number_unsigned() && transfer["raw_output"].is_string());
        EXPECT_TRUE(text_or_null(transfer["error"]) && text_or_null(transfer["cause"]));
        EXPECT_EQ(transfer["total_seconds"], 10);
    }
    // The stages have their own set of words: a stage can be "pending" and ends badly as "error",
    // while the job as a whole starts as "running" and ends badly as "failed".
    for (const json* stage : {&ping, &job["upload"], &job["download"]})
        EXPECT_TRUE(one_of((*stage)["phase"], {"pending", "running", "completed", "error"})) << (*stage)["phase"];
}

class DiagnosticsService : public ::testing::Test {
protected:
    void SetUp() override {
        ip({"-n", node_ns.name(), "link", "add", kLink, "type", "veth", "peer", "name", kLink, "netns", peer_ns.name()});
        for (const auto& [ns, address] : {std::pair{&node_ns, kNodeAddress}, std::pair{&peer_ns, kPeerAddress}}) {
            ip({"-n", ns->name(), "addr", "add", std::string(address) + "/24", "dev", kLink});
            ip({"-n", ns->name(), "link", "set", kLink, "up"});
            // Held to 40 Mbit/s each way: known rates, and little work for a shared machine.
            expect_ok(testing::run_checked("tc", {"-n", ns->name(), "qdisc", "add", "dev", kLink, "root", "tbf", "rate",
                                                  "40mbit", "burst", "64kb", "latency", "50ms"}));
        }
        // A veth end has its carrier only once the other end is up too, so the wait comes after
        // the loop has raised both.
        for (const auto* ns : {&node_ns, &peer_ns}) ASSERT_TRUE(testing::wait_for_operstate(*ns, kLink, "up"));
        // Upload and download run at the same time, and an iperf3 server takes one test at a time,
        // so the peer needs a server on each of two ports.
        for (const char* port : {"5201", "5202"})
            peer_servers.push_back(std::make_unique<BackgroundProcess>("ip", peer_ns.wrap("iperf3", {"-s", "-p", port})));
        // Starting a process does not mean that its port is open yet; a transfer begun too early
        // would be refused.
        ASSERT_TRUE(NodeInstance::wait_until([&] { return listens(peer_ns, 5201) && listens(peer_ns, 5202); }, 60s));

        // The summary carries the generated password for the login below. It is kept in the
        // fixture because the dialog tests sign in from it as well.
        init_summary = node.init();
        const std::string password = init_summary["password"];
        // The definition is pieced together round the constants so that the stored monitor names
        // the link and the peer address set up above. `bind_ip` is not among its fields; the job
        // has to find it from the interface.
        const std::string tunnel = std::string(R"({"kind":"tunnel","id":"tun-a","protocol":"gre","interface":")") + kLink +
                                   R"(","inner_probe":")" + kPeerAddress + R"(","ip_version":"ipv4","timeout_ms":2000})";
        ASSERT_TRUE(upsert_check(node.db_path(), testing::stored("tun-a", "Tunnel A", "tunnel", tunnel)));
        // A monitor the previous version stored, as it stored it, with an inner probe its save took:
        // ping, iperf3 and the resolver read 012.91.0.2 as 10.91.0.2, the peer.
        node.sql("INSERT INTO checks (check_id, label, kind, enabled, public_visible, check_json, created_at_unix,"
                 " updated_at_unix) VALUES ('tun-old', 'Earlier tunnel', 'tunnel', 1, 0, '{\"kind\":\"tunnel\","
                 "\"id\":\"tun-old\",\"protocol\":\"gre\",\"interface\":\"" + std::string(kLink) +
                 "\",\"inner_probe\":\"012.91.0.2\",\"ip_version\":\"ipv4\",\"timeout_ms\":2000}', 1, 1);");
        // The real ping, except that once armed, the job's second one-packet sample (its target
        // after "--") waits for the test's release: the test then sees the stage midway however
        // busy the machine is.
        stand_ins.add("ping", "#!/bin/sh\nd=$(dirname \"$0\")\ncase \" $* \" in *\" -c 1 \"*\" -- \"*)\n"
                              "  if [ -e \"$d/armed\" ]; then\n"
                              "    n=$(( $(cat \"$d/samples\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$d/samples\"\n"
                              "    i=0\n"
                              "    while [ $n -eq 2 ] && [ ! -e \"$d/released\" ] && [ $i -lt 1800 ]; do sleep 0.1; i=$((i+1)); done\n"
                              "  fi ;;\nesac\nexec /usr/bin/ping \"$@\"\n");
        node.start({{"PATH", stand_ins.path_first()}});
        // The headers go to standard output and the body is dropped, so the captured text is the
        // headers alone, where the session cookie is. `--data-urlencode` makes the request a POST
        // and keeps special characters in the password intact.
        const ProcessOutcome login = node.curl({"-D", "/dev/stdout", "-o", "/dev/null", "--data-urlencode",
                                                "username=admin", "--data-urlencode", "password=" + password},
                                               "/admin/login");
        std::smatch token;
        const std::string headers = login.stdout_text();
        ASSERT_TRUE(std::regex_search(headers, token, std::regex("vt_admin_session=([0-9a-f]+)"))) << headers;
        // Kept as name=value because curl's `-b` takes text with an equals sign as the cookie
        // itself, and text without one as a file name.
        cookie = "vt_admin_session=" + token[1].str();
    }

    static void expect_ok(const ProcessOutcome& outcome) { EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes; }
    static void ip(const std::vector<std::string>& args) { expect_ok(testing::run_checked("ip", args)); }
    // Asks `ss` inside the namespace for listening TCP sockets with this source port. For 5201 the
    // text ":5201" is both the filter and what is looked for in the output, so an empty listing
    // gives false.
    static bool listens(const NetworkNamespace& ns, int port) {
        const std::string needle = ":" + std::to_string(port);
        return ns.run("ss", {"-H", "-ltn", "sport", "=", needle}).stdout_text().find(needle) != std::string::npos;
    }

    // Runs curl against the node and splits its output into status and body. `-w` writes the
    // status on a line of its own after the body, so `{"a":1}` answered with 200 arrives as
    // `{"a":1}`, a newline and `200`. Passing false for `with_session` leaves out the cookie, to
    // test what a visitor who is not signed in gets.
    Answer call(std::vector<std::string> args, const std::string& path, bool with_session = true) {
        args.insert(args.begin(), {"-w", "\n%{http_code}"});
        if (with_session) args.insert(args.end(), {"-b", cookie});
        const std::string out = node.curl(args, path).stdout_text();
        // The last newline is the one `-w` added, so line breaks inside an indented JSON body do
        // no harm.
        const std::size_t split = out.rfind('\n');
        Answer answer;
        answer.status = split == std::string::npos ? 0 : std::atoi(out.c_str() + split + 1);
        // With exceptions turned off, a body that is not JSON still yields an answer whose status
        // can be checked and printed.
        answer.body = json::parse(out.substr(0, split == std::string::npos ? 0 : split), nullptr, false);
        return answer;
    }

    NetworkNamespace node_ns;
    NetworkNamespace peer_ns;
    testing::StandInDir stand_ins;
    std::vector<std::unique_ptr<BackgroundProcess>> peer_servers;
    NodeInstance node{&node_ns};
    json init_summary;
    std::string cookie;
};

TEST_F(DiagnosticsService, JobThroughThePanel) {
    // serve started the node's own servers for its peers.
    EXPECT_TRUE(listens(node_ns, 5201));
    EXPECT_TRUE(listens(node_ns, 5202));
    // Both routes must refuse a request without the session cookie, whether it would start a job
    // or read a monitor.
    EXPECT_EQ(call({"--data-urlencode", "check_id=tun-a"}, "/admin/monitors/tunnel-diagnostics/start", false).status, 401);
    EXPECT_EQ(call({}, "/admin/monitors/tunnel-diagnostics.json?check_id=tun-a", false).status, 401);

    // The script counts one-packet pings only while this file exists. Writing it just before the
    // start keeps earlier pings by the node out of the count, so that sample 2 is the job's own.
    testing::write_text_file(stand_ins.file("armed"), "");
    // The blanks round the id are deliberate: the route has to trim them to find the monitor, and
    // the job id checked below contains the trimmed form.
    const Answer started = call({"--data-urlencode", "check_id= tun-a "}, "/admin/monitors/tunnel-diagnostics/start");
    ASSERT_EQ(started.status, 200);
    expect_job_shape(started.body);
    EXPECT_EQ(started.body["status"], "running");
    // The start reply must show stages that have not begun, so the route has to answer without
    // waiting for the measurement.
    EXPECT_EQ(started.body["ping"]["phase"], "pending");
    EXPECT_EQ(started.body["upload"]["phase"], "pending");
    const std::string job_id = started.body["job_id"];
    EXPECT_TRUE(std::regex_match(job_id, std::regex("diag-tun-a-[0-9a-f]{8}")));

    // These states pass by between polls, so each is remembered once seen instead of being looked
    // for in the final state.
    bool saw_ping_midway = false, saw_transfers_running = false;
    json job;
    // The held ping gives up by itself after 1800 waits of 0.1 s, about the same 180 s, so neither
    // the test nor the script can wait for ever.
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    do {
        std::this_thread::sleep_for(150ms);
        const Answer polled = call({}, "/admin/monitors/tunnel-diagnostics.json?job_id=" + job_id);
        ASSERT_EQ(polled.status, 200) << polled.body;
        job = polled.body;
        expect_job_shape(job);
        const uint64_t samples = job["ping"]["completed_samples"];
        // While sample 2 is held, the polls find the ping stage running with one finished sample,
        // and 1 lies in the accepted range of 1 to 3. The first such poll writes the release file,
        // which lets the script go on to the real ping.
        if (!saw_ping_midway && job["ping"]["phase"] == "running" && samples >= 1 && samples < 4) {
            saw_ping_midway = true;
            testing::write_text_file(stand_ins.file("released"), "");
        }
        // Both must be running in the same reply. Transfers made one after the other would never
        // satisfy this, while two parallel ones of 10 s leave many polls at 150 ms to catch it.
        saw_transfers_running |= job["upload"]["phase"] == "running" && job["download"]["phase"] == "running";
    } while (job["status"] == "running" && std::chrono::steady_clock::now() < deadline);

    EXPECT_TRUE(saw_ping_midway);
    EXPECT_TRUE(saw_transfers_running);
    // This also catches a loop that ended at the deadline with the job still running. It is fatal
    // because the checks below read figures as numbers, and reading a null that way throws.
    ASSERT_EQ(job["status"], "completed") << job.dump(2);
    EXPECT_EQ(job["label"], "Tunnel A");
    EXPECT_EQ(job["interface"], kLink);
    EXPECT_EQ(job["inner_probe"], kPeerAddress);
    // The node's own address on the link, which the stored monitor does not name.
    EXPECT_EQ(job["bind_ip"], kNodeAddress);
    EXPECT_GE(job["elapsed_seconds"].get<uint64_t>(), 10u);
    EXPECT_GE(job["finished_at_unix"].get<uint64_t>(), job["started_at_unix"].get<uint64_t>());
    const json& ping = job["ping"];
    EXPECT_EQ(ping["phase"], "completed");
    EXPECT_EQ(ping["completed_samples"], 4);
    EXPECT_EQ(ping["packet_loss_percent"], 0.0);
    EXPECT_GT(ping["avg_latency_ms"].get<double>(), 0.0);
    EXPECT_LT(ping["max_latency_ms"].get<double>(), 1000.0);  // loopback, but the machine may be busy
    for (const char* direction : {"upload", "download"}) {
        const json& transfer = job[direction];
        EXPECT_EQ(transfer["phase"], "completed") << direction;
        EXPECT_TRUE(transfer["error"].is_null()) << transfer["error"];
        EXPECT_EQ(transfer["completed_seconds"], 10);
        const double mbps = transfer["avg_mbps"];
        // The floor leaves room for a slow machine. A rate over 45 would mean that the traffic had
        // not been held by the 40 Mbit/s shaper, for instance because it took another path.
        EXPECT_GT(mbps, 10.0) << direction;  // the link's ceiling is 40 Mbit/s
        EXPECT_LT(mbps, 45.0) << direction;
        // Fits the floor above: 10 Mbit/s for 10 s is 12.5 million bytes, and the full 40 Mbit/s
        // would give about 50 million.
        EXPECT_GT(transfer["bytes"].get<uint64_t>(), 10'000'000u);
        const std::string raw = transfer["raw_output"];
        // iperf3 before 3.17 gives the end summary only, and the output says so.
        if (raw.starts_with("this iperf3 cannot stream")) {
            const std::string label = std::string(direction) == "upload" ? "Upload" : "Download";
            EXPECT_TRUE(std::regex_search(raw, std::regex("\n" + label + " [0-9.]+ Mbps over 10\\.[0-9]s"))) << raw;
        } else {
            // The line for the last second shows that the per-second reports were followed to the
            // end of the transfer.
            EXPECT_NE(raw.find("second 10/10: "), std::string::npos) << raw;
        }
    }
}

// Without a job id the route measures inside the request and answers when all is done, so curl
// gets a limit of 90 s. The result has its own shape: one `mbps` and `seconds` for each direction,
// and no phases.
TEST_F(DiagnosticsService, QuickTestThroughThePanel) {
    const Answer answer = call({"--max-time", "90"}, "/admin/monitors/tunnel-diagnostics.json?check_id=tun-a");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json& test = answer.body;
    EXPECT_EQ(test["bind_ip"], kNodeAddress);
    EXPECT_EQ(test["iperf_port"], 5201);
    EXPECT_EQ(test["ping"]["packet_loss_percent"], 0.0);
    EXPECT_TRUE(test["ping"]["error"].is_null());
    // The quick test sends its four packets in one ping run, while the job takes four one-packet
    // samples; this summary line tells the two apart.
    EXPECT_TRUE(test["ping"]["raw_output"].get<std::string>().find("4 packets transmitted, 4 received") != std::string::npos);
    for (const char* direction : {"upload", "download"}) {
        const json& run = test[direction];
        EXPECT_TRUE(run["error"].is_null()) << run;
        EXPECT_GT(run["mbps"].get<double>(), 10.0);
        EXPECT_LT(run["mbps"].get<double>(), 45.0);
        EXPECT_GT(run["seconds"].get<double>(), 9.0);
        // The whole output must be one summary line, for example "Upload 38.1 Mbps over 10.0s |
        // retransmits: 3", where the retransmit part may be absent.
        EXPECT_TRUE(std::regex_match(run["raw_output"].get<std::string>(),
                                     std::regex("(Upload|Download) [0-9.]+ Mbps over [0-9.]+s( \\| retransmits: \\d+)?")))
            << run["raw_output"];
    }
}

// The earlier version's inner probe 012.91.0.2 is refused with its reason by the job, the quick
// test and the monitor cycle, in English and in Persian, and never measured as the peer 10.91.0.2.
TEST_F(DiagnosticsService, AnInnerProbeTheEarlierVersionStoredIsRefusedNotMeasured) {
    // Read as octal, 012 is 8 + 2 = 10, which makes the address the live peer. A node that let it
    // through would measure successfully, so the failure expected here can come only from the
    // refusal.
    const std::string refusal =
        "the stored inner_probe 012.91.0.2 is refused: it reads as a number, which ping, curl and the resolver take "
        "for another address (a leading 0 is octal: 010 is 8); edit the monitor and save it to use it again";
    const Answer started = call({"--data-urlencode", "check_id=tun-old"}, "/admin/monitors/tunnel-diagnostics/start");
    // The job route accepts the start and reports the refusal in the job's stages, whereas the
    // quick test below answers 400 at once.
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string job_id = started.body["job_id"];
    json job;
    ASSERT_TRUE(NodeInstance::wait_until(
        [&] {
            // Captured by reference, so the last polled state remains for the checks after the
            // wait.
            job = call({}, "/admin/monitors/tunnel-diagnostics.json?job_id=" + job_id).body;
            return job["status"] != "running";
        },
        60s));
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["inner_probe"], "012.91.0.2");  // as stored
    EXPECT_EQ(job["label"], "Earlier tunnel");
    for (const char* stage : {"ping", "upload", "download"}) {
        EXPECT_EQ(job[stage]["phase"], "error") << stage;
        EXPECT_EQ(job[stage]["error"], refusal) << stage;
        EXPECT_EQ(job[stage]["raw_output"], "") << stage;  // nothing was run
    }
    EXPECT_EQ(job["ping"]["completed_samples"], 0);
    // The same finished job is read again in the other language, so its error text must follow the
    // language of the reading request, not that of the start.
    const json persian = call({}, "/admin/monitors/tunnel-diagnostics.json?lang=fa&job_id=" + job_id).body;
    const std::string persian_error = persian["ping"]["error"];
    EXPECT_TRUE(persian_error.starts_with("مقدار ذخیره\u200cشده\u200cی ")) << persian_error;
    EXPECT_EQ(persian_error.find("is refused"), std::string::npos) << persian_error;

    const Answer quick = call({}, "/admin/monitors/tunnel-diagnostics.json?check_id=tun-old");
    EXPECT_EQ(quick.status, 400);
    EXPECT_EQ(quick.body["error"], refusal);

    // The monitor cycle gives the same refusal as the monitor's result, and the page shows it in Persian.
    ASSERT_TRUE(NodeInstance::wait_until(
        [&] { return testing::read_text_file(node.state_path()).find(refusal) != std::string::npos; }, 120s));
    const std::string page = node.fetch("/admin/monitors?lang=fa", {"-b", cookie}).body;
    EXPECT_NE(page.find("\u2068012.91.0.2\u2069) به کار نمی\u200cرود"), std::string::npos);
    // The peer's servers were never asked.
    for (const auto& server : peer_servers)
        EXPECT_EQ(server->output().find("Accepted connection"), std::string::npos) << server->output();
}

// The dialog on the monitors page runs the same job in Chromium (tests/browser/diagnostics_dialog.mjs,
// inside the node's namespace); one test per language keeps each within its time limit.
class DiagnosticsDialog : public DiagnosticsService {
protected:
    // Hands the browser script the monitor, the expected bind address and the same rate limits, 10
    // and 45, that the job test uses.
    void expect_dialog_works(const std::string& language) {
        json input = testing::admin_sign_in(init_summary);
        input.update({{"check_id", "tun-a"}, {"bind_ip", kNodeAddress}, {"min_mbps", 10}, {"max_mbps", 45}});
        testing::expect_admin_browser_script_passes(
            node_ns, node, {.file = "diagnostics_dialog.mjs", .language = language, .input = input,
                            .screenshots = {"diagnostics-dialog", "diagnostics-dialog-error"}, .extra_args = {}});
    }
};

TEST_F(DiagnosticsDialog, InTheBrowserInEnglish) { expect_dialog_works("en"); }

TEST_F(DiagnosticsDialog, InTheBrowserInPersian) { expect_dialog_works("fa"); }

TEST(DiagnosticsServeStart, WarnsWhenTheLocalServersCannotStart) {
    NetworkNamespace ns;
    NodeInstance node(&ns);
    node.init();
    testing::StandInDir stand_ins;
    stand_ins.add("iperf3", "#!/bin/sh\necho 'iperf3 is left out of this test' >&2\nexit 1\n");
    node.start({{"PATH", stand_ins.path_first()}});
    EXPECT_TRUE(NodeInstance::wait_until(
        [&] { return node.service_output().find("iperf helper warning: iperf3 is left out of this test\n") != std::string::npos; },
        60s))
        << node.service_output();
    EXPECT_EQ(node.curl({"-o", "/dev/null", "-w", "%{http_code}"}, "/status.json").stdout_text(), "200");
}

}  // namespace
}  // namespace castellavor
