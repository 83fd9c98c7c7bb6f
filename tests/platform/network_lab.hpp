#pragma once

// Namespaces joined by veth pairs, traffic peers inside them, and readers of their firewall and
// traffic-control state, for tests that drive the real iptables, ip6tables and tc.

#include "platform/recording_runner.hpp"
#include "support/namespace_thread.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace castellavor::testing {

inline std::string net_peer_script() { return test_source_dir() + "/platform/net_peer.py"; }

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
    EXPECT_TRUE(wait_for_tcp_port("127.0.0.1", port, std::chrono::seconds(10), &ns)) << process->output();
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

// A veth pair from `a` (interface a_name) to `b` (b_name), both ends up, each with its addresses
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

}  // namespace castellavor::testing
