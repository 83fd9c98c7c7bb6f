#pragma once

// The fake Check-Host service on loopback (HTTPS with a test CA), with the node list and the
// per-node results the test scripts. The code under test reaches it through
// CASTELLAVOR_CHECKHOST_BASE_URL and trusts its CA through CURL_CA_BUNDLE, both set for the
// scope of a CheckHostEnvironment.

#include "support/scoped_environment.hpp"
#include "support/test_certificates.hpp"
#include "support/test_support.hpp"
#include "util/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace castellavor::testing {

// One request the fake saw.
struct CheckHostRequest {
    std::string path;  // with its query
    std::string kind;  // "nodes", "ping", "result" or "other"
    std::vector<std::pair<std::string, std::string>> query;
    std::string accept;

    // The values of one query field, in order.
    std::vector<std::string> values(const std::string& name) const {
        std::vector<std::string> found;
        for (const auto& [key, value] : query)
            if (key == name) found.push_back(value);
        return found;
    }
};

// A node-list entry as the service writes it.
inline nlohmann::json check_host_node(const std::string& code, const std::string& country, const std::string& city,
                                      const std::string& ip) {
    return {{"asn", "AS0"}, {"ip", ip}, {"location", {code, country, city}}};
}

class FakeCheckHost {
public:
    // On the host's loopback, or on that of a namespace (where a node in it reaches it).
    explicit FakeCheckHost(const NetworkNamespace* ns = nullptr) : ns_(ns), port_(free_tcp_port()) {
        const std::vector<std::string> args{test_source_dir() + "/diagnostics/fake_check_host.py", std::to_string(port_),
                                            certificates_.cert_file(), certificates_.key_file()};
        process_ = ns_ ? std::make_unique<BackgroundProcess>("ip", ns_->wrap(kSystemPython, args))
                       : std::make_unique<BackgroundProcess>(kSystemPython, args);
        EXPECT_TRUE(wait_for_tcp_port("127.0.0.1", port_, std::chrono::seconds(60), ns_)) << process_->output();
    }

    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string ca_file() const { return certificates_.ca_file(); }

    // The node list, and per node the values its result takes fetch after fetch.
    void setup(const nlohmann::json& nodes, const nlohmann::json& results = nlohmann::json::object()) {
        control({"--data", json_compact(nlohmann::json{{"nodes", nodes}, {"results", results}}), url("/__control/setup")});
    }

    // The next request of a kind ("nodes", "ping", "result") gets this answer.
    void push_reply(const std::string& kind, int status, const std::string& body) {
        push(kind, {{"kind", "reply"}, {"status", status}, {"body", body}});
    }
    // The next request of a kind waits for release(), then gets its ordinary answer.
    void push_hold(const std::string& kind) { push(kind, {{"kind", "hold"}}); }
    void push_redirect(const std::string& kind, const std::string& location) {
        push(kind, {{"kind", "redirect"}, {"location", location}});
    }
    // The next request of a kind gets an answer of at least `bytes`, its length announced or not.
    void push_flood(const std::string& kind, std::size_t bytes, bool announced) {
        push(kind, {{"kind", "flood"}, {"bytes", bytes}, {"announced", announced}});
    }
    void release() { control({"--data", "{}", url("/__control/release")}); }

    std::vector<CheckHostRequest> requests(const std::string& kind = "") const {
        std::vector<CheckHostRequest> seen;
        const auto listing = nlohmann::json::parse(control({url("/__control/requests")}), nullptr, false);
        if (!listing.is_array()) {
            ADD_FAILURE() << "fake Check-Host listing is not an array";
            return seen;
        }
        for (const auto& entry : listing) {
            if (!kind.empty() && entry.value("kind", "") != kind) continue;
            CheckHostRequest request{entry.value("path", ""), entry.value("kind", ""), {}, entry.value("accept", "")};
            for (const auto& pair : entry.at("query")) request.query.emplace_back(pair.at(0), pair.at(1));
            seen.push_back(std::move(request));
        }
        return seen;
    }

private:
    std::string url(const std::string& path) const { return base_url() + path; }

    void push(const std::string& kind, const nlohmann::json& action) {
        control({"--data", json_compact(nlohmann::json{{"path", kind}, {"action", action}}), url("/__control/push")});
    }

    std::string control(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--silent", "--show-error", "--cacert", ca_file()});
        auto outcome = ns_ ? ns_->run("curl", args) : run_checked("curl", args);
        EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
        return outcome.stdout_bytes;
    }

    const NetworkNamespace* ns_;
    TestCertificates certificates_{"127.0.0.1", "IP:127.0.0.1,DNS:localhost"};
    std::uint16_t port_;
    std::unique_ptr<BackgroundProcess> process_;
};

// Points this process's Check-Host requests at a base URL, trusting the fake's CA.
class CheckHostEnvironment {
public:
    CheckHostEnvironment(const std::string& base_url, const std::string& ca_file) {
        environment_.set("CASTELLAVOR_CHECKHOST_BASE_URL", base_url);
        environment_.set("CURL_CA_BUNDLE", ca_file);
    }
    explicit CheckHostEnvironment(const FakeCheckHost& fake) : CheckHostEnvironment(fake.base_url(), fake.ca_file()) {}

private:
    ScopedEnvironment environment_;
};

}  // namespace castellavor::testing
