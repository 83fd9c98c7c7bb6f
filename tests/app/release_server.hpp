#pragma once

// A release download server on loopback (HTTPS with a test CA) publishing bundles built with zip,
// and a plain HTTP twin serving the same files, the target of redirects that must be refused.

#include "support/test_certificates.hpp"
#include "support/test_support.hpp"
#include "util/digest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace castellavor::testing {

inline constexpr std::string_view kReleasePath = "/download/vantorel/";

class ReleaseServer {
public:
    // `redirects`: paths answered with a redirect to a location, in which "{http}" and "{https}"
    // stand for the base URLs of the two servers.
    // A location "stall" makes that path send the start of a large file and then nothing more.
    // With `ns` both servers listen inside that network namespace.
    explicit ReleaseServer(const std::map<std::string, std::string>& redirects = {},
                           const NetworkNamespace* ns = nullptr) {
        std::filesystem::create_directories(files_.path() + std::string(kReleasePath));
        auto start = [ns](const std::vector<std::string>& server_args) {
            return ns ? std::make_unique<BackgroundProcess>("ip", ns->wrap(kSystemPython, server_args))
                      : std::make_unique<BackgroundProcess>(kSystemPython, server_args);
        };
        // The plain twin first: redirects to it need its port.
        plain_ = start({test_source_dir() + "/app/release_server.py", "0", "-", "-", files_.path()});
        plain_port_ = listening_port(*plain_);
        std::vector<std::string> args{test_source_dir() + "/app/release_server.py", "0", certificates_.cert_file(),
                                      certificates_.key_file(), files_.path()};
        for (const auto& [path, location] : redirects) args.push_back(path + "=" + expand(location));
        https_ = start(args);
        port_ = listening_port(*https_);
    }

    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string plain_base_url() const { return "http://127.0.0.1:" + std::to_string(plain_port_); }
    std::string ca_file() const { return certificates_.ca_file(); }

    // Publishes a zip bundle holding the given entries; returns its SHA-256 digest.
    std::string publish_bundle(const std::string& name, const std::map<std::string, std::string>& entries) {
        TempDir staging;
        std::vector<std::string> args{"-q", "-j", release_file(name)};
        for (const auto& [entry, contents] : entries) {
            write_text_file(staging.file(entry), contents);
            args.push_back(staging.file(entry));
        }
        std::filesystem::remove(release_file(name));
        EXPECT_TRUE(run_checked("zip", args).succeeded());
        return sha256_hex(read_text_file(release_file(name)));
    }

    void publish(const std::string& name, const std::string& contents) { write_text_file(release_file(name), contents); }
    void withdraw(const std::string& name) { std::filesystem::remove(release_file(name)); }

private:
    // The port the server's kernel picked, from its "listening <port>" line.
    static uint16_t listening_port(const BackgroundProcess& server) {
        std::string line;
        const bool ready = wait_until(
            [&] {
                const std::string output = server.output();
                const auto at = output.find("listening ");
                if (at == std::string::npos || output.find('\n', at) == std::string::npos) return false;
                line = output.substr(at + 10, output.find('\n', at) - at - 10);
                return true;
            },
            std::chrono::seconds(60));
        EXPECT_TRUE(ready) << server.output();
        return ready ? static_cast<uint16_t>(std::stoi(line)) : 0;
    }

    std::string expand(std::string location) const {
        // The HTTPS server names its own address: its port is not known before it starts.
        for (const auto& [mark, url] : {std::pair{"{http}", plain_base_url()}, std::pair{"{https}", std::string("{self}")}})
            if (const auto at = location.find(mark); at != std::string::npos)
                location.replace(at, std::string_view(mark).size(), url);
        return location;
    }

    std::string release_file(const std::string& name) const {
        return files_.path() + std::string(kReleasePath) + name;
    }

    TempDir files_;
    TestCertificates certificates_{"127.0.0.1", "IP:127.0.0.1"};
    uint16_t port_ = 0;
    uint16_t plain_port_ = 0;
    std::unique_ptr<BackgroundProcess> https_;
    std::unique_ptr<BackgroundProcess> plain_;
};

}  // namespace castellavor::testing
