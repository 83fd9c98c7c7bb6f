/*
 * Drives a real node from a test: it runs init, keeps serve going as a background process, and
 * talks to it with curl. Requests go through run(), so they start inside the node's namespace when
 * it has one, while the database is reached as a plain file from the test process's side. The
 * paths and the port are fixed at construction and shared by every step, so init has to come
 * before serving, and serving before any fetch. Failures are reported as test failures, with the
 * program's output where there is some.
 */
#include "support/node_instance.hpp"

#include "app/serve_command.hpp"
#include "storage/checks_table.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>
#include <nlohmann/json.hpp>

namespace castellavor::testing {

// Relies on the declaration order of the members: dir_ exists before the paths derived from it,
// and service_, declared last, is destroyed first, so the process is let go before its directory.
NodeInstance::NodeInstance(const NetworkNamespace* ns)
    : ns_(ns), data_dir_(dir_.file("data")), db_path_(dir_.file("data/castellavor.db")), port_(free_tcp_port()) {}

nlohmann::json NodeInstance::init(const std::vector<std::string>& extra_args) {
    std::vector<std::string> args{"init", "--data-dir", data_dir_, "--db", db_path_, "--listen",
                                  "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    const ProcessOutcome outcome = run_checked(node_binary(), args);
    EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
    try {
        return nlohmann::json::parse(outcome.stdout_bytes);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "init printed no JSON: " << outcome.stdout_bytes;
        return nullptr;
    }
}

void NodeInstance::start(std::vector<std::pair<std::string, std::string>> extra_env,
                         std::vector<std::string> launcher) {
    start_serving(std::move(extra_env), std::move(launcher));
    // A fatal assertion leaves only the function it stands in, so a failed start_serving() has to
    // be noticed here. The leading :: reaches GoogleTest, as plain testing is this project's
    // namespace.
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(wait_until([&] { return controls_rebuilt(); }, std::chrono::seconds(240)))
        << "serve did not finish rebuilding its network controls: " << service_->output();
}

bool NodeInstance::controls_rebuilt() const {
    return service_output().find(std::string(kControlsRebuiltLine) + " in ") != std::string::npos;
}

void NodeInstance::start_serving(std::vector<std::pair<std::string, std::string>> extra_env,
                                 std::vector<std::string> launcher) {
    // The server-health page asks Check-Host; a test never reaches the real one.
    const bool names_check_host = std::ranges::any_of(
        extra_env, [](const auto& entry) { return entry.first == "CASTELLAVOR_CHECKHOST_BASE_URL"; });
    if (!names_check_host) extra_env.emplace_back("CASTELLAVOR_CHECKHOST_BASE_URL", "http://127.0.0.1:9");
    // Nor does it make the account of the ICMP forwarders: useradd rewrites /etc/passwd and
    // /etc/shadow, which unmounts what other tests' peers mounted over them.
    const bool names_account = std::ranges::any_of(
        extra_env, [](const auto& entry) { return entry.first == "CASTELLAVOR_PTUNNEL_ACCOUNT"; });
    if (!names_account) extra_env.emplace_back("CASTELLAVOR_PTUNNEL_ACCOUNT", "nobody");
    std::vector<std::string> args{"serve", "--data-dir", data_dir_, "--db", db_path_};
    std::string program = node_binary();
    if (!launcher.empty()) {
        // Puts the launcher in front of the whole command: with {"prlimit", "--nofile=64"} the
        // arguments become --nofile=64, the node binary, serve and the rest, and the program
        // becomes prlimit.
        args.insert(args.begin(), program);
        args.insert(args.begin(), launcher.begin() + 1, launcher.end());
        program = launcher.front();
    }
    if (ns_) {
        service_ = std::make_unique<BackgroundProcess>("ip", ns_->wrap(program, args), std::move(extra_env));
    } else {
        service_ = std::make_unique<BackgroundProcess>(program, args, std::move(extra_env));
    }
    // Start-up runs many programs (schema, firewall chains, traffic servers): under the sanitizers
    // on a loaded machine it has taken most of a minute.
    ASSERT_TRUE(wait_for_tcp_port("127.0.0.1", port_, std::chrono::seconds(240), ns_))
        << "serve did not answer: " << service_->output();
}

// Harmless when nothing runs. The output goes with the process, so read service_output() before
// stopping.
void NodeInstance::stop() { service_.reset(); }

std::string NodeInstance::service_output() const { return service_ ? service_->output() : ""; }

pid_t NodeInstance::service_pid() const { return service_ ? service_->pid() : -1; }

ProcessOutcome NodeInstance::run(const std::string& program, const std::vector<std::string>& args) const {
    return ns_ ? ns_->run(program, args) : run_checked(program, args);
}

ProcessOutcome NodeInstance::curl(const std::vector<std::string>& args, const std::string& path) const {
    // Generous: the server-health page's first view builds its report with programs of its own
    // and a Check-Host exchange, which took over a minute for the sanitized service on a busy machine.
    std::vector<std::string> full{"-sS", "--max-time", "240"};
    // Posts come from the panel's own pages, as a browser would say, unless the test names its own.
    const bool names_origin = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
        // Header names are matched in either case, and only at the start of an argument, as when
        // the header follows -H separately.
        const std::string lower = to_lower_ascii(arg);
        return lower.starts_with("origin:") || lower.starts_with("referer:") || arg == "-e" || arg == "--referer";
    });
    if (!names_origin) full.insert(full.end(), {"-H", "Origin: " + base_url()});
    // The test's arguments follow the defaults, so its own --max-time replaces the one above.
    full.insert(full.end(), args.begin(), args.end());
    full.push_back(base_url() + path);
    return run("curl", full);
}

std::string HttpAnswer::header(const std::string& name) const {
    std::smatch value;
    // The line break before the name keeps "Cookie" from matching "Set-Cookie". The name goes into
    // the pattern as it is, so its case counts and regex characters keep their meaning.
    if (std::regex_search(headers, value, std::regex("\r\n" + name + ": ([^\r]*)"))) return value[1];
    return "";
}

HttpAnswer NodeInstance::fetch(const std::string& path, std::vector<std::string> args) const {
    args.insert(args.begin(), {"-D", "/dev/stdout", "-o", "/dev/stdout"});
    const ProcessOutcome outcome = curl(args, path);
    EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes << "\nthe service printed: " << service_output();
    HttpAnswer answer;
    const std::string& text = outcome.stdout_bytes;
    // The first blank line parts the two: "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi" gives the body "hi".
    // Without a blank line everything counts as headers and the body is empty.
    const std::size_t split = text.find("\r\n\r\n");
    answer.headers = text.substr(0, split);
    answer.body = split == std::string::npos ? "" : text.substr(split + 4);
    std::smatch status;
    if (std::regex_search(answer.headers, status, std::regex("^HTTP/1.1 (\\d{3})"))) answer.status = std::stoi(status[1]);
    return answer;
}

std::string NodeInstance::admin_session_cookie(const std::string& password) const {
    const HttpAnswer login =
        fetch("/admin/login", {"--data-urlencode", "username=admin", "--data-urlencode", "password=" + password});
    std::smatch token;
    const std::string set_cookie = login.header("Set-Cookie");
    // Keeps the name and value only: "vt_admin_session=ab12; Path=/" gives
    // "vt_admin_session=ab12".
    EXPECT_TRUE(std::regex_search(set_cookie, token, std::regex("^vt_admin_session=[0-9a-f]+"))) << login.headers;
    return token.empty() ? "" : token.str(0);
}

void NodeInstance::sql(const std::string& statements) const {
    // -bail stops at the first failing statement instead of running the rest; the timeout waits
    // out locks held by the running service.
    const ProcessOutcome outcome = run_checked("sqlite3", {"-bail", "-cmd", ".timeout 15000", db_path_}, statements);
    EXPECT_TRUE(outcome.succeeded()) << statements << "\n" << outcome.stderr_bytes;
}

void NodeInstance::store_check(const CheckDefinition& definition) const {
    StoredCheck row;
    row.check_id = check_id(definition);
    row.label = row.check_id;
    row.kind = std::string(check_kind_name(definition));
    row.enabled = true;
    row.check_json = serialize_check_definition(definition);
    ASSERT_TRUE(upsert_check(db_path_, row).has_value());
}

nlohmann::json NodeInstance::rows(const std::string& query) const {
    const ProcessOutcome outcome = run_checked("sqlite3", {"-json", "-cmd", ".timeout 15000", db_path_}, query);
    EXPECT_TRUE(outcome.succeeded()) << query << "\n" << outcome.stderr_bytes;
    // With -json, sqlite3 prints nothing for a query without rows, which would not parse; callers
    // get an empty array instead.
    if (outcome.stdout_bytes.find_first_not_of(" \n") == std::string::npos) return nlohmann::json::array();
    return nlohmann::json::parse(outcome.stdout_bytes);
}

bool NodeInstance::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    // Qualified, because the plain name would find this member again.
    return testing::wait_until(ready, timeout, std::chrono::milliseconds(100));
}

}  // namespace castellavor::testing
