// The server-health page of the real service in a namespace: a fresh node asks Check-Host about
// the public address it holds; against a Check-Host that answers too deep or too much, the
// service stays up, the page shows the row's error, and the service's memory stays far below the
// size of what it was sent.

#include "diagnostics/fake_check_host.hpp"
#include "support/node_instance.hpp"
#include "views/html.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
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
using testing::FakeCheckHost;
using testing::NetworkNamespace;
using testing::NodeInstance;

constexpr std::size_t kMiB = 1024 * 1024;
const std::string kProbeNode = "de1.node.check-host.net";
const std::string kPublicAddress = "203.0.114.20";

// A /proc/<pid>/status field in KiB ("VmHWM", "VmRSS"); 0 when it cannot be read.
std::size_t status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
    return 0;
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(CheckHostThroughTheService, AnswersTooDeepOrTooLargeBecomeTheRowsErrorAndMemoryStaysBounded) {
    NetworkNamespace ns;
    FakeCheckHost fake(&ns);
    // A fresh node's base URLs name loopback, so Check-Host is asked about the address the node
    // holds: a public one on an interface of the namespace.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1"},
          std::vector<std::string>{"addr", "add", kPublicAddress + "/24", "dev", "uplink0"},
          std::vector<std::string>{"link", "set", "uplink1", "up"}, std::vector<std::string>{"link", "set", "uplink0", "up"}}) {
        const ProcessOutcome done = ns.run("ip", command);
        ASSERT_TRUE(done.succeeded()) << done.stderr_bytes;
    }
    NodeInstance node(&ns);
    const json summary = node.init();
    node.start({{"CASTELLAVOR_CHECKHOST_BASE_URL", fake.base_url()},
                {"CURL_CA_BUNDLE", fake.ca_file()},
                {"CASTELLAVOR_RELEASE_BASE_URL", "http://127.0.0.1:1"},
                {"CASTELLAVOR_SERVER_HEALTH_REFRESH_SECS", "0"}});
    const pid_t service = node.service_pid();
    const std::string cookie = node.admin_session_cookie(summary["password"]);
    fake.setup({{kProbeNode, check_host_node("DE", "Germany", "Berlin", "5.6.7.8")}},
               {{kProbeNode, {json::parse(R"([[["OK",0.040,"203.0.114.9"]]])")}}});

    const auto page = [&] {
        const testing::HttpAnswer answer = node.fetch("/admin/server-health?lang=en", {"-b", cookie});
        EXPECT_EQ(answer.status, 200) << node.service_output();
        return answer.body;
    };
    // A figure is set apart from the page's direction; so is a sentence of the node's, marked as its own.
    const auto shows = [](const std::string& body, const std::string& message) {
        const std::string plain = escape_html(message);
        for (const std::string& cell : {plain, "<bdi>" + plain + "</bdi>", "<bdi class=\"node-text\">" + plain + "</bdi>"})
            if (body.find("<div class=\"table-secondary\">" + cell + "</div>") != std::string::npos) return true;
        return false;
    };
    // A view shows the kept report and starts its rebuild in the background, so the report of a
    // scripted answer reaches a later view. Each view starts curl and each rebuild apt, so they
    // are asked for four times a second, not more.
    const auto page_showing = [&](const std::string& message) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        std::string body = page();
        while (!shows(body, message) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            body = page();
        }
        return body;
    };
    ASSERT_TRUE(shows(page(), "40.0 ms")) << "the fake's good answer is the baseline";
    ASSERT_FALSE(fake.requests("ping").empty());
    EXPECT_EQ(fake.requests("ping").front().values("host"), std::vector<std::string>{kPublicAddress});
    // Nothing but the node's own defaults said where to look.
    for (const json& row : node.rows("SELECT value FROM settings WHERE key IN ('public_base_url', 'admin_base_url');"))
        EXPECT_TRUE(row["value"].get<std::string>().starts_with("http://127.0.0.1:")) << row;

    constexpr std::size_t kFlood = 300 * kMiB;
    struct Case {
        std::string name;
        std::function<void()> script;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a result nested 30,000 deep",
         [&] { fake.push_reply("result", 200, "{\"" + kProbeNode + "\":" + nested_arrays(30000) + "}"); },
         "failed to parse Check-Host result payload: JSON nesting is deeper than 64 levels"},
        {"a node list nested 30,000 deep", [&] { fake.push_reply("nodes", 200, "{\"nodes\":" + nested_arrays(30000) + "}"); },
         "Unable to load the remote country probe list."},
        {"a 300 MiB result that announces its length", [&] { fake.push_flood("result", kFlood, true); },
         "Check-Host result payload is larger than 2 MiB"},
        {"a 300 MiB result of unannounced length", [&] { fake.push_flood("result", kFlood, false); },
         "Check-Host result payload is larger than 2 MiB"},
        {"a 300 MiB ping answer of unannounced length", [&] { fake.push_flood("ping", kFlood, false); },
         "Check-Host ping answer is larger than 2 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.script();
        const std::string body = page_showing(c.message);
        EXPECT_TRUE(shows(body, c.message)) << body.substr(0, 4000);
        ASSERT_EQ(::kill(service, 0), 0) << "the service is gone: " << node.service_output();
    }
    // The service still answers as before, the same process.
    EXPECT_TRUE(shows(page_showing("40.0 ms"), "40.0 ms"));
    EXPECT_EQ(node.service_pid(), service);

    // The answers held 300 MiB each; what the service ever held at once stays a fraction of that.
    // AddressSanitizer's shadow memory and quarantine hold far more, but still less than one answer.
    const std::size_t kCeiling = testing::node_is_sanitized() ? 256 * kMiB : 96 * kMiB;
    const std::size_t peak_kib = status_kib(service, "VmHWM");
    ASSERT_GT(peak_kib, 0u);
    EXPECT_LT(peak_kib * 1024, kCeiling) << "peak resident size " << peak_kib << " KiB";
    EXPECT_LT(status_kib(service, "VmRSS") * 1024, kCeiling);
}

}  // namespace
}  // namespace castellavor
