#pragma once

#include "model/check_definition.hpp"
#include "support/test_support.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace castellavor::testing {

// One answer fetched with curl: the status, the header block and the body apart.
struct HttpAnswer {
    int status = 0;
    std::string headers;
    std::string body;

    // The value of the first header of that name, or "" when there is none.
    std::string header(const std::string& name) const;
};

// The real castellavor_node binary with its own data directory, optionally inside a network
// namespace: `init`, then `serve` in the background, driven with curl and sqlite3.
class NodeInstance {
public:
    explicit NodeInstance(const NetworkNamespace* ns = nullptr);

    const std::string& data_dir() const { return data_dir_; }
    const std::string& db_path() const { return db_path_; }
    std::string state_path() const { return data_dir_ + "/monitor_state.json"; }
    uint16_t port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Runs `castellavor_node init` for this node; returns the printed summary.
    nlohmann::json init(const std::vector<std::string>& extra_args = {});

    // Starts `serve` and waits until it answers HTTP and has rebuilt its stored network controls
    // (which it does beside the serving panel). A launcher (a program and its arguments, such as
    // prlimit with a limit) runs the service when given; it must exec it in place.
    void start(std::vector<std::pair<std::string, std::string>> extra_env = {},
               std::vector<std::string> launcher = {});
    // The same, waiting only until it answers HTTP.
    void start_serving(std::vector<std::pair<std::string, std::string>> extra_env = {},
                       std::vector<std::string> launcher = {});
    // Whether the service said its start-up rebuild of the network controls is over.
    bool controls_rebuilt() const;
    void stop();
    std::string service_output() const;
    // The service's process id (for its /proc entries); -1 when it is not running.
    pid_t service_pid() const;

    // Runs a program where the node runs (inside its namespace when it has one).
    ProcessOutcome run(const std::string& program, const std::vector<std::string>& args) const;
    // curl against the node: "-s" plus the arguments; the path is appended to the base URL.
    ProcessOutcome curl(const std::vector<std::string>& args, const std::string& path) const;
    // The same, read into its parts; the test fails when curl does.
    HttpAnswer fetch(const std::string& path, std::vector<std::string> args = {}) const;
    // Logs in as the administrator; the cookie argument for curl's -b ("vt_admin_session=...").
    std::string admin_session_cookie(const std::string& password) const;

    // Raw SQL on the node's database through the sqlite3 program.
    void sql(const std::string& statements) const;
    // Stores a monitor as the panel would, labelled with its ID and enabled.
    void store_check(const CheckDefinition& definition) const;
    nlohmann::json rows(const std::string& query) const;

    // Polls until `ready` holds or the time is up.
    static bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

private:
    const NetworkNamespace* ns_;
    TempDir dir_;
    std::string data_dir_;
    std::string db_path_;
    uint16_t port_;
    std::unique_ptr<BackgroundProcess> service_;
};

}  // namespace castellavor::testing
