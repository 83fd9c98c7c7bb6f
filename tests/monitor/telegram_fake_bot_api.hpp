#pragma once

// A fake Telegram Bot API on loopback (HTTPS with a test CA made by openssl here), recording
// every request and answering as the test scripts it. The node reaches it through
// CASTELLAVOR_TELEGRAM_BASE_URL and trusts its CA through CURL_CA_BUNDLE, both set only in
// the test's environment.

#include "support/scoped_environment.hpp"
#include "support/test_certificates.hpp"
#include "support/test_support.hpp"
#include "util/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace castellavor::testing {

struct RecordedBotRequest {
    std::string path;          // "/bot<token>/<method>"
    std::string method;        // the last path segment
    nlohmann::json body;       // the posted JSON (null when it was not JSON)
    std::string raw_body;
    std::string content_type;
};

class FakeBotApi {
public:
    // Inside `ns` when given (it must outlive the fake), so that a service in the same
    // namespace reaches it on loopback.
    explicit FakeBotApi(const NetworkNamespace* ns = nullptr) : ns_(ns), port_(free_tcp_port()) {
        const std::vector<std::string> args{test_source_dir() + "/monitor/telegram_fake_bot_api.py",
                                            std::to_string(port_), certificates_.cert_file(), certificates_.key_file()};
        process_ = ns_ ? std::make_unique<BackgroundProcess>("ip", ns_->wrap(kSystemPython, args))
                       : std::make_unique<BackgroundProcess>(kSystemPython, args);
        EXPECT_TRUE(wait_for_tcp_port("127.0.0.1", port_, std::chrono::seconds(60), ns_)) << process_->output();
    }

    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string ca_file() const { return certificates_.ca_file(); }

    // The environment that points the node's Bot API client at this fake.
    std::vector<std::pair<std::string, std::string>> environment() const {
        return {{"CASTELLAVOR_TELEGRAM_BASE_URL", base_url()}, {"CURL_CA_BUNDLE", ca_file()}};
    }

    // The next request to `method` gets this answer, optionally after a delay.
    void push_reply(const std::string& method, int status, const std::string& body, double delay_secs = 0) {
        push(method, {{"kind", "reply"}, {"status", status}, {"body", body}, {"delay", delay_secs}});
    }
    void push_reply(const std::string& method, const nlohmann::json& body) { push_reply(method, 200, json_compact(body)); }
    // The next request to `method` gets this answer only once release() is called: a request the
    // test must see in flight stays in flight until the test has seen it.
    void push_held_reply(const std::string& method, int status, const std::string& body) {
        hold_file_ = holds_.file("release-" + std::to_string(++holds_made_));
        push(method, {{"kind", "reply"}, {"status", status}, {"body", body}, {"hold_until", hold_file_}});
    }
    void release() const {
        if (!hold_file_.empty()) write_text_file(hold_file_, "");
    }
    // The next request to `method` is dropped without an answer.
    void push_close(const std::string& method) { push(method, {{"kind", "close"}}); }
    // An answer of at least `bytes`, of unannounced length.
    void push_flood(const std::string& method, std::size_t bytes) { push(method, {{"kind", "flood"}, {"bytes", bytes}}); }

    // Updates for the next getUpdates poll.
    void push_updates(const nlohmann::json& updates) {
        push_reply("getUpdates", nlohmann::json{{"ok", true}, {"result", updates}});
    }

    std::vector<RecordedBotRequest> requests() const {
        std::vector<RecordedBotRequest> recorded;
        const auto listing = control({"--silent", "--show-error", url("/__control/requests")});
        const auto parsed = nlohmann::json::parse(listing, nullptr, false);
        if (!parsed.is_array()) {
            ADD_FAILURE() << "fake bot api listing is not an array: " << listing;
            return recorded;
        }
        for (const auto& entry : parsed) {
            RecordedBotRequest request;
            request.path = entry.value("path", "");
            request.method = request.path.substr(request.path.rfind('/') + 1);
            request.raw_body = entry.value("body", "");
            request.body = nlohmann::json::parse(request.raw_body, nullptr, false);
            request.content_type = entry.value("content_type", "");
            recorded.push_back(std::move(request));
        }
        return recorded;
    }

    // Only the requests to one method, in arrival order.
    std::vector<RecordedBotRequest> requests_to(const std::string& method) const {
        std::vector<RecordedBotRequest> picked;
        for (auto& request : requests())
            if (request.method == method) picked.push_back(std::move(request));
        return picked;
    }

private:
    std::string url(const std::string& path) const { return base_url() + path; }

    void push(const std::string& method, const nlohmann::json& action) {
        const nlohmann::json order = {{"method", method}, {"action", action}};
        control({"--silent", "--show-error", "--data", json_compact(order), url("/__control/push")});
    }

    std::string control(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--cacert", ca_file()});
        auto outcome = ns_ ? ns_->run("curl", args) : run_checked("curl", args);
        EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
        return outcome.stdout_bytes;
    }

    TestCertificates certificates_{"127.0.0.1", "IP:127.0.0.1,DNS:localhost"};
    TempDir holds_;
    std::string hold_file_;
    int holds_made_ = 0;
    const NetworkNamespace* ns_;
    uint16_t port_;
    std::unique_ptr<BackgroundProcess> process_;
};

// Points this test process's Bot API client at a fake for the scope of the object.
class BotApiEnvironment {
public:
    explicit BotApiEnvironment(const FakeBotApi& fake) {
        for (const auto& [name, value] : fake.environment()) environment_.set(name, value);
    }

private:
    ScopedEnvironment environment_;
};

}  // namespace castellavor::testing

namespace castellavor::testing {

// A running process: its id and its argument list, NULs turned into blanks.
struct RunningProcess {
    pid_t pid = 0;
    std::string command_line;
};

// Every process running now. Secrets are looked for in all of them; a process the test waits to
// see is picked out among its own (its children, or those in its namespace).
inline std::vector<RunningProcess> running_processes() {
    std::vector<RunningProcess> processes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string line = read_text_file(entry.path().string() + "/cmdline");
        for (char& c : line)
            if (c == '\0') c = ' ';
        if (!line.empty()) processes.push_back({static_cast<pid_t>(std::stol(name)), std::move(line)});
    }
    return processes;
}

// Whether the process was started by this test process.
inline bool started_here(pid_t pid) {
    const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos) return false;
    std::istringstream fields(stat.substr(after_name + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent == ::getpid();
}

// Whether the process lives in the test's namespace.
inline bool inside_namespace(pid_t pid, const NetworkNamespace& ns) {
    struct stat own {}, theirs {};
    return ::stat(("/run/netns/" + ns.name()).c_str(), &own) == 0 &&
           ::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &theirs) == 0 && own.st_ino == theirs.st_ino &&
           own.st_dev == theirs.st_dev;
}

}  // namespace castellavor::testing
