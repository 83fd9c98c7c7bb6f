/*
 * Runs the whole remote check against a fake Check-Host service, with curl started as a real
 * program. A run derives the host to ping, loads the node list, sends ping requests in batches and
 * polls for results, and the tests break this chain at each stage. A failure before the pings
 * gives a single explanatory row; a failure within a batch marks the rows of that batch alone.
 * Because the fake records the requests it receives, the tests can also check what was asked, how
 * often, and what was never sent.
 */
#include "diagnostics/check_host_reachability.hpp"
#include "diagnostics/fake_check_host.hpp"
#include "support/program_stand_ins.hpp"
#include "support/secret_watch.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using nlohmann::json;
using testing::check_host_node;
using testing::CheckHostEnvironment;
using testing::FakeCheckHost;
using testing::TempDir;

// Three OK samples averaging 50 ms and one timeout among four, so a node with this result is
// reachable with 25% loss.
const json kOkSamples = json::parse(R"([[["OK",0.040,"203.0.114.9"],["OK",0.050,"203.0.114.9"],["TIMEOUT",3.0],["OK",0.060,"203.0.114.9"]]])");

std::string node_name(const std::string& label) { return label + ".node.check-host.net"; }

std::vector<std::string> nodes_of(const std::vector<RegionProbeResult>& rows) {
    std::vector<std::string> names;
    for (const auto& row : rows) names.push_back(row.node);
    return names;
}

// Gives each test a fake service, an environment that leads to it, and settings from which
// status.example.org can be derived as the target. The tests script the fake's answers, call run
// and then compare both the rows and the recorded requests.
class CheckHostReachability : public ::testing::Test {
protected:
    CheckHostReachability() {
        settings_.public_base_url = "https://status.example.org/";
        settings_.admin_base_url = "http://127.0.0.1:6060";
        // Polling pauses between fetches; a short pause keeps the tests that use up all six
        // fetches quick.
        options_.poll_pause = std::chrono::milliseconds(20);
    }

    // One probe node with a finished OK result.
    void setup_one_node() {
        fake_.setup({{node_name("de1"), check_host_node("DE", "Germany", "Berlin", "5.6.7.8")}},
                    {{node_name("de1"), {kOkSamples}}});
    }

    std::vector<RegionProbeResult> run() { return check_remote_reachability(settings_, options_); }

    // Declared before environment_, which is built from it. Members are constructed in order of
    // declaration and destroyed in reverse, so the service outlives the environment that refers to
    // it.
    FakeCheckHost fake_;
    CheckHostEnvironment environment_{fake_};
    AppSettings settings_;
    CheckHostOptions options_;
};

TEST_F(CheckHostReachability, OneNodePerCountryJudgedAndOrdered) {
    // Two German nodes compete for one row and de1 wins by name. The node zz1 has no location, and
    // the mirror lies outside the node domain, so six entries lead to four rows.
    const json nodes = {
        {node_name("us1"), check_host_node("us", "USA", "New York", "1.1.1.1")},
        {node_name("ir1"), check_host_node("ir", "Iran", "Tehran", "2.2.2.2")},
        {node_name("de2"), check_host_node("DE", "Germany", "Berlin", "3.3.3.3")},
        {node_name("de1"), check_host_node("DE", "Germany", "Frankfurt", "4.4.4.4")},
        {node_name("zz1"), {{"ip", "9.9.9.9"}}},
        {"mirror.example.org", check_host_node("AA", "Elsewhere", "x", "8.8.8.8")},
    };
    // Each node has a list of successive answers. The null for de1 means not finished yet, which
    // forces a second fetch, while the others are done at the first.
    const json results = {
        {node_name("de1"), {nullptr, kOkSamples}},  // finishes at the second fetch
        {node_name("ir1"), {json::parse(R"([[["TIMEOUT",3.0],["TIMEOUT",3.0]]])")}},
        {node_name("us1"), {json::parse("[[null]]")}},
        {node_name("zz1"), {json::parse(R"({"unexpected": true})")}},
    };
    fake_.setup(nodes, results);

    std::vector<std::string> lists;
    // The recorders exist only within this lambda, so curl's arguments are captured for this run
    // alone and copied out before the recorders go. Four starts are expected: the node list, one
    // ping request and two result fetches.
    const auto rows = [&] {
        testing::ArgumentRecorders recorders({"curl"});
        auto probed = run();
        lists = recorders.lists();
        return probed;
    }();
    // The service's URLs and the host it is asked to ping reach curl on its standard input alone.
    ASSERT_EQ(lists.size(), 4u);
    for (const std::string& list : lists)
        for (const char* named : {"status.example.org", "/nodes", "/check-", "Frankfurt", "de1"})
            EXPECT_EQ(list.find(named), std::string::npos) << list;
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(nodes_of(rows), (std::vector<std::string>{node_name("de1"), node_name("ir1"), node_name("us1"),
                                                        node_name("zz1")}));

    EXPECT_TRUE(rows[0].reachable);
    ASSERT_TRUE(rows[0].latency_ms.has_value());
    EXPECT_NEAR(*rows[0].latency_ms, 50.0, 1e-9);
    EXPECT_EQ(rows[0].packet_loss_percent, 25.0);
    EXPECT_EQ(rows[0].route, node_name("de1") + " → 203.0.114.9");
    EXPECT_EQ(rows[0].location, "Germany, Frankfurt");
    EXPECT_EQ(rows[0].message, "");

    EXPECT_FALSE(rows[1].reachable);
    EXPECT_EQ(rows[1].country_code, "IR");
    // Both samples timed out, so loss is a known 100%. The next row's null result has no samples
    // at all, so its loss stays empty.
    EXPECT_EQ(rows[1].packet_loss_percent, 100.0);
    EXPECT_EQ(rows[1].latency_ms, std::nullopt);
    EXPECT_EQ(rows[1].message, "TIMEOUT");
    EXPECT_EQ(rows[1].route, node_name("ir1") + " • 2.2.2.2");

    EXPECT_EQ(rows[2].message, "The remote node could not resolve or complete the ping.");
    EXPECT_EQ(rows[2].packet_loss_percent, std::nullopt);

    EXPECT_EQ(rows[3].country_code, "ZZ");
    // Country and city are joined with a comma even when the city is empty. The country falls back
    // to the lower-case code, hence "zz, ".
    EXPECT_EQ(rows[3].location, "zz, ");
    // A result of an unexpected shape yields no samples and no message, yet it counts as finished
    // and does not prolong the polling.
    EXPECT_EQ(rows[3].message, "");
    EXPECT_EQ(rows[3].route, node_name("zz1") + " • 9.9.9.9");

    const auto pings = fake_.requests("ping");
    ASSERT_EQ(pings.size(), 1u);
    // Only the host of the public base URL is sent, without its scheme or trailing slash.
    EXPECT_EQ(pings[0].values("host"), std::vector<std::string>{"status.example.org"});
    EXPECT_EQ(pings[0].values("node"), nodes_of(rows));  // the other German node is never asked
    EXPECT_EQ(pings[0].accept, "application/json");
    const auto fetches = fake_.requests("result");
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_EQ(fetches[0].path, "/check-result/req-1");
    EXPECT_EQ(fake_.requests("nodes").size(), 1u);
}

TEST_F(CheckHostReachability, ThirtyCountriesInTwoBatchesAndAFailedBatchStopsNoOther) {
    json nodes = json::object();
    json results = json::object();
    std::vector<std::string> expected_order;
    for (int i = 0; i < 30; ++i) {
        // Makes codes in alphabetical order: 0 to 25 give AA to AZ, and 26 to 29 give BA to BD.
        // The order of creation is therefore the order expected of the rows.
        const std::string code = {static_cast<char>('A' + i / 26), static_cast<char>('A' + i % 26)};
        const std::string name = node_name("n" + code);
        nodes[name] = check_host_node(code, "Country " + code, "City", "10.0.0.1");
        results[name] = {kOkSamples};
        expected_order.push_back(name);
    }
    fake_.setup(nodes, results);
    // The scripted failure is used up by the first ping request, so the second batch gets the
    // fake's regular answer.
    fake_.push_reply("ping", 500, "{}");

    const auto rows = run();
    EXPECT_EQ(nodes_of(rows), expected_order);
    const auto pings = fake_.requests("ping");
    ASSERT_EQ(pings.size(), 2u);
    // A batch holds at most 24 nodes, so 30 countries are split into 24 and 6.
    EXPECT_EQ(pings[0].values("node"), std::vector<std::string>(expected_order.begin(), expected_order.begin() + 24));
    EXPECT_EQ(pings[1].values("node"), std::vector<std::string>(expected_order.begin() + 24, expected_order.end()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].node);
        if (i < 24) {
            EXPECT_FALSE(rows[i].reachable);
            EXPECT_EQ(rows[i].message, "Check-Host ping request failed");
            // The route of a failed batch is the bare node name, without the address that a judged
            // row would show.
            EXPECT_EQ(rows[i].route, rows[i].node);
            EXPECT_EQ(rows[i].packet_loss_percent, std::nullopt);
        } else {
            EXPECT_TRUE(rows[i].reachable);
        }
    }
    // The failed batch has no request id to poll with, so the single fetch belongs to the second
    // batch.
    EXPECT_EQ(fake_.requests("result").size(), 1u);
}

TEST_F(CheckHostReachability, PollingStopsAtTheSixthFetch) {
    fake_.setup({{node_name("de1"), check_host_node("DE", "Germany", "Berlin", "5.6.7.8")},
                 {node_name("fr1"), check_host_node("FR", "France", "Paris", "6.6.6.6")}},
                {{node_name("de1"), {kOkSamples}}});  // the French node never finishes
    // The French node keeps the polling going until the limit. The German result is not lost by
    // that: its row is judged from what the fetches brought, and only the unfinished node reports
    // a timeout.
    auto rows = run();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].reachable);
    EXPECT_FALSE(rows[1].reachable);
    EXPECT_EQ(rows[1].message, "The remote node did not finish the ping check in time.");
    EXPECT_EQ(rows[1].packet_loss_percent, std::nullopt);
    EXPECT_EQ(fake_.requests("result").size(), 6u);

    // A payload that is never an object: six fetches, then no node has a result.
    for (int i = 0; i < 6; ++i) fake_.push_reply("result", 200, "[1, 2]");
    rows = run();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) EXPECT_EQ(row.message, "No result was returned by the remote node.");
    // The fake's record runs on across both runs, so six fetches of the first and six of the
    // second make twelve.
    EXPECT_EQ(fake_.requests("result").size(), 12u);
}

struct FailureCase {
    std::string kind;  // which request the scripted answers go to
    // Status and body of each answer, in the order in which the requests of that kind receive
    // them.
    std::vector<std::pair<int, std::string>> answers;
    std::string message;  // expected, or its beginning when it ends in ": "
};

TEST_F(CheckHostReachability, FailedRequestsOfABatch) {
    // The ping cases go from a refused request to an id that is missing, not text, blank or not
    // plain. An id such as "../nodes/hosts" or "a?b=c" would change the path or query of the
    // result URL, so it is rejected before a URL is built.
    const FailureCase cases[] = {
        {"ping", {{500, "{}"}}, "Check-Host ping request failed"},
        {"ping", {{200, "not json"}}, "failed to parse Check-Host request id: "},
        {"ping", {{200, "[]"}}, "Check-Host returned an empty request id"},
        {"ping", {{200, R"({"request_id": 5})"}}, "Check-Host returned an empty request id"},
        {"ping", {{200, R"({"request_id": " \t "})"}}, "Check-Host returned an empty request id"},
        {"ping", {{200, R"({"request_id": "../nodes/hosts"})"}}, "Check-Host returned an invalid request id"},
        {"ping", {{200, R"({"request_id": "a?b=c"})"}}, "Check-Host returned an invalid request id"},
        {"result", {{404, "{}"}}, "Check-Host result request failed"},
        {"result", {{200, "{oops"}}, "failed to parse Check-Host result payload: "},
        // A later fetch failing drops what the earlier ones brought.
        {"result", {{200, R"({"de1.node.check-host.net": null})"}, {503, ""}}, "Check-Host result request failed"},
    };
    setup_one_node();
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.message);
        // The record of requests grows over the cases, so each case counts only the fetches added
        // since this point.
        const std::size_t fetches_before = fake_.requests("result").size();
        for (const auto& [status, body] : c.answers) fake_.push_reply(c.kind, status, body);
        const auto rows = run();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_FALSE(rows[0].reachable);
        EXPECT_EQ(rows[0].route, node_name("de1"));
        // The location is still known, because it comes from the node list, which loaded before
        // the batch failed.
        EXPECT_EQ(rows[0].location, "Germany, Berlin");
        // For parse errors the rest of the message is the JSON library's own wording. Only the
        // beginning is compared, along with the fact that something follows it.
        if (c.message.ends_with(": ")) {
            EXPECT_TRUE(rows[0].message.starts_with(c.message)) << rows[0].message;
            EXPECT_GT(rows[0].message.size(), c.message.size());
        } else {
            EXPECT_EQ(rows[0].message, c.message);
        }
        // Nothing the service sent as a request id reaches a URL unless it is plain.
        const std::size_t expected_fetches = c.kind == "ping" ? 0 : c.answers.size();
        EXPECT_EQ(fake_.requests("result").size() - fetches_before, expected_fetches);
    }
    // After the scripted answers are used up, a run succeeds again, which shows that a failed
    // batch leaves nothing behind that hinders the next one.
    setup_one_node();
    EXPECT_TRUE(run()[0].reachable);
}

// A curl that makes itself unstartable once it has sent the request it is told to stop at (its
// URL comes in the configuration on standard input, which it hands on).
std::string self_disabling_curl(const testing::StandInDir& dir, const std::string& stop_after) {
    // The script reads its whole configuration first. If that names the given request, it takes
    // away its own execute permission and then still hands the request to the curl found on the
    // PATH. The current request thus completes and the next start fails.
    return dir.add("curl", "#!/bin/sh\n"
                           "config=$(cat)\n"
                           "case \"$config\" in *" + stop_after + "*) chmod a-x \"$0\";; esac\n"
                           "printf '%s\\n' \"$config\" | exec curl \"$@\"\n");
}

TEST_F(CheckHostReachability, CurlThatCannotStart) {
    setup_one_node();
    const testing::StandInDir dir;
    // The node list loads and the ping request cannot start. The node is already known, so the
    // error lands in its own row.
    options_.curl_program = self_disabling_curl(dir, "/nodes/hosts");
    auto rows = run();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].message, "failed to start Check-Host ping request: Permission denied (os error 13)");

    // Adding the script again replaces the disabled one. Now list and ping succeed and the result
    // fetch is the first start to fail, which has a different message.
    options_.curl_program = self_disabling_curl(dir, "/check-ping");
    rows = run();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].message, "failed to fetch Check-Host results: Permission denied (os error 13)");

    // With no program at all even the list fails, so there is no node to name and the single row
    // stands for the service.
    options_.curl_program = dir.file("missing-curl");
    rows = run();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].node, "check-host");
    EXPECT_EQ(rows[0].message, "Unable to load the remote country probe list.");
}

TEST_F(CheckHostReachability, FailuresThatPreventAllProbing) {
    // The first list has a readable body but status 500, so the status alone must be enough to
    // refuse it. The others are answered with 200 and fail by their shape: no JSON, an array in
    // place of the object, an array around it, or no nodes member.
    const std::pair<int, std::string> bad_lists[] = {
        {500, R"({"nodes": {}})"}, {200, "<html>"}, {200, R"({"nodes": []})"}, {200, R"([{"nodes": {}}])"}, {200, "{}"},
    };
    for (const auto& [status, body] : bad_lists) {
        fake_.push_reply("nodes", status, body);
        const auto rows = run();
        ASSERT_EQ(rows.size(), 1u) << body;
        // The placeholder row puts the derived target in the route, so the page still shows which
        // host was meant.
        const RegionProbeResult expected{std::nullopt, std::nullopt, "check-host", "Check-Host", "ZZ",
                                         "status.example.org", "Unable to load the remote country probe list.", false};
        EXPECT_EQ(rows[0], expected) << body;
    }

    // A redirect is never followed, even when it points at a listener of this host's loopback:
    // that answer would otherwise become the page's rows.
    const TempDir served;
    ASSERT_TRUE(std::filesystem::create_directory(served.file("nodes")));
    // The file lies under the same path as the real list and holds a valid node, so a followed
    // redirect would produce a believable row for XX instead of the failure.
    testing::write_text_file(served.file("nodes/hosts"),
                             json{{"nodes", {{node_name("inside"), check_host_node("XX", "Inside", "here", "10.0.0.1")}}}}.dump());
    const std::uint16_t inside_port = testing::free_tcp_port();
    testing::BackgroundProcess inside(testing::kSystemPython, {"-m", "http.server", std::to_string(inside_port), "--bind",
                                                               "127.0.0.1", "--directory", served.path()});
    ASSERT_TRUE(testing::wait_for_tcp_port("127.0.0.1", inside_port, std::chrono::seconds(60))) << inside.output();
    fake_.push_redirect("nodes", "http://127.0.0.1:" + std::to_string(inside_port) + "/nodes/hosts");
    const RegionProbeResult list_failed{std::nullopt, std::nullopt, "check-host", "Check-Host", "ZZ",
                                        "status.example.org", "Unable to load the remote country probe list.", false};
    auto redirected = run();
    ASSERT_EQ(redirected.size(), 1u);
    EXPECT_EQ(redirected[0], list_failed);
    // The row alone would not show whether the address had been visited; the server's own log
    // shows that no such request arrived.
    EXPECT_EQ(inside.output().find("GET /nodes/hosts"), std::string::npos) << inside.output();

    // The list reads well, but one name lies outside the node domain and the other has a blank
    // country code. Nothing is left to ask, which gives a message of its own and no ping request.
    fake_.setup({{"mirror.example.org", check_host_node("DE", "Germany", "Berlin", "1.1.1.1")},
                 {node_name("blank"), check_host_node("  ", "Nowhere", "x", "1.1.1.1")}});
    auto rows = run();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].node, "check-host");
    EXPECT_EQ(rows[0].route, "status.example.org");
    EXPECT_EQ(rows[0].message, "The upstream country probe list was empty.");
    EXPECT_TRUE(fake_.requests("ping").empty());

    const std::size_t seen = fake_.requests().size();
    // Both base URLs now name the local host, which a remote node could not reach, so neither
    // yields a target.
    settings_.public_base_url = "http://localhost:6060";
    options_.public_address = [] { return std::optional<std::string>(); };  // a host without one
    rows = run();
    const RegionProbeResult no_target{std::nullopt, std::nullopt, "target", "Public Target", "ZZ", "",
                                      "No public host or IP could be derived for remote health checks.", false};
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], no_target);
    // The target is settled before the service is contacted; without one, not even the node list
    // is requested.
    EXPECT_EQ(fake_.requests().size(), seen);

    // The host's public address stands in for the base URLs.
    setup_one_node();
    options_.public_address = [] { return std::optional<std::string>("198.51.100.7"); };
    rows = run();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].reachable);
    // The record still holds the pings of earlier steps, so the last one is the ping of this run.
    EXPECT_EQ(fake_.requests("ping").back().values("host"), std::vector<std::string>{"198.51.100.7"});
}

TEST(CheckHostUnreachable, ServiceThatDoesNotAnswer) {
    // A port nothing listens on: the node list fails and one row says so.
    CheckHostEnvironment environment("https://127.0.0.1:" + std::to_string(testing::free_tcp_port()), "/dev/null");
    AppSettings settings;
    // An address with a port serves as target too: the route below shows it without scheme and
    // port.
    settings.public_base_url = "https://203.0.114.9:8443";
    const auto rows = check_remote_reachability(settings, {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].reachable);
    EXPECT_EQ(rows[0].node, "check-host");
    EXPECT_EQ(rows[0].location, "Check-Host");
    EXPECT_EQ(rows[0].country_code, "ZZ");
    EXPECT_EQ(rows[0].route, "203.0.114.9");
    EXPECT_EQ(rows[0].message, "Unable to load the remote country probe list.");
}

}  // namespace
}  // namespace castellavor
