// Databases as the panels of earlier builds stored them, with every monitor kind and every notation
// those panels took (tests/fixtures_earlier_builds; make_fixtures.py says how they were made, with
// the earlier builds themselves), served by today's node in a namespace of the test's own: each
// monitor asks the stand-ins what it asked there, or is refused with words that name what the
// program would have misread.
#include "support/test_certificates.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BackgroundProcess;
using testing::NetworkNamespace;
using testing::TempDir;

constexpr const char* kListen = "127.0.0.1:6060";

std::string fixture_file(const std::string& name) {
    return testing::test_source_dir() + "/fixtures_earlier_builds/" + name;
}

json read_json_file(const std::string& path) { return json::parse(testing::read_text_file(path)); }

// A value an earlier build stored that a program read otherwise than the page shows it: today's
// node must refuse the monitor, quoting the value and naming the misreading, and ask nothing.
struct Misreading {
    std::string monitor;
    std::string stored_value;
    std::string named;  // the word the refusal's reason must carry
};

const std::vector<Misreading>& misreadings() {
    static const std::vector<Misreading> rows{
        // A leading 0 is octal to inet_aton, which ping, curl and the resolver use: 0177 is 127,
        // so the page's "0177.0.2.7" (177.0.2.7 to a reader) was asked of 127.0.2.7.
        {"icmp-octal", "0177.0.2.7", "octal"},
        {"icmp-octal-last", "127.0.3.010", "octal"},  // 010 is 8: 127.0.3.8
        {"tcp-octal", "0177.0.3.5", "octal"},
        {"sftp-octal", "0177.0.5.4", "octal"},
        {"http-octal", "0177.0.6.17", "octal"},
        {"dns-server-octal", "0177.0.8.7", "octal"},
        // curl sent the proxy "GET http://127.0.11.99/zero-lead": the URL's host read as octal too.
        {"proxy-url-octal", "http://0177.0.11.99/zero-lead", "octal"},
    };
    return rows;
}

// Where the earlier build itself asked otherwise than its page showed and today's node asks as
// shown (curl read the stored path as a pattern, dropped what followed "#", or refused a blank):
// the one request today's node makes instead, by its request line.
struct Mended {
    std::string build;
    std::string monitor;
    std::string line;
};

const std::vector<Mended>& mended() {
    static const std::vector<Mended> rows{
        // The path "/x[1-2]/{a,b}" went to curl as a pattern: four requests, none for the path shown.
        {"84f4c6d", "http-pattern-path", "GET /x[1-2]/{a,b} HTTP/1.1"},
        {"d7c259c", "http-pattern-path", "GET /x[1-2]/{a,b} HTTP/1.1"},
        // "#b" ended the path at curl; today "#" is part of the path the page shows.
        {"84f4c6d", "http-unicode-path", "GET /%D9%88%D8%B6%D8%B9%DB%8C%D8%AA/a%23b HTTP/1.1"},
        // curl refused the blank in "two words": the earlier build asked nothing.
        {"84f4c6d", "http-query", "GET /q?a=1&b=two%20words HTTP/1.1"},
    };
    return rows;
}

// Files `ip netns exec` puts in place of /etc/hosts and /etc/resolv.conf for what it runs.
class NamespaceEtc {
public:
    NamespaceEtc(const NetworkNamespace& ns, const std::string& hosts) : dir_("/etc/netns/" + ns.name()) {
        std::filesystem::create_directories(dir_);
        testing::write_text_file(dir_ + "/hosts", hosts);
        // Every name is in hosts; a lookup that still goes out meets the DNS stand-in and shows.
        testing::write_text_file(dir_ + "/resolv.conf", "nameserver 127.0.9.9\n");
    }
    ~NamespaceEtc() { std::filesystem::remove_all(dir_); }
    NamespaceEtc(const NamespaceEtc&) = delete;
    NamespaceEtc& operator=(const NamespaceEtc&) = delete;

private:
    std::string dir_;
};

// The namespace's addresses and names, as make_fixtures.py lays them out from the same table.
std::string lay_out_namespace(const NetworkNamespace& ns, const json& monitors) {
    const auto ip = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-n", ns.name()});
        const ProcessOutcome outcome = testing::run_checked("ip", args);
        EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
    };
    ip({"link", "add", "lk0", "type", "veth", "peer", "name", "lk1"});
    ip({"link", "set", "lk0", "up"});
    ip({"link", "set", "lk1", "up"});
    std::set<std::string> six;
    std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
    for (const json& monitor : monitors) {
        for (const json& address : monitor.value("at", json::array()))
            if (address.get<std::string>().find(':') != std::string::npos) six.insert(address.get<std::string>());
        for (const json& line : monitor.value("hosts", json::array())) {
            const std::string address = line[0], name = line[1];
            if (address.find(':') != std::string::npos) six.insert(address);
            hosts += address + " " + name + " " + name + ".\n";
        }
    }
    for (const std::string& address : six) {
        const bool link_local = address.starts_with("fe80:");
        ip({"-6", "addr", "add", address + (link_local ? "/64" : "/128"), "dev", link_local ? "lk0" : "lo", "nodad"});
    }
    return hosts;
}

// What the capture stand-in wrote down so far, by the address each request came to.
std::map<std::string, std::vector<json>> captured_by_address(const std::string& log) {
    std::map<std::string, std::vector<json>> found;
    std::istringstream lines(testing::read_text_file(log));
    for (std::string line; std::getline(lines, line);) {
        json event = json::parse(line, nullptr, false);
        if (event.is_discarded()) continue;  // a line still being written
        found[event.value("local", "")].push_back(std::move(event));
    }
    return found;
}

std::vector<json> sorted(std::vector<json> events) {
    std::sort(events.begin(), events.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
    return events;
}

struct Expectation {
    enum class Kind { same, refused, mended } kind = Kind::same;
    std::vector<json> requests;  // same: the fixture's
    const Misreading* misreading = nullptr;
    const Mended* mend = nullptr;
};

std::size_t expected_count(const Expectation& expected) {
    switch (expected.kind) {
    case Expectation::Kind::same: return expected.requests.size();
    case Expectation::Kind::mended: return 1;
    case Expectation::Kind::refused: return 0;
    }
    return 0;
}

class EarlierBuildRequests : public ::testing::TestWithParam<std::string> {};

TEST_P(EarlierBuildRequests, EveryMonitorAsksAsThereOrIsRefusedNamingTheMisreading) {
    const std::string build = GetParam();
    const json table = read_json_file(fixture_file("monitors.json"));
    const json fixture = read_json_file(fixture_file("build-" + build + ".requests.json"));
    ASSERT_FALSE(fixture["monitors"].empty());

    std::map<std::string, std::vector<std::string>> addresses_of;
    std::map<std::string, std::string> owner_of;  // of the monitors this build stored
    for (const json& monitor : table["monitors"])
        if (fixture["monitors"].contains(monitor["id"]))
            for (const json& address : monitor["at"]) {
                addresses_of[monitor["id"]].push_back(address);
                owner_of[address] = monitor["id"];
            }
    std::map<std::string, Expectation> expected;
    for (const auto& [id, entry] : fixture["monitors"].items()) {
        Expectation& row = expected[id];
        row.requests = sorted(entry["requests"].get<std::vector<json>>());
        for (const Misreading& misread : misreadings())
            if (misread.monitor == id) row = {Expectation::Kind::refused, {}, &misread, nullptr};
        for (const Mended& mend : mended())
            if (mend.build == build && mend.monitor == id) row = {Expectation::Kind::mended, {}, nullptr, &mend};
    }

    NetworkNamespace ns;
    const NamespaceEtc etc(ns, lay_out_namespace(ns, table["monitors"]));
    std::string names;
    for (const json& name : table["tls_names"]) names += (names.empty() ? "" : ",") + name.get<std::string>();
    const testing::TestCertificates tls("secure.example", names);
    TempDir dir;
    const std::string log = dir.file("requests.log");
    BackgroundProcess capture("ip", ns.wrap(testing::kSystemPython, {testing::test_source_dir() + "/support/request_capture.py",
                                                                      log, tls.cert_file(), tls.key_file()}));
    ASSERT_TRUE(testing::wait_until([&] { return capture.output().find("ready") != std::string::npos; }, 60s))
        << capture.output();

    const std::string data_dir = dir.file("data");
    const std::string db = data_dir + "/castellavor.db";
    std::filesystem::create_directories(data_dir);
    ::chmod(data_dir.c_str(), 0700);
    const ProcessOutcome restored =
        testing::run_checked("sqlite3", {db}, testing::read_text_file(fixture_file("build-" + build + ".sql")));
    ASSERT_TRUE(restored.succeeded()) << restored.stderr_bytes;

    BackgroundProcess node("ip", ns.wrap(testing::node_binary(), {"serve", "--data-dir", data_dir, "--db", db, "--listen", kListen}),
                           {{"CURL_CA_BUNDLE", tls.ca_file()}, {"CASTELLAVOR_CHECKHOST_BASE_URL", "http://127.0.0.1:9"}});
    // The first cycle after the start: every stored monitor has its result.
    json results;
    const bool cycled = testing::wait_until(
        [&] {
            const json state = json::parse(testing::read_text_file(data_dir + "/monitor_state.json"), nullptr, false);
            if (state.is_discarded() || !state.contains("last_results")) return false;
            results = state["last_results"];
            return std::all_of(expected.begin(), expected.end(), [&](const auto& row) { return results.contains(row.first); });
        },
        600s, 200ms);
    ASSERT_TRUE(cycled) << "no result yet for every monitor; the node printed: " << node.output();
    // A connection the stand-in accepts may be written down just after the monitor's result; a
    // monitor the node refused asks nothing, so nothing is waited for there.
    const auto refused_today = [&](const std::string& id) {
        return results[id].value("message", "").find(" is refused") != std::string::npos;
    };
    std::map<std::string, std::vector<json>> captured;
    const auto requests_of = [&](const std::string& id) {
        std::vector<json> found;
        for (const std::string& address : addresses_of[id])
            for (const json& event : captured[address]) found.push_back(event);
        return sorted(found);
    };
    testing::wait_until(
        [&] {
            captured = captured_by_address(log);
            return std::all_of(expected.begin(), expected.end(),
                               [&](const auto& row) {
                                   return refused_today(row.first) ||
                                          requests_of(row.first).size() >= expected_count(row.second);
                               });
        },
        120s, 200ms);

    for (const auto& [id, row] : expected) {
        SCOPED_TRACE("monitor " + id + " of the build " + build);
        const std::vector<json> asked = requests_of(id);
        const std::string message = results[id].value("message", "");
        switch (row.kind) {
        case Expectation::Kind::same:
            EXPECT_EQ(json(asked).dump(1), json(row.requests).dump(1)) << "today's result: " << message;
            break;
        case Expectation::Kind::refused: {
            EXPECT_TRUE(asked.empty()) << json(asked).dump(1);
            EXPECT_NE(message.find(row.misreading->stored_value), std::string::npos) << message;
            // The reason after "refused", not the quoted value, names the misreading.
            const std::size_t refused_at = message.find("refused");
            EXPECT_NE(refused_at, std::string::npos) << message;
            if (refused_at != std::string::npos) {
                EXPECT_NE(message.find(row.misreading->named, refused_at), std::string::npos) << message;
            }
            break;
        }
        case Expectation::Kind::mended:
            ASSERT_EQ(asked.size(), 1u) << json(asked).dump(1) << "\ntoday's result: " << message;
            EXPECT_EQ(asked[0].value("line", ""), row.mend->line);
            break;
        }
    }
    // Nothing asked at an address no monitor was made for (a lookup of a name, a request gone astray).
    std::vector<json> elsewhere;
    for (const auto& [address, events] : captured)
        if (!owner_of.contains(address)) elsewhere.insert(elsewhere.end(), events.begin(), events.end());
    EXPECT_EQ(json(sorted(elsewhere)).dump(1), json(sorted(fixture["elsewhere"].get<std::vector<json>>())).dump(1));
}

INSTANTIATE_TEST_SUITE_P(EarlierBuilds, EarlierBuildRequests, ::testing::Values("84f4c6d", "d7c259c"),
                         [](const auto& info) { return "At" + info.param; });

}  // namespace
}  // namespace castellavor
