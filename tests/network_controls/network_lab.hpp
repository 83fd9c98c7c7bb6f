#pragma once

// Namespaces joined by veth pairs, traffic peers inside them, and readers of their firewall and
// traffic-control state, for tests that drive the real iptables, ip6tables and tc.

#include "network_controls/recording_runner.hpp"
#include "support/namespace_thread.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace castellavor::testing {

inline std::string net_peer_script() { return test_source_dir() + "/network_controls/net_peer.py"; }

// Runs a command inside the namespace; the test fails when it does not succeed.
inline std::string must_run(const NetworkNamespace& ns, const std::string& program, const std::vector<std::string>& args) {
    const ProcessOutcome outcome = ns.run(program, args);
    EXPECT_TRUE(outcome.succeeded()) << program << " failed in " << ns.name() << ": " << outcome.stderr_bytes;
    return outcome.stdout_bytes;
}

// One of net_peer.py's listeners, left running inside the namespace until the object goes.
inline std::unique_ptr<BackgroundProcess> start_listener(const NetworkNamespace& ns, std::vector<std::string> args,
                                                         uint16_t port) {
    args.insert(args.begin(), net_peer_script());
    auto process = std::make_unique<BackgroundProcess>("ip", ns.wrap(kSystemPython, args));
    EXPECT_TRUE(wait_for_tcp_port("127.0.0.1", port, std::chrono::seconds(60), &ns)) << process->output();
    return process;
}

// One of net_peer.py's clients, run to its end inside the namespace; what it printed.
inline std::string run_peer(const NetworkNamespace& ns, std::vector<std::string> args) {
    args.insert(args.begin(), net_peer_script());
    return must_run(ns, kSystemPython, args);
}

// A fetch from a `serve` or `text` listener: {"bytes": n, "seconds": s}.
inline nlohmann::json fetch(const NetworkNamespace& ns, const std::string& host, uint16_t port) {
    const std::string printed = run_peer(ns, {"fetch", host, std::to_string(port)});
    return nlohmann::json::parse(printed, nullptr, false);
}

// A veth pair from `a` (interface a_name) to `b` (b_name), both ends up (returns once the kernel
// reports them so), each with its addresses
// ("192.0.2.1/24", "2001:db8:1::1/64"; IPv6 ones without duplicate detection, so usable at once).
inline void join_namespaces(const NetworkNamespace& a, const std::string& a_name, const std::vector<std::string>& a_addresses,
                            const NetworkNamespace& b, const std::string& b_name,
                            const std::vector<std::string>& b_addresses) {
    const ProcessOutcome made = run_checked(
        "ip", {"link", "add", a_name, "netns", a.name(), "type", "veth", "peer", "name", b_name, "netns", b.name()});
    ASSERT_TRUE(made.succeeded()) << made.stderr_bytes;
    const auto configure = [](const NetworkNamespace& ns, const std::string& name, const std::vector<std::string>& addresses) {
        for (const std::string& address : addresses) {
            std::vector<std::string> args{"addr", "add", address, "dev", name};
            if (address.find(':') != std::string::npos) args.push_back("nodad");
            must_run(ns, "ip", args);
        }
        must_run(ns, "ip", {"link", "set", name, "up"});
    };
    configure(a, a_name, a_addresses);
    configure(b, b_name, b_addresses);
    EXPECT_TRUE(wait_for_operstate(a, a_name, "up")) << a_name << " never came up";
    EXPECT_TRUE(wait_for_operstate(b, b_name, "up")) << b_name << " never came up";
}

// The rule lines ("-A ...") of one table as the save tool prints them.
inline std::vector<std::string> saved_rules(const NetworkNamespace& ns, const std::string& save_tool,
                                            const std::string& table) {
    const std::string saved = must_run(ns, save_tool, {"-t", table});
    std::vector<std::string> rules;
    std::size_t start = 0;
    while (start < saved.size()) {
        std::size_t end = saved.find('\n', start);
        if (end == std::string::npos) end = saved.size();
        const std::string line = saved.substr(start, end - start);
        if (line.starts_with("-A ")) rules.push_back(line);
        start = end + 1;
    }
    return rules;
}

// The rate iperf3 measures from the client's side of a download (-R: the server at host:port
// sends) over a few seconds, the first one left out so a burst allowance does not count; in
// bits per second, or -1 when the run fails.
inline double iperf3_download_bps(const NetworkNamespace& client, const std::string& host, uint16_t port) {
    const ProcessOutcome run =
        client.run("iperf3", {"-c", host, "-p", std::to_string(port), "-R", "-t", "4", "-O", "1", "-J"});
    EXPECT_TRUE(run.succeeded()) << run.stdout_bytes << run.stderr_bytes;
    const nlohmann::json report = nlohmann::json::parse(run.stdout_bytes, nullptr, false);
    if (!run.succeeded() || report.is_discarded()) return -1;
    return report.value(nlohmann::json::json_pointer("/end/sum_received/bits_per_second"), -1.0);
}

// The fastest of up to three such downloads, stopping at the first that reaches `enough`: a busy
// machine can starve a run below a limit but never speed one past it, so the fastest reading is
// the link's.
inline double fastest_iperf3_download_bps(const NetworkNamespace& client, const std::string& host, uint16_t port,
                                          double enough) {
    double fastest = -1;
    for (int run = 0; run < 3 && fastest < enough; ++run)
        fastest = std::max(fastest, iperf3_download_bps(client, host, port));
    return fastest;
}

}  // namespace castellavor::testing
