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
    explicit ReleaseServer(const std::map<std::string, std::string>& redirects = {}) {
        while (plain_port_ == port_) plain_port_ = free_tcp_port();
        std::filesystem::create_directories(files_.path() + std::string(kReleasePath));
        std::vector<std::string> args{test_source_dir() + "/app/release_server.py", std::to_string(port_),
                                      certificates_.cert_file(), certificates_.key_file(), files_.path()};
        for (const auto& [path, location] : redirects) args.push_back(path + "=" + expand(location));
        https_ = std::make_unique<BackgroundProcess>(kSystemPython, args);
        plain_ = std::make_unique<BackgroundProcess>(
            kSystemPython, std::vector<std::string>{test_source_dir() + "/app/release_server.py",
                                                    std::to_string(plain_port_), "-", "-", files_.path()});
        EXPECT_TRUE(wait_for_tcp_port("127.0.0.1", port_, std::chrono::seconds(10))) << https_->output();
        EXPECT_TRUE(wait_for_tcp_port("127.0.0.1", plain_port_, std::chrono::seconds(10))) << plain_->output();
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
    std::string expand(std::string location) const {
        for (const auto& [mark, url] : {std::pair{"{http}", plain_base_url()}, std::pair{"{https}", base_url()}})
            if (const auto at = location.find(mark); at != std::string::npos)
                location.replace(at, std::string_view(mark).size(), url);
        return location;
    }

    std::string release_file(const std::string& name) const {
        return files_.path() + std::string(kReleasePath) + name;
    }

    TempDir files_;
    TestCertificates certificates_{"127.0.0.1", "IP:127.0.0.1"};
    uint16_t port_ = free_tcp_port();
    uint16_t plain_port_ = free_tcp_port();
    std::unique_ptr<BackgroundProcess> https_;
    std::unique_ptr<BackgroundProcess> plain_;
};

}  // namespace castellavor::testing
