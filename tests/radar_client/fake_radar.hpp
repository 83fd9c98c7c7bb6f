#pragma once

// The fake radar service in a network namespace of its own, on 198.18.0.1 (and .2), which the
// radar's public-address rule accepts, joined by a veth pair to the node's namespace, where the
// node has 198.18.0.10: the fake's addresses are not the node's own, so tasks may be aimed at
// them. The node's radar client reaches it through CASTELLAVOR_RADAR_BASE_URL (the address, or
// the name radar.test where the test's hosts file gives it) and trusts its certificate authority
// through CURL_CA_BUNDLE, both set only in the test's environment; the in-process client runs on
// a thread inside the node's namespace (run_in_namespace, run_with_hosts).

#include "radar_client/radar_error.hpp"
#include "support/namespace_thread.hpp"
#include "support/scoped_environment.hpp"
#include "support/test_certificates.hpp"
#include "support/test_support.hpp"
#include "util/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace castellavor::testing {

inline const std::string kRadarTestSecret = "9f2c4e6a8b0d1f3e5a7c9e1b3d5f7a9c0e2b4d6f8a1c3e5b7d9f0a2c4e6b8d0f";
inline const std::string kRadarAddress = "198.18.0.1";
inline const std::string kOtherRadarAddress = "198.18.0.2";
// The node's own address on the link to the fake.
inline const std::string kNodeRadarLinkAddress = "198.18.0.10";
// On the link, but nobody answers for it: connecting there fails only after a while.
inline const std::string kDeadRadarAddress = "198.18.0.3";
inline const std::string kRadarName = "radar.test";

inline std::string radar_test_script(const std::string& name) { return test_source_dir() + "/radar_client/" + name; }

class FakeRadarService {
public:
    explicit FakeRadarService(const NetworkNamespace& node_ns) : ns_(node_ns), port_(free_tcp_port()) {
        connect_with_veth(service_ns_, "radar0", kRadarAddress + "/24", ns_, "radar1", kNodeRadarLinkAddress + "/24");
        EXPECT_TRUE(service_ns_.run("ip", {"addr", "add", kOtherRadarAddress + "/24", "dev", "radar0"}).succeeded());
        process_ = std::make_unique<BackgroundProcess>(
            "ip",
            service_ns_.wrap(kSystemPython,
                             {radar_test_script("fake_radar_service.py"), std::to_string(port_), certificates_.cert_file(),
                              certificates_.key_file(), std::string(kRadarClientTag)}),
            std::vector<std::pair<std::string, std::string>>{{"CASTELLAVOR_RADAR_SHARED_SECRET", kRadarTestSecret}});
        EXPECT_TRUE(wait_for_tcp_port(kRadarAddress, port_, std::chrono::seconds(60), &ns_)) << process_->output();
    }

    uint16_t port() const { return port_; }
    std::string url_on(const std::string& host) const { return "https://" + host + ":" + std::to_string(port_); }
    std::string base_url() const { return url_on(kRadarAddress); }
    std::string target_url(const std::string& page) const { return base_url() + "/target/" + page; }
    std::string ca_file() const { return certificates_.ca_file(); }
    std::string output() const { return process_->output(); }

    // The environment that points a node's radar client at this fake.
    std::vector<std::pair<std::string, std::string>> environment() const {
        return {{"CASTELLAVOR_RADAR_BASE_URL", base_url()},
                {"CURL_CA_BUNDLE", ca_file()},
                {"CASTELLAVOR_RADAR_SHARED_SECRET", kRadarTestSecret}};
    }

    // The next request to "status" or "report" gets this answer.
    void push(const std::string& path, const nlohmann::json& action) {
        // From a file: a status of thousands of tasks is longer than one argument may be.
        const std::string body = pushes_.file("push-" + std::to_string(++pushed_) + ".json");
        write_text_file(body, json_compact(nlohmann::json{{"path", path}, {"action", action}}));
        control({"--data-binary", "@" + body, local("/__control/push")});
    }
    void push_sealed(const std::string& path, const std::string& plaintext, double delay_secs = 0) {
        push(path, {{"kind", "sealed"}, {"plaintext", plaintext}, {"delay", delay_secs}});
    }
    void push_sealed(const std::string& path, const nlohmann::json& plaintext) { push_sealed(path, json_compact(plaintext)); }

    // Every radar request so far, oldest first, with the fake's verdict on each.
    nlohmann::json requests() const {
        const auto listing = control({local("/__control/requests")});
        auto parsed = nlohmann::json::parse(listing, nullptr, false);
        if (!parsed.is_array()) ADD_FAILURE() << "fake radar listing is not an array: " << listing << output();
        return parsed;
    }

private:
    std::string local(const std::string& path) const { return url_on("127.0.0.1") + path; }

    std::string control(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--silent", "--show-error", "--cacert", ca_file()});
        const auto outcome = service_ns_.run("curl", args);
        EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
        return outcome.stdout_bytes;
    }

    const NetworkNamespace& ns_;
    NetworkNamespace service_ns_;
    TempDir pushes_;
    int pushed_ = 0;
    TestCertificates certificates_{kRadarAddress, "IP:" + kRadarAddress + ",IP:" + kOtherRadarAddress +
                                                      ",IP:127.0.0.1,DNS:localhost,DNS:" + kRadarName};
    uint16_t port_;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace castellavor::testing
