#include "proxy/client_config.hpp"
#include "proxy/embedded_client.hpp"
#include "proxy/simulation_check.hpp"
#include "util/unique_fd.hpp"

#include "proxy_lab.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::ProxyLab;
using testing::TempDir;

// A file that does not exist yet gives an empty list, so a caller can poll for the first line or
// assert that no client was started. A line that is not valid JSON makes parse throw, which fails
// the test.
std::vector<nlohmann::json> report_lines(const std::string& path) {
    std::vector<nlohmann::json> lines;
    if (::access(path.c_str(), F_OK) != 0) return lines;
    std::istringstream text(testing::read_text_file(path));
    for (std::string line; std::getline(text, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

bool directory_is_empty(const std::string& path) { return std::filesystem::is_empty(path); }

// The account the client's entry was given in the configuration it reported.
ProxyAccount reported_account(const nlohmann::json& report) {
    // The report holds the configuration as a string of JSON text, not as a nested object, so it
    // needs a parse of its own.
    const auto settings = nlohmann::json::parse(report["config"].get<std::string>())["inbounds"][0]["settings"];
    // With no account, or more than one, the result is an empty account, and the callers' checks
    // on its name and password then fail instead of reading a wrong element.
    if (settings["accounts"].size() != 1) return {};
    return {settings["accounts"][0]["user"], settings["accounts"][0]["pass"]};
}

// Another account's attempts on a local entry (SOCKS5 or HTTP) while the probe's request is under
// way: without credentials, and with guessed ones. Each attempt prints a JSON line of what the
// entry answered and, had it let the stranger through, what came back from the test URL.
std::string entry_stranger_script(const std::string& kind, uint16_t port) {
    // The first line becomes a Python assignment such as kind, port = 'socks5', 5080, and the raw
    // string after it passes the backslash escapes to Python untouched. A SOCKS5 attempt sends its
    // GET only if both the greeting and the connect request were granted; the last two connect
    // bytes, 1f 90, are port 8080. An HTTP attempt carries its whole request in one go, so it
    // reports "sent" and the entry's reply is found in "rest".
    return "kind, port = '" + kind + "', " + std::to_string(port) + R"(
import base64, json, socket
def attempt(name, send_and_judge):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        answer, through = send_and_judge(s)
        rest = b""
        if through:
            s.sendall(b"GET /echo/stranger-got-through HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        try:
            while True:
                piece = s.recv(4096)
                if not piece: break
                rest += piece
        except OSError:
            pass
        print(json.dumps({"attempt": name, "answer": answer, "rest": rest.decode("latin-1")}), flush=True)
def socks_connect(s):
    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x90")
    return s.recv(10)
def socks_without(s):
    s.sendall(b"\x05\x01\x00")
    reply = s.recv(2)
    return reply.hex(), reply == b"\x05\x00" and socks_connect(s)[1:2] == b"\x00"
def socks_guessed(s):
    s.sendall(b"\x05\x01\x02")
    reply = s.recv(2)
    if reply != b"\x05\x02": return reply.hex(), False
    s.sendall(b"\x01\x05guess\x05guess")
    status = s.recv(2)
    return status.hex(), status == b"\x01\x00" and socks_connect(s)[1:2] == b"\x00"
def http_request(authorization):
    def send(s):
        head = "GET http://127.0.0.1:8080/echo/stranger-got-through HTTP/1.0\r\nHost: 127.0.0.1:8080\r\n"
        if authorization: head += "Proxy-Authorization: Basic " + base64.b64encode(authorization).decode() + "\r\n"
        s.sendall((head + "\r\n").encode())
        return "sent", False
    return send
if kind == "socks5":
    attempt("without credentials", socks_without)
    attempt("guessed credentials", socks_guessed)
else:
    attempt("without credentials", http_request(None))
    attempt("guessed credentials", http_request(b"guess:guess"))
)";
}

// A listener of another account on the port, which reports every connection it takes.
std::string squatter_script(const std::string& host, uint16_t port) {
    // "listening" is printed after listen() has returned, so whoever waits for that word knows the
    // port is taken. "accepted" is printed before the connection is closed, so even a brief probe
    // leaves a trace. An IPv6 listener is limited to IPv6 and leaves the same port number free on
    // IPv4.
    return "host, port = '" + host + "', " + std::to_string(port) + R"(
import socket
family = socket.AF_INET6 if ":" in host else socket.AF_INET
s = socket.socket(family, socket.SOCK_STREAM)
if family == socket.AF_INET6: s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s.bind((host, port))
s.listen(16)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    print("accepted", flush=True)
    c.close()
)";
}

// A socket bound to a loopback port without listening: connecting to it fails, binding it fails.
UniqueFd hold_port(uint16_t port) {
    // The port stays taken for as long as the returned descriptor lives, so the caller has to keep
    // it.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << port;
    return fd;
}

// The stand-in client installed as a root-owned program in a directory of its own.
class EmbeddedClient : public ::testing::Test {
protected:
    // Built once for all tests of the fixture and released after the last one.
    static void SetUpTestSuite() { lab_ = std::make_unique<ProxyLab>(); }
    static void TearDownTestSuite() { lab_.reset(); }

    void SetUp() override {
        // The fixture object is new for each test, so the copy goes into an empty directory, and a
        // test may change the file's mode or owner without touching the source script or another
        // test.
        program_ = program_dir_.file("xray");
        std::filesystem::copy_file(ProxyLab::dir_source("proxy/stand_in_client.py"), program_);
        ::chmod(program_.c_str(), 0755);
        // The default mode, in which the client serves its entry. A test that needs another one
        // calls behave() again before run(), which overwrites the file.
        behave("proxy");
    }

    void behave(const std::string& mode) {
        testing::write_text_file(program_dir_.file("behaviour.json"),
                                 nlohmann::json{{"mode", mode},
                                                {"fake_proxy", ProxyLab::dir_source("support/fake_proxy.py")},
                                                {"report", report_path()},
                                                {"proxy_log", proxy_log_path()}}
                                     .dump());
    }

    std::string report_path() const { return program_dir_.file("report.jsonl"); }
    std::string proxy_log_path() const { return program_dir_.file("proxy.jsonl"); }
    // The first candidate path does not exist, so a run that starts the client also shows that the
    // search goes on to the next one.
    ProxySimulationPlaces places() const { return {"/sys/class/net", {{"/nonexistent/xray", program_}, work_.path()}}; }

    // A check that passes as it stands; tests change the one or two fields they are about. The id
    // has a space and a slash so that its cleaned form shows in the work directory's name, and the
    // link's port, 443, differs from server_port, 8443, so that a result shows which of them was
    // used.
    static V2raySimulationCheck vless_check() {
        V2raySimulationCheck check;
        check.id = "edge node/1";
        check.proxy_type = ProxyType::vless;
        check.local_entry_type = LocalEntryType::socks5;
        check.proxy_host = "127.0.0.1";
        check.proxy_port = 1080;
        check.profile_import = "vless://uuid-1@127.0.0.1:443?security=none#edge";
        check.server_host = "remote.example";
        check.server_port = 8443;
        check.test_url = ProxyLab::url("/generate_204");
        check.expected_status = {204};
        return check;
    }

    // The ports in taken_ports are bound in the same callback that runs the check, before it
    // starts, and stay bound until it has returned. The client therefore meets them as addresses
    // in use for the whole run.
    CheckResult run(const V2raySimulationCheck& check, const std::vector<uint16_t>& taken_ports = {}) {
        return testing::run_inside(lab_->ns(), [&] {
            std::vector<UniqueFd> held;
            for (const uint16_t port : taken_ports) held.push_back(hold_port(port));
            return run_proxy_simulation_check(check, places());
        });
    }

    // Signal 0 delivers nothing and only asks whether the process exists. A child that has ended
    // but was not waited for still exists in that sense, so this also requires the run to have
    // reaped its client.
    void expect_nothing_left() {
        EXPECT_TRUE(directory_is_empty(work_.path()));
        for (const auto& line : report_lines(report_path()))
            EXPECT_NE(::kill(line["pid"].get<pid_t>(), 0), 0) << "the client process is still there";
    }

    static std::unique_ptr<ProxyLab> lab_;
    TempDir program_dir_;
    TempDir work_;
    std::string program_;
};

std::unique_ptr<ProxyLab> EmbeddedClient::lab_;

// Follows one run from the result's details to the client's start report and the proxy log, then
// repeats it with an HTTP entry.
TEST_F(EmbeddedClient, StartsOnDemandCarriesTheRequestAndLeavesNothingBehind) {
    const V2raySimulationCheck check = vless_check();
    const CheckResult result = run(check);
    EXPECT_EQ(result.status, CheckStatus::up) << result.message;
    EXPECT_EQ(result.message, "request succeeded");
    // The endpoint is built from server_host and server_port of the check, not from the address
    // and port in the saved link.
    EXPECT_EQ(result.endpoint, "remote.example:8443");
    EXPECT_EQ(result.details.at("embedded_local_entry"), true);
    EXPECT_EQ(result.details.at("embedded_local_entry_mode"), "socks5");
    EXPECT_EQ(result.details.at("embedded_local_entry_binary"), program_);
    EXPECT_EQ(result.details.at("embedded_local_entry_profile"), "vless");
    EXPECT_EQ(result.details.at("embedded_remote_listener"), "remote.example:8443");
    EXPECT_EQ(result.details.at("embedded_local_entry_requested_port"), 1080);
    EXPECT_EQ(result.details.at("embedded_local_entry_port"), 1080);
    EXPECT_EQ(result.details.at("proxy_endpoint"), "127.0.0.1:1080");
    EXPECT_EQ(result.details.at("status_code"), 204);
    // This key appears when the client had to move to another port, so its absence means the first
    // port worked.
    EXPECT_FALSE(result.details.contains("embedded_local_entry_port_retry"));
    EXPECT_FALSE(result.details.contains("proxy_connect_error"));

    const auto reports = report_lines(report_path());
    ASSERT_EQ(reports.size(), 1u);
    const auto& report = reports[0];
    const std::string work_dir = report["cwd"];
    EXPECT_EQ(std::filesystem::path(work_dir).parent_path(), std::filesystem::path(work_.path()));
    // "edge node/1" turns into "edge-node-1", followed by the port. What comes after the last dash
    // differs from run to run, so only the beginning is compared.
    EXPECT_TRUE(std::filesystem::path(work_dir).filename().string().starts_with("castellavor-xray-edge-node-1-1080-"))
        << work_dir;
    EXPECT_EQ(report["argv"], nlohmann::json({"run", "-c", work_dir + "/config.json"}));
    // The configuration contains the entry's password, so the directory and the file are open to
    // their owner alone.
    EXPECT_EQ(report["cwd_mode"], "0o700");
    EXPECT_EQ(report["config_mode"], "0o600");
    // The entry takes only an account of the run's own, which curl used.
    const ProxyAccount account = reported_account(report);
    EXPECT_TRUE(account.user.starts_with("castellavor-")) << account.user;
    EXPECT_EQ(account.password.size(), 32u);
    const auto profile = parse_xray_profile(check.profile_import).value();
    // The expected text is built again from the same inputs and compared in full. The account is
    // made anew for a run, so it has to be read from the report first and put in here.
    EXPECT_EQ(report["config"],
              xray_config_file_text(
                  build_xray_client_config(check, LocalEntryType::socks5, "127.0.0.1", 1080, profile, account).value()));
    // One line means one request reached the entry, and its credentials must be those written into
    // the configuration.
    const auto used = report_lines(proxy_log_path());
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0]["username"], account.user);
    EXPECT_EQ(used[0]["password"], account.password);
    EXPECT_FALSE(used[0].contains("rejected"));
    expect_nothing_left();

    // Ports are not reused between cases: a port the client just served may linger in TIME_WAIT.
    V2raySimulationCheck http = check;
    http.local_entry_type = LocalEntryType::http;
    http.proxy_port = 1090;
    const CheckResult through_http = run(http);
    EXPECT_EQ(through_http.status, CheckStatus::up) << through_http.message;
    EXPECT_EQ(through_http.details.at("embedded_local_entry_mode"), "http");
    // The second run added its line to the same report, so index 0 is the SOCKS5 run and index 1
    // the HTTP one.
    const auto both = report_lines(report_path());
    ASSERT_EQ(both.size(), 2u);
    const ProxyAccount http_account = reported_account(both[1]);
    // A password from one run must be of no use in the next.
    EXPECT_NE(http_account.password, account.password);
    EXPECT_EQ(report_lines(proxy_log_path()).at(1)["username"], http_account.user);
    expect_nothing_left();
}

// While a run's request is under way, another account reaches the client's entry: with no
// credentials or guessed ones it gets nothing through, and the run passes.
TEST_F(EmbeddedClient, AnotherAccountGetsNothingThroughTheEntryDuringARun) {
    // Each entry type has a port and a gate of its own, so the second round does not depend on
    // what the first left behind.
    for (const auto& [entry, port] : {std::pair{LocalEntryType::socks5, 5080}, std::pair{LocalEntryType::http, 5090}}) {
        const std::string kind(enum_json_text(entry));
        SCOPED_TRACE(kind);
        // Both logs start empty in each round. An old line in the proxy log would end the wait
        // below before this round's request had arrived, and would upset the count of three
        // further down.
        std::filesystem::remove(report_path());
        std::filesystem::remove(proxy_log_path());
        V2raySimulationCheck check = vless_check();
        check.local_entry_type = entry;
        check.proxy_port = port;
        check.test_url = ProxyLab::url("/gate/gate-" + kind);
        check.timeout_ms = 300000;  // the request waits at the gate while the stranger tries
        CheckResult result;
        // The check blocks until the gate opens, so it runs on a second thread. That thread writes
        // result, which may be read only after join().
        std::thread prober([&] { result = run(check); });
        // The probe's own request is held at the gate.
        const bool held = testing::wait_until([&] { return !report_lines(proxy_log_path()).empty(); },
                                              std::chrono::seconds(120));
        std::string stranger_output;
        // Without a held request there is no run to intrude on, so the stranger is skipped and the
        // test fails after the join.
        if (held) {
            auto stranger = testing::as_stranger(lab_->ns(), entry_stranger_script(kind, port));
            EXPECT_TRUE(testing::wait_until([&] { return !stranger->running(); }, std::chrono::seconds(120)));
            stranger_output = stranger->output();
        }
        // The gate is opened and the thread joined before the ASSERT on held. An early return with
        // the thread still joinable would end the whole test program through std::terminate.
        lab_->open_gate("gate-" + kind);
        prober.join();
        ASSERT_TRUE(held) << result.message;

        // The script prints what came back, not what it sent, so this text can appear only if a
        // reply contained it.
        EXPECT_EQ(stranger_output.find("stranger-got-through"), std::string::npos) << stranger_output;
        std::vector<nlohmann::json> attempts;
        std::istringstream lines(stranger_output);
        // Lines that do not begin with a brace, such as a Python traceback, are left out here but
        // still shown in the failure message.
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("{")) attempts.push_back(nlohmann::json::parse(line));
        ASSERT_EQ(attempts.size(), 2u) << stranger_output;
        if (entry == LocalEntryType::socks5) {
            EXPECT_EQ(attempts[0]["answer"], "05ff");  // no method without a password
            EXPECT_EQ(attempts[1]["answer"], "0101");  // the guess refused
        } else {
            // Both attempts must end in 407, the status for missing or wrong proxy credentials.
            for (const auto& attempt : attempts)
                EXPECT_TRUE(attempt["rest"].get<std::string>().starts_with("HTTP/1.1 407 ")) << attempt;
        }
        const auto used = report_lines(proxy_log_path());
        // The probe's held request was logged first, followed by the stranger's two attempts, both
        // refused.
        ASSERT_EQ(used.size(), 3u);
        EXPECT_FALSE(used[0].contains("rejected"));  // the probe's request
        EXPECT_TRUE(used[1].contains("rejected") && used[2].contains("rejected"));

        EXPECT_EQ(result.status, CheckStatus::up) << result.message;
        EXPECT_EQ(result.details.at("embedded_local_entry_port"), port);
        expect_nothing_left();
    }
}

// A port another account listens on is never taken for the client's: beside it on another
// address, the run fails naming it; on the client's own address, the client cannot bind it and
// moves on, and the stranger never receives a connection.
TEST_F(EmbeddedClient, AListenerOfAnotherAccountIsNeverTakenForTheClient) {
    // Returns once the other account's listener is in place, so the check cannot win the race for
    // the port. The returned process must be kept alive for as long as the port should stay taken.
    const auto squatting = [this](const std::string& host, uint16_t port) {
        auto squatter = testing::as_stranger(lab_->ns(), squatter_script(host, port));
        EXPECT_TRUE(testing::wait_until([&] { return squatter->output().find("listening") != std::string::npos; },
                                        std::chrono::seconds(120)))
            << squatter->output();
        return squatter;
    };

    // The stranger holds 4080 on the IPv6 loopback while the client's entry is on the IPv4 one.
    // The client could bind there, yet the run has to end as down.
    V2raySimulationCheck beside = vless_check();
    beside.proxy_port = 4080;
    beside.timeout_ms = 500;
    auto on_v6 = squatting("::1", 4080);
    const CheckResult refused = run(beside);
    EXPECT_EQ(refused.status, CheckStatus::down);
    EXPECT_TRUE(refused.message.starts_with(
        "embedded local Xray did not become ready on 127.0.0.1:4080; another program listens on port 4080"))
        << refused.message;
    // The stranger's output is read after the run, so this covers the readiness wait as well as
    // the request.
    EXPECT_EQ(on_v6->output().find("accepted"), std::string::npos);
    expect_nothing_left();

    // 4180 is taken by a socket of the test's own that never listens, so the client tries 4181,
    // where the stranger listens first.
    V2raySimulationCheck moved = vless_check();
    moved.proxy_port = 4180;
    auto on_address = squatting("127.0.0.1", 4181);
    const CheckResult passed = run(moved, {4180});
    EXPECT_EQ(passed.status, CheckStatus::up) << passed.message;
    // 4180 and 4181 both fail to bind, so the third candidate is the one that serves.
    EXPECT_EQ(passed.details.at("embedded_local_entry_port_retry"), 4182);
    EXPECT_EQ(on_address->output().find("accepted"), std::string::npos);
    expect_nothing_left();
}

// With 2080 and 2081 held, the client is started three times and serves on 2082. The configured
// endpoint stays in the details beside the one really used.
TEST_F(EmbeddedClient, MovesToTheNextPortWhileTheAddressIsInUse) {
    V2raySimulationCheck check = vless_check();
    check.proxy_port = 2080;
    const CheckResult result = run(check, {2080, 2081});
    EXPECT_EQ(result.status, CheckStatus::up) << result.message;
    EXPECT_EQ(result.details.at("configured_proxy_endpoint"), "127.0.0.1:2080");
    EXPECT_EQ(result.details.at("proxy_endpoint"), "127.0.0.1:2082");
    EXPECT_EQ(result.details.at("proxy_resolved_address"), "127.0.0.1:2082");
    EXPECT_EQ(result.details.at("embedded_local_entry_requested_port"), 2080);
    EXPECT_EQ(result.details.at("embedded_local_entry_port"), 2082);
    EXPECT_EQ(result.details.at("embedded_local_entry_port_retry"), 2082);
    EXPECT_FALSE(result.details.contains("proxy_connect_error"));
    std::vector<int> ports;
    for (const auto& line : report_lines(report_path())) ports.push_back(line["port"]);
    // The order matters too: ports are tried upwards, one start for each.
    EXPECT_EQ(ports, (std::vector<int>{2080, 2081, 2082}));
    expect_nothing_left();
}

// Port numbers end at 65535, so starting from 65533 leaves three candidates instead of the usual
// eight. The message lists all three and then quotes the failure of the last.
TEST_F(EmbeddedClient, GivesUpAtTheLastPortWithEveryPortNamed) {
    V2raySimulationCheck check = vless_check();
    check.proxy_port = 65533;
    const CheckResult result = run(check, {65533, 65534, 65535});
    EXPECT_EQ(result.status, CheckStatus::down);
    EXPECT_TRUE(result.message.starts_with("embedded local Xray failed across local ports 65533, 65534, 65535: embedded "
                                           "local Xray exited before the proxy became ready (status: exit status: 23) | "
                                           "log: stand-in listening on 127.0.0.1:65535\nFailed to start: failed to "
                                           "listen TCP on 127.0.0.1:65535"))
        << result.message;
    EXPECT_TRUE(result.message.ends_with("bind: address already in use")) << result.message;
    // A failed run gives the configured local entry as its endpoint, where the successful run
    // above gave the remote server.
    EXPECT_EQ(result.endpoint, "127.0.0.1:65533");
    // Position 0 means that the text begins with these words.
    EXPECT_EQ(result.details.at("proxy_connect_error").get<std::string>().find("connect failed: "), 0u);
    EXPECT_EQ(report_lines(report_path()).size(), 3u);
    expect_nothing_left();
}

// Moving on is tied to the "address already in use" failure. Another bind error ends the run after
// one start, and the message then has no list of ports.
TEST_F(EmbeddedClient, APermissionErrorIsNotRetried) {
    behave("deny");
    const CheckResult result = run(vless_check());
    EXPECT_EQ(result.message, "embedded local Xray exited before the proxy became ready (status: exit status: 23) | log: "
                              "Failed to start: failed to listen TCP on 127.0.0.1:1080 > bind: permission denied");
    EXPECT_EQ(report_lines(report_path()).size(), 1u);
    expect_nothing_left();
}

TEST_F(EmbeddedClient, AnEarlyExitQuotesTheLogTail) {
    behave("exit");
    const CheckResult result = run(vless_check());
    std::string tail;
    // Twelve lines, numbered 3 to 14, joined by newlines with none at the end.
    for (int i = 3; i < 15; ++i) tail += (tail.empty() ? "" : "\n") + ("stand-in log line " + std::to_string(i));
    EXPECT_EQ(result.message,
              "embedded local Xray exited before the proxy became ready (status: exit status: 23) | log: " + tail);
    expect_nothing_left();
}

// The client runs but does not open its port, so the wait must end by its own deadline and the
// process must be stopped by the run.
TEST_F(EmbeddedClient, ASilentClientIsKilledAfterTheDeadline) {
    behave("silent");
    V2raySimulationCheck check = vless_check();
    check.timeout_ms = 500;  // the readiness wait is held to at least 1.5 s
    const auto started = std::chrono::steady_clock::now();
    const CheckResult result = run(check);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.message, "embedded local Xray did not become ready on 127.0.0.1:1080");
    // The lower bound sits 100 ms under the 1.5 s minimum to allow for timing differences, and is
    // still far above the 500 ms that the check asks for.
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, std::chrono::milliseconds(10000));  // the client never becomes ready
    // A missed deadline is not a port conflict, so no further port is tried.
    ASSERT_EQ(report_lines(report_path()).size(), 1u);
    expect_nothing_left();
}

TEST_F(EmbeddedClient, OnlyALoopbackEntryOfAClientTypeWithASavedLinkStartsIt) {
    // When no client is started, the check goes to the configured entry directly. Nothing listens
    // there, so the plain "not reachable" message appears and the details have no embedded keys.
    const auto not_started = [this](V2raySimulationCheck check, const std::string& entry) {
        const CheckResult result = run(check);
        EXPECT_TRUE(result.message.starts_with("local " + entry + " entry is not reachable at ")) << result.message;
        EXPECT_FALSE(result.details.contains("embedded_local_entry"));
    };
    V2raySimulationCheck https = vless_check();
    https.local_entry_type = LocalEntryType::https;
    not_started(https, "https");
    V2raySimulationCheck other = vless_check();
    other.proxy_type = ProxyType::other_v2ray;
    not_started(other, "socks5");
    V2raySimulationCheck blank = vless_check();
    // A link of nothing but white space counts as no link.
    blank.profile_import = " \n";
    not_started(blank, "socks5");
    V2raySimulationCheck remote = vless_check();
    // The name begins like a loopback address but is an ordinary host name, and must not be taken
    // for one.
    remote.proxy_host = "127.0.0.2.nip.example";
    EXPECT_TRUE(run(remote).message.starts_with("local socks5 entry host could not be resolved")) << run(remote).message;
    // This has to come before the runs below, which do start a client and fill the report.
    EXPECT_TRUE(report_lines(report_path()).empty());

    V2raySimulationCheck bracketed = vless_check();
    // Brackets around an IPv6 address are accepted and kept in the reported endpoints.
    bracketed.proxy_host = "[::1]";
    bracketed.proxy_port = 1100;
    const CheckResult v6 = run(bracketed);
    EXPECT_EQ(v6.status, CheckStatus::up) << v6.message;
    EXPECT_EQ(v6.details.at("proxy_endpoint"), "[::1]:1100");
    EXPECT_EQ(v6.details.at("proxy_resolved_address"), "[::1]:1100");
    // A name is resolved once: the client listens on that address and curl goes to it, never to
    // another address of the name where someone else may listen on the port.
    V2raySimulationCheck named = vless_check();
    named.proxy_host = "localhost";
    named.proxy_port = 1110;
    const CheckResult by_name = run(named);
    EXPECT_EQ(by_name.status, CheckStatus::up) << by_name.message;
    EXPECT_EQ(by_name.details.at("proxy_endpoint"), "localhost:1110");
    const auto reports = report_lines(report_path());
    // The bracketed run and the named run, in that order, so index 1 belongs to "localhost".
    ASSERT_EQ(reports.size(), 2u);
    const auto listen = nlohmann::json::parse(reports[1]["config"].get<std::string>())["inbounds"][0]["listen"];
    // Which address "localhost" gives depends on the system, so either loopback address will do.
    EXPECT_TRUE(listen == "127.0.0.1" || listen == "::1") << listen;
    expect_nothing_left();
}

// These cases fail on the saved profile itself. The empty report shows that no client was started
// to find that out, and the work directory stays empty.
TEST_F(EmbeddedClient, RefusedBeforeAnythingStarts) {
    V2raySimulationCheck check = vless_check();
    check.proxy_type = ProxyType::vmess;
    EXPECT_EQ(run(check).message, "embedded local Xray profile type mismatch: monitor expects vmess, but the saved "
                                  "profile is vless");
    check = vless_check();
    check.proxy_type = ProxyType::shadowsocks;
    check.profile_import = "ss://m:p@127.0.0.1:8388?plugin=";
    EXPECT_EQ(run(check).message, "embedded local Xray does not support Shadowsocks SIP003 plugins yet; use a plugin-free "
                                  "ss:// link or a manually managed local proxy entry");
    check = vless_check();
    check.profile_import = "vless://uuid@127.0.0.1:443?type=kcp";
    EXPECT_EQ(run(check).message, "embedded local Xray does not support the imported transport network kcp");
    EXPECT_TRUE(report_lines(report_path()).empty());
    expect_nothing_left();
}

// One condition is broken at a time and put right before the next, so each message can be tied to
// a single path and reason.
TEST_F(EmbeddedClient, TheProgramMustBeFoundAndSafeToRun) {
    CheckDetails details;
    // The first candidate is missing and the second is a directory, which does not count as a
    // program.
    EXPECT_EQ(start_embedded_xray(vless_check(), LocalEntryType::socks5, "127.0.0.1", 1080, details,
                                  {{"/nonexistent/a", program_dir_.path()}, work_.path()})
                  .error(),
              "could not find an Xray binary for embedded local-entry simulation");
    ::chmod(program_.c_str(), 0775);
    // Mode 0775 lets the group write to the file, which is enough for a refusal.
    EXPECT_EQ(find_xray_program({program_}).error(),
              "embedded local Xray binary " + program_ + " is not safe to run: " + program_ +
                  " is writable by group or others");
    ::chmod(program_.c_str(), 0755);
    ::chmod(program_dir_.path().c_str(), 0777);
    // The file is in order again and its directory is open to all. The directory counts because
    // whoever can write to it can replace the program.
    EXPECT_EQ(find_xray_program({program_}).error(),
              "embedded local Xray binary " + program_ + " is not safe to run: " + program_dir_.path() +
                  " is writable by group or others");
    ::chmod(program_dir_.path().c_str(), 0700);
    // Changing the owner needs root, so the tests must run as root; ASSERT stops here if the
    // change fails, since the next message depends on it.
    ASSERT_EQ(::chown(program_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(find_xray_program({program_}).error(),
              "embedded local Xray binary " + program_ + " is not safe to run: " + program_ + " is not owned by root");
    EXPECT_TRUE(details.empty());
    EXPECT_TRUE(directory_is_empty(work_.path()));
}

// Tests the helpers directly, with no lab and no client.
TEST(EmbeddedClientParts, PortsWorkDirectoryNamesAndLogTails) {
    // Eight ports counted from the requested one, cut short where the numbers end.
    EXPECT_EQ(embedded_candidate_ports(1080), (std::vector<uint16_t>{1080, 1081, 1082, 1083, 1084, 1085, 1086, 1087}));
    EXPECT_EQ(embedded_candidate_ports(65533), (std::vector<uint16_t>{65533, 65534, 65535}));
    // Letters, digits and the underscore stay. Of the three dashes before 1080, one stands for the
    // dot, one for the é, which is a single character though two bytes in UTF-8, and one is the
    // separator.
    EXPECT_EQ(embedded_work_dir_prefix("a b/c_D9.é", 1080, 1700000000123),
              "castellavor-xray-a-b-c_D9---1080-1700000000123-");

    TempDir dir;
    const std::string log = dir.file("xray.log");
    // The log has not been written yet; a missing file reads as an empty tail, not as an error.
    EXPECT_EQ(read_xray_log_tail(log), "");
    testing::write_text_file(log, "\r\n  \n");
    EXPECT_EQ(read_xray_log_tail(log), "");
    std::string text;
    for (int i = 0; i < 14; ++i) text += "line " + std::to_string(i) + "\r\n\n";
    testing::write_text_file(log, text);
    std::string expected;
    for (int i = 2; i < 14; ++i) expected += (expected.empty() ? "" : "\n") + ("line " + std::to_string(i));
    EXPECT_EQ(read_xray_log_tail(log), expected);
    // One line of 1300 characters is cut to 1200, and the dots come on top of that limit.
    testing::write_text_file(log, std::string(1300, 'x'));
    EXPECT_EQ(read_xray_log_tail(log), std::string(1200, 'x') + "...");
}

}  // namespace
}  // namespace castellavor
