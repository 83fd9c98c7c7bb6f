// Monitors as earlier versions stored them, run by the cycle's check runner against real programs
// (curl, ping) and stand-ins in a namespace of their own: what their programs read one way only is
// probed as they read it and comes up; what they would misread stays refused with a truthful
// reason, naming no secret.
#include "monitor/check_runner.hpp"

#include "support/namespace_thread.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace castellavor {
namespace {

using testing::BackgroundProcess;
using testing::NetworkNamespace;

// The test URL's server and a SOCKS5 proxy, on ports of the namespace's own loopback.
constexpr uint16_t kWebPort = 21100;
constexpr uint16_t kSocksPort = 1980;

class StoredValuesProbed : public ::testing::Test {
protected:
    void SetUp() override {
        start({testing::test_source_dir() + "/proxy/lab_web_server.py", "127.0.0.1", std::to_string(kWebPort),
               dir_.path()},
              kWebPort);
        start({testing::test_source_dir() + "/support/fake_proxy.py", "socks5", std::to_string(kSocksPort),
               dir_.file("socks.log")},
              kSocksPort);
        // Names whose last label is digits or hex, as an operator's /etc/hosts may hold them.
        testing::write_text_file(dir_.file("hosts"), "127.0.0.1 localhost web.123 srv.0x1f\n");
    }

    void start(std::vector<std::string> args, uint16_t port) {
        servers_.push_back(std::make_unique<BackgroundProcess>("ip", ns_.wrap(testing::kSystemPython, std::move(args))));
        ASSERT_TRUE(testing::wait_for_tcp_port("127.0.0.1", port, std::chrono::seconds(60), &ns_))
            << servers_.back()->output();
    }

    CheckResult run(const std::string& json) {
        std::optional<CheckResult> result;
        testing::run_with_hosts(ns_, dir_.file("hosts"), [&] {
            auto state = std::make_shared<Guarded<PersistedState>>("failed to lock persisted state");
            result = run_check(parse_check_definition(json).value(), state, TunnelHost{});
        });
        EXPECT_TRUE(result) << json;
        return result.value_or(CheckResult{});
    }

    std::string socks_log() const {
        return ::access(dir_.file("socks.log").c_str(), F_OK) == 0 ? testing::read_text_file(dir_.file("socks.log")) : "";
    }

    NetworkNamespace ns_;
    testing::TempDir dir_;
    std::vector<std::unique_ptr<BackgroundProcess>> servers_;
};

std::string proxy_json(const std::string& id, const std::string& extra) {
    return R"({"kind":"v2ray","id":")" + id + R"(","proxy_type":"socks5","proxy_host":"127.0.0.1","proxy_port":)" +
           std::to_string(kSocksPort) + "," + extra + "}";
}

TEST_F(StoredValuesProbed, WhatTheirProgramsReadOneWayIsProbedSoAndMisreadingsStayRefused) {
    const std::string web = R"("host": "127.0.0.1", "port": )" + std::to_string(kWebPort);
    const struct {
        std::string json;
        std::string reached;  // what the socks proxy was asked for, when it is one
    } up[] = {
        // Status lists with codes no server answers with beside real ones.
        {R"({"kind":"http","id":"a","host":"127.0.0.1","port":21100,"path":"/echo/a","expected_status":[200,0]})", ""},
        {R"({"kind":"http","id":"b","host":"127.0.0.1","port":21100,"path":"/status/204","expected_status":[204,600]})",
         ""},
        // Names whose last label reads as digits or hex, from /etc/hosts.
        {R"({"kind":"http","id":"c","host":"web.123","port":21100,"path":"/echo/c"})", ""},
        {R"({"kind":"http","id":"d","host":"srv.0x1f","port":21100,"path":"/echo/d"})", ""},
        {R"({"kind":"icmp","id":"e","target":"srv.0x1f"})", ""},
        {R"({"kind":"tcp","id":"f","target":"web.123","port":21100})", ""},
        // Addresses written as hex, short or whole numbers: the programs take them as what they are.
        {R"({"kind":"icmp","id":"p","target":"0x7f.0.2.8"})", ""},
        {R"({"kind":"icmp","id":"q","target":"127.0.521"})", ""},
        {R"({"kind":"tcp","id":"r","target":"2130706433","port":21100})", ""},
        {proxy_json("s", R"("test_url":"http://0x7f.0.0.1:21100/echo/s")"), web},
        // A test URL with a port curl reads as decimal, one without a scheme, one with "http:/".
        {proxy_json("g", R"("test_url":"http://127.0.0.1:021100/echo/g","expected_status":[200,0])"), web},
        {proxy_json("h", R"("test_url":"127.0.0.1:21100/echo/h")"), web},
        {proxy_json("i", R"("test_url":"http:/127.0.0.1:021100/echo/i")"), web},
    };
    for (const auto& c : up) {
        SCOPED_TRACE(c.json);
        const std::string asked_before = socks_log();
        const CheckResult result = run(c.json);
        EXPECT_EQ(result.status, CheckStatus::up) << result.message;
        if (!c.reached.empty()) {
            EXPECT_NE(socks_log().substr(asked_before.size()).find(c.reached), std::string::npos) << socks_log();
        }
    }

    const std::string number = "it reads as a number, which ping, curl and the resolver take for another address";
    const struct {
        std::string json;
        std::string message;
    } refused[] = {
        {R"({"kind":"icmp","id":"j","target":"010.1.1.1"})", "the stored target 010.1.1.1 is refused: " + number},
        {R"({"kind":"tcp","id":"k","target":"0177.1","port":21100})", "the stored target 0177.1 is refused: " + number},
        {R"({"kind":"icmp","id":"t","target":"127.0.0.010"})", "the stored target 127.0.0.010 is refused: " + number},
        {R"({"kind":"http","id":"l","host":"127.0.0.1","port":21100,"expected_status":[0]})",
         "the stored expected_status [0] is refused: HTTP status codes run from 100 to 599"},
        {R"({"kind":"tunnel","id":"m","protocol":"gre","interface":"gre9","outer_remote":"198.51.100.2",)"
         R"("tunnel_key":"0012"})",
         "the stored tunnel_key is refused: it is no GRE key as ip reads it"},
        {proxy_json("n", R"("test_url":"http://op:s3cret@0177.1:021100/x")"),
         "the stored test_url http://0177.1:021100/x is refused: its host reads as a number, which curl takes for "
         "another address (a leading 0 is octal"},
        {proxy_json("o", R"("test_url":"ftp.example.test/x")"),
         "the stored test_url ftp.example.test/x is refused: it is no http:// or https:// address"},
    };
    const std::string asked_before = socks_log();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.json);
        const CheckResult result = run(c.json);
        EXPECT_EQ(result.status, CheckStatus::down);
        EXPECT_TRUE(result.message.starts_with(c.message)) << result.message;
        EXPECT_EQ(result.message.find("0012"), std::string::npos) << result.message;
        EXPECT_EQ(result.message.find("s3cret"), std::string::npos) << result.message;
    }
    EXPECT_EQ(socks_log(), asked_before);
}

}  // namespace
}  // namespace castellavor
