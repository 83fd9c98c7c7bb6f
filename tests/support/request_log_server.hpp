#pragma once

// A web server that writes down every request it is sent (request_log_server.py): the request
// line as it came, the address it came in on and the headers, so a test sees exactly what reached
// a server and how many requests did. HTTP, or HTTPS behind a test certificate; on an address of
// the host's loopback or of a namespace.

#include "support/test_certificates.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace castellavor::testing {

struct LoggedRequest {
    std::string line;   // "GET /path HTTP/1.1"
    std::string local;  // the server's address it came in on
    std::map<std::string, std::string> headers;

    // The header's value, or "" when it was not sent.
    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? "" : found->second;
    }
};

class RequestLogServer {
public:
    // `address` "::" takes IPv4 and IPv6 alike; `port` 0 takes one free on the host's loopback.
    explicit RequestLogServer(const std::string& address = "127.0.0.1", uint16_t port = 0,
                              const NetworkNamespace* ns = nullptr, const TestCertificates* tls = nullptr)
        : port_(port != 0 ? port : free_tcp_port()) {
        std::vector<std::string> args{test_source_dir() + "/support/request_log_server.py", address,
                                      std::to_string(port_), dir_.file("requests.log")};
        if (tls) args.insert(args.end(), {tls->cert_file(), tls->key_file()});
        process_ = ns ? std::make_unique<BackgroundProcess>("ip", ns->wrap(kSystemPython, args))
                      : std::make_unique<BackgroundProcess>(kSystemPython, args);
        const std::string reach = address == "::" ? "127.0.0.1" : address;
        EXPECT_TRUE(wait_for_tcp_port(reach, port_, std::chrono::seconds(60), ns)) << process_->output();
    }

    uint16_t port() const { return port_; }

    // Every request so far, oldest first.
    std::vector<LoggedRequest> requests() const {
        std::vector<LoggedRequest> logged;
        std::istringstream lines(read_text_file(dir_.file("requests.log")));
        for (std::string line; std::getline(lines, line);) {
            const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_discarded()) continue;  // a line still being written
            logged.push_back({entry.value("line", ""), entry.value("local", ""),
                              entry.value("headers", std::map<std::string, std::string>{})});
        }
        return logged;
    }

    // The request lines so far.
    std::vector<std::string> lines() const {
        std::vector<std::string> found;
        for (const LoggedRequest& request : requests()) found.push_back(request.line);
        return found;
    }

private:
    TempDir dir_;
    uint16_t port_;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace castellavor::testing
